// The sentence-embedding model the processing sidecar runs (multilingual-e5-small, ONNX export):
// two files in the configuration folder, downloaded when missing. Installed means present at the
// exact published size; a download is resumed from its ".part" file, checked for size and
// SHA-256, and only then moved into place.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace commands::e5_model {

struct ModelFile {
  std::string name;
  std::uint64_t size = 0;
  std::string sha256;  // 64 lower-case hex digits; empty while the published digest is not known
};

// The published digests. Left empty until they are known for certain: an empty one means the
// file is checked by its exact size, its digest is logged and written beside it as
// "<name>.sha256", and a digest the user puts in "digests.json" of the model folder
// ({"model.onnx":"<hex>",…}) is enforced instead.
inline constexpr std::string_view kModelOnnxSha256 = "";
inline constexpr std::string_view kTokenizerSha256 = "";

// model.onnx then tokenizer.json, with their sizes and digests.
std::vector<ModelFile> model_files();
// The two download folders, to which "/" and a file name are appended.
std::vector<std::string> source_bases();

// <config dir>/models/multilingual-e5-small.
std::filesystem::path e5_model_dir();
bool is_file_of_size(const std::filesystem::path& path, std::uint64_t size);
// The real files at their exact sizes, or else the stand-in set of the app's resources.
bool e5_model_installed();
bool real_e5_model_installed();
// What embeds: "multilingual-e5-small" (the real files), "standin" (the stand-in set, embedded
// by `mordane embed`), or none.
std::optional<std::string> e5_model_id();

// What one provisioning works with; tests point it at a local server and small files.
struct Plan {
  std::filesystem::path dir;
  std::vector<ModelFile> files;
  std::vector<std::string> bases;
  // The stand-in set's manifest: when the real files are missing and it names a stand-in set,
  // provisioning is done and nothing is downloaded. None: no stand-in is looked for.
  std::optional<std::filesystem::path> standin_manifest;
  // The order in which to try a file's URLs (default: as given).
  std::function<std::vector<std::string>(const std::vector<std::string>&)> rank;
  long speed_limit = 102400;  // bytes per second, over speed_time, before an attempt is given up
  std::chrono::seconds speed_time{30};
  std::chrono::milliseconds connect_timeout{20000};
  std::chrono::milliseconds retry_delay{1000};
  // Raised to give up: a transfer under way ends (its .part kept) and no other source is tried.
  const std::atomic<bool>* cancel = nullptr;
};
Plan default_plan();

// Provisions every file of the plan; the error lists each file that failed ("name: why", "; ").
std::expected<void, std::string> ensure(const Plan& plan);
// ensure(default_plan()), under the process-wide provisioning lock; `cancel` as in the plan.
std::expected<void, std::string> ensure_e5_model(const std::atomic<bool>* cancel = nullptr);

}  // namespace commands::e5_model
