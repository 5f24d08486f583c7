// Recorder models and the rule that tells a recorder's USB interface from any other device.
// Pure: no I/O, no state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace k7::device {

enum class TovrinModel { K7, K7Mini, M3, R5, R5V, R5W, Generic };

// "Tovrin K7", "Tovrin K7 mini", ..., "Tovrin" for Generic.
std::string_view display_name(TovrinModel model);

// Product string (or a model text) to a model; none when it names none.
std::optional<TovrinModel> from_product_string(std::string_view text);
// Advertised BLE name to a model: M3 when a token is exactly "m3", otherwise K7.
TovrinModel from_ble_name(std::string_view name);

// None when the device is not a recorder's communication interface.
std::optional<TovrinModel> match_tovrin_comms(std::uint16_t vendor_id, std::uint16_t product_id,
                                              std::optional<std::string_view> manufacturer,
                                              std::optional<std::string_view> product);

struct UsbDeviceRecord {
  std::uint16_t vendor_id = 0;
  std::uint16_t product_id = 0;
  std::optional<std::string> manufacturer;
  std::optional<std::string> product;
  std::optional<std::string> serial_number;
};

struct MatchedDevice {
  TovrinModel model;
  std::optional<std::string> serial_number;
};

std::optional<MatchedDevice> match_device_info_full(const UsbDeviceRecord& record);

}  // namespace k7::device
