// Records of the cloud account service: the rows of the account's device list, keyed by serial,
// and the optional override of the service environment ("account-endpoint.json").
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "json/record.h"

namespace account::caprell {

struct CaprellDeviceRow {
  std::string deviceSn;
  std::optional<std::string> name;
  std::optional<std::string> firmwareVersion;
  std::optional<std::string> deviceType;
  friend bool operator==(const CaprellDeviceRow&, const CaprellDeviceRow&) = default;
};

struct EndpointOverride {
  std::string env;
};

// The device index: serial (exact text, letter case included) -> the last row with it.
using DeviceIndex = std::unordered_map<std::string, CaprellDeviceRow>;

// The `data` member of the device-list reply: an array of rows, all or nothing.
std::expected<std::vector<CaprellDeviceRow>, json::Error> read_device_rows(json::Value data);
std::expected<CaprellDeviceRow, json::Error> read_device_row(const json::Value& row);
DeviceIndex index_device_rows(std::vector<CaprellDeviceRow> rows);

// The whole text of account-endpoint.json; only white space may surround the record.
std::expected<EndpointOverride, json::Error> read_endpoint_override(std::string_view text);

}  // namespace account::caprell

template <>
struct json::Record<account::caprell::CaprellDeviceRow> {
  using T = account::caprell::CaprellDeviceRow;
  static constexpr std::string_view name = "CaprellDeviceRow";
  static constexpr auto fields = std::tuple{
      json::required("deviceSn", &T::deviceSn),
      json::optional("name", &T::name),
      json::optional("firmwareVersion", &T::firmwareVersion),
      json::optional("deviceType", &T::deviceType),
  };
};
template <>
struct json::Record<account::caprell::EndpointOverride> {
  using T = account::caprell::EndpointOverride;
  static constexpr std::string_view name = "EndpointOverride";
  static constexpr auto fields = std::tuple{json::required("env", &T::env)};
};
