// The speaker models the processing sidecar's children use: the shipped index, the check that a
// listed file is present and intact in the user's models folder, which folder a model is used
// from, and the verified, resumable download of what is missing.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <atomic>
#include <string>
#include <utility>
#include <vector>

#include "commands/speakers/speaker_index.h"

namespace commands::speaker_provision {

// <resources>/models of the running app, when it exists: QUORVANE_RESOURCES_DIR when set, else the
// bundle's Resources folder beside the executable's folder.
std::optional<std::filesystem::path> resource_models_dir();
// <app support>/models.
std::filesystem::path models_dir();
// Where downloads come from: QUORVANE_SPEAKER_MODELS_URL when set, else the maker's storage.
std::string download_base_url();
inline constexpr std::string_view kDefaultBaseUrl = "https://downloads.quorvane.app/speaker-models";

// speaker-models.index.json in the resource models folder. Errors: "speaker-models.index.json
// not found", "read speaker-models.index.json: {}", "parse speaker-models.index.json: {}".
std::expected<SpeakerIndex, std::string> load_speaker_index(const std::optional<std::filesystem::path>& resource_models);

// The file under `dir` has exactly the listed size and its SHA-256 matches the listed digest
// (letter case aside). Never fails: any problem counts as not valid.
bool speaker_file_valid(const std::filesystem::path& dir, const SpeakerFile& file);

// The user's folder when every listed file is valid there; else a shipped copy; else the user's
// folder all the same (the download may still bring it).
std::filesystem::path resolve_model_dir(const std::string& entry, const std::vector<SpeakerFile>& files,
                                        const std::filesystem::path& models,
                                        const std::optional<std::filesystem::path>& resource_models);

struct DownloadOptions {
  std::string base_url;
  std::filesystem::path models;
  // Transfer limits: a source slower than speed_limit bytes/s for speed_time is given up on.
  long speed_limit = 102400;
  std::chrono::seconds speed_time{30};
  int retries = 2;
  std::chrono::milliseconds retry_delay{1000};
  const std::atomic<bool>* cancel = nullptr;  // raised: the transfer in progress is cancelled (its .part kept)
};

// Each listed file that is not valid, in order; the first failure ends the entry. How many were
// installed.
std::expected<std::size_t, std::string> download_speaker_models(const std::vector<SpeakerFile>& files,
                                                                const DownloadOptions& options);

using MissingEntries = std::vector<std::pair<std::string, std::vector<SpeakerFile>>>;
// The entries with at least one file valid neither under `models` nor as the copy the app's
// resources ship (`resource_models`), with all their files: what the app carries intact is not
// fetched again.
MissingEntries missing_entries(const SpeakerIndex& index, const std::filesystem::path& models,
                               const std::optional<std::filesystem::path>& resource_models = std::nullopt);

// Downloads the entries one after another, logging each outcome; `diarizer_arrived` runs once
// the "benquil-coreml" entry got a file, so the running diarization daemon restarts on it.
void provision_task(const MissingEntries& missing, const DownloadOptions& options, const std::function<void()>& diarizer_arrived);

// At launch: nothing when every model is present, else the download on an owned background
// thread (stopped and joined at shutdown). True when a download was started.
bool provision_at_startup(const std::expected<SpeakerIndex, std::string>& index, const std::filesystem::path& models,
                          const std::optional<std::filesystem::path>& resource_models, const std::string& base_url,
                          std::function<void()> diarizer_arrived);

}  // namespace commands::speaker_provision
