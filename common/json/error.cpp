/*
 * Builds the texts of JSON errors. The describe functions turn a found value into a phrase that
 * fits the `found` argument of the message functions; those return a message without a position,
 * which Error::text adds last. Each function returns a new string and keeps no state between
 * calls.
 */
#include "json/error.h"

#include <fmt/format.h>

#include "json/value.h"
#include "json/writer.h"

namespace json {

std::string Error::text() const {
  // Lines count from 1, so 0 is free to mean that no position is known; column is then ignored.
  if (line == 0) return message;
  return fmt::format("{} at line {} column {}", message, line, column);
}

namespace describe {

std::string integer(unsigned __int128 v) {
  std::string out = "integer `";
  append_decimal(out, v);
  out.push_back('`');
  return out;
}

std::string integer(__int128 v) {
  if (v >= 0) return integer(static_cast<unsigned __int128>(v));
  // Negating the smallest __int128 would overflow, so v + 1 is negated and the 1 is added back in
  // unsigned arithmetic: -5 gives 4, then 5.
  std::string s = integer(static_cast<unsigned __int128>(-(v + 1)) + 1);
  // The offset 9 must stay the length of the prefix written by the unsigned overload.
  s.insert(s.begin() + 9, '-');  // after "integer `"
  return s;
}

std::string floating(double v) {
  std::string out = "floating point `";
  append_float(out, v);
  out.push_back('`');
  return out;
}

std::string string(std::string_view s) {
  std::string out = "string ";
  append_escaped(out, s);
  return out;
}

std::string boolean(bool b) { return b ? "boolean `true`" : "boolean `false`"; }

std::string of(const Value& v) {
  switch (v.kind()) {
    case Kind::Null: return std::string(null);
    case Kind::Bool: return boolean(v.as_bool());
    // The cast picks the overload: a 64-bit argument converts equally well to both 128-bit types,
    // so the call would be ambiguous.
    case Kind::UInt: return integer(static_cast<unsigned __int128>(v.as_uint()));
    case Kind::Int: return integer(static_cast<__int128>(v.as_int()));
    case Kind::Float: return floating(v.as_float());
    case Kind::String: return string(v.as_string());
    case Kind::Array: return std::string(sequence);
    case Kind::Object: return std::string(map);
  }
  // Reached only if kind() matches none of the cases; the description is then empty.
  return {};
}

}  // namespace describe

namespace message {
namespace {

// `out` followed by the names a text could have been: "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string expected_names(std::string out, const std::string_view* names, std::size_t count) {
  // Needs a count of at least 1: zero would fall through to a bare "one of ", so both callers
  // handle it first.
  if (count == 1) return out + fmt::format("`{}`", names[0]);
  if (count == 2) return out + fmt::format("`{}` or `{}`", names[0], names[1]);
  out += "one of ";
  for (std::size_t i = 0; i < count; ++i) {
    if (i) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

}  // namespace

std::string invalid_type(std::string_view found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", found, expected);
}
std::string invalid_value(std::string_view found, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", found, expected);
}
std::string missing_field(std::string_view key) { return fmt::format("missing field `{}`", key); }
std::string duplicate_field(std::string_view key) { return fmt::format("duplicate field `{}`", key); }
std::string invalid_length(std::size_t n, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", n, expected);
}
std::string struct_with(std::string_view name, std::size_t fields) {
  return fmt::format("struct {} with {} element{}", name, fields, fields == 1 ? "" : "s");
}
std::string unknown_variant(std::string_view text, const std::string_view* names, std::size_t count) {
  std::string out = fmt::format("unknown variant `{}`, expected ", text);
  if (count == 0) return out + "nothing";
  return expected_names(std::move(out), names, count);
}

std::string unknown_field(std::string_view key, const std::string_view* names, std::size_t count) {
  // Tested before the prefix is built, because this wording has no "expected" part.
  if (count == 0) return fmt::format("unknown field `{}`, there are no fields", key);
  std::string out = fmt::format("unknown field `{}`, expected ", key);
  return expected_names(std::move(out), names, count);
}

}  // namespace message
}  // namespace json
