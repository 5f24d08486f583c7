// The one rule by which any result or payload becomes the compact JSON text the front end gets:
// a free JSON value as built, JSON text kept by its command as it is, a text as a JSON string, nothing as null, anything described for
// the record engine (records, enumerations, lists, optionals, numbers) by its writer.
#pragma once

#include <string>
#include <string_view>
#include <type_traits>

#include "json/record.h"
#include "json/value.h"
#include "json/writer.h"

namespace shell {

struct Unit {};  // the value of a command that succeeds without one

// A result its command already holds as compact JSON text (a reply kept from one state of a file
// to the next), sent as it is.
struct JsonText {
  std::string text;
};

template <class T>
std::string to_json_text(const T& v) {
  using D = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<D, json::Value>) {
    return json::write(v);
  } else if constexpr (std::is_same_v<D, JsonText>) {
    return v.text;
  } else if constexpr (std::is_same_v<D, Unit> || std::is_same_v<D, std::nullptr_t>) {
    return "null";
  } else if constexpr (std::is_convertible_v<const D&, std::string_view>) {
    std::string out;
    json::append_escaped(out, std::string_view(v));
    return out;
  } else {
    return json::to_text(v);
  }
}

}  // namespace shell
