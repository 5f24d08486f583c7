// What a value of a described type looks like, as a person reads it: `kind_of<T>()` names it in a
// few words ("text", "list of texts", "one of \"meeting\", \"folder\"", "`RenameRequest` record"),
// `field_lines<T>(depth)` lists a record's keys, one a line, with their kinds and whether they may
// be left out, and the keys of the records inside them, two spaces deeper each level. Both come
// from the same descriptions the readers use, so what they say is what is read.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "json/record.h"
#include "json/value.h"

namespace json {

template <class T>
std::string kind_of();

namespace shape_detail {

template <class T>
struct Inner {
  using type = T;
};
template <class T>
struct Inner<std::optional<T>> : Inner<T> {};
template <class T>
struct Inner<std::vector<T>> : Inner<T> {};
template <class V>
struct Inner<std::map<std::string, V>> : Inner<V> {};
template <class T, std::size_t N>
struct Inner<std::array<T, N>> : Inner<T> {};

template <class T>
struct Kind {
  static std::string name() {
    if constexpr (std::is_same_v<T, bool>) {
      return "Boolean";
    } else if constexpr (std::is_same_v<T, std::string>) {
      return "text";
    } else if constexpr (std::is_integral_v<T>) {
      return std::string(std::is_signed_v<T> ? "" : "unsigned ") + std::to_string(sizeof(T) * 8) + "-bit integer";
    } else if constexpr (std::is_floating_point_v<T>) {
      return "number";
    } else if constexpr (std::is_same_v<T, Value>) {
      return "any JSON value";
    } else if constexpr (described_enum<T>) {
      std::string out = "one of";
      bool first = true;
      for (const auto& e : Enum<T>::entries) {
        if (e.alias) continue;
        out += first ? " \"" : ", \"";
        out += e.text;
        out += '"';
        first = false;
      }
      return out;
    } else if constexpr (described_record<T>) {
      return "`" + std::string(Record<T>::name) + "` record";
    } else {
      return "value";
    }
  }
};
template <class T>
struct Kind<std::optional<T>> {
  static std::string name() { return kind_of<T>() + " or null"; }
};
template <class T>
struct Kind<std::vector<T>> {
  static std::string name() {
    if constexpr (std::is_same_v<T, std::string>) return "list of texts";
    else return "list of " + kind_of<T>();
  }
};
template <class V>
struct Kind<std::map<std::string, V>> {
  static std::string name() { return "object whose values are " + kind_of<V>(); }
};
template <class A, class B>
struct Kind<std::pair<A, B>> {
  static std::string name() { return "[" + kind_of<A>() + ", " + kind_of<B>() + "]"; }
};
template <class T, std::size_t N>
struct Kind<std::array<T, N>> {
  static std::string name() { return "list of " + std::to_string(N) + " × " + kind_of<T>(); }
};
template <class... A>
struct Kind<std::variant<A...>> {
  static std::string name() {
    std::string out = "one of: ";
    bool first = true;
    ((out += (first ? "" : " | ") + kind_of<A>(), first = false), ...);
    return out;
  }
};

// Records hold records; a record that holds itself (a tree) is described this deep and no deeper.
constexpr int kMaxDepth = 6;

}  // namespace shape_detail

template <class T>
std::string kind_of() {
  return shape_detail::Kind<T>::name();
}

// The keys of record T (or of the record a list, optional or map of T holds), each on a line
// "<indent><key>: <kind>[, may be left out]", each followed by the keys of the record it holds;
// nothing for a type that is not a record.
template <class T>
std::string field_lines(int depth = 1) {
  using R = typename shape_detail::Inner<T>::type;
  std::string out;
  if constexpr (described_record<R>) {
    if (depth > shape_detail::kMaxDepth) return out;
    std::apply(
        [&](const auto&... field) {
          [[maybe_unused]] auto one = [&](const auto& f) {
            if (!f.read_back) return;  // written only: a caller never sends it
            using M = std::remove_cvref_t<decltype(std::declval<R&>().*(f.member))>;
            out += std::string(static_cast<std::size_t>(depth) * 2, ' ');
            out += f.key;
            out += ": ";
            out += kind_of<M>();
            if (f.absent != Absent::Required) out += ", may be left out";
            out += '\n';
            out += field_lines<M>(depth + 1);
          };
          (one(field), ...);
        },
        Record<R>::fields);
  }
  return out;
}

}  // namespace json
