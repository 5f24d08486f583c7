// The launch work after the shell is up: the setup step (process-wide wiring, the sidecars'
// environment, the long-lived tasks) and the start-up task it spawns (sweeps, the speech daemons).
// Neither can stop the launch: each step logs its own failure and the next one runs. Steps whose
// subsystem is not in this build log that they are skipped, in their place in the order.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "commands/speakers/speaker_index.h"
#include "shell/app.h"
#include "storage/idle_rebuild.h"

namespace lib {

// APP_HANDLE: set once, then only read; a second set keeps the first handle. It is kept as
// shell::current_app (shell/current_app.h), where areas below lib read it; quitting clears it.
bool set_app_handle(const shell::AppHandle& handle);
std::optional<shell::AppHandle> app_handle();

// The live-note ink placement stage (the semantic pass through the processing sidecar, the
// summary run, the events), with what it uses of the app, into the processing queue. The setup
// step installs it; a one-shot `quorvane invoke` installs it too, so a re-anchoring there is
// the same as in the app.
void install_ink_placement(const shell::AppHandle& app);

// The language-identification sidecar's six libraries, copied from the folder of `lunesk`
// into the bundle's Resources folder (next to that folder's parent) when missing there. True
// when all six are in Resources afterwards; the first missing or failed one ends it with a warning.
bool stage_lid_dylibs(const std::filesystem::path& lunesk);

// Where the setup step looks for the models and tools shipped with the app.
struct SidecarPlaces {
  std::optional<std::filesystem::path> exe_dir;          // folder of the running executable
  std::optional<std::filesystem::path> resource_models;  // <resources>/models, when it exists
  std::filesystem::path user_models;                     // <app support>/models
  commands::speaker_provision::SpeakerIndex index;        // empty when missing or unreadable
  std::expected<commands::speaker_provision::SpeakerIndex, std::string> loaded =
      std::unexpected(std::string("speaker-models.index.json not found"));  // the index as read, or why not
};
// The places of this launch: the executable's folder, the bundle's Resources folder beside it,
// the user's models folder and the shipped speaker-model index.
SidecarPlaces sidecar_places();
// The folder of a speaker model: from the index when it lists the model, else a shipped copy.
std::optional<std::filesystem::path> resolve_model_folder(const std::string& name, const SidecarPlaces& places);
// Puts the sidecars' variables into the app's child environment, each only when unset (absent,
// or not UTF-8): QUORVANE_WESPEAKER_MODEL, QUORVANE_BENQUIL_MODEL_DIR, WHISPER_CLI_PATH,
// ORT_DYLIB_PATH.
void set_sidecar_env(const SidecarPlaces& places);

// What the launch starts that tests replace.
struct Launch {
  std::function<void()> run_daemons;  // default: the app's daemon supervisor
  storage::idle_rebuild::Host idle;   // the idle rebuild's view of the app (from the app handle when empty)
  // Starts the embedding-model thread (default: provision the model, then the brain.db catch-up).
  std::function<void()> start_embedding_model;
};

// The setup step: runs once, in order, and returns at once; the start-up task and the idle-rebuild
// scheduler go on in the background. The scheduler thread is handed back to be stopped at exit.
std::jthread setup(const shell::AppHandle& app, Launch launch);

// Waits until no start-up task runs any more (false when `limit` passed first). Quitting calls it
// once the speech daemons were told to stop, whose ready waits the task may still be in.
bool wait_for_startup_task(std::chrono::milliseconds limit);

// The start-up task: sweeps, the speech daemons (blocking through their ready waits), the
// start-up threads.
void startup_task(const shell::AppHandle& app, const Launch& launch);

}  // namespace lib
