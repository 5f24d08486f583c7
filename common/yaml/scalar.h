// What a scalar means. Quoted and block scalars are always text; a plain scalar is resolved by a
// schema:
//
//   Core    null: empty, ~, null, Null, NULL. Booleans: true, True, TRUE, false, False, FALSE.
//           Integers: decimal without leading zeros, 0x, 0o and 0b forms, each with an optional
//           sign. Floats: decimal and exponent forms, .inf, -.inf, .nan (and their capitalised
//           and upper-case spellings). Everything else is text, so yes, 042 and 1_000 are text.
//   Yaml11  as YAML 1.1 resolves (the rules PyYAML keeps): booleans also yes/no/on/off, octal
//           with a leading 0, underscores in numbers, base-60 numbers (1:30), floats only with a
//           full stop or as .inf/.nan, and the null forms above.
//
// A core tag (!!str, !!int, !!float, !!bool, !!null) settles the type; any other tag is looked
// through and the scalar resolved as if untagged.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include "json/value.h"
#include "yaml/node.h"

namespace yaml {

enum class Schema { Core, Yaml11 };

struct Scalar {
  enum class Type { Null, Bool, UInt, Int, Float, String };
  Type type = Type::String;
  bool b = false;
  std::uint64_t u = 0;  // UInt
  std::int64_t i = 0;   // Int
  double f = 0;         // Float
};

// A plain scalar's meaning under the schema.
Scalar resolve_plain(std::string_view text, Schema schema);
// A node's meaning: quoted and block scalars are text; a plain one resolves as above.
Scalar resolve(const Node& scalar, Schema schema);

// The node as a JSON value (mappings with non-scalar keys take the key's text form "").
json::Value to_value(const Document& doc, const Node& n, Schema schema);
// The same for text from outside: fails with "repetition limit exceeded" once aliases would make
// the tree more than kAliasFactor times the document's events (a "billion laughs" document).
std::expected<json::Value, Error> to_value_limited(const Document& doc, const Node& n, Schema schema);

}  // namespace yaml
