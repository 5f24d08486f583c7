/*
 * Fetches a speech model's files and a punctuation model from two interchangeable sources, and
 * reports how much of them is on disk. Data runs from a remote listing to sorted ListedFile
 * records, which provision_into tops up with the known weights and hands one by one to
 * download_file. Each body grows in a ".part" file, is checked by size and, when a digest was
 * listed, by hash, and is then renamed into place. Since a finished file is later recognised by
 * its length alone, those checks must come before the rename. One mutex keeps two runs from
 * writing the same part files.
 */
#include "commands/models/coreml_provision.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "commands/base/error_sanitize.h"
#include "commands/base/file_digest.h"
#include "commands/base/net_proxy.h"
#include "fs/fs.h"
#include "log/log.h"
#include "storage/user_config.h"
#include "text/ascii.h"

namespace commands::coreml_provision {
namespace {

namespace md = model_download;
constexpr std::string_view kCoremlProvisionTarget = "quorvane::commands::coreml_provision";
// Bytes the part file must gain over one pass of the sources to earn another pass: 262,144 is 256
// KiB. Without this floor, sources that trickle a few bytes per connection could keep the loop in
// download_file going.
constexpr std::uint64_t kCoremlMinPassGrowth = 262'144;
// Least gap between "downloading" events inside one transfer, so frequent progress callbacks don't
// flood the front end.
constexpr auto kPoll = std::chrono::milliseconds(200);
constexpr std::uint64_t kListingCap = 64ull << 20;  // a listing is a few KiB; never buffer more

// Sticks at the maximum instead of wrapping. Listed sizes come from a remote answer, and a huge
// one could otherwise turn a total into a small number. Comparing a with max - b avoids performing
// the addition that would overflow.
std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Turns the repository path "<model id>/a.bin" into "a.bin", the form used on disk and in
// known_weights. A path without the prefix passes unchanged and is then treated as relative to the
// model folder too.
std::string strip_model_prefix(const std::string& path) {
  const std::string prefix = std::string(kModelId) + "/";
  return path.starts_with(prefix) ? path.substr(prefix.size()) : path;
}

// The hub's branch is "main" and ModelScope's is "master". Both queries are recursive and rooted
// at the model id, so other models in the same repository stay out of the answer.
std::string listing_url(ModelSource s, const md::Settings& cfg) {
  if (s == ModelSource::hub)
    return fmt::format("{}/api/models/{}/tree/main/{}?recursive=true", cfg.hub_base, cfg.coreml_hub_repo, kModelId);
  return fmt::format("{}/api/v1/models/{}/repo/files?Revision=master&Root={}&Recursive=true", cfg.modelscope_base,
                     cfg.coreml_modelscope_repo, kModelId);
}

// Puts back the model id that strip_model_prefix removed, so rel must be the stripped path.
std::string file_url(ModelSource s, const md::Settings& cfg, const std::string& rel) {
  if (s == ModelSource::hub) return fmt::format("{}/{}/resolve/main/{}/{}", cfg.hub_base, cfg.coreml_hub_repo, kModelId, rel);
  return fmt::format("{}/models/{}/resolve/master/{}/{}", cfg.modelscope_base, cfg.coreml_modelscope_repo, kModelId, rel);
}

// Unlike the speech model, the punctuation model has one repository name for both sources and sits
// at the repository root.
std::string punct_url(ModelSource s, const md::Settings& cfg) {
  if (s == ModelSource::hub) return fmt::format("{}/{}/resolve/main/model.onnx", cfg.hub_base, cfg.punct_repo);
  return fmt::format("{}/models/{}/resolve/master/model.onnx", cfg.modelscope_base, cfg.punct_repo);
}

// Keeps a listed entry only when its path stays inside the model folder.
bool keep_path(const std::string& rel) {
  // Only the verdict of local_path is used, so "/" is just a base to test against. The check
  // matters because files are later placed with model_dir / path, where an absolute right-hand
  // side would replace the folder altogether.
  if (auto ok = local_path("/", rel); !ok) {
    logging::warn(kCoremlProvisionTarget, "REQ-435: listing entry refused", {{"file", rel}, {"error", ok.error()}});
    return false;
  }
  return true;
}

// Reduces the two listing formats to one record type. Entries that aren't files are skipped, and
// refused paths are dropped one by one without failing the listing. A result with no files is an
// error, because an empty list would otherwise pass every completeness check and count as a
// finished model.
std::expected<std::vector<ListedFile>, std::string> parse_listing(ModelSource s, std::string_view body) {
  std::vector<ListedFile> out;
  if (s == ModelSource::hub) {
    auto entries = read_hf_listing(body);
    if (!entries) return std::unexpected("parse hf listing json: " + entries.error().text());
    for (const auto& e : *entries) {
      if (e.type != "file") continue;
      ListedFile f{strip_model_prefix(e.path), effective_size(e), {}};
      // A digest is kept only when it has the right form; otherwise sha256 stays empty and
      // download_file checks the size alone. Lower case matters because the later comparison is
      // plain string equality.
      if (e.lfs && md::is_hex_digest(e.lfs->oid)) f.sha256 = text::ascii_lower(e.lfs->oid);
      if (keep_path(f.path)) out.push_back(std::move(f));
    }
    if (out.empty()) return std::unexpected(std::string("hf listing returned zero file entries"));
  } else {
    auto r = read_ms_listing(body);
    if (!r) return std::unexpected("parse listing json: " + r.error().text());
    if (!r->Data) return std::unexpected(std::string("listing response missing Data"));
    for (const auto& e : r->Data->Files) {
      if (e.Type != "blob") continue;
      // No digest is taken from ModelScope's entries, so files listed there are verified by size
      // only.
      ListedFile f{strip_model_prefix(e.Path), e.Size, {}};
      if (keep_path(f.path)) out.push_back(std::move(f));
    }
    if (out.empty()) return std::unexpected(std::string("listing returned zero blob files"));
  }
  // A fixed order makes the download sequence and the positions in progress events independent of
  // how the server ordered its answer.
  std::ranges::sort(out, {}, &ListedFile::path);
  return out;
}

// Held for the whole of provision_into, since two runs would append to the same ".part" files. The
// function-local static is initialised on first use, thread-safely, and guards this process only.
std::mutex& provision_lock() {
  static std::mutex COREML_PROVISION_LOCK;
  return COREML_PROVISION_LOCK;
}

// Running totals for one provision run. job_done holds the bytes of files already finished; the
// caller advances it after a file succeeds, so progress inside a file is reported as job_done plus
// that file's own bytes.
struct Job {
  const shell::AppHandle* app = nullptr;
  std::uint64_t total_files = 0, job_total = 0, job_done = 0;
  void emit(std::string_view phase, const std::string& file, std::uint64_t downloaded, std::uint64_t done_files,
            std::uint32_t pct, std::uint64_t job_downloaded) const {
    // A null app means a run without a front end: events are dropped and the download goes on as
    // usual.
    if (!app) return;
    CoremlModelProgress p;
    p.phase = std::string(phase);
    p.file = file;
    p.downloaded = downloaded;
    p.total_files = total_files;
    p.done_files = done_files;
    p.pct = pct;
    p.job_downloaded = job_downloaded;
    p.job_total = job_total;
    app->emit("quorvane://coreml-model-progress", p);
  }
};

// What a source achieved at its latest attempt for the current file. Once tried with no gain, it
// is left out of later passes.
struct SourceState {
  bool tried = false;
  std::uint64_t gained = 0;
};

// One file at `dest`, tried over both sources while a pass makes progress.
std::expected<void, std::string> download_file(Job& job, const std::string& name, const std::filesystem::path& dest,
                                               std::uint64_t size, const std::string& sha256, std::size_t position,
                                               const std::function<std::string(ModelSource)>& url_of) {
  // The file's share is capped at its expected size, so surplus bytes can't push the job's
  // progress past this file's portion.
  auto job_at = [&](std::uint64_t have) { return add_sat(job.job_done, std::min(size, have)); };
  job.emit("downloading", name, 0, position, 0, job.job_done);
  std::error_code ec;
  std::filesystem::create_directories(dest.parent_path(), ec);
  if (ec) return std::unexpected(fmt::format("mkdir for {}: {}", name, ec.message()));
  // Length alone decides here: an installed file isn't hashed again, even if the listing carries a
  // digest for it.
  if (file_complete(dest, size)) {
    job.emit("downloading", name, size, position, 100, job_at(size));
    return {};
  }
  auto part = dest;
  part += ".part";
  // A part longer than the target can't be a prefix of it, so resuming from its end makes no
  // sense; the transfer starts over. A shorter part, perhaps from an earlier run, is kept and
  // extended.
  if (md::length_or_zero(part) > size) md::remove_quietly(part);
  std::string last_error = "no sources configured";
  const auto order = source_order();
  std::vector<SourceState> state(order.size());
  bool first = true;
  // One turn is a pass over the sources that are still live. Say the first source adds 300 KiB and
  // drops while the second adds nothing: the pass grew by more than 256 KiB, so another follows,
  // with the first source alone.
  for (;;) {
    std::uint64_t pass_growth = 0;
    for (std::size_t k = 0; k < order.size(); ++k) {
      if (state[k].tried && state[k].gained == 0) continue;
      if (!first) job.emit("retrying", name, 0, position, 0, job.job_done);
      first = false;
      const std::string src = source_name(order[k]);
      logging::info(kCoremlProvisionTarget, "REQ-435: trying source", {{"file", name}, {"source", src}});
      const std::uint64_t start = md::length_or_zero(part);
      const std::string url = url_of(order[k]);
      // Both sources share one part file, so a later source continues from where the previous one
      // stopped.
      net::HttpRequest req = md::resumable(url, part, net_proxy::download_proxy_args(url), size);
      auto last = std::chrono::steady_clock::now();
      req.progress = [&](std::uint64_t have, std::uint64_t) {
        const auto now = std::chrono::steady_clock::now();
        if (now - last >= kPoll) {
          last = now;
          // A zero-length file counts as 100 percent, which avoids dividing by zero; the cap at
          // 100 covers a server sending more than was announced.
          const auto pct = size == 0 ? 100u : static_cast<std::uint32_t>(std::min(100.0, double(have) / double(size) * 100.0));
          job.emit("downloading", name, have, position, pct, job_at(have));
        }
        return true;
      };
      const net::HttpResponse res = md::run(req);
      // Must come before the length is read again: with the oversized part gone, the source shows
      // no gain and isn't tried on the next pass.
      if (md::overran(res)) md::remove_quietly(part);
      const std::uint64_t now_len = md::length_or_zero(part);
      // The comparison guards the unsigned subtraction, since the part may have been removed and
      // be shorter than at the start.
      state[k] = {true, now_len > start ? now_len - start : 0};
      pass_growth += state[k].gained;
      if (!res.outcome.ok()) {
        last_error = fmt::format("{} download failed for {}", src, name);
        // Code 33 is curl's range error: the server won't continue from the offset asked for.
        // Dropping the part lets the next attempt ask for the whole file.
        if (res.outcome.curl_code == 33) md::remove_quietly(part);
        continue;
      }
      job.emit("verifying", name, size, position, 100, add_sat(job.job_done, size));
      // Complete but wrong bytes can't be resumed, so the part goes and the source's gain is
      // cleared to keep it out of later passes. pass_growth keeps the bytes, so one more pass may
      // start; if no source is live it grows by 0 and the loop ends.
      auto reject = [&](std::string why) {
        last_error = std::move(why);
        md::remove_quietly(part);
        state[k].gained = 0;
      };
      if (!md::file_of_size(part, size)) {
        reject(fmt::format("{} wrong size for {} (expected {})", src, name, size));
        continue;
      }
      if (!sha256.empty()) {
        // A hash that couldn't be computed is handled like a mismatch and reported with the same
        // text.
        auto digest = file_digest::sha256_of(part, "open for hash: ", "hash read: ");
        if (!digest || *digest != sha256) {
          reject(fmt::format("{} checksum mismatch for {}", src, name));
          continue;
        }
      }
      // Syncing before the rename keeps a crash from leaving the final name on unwritten data.
      // Failures here return at once, as a local disk problem wouldn't be cured by another source.
      if (auto synced = md::sync_file(part); !synced) return std::unexpected(fmt::format("install {}: {}", name, synced.error()));
      // The part lies beside its target, so the rename stays within one directory and replaces any
      // wrong-sized file already there.
      std::filesystem::rename(part, dest, ec);
      if (ec) return std::unexpected(fmt::format("install {}: {}", name, ec.message()));
      job.emit("downloading", name, size, position, 100, add_sat(job.job_done, size));
      logging::info(kCoremlProvisionTarget, "REQ-435: blob installed", {{"file", name}, {"source", src}});
      return {};
    }
    if (pass_growth < kCoremlMinPassGrowth)
      return std::unexpected(fmt::format("all {} sources failed for {} ({})", order.size(), name, last_error));
    logging::info(kCoremlProvisionTarget, "REQ-484: pass made progress — reconnecting live sources", {{"file", name}, {"pass_growth", pass_growth}});
  }
}

std::vector<std::pair<std::string, std::uint64_t>> weights() {
  std::vector<std::pair<std::string, std::uint64_t>> v;
  for (const auto& w : md::settings().known_weights) v.emplace_back(w.path, w.size);
  return v;
}

bool weights_complete(const std::filesystem::path& dir) {
  for (const auto& [path, size] : weights())
    if (!file_complete(dir / path, size)) return false;
  return true;
}

}  // namespace

// Built from the hub's repository name even when ModelScope serves the files, so both sources fill
// the same folder. "own/conv" becomes the two levels own and conv; a name without a slash gives a
// single level.
std::filesystem::path target_model_dir() {
  const md::Settings s = md::settings();
  std::filesystem::path dir = storage::user_config::config_dir() / "models" / "dunvale" / "models";
  const auto slash = s.coreml_hub_repo.find('/');
  dir /= s.coreml_hub_repo.substr(0, slash);
  if (slash != std::string::npos) dir /= s.coreml_hub_repo.substr(slash + 1);
  return dir / std::string(kModelId);
}

std::filesystem::path ct_punc_model_dir() {
  return storage::user_config::config_dir() / "models" / "ct-punc" / std::string(kPunctName);
}

std::string source_name(ModelSource s) { return s == ModelSource::hub ? "huggingface" : "modelscope-cn"; }

std::vector<ModelSource> source_order() {
  return preferred_source() == ModelSource::modelscope ? std::vector{ModelSource::modelscope, ModelSource::hub}
                                                       : std::vector{ModelSource::hub, ModelSource::modelscope};
}

// Each source gets two attempts, with listing_pause between them, before the next one is asked. An
// answer that arrives but can't be parsed uses up an attempt like a failed transfer.
std::expected<std::vector<ListedFile>, std::string> fetch_listing() {
  const md::Settings cfg = md::settings();
  std::string text;
  for (ModelSource s : source_order()) {
    std::string error;
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (attempt == 1) std::this_thread::sleep_for(cfg.listing_pause);
      const std::string url = listing_url(s, cfg);
      net::HttpRequest req;
      req.url = url;
      req.fail = true;
      req.follow = true;
      req.retries = 2;
      req.retry_delay = cfg.retry_delay;
      req.connect_timeout = cfg.connect_timeout;
      req.speed_limit = 10'240;
      req.speed_time = std::chrono::seconds(30);
      req.max_time = std::chrono::seconds(120);
      req.max_bytes = kListingCap;
      req.proxy = net_proxy::proxy_from_args(net_proxy::download_proxy_args(url));
      const net::HttpResponse r = md::run(req);
      if (!r.outcome.ok()) {
        error = fmt::format("curl exited Some({})", r.outcome.curl_code);
        continue;
      }
      auto files = parse_listing(s, r.body);
      if (files) return files;
      error = files.error();
    }
    // Overwritten for each source, so the final message carries the last error of the last source
    // tried.
    text = source_name(s) + ": " + error;
  }
  return std::unexpected("all sources failed to list model tree (" + text + ")");
}

bool file_complete(const std::filesystem::path& path, std::uint64_t size) { return md::file_of_size(path, size); }

// A file of the wrong size counts as remaining, and only its ".part" reduces the bytes left. With
// 4,000 of 10,240 bytes in the part, 6,240 remain.
ProvisionEstimate estimate_for(const std::filesystem::path& dir, const std::vector<std::pair<std::string, std::uint64_t>>& files) {
  ProvisionEstimate e;
  for (const auto& [path, size] : files) {
    e.total_bytes = add_sat(e.total_bytes, size);
    ++e.total_files;
    if (file_complete(dir / path, size)) continue;
    ++e.remaining_files;
    auto part = dir / path;
    part += ".part";
    const std::uint64_t have = md::length_or_zero(part);
    if (have <= size) e.remaining_bytes = add_sat(e.remaining_bytes, size - have);
  }
  return e;
}

// Looks at final names only, so bytes waiting in a ".part" file aren't counted. An empty file list
// yields complete.
TurboModelStatus turbo_status_for_dir(const std::filesystem::path& dir,
                                      const std::vector<std::pair<std::string, std::uint64_t>>& files) {
  TurboModelStatus s;
  s.complete = true;
  for (const auto& [path, size] : files) {
    s.total_bytes = add_sat(s.total_bytes, size);
    std::error_code ec;
    if (!std::filesystem::is_regular_file(dir / path, ec)) {
      s.complete = false;
      continue;
    }
    // Capping at the expected size keeps an oversized file from lifting downloaded_bytes above
    // total_bytes.
    s.downloaded_bytes = add_sat(s.downloaded_bytes, std::min(md::length_or_zero(dir / path), size));
    if (!file_complete(dir / path, size)) s.complete = false;
  }
  return s;
}

// Asks the network first, so it can block through the listing retries. Without a listing, the
// known weights alone decide; with one, the listed files and the weights must both match.
bool dunvale_model_complete() {
  const auto dir = target_model_dir();
  auto listing = fetch_listing();
  if (!listing) {
    logging::warn(kCoremlProvisionTarget, "REQ-435: listing unreachable, verifying known weight sizes", {{"error", listing.error()}});
    return weights_complete(dir);
  }
  for (const auto& f : *listing)
    if (!file_complete(dir / f.path, f.size)) return false;
  return weights_complete(dir);
}

// Works through the files one after another and carries on past a failure, so one run gets as much
// as it can and the next has less to fetch. Speech-model failures are collected into one error,
// while a failed punctuation model is only logged.
std::expected<void, std::string> provision_into(const std::filesystem::path& model_dir,
                                                const std::optional<std::filesystem::path>& punct_dir,
                                                const shell::AppHandle* app) {
  std::lock_guard lock(provision_lock());
  auto listing = fetch_listing();
  if (!listing) return std::unexpected(listing.error());
  std::vector<ListedFile> files = std::move(*listing);
  const md::Settings cfg = md::settings();
  for (const auto& w : cfg.known_weights) {
    if (std::ranges::any_of(files, [&](const ListedFile& f) { return f.path == w.path; })) continue;
    logging::warn(kCoremlProvisionTarget, "REQ-435: listing omitted a required weight — forcing its download", {{"file", w.path}});
    // A forced weight has no digest, so its size is its only check. It is appended after the
    // sorted entries and downloaded last among the model files.
    files.push_back({w.path, w.size, {}});
  }
  Job job;
  job.app = app;
  job.total_files = files.size() + (punct_dir ? 1 : 0);
  for (const auto& f : files) job.job_total = add_sat(job.job_total, f.size);
  if (punct_dir) job.job_total = add_sat(job.job_total, cfg.punct_bytes);

  // No punctuation folder counts as done, so such a run can still take the early exit below.
  const bool punct_done = !punct_dir || file_complete(*punct_dir / "model.onnx", cfg.punct_bytes);
  if (punct_done && std::ranges::all_of(files, [&](const ListedFile& f) { return file_complete(model_dir / f.path, f.size); })) {
    job.emit("done", "", 0, job.total_files, 100, job.job_total);
    logging::info(kCoremlProvisionTarget, "REQ-435: model already complete, no-op", {{"model", kModelId}, {"total_files", job.total_files}});
    return {};
  }
  std::vector<std::string> failures;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const auto& f = files[i];
    // i is the file's place in the list, and events report it as done_files; files that failed
    // earlier are therefore included in it.
    auto r = download_file(job, f.path, model_dir / f.path, f.size, f.sha256, i,
                           [&](ModelSource s) { return file_url(s, cfg, f.path); });
    if (r) {
      job.job_done = add_sat(job.job_done, f.size);
    } else {
      logging::warn(kCoremlProvisionTarget, "REQ-435: blob download failed", {{"file", f.path}, {"error", r.error()}});
      failures.push_back(f.path + ": " + r.error());
    }
  }
  if (punct_dir) {
    auto r = download_file(job, "ct-punc/model.onnx", *punct_dir / "model.onnx", cfg.punct_bytes, {}, files.size(),
                           [&](ModelSource s) { return punct_url(s, cfg); });
    if (r) {
      job.job_done = add_sat(job.job_done, cfg.punct_bytes);
      logging::info(kCoremlProvisionTarget, "REQ-525: ct-punc punctuation model installed with the Chinese model");
    } else {
      logging::warn(kCoremlProvisionTarget,
                    "REQ-525: ct-punc download failed — zh transcripts stay unpunctuated until the next provision run "
                    "(best-effort, never fails the job)",
                    {{"error", r.error()}});
    }
  }
  if (!failures.empty())
    return std::unexpected(fmt::format("{} of {} files failed: {}", failures.size(), job.total_files, fmt::join(failures, "; ")));
  std::vector<std::string> missing;
  // Not a repeat of the download checks: those used the listed size, this uses the known one. A
  // listing that gives a weight another size would pass the first and be stopped here.
  for (const auto& w : cfg.known_weights)
    if (!file_complete(model_dir / w.path, w.size)) missing.push_back(w.path);
  if (!missing.empty())
    return std::unexpected("model incomplete after download — required weights missing or wrong size: " +
                           fmt::format("{}", fmt::join(missing, ", ")));
  job.emit("done", "", 0, job.total_files, 100, job.job_done);
  logging::info(kCoremlProvisionTarget, "REQ-435: model provisioned + verified complete", {{"model", kModelId}, {"total_files", job.total_files}});
  return {};
}

// Adds the two folders' estimates together. The speech part covers listed files only, so weights
// that provision_into would force aren't in these figures.
std::expected<ProvisionEstimate, std::string> dunvale_provision_estimate() {
  auto listing = fetch_listing();
  if (!listing) return std::unexpected(error_sanitize::sanitize_log(listing.error(), "dunvale_provision_estimate"));
  std::vector<std::pair<std::string, std::uint64_t>> files;
  for (const auto& f : *listing) files.emplace_back(f.path, f.size);
  auto a = estimate_for(target_model_dir(), files);
  auto b = estimate_for(ct_punc_model_dir(), {{"model.onnx", md::settings().punct_bytes}});
  return ProvisionEstimate{add_sat(a.total_bytes, b.total_bytes), add_sat(a.remaining_bytes, b.remaining_bytes),
                           a.total_files + b.total_files, a.remaining_files + b.remaining_files};
}

// Reads the disk without a listing request, and covers the known weights but neither the smaller
// model files nor the punctuation model.
TurboModelStatus turbo_model_status() { return turbo_status_for_dir(target_model_dir(), weights()); }

std::expected<void, std::string> provision_dunvale_model(const shell::AppHandle& app) {
  const auto dir = target_model_dir();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(error_sanitize::sanitize_log("mkdir model dir: " + ec.message(), "provision_dunvale_model"));
  // From here on ec belongs to the optional part: a folder that can't be made clears punct, and
  // the speech model is provisioned without it.
  std::optional<std::filesystem::path> punct = ct_punc_model_dir();
  std::filesystem::create_directories(*punct, ec);
  if (ec) {
    logging::warn(kCoremlProvisionTarget, "REQ-525: mkdir ct-punc dir failed — skipping punctuation-model rider", {{"error", ec.message()}});
    punct.reset();
  }
  auto r = provision_into(dir, punct, &app);
  if (!r) return std::unexpected(error_sanitize::sanitize_log(r.error(), "provision_dunvale_model"));
  return {};
}

}  // namespace commands::coreml_provision
