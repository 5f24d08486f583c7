// The firmware check of a connected recorder and the refused update commands. Updating a
// recorder's firmware from the app is switched off: the update commands contact no recorder.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.h"
#include "k7/daemon.h"

namespace k7::daemon {

struct FirmwareCheckResult {
  std::string model;  // the firmware codename, "" for a model without one
  std::optional<std::string> current_version;
  std::optional<std::string> bundled_version;
  std::optional<std::uint64_t> image_size;
  bool update_available = false;
  std::vector<std::string> available_versions;
  bool newer_bundled_version = false;
  bool ota_enabled = false;
};

inline constexpr std::string_view OTA_DISABLED =
    "device_ota_disabled: device OTA is temporarily disabled in this build (REQ-412)";

// Device information (live or cached), the index entry of its model, and whether that entry's
// image loads, verifies and is newer. The image is loaded only when the index offers a newer
// version than the recorder runs. The file and download work runs on the blocking pool.
std::expected<FirmwareCheckResult, std::string> firmware_check(const Context& ctx, std::string_view serial);

std::expected<void, std::string> firmware_ota_probe(std::string_view serial);
std::expected<void, std::string> firmware_ota_flash(std::string_view serial);
std::expected<void, std::string> k7_enter_adfu();

}  // namespace k7::daemon

template <>
struct json::Record<k7::daemon::FirmwareCheckResult> {
  using T = k7::daemon::FirmwareCheckResult;
  static constexpr std::string_view name = "FirmwareCheckResult";
  static constexpr auto fields = std::tuple{
      json::required("model", &T::model),
      json::optional("current_version", &T::current_version),
      json::optional("bundled_version", &T::bundled_version),
      json::optional("image_size", &T::image_size),
      json::required("update_available", &T::update_available),
      json::required("available_versions", &T::available_versions),
      json::required("newer_bundled_version", &T::newer_bundled_version),
      json::required("ota_enabled", &T::ota_enabled),
  };
};
