/*
 * Reads JSON text in one forward pass, either into a Value tree or piece by piece for a caller
 * that knows what it expects. A caller peeks at the next token, then calls the matching read or
 * begin method; arrays and objects are walked with next_element or next_key and object_colon until
 * more is false. The first error is kept and makes later reads return false, so callers just pass
 * false upwards. The position, the nesting depth and a flag per open container are shared by all
 * methods. Strings come back as views, which may point into a scratch buffer that the next string
 * overwrites.
 */
#include "json/reader.h"

#include "json/document.h"
#include "json/reader_internal.h"

#include "text/text.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <numeric>
#include <unordered_map>

namespace json {
namespace {

// The tests compare these texts word for word, together with the position.
constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kExpectedColon = "expected `:`";
constexpr std::string_view kListCommaOrEnd = "expected `,` or `]`";
constexpr std::string_view kObjectCommaOrEnd = "expected `,` or `}`";
constexpr std::string_view kExpectedIdent = "expected ident";
constexpr std::string_view kInvalidEscape = "invalid escape";
constexpr std::string_view kInvalidNumber = "invalid number";
constexpr std::string_view kOutOfRange = "number out of range";
constexpr std::string_view kInvalidCodePoint = "invalid unicode code point";
constexpr std::string_view kControl = "control character (\\u0000-\\u001F) found while parsing a string";
constexpr std::string_view kKeyString = "key must be a string";
constexpr std::string_view kLoneSurrogate = "lone leading surrogate in hex escape";
constexpr std::string_view kEndOfHex = "unexpected end of hex escape";
constexpr std::string_view kTrailingComma = "trailing comma";


// Length of the valid UTF-8 sequence starting at p (lead byte >= 0x80), or 0 when invalid.
[[gnu::always_inline]] inline std::size_t utf8_sequence(const unsigned char* p, const unsigned char* end) {
  // The lead byte gives the length and the smallest code point that needs that length. C0 and C1
  // could only begin overlong forms, and F5 and above only code points past U+10FFFF, so none of
  // them is accepted.
  unsigned char c = p[0];
  std::size_t n;
  std::uint32_t min;
  std::uint32_t cp;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2, min = 0x80, cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, min = 0x800, cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, min = 0x10000, cp = c & 0x07;
  } else {
    return 0;
  }
  // The length is checked before any later byte is read, so a sequence cut off by the end of the
  // input is refused without reading past it.
  if (static_cast<std::size_t>(end - p) < n) return 0;
  for (std::size_t i = 1; i < n; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (p[i] & 0x3F);
  }
  // Refuses what the lead byte alone lets through: E0 80 80 decodes to 0, below 0x800, and ED A0
  // 80 decodes to the surrogate U+D800.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}



// Gives -1 for a byte that is not a hex digit, which callers must check before using the result as
// four bits.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}


std::string describe_number(const Number& n) {
  switch (n.kind) {
    case Kind::UInt: return describe::integer(static_cast<unsigned __int128>(n.u));
    case Kind::Int: return describe::integer(static_cast<__int128>(n.i));
    default: return describe::floating(n.f);
  }
}

}  // namespace

// ---- errors ----

bool TextReader::fail_at(std::string msg, const char* at) {
  // The first error wins: failures that callers meet on the way out cannot overwrite its text or
  // position. The result is always false, so a caller can fail and return in one statement.
  if (failed_) return false;
  failed_ = true;
  err_.message = std::move(msg);
  err_.line = 1;
  const char* line_start = begin_;
  // Lines are counted only now, by going over the input again from its start, so reading without
  // errors pays nothing for positions.
  for (const char* q = begin_; q < at; ++q) {
    if (*q == '\n') {
      ++err_.line;
      line_start = q + 1;
    }
  }
  err_.column = static_cast<std::size_t>(at - line_start);
  return false;
}

// Reports at p_ itself, for errors found after a token has been consumed: "1e400" gives column 5,
// its last byte.
bool TextReader::fail(std::string msg) { return fail_at(std::move(msg), p_); }

// Points one past the current byte, which makes the column count from 1: in "01" p_ is at offset 1
// and the column is 2. At the end of the input it stays at the end.
bool TextReader::fail_syntax(std::string_view msg) {
  return fail_at(std::string(msg), std::min(p_ + 1, end_));
}

// ---- scalars ----

Tok TextReader::peek() {
  skip_ws();
  // Invalid stands for the end of the input as well as for a bad byte, so callers compare p_ with
  // end_ to pick the error.
  if (p_ == end_) return Tok::Invalid;
  switch (*p_) {
    // Only the first byte is looked at, and it is not consumed. "nul" is still taken as Null here
    // and fails later in literal.
    case 'n': return Tok::Null;
    case 't': return Tok::True;
    case 'f': return Tok::False;
    case '"': return Tok::String;
    case '[': return Tok::Array;
    case '{': return Tok::Object;
    case '-':
    case '0' ... '9': return Tok::Number;
    default: return Tok::Invalid;
  }
}

bool TextReader::literal(std::string_view word) {
  // The first byte has been peeked; the rest must follow.
  ++p_;
  // Stops at the first byte that differs, so "tru e" is reported at column 4, while input that
  // ends early gets the end-of-input error.
  for (std::size_t i = 1; i < word.size(); ++i) {
    if (p_ == end_) return fail_syntax(kEofValue);
    if (*p_ != word[i]) return fail_syntax(kExpectedIdent);
    ++p_;
  }
  return true;
}

bool TextReader::read_null() {
  if (failed_) return false;
  skip_ws();
  return literal("null");
}

bool TextReader::read_bool(bool& out) {
  if (failed_) return false;
  skip_ws();
  // Needs a peek that gave True or False: the first byte alone decides, and anything but 't' is
  // taken as false.
  out = *p_ == 't';
  return literal(out ? "true" : "false");
}

// Checks the grammar and builds the value in one pass, then picks the cheapest conversion that is
// still exact: the gathered integer, one multiplication or division by a power of ten, or a full
// conversion of the text.
bool TextReader::read_number(Number& out) {
  if (failed_) return false;
  skip_ws();
  const char* start = p_;
  bool negative = false;
  if (p_ < end_ && *p_ == '-') {
    negative = true;
    ++p_;
  }
  if (p_ == end_) return fail_syntax(kEofValue);
  // The digits are gathered while they are checked: up to 19 of them always fit in 64 bits, which
  // gives every common integer and short decimal its value without a second pass.
  std::uint64_t mantissa = 0;
  int digits = 0;
  bool many_digits = false;
  // Digits past the nineteenth are dropped from the mantissa but set many_digits, and from then on
  // the mantissa must not be used as the value.
  auto take = [&](char c) {
    if (digits < 19) {
      mantissa = mantissa * 10 + static_cast<unsigned>(c - '0');
      ++digits;
    } else {
      many_digits = true;
    }
  };
  if (*p_ == '0') {
    ++p_;
    // Leading zeros are not allowed, so another digit after a first 0 is an error at that digit.
    if (p_ < end_ && is_digit(*p_)) return fail_syntax(kInvalidNumber);
  } else if (*p_ >= '1' && *p_ <= '9') {
    while (p_ < end_ && is_digit(*p_)) take(*p_++);
  } else {
    return fail_syntax(kInvalidNumber);
  }
  bool is_float = false;
  int fraction_digits = 0;
  if (p_ < end_ && *p_ == '.') {
    is_float = true;
    ++p_;
    if (p_ == end_) return fail_syntax(kEofValue);
    if (!is_digit(*p_)) return fail_syntax(kInvalidNumber);
    while (p_ < end_ && is_digit(*p_)) {
      take(*p_++);
      // Counts every fraction digit, even those the mantissa no longer takes.
      ++fraction_digits;
    }
  }
  int exponent = 0;
  if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
    is_float = true;
    ++p_;
    // Where p_ stopped tells the two errors apart: "1e" ran out of input, while "1e+x" met a wrong
    // byte.
    if (!read_exponent(p_, end_, exponent)) return fail_syntax(p_ == end_ ? kEofValue : kInvalidNumber);
  }
  out.raw = std::string_view(start, static_cast<std::size_t>(p_ - start));
  if (!is_float) {
    if (!many_digits) {
      if (!negative) {
        out.kind = Kind::UInt;
        out.u = mantissa;
        return true;
      }
      if (mantissa == 0) {  // "-0" is the float negative zero, as in other readers
        out.kind = Kind::Float;
        out.f = -0.0;
        return true;
      }
      // Negative numbers reach one further than positive ones: 9223372036854775808 fits only with
      // a minus sign.
      if (mantissa <= static_cast<std::uint64_t>(INT64_MAX) + 1) {
        out.kind = Kind::Int;
        // The subtraction is unsigned, where wrapping is defined. For 2^63 it gives the bit
        // pattern of the lowest signed value, which could not be reached by negating a signed
        // number.
        out.i = static_cast<std::int64_t>(0 - mantissa);
        return true;
      }
    } else if (!negative) {
      // Twenty digits may still fit in 64 bits.
      std::uint64_t v = 0;
      // from_chars reports overflow instead of wrapping: 18446744073709551615 is taken here, and
      // one more falls through to the float conversion.
      if (std::from_chars(start, p_, v).ec == std::errc()) {
        out.kind = Kind::UInt;
        out.u = v;
        return true;
      }
    }
    // Too large for 64 bits: read as a float.
  }
  // Exact without rounding twice: a mantissa below 2^53 and a power of ten up to 1e22 are both
  // exact doubles, so one multiplication or division rounds once, as a full conversion would.
  const int scale = exponent - fraction_digits;
  if (!many_digits && mantissa <= (1ull << 53) && scale >= -22 && scale <= 22) {
    double d = static_cast<double>(mantissa);
    // Negative scales divide, because 10^-5 and its like are not exact doubles and multiplying by
    // them would round twice.
    d = scale < 0 ? d / kExactPow10[-scale] : d * kExactPow10[scale];
    out.kind = Kind::Float;
    // The sign is put on last, so "-0.0" keeps it although its mantissa is 0.
    out.f = negative ? -d : d;
    return true;
  }
  double d = 0;
  auto r = std::from_chars(start, p_, d);
  // This code covers numbers too small as well as too large. strtod tells them apart: too large
  // gives infinity and is an error, too small gives zero or a subnormal and is accepted.
  if (r.ec == std::errc::result_out_of_range) {
    // strtod needs a terminating null, which a view into the input does not have.
    std::string copy(out.raw);
    errno = 0;
    d = std::strtod(copy.c_str(), nullptr);
    if (d == HUGE_VAL || d == -HUGE_VAL) return fail(std::string(kOutOfRange));
  }
  out.kind = Kind::Float;
  out.f = d;
  return true;
}

// Without escapes the result is a view into the input and nothing is copied. With the first escape
// the text is built in scratch and the result points there, so it holds only until scratch is used
// again.
bool TextReader::scan_string(std::string_view& out, std::string& scratch) {
  // At the opening quote.
  ++p_;
  // Start of the stretch that has not been copied to scratch yet.
  const char* run = p_;
  bool copied = false;
  for (;;) {
    // Plain ASCII goes eight bytes at a time: stop at a quote, a backslash, a control character
    // or a byte that starts a multi-byte letter.
    while (end_ - p_ >= 8) {
      std::uint64_t w;
      // memcpy reads the eight bytes wherever p_ stands, without needing it to be aligned.
      std::memcpy(&w, p_, 8);
      constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
      auto has_zero = [&](std::uint64_t x) { return (x - ones) & ~x & highs; };
      // Each term flags the top bit of a byte that ends the plain run: high bit set, below 0x20, a
      // quote, or a backslash. XOR with a repeated character turns the bytes equal to it into
      // zero.
      const std::uint64_t special = (w & highs) | ((w - ones * 0x20) & ~w & highs) | has_zero(w ^ (ones * '"')) |
                                    has_zero(w ^ (ones * '\\'));
      // With ab" at the start the quote is byte 2, so the lowest flag is bit 23, and 23 / 8 moves
      // p_ on by 2. This relies on the first byte in memory being the lowest in the word.
      if (special != 0) {
        // The lowest flagged byte is exact (a borrow only flags bytes above it).
        p_ += __builtin_ctzll(special) / 8;
        break;
      }
      p_ += 8;
    }
    if (p_ == end_) return fail_syntax(kEofString);
    unsigned char c = static_cast<unsigned char>(*p_);
    if (c == '"') {
      if (copied) {
        scratch.append(run, p_);
        out = scratch;
      } else {
        out = std::string_view(run, static_cast<std::size_t>(p_ - run));
      }
      ++p_;
      return true;
    }
    if (c < 0x20) return fail_syntax(kControl);
    // Reached for the last bytes of the input, when fewer than eight are left.
    if (c < 0x80 && c != '\\') {
      ++p_;
      continue;
    }
    if (c >= 0x80) {
      std::size_t n = utf8_sequence(reinterpret_cast<const unsigned char*>(p_),
                                    reinterpret_cast<const unsigned char*>(end_));
      // On a bad sequence p_ still stands at its first byte, so the error points there and not at
      // the byte that broke it.
      if (n == 0) return fail_syntax(kInvalidCodePoint);
      p_ += n;
      continue;
    }
    // An escape.
    if (!copied) {
      // Scratch is cleared only at the first escape, since strings without one never use it.
      scratch.clear();
      copied = true;
    }
    // Copies the plain text before the backslash; after the escape run starts anew behind it.
    scratch.append(run, p_);
    ++p_;
    if (p_ == end_) return fail_syntax(kEofString);
    char e = *p_++;
    switch (e) {
      case '"': scratch.push_back('"'); break;
      case '\\': scratch.push_back('\\'); break;
      case '/': scratch.push_back('/'); break;
      case 'b': scratch.push_back('\b'); break;
      case 'f': scratch.push_back('\f'); break;
      case 'n': scratch.push_back('\n'); break;
      case 'r': scratch.push_back('\r'); break;
      case 't': scratch.push_back('\t'); break;
      case 'u': {
        // On a wrong digit p_ stays on it, so the error points at that digit.
        auto hex4 = [&](std::uint32_t& cp) {
          cp = 0;
          for (int i = 0; i < 4; ++i) {
            if (p_ == end_) return fail_syntax(kEofString);
            int h = hex_value(*p_);
            if (h < 0) return fail_syntax(kInvalidEscape);
            cp = (cp << 4) | static_cast<std::uint32_t>(h);
            ++p_;
          }
          return true;
        };
        std::uint32_t cp;
        if (!hex4(cp)) return false;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return fail_syntax(kLoneSurrogate);
          p_ += 2;
          std::uint32_t lo;
          if (!hex4(lo)) return false;
          if (lo < 0xDC00 || lo > 0xDFFF) return fail_syntax(kLoneSurrogate);
          cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
          return fail_syntax(kEndOfHex);
        }
        text::append_utf8(scratch, cp);
        break;
      }
      default:
        // Steps back onto the letter after the backslash, so the error in "a\qb" is at the q,
        // column 4.
        --p_;
        return fail_syntax(kInvalidEscape);
    }
    run = p_;
  }
}

// The view holds only as long as both the input and the given scratch stay unchanged.
bool TextReader::read_string_view(std::string_view& out, std::string& scratch) {
  if (failed_) return false;
  skip_ws();
  return scan_string(out, scratch);
}

bool TextReader::read_string(std::string& out) {
  std::string_view v;
  if (!read_string_view(v, scratch_)) return false;
  // Copies out of the input or scratch_, so the caller's string outlasts later reads.
  out.assign(v);
  return true;
}

// Still checks escapes and UTF-8, so a skipped string must be as well-formed as one that is read.
// It expects p_ at the quote, where peek leaves it.
bool TextReader::skip_string() {
  std::string_view ignored;
  return scan_string(ignored, scratch_);
}

// ---- containers ----

bool TextReader::enter() {
  // The count is not taken back on failure, as nothing more is read after an error.
  if (++depth_ > max_depth_) return fail_syntax(message::recursion_limit);
  return true;
}

// Does not check which bracket it steps over; callers must have peeked at an array or object
// first.
bool TextReader::open_container() {
  if (failed_) return false;
  skip_ws();
  // Depth is checked before p_ moves, so the error points at the bracket that goes too deep.
  if (!enter()) return false;
  ++p_;
  // One flag per open container, set until its first element or key has been asked for.
  first_.push_back(1);
  return true;
}

void TextReader::close_container() {
  ++p_;
  first_.pop_back();
  leave();
}

// Refuses a closing bracket right after the comma and points at the bracket: column 4 in "[1,]".
// At the end of the input it succeeds, and whatever reads next reports the missing text.
bool TextReader::past_comma(char close) {
  ++p_;
  skip_ws();
  if (p_ < end_ && *p_ == close) return fail_syntax(kTrailingComma);
  return true;
}

bool TextReader::begin_array() { return open_container(); }

// A false result means failure; the normal end is true with more set to false, and the array is
// then already closed. After more is true the caller must consume exactly one value before calling
// again.
bool TextReader::next_element(bool& more) {
  if (failed_) return false;
  skip_ws();
  if (p_ == end_) return fail_syntax(kEofList);
  if (first_.back()) {
    first_.back() = 0;
    if (*p_ == ']') {
      close_container();
      more = false;
      return true;
    }
    more = true;
    return true;
  }
  if (*p_ == ',') {
    if (!past_comma(']')) return false;
    more = true;
    return true;
  }
  if (*p_ == ']') {
    close_container();
    more = false;
    return true;
  }
  return fail_syntax(kListCommaOrEnd);
}

// For callers that read a known number of elements themselves instead of using next_element.
// Anything but the closing bracket is an error, with "[1,]" still reported as a trailing comma.
bool TextReader::end_fixed_array() {
  if (failed_) return false;
  skip_ws();
  if (p_ == end_) return fail_syntax(kEofList);
  if (*p_ == ']') {
    close_container();
    return true;
  }
  if (*p_ == ',' && !past_comma(']')) return false;
  return fail_syntax(message::trailing_characters);
}

bool TextReader::begin_object() { return open_container(); }

bool TextReader::expect_key_start() {
  if (p_ == end_) return fail_syntax(kEofObject);
  if (*p_ != '"') return fail_syntax(kKeyString);
  return true;
}

// Works like next_element, but also reads the name. The key may point into scratch_, so a caller
// that needs it after reading another string has to copy it first.
bool TextReader::next_key(bool& more, std::string_view& key) {
  if (failed_) return false;
  skip_ws();
  if (p_ == end_) return fail_syntax(kEofObject);
  if (first_.back()) {
    first_.back() = 0;
    if (*p_ == '}') {
      close_container();
      more = false;
      return true;
    }
  } else if (*p_ == ',') {
    if (!past_comma('}')) return false;
  } else if (*p_ == '}') {
    close_container();
    more = false;
    return true;
  } else {
    return fail_syntax(kObjectCommaOrEnd);
  }
  if (!expect_key_start()) return false;
  more = true;
  return scan_string(key, scratch_);
}

bool TextReader::object_colon() {
  if (failed_) return false;
  skip_ws();
  if (p_ == end_) return fail_syntax(kEofObject);
  if (*p_ != ':') return fail_syntax(kExpectedColon);
  ++p_;
  return true;
}

// ---- whole values ----

bool TextReader::skip_value() {
  // Values are read in full and thrown away, so a syntax error inside a skipped part is still
  // found, and the nesting limit holds there too.
  Number n;
  bool b;
  switch (peek()) {
    case Tok::Null: return read_null();
    case Tok::True:
    case Tok::False: return read_bool(b);
    case Tok::Number: return read_number(n);
    case Tok::String: return skip_string();
    case Tok::Array: {
      if (!begin_array()) return false;
      bool more;
      while (next_element(more) && more)
        if (!skip_value()) return false;
      // The loop ends both at the closing bracket and on an error; the flag tells which it was.
      return !failed_;
    }
    case Tok::Object: {
      if (!begin_object()) return false;
      bool more;
      std::string_view k;
      while (next_key(more, k) && more)
        if (!object_colon() || !skip_value()) return false;
      return !failed_;
    }
    case Tok::Invalid: break;
  }
  if (p_ == end_) return fail_syntax(kEofValue);
  return fail_syntax(message::expected_value);
}

namespace {

// A member name given twice keeps its first place and takes the later value.
void merge_duplicate_keys(Object& obj) {
  const std::size_t n = obj.size();
  if (n < 2) return;
  // Stays empty until the first duplicate turns up, so objects without any allocate nothing here
  // and are not moved.
  std::vector<char> drop;
  auto merge = [&](std::size_t first, std::size_t later) {
    if (drop.empty()) drop.assign(n, 0);
    obj[first].second = std::move(obj[later].second);
    drop[later] = 1;
  };
  // Up to 16 members need at most 120 comparisons and no table; larger objects use a hash map, so
  // the work does not grow with the square of their size.
  if (n <= 16) {
    // Dropped members are skipped as targets, so a third "a" also lands in the first one's place.
    for (std::size_t i = 1; i < n; ++i)
      for (std::size_t j = 0; j < i; ++j)
        if ((drop.empty() || !drop[j]) && obj[j].first == obj[i].first) {
          merge(j, i);
          break;
        }
  } else {
    // The keys are views of the names inside obj. Until the compaction below only values are
    // moved, so the views stay valid while the map is in use.
    std::unordered_map<std::string_view, std::size_t> first;
    first.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      auto [at, fresh] = first.try_emplace(obj[i].first, i);
      if (!fresh) merge(at->second, i);
    }
  }
  if (drop.empty()) return;
  // Closes the gaps in order. With a, b, a the third is dropped and w ends at 2; the check for w
  // != i keeps a member from being moved onto itself.
  std::size_t w = 0;
  for (std::size_t i = 0; i < n; ++i)
    if (!drop[i]) {
      if (w != i) obj[w] = std::move(obj[i]);
      ++w;
    }
  obj.resize(w);
}

}  // namespace

bool TextReader::parse_value(Value& out) {
  switch (peek()) {
    case Tok::Null:
      out = Value();
      return read_null();
    case Tok::True:
    case Tok::False: {
      bool b;
      if (!read_bool(b)) return false;
      out = Value(b);
      return true;
    }
    case Tok::Number: {
      Number n;
      if (!read_number(n)) return false;
      if (n.kind == Kind::UInt)
        out = Value(n.u);
      else if (n.kind == Kind::Int)
        out = Value(n.i);
      else
        out = Value(n.f);
      return true;
    }
    case Tok::String: {
      std::string_view s;
      if (!read_string_view(s, scratch_)) return false;
      out = Value(s);
      return true;
    }
    // Elements and members are gathered on one scratch stack per reader and moved into a
    // container of exactly their number, so no container grows by reallocation.
    case Tok::Array: {
      if (!begin_array()) return false;
      // Outer arrays that are still open have their elements below base. For [1,[2,3]] the inner
      // base is 1: 2 and 3 are taken off again before the inner array itself is pushed next to 1.
      const std::size_t base = elements_.size();
      bool more;
      while (next_element(more) && more) {
        Value v;
        // Returning here leaves elements on the stack. That does no harm, as the reader gives no
        // more values once it has failed.
        if (!parse_value(v)) return false;
        elements_.push_back(std::move(v));
      }
      if (failed_) return false;
      const auto from = elements_.begin() + static_cast<std::ptrdiff_t>(base);
      out = Value(Array(std::make_move_iterator(from), std::make_move_iterator(elements_.end())));
      // Takes off the moved-from elements, so the enclosing array finds its own on top again.
      elements_.erase(from, elements_.end());
      return true;
    }
    case Tok::Object: {
      if (!begin_object()) return false;
      const std::size_t base = members_.size();
      bool more;
      std::string_view k;
      while (next_key(more, k) && more) {
        // The name is copied before the value is read, since a string in the value may overwrite
        // scratch_, where the view can point.
        std::string key(k);
        Value v;
        if (!object_colon() || !parse_value(v)) return false;
        members_.emplace_back(std::move(key), std::move(v));
      }
      if (failed_) return false;
      const auto from = members_.begin() + static_cast<std::ptrdiff_t>(base);
      Object obj(std::make_move_iterator(from), std::make_move_iterator(members_.end()));
      members_.erase(from, members_.end());
      // Duplicates are merged per object as it closes, so inner objects are done before the one
      // around them.
      merge_duplicate_keys(obj);
      out = Value(std::move(obj));
      return true;
    }
    case Tok::Invalid: break;
  }
  if (p_ == end_) return fail_syntax(kEofValue);
  return fail_syntax(message::expected_value);
}

// Only white space may follow the value; without this call "{} x" would pass.
bool TextReader::finish() {
  if (failed_) return false;
  skip_ws();
  if (p_ != end_) return fail_syntax(message::trailing_characters);
  return true;
}

// Always returns false. A scalar is read first, so the message can show its value, and a malformed
// one gives its own syntax error instead. Arrays and objects are only named, not read, so the
// error position stays at their opening bracket.
bool TextReader::invalid_type(std::string_view expected) {
  if (failed_) return false;
  std::string found;
  switch (peek()) {
    case Tok::Null:
      if (!read_null()) return false;
      found = describe::null;
      break;
    case Tok::True:
    case Tok::False: {
      bool b;
      if (!read_bool(b)) return false;
      found = describe::boolean(b);
      break;
    }
    case Tok::Number: {
      Number n;
      if (!read_number(n)) return false;
      found = describe_number(n);
      break;
    }
    case Tok::String: {
      std::string_view s;
      if (!read_string_view(s, scratch_)) return false;
      found = describe::string(s);
      break;
    }
    case Tok::Array: found = describe::sequence; break;
    case Tok::Object: found = describe::map; break;
    case Tok::Invalid:
      if (p_ == end_) return fail_syntax(kEofValue);
      return fail_syntax(message::expected_value);
  }
  return fail(message::invalid_type(found, expected));
}

std::expected<Value, Error> parse(std::string_view text, int max_depth) {
  TextReader r(text, max_depth);
  Value v;
  // finish runs only after the value was read; whichever step fails first has left the one error
  // that is handed over.
  if (!r.parse_value(v) || !r.finish()) return std::unexpected(r.take_error());
  return v;
}

}  // namespace json
