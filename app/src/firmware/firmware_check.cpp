#include "firmware/firmware_check.h"

#include "firmware/firmware.h"
#include "k7/daemon_commands.h"
#include "log/log.h"
#include "runtime/pool.h"

namespace k7::daemon {

namespace {
constexpr std::string_view kFirmwareCheckTarget = "quorvane::k7::daemon";
}

std::expected<FirmwareCheckResult, std::string> firmware_check(const Context& ctx, std::string_view serial) {
  logging::info(kFirmwareCheckTarget, "firmware_check: invoked", {{"serial", serial}});
  auto info = get_device_info(ctx, serial);
  if (!info) return std::unexpected(info.error());
  if (!*info) return std::unexpected(std::string("not_connected"));
  const contract::K7DeviceInfo device = **info;
  const auto model = device::from_product_string(device.model).value_or(device::TovrinModel::Generic);

  // Index and image are file and network work: off the command's worker.
  const shell::AppHandle app = ctx.app;
  auto work = runtime::blocking_pool().submit([app, model, fw = device.fw_version]()
                                                  -> std::expected<FirmwareCheckResult, std::string> {
    auto index = firmware::load_index(app);
    if (!index) return std::unexpected(index.error());
    FirmwareCheckResult r;
    r.model = std::string(firmware::codename(model).value_or(""));
    r.current_version = fw;
    if (auto entry = firmware::bundled_for_model(*index, model)) {
      r.bundled_version = entry->version;
      r.image_size = entry->size;
      // The image is loaded whatever the versions are, so a damaged cached copy is found, logged
      // and replaced at every check; only whether it verified counts.
      const bool loaded = firmware::load_image_at(app, entry->ota_bin, entry->size, entry->sha256).has_value();
      r.newer_bundled_version = loaded && firmware::is_newer(entry->version, fw);
    }
    return r;
  });
  auto r = work.get();
  if (!r) return r;
  logging::info(kFirmwareCheckTarget, "firmware_check: device firmware",
                {{"serial", serial},
                 {"model", device.model},
                 {"current", device.fw_version},
                 {"bundled", r->bundled_version.value_or("none")},
                 {"update_available", r->newer_bundled_version}});
  return r;
}

std::expected<void, std::string> firmware_ota_probe(std::string_view serial) {
  logging::info(kFirmwareCheckTarget, "firmware_ota_probe: rejected (device OTA disabled, REQ-412)", {{"serial", serial}});
  return std::unexpected(std::string(OTA_DISABLED));
}

std::expected<void, std::string> firmware_ota_flash(std::string_view serial) {
  logging::info(kFirmwareCheckTarget, "firmware_ota_flash: rejected (device OTA disabled, REQ-412)", {{"serial", serial}});
  return std::unexpected(std::string(OTA_DISABLED));
}

std::expected<void, std::string> k7_enter_adfu() {
  logging::info(kFirmwareCheckTarget, "k7_enter_adfu: rejected (device OTA disabled, REQ-412)");
  return std::unexpected(std::string(OTA_DISABLED));
}

}  // namespace k7::daemon
