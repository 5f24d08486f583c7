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

namespace memory::types {

struct ScopeAll {
  bool operator==(const ScopeAll&) const = default;
};
struct ScopeMeeting {
  std::string id;
  bool operator==(const ScopeMeeting&) const = default;
};
struct ScopePerson {
  std::string id;
  bool operator==(const ScopePerson&) const = default;
};
struct ScopeTopic {
  std::string id;
  bool operator==(const ScopeTopic&) const = default;
};
struct ScopeDateRange {
  std::string from;
  std::string to;
  bool operator==(const ScopeDateRange&) const = default;
};

// All, Meeting, Person, Topic, DateRange, in this order. The texts are passed on unchecked.
using QueryScope = std::variant<ScopeAll, ScopeMeeting, ScopePerson, ScopeTopic, ScopeDateRange>;

}  // namespace memory::types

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
