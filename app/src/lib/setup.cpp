#include "lib/setup.h"
#include "lib/setup_internal.h"

#include "commands/library/maintenance.h"
#include "commands/remote_gpu/burstcell_config.h"
#include "commands/remote_gpu/burstcell_remote.h"
#include "commands/library/meetings.h"
#include "commands/books/people_index.h"

#include <array>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "analytics/install.h"
#include "analytics/launch.h"
#include "analytics/service.h"
#include "commands/speakers/contacts.h"
#include "commands/models/e5_model.h"
#include "commands/models/lid_model.h"
#include "commands/models/tvrn4b_provision.h"
#include "commands/models/speaker_provision.h"
#include "commands/ask/memory.h"
#include "commands/app/hardware.h"
#include "commands/app/settings.h"
#include "commands/library/reprocess.h"
#include "commands/whispers/whispers.h"
#include "pipeline/daemon_supervisor.h"
#include "fs/fs.h"
#include "k7/daemon_auto_connect.h"
#include "livenote/capture.h"
#include "livenote/pipeline.h"
#include "livenote/recovery.h"
#include "log/log.h"
#include "runtime/thread_set.h"
#include "memory/consolidation.h"
#include "lib/queue_hooks.h"
#include "pipeline/pipeline_queue.h"
#include "pipeline/sidecars.h"
#include "proc/proc.h"
#include "shell/current_app.h"
#include "storage/temp_sweep.h"
#include "storage/user_config.h"
#include "tvrn_llm/tvrn_llm.h"
#include "text/text.h"

namespace lib {
namespace {

constexpr std::string_view kSetupTarget = "quorvane::lib";

bool regular_file(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_regular_file(p, ec);
}

// Unset means reading it as text fails: absent, or not UTF-8. Set to anything else, even to the
// empty text, it is the user's and left alone.
bool env_unset(std::string_view key) {
  auto v = proc::child_env(key);
  return !v || !text::valid_utf8(*v);
}

// The start-up task runs on the async pool, which outlives the app: quitting waits for it, so it
// never runs on into the process's exit (and the statics it uses).
struct StartupTaskLatch {
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;
};
StartupTaskLatch& startup_latch() {
  static auto* latch = new StartupTaskLatch;
  return *latch;
}

storage::idle_rebuild::Host idle_host(const shell::AppHandle& app) {
  storage::idle_rebuild::Host host;
  host.queue_busy = [] { return pipeline_queue::is_busy(); };
  host.encodes_pending = [] { return pipeline_queue::encodes_pending(); };
  host.find_mordane = [] { return ::storage::sidecars::find_mordane(); };
  host.emit = [app](std::string_view event, const json::Value& payload) -> std::expected<void, std::string> {
    app.emit_json(event, json::write(payload));
    return {};
  };
  host.consolidation = storage::idle_rebuild::Consolidation{
      [] { return memory::consolidation::utc_today_ymd(); },
      [](const std::string& today) { return memory::consolidation::consolidation_is_due(today); },
      [](const std::string& today) { return memory::with_message(memory::consolidation::run_consolidation(today)); }};
  return host;
}

}  // namespace

// The live-note ink placement stage, with what it uses of the app, into the processing queue.
void install_ink_placement(const shell::AppHandle& app) {
  livenote::pipeline::Hooks hooks;
  hooks.embedding_model_installed = [] { return commands::e5_model::e5_model_installed(); };
  hooks.find_mordane = [] { return ::storage::sidecars::find_mordane(); };
  hooks.start_summary = [](const std::string& id) { return commands::reprocess::run_summary_sidecar(id, std::nullopt); };
  hooks.emit = [app](std::string_view event, std::string payload) { app.emit_json(event, std::move(payload)); };
  livenote::pipeline::set_hooks(std::move(hooks));
  pipeline_queue::global().set_ink_placement(livenote::pipeline::run_placing_ink);
}

bool set_app_handle(const shell::AppHandle& handle) { return shell::set_current_app(handle); }
std::optional<shell::AppHandle> app_handle() { return shell::current_app(); }

bool stage_lid_dylibs(const std::filesystem::path& lunesk) {
  static constexpr std::array<std::string_view, 6> kLibraries = {
      "libwhisper.1.dylib",  "libggml.0.dylib",      "libggml-base.0.dylib",
      "libggml-cpu.0.dylib", "libggml-blas.0.dylib", "libggml-metal.0.dylib"};
  const auto exe_dir = lunesk.parent_path();
  if (exe_dir.empty() || exe_dir.parent_path().empty() || exe_dir == exe_dir.parent_path()) return false;
  const auto resources = exe_dir.parent_path() / "Resources";
  for (std::string_view name : kLibraries) {
    if (regular_file(resources / name)) continue;  // never replaced, even when the shipped one differs
    if (!regular_file(exe_dir / name)) {
      logging::warn(kSetupTarget, "lunesk dylib missing next to binary — LID stays unavailable",
                    {{"dylib", name}, {"dir", exe_dir.string()}});
      return false;
    }
    std::error_code ec;
    std::filesystem::create_directories(resources, ec);
    if (!ec) std::filesystem::copy_file(exe_dir / name, resources / name, ec);
    if (ec) {
      logging::warn(kSetupTarget, "staging lunesk dylib into Resources failed — LID stays unavailable",
                    {{"dylib", name}, {"error", ec.message()}});
      return false;
    }
  }
  return true;
}

SidecarPlaces sidecar_places() {
  SidecarPlaces places;
  if (auto self = proc::self_exe(); !self.empty()) places.exe_dir = self.parent_path();
  places.resource_models = commands::speaker_provision::resource_models_dir();
  places.user_models = commands::speaker_provision::models_dir();
  places.loaded = commands::speaker_provision::load_speaker_index(places.resource_models);
  if (places.loaded) {
    places.index = *places.loaded;
  } else if (places.loaded.error() != "speaker-models.index.json not found") {
    logging::warn(kSetupTarget, "speaker-model index unreadable; no model folders from it", {{"error", places.loaded.error()}});
  }
  return places;
}

std::optional<std::filesystem::path> resolve_model_folder(const std::string& name, const SidecarPlaces& places) {
  if (auto it = places.index.dirs.find(name); it != places.index.dirs.end())
    return commands::speaker_provision::resolve_model_dir(name, it->second, places.user_models, places.resource_models);
  if (places.resource_models && std::filesystem::exists(*places.resource_models / name)) return *places.resource_models / name;
  return std::nullopt;
}

void set_sidecar_env(const SidecarPlaces& places) {
  if (env_unset("QUORVANE_WESPEAKER_MODEL")) {
    const char* embedder = std::getenv("QUORVANE_VOICEPRINT_EMBEDDER");
    const std::string_view choice = embedder ? embedder : "";
    const std::string model =
        choice == "wespeaker_b8" || choice == "b8" ? "wespeaker_resnet_b8.mlpackage" : "ecapa_embedding_192.mlpackage";
    if (auto folder = resolve_model_folder(model, places)) {
      proc::set_child_env("QUORVANE_WESPEAKER_MODEL", folder->string());
      logging::info(kSetupTarget, "REQ-297/408: QUORVANE_WESPEAKER_MODEL set for mordane children", {{"model", folder->string()}});
    }
  }
  if (env_unset("QUORVANE_BENQUIL_MODEL_DIR")) {
    if (auto folder = resolve_model_folder("benquil-coreml", places)) {
      proc::set_child_env("QUORVANE_BENQUIL_MODEL_DIR", folder->string());
      logging::info(kSetupTarget, "REQ-385: QUORVANE_BENQUIL_MODEL_DIR set for benquil children", {{"model_dir", folder->string()}});
    }
  }
  if (!places.exe_dir) return;
  if (env_unset("WHISPER_CLI_PATH")) {
    const auto lunesk = *places.exe_dir / "lunesk";
    if (regular_file(lunesk) && stage_lid_dylibs(lunesk)) {
      proc::set_child_env("WHISPER_CLI_PATH", lunesk.string());
      logging::info(kSetupTarget, "REQ-386: WHISPER_CLI_PATH set for mordane LID", {{"bin", lunesk.string()}});
    }
  }
  if (env_unset("ORT_DYLIB_PATH")) {
    const auto ort = *places.exe_dir / "libonnxruntime.dylib";
    if (regular_file(ort)) {
      proc::set_child_env("ORT_DYLIB_PATH", ort.string());
      logging::info(kSetupTarget, "REQ-392: ORT_DYLIB_PATH set for mordane embedder", {{"dylib", ort.string()}});
    }
  }
}

// The on-device embedding model first (a download on first launch), then the brain.db catch-up
// when the index is behind; neither blocks the start-up task. The download is one of the
// process's background jobs, so the way out gives it up and joins it: no transfer (and none of
// its TLS state) is left under way when the process ends.
static void start_embedding_model_thread() {
  auto started = runtime::background_threads().start([](const std::atomic<bool>& cancel) {
    if (auto r = commands::e5_model::ensure_e5_model(&cancel); !r) {
      logging::warn("quorvane::commands::memory",
                    "REQ-515: e5 model provisioning failed at launch — brain.db indexing stays dark until a future "
                    "launch retries",
                    {{"error", r.error()}});
      return;
    }
    if (!cancel.load()) commands::memory::spawn_brain_db_catch_up([] { return pipeline_queue::is_busy(); });
  });
  // A thread refused must not end the start-up task: the next launch provisions the model.
  if (!started)
    logging::warn("quorvane::commands::memory", "REQ-515: e5 model provisioning failed at launch — brain.db indexing stays dark until a future launch retries",
                  {{"error", started.error()}});
}

std::jthread setup(const shell::AppHandle& app, Launch launch) {
  // 1. The app handle, for code that runs without one.
  set_app_handle(app);
  queue_hooks::install_starter();
  install_ink_placement(app);

  // 2. Live notes left half-finished by an earlier run.
  livenote::recovery::run_launch_pass([app](std::string_view event, std::string payload) { app.emit_json(event, std::move(payload)); });
  logging::info(kSetupTarget, "startup: live-note recovery pass done");

  // 3. The microphone is touched early only once onboarding has had its first prompt.
  if (storage::user_config::load().first_run_completed) {
    // A thread refused is warned about there; the first live note then queries its input itself.
    if (livenote::capture::spawn_prewarm_default_input_config())
      logging::info(kSetupTarget, "startup: capture prewarm thread started");
  } else {
    logging::info("quorvane::livenote::capture",
                  "livenote::capture: prewarm deferred — onboarding owns the first                      "
                  "microphone prompt");
  }

  // 4. Usage analytics: the first run's id and consent, the service on its queue, this launch's
  // event (dropped without consent), the process-wide slot the processing queue tracks through,
  // and the handle as the analytics commands' state.
  {
    const types::UserConfig config = analytics::install::ensure_first_run_resolved();
    auto handle = analytics::AnalyticsHandle::spawn(storage::user_config::config_dir() / "analytics-queue.jsonl",
                                                    config.analytics_enabled, config.analytics_install_id.value_or(""));
    const auto specs = commands::hardware::detect_hardware_specs();
    handle.track(analytics::launch::current_app_launched_props({specs.macos_version, specs.memory_gb}));
    if (analytics::set_global_handle(handle))
      pipeline_queue::global().set_analytics_handle(queue_hooks::analytics_link(handle));
    app.manage(std::make_shared<analytics::AnalyticsHandle>(handle));
    logging::info(kSetupTarget, "startup: analytics service started", {{"enabled", config.analytics_enabled}});
  }

  // 5. Speaker models and the sidecars' environment, before any child that reads it starts.
  const SidecarPlaces places = sidecar_places();
  const bool downloading = commands::speaker_provision::provision_at_startup(
      places.loaded, places.user_models, places.resource_models, commands::speaker_provision::download_base_url(),
      [] { daemon_supervisor::retire_benquil_for_local_models(); });
  logging::info(kSetupTarget, "startup: speaker models checked", {{"downloading", downloading}});
  set_sidecar_env(places);

  // 6-7. Model provisioning and failed whisper notes.
  // Installed speech models' paths for children, the mirror when the hub does not answer (at most
  // three seconds), then the downloads still missing: those run in background tasks.
  commands::lid_model::export_model_env();
  commands::lid_model::probe_model_hub();
  commands::lid_model::autoheal_missing_models(app);
  commands::lid_model::kick_background_resumes(app);
  // With what answers and what embeds, said once: the real models, the stand-in set of the app's
  // resources ("standin"), or none. The command replies keep to their records.
  logging::info(kSetupTarget, "startup: model env exported, hub probed, missing models healing in the background",
                {{"language_model", tvrn_llm::served_model_id().value_or("none")},
                 {"embedding_model", commands::e5_model::e5_model_id().value_or("none")}});
  {
    const std::size_t requeued = commands::whispers::reconcile_failed(app);
    logging::info(kSetupTarget, "startup: failed whisper notes re-queued", {{"count", requeued}});
  }

  // 8. The recorder daemon, the start-up task and the idle-rebuild scheduler.
  if (app.state<k7::daemon::K7DaemonLinks>()) {
    k7::daemon::start_recorder_daemon(k7::daemon::daemon_context(app));
    logging::info(kSetupTarget, "startup: USB hot-plug watcher and recorder auto-connect loop started");
  }
  if (!launch.idle.emit) launch.idle = idle_host(app);
  if (!launch.run_daemons) launch.run_daemons = [] { daemon_supervisor::run_daemons(); };
  if (!launch.start_embedding_model) launch.start_embedding_model = start_embedding_model_thread;
  {
    std::lock_guard lock(startup_latch().mu);
    ++startup_latch().running;
  }
  app.spawn([app, launch] {
    startup_task(app, launch);
    std::lock_guard lock(startup_latch().mu);
    --startup_latch().running;
    startup_latch().cv.notify_all();
  });
  std::jthread scheduler(
      [host = launch.idle](std::stop_token stop) { storage::idle_rebuild::run_idle_scheduler(host, stop); });
  logging::info(kSetupTarget, "startup: setup step done");
  return scheduler;
}

bool wait_for_startup_task(std::chrono::milliseconds limit) {
  std::unique_lock lock(startup_latch().mu);
  return startup_latch().cv.wait_for(lock, limit, [] { return startup_latch().running == 0; });
}

void startup_task(const shell::AppHandle& app, const Launch& launch) {
  // What writers killed mid-save left behind, before the sweeps read the folders. Here rather than
  // before the bridge: it lists every meeting folder, and only files of writers that are gone (or
  // older than any save) go, so nothing the app writes meanwhile is touched.
  storage::temp_sweep::remove_stale_temp_files();
  // 1-6. Library sweeps and voiceprint enrolment. The zombie and pending-encode sweeps share one
  // read of every meta.md.
  auto scan = commands::maintenance::scan_meetings();
  commands::maintenance::sweep_zombie_meetings(scan);
  commands::maintenance::sweep_orphan_burstcell_markers();
  logging::info(kSetupTarget, "startup: zombie-meeting and remote-GPU marker sweeps done");
  commands::maintenance::sweep_cluster_color_normalization();
  commands::people_index::sweep_orphaned_person_books();
  logging::info(kSetupTarget, "startup: cluster-colour and orphaned person-book sweeps done");
  // Enrolments whose launch failed at confirmation are made up for here.
  if (auto v = commands::contacts::spawn_voiceprint_enroll(std::nullopt); v)
    logging::info(kSetupTarget, "startup: voiceprint enrolment sweep started");
  else
    logging::warn(kSetupTarget, "startup voiceprint-enroll sweep: spawn failed", {{"error", v.error()}});
  commands::maintenance::reconcile_pending_encodes(scan);
  logging::info(kSetupTarget, "startup: pending-encode reconcile done");
  // 7-8. The pending-index and on-device embedding threads.
  // A thread of its own, never joined: a long sidecar run must not hold up the runtime or the
  // app's shutdown.
  try {
    std::thread([] { commands::maintenance::reconcile_pending_indexes(); }).detach();
    logging::info(kSetupTarget, "startup: pending-index thread started");
  } catch (const std::system_error& e) {
    logging::warn(kSetupTarget, "startup: pending-index thread not started — the next launch heals the index", {{"error", e.what()}});
  }
  launch.start_embedding_model();
  logging::info(kSetupTarget, "startup: embedding-model thread started");
  // 9. Cold-tier archive suggestion.
  commands::meetings::emit_archive_suggestion(app);
  // 10. The rebuild flag and the consolidation catch-up.
  storage::idle_rebuild::on_app_start(launch.idle);
  // 11. The speech daemons; blocks through their ready waits. A language change from here on
  // retargets them at once (before, the first watchdog pass picks it up).
  launch.run_daemons();
  commands::set_retarget_hook([] { daemon_supervisor::retarget_now(); });
  // 12. The on-device engine's bring-up, on a thread of its own: a start may wait minutes for
  // the model to load. An outdated model is then upgraded in the background, without events.
  tvrn_llm::set_model_upgrade([] { return commands::tvrn4b_provision::background_upgrade(); });
  tvrn_llm::start_launch_thread();
  // 13-14. The remote GPU configuration (its signed refresh logs its own outcome) and prewarm.
  commands::burstcell::spawn_launch_refresh();
  commands::burstcell::spawn_prewarm("launch");
  logging::info(kSetupTarget, "startup: remote GPU prewarm thread started");
  logging::info(kSetupTarget, "startup: start-up task done");
}

}  // namespace lib
