/*
 * Installs the language model from a manifest and its parts. fetch_manifest ranks the bases and
 * reads the manifest, provision_model brings each part into staging through fetch_part_from,
 * join_parts assembles them, and restart_engine runs once the result is in place. The front-end
 * command and the background upgrade share that path and exclude each other through one atomic
 * flag; they differ in progress events and in how errors are worded. Files left in staging by a
 * failed run are picked up by the next run for the same digest.
 */
#include "commands/models/tvrn4b_provision.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "commands/base/error_sanitize.h"
#include "commands/base/file_digest.h"
#include "commands/models/model_download.h"
#include "commands/base/net_proxy.h"
#include "commands/models/source_speed.h"
#include "fs/fs.h"
#include "log/log.h"
#include "tvrn_llm/tvrn_llm.h"

namespace commands::tvrn4b_provision {
namespace {

namespace md = model_download;
namespace fsys = std::filesystem;
constexpr std::string_view kTvrn4bProvisionTarget = "quorvane::commands::tvrn4b_provision";
// The least a transfer must add, 64 KiB, for fetch_part_from to reconnect to the same base. This
// ends the loop on a source that keeps dropping the connection with little or nothing sent.
constexpr std::uint64_t kMinGain = 65'536;
// 1 MiB: the limit on a manifest's body, which is held in memory, unlike the parts, which go to
// files.
constexpr std::uint64_t kManifestCap = 1u << 20;

std::atomic<bool> DOWNLOAD_IN_PROGRESS{false};

// Guards the function in restart_cell; take it for every read or write of that cell.
std::mutex g_restart_mu;
std::function<void()>& restart_cell() {
  static std::function<void()> f;
  return f;
}

// Runs the installed hook if there is one, else stops and starts the engine on a detached thread,
// so the caller does not wait for the start.
void restart_engine() {
  std::function<void()> hook;
  {
    std::lock_guard lock(g_restart_mu);
    // Copied under the lock and called after it is released: the mutex is not recursive, so a hook
    // that calls set_engine_restart would otherwise deadlock.
    hook = restart_cell();
  }
  if (hook) {
    hook();
    return;
  }
  try {
    std::thread([] {
      tvrn_llm::stop();
      const auto s = tvrn_llm::ensure_started();
      logging::info(kTvrn4bProvisionTarget, "tvrn4b: engine start after provisioning", {{"s", tvrn_llm::serialize_engine_state(s)}});
    }).detach();
  } catch (const std::system_error&) {
    // the model is installed; the next launch starts the engine
  }
}

// Whole percent, rounded down: 50 of 200 gives 25. A total of 0 is taken as 1 to avoid dividing by
// zero, and the cap at 255 keeps the cast in range, so 3 of 0 gives 255, not 300.
std::uint32_t pct_of(std::uint64_t done, std::uint64_t total) {
  const double t = total == 0 ? 1.0 : static_cast<double>(total);
  const double p = static_cast<double>(done) * 100.0 / t;
  return static_cast<std::uint32_t>(std::min(p, 255.0));
}

// Clears DOWNLOAD_IN_PROGRESS on every way out.
struct InProgress {
  bool owned = false;
  // exchange returns the earlier value, so only the caller that turned false into true owns the
  // flag. A second caller gets owned == false, and its destructor leaves the first one's flag set.
  InProgress() : owned(!DOWNLOAD_IN_PROGRESS.exchange(true)) {}
  ~InProgress() {
    if (owned) DOWNLOAD_IN_PROGRESS = false;
  }
};

// One part from one base, resumed as long as each transfer adds at least 64 KiB.
std::expected<void, std::string> fetch_part_from(const std::string& base, const PartEntry& part, const fsys::path& file) {
  const std::string url = base + "/" + part.name;
  const auto proxy = net_proxy::download_proxy_args(url);
  for (;;) {
    std::uint64_t len = md::length_or_zero(file);
    if (len > part.bytes) {
      logging::warn(kTvrn4bProvisionTarget, "tvrn4b: oversized part is poisoned — deleting and re-fetching",
                    {{"part", file.string()}, {"got", len}, {"expected", part.bytes}});
      std::error_code ec;
      fsys::remove(file, ec);
      if (ec) return std::unexpected("remove poisoned part: " + ec.message());
      len = 0;
    }
    // Full length is enough here; the digest is checked by provision_model.
    if (len == part.bytes) return {};
    const net::HttpResponse res = md::run(md::resumable(url, file, proxy, part.bytes));
    if (md::overran(res)) md::remove_quietly(file);  // more than the part holds: start over
    const std::uint64_t now_len = md::length_or_zero(file);
    if (now_len == part.bytes) return {};
    // Example for a part of 200,000 bytes: a transfer from 0 to 100,000 gains enough and the loop
    // resumes; the next stops at 150,000, a gain of 50,000, and the call fails. The file stays, so
    // another base or a later run continues from there. After an overrun the file is gone, the
    // gain is 0, and this call ends too.
    const std::uint64_t gained = now_len > len ? now_len - len : 0;
    if (gained < kMinGain)
      return std::unexpected(fmt::format("download stalled at {}/{} bytes for {} (curl: code {}: {})", now_len, part.bytes, url,
                                         res.outcome.curl_code, res.outcome.message));
    logging::info(kTvrn4bProvisionTarget, "tvrn4b: connection decayed — reconnecting to resume", {{"url", url}, {"got", now_len}, {"want", part.bytes}});
  }
}

// Writes the parts to `out` in manifest order. O_TRUNC discards what an earlier failed join left,
// so a failure here needs no cleanup of `out`.
std::expected<void, std::string> join_parts(const Manifest& m, const fsys::path& staging, const fsys::path& out) {
  const int dst = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (dst < 0) return std::unexpected(fmt::format("create tmp: {}", std::strerror(errno)));
  std::vector<char> buf(8192);
  for (const auto& p : m.parts) {
    const int src = ::open((staging / p.name).c_str(), O_RDONLY | O_CLOEXEC);
    if (src < 0) {
      // errno is saved first because close may overwrite it.
      const int e = errno;
      ::close(dst);
      return std::unexpected(fmt::format("open part {}: {}", p.name, std::strerror(e)));
    }
    for (;;) {
      ssize_t n = ::read(src, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n == 0) break;
      bool ok = n > 0;
      // write may accept fewer bytes than asked, so the rest of the buffer is offered again from
      // `off`.
      for (ssize_t off = 0; ok && off < n;) {
        const ssize_t w = ::write(dst, buf.data() + off, static_cast<std::size_t>(n - off));
        if (w < 0 && errno == EINTR) continue;
        ok = w > 0;
        off += ok ? w : 0;
      }
      if (!ok) {
        const int e = errno;
        ::close(src);
        ::close(dst);
        return std::unexpected(fmt::format("join part {}: {}", p.name, std::strerror(e)));
      }
    }
    ::close(src);
  }
  // Durable before it can be renamed over the model.
  const bool synced = ::fsync(dst) == 0;
  const int e = errno;
  ::close(dst);
  if (!synced) return std::unexpected(fmt::format("join part {}: {}", m.parts.empty() ? "" : m.parts.back().name, std::strerror(e)));
  return {};
}

// Removes staging folders of other digests, which would otherwise keep their disk space after the
// published model changes. `current` is spared because its parts can still be resumed. Failures
// are ignored.
void clear_stale_staging(const fsys::path& dir, const fsys::path& current) {
  std::error_code ec;
  fsys::directory_iterator it(dir, ec), end;
  if (ec) return;
  for (; it != end; it.increment(ec)) {
    if (ec) return;
    const std::string name = it->path().filename().string();
    if (name != "parts" && !name.starts_with("parts-")) continue;
    if (it->path() == current) continue;
    std::error_code st;
    // A link is never followed: only a real folder of old parts goes.
    if (!fsys::is_directory(fsys::symlink_status(it->path(), st))) continue;
    fsys::remove_all(it->path(), st);
  }
}

}  // namespace

std::vector<std::string> model_bases() {
  const md::Settings s = md::settings();
  return {s.store_base + s.tvrn4b_path};
}

// Tries the bases in ranked order until one gives a manifest that downloads and parses; if none
// does, the last error is returned.
std::expected<ManifestFetch, std::string> fetch_manifest() {
  const auto configured = model_bases();
  std::vector<std::string> probes;
  for (const auto& b : configured) probes.push_back(b + "/part.00");
  std::vector<std::string> bases;
  // Cuts the 8 characters of "/part.00" off each ranked probe to get its base back.
  for (auto& u : source_speed::rank_sources_by_speed(probes)) bases.push_back(u.substr(0, u.size() - std::string_view("/part.00").size()));
  std::string last_error = "no model bases configured";
  for (const auto& base : bases) {
    const std::string url = base + "/manifest.json";
    net::HttpRequest req;
    req.url = url;
    req.fail = true;
    req.follow = true;
    req.max_time = std::chrono::seconds(120);
    req.max_bytes = kManifestCap;
    req.proxy = net_proxy::proxy_from_args(net_proxy::download_proxy_args(url));
    const net::HttpResponse r = md::run(req);
    std::string error;
    if (!r.outcome.ok()) {
      error = fmt::format("download failed ({}): {}", r.outcome.curl_code, r.outcome.message);
    } else if (auto m = read_manifest(r.body); !m) {
      error = fmt::format("parse manifest from {}: {}", url, m.error().text());
    } else {
      // Returns the whole ranked list, not just the base that answered, so each part can fall back
      // to the others.
      return ManifestFetch{std::move(*m), bases};
    }
    logging::warn(kTvrn4bProvisionTarget, "tvrn4b: manifest fetch failed, trying next base", {{"base", base}, {"error", error}});
    last_error = std::move(error);
  }
  return std::unexpected(last_error);
}

std::expected<std::string, std::string> sha256_file(const fsys::path& path) {
  return file_digest::sha256_of(path, "open " + path.string() + ": ", "read: ");
}

void emit_progress(const shell::AppHandle* app, const Tvrn4bProgress& progress) {
  if (app) app->emit("tvrn4b-provision", progress);
}

bool download_in_progress() { return DOWNLOAD_IN_PROGRESS.load(); }

// Does not take the in-progress flag itself: callers hold an InProgress, since two runs at once
// would write the same staging and .partial files.
std::expected<void, std::string> provision_model(const shell::AppHandle* app) {
  const fsys::path dir = tvrn_llm::model_dir();
  std::error_code ec;
  fsys::create_directories(dir, ec);
  if (ec) return std::unexpected("mkdir model dir: " + ec.message());
  auto fetched = fetch_manifest();
  if (!fetched) return std::unexpected(fetched.error());
  const Manifest& m = fetched->manifest;
  // The staging name comes from the remote digest: it must stay one plain name in the model folder.
  const std::string staging_name = "parts-" + m.sha256.substr(0, 12);
  if (auto ok = fs::check_component(staging_name); !ok) return std::unexpected("mkdir staging: " + ok.error());
  const fsys::path staging = dir / staging_name;
  clear_stale_staging(dir, staging);
  fsys::create_directories(staging, ec);
  if (ec) return std::unexpected("mkdir staging: " + ec.message());

  const std::uint64_t total = m.parts.size();
  std::uint64_t done = 0;
  for (std::size_t i = 0; i < m.parts.size(); ++i) {
    const PartEntry& p = m.parts[i];
    auto file = part_path(staging, p);
    if (!file) return std::unexpected(file.error());
    // The cheap size test comes first, so unfinished parts are not hashed. With parts of 60 and 40
    // bytes and the first intact, "verifying" reports 60%, then "downloading" starts part two at
    // 60%.
    if (md::file_of_size(*file, p.bytes)) {
      auto digest = sha256_file(*file);
      if (digest && part_matches(p, p.bytes, *digest)) {
        done += p.bytes;
        emit_progress(app, {"verifying", i + 1, total, done, m.bytes, pct_of(done, m.bytes)});
        continue;
      }
    }
    emit_progress(app, {"downloading", i + 1, total, done, m.bytes, pct_of(done, m.bytes)});
    std::string last_error = "no model bases configured";
    bool fetched_ok = false;
    for (const auto& base : fetched->bases) {
      auto r = fetch_part_from(base, p, *file);
      if (r) {
        fetched_ok = true;
        break;
      }
      logging::warn(kTvrn4bProvisionTarget, "tvrn4b: part failed on this base", {{"base", base}, {"part", p.name}, {"error", r.error()}});
      last_error = r.error();
    }
    if (!fetched_ok) return std::unexpected(last_error);
    const std::uint64_t len = md::length_or_zero(*file);
    if (len != p.bytes) return std::unexpected(fmt::format("part {} wrong size: got {}, expected {}", p.name, len, p.bytes));
    auto digest = sha256_file(*file);
    if (!digest) return std::unexpected(digest.error());
    if (!part_matches(p, len, *digest)) {
      // Must go: fetch_part_from accepts any file of full length, so a damaged one left here would
      // fail every later run.
      md::remove_quietly(*file);
      return std::unexpected(fmt::format("part {} failed checksum", p.name));
    }
    done += p.bytes;
  }
  // Fixed at 99, so 100 appears only after the checksum and the rename.
  emit_progress(app, {"assembling", total, total, done, m.bytes, 99});
  const fsys::path assembly = dir / "tvrn4b-q4_k_m.gguf.partial";
  if (auto joined = join_parts(m, staging, assembly); !joined) return std::unexpected(joined.error());
  auto digest = sha256_file(assembly);
  if (!digest) return std::unexpected(digest.error());
  if (!model_matches(m, *digest)) {
    md::remove_quietly(assembly);
    return std::unexpected(fmt::format("assembled model failed checksum (got {}, expected {})", *digest, m.sha256));
  }
  fsys::rename(assembly, tvrn_llm::model_path(), ec);
  if (ec) return std::unexpected("install model: " + ec.message());
  // The model is already installed, so a failed cleanup is not reported as an error.
  fsys::remove_all(staging, ec);
  emit_progress(app, {"done", total, total, m.bytes, m.bytes, 100});
  tvrn_llm::reset_failures();
  restart_engine();
  return {};
}

std::expected<void, std::string> provision_tvrn4b_model(const shell::AppHandle& app) {
  if (tvrn_llm::model_current()) return {};
  InProgress guard;
  if (!guard.owned)
    return std::unexpected(error_sanitize::sanitize_log("model download already in progress", "provision_tvrn4b_model"));
  auto r = provision_model(&app);
  if (!r) return std::unexpected(error_sanitize::sanitize_log(r.error(), "provision_tvrn4b_model"));
  return {};
}

std::expected<void, std::string> background_upgrade() {
  if (tvrn_llm::model_current()) return {};
  InProgress guard;
  if (!guard.owned) return std::unexpected(std::string("model download already in progress"));
  return provision_model(nullptr);
}

// Asks the network for the manifest unless the model is current; if that fails, the built-in size
// stands in. Parts already in staging are not subtracted.
ProvisionDownloadStatus tvrn4b_provision_estimate() {
  if (tvrn_llm::model_current()) return {0, tvrn_llm::kModelCurrentBytes, true};
  auto fetched = fetch_manifest();
  const std::uint64_t bytes = fetched ? fetched->manifest.bytes : tvrn_llm::kModelCurrentBytes;
  return {bytes, bytes, false};
}

// An empty function brings back the default restart.
void set_engine_restart(std::function<void()> restart) {
  std::lock_guard lock(g_restart_mu);
  restart_cell() = std::move(restart);
}

}  // namespace commands::tvrn4b_provision
