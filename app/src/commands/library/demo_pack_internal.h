// The demo pack's own parts, for demo_pack.cpp and its tests: the one running import, finding,
// downloading, extracting and copying the pack, and what an unload removes.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commands/library/demo_pack.h"
#include "json/record.h"

namespace commands::demo_pack {

// The stamp of a downloaded pack; a cached pack with any other stamp is fetched again.
inline constexpr std::string_view kPackVersion = "2026-07-06-plaintext";
inline constexpr std::string_view kCancelled = "DEMO_IMPORT_CANCELLED";
inline constexpr std::string_view kStalled = "DEMO_DOWNLOAD_STALLED";

struct DemoImportProgress {
  std::string stage;  // "preparing", "downloading", "extracting", "importing"
  std::uint64_t bytes_completed = 0;
  std::optional<std::uint64_t> bytes_total;
  std::uint64_t items_completed = 0;
  std::optional<std::uint64_t> items_total;
  bool operator==(const DemoImportProgress&) const = default;
};

using OnProgress = std::function<void(const DemoImportProgress&)>;
using IsCancelled = std::function<bool()>;

// ---- the one running import ----

// Taken by an import before it waits for the gate; creating it fails with "demo data operation
// already running" while another import holds it.
class DemoOperationGuard {
 public:
  static std::expected<DemoOperationGuard, std::string> start();
  DemoOperationGuard(DemoOperationGuard&& other) noexcept : active_(std::exchange(other.active_, false)) {}
  DemoOperationGuard& operator=(DemoOperationGuard&&) = delete;
  ~DemoOperationGuard();

 private:
  DemoOperationGuard() = default;
  bool active_ = true;
};

bool operation_cancelled();

// ---- the pack ----

std::filesystem::path pack_meetings_dir(const std::filesystem::path& pack);
bool pack_has_meetings(const std::filesystem::path& pack);
std::optional<std::filesystem::path> resolve_pack_dir(const Settings& settings);
std::optional<std::filesystem::path> cache_version_file(const Settings& settings);
// <parent of the meetings root in use>/.demo-manifest.json.
std::filesystem::path demo_manifest_path();

DemoImportProgress progress(std::string_view stage, std::uint64_t bytes_done, std::optional<std::uint64_t> bytes_total,
                            std::uint64_t items_done, std::optional<std::uint64_t> items_total);

// Downloads <host>/demo/demo-pack.zip into <cache>/.demo-pack-download.zip; the zip's path.
std::expected<std::filesystem::path, std::string> download_demo_zip(const Settings& settings, const OnProgress& on_progress,
                                                                    const IsCancelled& is_cancelled);
// Extracts the zip into <cache>/.demo-pack-staging and puts the pack in place at `pack_dir`.
// Entries are plain relative paths and regular files or folders; anything else is passed over.
std::expected<void, std::string> extract_demo_zip_with_control(const std::filesystem::path& zip,
                                                               const std::filesystem::path& cache_dir,
                                                               const std::filesystem::path& pack_dir,
                                                               const OnProgress& on_progress, const IsCancelled& is_cancelled,
                                                               std::uint64_t max_extracted_bytes = std::uint64_t{8} << 30);
// Copies the pack's meetings that the root lacks (each through a workspace and one rename), the
// contacts file when the user has none, and records the meetings this and earlier imports created.
std::expected<DemoImportResult, std::string> import_pack_at_with_control(const std::filesystem::path& pack,
                                                                         const std::filesystem::path& meetings_root,
                                                                         const std::filesystem::path& manifest_path,
                                                                         const OnProgress& on_progress,
                                                                         const IsCancelled& is_cancelled);
// Folders and regular files only; links are never followed.
std::expected<void, std::string> copy_dir_with_control(const std::filesystem::path& src, const std::filesystem::path& dst,
                                                       const IsCancelled& is_cancelled);
void remove_installed(const std::vector<std::filesystem::path>& folders, const std::optional<std::filesystem::path>& file);

std::vector<std::string> demo_ids_to_unload(const Settings& settings);
DemoUnloadResult unload_impl(const std::vector<std::string>& ids, const std::filesystem::path& meetings_root);

}  // namespace commands::demo_pack

template <>
struct json::Record<commands::demo_pack::DemoImportProgress> {
  using R = commands::demo_pack::DemoImportProgress;
  static constexpr std::string_view name = "DemoImportProgress";
  static constexpr auto fields =
      std::tuple{json::required("stage", &R::stage), json::required("bytesCompleted", &R::bytes_completed),
                 json::optional("bytesTotal", &R::bytes_total), json::required("itemsCompleted", &R::items_completed),
                 json::optional("itemsTotal", &R::items_total)};
};

