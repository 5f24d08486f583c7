// The setup step's own parts, for setup.cpp and its tests: the app handle it keeps, where the
// shipped models and tools are and the sidecars' environment made from them, and the start-up
// task itself.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "commands/speakers/speaker_index.h"
#include "lib/setup.h"
#include "shell/app.h"

namespace lib {

// APP_HANDLE: set once, then only read; a second set keeps the first handle. It is kept as
// shell::current_app (shell/current_app.h), where areas below lib read it; quitting clears it.
bool set_app_handle(const shell::AppHandle& handle);
std::optional<shell::AppHandle> app_handle();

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

// The start-up task: sweeps, the speech daemons (blocking through their ready waits), the
// start-up threads.
void startup_task(const shell::AppHandle& app, const Launch& launch);

}  // namespace lib
