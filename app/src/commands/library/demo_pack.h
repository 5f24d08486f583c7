// The demo pack: sample meetings (and a sample contacts file) installed into the meetings root in
// use with one command and removed with another. The pack comes from the app's resources, or from
// the app's cache where an earlier run put it, or is downloaded as a zip and extracted there.
// Nothing here runs the processing sidecar or touches the memory.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.h"
#include "shell/app.h"

namespace commands::demo_pack {

inline constexpr std::string_view kDefaultHost = "https://downloads.quorvane.app";

struct DemoImportResult {
  std::uint64_t imported = 0;
  std::uint64_t skipped = 0;
  bool contacts_installed = false;
  std::vector<std::string> errors;
};

struct DemoUnloadResult {
  std::uint64_t removed = 0;
  std::vector<std::string> errors;
};

// Where the pack comes from and the limits of fetching it. The app registers none and gets the
// defaults: the app's cache and resource folders, the host of QUORVANE_DEMO_PACK_HOST (default
// kDefaultHost), and the time limits below. A registered record is used as it is (tests name
// their own folders; a none folder is a folder the shell does not give).
struct Settings {
  std::optional<std::filesystem::path> cache_dir;
  std::optional<std::filesystem::path> resource_dir;
  std::string host{kDefaultHost};  // scheme and host; the zip is at <host>/demo/demo-pack.zip
  std::chrono::milliseconds connect_timeout{30'000};
  std::chrono::milliseconds stall_timeout{90'000};  // the longest wait for further bytes
  // A pack of sample meetings is far smaller; past these the download or extraction stops.
  std::uint64_t max_download_bytes = std::uint64_t{2} << 30;
  std::uint64_t max_extracted_bytes = std::uint64_t{8} << 30;
};
Settings settings_of(const shell::AppHandle& app);

// Asks the running import to stop: true when one was running.
bool cancel_demo_pack();

// ---- the commands ----

std::expected<DemoImportResult, std::string> import_demo_pack(const shell::AppHandle& app, const shell::Channel& on_progress);
std::expected<DemoUnloadResult, std::string> unload_demo_pack(const shell::AppHandle& app);

}  // namespace commands::demo_pack

template <>
struct json::Record<commands::demo_pack::DemoImportResult> {
  using R = commands::demo_pack::DemoImportResult;
  static constexpr std::string_view name = "DemoImportResult";
  static constexpr auto fields = std::tuple{json::required("imported", &R::imported), json::required("skipped", &R::skipped),
                                            json::required("contacts_installed", &R::contacts_installed),
                                            json::required("errors", &R::errors)};
};

template <>
struct json::Record<commands::demo_pack::DemoUnloadResult> {
  using R = commands::demo_pack::DemoUnloadResult;
  static constexpr std::string_view name = "DemoUnloadResult";
  static constexpr auto fields = std::tuple{json::required("removed", &R::removed), json::required("errors", &R::errors)};
};
