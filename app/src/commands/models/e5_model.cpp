#include "commands/models/e5_model.h"
#include "commands/models/e5_model_internal.h"

#include <mutex>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "commands/library/import.h"
#include "commands/models/model_download.h"
#include "commands/base/net_proxy.h"
#include "fs/fs.h"
#include "json/reader.h"
#include "log/log.h"
#include "net/net.h"
#include "storage/user_config.h"
#include "text/ascii.h"
#include "tvrn_llm/standin_models.h"

namespace commands::e5_model {
namespace {

constexpr std::string_view kE5ModelTarget = "quorvane::commands::e5_model";
// Another pass over the sources needs at least this many new bytes from the last one: 262143 ends
// the attempt, 262144 goes round again.
constexpr std::uint64_t kMinPassGrowth = 262144;

// A missing or unreadable file counts as 0 bytes, so a fresh download and a resumed one take the
// same path. On error file_size returns the largest value of its type, which without the check
// would look like an oversized partial.
std::uint64_t size_or_zero(const std::filesystem::path& p) {
  std::error_code ec;
  auto n = std::filesystem::file_size(p, ec);
  return ec ? 0 : n;
}

void e5_remove_quietly(const std::filesystem::path& p) {
  std::error_code ec;
  std::filesystem::remove(p, ec);
}

// The digest to enforce: the built-in one, else one the user set in digests.json.
std::string expected_digest(const std::filesystem::path& dir, const ModelFile& f) {
  // A built-in digest wins outright; digests.json is not even read then. An empty result tells
  // provision_file that there is no digest to compare.
  if (!f.sha256.empty()) return f.sha256;
  std::error_code ec;
  const auto manifest = dir / "digests.json";
  if (!std::filesystem::is_regular_file(manifest, ec)) return {};
  auto text = fs::read_file(manifest);
  if (!text) return {};
  auto v = json::parse(*text);
  if (!v || !v->is_object()) return {};
  const json::Value* d = v->find(f.name);
  if (!d || !d->is_string()) return {};
  // The comparison later is exact text, so a digest typed in capitals is brought to the lower-case
  // form that ModelFile uses.
  return text::ascii_lower(d->as_string());
}

// All sources of a file share one .part: bytes fetched from the first are continued from the
// second, so the sources must serve identical content.
std::expected<void, std::string> provision_file(const Plan& plan, const ModelFile& f) {
  std::vector<std::string> urls;
  for (const auto& b : plan.bases) urls.push_back(b + "/" + f.name);
  // The returned list replaces the given one, so rank can drop URLs as well as reorder them. The
  // per-source vectors below are sized and indexed by this final list.
  if (plan.rank) urls = plan.rank(urls);
  std::error_code ec;
  std::filesystem::create_directories(plan.dir, ec);
  if (ec) return std::unexpected(fmt::format("mkdir e5 model dir: {}", ec.message()));
  const auto dest = plan.dir / f.name;
  if (is_file_of_size(dest, f.size)) return {};
  const auto part = plan.dir / (f.name + ".part");
  // A partial longer than the file can never be resumed to the right size, so the download starts
  // again from nothing.
  if (size_or_zero(part) > f.size) e5_remove_quietly(part);
  const std::string digest = expected_digest(plan.dir, f);

  // Survives only when there are no URLs: no source is tried, the pass gains 0 bytes, and the
  // error reads "all 0 sources failed for ... (no sources configured)".
  std::string last_error = "no sources configured";
  std::vector<bool> tried(urls.size(), false);
  std::vector<std::uint64_t> gained(urls.size(), 0);
  for (;;) {
    std::uint64_t pass_total = 0;
    for (std::size_t i = 0; i < urls.size(); ++i) {
      // The first pass tries each source; later ones skip those whose last attempt added nothing.
      // A skipped source keeps its 0 and so stays out for good.
      if (tried[i] && gained[i] == 0) continue;
      if (plan.cancel && plan.cancel->load()) return std::unexpected(fmt::format("download of {} given up", f.name));
      logging::info(kE5ModelTarget, "REQ-515: trying e5 model source", {{"file", f.name}, {"source", urls[i]}});
      const auto before = size_or_zero(part);
      net::HttpRequest req;
      req.url = urls[i];
      req.fail = true;
      req.follow = true;
      req.retries = 2;
      req.retry_delay = plan.retry_delay;
      req.connect_timeout = plan.connect_timeout;
      req.speed_limit = plan.speed_limit;
      req.speed_time = plan.speed_time;
      req.proxy = net_proxy::proxy_from_args(net_proxy::download_proxy_env(urls[i]));
      req.output = part;
      req.resume = true;
      // A server that sends more than the file holds is not followed past it.
      req.max_bytes = f.size + 1;
      req.cancel = plan.cancel;
      auto res = net::http(req);
      tried[i] = true;
      // Only bytes that stay count as progress: a download rejected and deleted below gained
      // nothing, or a source that keeps sending a bad file would be retried for ever.
      struct Gain {
        std::vector<std::uint64_t>& gained;
        std::uint64_t& total;
        const std::filesystem::path& part;
        std::uint64_t before;
        std::size_t i;
        // Runs on each way out of the loop body, after any deletion of .part, so it measures what
        // is really left. With 0 bytes before, a 300000-byte download that fails its digest and is
        // removed gains 0.
        ~Gain() {
          const auto after = size_or_zero(part);
          // Both sizes are unsigned: if .part went from 1000 bytes to none, a plain subtraction
          // would wrap to a huge gain.
          gained[i] = after > before ? after - before : 0;
          total += gained[i];
        }
      } gain{gained, pass_total, part, before, i};
      if (!res.outcome.ok()) {
        last_error = fmt::format("source {} download failed for {}", i, f.name);
        logging::warn(kE5ModelTarget, "REQ-515: e5 model source failed",
                      {{"file", f.name}, {"curl_code", std::to_string(res.outcome.curl_code)}, {"error", res.outcome.message}});
        // Keeping .part here would make the next attempt ask for the same range again. After other
        // transfer failures it stays, and the next source continues it.
        if (res.outcome.curl_code == 33) e5_remove_quietly(part);  // the server refused to resume
        continue;
      }
      if (!is_file_of_size(part, f.size)) {
        last_error = fmt::format("source {} wrong size for {} (expected {})", i, f.name, f.size);
        e5_remove_quietly(part);
        continue;
      }
      // The import's hash: its errors read "open audio for hash", and the failure texts keep them as they were.
      auto sum = commands::import::sha256_file(part);
      if (!sum) {
        last_error = fmt::format("source {} hash error for {}: {}", i, f.name, sum.error());
        e5_remove_quietly(part);
        continue;
      }
      // A full-size file with the wrong digest cannot be mended by resuming, so it goes and the
      // next source starts from zero.
      if (!digest.empty() && *sum != digest) {
        last_error = fmt::format("source {} checksum mismatch for {}", i, f.name);
        e5_remove_quietly(part);
        continue;
      }
      // Durable before it takes the final name, so a crash never leaves a short model in place.
      if (auto synced = commands::model_download::sync_file(part); !synced)
        return std::unexpected(fmt::format("install {}: {}", f.name, synced.error()));
      // Both names are in one folder, so this is a plain rename, and it replaces a file of the
      // wrong size already at dest.
      std::filesystem::rename(part, dest, ec);
      if (ec) return std::unexpected(fmt::format("install {}: {}", f.name, ec.message()));
      if (digest.empty()) {
        // No digest to compare with: the one seen is kept so the user can check and pin it.
        logging::warn(kE5ModelTarget, "REQ-515: e5 model file has no pinned digest; checked by size only",
                      {{"file", f.name}, {"sha256", *sum}});
        (void)fs::atomic_write(plan.dir / (f.name + ".sha256"), *sum + "  " + f.name + "\n");
      }
      logging::info(kE5ModelTarget, "REQ-515: e5 model file installed", {{"file", f.name}, {"source", urls[i]}});
      return {};
    }
    // The sum covers all sources of the pass: two that add 150000 bytes each reach 300000 and earn
    // another round, while one that adds 200000 alone does not.
    if (pass_total < kMinPassGrowth) break;
    logging::info(kE5ModelTarget, "REQ-484: pass made progress — reconnecting live sources",
                  {{"file", f.name}, {"pass_growth", std::to_string(pass_total)}});
  }
  return std::unexpected(fmt::format("all {} sources failed for {} ({})", urls.size(), f.name, last_error));
}

std::mutex& provisioning_lock() {
  static std::mutex m;
  return m;
}

}  // namespace

std::vector<ModelFile> model_files() {
  return {{"model.onnx", 470268510, std::string(kModelOnnxSha256)},
          {"tokenizer.json", 17082730, std::string(kTokenizerSha256)}};
}

// This is the order of trying when the plan has no rank.
std::vector<std::string> source_bases() {
  return {"https://huggingface.co/intfloat/multilingual-e5-small/resolve/main/onnx",
          "https://modelscope.cn/models/AI-ModelScope/multilingual-e5-small/resolve/master/onnx"};
}

std::filesystem::path e5_model_dir() { return storage::user_config::config_dir() / "models" / "multilingual-e5-small"; }

// Links are followed, so a link to a regular file of the right size counts. A folder, a missing
// path or any error gives false.
bool is_file_of_size(const std::filesystem::path& path, std::uint64_t size) {
  std::error_code ec;
  auto st = std::filesystem::status(path, ec);
  if (ec || !std::filesystem::is_regular_file(st)) return false;
  auto n = std::filesystem::file_size(path, ec);
  return !ec && n == size;
}

bool real_e5_model_installed() {
  const auto dir = e5_model_dir();
  for (const auto& f : model_files())
    if (!is_file_of_size(dir / f.name, f.size)) return false;
  return true;
}

namespace {
bool standin_serves(const std::optional<std::filesystem::path>& manifest) {
  if (!manifest) return false;
  auto m = standin_models::read_manifest(*manifest, standin_models::kEmbeddingModel);
  return m && *m;
}
}  // namespace

bool e5_model_installed() {
  return real_e5_model_installed() || standin_serves(standin_models::manifest_path(standin_models::kEmbeddingModel));
}

std::optional<std::string> e5_model_id() {
  if (real_e5_model_installed()) return std::string(standin_models::kEmbeddingModel);
  if (standin_serves(standin_models::manifest_path(standin_models::kEmbeddingModel))) return std::string(standin_models::kModelId);
  return std::nullopt;
}

Plan default_plan() {
  Plan p;
  p.dir = e5_model_dir();
  p.files = model_files();
  p.bases = source_bases();
  p.standin_manifest = standin_models::manifest_path(standin_models::kEmbeddingModel);
  return p;
}

std::expected<void, std::string> ensure(const Plan& plan) {
  bool installed = true;
  // A plan without files counts as installed.
  for (const auto& f : plan.files) installed = installed && is_file_of_size(plan.dir / f.name, f.size);
  if (installed) {
    logging::debug(kE5ModelTarget, "REQ-515: e5 model already provisioned, no-op");
    return {};
  }
  // Where the real files cannot be had, the build installs a stand-in set with the app; it
  // serves until real files are installed, and nothing is downloaded for it.
  if (plan.standin_manifest) {
    auto m = standin_models::read_manifest(*plan.standin_manifest, standin_models::kEmbeddingModel);
    if (m && *m) {
      logging::info(kE5ModelTarget, "REQ-515: e5 model: the stand-in set of the app's resources serves the embeddings — nothing downloaded",
                    {{"model", standin_models::kModelId}, {"served_by", (*m)->served_by}, {"manifest", (*m)->path.string()}});
      return {};
    }
    if (!m)
      logging::warn(kE5ModelTarget, "REQ-515: e5 model: the stand-in set is damaged — provisioning the real files",
                    {{"error", m.error()}});
  }
  // A failed file does not stop the others, so whatever could be fetched is in place and the next
  // run skips it.
  std::vector<std::string> failures;
  for (const auto& f : plan.files) {
    auto r = provision_file(plan, f);
    if (!r) {
      logging::warn(kE5ModelTarget, "REQ-515: e5 model file provisioning failed", {{"file", f.name}, {"error", r.error()}});
      failures.push_back(fmt::format("{}: {}", f.name, r.error()));
    }
  }
  if (!failures.empty()) return std::unexpected(fmt::format("{}", fmt::join(failures, "; ")));
  logging::info(kE5ModelTarget, "REQ-515: e5 model provisioned + verified complete");
  return {};
}

std::expected<void, std::string> ensure_e5_model(const std::atomic<bool>* cancel) {
  // Held through the whole download. A second caller waits, then normally finds the sizes right
  // and returns without a request; its own cancel flag is not looked at while it waits.
  std::lock_guard lock(provisioning_lock());
  Plan plan = default_plan();
  plan.cancel = cancel;
  return ensure(plan);
}

}  // namespace commands::e5_model
