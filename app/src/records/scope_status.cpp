/*
 * Turns parsed JSON values into typed records, returning an Error instead of throwing when the
 * shape is wrong. A query scope is read in two steps: the value is first reduced to a variant name
 * and an optional payload, then the name's position in a table selects how that payload is
 * checked. Records with named fields are left to from_value, which works from the Record
 * specializations in the header.
 */
#include "records/scope_status.h"

#include <array>
#include <string_view>

namespace json {

namespace {

using namespace memory::types;

// The positions are the case numbers of the switch in value_map_to_query_scope, so a new or moved
// name needs its case changed too. The same table supplies the names for the unknown-variant
// error.
constexpr std::array<std::string_view, 5> kScopeNames{"All", "Meeting", "Person", "Topic", "DateRange"};

Error fail(std::string message) { return Error{std::move(message)}; }

// A null pointer means the scope came as a bare string such as "Meeting", with no payload at all.
// {"Meeting": null} does have a payload, and fails the string check instead.
std::expected<std::string, Error> newtype_text(const Value* payload) {
  if (payload == nullptr) return std::unexpected(fail(message::invalid_type("unit variant", "newtype variant")));
  if (!payload->is_string()) return std::unexpected(fail(message::invalid_type(describe::of(*payload), "a string")));
  return payload->as_string();
}

}  // namespace

std::expected<QueryScope, Error> value_map_to_query_scope(const Value& v) {
  std::string_view name;
  const Value* payload = nullptr;
  if (v.is_string()) {
    name = v.as_string();
  } else if (v.is_object()) {
    if (v.as_object().size() != 1)
      return std::unexpected(fail(message::invalid_value(describe::map, "map with a single key")));
    // Both the name and the payload point into `v`; nothing is copied until a case builds its
    // result.
    name = v.as_object().front().first;
    payload = &v.as_object().front().second;
  } else {
    return std::unexpected(fail(message::invalid_type(describe::of(v), "string or map")));
  }

  // One past the last position stands for "not found" and lands in the default case. "Topic" gives
  // 3, "topic" stays at 5, since the match is case-sensitive.
  std::size_t which = kScopeNames.size();
  for (std::size_t i = 0; i < kScopeNames.size(); ++i)
    if (kScopeNames[i] == name) which = i;
  auto text = [&]() { return newtype_text(payload); };
  switch (which) {
    case 0:
      // Both "All" and {"All": null} pass; {"All": 1} is refused.
      if (payload != nullptr && !payload->is_null())
        return std::unexpected(fail(message::invalid_type(describe::of(*payload), describe::unit)));
      return ScopeAll{};
    case 1: {
      auto t = text();
      if (!t) return std::unexpected(t.error());
      return ScopeMeeting{std::move(*t)};
    }
    case 2: {
      auto t = text();
      if (!t) return std::unexpected(t.error());
      return ScopePerson{std::move(*t)};
    }
    case 3: {
      auto t = text();
      if (!t) return std::unexpected(t.error());
      return ScopeTopic{std::move(*t)};
    }
    case 4: {
      if (payload == nullptr) return std::unexpected(fail(message::invalid_type("unit variant", "struct variant")));
      if (!payload->is_object())
        return std::unexpected(fail(message::invalid_type(describe::of(*payload), "struct variant")));
      auto r = from_value<ScopeDateRange>(*payload);
      if (!r) return std::unexpected(std::move(r.error()));
      return std::move(*r);
    }
    default: return std::unexpected(fail(message::unknown_variant(name, kScopeNames.data(), kScopeNames.size())));
  }
}

std::expected<account::DeviceStatusResp, Error> value_to_device_status_resp(Value v) {
  return from_value<account::DeviceStatusResp>(v);
}

}  // namespace json
