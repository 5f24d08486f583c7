// The two whisper.cpp-format speech models the processing tools read: "lid" (spoken-language
// identification, every user) and "ja-asr" (Chinese and Japanese recognition, only users with such a
// language). Downloaded from several sources with resume, checked for size and SHA-256, installed
// under the app data folder, and their paths handed to child processes. Readiness, the remembered
// background-tier errors and the downloads the app starts by itself (at launch, on status polls)
// live here too.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.h"
#include "shell/app.h"
#include "types/enums.h"

namespace commands::lid_model {

struct ModelSpec {
  std::string id;  // also the component id in events
  std::string file_name;
  std::string sha256;  // lower-case hex; a download whose digest differs is never installed
  std::string env_var;
  std::vector<std::string> sources;  // in the order to try when no speed ordering applies
  std::uint64_t size_bytes = 0;
  types::DownloadTier tier = types::DownloadTier::required;
};

// "lid" then "ja-asr", from the download settings in force.
std::vector<ModelSpec> model_table();
std::optional<ModelSpec> spec_by_id(std::string_view id);

struct ModelProgress {
  std::string phase;  // retrying, downloading, verifying, done
  std::string model;
  std::uint64_t source_index = 0;  // 1-based
  std::uint64_t source_count = 0;
  std::uint64_t downloaded = 0;
  std::uint64_t total = 0;
  std::uint32_t pct = 0;
  std::string component_id;
  types::DownloadTier tier = types::DownloadTier::required;
};

struct EngineSetStatus {
  bool required = true;
  bool background = true;
  std::optional<std::string> backgroundError;
};

struct LidModelStatus {
  bool available = false;
  std::uint64_t size_mb = 141;
};

// <home>/Library/Application Support/app.quorvane.desktop/models/<file name>; "app_data_dir: …"
// when there is no home folder.
std::expected<std::filesystem::path, std::string> model_path(std::string_view file_name);
// The partial file: the target with its extension replaced by "part".
std::filesystem::path partial_path(const std::filesystem::path& target);
bool file_complete(const std::filesystem::path& path, std::uint64_t size);
std::expected<std::string, std::string> sha256_file(const std::filesystem::path& path);
// Whether this user needs the model: "ja-asr" only for a Chinese or Japanese primary or secondary
// language; every other model always.
bool model_needed(const ModelSpec& spec);
bool needs_download(const ModelSpec& spec);

// The lock of a model's downloads: "ja-asr" has its own, every other id shares the first.
std::mutex& download_lock(std::string_view id);

// Downloads the model unless it is installed; progress goes to `app` (when given) as `event`.
// Blocking. Does not ask model_needed.
std::expected<void, std::string> download_spec(const shell::AppHandle* app, const ModelSpec& spec, std::string_view event);
void emit_progress(const shell::AppHandle* app, std::string_view event, const ModelSpec& spec, std::string_view phase,
                   std::size_t source_pos, std::uint64_t downloaded, std::uint32_t pct);

// Front-end commands. Errors are the sanitised class codes.
std::expected<void, std::string> download_lid_model(const shell::AppHandle& app);
std::expected<void, std::string> download_optional_model(const shell::AppHandle& app, const std::string& id);
EngineSetStatus engine_set_status(const shell::AppHandle& app);
std::expected<LidModelStatus, std::string> lid_model_status();
EngineSetStatus download_all_models(const shell::AppHandle& app);

// Background-tier outcomes, remembered for engine_set_status until a later success.
void record_background_result(const ModelSpec& spec, const std::expected<void, std::string>& outcome);
// The caller holds model_job_lock().
EngineSetStatus aggregate_engine_set_status(const std::vector<std::pair<ModelSpec, bool>>& pairs);
std::mutex& model_job_lock();
void forget_background_errors();  // tests

// Start-up operations, in this order; none waits for a download.
void export_model_env();
void probe_model_hub();
void autoheal_missing_models(const shell::AppHandle& app);
void kick_background_resumes(const shell::AppHandle& app);

}  // namespace commands::lid_model

template <>
struct json::Record<commands::lid_model::ModelProgress> {
  using T = commands::lid_model::ModelProgress;
  static constexpr std::string_view name = "ModelProgress";
  static constexpr auto fields = std::tuple{
      required("phase", &T::phase),           required("model", &T::model),
      required("source_index", &T::source_index), required("source_count", &T::source_count),
      required("downloaded", &T::downloaded), required("total", &T::total),
      required("pct", &T::pct),               required("component_id", &T::component_id),
      required("tier", &T::tier),
  };
};
template <>
struct json::Record<commands::lid_model::EngineSetStatus> {
  using T = commands::lid_model::EngineSetStatus;
  static constexpr std::string_view name = "EngineSetStatus";
  static constexpr auto fields = std::tuple{
      required("required", &T::required),
      required("background", &T::background),
      optional("backgroundError", &T::backgroundError),
  };
};
template <>
struct json::Record<commands::lid_model::LidModelStatus> {
  using T = commands::lid_model::LidModelStatus;
  static constexpr std::string_view name = "LidModelStatus";
  static constexpr auto fields = std::tuple{required("available", &T::available), required("size_mb", &T::size_mb)};
};
