/*
 * Rewrites JSON text in one fixed form, so that documents differing only in spacing, member order,
 * escapes or Unicode composition give the same bytes. The raw text is scanned for floats, Reader
 * then builds a tree of values, and Writer prints that tree without spaces and with sorted keys.
 * The first error ends the work. Reader and Writer share a convention: a step that returns false
 * has already stored its error, which the caller then takes.
 */
#include "q9lib/srcoftruth-canonical/canonical.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <utf8proc.h>

#include "text/text.h"

namespace srcoftruth_canonical {

// Only the duplicate key is quoted and escaped; the other details are appended as they are.
std::string CanonError::text() const {
  switch (kind_) {
    case Kind::FloatNotAllowed: return "floats are not permitted in canonical JSON: " + detail_;
    case Kind::InvalidTimestamp: return "invalid timestamp string: " + detail_;
    case Kind::DuplicateKey: return "duplicate object key: " + text::quote_debug(detail_);
    case Kind::JsonParse: return "JSON parse error: " + detail_;
  }
  return detail_;
}

namespace {

using K = CanonError::Kind;
// The outermost container has depth 1, so 127 nested levels are accepted and the next is refused.
// The limit bounds the recursion of Writer as well, since it walks the same tree.
constexpr int kMaxDepth = 127;

// Declared ahead because the map type names it before its definition.
struct Value;
using Object = std::map<std::string, Value>;  // std::string orders by unsigned bytes
// Integers stay text from input to output, so a large one loses no digits to a numeric type.
struct Literal {
  std::string text;  // null, true, false or an integer's decimal text
};
// Separate from Literal so that the string "null" and the bare word null stay distinct, and only
// the string is quoted and escaped.
struct String {
  std::string text;
};
struct Value {
  std::variant<Literal, String, std::vector<Value>, Object> v;
};

// Wider than the number grammar on purpose of the scan: "1.2.3" is taken whole as one token. The
// caller starts only on a digit or a minus, so the letter e in a word such as true is not mistaken
// for a number.
bool is_number_byte(unsigned char c) {
  return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' || c == 'e' || c == 'E';
}

// Step 1: the first decimal or exponent number in the raw text, strings skipped.
std::optional<std::string> first_float_token(std::string_view in) {
  std::size_t i = 0;
  while (i < in.size()) {
    const auto c = static_cast<unsigned char>(in[i]);
    if (c == '"') {
      ++i;
      while (i < in.size() && in[i] != '"') i += in[i] == '\\' ? 2 : 1;
      // An unterminated string ends the scan with no float found; Reader then reports the syntax
      // error.
      if (i >= in.size()) return std::nullopt;
      ++i;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      std::size_t j = i;
      while (j < in.size() && is_number_byte(static_cast<unsigned char>(in[j]))) ++j;
      const std::string_view token = in.substr(i, j - i);
      // A dot or an exponent is enough, whatever the value: "1.0" and "1e5" are both refused.
      if (token.find_first_of(".eE") != std::string_view::npos) return std::string(token);
      i = j;
    } else {
      ++i;
    }
  }
  return std::nullopt;
}

// The nearest double of an out-of-range integer, in plain decimal: its shortest digits padded
// with zeros up to the units place.
std::optional<std::string> plain_double(std::string_view token) {
  // The view need not end in a zero byte, which strtod requires, hence the copy.
  const double d = std::strtod(std::string(token).c_str(), nullptr);
  if (!std::isfinite(d)) return std::nullopt;
  char buf[64];
  // The shortest form keeps only digits that matter: 18446744073709551616 gives
  // 1.8446744073709552e+19. Its 17 digits are then padded with three zeros to 20, giving
  // 18446744073709552000.
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  const std::size_t e = sci.find('e');
  std::string digits;
  bool negative = false;
  for (char c : sci.substr(0, e)) {
    if (c == '-') negative = true;
    else if (c != '.') digits.push_back(c);
  }
  const int exponent = std::atoi(std::string(sci.substr(e + 1)).c_str());
  // Out-of-range integers have at least 20 digits, so the exponent exceeds the digit count.
  if (exponent + 1 > static_cast<int>(digits.size())) digits.append(static_cast<std::size_t>(exponent + 1) - digits.size(), '0');
  return (negative ? "-" : "") + digits;
}

// Composes characters, so "e" followed by U+0301 becomes the single U+00E9. The length is passed
// explicitly, so a zero character inside the text does not cut it short.
std::string nfc(std::string_view s) {
  utf8proc_uint8_t* out = nullptr;
  const auto n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(s.data()),
                              static_cast<utf8proc_ssize_t>(s.size()), &out, static_cast<utf8proc_option_t>(UTF8PROC_COMPOSE | UTF8PROC_STABLE));
  if (n < 0) return std::string(s);  // cannot happen: the reader only passes well-formed text
  std::string result(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
  // utf8proc allocates the buffer with malloc, so it is released with free after the copy.
  std::free(out);
  return result;
}

// Recursive descent over the text, where p_ is the next unread byte. The parsing methods return
// false only after setting err_, which lets document() dereference it unchecked. A new failure
// path must keep to that.
class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}

  std::expected<Value, CanonError> document() {
    skip_ws();
    Value v;
    if (!value(v, 0)) return std::unexpected(std::move(*err_));
    skip_ws();
    // One value makes a document; anything but whitespace after it is an error.
    if (p_ < in_.size()) {
      fail_parse("trailing characters");
      return std::unexpected(std::move(*err_));
    }
    return v;
  }

 private:
  // Derives the position from p_, so p_ must stand on the offending byte before the call. Columns
  // count bytes, not characters: "[1 2]" fails with p_ at 3 and reports column 4.
  bool fail_parse(std::string_view what) {
    std::size_t line = 1, column = 0;
    for (std::size_t i = 0; i < p_ && i < in_.size(); ++i) {
      if (in_[i] == '\n') {
        ++line;
        column = 0;
      } else {
        ++column;
      }
    }
    if (p_ < in_.size()) ++column;  // the offending byte itself
    err_ = CanonError(K::JsonParse, fmt::format("{} at line {} column {}", what, line, column));
    return false;
  }

  void skip_ws() {
    while (p_ < in_.size() && (in_[p_] == ' ' || in_[p_] == '\t' || in_[p_] == '\n' || in_[p_] == '\r')) ++p_;
  }

  // Checks just the word itself. In "nullx" the null is accepted and the caller then fails on the
  // x.
  bool literal(std::string_view word) {
    if (in_.substr(p_, word.size()) != word) return fail_parse("expected value");
    p_ += word.size();
    return true;
  }

  // Expects leading whitespace to be skipped already. Only arrays and objects raise the depth, so
  // scalars never meet the limit.
  bool value(Value& out, int depth) {
    if (p_ >= in_.size()) return fail_parse("EOF while parsing a value");
    switch (in_[p_]) {
      case 'n': out.v = Literal{"null"}; return literal("null");
      case 't': out.v = Literal{"true"}; return literal("true");
      case 'f': out.v = Literal{"false"}; return literal("false");
      case '"': {
        std::string s;
        if (!string(s)) return false;
        out.v = String{std::move(s)};
        return true;
      }
      case '[': return array(out, depth + 1);
      case '{': return object(out, depth + 1);
      default:
        if (in_[p_] == '-' || (in_[p_] >= '0' && in_[p_] <= '9')) return integer(out);
        return fail_parse("expected value");
    }
  }

  // Reads digits only, since first_float_token has already refused numbers with a fraction or an
  // exponent.
  bool integer(Value& out) {
    const std::size_t start = p_;
    const bool negative = in_[p_] == '-';
    if (negative) ++p_;
    const std::size_t digits = p_;
    while (p_ < in_.size() && in_[p_] >= '0' && in_[p_] <= '9') ++p_;
    if (p_ == digits) return fail_parse("invalid number");
    if (in_[digits] == '0' && p_ - digits > 1) {
      // Moves back to the second digit so that the error points there: "007" reports column 2.
      p_ = digits + 1;
      return fail_parse("invalid number");
    }
    std::string_view magnitude = in_.substr(digits, p_ - digits);
    const std::string_view token = in_.substr(start, p_ - start);
    // Against 2^64 - 1 and 2^63 by length, then digit by digit.
    constexpr std::string_view kMaxUnsigned = "18446744073709551615", kMinSignedMagnitude = "9223372036854775808";
    const std::string_view limit = negative ? kMinSignedMagnitude : kMaxUnsigned;
    // With equal lengths and no leading zeros, comparing text orders the numbers correctly.
    // 18446744073709551615 passes; one more does not.
    if (magnitude.size() > limit.size() || (magnitude.size() == limit.size() && magnitude > limit)) {
      auto plain = plain_double(token);
      if (!plain) return fail_parse("number out of range");  // beyond every double
      // An integer beyond 64 bits is refused as a float, and the detail shows its nearest double
      // instead of the original digits.
      err_ = CanonError(K::FloatNotAllowed, std::move(*plain));
      return false;
    }
    // "-0" is written as "0", so zero has one spelling.
    out.v = Literal{magnitude == "0" ? std::string("0") : std::string(token)};
    return true;
  }

  bool hex4(std::uint32_t& cp) {
    if (in_.size() - p_ < 4) {
      p_ = in_.size();
      return fail_parse("EOF while parsing a string");
    }
    cp = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = in_[p_];
      int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (d < 0) return fail_parse("invalid escape");
      cp = cp * 16 + static_cast<std::uint32_t>(d);
      ++p_;
    }
    return true;
  }

  // Reads keys as well as string values, so both are decoded and normalised alike.
  bool string(std::string& out) {
    ++p_;  // the opening quote
    std::string raw;
    while (true) {
      if (p_ >= in_.size()) return fail_parse("EOF while parsing a string");
      const auto c = static_cast<unsigned char>(in_[p_]);
      if (c == '"') {
        ++p_;
        break;
      }
      if (c < 0x20) return fail_parse("control character while parsing a string");
      if (c != '\\') {
        // Whole UTF-8 sequences only, so that normalisation never sees broken text.
        std::size_t n = c < 0x80 ? 1 : c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
        if (n == 0 || p_ + n > in_.size() || !text::valid_utf8(in_.substr(p_, n))) return fail_parse("invalid UTF-8 in string");
        raw.append(in_.substr(p_, n));
        p_ += n;
        continue;
      }
      ++p_;
      if (p_ >= in_.size()) return fail_parse("EOF while parsing a string");
      const char e = in_[p_++];
      switch (e) {
        case '"': raw.push_back('"'); break;
        case '\\': raw.push_back('\\'); break;
        case '/': raw.push_back('/'); break;
        case 'b': raw.push_back('\b'); break;
        case 'f': raw.push_back('\f'); break;
        case 'n': raw.push_back('\n'); break;
        case 'r': raw.push_back('\r'); break;
        case 't': raw.push_back('\t'); break;
        case 'u': {
          std::uint32_t cp = 0;
          if (!hex4(cp)) return false;
          // A low surrogate may not come first; a high one must be followed at once by an escaped
          // low one.
          if (cp >= 0xDC00 && cp <= 0xDFFF) return fail_parse("lone leading surrogate in hex escape");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (in_.substr(p_, 2) != "\\u") return fail_parse("unexpected end of hex escape");
            p_ += 2;
            std::uint32_t lo = 0;
            if (!hex4(lo)) return false;
            if (lo < 0xDC00 || lo > 0xDFFF) return fail_parse("lone leading surrogate in hex escape");
            // Each half carries ten bits: D83D and DE00 give 0x10000 + 0xF400 + 0x200, which is
            // 0x1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          }
          text::append_utf8(raw, static_cast<char32_t>(cp));
          break;
        }
        default:
          // Steps back so that the error points at the unknown letter, not past it.
          --p_;
          return fail_parse("invalid escape");
      }
    }
    // Done once the whole string is decoded, because an escaped combining mark can join the plain
    // letter before it.
    out = nfc(raw);
    return true;
  }

  bool array(Value& out, int depth) {
    if (depth > kMaxDepth) return fail_parse("recursion limit exceeded");
    ++p_;
    std::vector<Value> items;
    skip_ws();
    // The empty array is settled before the loop, where a value is always required. That is why
    // "[1,]" fails at the bracket.
    if (p_ < in_.size() && in_[p_] == ']') {
      ++p_;
      out.v = std::move(items);
      return true;
    }
    while (true) {
      skip_ws();
      Value item;
      if (!value(item, depth)) return false;
      items.push_back(std::move(item));
      skip_ws();
      if (p_ >= in_.size()) return fail_parse("EOF while parsing a list");
      if (in_[p_] == ',') {
        ++p_;
        continue;
      }
      if (in_[p_] == ']') {
        ++p_;
        break;
      }
      return fail_parse("expected `,` or `]`");
    }
    out.v = std::move(items);
    return true;
  }

  bool object(Value& out, int depth) {
    if (depth > kMaxDepth) return fail_parse("recursion limit exceeded");
    ++p_;
    Object members;
    skip_ws();
    if (p_ < in_.size() && in_[p_] == '}') {
      ++p_;
      out.v = std::move(members);
      return true;
    }
    while (true) {
      skip_ws();
      if (p_ >= in_.size()) return fail_parse("EOF while parsing an object");
      // A comma must lead to another key, so "{\"a\":1,}" fails here.
      if (in_[p_] != '"') return fail_parse("key must be a string");
      std::string key;
      if (!string(key)) return false;
      skip_ws();
      if (p_ >= in_.size()) return fail_parse("EOF while parsing an object");
      if (in_[p_] != ':') return fail_parse("expected `:`");
      ++p_;
      skip_ws();
      Value v;
      if (!value(v, depth)) return false;
      // Keys are compared after unescaping and normalising, so two spellings of the same composed
      // letter collide. The test follows the value, so an error inside the second value is
      // reported first.
      if (members.contains(key)) {
        err_ = CanonError(K::DuplicateKey, std::move(key));
        return false;
      }
      members.emplace(std::move(key), std::move(v));
      skip_ws();
      if (p_ >= in_.size()) return fail_parse("EOF while parsing an object");
      if (in_[p_] == ',') {
        ++p_;
        continue;
      }
      if (in_[p_] == '}') {
        ++p_;
        break;
      }
      return fail_parse("expected `,` or `}`");
    }
    out.v = std::move(members);
    return true;
  }

  // A view, not a copy: the text must outlive the reader.
  std::string_view in_;
  std::size_t p_ = 0;
  std::optional<CanonError> err_;
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A date-time with fractional seconds, an offset or text after the Z cannot be stored: the
// device compares times as whole-second UTC texts.
bool bad_timestamp(std::string_view s) {
  // Shorter text cannot hold the 19 characters of date and time plus one more, so it is ordinary
  // text.
  if (s.size() < 20) return false;
  for (std::size_t i = 0; i < 19; ++i) {
    // Tests the shape alone, digits and separators in place; a month of 99 is not noticed.
    const char want = i == 4 || i == 7 ? '-' : i == 10 ? 'T' : i == 13 || i == 16 ? ':' : '0';
    if (want == '0' ? !is_digit(s[i]) : s[i] != want) return false;
  }
  const char b = s[19];
  if (b != '+' && b != '-' && b != '.' && b != 'Z') return false;
  // "2024-05-01T10:30:00Z" passes, while "2024-05-01T10:30:00.5Z" and "2024-05-01T10:30:00+02:00"
  // are refused.
  return !(b == 'Z' && s.back() == 'Z');
}

// Appends to one buffer while walking the tree. After a failure the buffer holds a partial text,
// so take() is meant for a successful write only.
class Writer {
 public:
  explicit Writer(std::size_t reserve) { out_.reserve(reserve); }

  bool write(const Value& v) {
    if (const auto* lit = std::get_if<Literal>(&v.v)) {
      out_ += lit->text;
    } else if (const auto* s = std::get_if<String>(&v.v)) {
      return string(s->text);
    } else if (const auto* items = std::get_if<std::vector<Value>>(&v.v)) {
      out_.push_back('[');
      for (std::size_t i = 0; i < items->size(); ++i) {
        if (i) out_.push_back(',');
        if (!write((*items)[i])) return false;
      }
      out_.push_back(']');
    } else {
      const auto& members = std::get<Object>(v.v);
      out_.push_back('{');
      bool first = true;
      // The map iterates in key order, so the order in the input leaves no trace.
      for (const auto& [key, value] : members) {
        if (!first) out_.push_back(',');
        first = false;
        // Keys go through the same timestamp test and escaping as values.
        if (!string(key)) return false;
        out_.push_back(':');
        if (!write(value)) return false;
      }
      out_.push_back('}');
    }
    return true;
  }

  std::string take() { return std::move(out_); }
  std::optional<CanonError> err;

 private:
  bool string(const std::string& s) {
    if (bad_timestamp(s)) {
      err = CanonError(K::InvalidTimestamp, s);
      return false;
    }
    out_.push_back('"');
    for (unsigned char c : s) {
      switch (c) {
        case '\b': out_ += "\\b"; break;
        case '\t': out_ += "\\t"; break;
        case '\n': out_ += "\\n"; break;
        case '\f': out_ += "\\f"; break;
        case '\r': out_ += "\\r"; break;
        case '"': out_ += "\\\""; break;
        case '\\': out_ += "\\\\"; break;
        default:
          if (c < 0x20 || c == 0x7F) out_ += fmt::format("\\u{:04x}", c);
          else out_.push_back(static_cast<char>(c));
      }
    }
    out_.push_back('"');
    return true;
  }

  std::string out_;
};

}  // namespace

std::expected<std::string, CanonError> canonicalize(std::string_view input) {
  // The scan runs before parsing, so a float is reported even when the text also has a syntax
  // error ahead of it.
  if (auto token = first_float_token(input)) return std::unexpected(CanonError(K::FloatNotAllowed, std::move(*token)));
  auto value = Reader(input).document();
  if (!value) return std::unexpected(std::move(value.error()));
  // The input size is a starting estimate; the buffer grows if escapes make the result longer.
  Writer writer(input.size());
  if (!writer.write(*value)) return std::unexpected(std::move(*writer.err));
  return writer.take();
}

}  // namespace srcoftruth_canonical
