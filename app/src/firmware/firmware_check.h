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
#include "types/reply_records.h"

namespace k7::daemon {

using FirmwareCheckResult = types::FirmwareCheckResult;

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
