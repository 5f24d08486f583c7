// One codec family: every Codec answers the one primary template, so a description gives all its readers here.
// Declarative records: describe a record once (its keys in order, what an absent key means, which
// keys are left out when none) and get its text reader, value reader, array-form reader and
// compact, pretty and Value writers from that one description.
//
//   template <> struct json::Record<Point> {
//     static constexpr std::string_view name = "Point";
//     static constexpr auto fields = std::tuple{
//         json::required("x", &Point::x),
//         json::optional("label", &Point::label).omit_if_none(),
//         json::defaulted("z", &Point::z),   // absent: the member's own initializer
//         json::defaulted("tint", &Point::tint).write_only(),  // written, never read back
//     };
//   };
//
//   template <> struct json::Enum<Color> {
//     static constexpr std::array entries{json::EnumEntry<Color>{"red", Color::red}, ...};
//     // optional: static constexpr Color fallback = Color::red;  unknown strings read as it
//     // optional: static constexpr bool index_form = true;  also read as its position (0, 1, …);
//     //   such an enumeration takes a string or an unsigned index only ("variant identifier")
//     // optional: static constexpr std::string_view expecting = "variant identifier";  the text a
//     //   value of another JSON type is reported against (else the format's own)
//   };
//
// A record may also say `static constexpr bool deny_unknown_fields = true;`: then an undeclared
// key fails ("unknown field `k`, expected …") instead of being skipped. `Codec<T>::write_members`
// writes a record's keys without its braces, for records that stand flattened inside another.
//
// Rules the readers keep: object keys match exactly; undeclared keys are skipped with their value;
// a key given twice fails (text); after the object the first missing required key fails in
// declaration order. The array form takes values by position; a short array gives defaults to
// defaulted keys and fails on any other; a long one fails. `null` is accepted only by optionals.
// A record is read into a freshly value-initialised object, so a defaulted key that is absent
// keeps the member's initializer unless the field names a default function.
#pragma once

#include <array>
#include <concepts>
#include <bitset>
#include <cstring>
#include <expected>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "json/error.h"
#include "json/reader.h"
#include "json/value.h"
#include "json/writer.h"

namespace json {

template <class T, class Enable = void>
struct Codec;  // read(Src&, T&) -> bool, write(Sink&, const T&)

// ---- descriptions ----

template <class E>
struct EnumEntry {
  std::string_view text;
  E value;
  bool alias = false;  // read only; the writer uses the first entry that is not an alias
};

template <class E>
struct Enum;

enum class Absent { Required, None, Default };

template <class T, class M>
struct Field {
  std::string_view key;
  M T::*member;
  Absent absent = Absent::Required;
  M (*make_default)() = nullptr;
  bool (*skip)(const M&) = nullptr;  // the writer leaves the key out when this says so
  bool read_back = true;             // false: written only; a reader skips the key like an unknown one

  constexpr Field omit_if_none() const {
    Field f = *this;
    f.skip = [](const M& m) { return !m.has_value(); };
    return f;
  }
  constexpr Field omit_if(bool (*pred)(const M&)) const {
    Field f = *this;
    f.skip = pred;
    return f;
  }
  // A key the record writes but never takes from its input: readers skip it with its value, and
  // the member keeps its initializer (in the array form it takes no position).
  constexpr Field write_only() const {
    Field f = *this;
    f.absent = Absent::Default;
    f.read_back = false;
    return f;
  }
};

template <class T, class M>
constexpr Field<T, M> required(std::string_view key, M T::*m) {
  return {key, m, Absent::Required};
}
// An optional value: absent or null gives none; required by position in the array form.
template <class T, class M>
constexpr Field<T, M> optional(std::string_view key, M T::*m) {
  return {key, m, Absent::None};
}
// A key with a default of its own, in the object and the array form.
template <class T, class M>
constexpr Field<T, M> defaulted(std::string_view key, M T::*m, M (*make_default)() = nullptr) {
  return {key, m, Absent::Default, make_default};
}

template <class T>
struct Record;

template <class T>
concept described_record = requires { Record<T>::fields; Record<T>::name; };
template <class T>
concept described_enum = requires { Enum<T>::entries; };
template <class T>
concept enum_with_fallback = requires { Enum<T>::fallback; };
template <class T>
concept enum_with_index_form = requires { requires Enum<T>::index_form; };
template <class T>
concept enum_with_expecting = requires { Enum<T>::expecting; };
// Read from a JSON string only: no position number, no {"<name>": null} object.
template <class T>
concept enum_strings_only = requires { requires Enum<T>::strings_only; };
template <class T>
concept record_denying_unknown = requires { requires Record<T>::deny_unknown_fields; };

// Formats whose scalars take their type from the key that reads them (YAML) offer two more calls:
//   scalar_as_text() / read_scalar_text(out): a text key (and an enumeration name) takes any
//     scalar as written, so `123` or `true` there is text; a null still makes an optional none;
//   empty_value(): the value is "nothing" (a key with no value), which a list reads as empty and
//     a record as a mapping with no keys.
template <class Src>
concept scalars_as_text = requires(Src& s, std::string& out) {
  { s.scalar_as_text() } -> std::same_as<bool>;
  { s.read_scalar_text(out) } -> std::same_as<bool>;
};
// Such a format may name a record key that is not text apart from a map's ("field identifier").
template <class Src>
concept field_keys = requires(Src& s, bool& more, std::string_view& key) {
  { s.next_field(more, key) } -> std::same_as<bool>;
};
template <class Src>
concept empty_values = requires(Src& s) {
  { s.empty_value() } -> std::same_as<bool>;
};
// Such a format may also take records from mappings only (no array form).
template <class Src>
concept mapping_records = Src::records_from_mappings_only;

// ---- scalars ----

template <>
struct Codec<bool> {
  template <class Src>
  static bool read(Src& s, bool& out) {
    Tok t = s.peek();
    if (t == Tok::True || t == Tok::False) return s.read_bool(out);
    return s.invalid_type("a boolean");
  }
  template <class Sink>
  static void write(Sink& w, bool v) {
    w.boolean(v);
  }
};

template <>
struct Codec<std::string> {
  template <class Src>
  static bool read(Src& s, std::string& out) {
    if constexpr (scalars_as_text<Src>) {
      if (s.scalar_as_text()) return s.read_scalar_text(out);
    }
    if (s.peek() == Tok::String) return s.read_string(out);
    return s.invalid_type("a string");
  }
  template <class Sink>
  static void write(Sink& w, const std::string& v) {
    w.string(v);
  }
};

template <class I>
constexpr std::string_view integer_name() {
  constexpr bool u = std::is_unsigned_v<I>;
  switch (sizeof(I)) {
    case 1: return u ? "u8" : "i8";
    case 2: return u ? "u16" : "i16";
    case 4: return u ? "u32" : "i32";
    default: return u ? "u64" : "i64";
  }
}

template <class I>
struct Codec<I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>>> {
  static constexpr std::string_view expecting = integer_name<I>();
  template <class Src>
  static bool read(Src& s, I& out) {
    if (s.peek() != Tok::Number) return s.invalid_type(expecting);
    Number n;
    if (!s.read_number(n)) return false;
    using L = std::numeric_limits<I>;
    if (n.kind == Kind::UInt) {
      if (n.u > static_cast<std::uint64_t>(L::max()))
        return s.fail(message::invalid_value(describe::integer(static_cast<unsigned __int128>(n.u)), expecting));
      out = static_cast<I>(n.u);
      return true;
    }
    if (n.kind == Kind::Int) {
      if constexpr (std::is_unsigned_v<I>) {
        return s.fail(message::invalid_value(describe::integer(static_cast<__int128>(n.i)), expecting));
      } else {
        if (n.i < static_cast<std::int64_t>(L::min()))
          return s.fail(message::invalid_value(describe::integer(static_cast<__int128>(n.i)), expecting));
        out = static_cast<I>(n.i);
        return true;
      }
    }
    return s.fail(message::invalid_type(describe::floating(n.f), expecting));
  }
  template <class Sink>
  static void write(Sink& w, I v) {
    if constexpr (std::is_unsigned_v<I>)
      w.uint(v);
    else
      w.sint(v);
  }
};

template <>
struct Codec<unsigned __int128> {
  template <class Src>
  static bool read(Src& s, unsigned __int128& out) {
    // From text a 128-bit integer is scanned as digits: anything else is not such a number, and a
    // sign or a value past 128 bits is out of range.
    constexpr bool from_text = std::is_same_v<Src, TextReader>;
    if (s.peek() != Tok::Number) {
      if constexpr (from_text) return s.fail(std::string(message::invalid_number));
      return s.invalid_type("u128");
    }
    Number n;
    if (!s.read_number(n)) return false;
    if constexpr (from_text) {
      if (!n.raw.empty() && n.raw.front() == '-') return s.fail(std::string(message::number_out_of_range));
      if (n.raw.find_first_not_of("0123456789") != std::string_view::npos)
        return s.fail(std::string(message::invalid_number));
      unsigned __int128 v = 0;
      constexpr unsigned __int128 max = ~static_cast<unsigned __int128>(0);
      for (char c : n.raw) {
        const unsigned d = static_cast<unsigned>(c - '0');
        if (v > (max - d) / 10) return s.fail(std::string(message::number_out_of_range));
        v = v * 10 + d;
      }
      out = v;
      return true;
    }
    if (n.kind == Kind::UInt) {
      out = n.u;
      return true;
    }
    if (n.kind == Kind::Int)
      return s.fail(message::invalid_value(describe::integer(static_cast<__int128>(n.i)), "u128"));
    // Integers past 64 bits arrive as floats; take them digit by digit when written as digits.
    if (!n.raw.empty() && n.raw.find_first_not_of("0123456789") == std::string_view::npos) {
      unsigned __int128 v = 0;
      for (char c : n.raw) {
        unsigned __int128 next = v * 10 + static_cast<unsigned>(c - '0');
        if (next / 10 != v) return s.fail(message::invalid_value(describe::floating(n.f), "u128"));
        v = next;
      }
      out = v;
      return true;
    }
    return s.fail(message::invalid_type(describe::floating(n.f), "u128"));
  }
  template <class Sink>
  static void write(Sink& w, unsigned __int128 v) {
    w.u128(v);
  }
};

template <class F>
struct Codec<F, std::enable_if_t<std::is_floating_point_v<F>>> {
  static constexpr std::string_view expecting = sizeof(F) == 4 ? "f32" : "f64";
  template <class Src>
  static bool read(Src& s, F& out) {
    if (s.peek() != Tok::Number) return s.invalid_type(expecting);
    Number n;
    if (!s.read_number(n)) return false;
    out = n.kind == Kind::UInt  ? static_cast<F>(n.u)
          : n.kind == Kind::Int ? static_cast<F>(n.i)
                                : static_cast<F>(n.f);
    return true;
  }
  template <class Sink>
  static void write(Sink& w, F v) {
    if constexpr (sizeof(F) == 4)
      w.f32(v);
    else
      w.f64(v);
  }
};

template <>
struct Codec<Value> {
  template <class Src>
  static bool read(Src& s, Value& out) {
    return s.parse_value(out);
  }
  template <class Sink>
  static void write(Sink& w, const Value& v) {
    w.value(v);
  }
};

// ---- containers ----

template <class T>
struct Codec<std::optional<T>> {
  template <class Src>
  static bool read(Src& s, std::optional<T>& out) {
    if (s.peek() == Tok::Null) {
      out.reset();
      return s.read_null();
    }
    out.emplace();
    return Codec<T>::read(s, *out);
  }
  template <class Sink>
  static void write(Sink& w, const std::optional<T>& v) {
    if (v)
      Codec<T>::write(w, *v);
    else
      w.null();
  }
};

template <class T>
struct Codec<std::vector<T>> {
  template <class Src>
  static bool read(Src& s, std::vector<T>& out) {
    if constexpr (empty_values<Src>) {
      if (s.empty_value()) return s.skip_value();
    }
    if (s.peek() != Tok::Array) return s.invalid_type("a sequence");
    if (!s.begin_array()) return false;
    bool more;
    while (s.next_element(more) && more) {
      out.emplace_back();
      if (!Codec<T>::read(s, out.back())) return false;
    }
    return !s.failed();
  }
  template <class Sink>
  static void write(Sink& w, const std::vector<T>& v) {
    w.begin_array();
    for (const T& e : v) Codec<T>::write(w, e);
    w.end_array();
  }
};

// A map keeps no order; a member name given twice takes the later value.
template <class V>
struct Codec<std::map<std::string, V>> {
  template <class Src>
  static bool read(Src& s, std::map<std::string, V>& out) {
    if (s.peek() != Tok::Object) return s.invalid_type("a map");
    if (!s.begin_object()) return false;
    bool more;
    std::string_view k;
    while (s.next_key(more, k) && more) {
      std::string key(k);
      V v{};
      if (!s.object_colon() || !Codec<V>::read(s, v)) return false;
      out.insert_or_assign(std::move(key), std::move(v));
    }
    return !s.failed();
  }
  template <class Sink>
  static void write(Sink& w, const std::map<std::string, V>& m) {
    w.begin_object();
    for (const auto& [k, v] : m) {
      w.key(k);
      Codec<V>::write(w, v);
    }
    w.end_object();
  }
};

// A pair is written as a two-element array.
template <class A, class B>
struct Codec<std::pair<A, B>> {
  template <class Src>
  static bool read(Src& s, std::pair<A, B>& out) {
    constexpr std::string_view expecting = "a tuple of size 2";
    if (s.peek() != Tok::Array) return s.invalid_type(expecting);
    if (!s.begin_array()) return false;
    bool more;
    if (!s.next_element(more)) return false;
    if (!more) return s.fail(message::invalid_length(0, expecting));
    if (!Codec<A>::read(s, out.first) || !s.next_element(more)) return false;
    if (!more) return s.fail(message::invalid_length(1, expecting));
    if (!Codec<B>::read(s, out.second)) return false;
    return s.end_fixed_array();
  }
  template <class Sink>
  static void write(Sink& w, const std::pair<A, B>& v) {
    w.begin_array();
    Codec<A>::write(w, v.first);
    Codec<B>::write(w, v.second);
    w.end_array();
  }
};

// A fixed-length array: exactly N elements ("an array of length N").
template <class T, std::size_t N>
struct Codec<std::array<T, N>> {
  template <class Src>
  static bool read(Src& s, std::array<T, N>& out) {
    static const std::string expecting = "an array of length " + std::to_string(N);
    if (s.peek() != Tok::Array) return s.invalid_type(expecting);
    if (!s.begin_array()) return false;
    bool more;
    for (std::size_t i = 0; i < N; ++i) {
      if (!s.next_element(more)) return false;
      if (!more) return s.fail(message::invalid_length(i, expecting));
      if (!Codec<T>::read(s, out[i])) return false;
    }
    return s.end_fixed_array();
  }
  template <class Sink>
  static void write(Sink& w, const std::array<T, N>& v) {
    w.begin_array();
    for (const T& e : v) Codec<T>::write(w, e);
    w.end_array();
  }
};

// A variant without a tag key is written in the shape of the alternative it holds; its readers
// tell the shapes apart by a field they all carry, so there is no generic reader.
template <class... A>
struct Codec<std::variant<A...>> {
  template <class Sink>
  static void write(Sink& w, const std::variant<A...>& v) {
    std::visit([&](const auto& alt) { Codec<std::remove_cvref_t<decltype(alt)>>::write(w, alt); }, v);
  }
};

// ---- enumerations ----

template <class E>
struct Codec<E, std::enable_if_t<described_enum<E>>> {
  static constexpr auto& entries = Enum<E>::entries;
  static constexpr std::size_t N = std::tuple_size_v<std::remove_cvref_t<decltype(Enum<E>::entries)>>;
  static constexpr std::array<std::string_view, N> names = [] {
    std::array<std::string_view, N> a{};
    for (std::size_t i = 0; i < N; ++i) a[i] = Enum<E>::entries[i].text;
    return a;
  }();

  static std::string_view name_of(E v) {
    for (const auto& e : entries)
      if (!e.alias && e.value == v) return e.text;
    return {};
  }
  static bool match(std::string_view text, E& out) {
    for (const auto& e : entries)
      if (e.text == text) {
        out = e.value;
        return true;
      }
    return false;
  }
  static std::optional<E> parse(std::string_view text) {
    E v;
    if (match(text, v)) return v;
    if constexpr (enum_with_fallback<E>) return Enum<E>::fallback;
    return std::nullopt;
  }

  template <class Src>
  static bool read(Src& s, E& out) {
    std::string scratch;
    std::string_view text;
    if constexpr (scalars_as_text<Src>) {
      if (s.scalar_as_text()) {
        if (!s.read_scalar_text(scratch)) return false;
        if (match(scratch, out)) return true;
        if constexpr (enum_with_fallback<E>) {
          out = Enum<E>::fallback;
          return true;
        }
        return s.fail(message::unknown_variant(scratch, names.data(), N));
      }
    }
    if constexpr (enum_strings_only<E>) {
      if (s.peek() != Tok::String) {
        if constexpr (enum_with_expecting<E>) return s.invalid_type(Enum<E>::expecting);
        return s.invalid_type("a string");
      }
      if (!s.read_string_view(text, scratch)) return false;
      if (!match(text, out)) return s.fail(message::unknown_variant(text, names.data(), N));
      return true;
    } else if constexpr (enum_with_index_form<E>) {
      return read_identifier(s, out);
    } else if constexpr (enum_with_fallback<E>) {
      if (s.peek() != Tok::String) return s.invalid_type("a string");
      if (!s.read_string_view(text, scratch)) return false;
      if (!match(text, out)) out = Enum<E>::fallback;
      return true;
    } else {
      switch (s.peek()) {
        case Tok::String:
          if (!s.read_string_view(text, scratch)) return false;
          if (!match(text, out)) return s.fail(message::unknown_variant(text, names.data(), N));
          return true;
        case Tok::Object:
          return read_object_form(s, out);
        default:
          if constexpr (enum_with_expecting<E>) return s.invalid_type(Enum<E>::expecting);
          return s.not_an_enum();
      }
    }
  }

  // A string naming a value, or the value's position as an unsigned integer.
  template <class Src>
  static bool read_identifier(Src& s, E& out) {
    constexpr std::string_view expecting = "variant identifier";
    std::string scratch;
    std::string_view text;
    switch (s.peek()) {
      case Tok::String:
        if (!s.read_string_view(text, scratch)) return false;
        if (!match(text, out)) return s.fail(message::unknown_variant(text, names.data(), N));
        return true;
      case Tok::Number: {
        Number n;
        if (!s.read_number(n)) return false;
        if (n.kind == Kind::UInt) {
          if (n.u >= N)
            return s.fail(message::invalid_value(describe::integer(static_cast<unsigned __int128>(n.u)),
                                                 "variant index 0 <= i < " + std::to_string(N)));
          out = entries[n.u].value;
          return true;
        }
        const std::string found = n.kind == Kind::Int ? describe::integer(static_cast<__int128>(n.i))
                                                      : describe::floating(n.f);
        return s.fail(message::invalid_type(found, expecting));
      }
      default: return s.invalid_type(expecting);
    }
  }

  // {"<variant>": null}
  template <class Src>
  static bool read_object_form(Src& s, E& out) {
    const std::string single = message::invalid_value(describe::map, "map with a single key");
    if constexpr (requires { s.object_size(); }) {
      if (s.object_size() != 1) return s.fail(single);
    }
    if (!s.begin_object()) return false;
    bool more;
    std::string_view key;
    if (!s.next_key(more, key)) return false;
    if (!more) return s.fail(single);
    if (!match(key, out)) return s.fail(message::unknown_variant(key, names.data(), N));
    if (!s.object_colon()) return false;
    if (s.peek() != Tok::Null) return s.invalid_type(describe::unit);
    if (!s.read_null() || !s.next_key(more, key)) return false;
    if (more) return s.fail(single);
    return true;
  }

  template <class Sink>
  static void write(Sink& w, E v) {
    w.string(name_of(v));
  }
};

// ---- records ----

template <class T>
struct Codec<T, std::enable_if_t<described_record<T>>> {
  using Fields = std::remove_cvref_t<decltype(Record<T>::fields)>;
  static constexpr std::size_t N = std::tuple_size_v<Fields>;
  static_assert(N <= 128, "records hold at most 128 keys");
  static constexpr std::array<std::string_view, N> keys = [] {
    std::array<std::string_view, N> k{};
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      ((k[I] = std::get<I>(Record<T>::fields).key), ...);
    }(std::make_index_sequence<N>{});
    return k;
  }();
  static constexpr std::array<bool, N> readable = [] {
    std::array<bool, N> r{};
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      ((r[I] = std::get<I>(Record<T>::fields).read_back), ...);
    }(std::make_index_sequence<N>{});
    return r;
  }();

  static std::string expecting() { return "struct " + std::string(Record<T>::name); }

  template <class Src>
  static bool read(Src& s, T& out) {
    if constexpr (empty_values<Src>) {
      if (s.empty_value()) return read_object(s, out);
    }
    switch (s.peek()) {
      case Tok::Object: return read_object(s, out);
      case Tok::Array:
        if constexpr (mapping_records<Src>) return s.invalid_type(expecting());
        return read_array(s, out);
      default: return s.invalid_type(expecting());
    }
  }

  template <class Sink>
  static void write(Sink& w, const T& v) {
    w.begin_object();
    write_members(w, v);
    w.end_object();
  }

  // The keys and values without the braces, for a record flattened into another object.
  template <class Sink>
  static void write_members(Sink& w, const T& v) {
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (write_field<I>(w, v), ...);
    }(std::make_index_sequence<N>{});
  }

 private:
  static std::size_t index_of(std::string_view key) {
    for (std::size_t i = 0; i < N; ++i)
      if (readable[i] && keys[i].size() == key.size() && std::memcmp(keys[i].data(), key.data(), key.size()) == 0) return i;
    return N;
  }

  template <std::size_t I, class Src>
  static bool read_field(Src& s, T& out) {
    const auto& f = std::get<I>(Record<T>::fields);
    using M = std::remove_cvref_t<decltype(out.*(f.member))>;
    return Codec<M>::read(s, out.*(f.member));
  }

  template <class Src>
  static bool read_index(Src& s, T& out, std::size_t idx) {
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
      bool ok = false;
      ((idx == I ? (ok = read_field<I>(s, out), true) : false) || ...);
      return ok;
    }(std::make_index_sequence<N>{});
  }

  template <std::size_t I>
  static void apply_default(T& out) {
    const auto& f = std::get<I>(Record<T>::fields);
    // Through a copy: testing a known function's address draws a "never null" warning.
    auto make = f.make_default;
    if (make != nullptr) out.*(f.member) = make();
  }

  static Absent absent_of(std::size_t idx) {
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
      Absent a = Absent::Required;
      ((idx == I ? (a = std::get<I>(Record<T>::fields).absent, true) : false) || ...);
      return a;
    }(std::make_index_sequence<N>{});
  }

  static void default_index(T& out, std::size_t idx) {
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      ((idx == I ? (apply_default<I>(out), true) : false) || ...);
    }(std::make_index_sequence<N>{});
  }

  template <class Src>
  static bool read_object(Src& s, T& out) {
    if (!s.begin_object()) return false;
    std::bitset<N> seen;
    bool more;
    std::string_view key;
    auto next = [&] {
      if constexpr (field_keys<Src>)
        return s.next_field(more, key);
      else
        return s.next_key(more, key);
    };
    while (next() && more) {
      std::size_t idx = index_of(key);
      if (idx == N) {
        if constexpr (record_denying_unknown<T>) return s.fail(message::unknown_field(key, keys.data(), N));
        if (!s.object_colon() || !s.skip_value()) return false;
        continue;
      }
      if (seen[idx]) return s.fail(message::duplicate_field(keys[idx]));
      seen[idx] = true;
      if (!s.object_colon() || !read_index(s, out, idx)) return false;
    }
    if (s.failed()) return false;
    for (std::size_t i = 0; i < N; ++i) {
      if (seen[i]) continue;
      switch (absent_of(i)) {
        case Absent::Required: return s.fail(message::missing_field(keys[i]));
        case Absent::Default: default_index(out, i); break;
        case Absent::None: break;
      }
    }
    return true;
  }

  template <class Src>
  static bool read_array(Src& s, T& out) {
    constexpr std::size_t positions = [] {
      std::size_t n = 0;
      for (bool r : readable) n += r ? 1 : 0;
      return n;
    }();
    if (!s.begin_array()) return false;
    bool more = true;
    std::size_t pos = 0;
    for (std::size_t i = 0; i < N; ++i) {
      if (!readable[i]) {
        default_index(out, i);
        continue;
      }
      if (more && !s.next_element(more)) return false;
      const std::size_t at = pos++;  // this key's position in the array form
      if (more) {
        if (!read_index(s, out, i)) return false;
        continue;
      }
      if (absent_of(i) != Absent::Default)
        return s.fail(message::invalid_length(at, message::struct_with(Record<T>::name, positions)));
      default_index(out, i);
    }
    return more ? s.end_fixed_array() : true;
  }

  template <std::size_t I, class Sink>
  static void write_field(Sink& w, const T& v) {
    const auto& f = std::get<I>(Record<T>::fields);
    const auto& m = v.*(f.member);
    if (f.skip && f.skip(m)) return;
    w.key(f.key);
    using M = std::remove_cvref_t<decltype(m)>;
    Codec<M>::write(w, m);
  }
};

// ---- entry points ----

// Reads the whole text as one T; only white space may follow it.
template <class T>
std::expected<T, Error> from_text(std::string_view text) {
  TextReader r(text);
  T out{};
  if (!Codec<T>::read(r, out) || !r.finish()) return std::unexpected(r.take_error());
  return out;
}

template <class T>
std::expected<T, Error> from_value(const Value& v) {
  ValueSource s(v);
  T out{};
  if (!Codec<T>::read(s, out)) return std::unexpected(s.take_error());
  return out;
}

template <class T>
std::string to_text(const T& v) {
  Writer w(false);
  Codec<T>::write(w, v);
  return w.take();
}

template <class T>
std::string to_pretty(const T& v) {
  Writer w(true);
  Codec<T>::write(w, v);
  return w.take();
}

template <class T>
Value to_value(const T& v) {
  ValueBuilder b;
  Codec<T>::write(b, v);
  return b.take();
}

// The string of an enumeration value, and the value of a string (none when it names none).
template <class E>
  requires described_enum<E>
std::string_view enum_name(E v) {
  return Codec<E>::name_of(v);
}
template <class E>
  requires described_enum<E>
std::optional<E> enum_parse(std::string_view text) {
  return Codec<E>::parse(text);
}

}  // namespace json
