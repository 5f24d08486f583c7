/*
 * Fetches the speech models, installs them and reports which are in place. Downloads started by a
 * command, at start-up or by a status poll all run through download_spec, which fills a partial
 * file, checks its size and digest and renames it to its final name; from then on the size alone
 * marks it as installed. Specs are rebuilt from the current settings on each use. A lock per model
 * is held for a whole download, while model_job_lock guards the remembered background errors that
 * the status aggregate reads.
 */
#include "commands/models/lid_model.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <system_error>

#include <fmt/format.h>

#include "commands/base/error_sanitize.h"
#include "commands/base/file_digest.h"
#include "commands/models/model_download.h"
#include "commands/base/net_proxy.h"
#include "commands/models/source_speed.h"
#include "pipeline/daemon_supervisor.h"
#include "log/log.h"
#include "proc/proc.h"
#include "storage/meetings.h"
#include "storage/user_config.h"

namespace commands::lid_model {
namespace {

namespace md = model_download;
using types::DownloadTier;

constexpr std::string_view kLidModelTarget = "quorvane::commands::lid_model";
// A pass over the sources must add at least this many bytes (256 KiB) for another pass to follow;
// below it download_spec gives up.
constexpr std::uint64_t kLidMinPassGrowth = 262'144;

std::string_view tier_name(DownloadTier t) { return t == DownloadTier::required ? "required" : "background"; }

// Maps a model id to its last sanitised error. Background tasks and status calls share it, so it
// is read and changed under model_job_lock().
std::map<std::string, std::string>& background_errors() {
  static std::map<std::string, std::string> BACKGROUND_ERRORS;
  return BACKGROUND_ERRORS;
}

std::uint32_t percent(std::uint64_t have, std::uint64_t size) {
  // A size of zero counts as complete, which also avoids the division. Otherwise the fraction is
  // cut off, not rounded: 299 of 300 bytes give 99, and 400 of 300 are held at 100.
  if (size == 0) return 100;
  const double p = static_cast<double>(have) / static_cast<double>(size) * 100.0;
  return static_cast<std::uint32_t>(std::min(p, 100.0));
}

// What download_spec remembers of one source during a single call. A source with tried set and
// gained at 0 is skipped in later passes.
struct SourceRecord {
  bool tried = false;
  std::uint64_t gained = 0;
};

}  // namespace

std::vector<ModelSpec> model_table() {
  const md::Settings s = md::settings();
  auto hub_path = [&](std::string_view file) {
    return fmt::format("/{}/whisper.cpp/resolve/main/{}", s.whisper_hub_account, file);
  };
  // Hub and mirror share one path and differ in their base. With store_first the order is store,
  // hub, mirror, then ModelScope if asked for, which gives lid four sources; ja-asr passes false
  // twice and gets three: hub, mirror, store.
  auto sources = [&](std::string_view file, bool with_modelscope, bool store_first) {
    std::vector<std::string> v;
    const std::string store = fmt::format("{}/models/{}", s.store_base, file);
    if (store_first) v.push_back(store);
    v.push_back(s.hub_base + hub_path(file));
    v.push_back(s.mirror_base + hub_path(file));
    if (!store_first) v.push_back(store);
    if (with_modelscope)
      v.push_back(fmt::format("{}/models/{}/whisper.cpp/resolve/master/{}", s.modelscope_base, s.whisper_modelscope_account, file));
    return v;
  };
  return {
      {"lid", "ggml-base.bin", s.lid_sha256, "WHISPER_MODEL_PATH", sources("ggml-base.bin", true, true), s.lid_bytes,
       DownloadTier::required},
      {"ja-asr", "ggml-large-v3-turbo-q5_0.bin", s.ja_asr_sha256, "WHISPER_CPP_MODEL_PATH",
       sources("ggml-large-v3-turbo-q5_0.bin", false, false), s.ja_asr_bytes, DownloadTier::background},
  };
}

std::optional<ModelSpec> spec_by_id(std::string_view id) {
  for (auto& s : model_table())
    if (s.id == id) return s;
  return std::nullopt;
}

std::expected<std::filesystem::path, std::string> model_path(std::string_view file_name) {
  const std::filesystem::path home = storage::meetings::home_dir();
  if (home.empty()) return std::unexpected(std::string("app_data_dir: no home folder"));
  return home / "Library" / "Application Support" / "app.quorvane.desktop" / "models" / std::string(file_name);
}

// Stays in the target's folder, so the final rename is a move within one folder, and the differing
// stems keep the two models' partial files apart: ggml-base.bin becomes ggml-base.part.
std::filesystem::path partial_path(const std::filesystem::path& target) {
  auto p = target;
  p.replace_extension("part");
  return p;
}

// Compares the size alone. Content is checked against the digest before the rename to the final
// name, so an installed file is not hashed again.
bool file_complete(const std::filesystem::path& path, std::uint64_t size) { return md::file_of_size(path, size); }

std::expected<std::string, std::string> sha256_file(const std::filesystem::path& path) {
  return file_digest::sha256_of(path, "open for hash: ", "hash read: ");
}

bool model_needed(const ModelSpec& spec) {
  if (spec.id != "ja-asr") return true;
  const auto config = storage::user_config::load();
  return daemon_supervisor::is_cjk_language(config.primary_language) ||
         (config.secondary_language && daemon_supervisor::is_cjk_language(*config.secondary_language));
}

bool needs_download(const ModelSpec& spec) {
  if (!model_needed(spec)) return false;
  auto path = model_path(spec.file_name);
  return path && !file_complete(*path, spec.size_bytes);
}

std::mutex& download_lock(std::string_view id) {
  static std::mutex MODEL_DOWNLOAD_LOCKS[2];
  return MODEL_DOWNLOAD_LOCKS[id == "ja-asr" ? 1 : 0];
}

std::mutex& model_job_lock() {
  static std::mutex m;
  return m;
}

// source_pos is the zero-based position in the order being tried, which speed ranking may have
// changed, so source_index 1 need not be the first entry of spec.sources.
void emit_progress(const shell::AppHandle* app, std::string_view event, const ModelSpec& spec, std::string_view phase,
                   std::size_t source_pos, std::uint64_t downloaded, std::uint32_t pct) {
  if (!app) return;
  ModelProgress p{std::string(phase), spec.id, source_pos + 1, spec.sources.size(), downloaded, spec.size_bytes, pct,
                  spec.id, spec.tier};
  app->emit(event, p);
}

// Tries the sources in passes until one yields a file with the right size and digest, or a pass
// gains too little. The sources share one partial file, so bytes fetched from one are continued
// from the next. After a failed call that file is left to resume from, unless it was rejected,
// overran or had its range refused.
std::expected<void, std::string> download_spec(const shell::AppHandle* app, const ModelSpec& spec, std::string_view event) {
  // Held for the whole download: a second caller for the same model waits here and then, if the
  // first succeeded, takes the installed-file exit below instead of writing to the same partial
  // file.
  std::lock_guard lock(download_lock(spec.id));
  auto target = model_path(spec.file_name);
  if (!target) return std::unexpected(target.error());
  std::error_code ec;
  std::filesystem::create_directories(target->parent_path(), ec);
  if (ec) return std::unexpected("mkdir models: " + ec.message());
  if (file_complete(*target, spec.size_bytes)) {
    proc::set_child_env(spec.env_var, target->string());
    emit_progress(app, event, spec, "done", spec.sources.empty() ? 0 : spec.sources.size() - 1, spec.size_bytes, 100);
    return {};
  }
  const auto partial = partial_path(*target);
  std::string last_error = "no sources configured";
  if (md::length_or_zero(partial) > spec.size_bytes) md::remove_quietly(partial);

  std::vector<std::string> order = spec.sources;
  if (order.size() >= 2 && !source_speed::probe_disabled()) order = source_speed::rank_sources_by_speed(order);
  const auto poll = md::settings().poll_interval;

  std::vector<SourceRecord> records(order.size());
  bool first_attempt = true;
  for (;;) {
    std::uint64_t pass_growth = 0;
    for (std::size_t i = 0; i < order.size(); ++i) {
      // The first pass skips nothing, as no source is tried yet; later passes return to those that
      // added bytes on their last attempt.
      if (records[i].tried && records[i].gained == 0) continue;
      if (!first_attempt) emit_progress(app, event, spec, "retrying", i, 0, 0);
      first_attempt = false;
      const std::string& url = order[i];
      logging::info(kLidModelTarget, "REQ-324: trying source", {{"model", spec.id}, {"source", i + 1}, {"url", url}});
      const std::uint64_t existing = md::length_or_zero(partial);
      emit_progress(app, event, spec, "downloading", i, existing, 0);
      net::HttpRequest req = md::resumable(url, partial, net_proxy::download_proxy_args(url), spec.size_bytes);
      auto last = std::chrono::steady_clock::now();
      // The time check limits these events to one per poll interval, counted from the start of the
      // attempt.
      req.progress = [&, i](std::uint64_t have, std::uint64_t) {
        const auto now = std::chrono::steady_clock::now();
        if (now - last >= poll) {
          last = now;
          emit_progress(app, event, spec, "downloading", i, have, percent(have, spec.size_bytes));
        }
        return true;
      };
      const net::HttpResponse res = md::run(req);
      // This has to come before the length is read: with the file gone the gain is 0, so a source
      // that sends too much is not tried again.
      if (md::overran(res)) md::remove_quietly(partial);  // more bytes than the model holds
      const std::uint64_t after = md::length_or_zero(partial);
      // The comparison guards the unsigned subtraction: if the file went from 1000 bytes to 0, the
      // gain is 0 and not a huge wrapped number. A resume from 200000 to 614400 counts 414400.
      records[i] = {true, after > existing ? after - existing : 0};
      pass_growth += records[i].gained;
      const std::size_t n = i + 1;
      if (res.outcome.ok()) {
        emit_progress(app, event, spec, "verifying", i, spec.size_bytes, 100);
        // Sets the gain back to 0 so this source is skipped from now on. pass_growth keeps the
        // rejected bytes and can start one more pass; if no other source is live, that pass adds
        // nothing and ends the download.
        auto reject = [&](std::string why) {
          last_error = std::move(why);
          md::remove_quietly(partial);
          records[i].gained = 0;
        };
        if (!file_complete(partial, spec.size_bytes)) {
          reject(fmt::format("source {} wrong size", n));
          continue;
        }
        auto digest = sha256_file(partial);
        if (!digest) {
          reject(fmt::format("source {} hash error: {}", n, digest.error()));
          continue;
        }
        // No digest to hold the file against installs nothing: a file of the right size is not
        // the model for that alone.
        if (spec.sha256.empty() || *digest != spec.sha256) {
          reject(fmt::format("source {} checksum mismatch", n));
          continue;
        }
        // Flushes the data before the rename, since afterwards the size alone marks the file as
        // installed. Failures from here on end the call at once instead of trying another source,
        // as the trouble is local.
        if (auto synced = md::sync_file(partial); !synced) return std::unexpected("install: " + synced.error());
        std::filesystem::rename(partial, *target, ec);
        if (ec) return std::unexpected("install: " + ec.message());
        proc::set_child_env(spec.env_var, target->string());
        emit_progress(app, event, spec, "done", i, spec.size_bytes, 100);
        logging::info(kLidModelTarget, "REQ-324: model installed", {{"model", spec.id}, {"source", n}});
        return {};
      }
      last_error = fmt::format("source {} download failed: {}", n, url);
      logging::warn(kLidModelTarget, "REQ-324: source failed",
                    {{"model", spec.id}, {"source", n}, {"curl_code", res.outcome.curl_code}, {"error", res.outcome.message}});
      // The server refused the byte range: the next attempt starts from zero.
      if (res.outcome.curl_code == 33) md::remove_quietly(partial);
    }
    // Example: one source adds 307200 bytes and breaks off while the others gain nothing; 307200
    // is above 262144, so a second pass goes back to that source alone. With 102400 the call ends
    // here, quoting the last error.
    if (pass_growth < kLidMinPassGrowth)
      return std::unexpected(fmt::format("all {} sources failed for {} ({})", spec.sources.size(), spec.id, last_error));
    logging::info(kLidModelTarget, "REQ-484: pass made progress — reconnecting live sources",
                  {{"model", spec.id}, {"pass_growth", pass_growth}});
  }
}

std::expected<void, std::string> download_lid_model(const shell::AppHandle& app) {
  auto spec = spec_by_id("lid");
  auto r = download_spec(&app, *spec, "quorvane://lid-model-progress");
  if (!r) return std::unexpected(error_sanitize::sanitize_log(r.error(), "download_lid_model"));
  return {};
}

std::expected<void, std::string> download_optional_model(const shell::AppHandle& app, const std::string& id) {
  // Does not ask model_needed, so a user can fetch a model that the chosen languages do not call
  // for.
  auto spec = id == "ja-asr" || id == "lid" ? spec_by_id(id) : std::nullopt;
  if (!spec) return std::unexpected(error_sanitize::sanitize_log("unknown model id: " + id, "download_optional_model"));
  auto r = download_spec(&app, *spec, "quorvane://model-progress");
  if (!r) return std::unexpected(error_sanitize::sanitize_log(r.error(), "download_optional_model"));
  return {};
}

void record_background_result(const ModelSpec& spec, const std::expected<void, std::string>& outcome) {
  if (spec.tier != DownloadTier::background) return;
  std::lock_guard lock(model_job_lock());
  if (outcome) background_errors().erase(spec.id);
  else background_errors()[spec.id] = error_sanitize::sanitize_log(outcome.error(), "background_download");
}

void forget_background_errors() {
  std::lock_guard lock(model_job_lock());
  background_errors().clear();
}

// A pair holds a spec and whether its model is in place. The callers leave out models the user
// does not need, so those do not count; an empty list gives true for both tiers.
EngineSetStatus aggregate_engine_set_status(const std::vector<std::pair<ModelSpec, bool>>& pairs) {
  EngineSetStatus s;
  for (const auto& [spec, ok] : pairs) {
    if (ok) continue;
    if (spec.tier == DownloadTier::required) s.required = false;
    else s.background = false;
  }
  // Once the background tier is complete an old error is not reported, even if it is still in the
  // map.
  if (s.background || background_errors().empty()) return s;
  for (const auto& [spec, ok] : pairs) {
    if (ok || spec.tier != DownloadTier::background) continue;
    if (auto it = background_errors().find(spec.id); it != background_errors().end()) {
      s.backgroundError = it->second;
      break;
    }
  }
  return s;
}

EngineSetStatus engine_set_status(const shell::AppHandle& app) {
  kick_background_resumes(app);
  std::vector<std::pair<ModelSpec, bool>> pairs;
  for (auto& spec : model_table()) {
    if (!model_needed(spec)) continue;
    auto path = model_path(spec.file_name);
    const bool ok = path && file_complete(*path, spec.size_bytes);
    pairs.emplace_back(std::move(spec), ok);
  }
  std::lock_guard lock(model_job_lock());
  return aggregate_engine_set_status(pairs);
}

std::expected<LidModelStatus, std::string> lid_model_status() {
  auto spec = spec_by_id("lid");
  auto path = model_path(spec->file_name);
  if (!path) return std::unexpected(path.error());
  return LidModelStatus{file_complete(*path, spec->size_bytes), 141};
}

// Downloads the models one after the other on the calling thread. A failure is recorded and logged
// but does not stop the loop, so ja-asr is still fetched when lid failed.
EngineSetStatus download_all_models(const shell::AppHandle& app) {
  std::vector<std::pair<ModelSpec, bool>> pairs;
  for (auto& spec : model_table()) {
    if (!model_needed(spec)) continue;
    auto r = download_spec(&app, spec, "quorvane://model-progress");
    record_background_result(spec, r);
    if (!r)
      logging::warn(kLidModelTarget, "REQ-381: model download failed (non-fatal for background tier; blocks readiness only if required)",
                    {{"model", spec.id}, {"tier", tier_name(spec.tier)}, {"error", r.error()}});
    const bool ok = r.has_value();
    pairs.emplace_back(std::move(spec), ok);
  }
  std::lock_guard lock(model_job_lock());
  return aggregate_engine_set_status(pairs);
}

// Lets children find models installed by an earlier run. A missing or wrong-sized file leaves its
// variable untouched.
void export_model_env() {
  for (const auto& spec : model_table()) {
    auto path = model_path(spec.file_name);
    if (!path || !file_complete(*path, spec.size_bytes)) continue;
    proc::set_child_env(spec.env_var, path->string());
    logging::info(kLidModelTarget, "REQ-324: model env set", {{"model", spec.id}, {"env", spec.env_var}, {"path", path->string()}});
  }
}

void probe_model_hub() {
  // Tests whether the variable is present, not its value, so an empty setting also keeps the
  // mirror out.
  if (proc::child_env("HF_ENDPOINT")) {
    logging::info(kLidModelTarget, "REQ-384: HF_ENDPOINT already set — leaving model mirror untouched");
    return;
  }
  const md::Settings s = md::settings();
  net::HttpRequest req;
  req.url = s.hub_base;
  req.method = "HEAD";
  req.fail = false;  // any answer of the server means it is reachable
  req.follow = false;
  req.connect_timeout = std::chrono::seconds(2);
  req.max_time = std::chrono::seconds(3);
  req.proxy = net_proxy::proxy_from_args(net_proxy::download_proxy_args(s.hub_base));
  if (md::run(req).outcome.ok()) return;
  // Children started from now on (the speech runtimes read MODEL_REGISTRY_URL) fetch through the
  // mirror; the table of child additions is used so no running thread sees its environment change.
  for (const char* name : {"HF_ENDPOINT", "REGISTRY_URL", "MODEL_REGISTRY_URL"}) proc::set_child_env(name, s.mirror_base);
  logging::warn(kLidModelTarget, "REQ-384: model hub unreachable — on-device CoreML model downloads routed via the mirror",
                {{"mirror", s.mirror_base}});
}

void autoheal_missing_models(const shell::AppHandle& app) {
  if (!storage::user_config::load().first_run_completed) return;
  std::vector<ModelSpec> missing;
  for (auto& spec : model_table())
    if (needs_download(spec)) missing.push_back(std::move(spec));
  if (missing.empty()) return;
  // Copies the handle and the list, because the task may run after this function has returned. One
  // task handles the models in sequence, and a failure moves on to the next.
  app.spawn([app, missing] {
    for (const auto& spec : missing) {
      logging::warn(kLidModelTarget, "REQ-492: model missing after onboarding — auto-heal download starting", {{"model", spec.id}});
      auto r = download_spec(&app, spec, "quorvane://model-progress");
      if (r)
        logging::info(kLidModelTarget, "REQ-492: auto-heal download complete", {{"model", spec.id}});
      else
        logging::warn(kLidModelTarget, "REQ-492: auto-heal download failed (retries next launch)",
                      {{"model", spec.id}, {"error", error_sanitize::sanitize_log(r.error(), "autoheal_missing_models")}});
    }
  });
}

// Runs on each status poll too, so a failed background download gets another try with the next
// poll. Required models are skipped here.
void kick_background_resumes(const shell::AppHandle& app) {
  for (const auto& spec : model_table()) {
    if (spec.tier != DownloadTier::background || !needs_download(spec)) continue;
    {
      // The lock is just probed and freed at the end of this block, because download_spec locks
      // the same mutex itself. If two calls pass the probe close together, the second task waits
      // and finds the file installed if the first succeeded.
      std::unique_lock probe(download_lock(spec.id), std::try_to_lock);
      if (!probe.owns_lock()) continue;  // a download of it is running
    }
    logging::info(kLidModelTarget, "REQ-547 I-002: kicking background-tier auto-resume", {{"model", spec.id}});
    app.spawn([app, id = spec.id] {
      auto s = spec_by_id(id);
      if (!s) return;
      auto r = download_spec(&app, *s, "quorvane://model-progress");
      record_background_result(*s, r);
      if (r)
        logging::info(kLidModelTarget, "REQ-547 I-002: background-tier auto-resume complete", {{"model", id}});
      else
        logging::warn(kLidModelTarget, "REQ-547 I-002: background-tier auto-resume failed (will retry on next poll/launch)",
                      {{"model", id}, {"error", error_sanitize::sanitize_log(r.error(), "kick_background_resumes")}});
    });
  }
}

}  // namespace commands::lid_model
