// Errors of the JSON reader and the record readers, with the one vocabulary every reader uses.
//
// Found values are described as: integer `5`, integer `-5`, floating point `1.5`, string "x",
// boolean `true`, null, map, sequence, unit. Expectations are: u8 … u64, u128, i8 … i64, f32, f64,
// a boolean, a string, a sequence, a map, unit, struct <Name>, string or map.
//
// Position rule (text readers only): lines and columns count from 1, columns in bytes. A fault in
// the syntax is reported at the byte that shows it (the unexpected byte; at the end of the input,
// the last byte). A fault in the meaning (wrong type, value out of range, missing or duplicate
// key, wrong length, unknown variant) is reported at the last byte the reader consumed: the end of
// the offending scalar, the closing quote of a repeated key, the closing bracket of a record that
// lacks a key. An array or object found where a scalar was expected is not consumed, so the
// position is that of the byte before it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace json {

class Value;

struct Error {
  std::string message;  // without position
  std::size_t line = 0;  // 0 when read from a parsed value
  std::size_t column = 0;

  // The message followed by " at line L column C" when a position is known.
  std::string text() const;
};

namespace describe {
std::string integer(unsigned __int128 v);
std::string integer(__int128 v);
std::string floating(double v);
std::string string(std::string_view s);
std::string boolean(bool b);
std::string of(const Value& v);  // the description of a parsed value

inline constexpr std::string_view null = "null";
inline constexpr std::string_view map = "map";
inline constexpr std::string_view sequence = "sequence";
inline constexpr std::string_view unit = "unit";
}  // namespace describe

namespace message {
std::string invalid_type(std::string_view found, std::string_view expected);
std::string invalid_value(std::string_view found, std::string_view expected);
std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);
std::string invalid_length(std::size_t n, std::string_view expected);
// "unknown variant `x`, expected `a`" / "`a` or `b`" / "one of `a`, `b`, `c`"
std::string unknown_variant(std::string_view text, const std::string_view* names, std::size_t count);
// "unknown field `x`, expected `a`" / "`a` or `b`" / "one of `a`, `b`, `c`" / "there are no fields"
std::string unknown_field(std::string_view key, const std::string_view* names, std::size_t count);
std::string struct_with(std::string_view name, std::size_t fields);  // "struct N with K elements"

inline constexpr std::string_view trailing_characters = "trailing characters";
inline constexpr std::string_view recursion_limit = "recursion limit exceeded";
inline constexpr std::string_view expected_value = "expected value";
inline constexpr std::string_view fewer_elements = "fewer elements in array";
inline constexpr std::string_view invalid_number = "invalid number";
inline constexpr std::string_view number_out_of_range = "number out of range";
}  // namespace message

}  // namespace json
