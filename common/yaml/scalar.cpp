#include "yaml/scalar.h"

#include "yaml/source.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <string>

namespace yaml {

namespace {

using Type = Scalar::Type;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool one_of(std::string_view s, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words)
    if (s == w) return true;
  return false;
}

Scalar null_scalar() { return {Type::Null}; }
Scalar bool_scalar(bool b) {
  Scalar s{Type::Bool};
  s.b = b;
  return s;
}
Scalar float_scalar(double f) {
  Scalar s{Type::Float};
  s.f = f;
  return s;
}

// An integer from digits of a base with its sign; none past 64 bits.
std::optional<Scalar> integer(bool negative, std::string_view digits, int base) {
  if (digits.empty()) return std::nullopt;
  unsigned __int128 v = 0;
  for (char c : digits) {
    const int d = is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10;
    if (d >= base) return std::nullopt;
    v = v * base + d;
    if (v > static_cast<unsigned __int128>(std::numeric_limits<std::uint64_t>::max())) return std::nullopt;
  }
  Scalar s;
  if (!negative) {
    s.type = Type::UInt;
    s.u = static_cast<std::uint64_t>(v);
    return s;
  }
  if (v > static_cast<unsigned __int128>(std::numeric_limits<std::int64_t>::max()) + 1) return std::nullopt;
  s.type = Type::Int;
  s.i = v == 0 ? 0 : static_cast<std::int64_t>(-static_cast<__int128>(v));
  if (v == 0) {
    s.type = Type::UInt;
    s.u = 0;
  }
  return s;
}

std::optional<double> parse_double(std::string_view s) {
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// [-]?(digits(.digits*)?|.digits)([eE][-+]?digits)?
bool core_float_form(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && s[i] == '-') ++i;
  std::size_t int_digits = 0, frac_digits = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++int_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++frac_digits;
  }
  if (int_digits + frac_digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == s.size();
}

Scalar resolve_core(std::string_view s) {
  if (one_of(s, {"", "~", "null", "Null", "NULL"})) return null_scalar();
  if (one_of(s, {"true", "True", "TRUE"})) return bool_scalar(true);
  if (one_of(s, {"false", "False", "FALSE"})) return bool_scalar(false);

  // Integers.
  {
    std::string_view body = s;
    bool negative = false;
    if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
      negative = body[0] == '-';
      body.remove_prefix(1);
    }
    auto prefixed = [&](std::string_view prefix, int base) -> std::optional<Scalar> {
      if (body.size() > 2 && body.substr(0, 2) == prefix) return integer(negative, body.substr(2), base);
      return std::nullopt;
    };
    if (body.size() > 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'o' || body[1] == 'b')) {
      const int base = body[1] == 'x' ? 16 : body[1] == 'o' ? 8 : 2;
      if (auto v = prefixed(body.substr(0, 2), base)) return *v;
      return {};  // a prefixed form that is no number, or too large: text
    }
    const bool all_digits = !body.empty() && body.find_first_not_of("0123456789") == std::string_view::npos;
    if (all_digits) {
      // Leading zeros make text: 042 is not the octal of YAML 1.1 here, nor 42.
      if (body.size() > 1 && body[0] == '0') return {};
      if (auto v = integer(negative, body, 10)) return *v;
      // Too large for 64 bits: a float, as its digits say.
    }
  }

  // Floats.
  std::string_view unsigned_part = s;
  if (!s.empty() && s[0] == '+') {
    unsigned_part.remove_prefix(1);
    if (!unsigned_part.empty() && (unsigned_part[0] == '+' || unsigned_part[0] == '-')) return {};
  }
  if (one_of(unsigned_part, {".inf", ".Inf", ".INF"})) return float_scalar(std::numeric_limits<double>::infinity());
  if (one_of(s, {"-.inf", "-.Inf", "-.INF"})) return float_scalar(-std::numeric_limits<double>::infinity());
  if (one_of(s, {".nan", ".NaN", ".NAN"})) return float_scalar(std::numeric_limits<double>::quiet_NaN());
  if (core_float_form(unsigned_part)) {
    if (auto v = parse_double(unsigned_part); v && std::isfinite(*v)) return float_scalar(*v);
  }
  return {};
}

// ---- YAML 1.1 ----

std::string without_underscores(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s)
    if (c != '_') out.push_back(c);
  return out;
}

// [-+]?[0-9][0-9_]*(:[0-5]?[0-9])+ followed by `tail` (empty, or "." and [0-9_]* for floats)
bool base60_form(std::string_view s, bool with_fraction) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  if (i >= s.size() || !is_digit(s[i])) return false;
  if (!with_fraction && s[i] == '0') return false;  // the integer form starts with 1-9
  while (i < s.size() && (is_digit(s[i]) || s[i] == '_')) ++i;
  std::size_t groups = 0;
  while (i < s.size() && s[i] == ':') {
    ++i;
    std::size_t n = 0;
    if (i < s.size() && s[i] >= '0' && s[i] <= '5' && i + 1 < s.size() && is_digit(s[i + 1])) {
      i += 2;
      n = 2;
    } else if (i < s.size() && is_digit(s[i])) {
      ++i;
      n = 1;
    }
    if (n == 0) return false;
    ++groups;
  }
  if (groups == 0) return false;
  if (!with_fraction) return i == s.size();
  if (i >= s.size() || s[i] != '.') return false;
  ++i;
  while (i < s.size() && (is_digit(s[i]) || s[i] == '_')) ++i;
  return i == s.size();
}

double base60_value(std::string_view s) {
  std::string clean = without_underscores(s);
  double sign = 1;
  std::string_view v = clean;
  if (!v.empty() && (v[0] == '+' || v[0] == '-')) {
    if (v[0] == '-') sign = -1;
    v.remove_prefix(1);
  }
  double total = 0;
  std::size_t start = 0;
  while (true) {
    std::size_t colon = v.find(':', start);
    std::string_view part = v.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start);
    total = total * 60 + parse_double(part).value_or(0);
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  return sign * total;
}

// [-+]?[0-9][0-9_]*\.[0-9_]*([eE][-+][0-9]+)?  or  \.[0-9][0-9_]*([eE][-+][0-9]+)?
bool yaml11_float_form(std::string_view s) {
  std::size_t i = 0;
  bool leading_dot = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  if (i < s.size() && is_digit(s[i])) {
    while (i < s.size() && (is_digit(s[i]) || s[i] == '_')) ++i;
    if (i >= s.size() || s[i] != '.') return false;
    ++i;
    while (i < s.size() && (is_digit(s[i]) || s[i] == '_')) ++i;
  } else {
    if (i != 0 || i >= s.size() || s[i] != '.') return false;  // the dot form takes no sign
    leading_dot = true;
    ++i;
    if (i >= s.size() || !is_digit(s[i])) return false;
    while (i < s.size() && (is_digit(s[i]) || s[i] == '_')) ++i;
  }
  (void)leading_dot;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i >= s.size() || (s[i] != '+' && s[i] != '-')) return false;
    ++i;
    std::size_t digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++digits;
    if (digits == 0) return false;
  }
  return i == s.size();
}

bool chars_in(std::string_view s, std::string_view allowed) {
  return !s.empty() && s.find_first_not_of(allowed) == std::string_view::npos;
}

Scalar resolve_yaml11(std::string_view s) {
  if (one_of(s, {"", "~", "null", "Null", "NULL"})) return null_scalar();
  if (one_of(s, {"yes", "Yes", "YES", "true", "True", "TRUE", "on", "On", "ON"})) return bool_scalar(true);
  if (one_of(s, {"no", "No", "NO", "false", "False", "FALSE", "off", "Off", "OFF"})) return bool_scalar(false);

  // Integers.
  std::string_view body = s;
  bool negative = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  std::optional<Scalar> as_int;
  bool int_form = false;
  if (body.size() > 2 && body.substr(0, 2) == "0b" && chars_in(body.substr(2), "01_")) {
    int_form = true;
    as_int = integer(negative, without_underscores(body.substr(2)), 2);
  } else if (body.size() > 2 && body.substr(0, 2) == "0x" && chars_in(body.substr(2), "0123456789abcdefABCDEF_")) {
    int_form = true;
    as_int = integer(negative, without_underscores(body.substr(2)), 16);
  } else if (body.size() > 1 && body[0] == '0' && chars_in(body.substr(1), "01234567_")) {
    int_form = true;
    as_int = integer(negative, without_underscores(body.substr(1)), 8);
    if (!as_int && without_underscores(body.substr(1)).empty()) as_int = integer(negative, "0", 10);
  } else if (body == "0" || (!body.empty() && body[0] >= '1' && body[0] <= '9' && chars_in(body, "0123456789_"))) {
    int_form = true;
    as_int = integer(negative, without_underscores(body), 10);
    if (!as_int) return float_scalar(parse_double(std::string(negative ? "-" : "") + without_underscores(body)).value_or(0));
  } else if (base60_form(s, false)) {
    int_form = true;
    const double v = base60_value(s);
    if (std::fabs(v) < 9.2e18) {
      Scalar r;
      if (v < 0) {
        r.type = Type::Int;
        r.i = static_cast<std::int64_t>(v);
      } else {
        r.type = Type::UInt;
        r.u = static_cast<std::uint64_t>(v);
      }
      return r;
    }
    return float_scalar(v);
  }
  if (int_form) {
    if (as_int) return *as_int;
    return {};
  }

  // Floats.
  if (one_of(s, {".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF"}))
    return float_scalar(std::numeric_limits<double>::infinity());
  if (one_of(s, {"-.inf", "-.Inf", "-.INF"})) return float_scalar(-std::numeric_limits<double>::infinity());
  if (one_of(s, {".nan", ".NaN", ".NAN"})) return float_scalar(std::numeric_limits<double>::quiet_NaN());
  if (base60_form(s, true)) return float_scalar(base60_value(s));
  if (yaml11_float_form(s)) {
    std::string clean = without_underscores(s);
    if (!clean.empty() && clean[0] == '+') clean.erase(0, 1);
    if (clean.back() == '.') clean.push_back('0');
    if (auto v = parse_double(clean)) return float_scalar(*v);
  }
  return {};
}

constexpr std::string_view core_tag = "tag:yaml.org,2002:";

}  // namespace

Scalar resolve_plain(std::string_view text, Schema schema) {
  return schema == Schema::Core ? resolve_core(text) : resolve_yaml11(text);
}

Scalar resolve(const Node& n, Schema schema) {
  if (n.tag.size() > core_tag.size() && n.tag.compare(0, core_tag.size(), core_tag) == 0) {
    const std::string_view t = std::string_view(n.tag).substr(core_tag.size());
    if (t == "str") return {};
    const Scalar s = resolve_plain(n.value, schema);
    const bool fits = (t == "null" && s.type == Type::Null) || (t == "bool" && s.type == Type::Bool) ||
                      (t == "int" && (s.type == Type::UInt || s.type == Type::Int)) ||
                      (t == "float" && (s.type == Type::Float || s.type == Type::UInt || s.type == Type::Int));
    if (!fits) return {};
    if (t == "float" && s.type == Type::UInt) return float_scalar(static_cast<double>(s.u));
    if (t == "float" && s.type == Type::Int) return float_scalar(static_cast<double>(s.i));
    return s;
  }
  if (n.style != ScalarStyle::Plain) return {};
  return resolve_plain(n.value, schema);
}

json::Value to_value(const Document& doc, const Node& n, Schema schema) {
  switch (n.kind) {
    case NodeKind::Scalar: {
      const Scalar s = resolve(n, schema);
      switch (s.type) {
        case Type::Null: return json::Value();
        case Type::Bool: return json::Value(s.b);
        case Type::UInt: return json::Value(s.u);
        case Type::Int: return json::Value(s.i);
        case Type::Float: return json::Value(s.f);
        case Type::String: return json::Value(std::string_view(n.value));
      }
      return json::Value();
    }
    case NodeKind::Sequence: {
      json::Value a = json::Value::array();
      for (const Link& l : doc.children(n)) a.push(to_value(doc, doc.node(l.node), schema));
      return a;
    }
    case NodeKind::Mapping: {
      json::Value o = json::Value::object();
      auto links = doc.children(n);
      for (std::size_t i = 0; i + 1 < links.size(); i += 2) {
        const Node& k = doc.node(links[i].node);
        o.set(k.kind == NodeKind::Scalar ? k.value : std::string(), to_value(doc, doc.node(links[i + 1].node), schema));
      }
      return o;
    }
  }
  return json::Value();
}

namespace {

bool to_value_bounded(const Document& doc, const Node& n, Schema schema, std::size_t& budget, json::Value& out) {
  if (budget == 0) return false;
  --budget;
  switch (n.kind) {
    case NodeKind::Scalar: out = to_value(doc, n, schema); return true;
    case NodeKind::Sequence: {
      out = json::Value::array();
      for (const Link& l : doc.children(n)) {
        json::Value item;
        if (!to_value_bounded(doc, doc.node(l.node), schema, budget, item)) return false;
        out.push(std::move(item));
      }
      return true;
    }
    case NodeKind::Mapping: {
      out = json::Value::object();
      auto links = doc.children(n);
      for (std::size_t i = 0; i + 1 < links.size(); i += 2) {
        const Node& k = doc.node(links[i].node);
        json::Value v;
        if (!to_value_bounded(doc, doc.node(links[i + 1].node), schema, budget, v)) return false;
        out.set(k.kind == NodeKind::Scalar ? k.value : std::string(), std::move(v));
      }
      return true;
    }
  }
  return true;
}

}  // namespace

std::expected<json::Value, Error> to_value_limited(const Document& doc, const Node& n, Schema schema) {
  std::size_t budget = kAliasFactor * (doc.event_count() ? doc.event_count() : 1);
  json::Value out;
  if (!to_value_bounded(doc, n, schema, budget, out)) return std::unexpected(Error{"repetition limit exceeded"});
  return out;
}

}  // namespace yaml
