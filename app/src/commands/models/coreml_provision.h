// The on-device speech model (a CoreML conversion of Whisper large-v3 turbo: a folder of compiled
// model bundles) and the small punctuation model that rides along with it: where they live, their
// listing from the public model hub or ModelScope, how much of them is on disk, and the download
// that puts them there file by file, each through its ".part" file and a rename.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "commands/models/model_download.h"
#include "commands/models/model_listing.h"
#include "commands/models/source_speed.h"
#include "json/record.h"
#include "shell/app.h"

namespace commands::coreml_provision {

inline constexpr std::string_view kModelId = "openai_whisper-large-v3-v20240930_turbo";
inline constexpr std::string_view kPunctName = "sherpa-onnx-punct-ct-transformer-zh-en-vocab272727-2024-04-12";

struct ListedFile {
  std::string path;  // relative to the model folder
  std::uint64_t size = 0;
  std::string sha256;  // the hub's large-file digest when it gave one, else empty
  bool operator==(const ListedFile&) const = default;
};

struct ProvisionEstimate {
  std::uint64_t total_bytes = 0, remaining_bytes = 0, total_files = 0, remaining_files = 0;
};

struct TurboModelStatus {
  bool complete = false;
  std::uint64_t downloaded_bytes = 0, total_bytes = 0;
};

struct CoremlModelProgress {
  std::string phase;
  std::string model{kModelId};
  std::string file;
  std::uint64_t downloaded = 0, total_files = 0, done_files = 0;
  std::uint32_t pct = 0;
  std::uint64_t job_downloaded = 0, job_total = 0;
  std::string component_id = "dunvale-turbo";
  std::string tier = "required";
};

// <config>/models/dunvale/models/<hub owner>/<hub name>/<model id>.
std::filesystem::path target_model_dir();
// <config>/models/ct-punc/<punctuation model name>.
std::filesystem::path ct_punc_model_dir();

std::string source_name(ModelSource s);
// The two sources, the preferred one first (decided once per process).
std::vector<ModelSource> source_order();

// The model's files sorted by path; remote paths that would leave the model folder are dropped.
std::expected<std::vector<ListedFile>, std::string> fetch_listing();
bool file_complete(const std::filesystem::path& path, std::uint64_t size);
ProvisionEstimate estimate_for(const std::filesystem::path& dir,
                               const std::vector<std::pair<std::string, std::uint64_t>>& files);
TurboModelStatus turbo_status_for_dir(const std::filesystem::path& dir,
                                      const std::vector<std::pair<std::string, std::uint64_t>>& files);
bool dunvale_model_complete();

// Downloads every file not yet complete (and the punctuation model when its folder is given);
// events go to `app` when one is given. Blocking; one run at a time.
std::expected<void, std::string> provision_into(const std::filesystem::path& model_dir,
                                                const std::optional<std::filesystem::path>& punct_dir,
                                                const shell::AppHandle* app);

// Front-end commands; errors are the sanitised class codes.
std::expected<ProvisionEstimate, std::string> dunvale_provision_estimate();
TurboModelStatus turbo_model_status();
std::expected<void, std::string> provision_dunvale_model(const shell::AppHandle& app);

}  // namespace commands::coreml_provision

template <>
struct json::Record<commands::coreml_provision::ProvisionEstimate> {
  using T = commands::coreml_provision::ProvisionEstimate;
  static constexpr std::string_view name = "ProvisionEstimate";
  static constexpr auto fields = std::tuple{required("total_bytes", &T::total_bytes), required("remaining_bytes", &T::remaining_bytes),
                                            required("total_files", &T::total_files), required("remaining_files", &T::remaining_files)};
};
template <>
struct json::Record<commands::coreml_provision::TurboModelStatus> {
  using T = commands::coreml_provision::TurboModelStatus;
  static constexpr std::string_view name = "TurboModelStatus";
  static constexpr auto fields = std::tuple{required("complete", &T::complete), required("downloaded_bytes", &T::downloaded_bytes),
                                            required("total_bytes", &T::total_bytes)};
};
template <>
struct json::Record<commands::coreml_provision::CoremlModelProgress> {
  using T = commands::coreml_provision::CoremlModelProgress;
  static constexpr std::string_view name = "CoremlModelProgress";
  static constexpr auto fields = std::tuple{
      required("phase", &T::phase),         required("model", &T::model),
      required("file", &T::file),           required("downloaded", &T::downloaded),
      required("total_files", &T::total_files), required("done_files", &T::done_files),
      required("pct", &T::pct),             required("job_downloaded", &T::job_downloaded),
      required("job_total", &T::job_total), required("component_id", &T::component_id),
      required("tier", &T::tier)};
};
