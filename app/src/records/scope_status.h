// Two records read from JSON values already in memory: the scope of a memory query (the `scope`
// argument of `query_memory`) and the `data` of the account service's device status reply.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <variant>

#include "json/error.h"
#include "json/record.h"
#include "json/value.h"
#include "types/memory_types.h"


namespace account {

struct DeviceStatusResp {
  std::string ownership;             // "mine", "new" or anything else
  std::optional<std::string> owner;  // absent or null: none
  bool operator==(const DeviceStatusResp&) const = default;
};

}  // namespace account

namespace json {
// "All" or {"All": null}; {"Meeting"|"Person"|"Topic": "<text>"}; {"DateRange": {"from", "to"}}.
std::expected<memory::types::QueryScope, Error> value_map_to_query_scope(const Value& v);
std::expected<account::DeviceStatusResp, Error> value_to_device_status_resp(Value v);
}  // namespace json

template <>
struct json::Record<memory::types::ScopeDateRange> {
  using R = memory::types::ScopeDateRange;
  static constexpr std::string_view name = "ScopeDateRange";
  static constexpr auto fields = std::tuple{json::required("from", &R::from), json::required("to", &R::to)};
};

template <>
struct json::Record<account::DeviceStatusResp> {
  using R = account::DeviceStatusResp;
  static constexpr std::string_view name = "DeviceStatusResp";
  static constexpr auto fields = std::tuple{json::required("ownership", &R::ownership), json::optional("owner", &R::owner)};
};
