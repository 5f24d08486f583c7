// The e5 model's own parts, for e5_model.cpp and its tests: its files and digests, where they come
// from and go, and one provisioning run over a plan (ensure_e5_model is ensure(default_plan())).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/models/e5_model.h"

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
// The real files at their exact sizes.
bool real_e5_model_installed();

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

}  // namespace commands::e5_model
