// Reading the fields of a device message: a key counts only with the kind the protocol gives it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/value.h"

namespace q9lib {

// The text at `key`; none when absent or not a text.
inline const std::string* text_at(const json::Value& v, std::string_view key) {
  const json::Value* f = v.find(key);
  return f != nullptr && f->is_string() ? &f->as_string() : nullptr;
}

// A plain non-negative integer at `key`; a negative, fractional or oversized number reads as none.
inline std::optional<std::uint64_t> uint_at(const json::Value& v, std::string_view key) {
  const json::Value* f = v.find(key);
  if (f == nullptr || f->kind() != json::Kind::UInt) return std::nullopt;
  return f->as_uint();
}

}  // namespace q9lib
