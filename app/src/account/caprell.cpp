#include "account/caprell.h"

namespace account::caprell {

std::expected<std::vector<CaprellDeviceRow>, json::Error> read_device_rows(json::Value data) {
  if (!data.is_array()) return std::unexpected(json::Error{json::message::invalid_type(json::describe::of(data), "a sequence")});
  std::vector<CaprellDeviceRow> rows;
  rows.reserve(data.as_array().size());
  for (const json::Value& element : data.as_array()) {
    auto row = read_device_row(element);
    if (!row) return std::unexpected(std::move(row.error()));
    rows.push_back(std::move(*row));
  }
  return rows;
}

std::expected<CaprellDeviceRow, json::Error> read_device_row(const json::Value& row) {
  return json::from_value<CaprellDeviceRow>(row);
}

DeviceIndex index_device_rows(std::vector<CaprellDeviceRow> rows) {
  DeviceIndex index;
  index.reserve(rows.size());
  for (CaprellDeviceRow& row : rows) {
    std::string serial = row.deviceSn;
    index.insert_or_assign(std::move(serial), std::move(row));  // a later row replaces an earlier one
  }
  return index;
}

std::expected<EndpointOverride, json::Error> read_endpoint_override(std::string_view text) {
  return json::from_text<EndpointOverride>(text);
}

}  // namespace account::caprell
