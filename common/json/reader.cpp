#include "json/reader.h"

#include "json/document.h"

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

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <tmmintrin.h>  // used only where the processor has it (checked at run time)
#endif

namespace json {
namespace {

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
  if (static_cast<std::size_t>(end - p) < n) return 0;
  for (std::size_t i = 1; i < n; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (p[i] & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}


#if defined(__x86_64__)
// UTF-8 checked sixteen bytes at a time: each byte's pair with the one before it is looked up by
// its nibbles in three tables whose bits name the ways a pair can be wrong (a lead byte not
// followed by enough continuation bytes, a continuation byte without its lead, an overlong form,
// a surrogate, a code point past U+10FFFF); the third and fourth bytes of long sequences are
// told by the lead two and three places back. It accepts exactly what utf8_sequence accepts.
namespace simd_utf8 {

constexpr std::uint8_t kTooShort = 1 << 0, kTooLong = 1 << 1, kOverlong3 = 1 << 2, kTooLarge = 1 << 3, kSurrogate = 1 << 4,
                       kOverlong2 = 1 << 5, kTooLarge1000 = 1 << 6, kOverlong4 = 1 << 6, kTwoConts = 1 << 7;
constexpr std::uint8_t kCarry = kTooShort | kTooLong | kTwoConts;

__attribute__((target("ssse3"))) inline __m128i lookup(__m128i table, __m128i nibbles) {
  return _mm_shuffle_epi8(table, nibbles);
}

__attribute__((target("ssse3"))) inline __m128i high_nibbles(__m128i v) {
  return _mm_and_si128(_mm_srli_epi16(v, 4), _mm_set1_epi8(0x0F));
}

// The errors of the block `in`, given the block before it.
__attribute__((target("ssse3"))) inline __m128i block_errors(__m128i in, __m128i prev_in) {
  const __m128i prev1 = _mm_alignr_epi8(in, prev_in, 15);
  const __m128i byte_1_high = lookup(
      _mm_setr_epi8(kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTwoConts, kTwoConts,
                    kTwoConts, kTwoConts, kTooShort | kOverlong2, kTooShort, kTooShort | kOverlong3 | kSurrogate,
                    static_cast<char>(kTooShort | kTooLarge | kTooLarge1000 | kOverlong4)),
      high_nibbles(prev1));
  constexpr std::uint8_t kBig = kCarry | kTooLarge | kTooLarge1000;
  const __m128i byte_1_low = lookup(
      _mm_setr_epi8(static_cast<char>(kCarry | kOverlong3 | kOverlong2 | kOverlong4), static_cast<char>(kCarry | kOverlong2),
                    static_cast<char>(kCarry), static_cast<char>(kCarry), static_cast<char>(kCarry | kTooLarge),
                    static_cast<char>(kBig), static_cast<char>(kBig), static_cast<char>(kBig), static_cast<char>(kBig),
                    static_cast<char>(kBig), static_cast<char>(kBig), static_cast<char>(kBig), static_cast<char>(kBig),
                    static_cast<char>(kBig | kSurrogate), static_cast<char>(kBig), static_cast<char>(kBig)),
      _mm_and_si128(prev1, _mm_set1_epi8(0x0F)));
  constexpr std::uint8_t kCont = kTooLong | kOverlong2 | kTwoConts;
  const __m128i byte_2_high = lookup(
      _mm_setr_epi8(kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort,
                    static_cast<char>(kCont | kOverlong3 | kTooLarge1000 | kOverlong4), static_cast<char>(kCont | kOverlong3 | kTooLarge),
                    static_cast<char>(kCont | kSurrogate | kTooLarge), static_cast<char>(kCont | kSurrogate | kTooLarge), kTooShort,
                    kTooShort, kTooShort, kTooShort),
      high_nibbles(in));
  const __m128i special = _mm_and_si128(_mm_and_si128(byte_1_high, byte_1_low), byte_2_high);
  const __m128i prev2 = _mm_alignr_epi8(in, prev_in, 14);
  const __m128i prev3 = _mm_alignr_epi8(in, prev_in, 13);
  // Only 111_____ two back and 1111____ three back give 0x80 or more here.
  const __m128i third = _mm_subs_epu8(prev2, _mm_set1_epi8(static_cast<char>(0xE0 - 0x80)));
  const __m128i fourth = _mm_subs_epu8(prev3, _mm_set1_epi8(static_cast<char>(0xF0 - 0x80)));
  const __m128i must23 = _mm_and_si128(_mm_or_si128(third, fourth), _mm_set1_epi8(static_cast<char>(0x80)));
  return _mm_xor_si128(must23, special);
}

__attribute__((target("ssse3"))) inline bool valid(const char* b, const char* e) {
  __m128i prev = _mm_setzero_si128(), err = _mm_setzero_si128();
  while (e - b >= 16) {
    const __m128i in = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b));
    err = _mm_or_si128(err, block_errors(in, prev));
    prev = in;
    b += 16;
  }
  alignas(16) char tail[16] = {};
  std::memcpy(tail, b, static_cast<std::size_t>(e - b));
  const __m128i last = _mm_load_si128(reinterpret_cast<const __m128i*>(tail));
  err = _mm_or_si128(err, block_errors(last, prev));
  // A block of ASCII after the text: a sequence cut short at its end shows.
  err = _mm_or_si128(err, block_errors(_mm_setzero_si128(), last));
  return _mm_movemask_epi8(_mm_cmpeq_epi8(err, _mm_setzero_si128())) == 0xFFFF;
}

inline bool available() {
  static const bool yes = __builtin_cpu_supports("ssse3");
  return yes;
}

}  // namespace simd_utf8
#endif

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Each byte's value as a hexadecimal digit, or 0xFF.
constexpr auto kHexDigit = [] {
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c) t[static_cast<std::size_t>(c)] = 0xFF;
  for (int c = '0'; c <= '9'; ++c) t[static_cast<std::size_t>(c)] = static_cast<std::uint8_t>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) t[static_cast<std::size_t>(c)] = static_cast<std::uint8_t>(c - 'a' + 10);
  for (int c = 'A'; c <= 'F'; ++c) t[static_cast<std::size_t>(c)] = static_cast<std::uint8_t>(c - 'A' + 10);
  return t;
}();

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
  if (failed_) return false;
  failed_ = true;
  err_.message = std::move(msg);
  err_.line = 1;
  const char* line_start = begin_;
  for (const char* q = begin_; q < at; ++q) {
    if (*q == '\n') {
      ++err_.line;
      line_start = q + 1;
    }
  }
  err_.column = static_cast<std::size_t>(at - line_start);
  return false;
}

bool TextReader::fail(std::string msg) { return fail_at(std::move(msg), p_); }

bool TextReader::fail_syntax(std::string_view msg) {
  return fail_at(std::string(msg), std::min(p_ + 1, end_));
}

// ---- scalars ----

Tok TextReader::peek() {
  skip_ws();
  if (p_ == end_) return Tok::Invalid;
  switch (*p_) {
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
  out = *p_ == 't';
  return literal(out ? "true" : "false");
}

namespace {

constexpr double kExactPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                  1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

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
      ++fraction_digits;
    }
  }
  int exponent = 0;
  if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
    is_float = true;
    ++p_;
    bool exponent_negative = false;
    if (p_ < end_ && (*p_ == '+' || *p_ == '-')) exponent_negative = *p_++ == '-';
    if (p_ == end_) return fail_syntax(kEofValue);
    if (!is_digit(*p_)) return fail_syntax(kInvalidNumber);
    while (p_ < end_ && is_digit(*p_)) {
      if (exponent < 100000) exponent = exponent * 10 + (*p_ - '0');
      ++p_;
    }
    if (exponent_negative) exponent = -exponent;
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
      if (mantissa <= static_cast<std::uint64_t>(INT64_MAX) + 1) {
        out.kind = Kind::Int;
        out.i = static_cast<std::int64_t>(0 - mantissa);
        return true;
      }
    } else if (!negative) {
      // Twenty digits may still fit in 64 bits.
      std::uint64_t v = 0;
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
    d = scale < 0 ? d / kExactPow10[-scale] : d * kExactPow10[scale];
    out.kind = Kind::Float;
    out.f = negative ? -d : d;
    return true;
  }
  double d = 0;
  auto r = std::from_chars(start, p_, d);
  if (r.ec == std::errc::result_out_of_range) {
    std::string copy(out.raw);
    errno = 0;
    d = std::strtod(copy.c_str(), nullptr);
    if (d == HUGE_VAL || d == -HUGE_VAL) return fail(std::string(kOutOfRange));
  }
  out.kind = Kind::Float;
  out.f = d;
  return true;
}

bool TextReader::scan_string(std::string_view& out, std::string& scratch) {
  // At the opening quote.
  ++p_;
  const char* run = p_;
  bool copied = false;
  for (;;) {
    // Plain ASCII goes eight bytes at a time: stop at a quote, a backslash, a control character
    // or a byte that starts a multi-byte letter.
    while (end_ - p_ >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p_, 8);
      constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
      auto has_zero = [&](std::uint64_t x) { return (x - ones) & ~x & highs; };
      const std::uint64_t special = (w & highs) | ((w - ones * 0x20) & ~w & highs) | has_zero(w ^ (ones * '"')) |
                                    has_zero(w ^ (ones * '\\'));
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
    if (c < 0x80 && c != '\\') {
      ++p_;
      continue;
    }
    if (c >= 0x80) {
      std::size_t n = utf8_sequence(reinterpret_cast<const unsigned char*>(p_),
                                    reinterpret_cast<const unsigned char*>(end_));
      if (n == 0) return fail_syntax(kInvalidCodePoint);
      p_ += n;
      continue;
    }
    // An escape.
    if (!copied) {
      scratch.clear();
      copied = true;
    }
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
        --p_;
        return fail_syntax(kInvalidEscape);
    }
    run = p_;
  }
}

bool TextReader::read_string_view(std::string_view& out, std::string& scratch) {
  if (failed_) return false;
  skip_ws();
  return scan_string(out, scratch);
}

bool TextReader::read_string(std::string& out) {
  std::string_view v;
  if (!read_string_view(v, scratch_)) return false;
  out.assign(v);
  return true;
}

bool TextReader::skip_string() {
  std::string_view ignored;
  return scan_string(ignored, scratch_);
}

// ---- containers ----

bool TextReader::enter() {
  if (++depth_ > max_depth_) return fail_syntax(message::recursion_limit);
  return true;
}

bool TextReader::begin_array() {
  if (failed_) return false;
  skip_ws();
  if (!enter()) return false;
  ++p_;
  first_.push_back(1);
  return true;
}

bool TextReader::next_element(bool& more) {
  if (failed_) return false;
  skip_ws();
  if (p_ == end_) return fail_syntax(kEofList);
  if (first_.back()) {
    first_.back() = 0;
    if (*p_ == ']') {
      ++p_;
      first_.pop_back();
      leave();
      more = false;
      return true;
    }
    more = true;
    return true;
  }
  if (*p_ == ',') {
    ++p_;
    skip_ws();
    if (p_ < end_ && *p_ == ']') return fail_syntax(kTrailingComma);
    more = true;
    return true;
  }
  if (*p_ == ']') {
    ++p_;
    first_.pop_back();
    leave();
    more = false;
    return true;
  }
  return fail_syntax(kListCommaOrEnd);
}

bool TextReader::end_fixed_array() {
  if (failed_) return false;
  skip_ws();
  if (p_ == end_) return fail_syntax(kEofList);
  if (*p_ == ']') {
    ++p_;
    first_.pop_back();
    leave();
    return true;
  }
  if (*p_ == ',') {
    ++p_;
    skip_ws();
    if (p_ < end_ && *p_ == ']') return fail_syntax(kTrailingComma);
  }
  return fail_syntax(message::trailing_characters);
}

bool TextReader::begin_object() {
  if (failed_) return false;
  skip_ws();
  if (!enter()) return false;
  ++p_;
  first_.push_back(1);
  return true;
}

bool TextReader::expect_key_start() {
  if (p_ == end_) return fail_syntax(kEofObject);
  if (*p_ != '"') return fail_syntax(kKeyString);
  return true;
}

bool TextReader::next_key(bool& more, std::string_view& key) {
  if (failed_) return false;
  skip_ws();
  if (p_ == end_) return fail_syntax(kEofObject);
  if (first_.back()) {
    first_.back() = 0;
    if (*p_ == '}') {
      ++p_;
      first_.pop_back();
      leave();
      more = false;
      return true;
    }
  } else if (*p_ == ',') {
    ++p_;
    skip_ws();
    if (p_ < end_ && *p_ == '}') return fail_syntax(kTrailingComma);
  } else if (*p_ == '}') {
    ++p_;
    first_.pop_back();
    leave();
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
  std::vector<char> drop;
  auto merge = [&](std::size_t first, std::size_t later) {
    if (drop.empty()) drop.assign(n, 0);
    obj[first].second = std::move(obj[later].second);
    drop[later] = 1;
  };
  if (n <= 16) {
    for (std::size_t i = 1; i < n; ++i)
      for (std::size_t j = 0; j < i; ++j)
        if ((drop.empty() || !drop[j]) && obj[j].first == obj[i].first) {
          merge(j, i);
          break;
        }
  } else {
    std::unordered_map<std::string_view, std::size_t> first;
    first.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      auto [at, fresh] = first.try_emplace(obj[i].first, i);
      if (!fresh) merge(at->second, i);
    }
  }
  if (drop.empty()) return;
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
      const std::size_t base = elements_.size();
      bool more;
      while (next_element(more) && more) {
        Value v;
        if (!parse_value(v)) return false;
        elements_.push_back(std::move(v));
      }
      if (failed_) return false;
      const auto from = elements_.begin() + static_cast<std::ptrdiff_t>(base);
      out = Value(Array(std::make_move_iterator(from), std::make_move_iterator(elements_.end())));
      elements_.erase(from, elements_.end());
      return true;
    }
    case Tok::Object: {
      if (!begin_object()) return false;
      const std::size_t base = members_.size();
      bool more;
      std::string_view k;
      while (next_key(more, k) && more) {
        std::string key(k);
        Value v;
        if (!object_colon() || !parse_value(v)) return false;
        members_.emplace_back(std::move(key), std::move(v));
      }
      if (failed_) return false;
      const auto from = members_.begin() + static_cast<std::ptrdiff_t>(base);
      Object obj(std::make_move_iterator(from), std::make_move_iterator(members_.end()));
      members_.erase(from, members_.end());
      merge_duplicate_keys(obj);
      out = Value(std::move(obj));
      return true;
    }
    case Tok::Invalid: break;
  }
  if (p_ == end_) return fail_syntax(kEofValue);
  return fail_syntax(message::expected_value);
}

bool TextReader::finish() {
  if (failed_) return false;
  skip_ws();
  if (p_ != end_) return fail_syntax(message::trailing_characters);
  return true;
}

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

// ---- parsed values ----

Tok ValueSource::peek() {
  switch (cur_->kind()) {
    case Kind::Null: return Tok::Null;
    case Kind::Bool: return cur_->as_bool() ? Tok::True : Tok::False;
    case Kind::UInt:
    case Kind::Int:
    case Kind::Float: return Tok::Number;
    case Kind::String: return Tok::String;
    case Kind::Array: return Tok::Array;
    case Kind::Object: return Tok::Object;
  }
  return Tok::Invalid;
}

bool ValueSource::read_number(Number& out) {
  out.kind = cur_->kind();
  if (out.kind == Kind::UInt)
    out.u = cur_->as_uint();
  else if (out.kind == Kind::Int)
    out.i = cur_->as_int();
  else
    out.f = cur_->as_float();
  return true;
}

bool ValueSource::begin_array() {
  stack_.push_back({cur_, 0});
  return true;
}

bool ValueSource::next_element(bool& more) {
  if (failed_) return false;
  Frame& f = stack_.back();
  const Array& a = f.container->as_array();
  if (f.index < a.size()) {
    cur_ = &a[f.index++];
    more = true;
  } else {
    stack_.pop_back();
    more = false;
  }
  return true;
}

bool ValueSource::end_fixed_array() {
  if (failed_) return false;
  Frame& f = stack_.back();
  const std::size_t n = f.container->as_array().size();
  if (f.index < n) return fail(message::invalid_length(n, message::fewer_elements));
  stack_.pop_back();
  return true;
}

bool ValueSource::begin_object() {
  stack_.push_back({cur_, 0});
  return true;
}

bool ValueSource::next_key(bool& more, std::string_view& key) {
  if (failed_) return false;
  Frame& f = stack_.back();
  const Object& o = f.container->as_object();
  if (f.index < o.size()) {
    const Member& m = o[f.index++];
    key = m.first;
    cur_ = &m.second;
    more = true;
  } else {
    stack_.pop_back();
    more = false;
  }
  return true;
}

bool ValueSource::invalid_type(std::string_view expected) {
  return fail(message::invalid_type(describe::of(*cur_), expected));
}

bool ValueSource::fail(std::string msg) {
  if (failed_) return false;
  failed_ = true;
  err_.message = std::move(msg);
  return false;
}

// ---- the arena document (here, so the reader's calls inline into it) ----

// Reads through TextReader's own calls, so every error is the one json::parse reports.
class DocumentBuilder {
 public:
  DocumentBuilder(std::string_view text, Document& doc) : text_(text), r_(text), doc_(doc) {}

  bool build(Document::Node& out) {
    switch (r_.peek()) {
      case Tok::Null: out.set_kind(Kind::Null); return r_.read_null();
      case Tok::True:
      case Tok::False: out.set_kind(Kind::Bool); return r_.read_bool(out.flag);
      case Tok::Number: {
        Number n;
        if (!r_.read_number(n)) return false;
        out.set_kind(n.kind);
        if (n.kind == Kind::UInt)
          out.u = n.u;
        else if (n.kind == Kind::Int)
          out.i = n.i;
        else
          out.f = n.f;
        return true;
      }
      case Tok::String: {
        std::string_view s;
        if (!r_.read_string_view(s, scratch_)) return false;
        string_node(s, out);
        return true;
      }
      case Tok::Array: {
        if (!r_.begin_array()) return false;
        const std::size_t base = stack_.size();
        bool more;
        while (r_.next_element(more) && more) {
          Document::Node n;
          if (!build(n)) return false;
          stack_.push_back(n);
        }
        if (r_.failed()) return false;
        place(base, Kind::Array, stack_.size() - base, out);
        return true;
      }
      case Tok::Object: {
        if (!r_.begin_object()) return false;
        const std::size_t base = stack_.size();
        bool more;
        std::string_view k;
        while (r_.next_key(more, k) && more) {
          Document::Node key;
          string_node(k, key);
          Document::Node v;
          if (!r_.object_colon() || !build(v)) return false;
          stack_.push_back(key);
          stack_.push_back(v);
        }
        if (r_.failed()) return false;
        merge_duplicate_keys(base);
        place(base, Kind::Object, (stack_.size() - base) / 2, out);
        return true;
      }
      case Tok::Invalid: break;
    }
    return r_.skip_value();  // fails with the reader's own text for what stands here
  }

  bool finish() { return r_.finish(); }
  Error take_error() { return r_.take_error(); }

 private:
  // A view into the input stays one; a decoded string is copied into the arena.
  void string_node(std::string_view s, Document::Node& out) {
    out.set_kind(Kind::String);
    out.count = static_cast<std::uint32_t>(s.size());
    if (s.data() >= text_.data() && s.data() + s.size() <= text_.data() + text_.size()) {
      out.s = s.data();
      return;
    }
    if (!doc_.arena_) doc_.arena_ = std::make_unique<std::pmr::monotonic_buffer_resource>(std::size_t{16} << 10);
    char* p = static_cast<char*>(doc_.arena_->allocate(s.size() == 0 ? 1 : s.size(), 1));
    std::memcpy(p, s.data(), s.size());
    doc_.arena_bytes_ += s.size();
    out.s = p;
  }

  // Children are moved into the tree in one block, once the container has ended.
  void place(std::size_t base, Kind kind, std::size_t count, Document::Node& out) {
    out.set_kind(kind);
    out.count = static_cast<std::uint32_t>(count);
    out.first = doc_.nodes_.size();
    doc_.nodes_.insert(doc_.nodes_.end(), stack_.begin() + static_cast<std::ptrdiff_t>(base), stack_.end());
    stack_.resize(base);
  }

  // A key given twice keeps its first place and takes the later value, as json::parse does.
  void merge_duplicate_keys(std::size_t base) {
    const std::size_t n = (stack_.size() - base) / 2;
    if (n < 2) return;
    auto key = [&](std::size_t i) -> const Document::Node& { return stack_[base + 2 * i]; };
    auto same = [](const Document::Node& a, const Document::Node& b) {
      return a.count == b.count && (a.count == 0 || (a.s[0] == b.s[0] && std::memcmp(a.s, b.s, a.count) == 0));
    };
    bool any = false;
    auto merge = [&](std::size_t first, std::size_t later) {
      if (!any) drop_.assign(n, 0);
      any = true;
      stack_[base + 2 * first + 1] = stack_[base + 2 * later + 1];
      drop_[later] = 1;
    };
    if (n <= 16) {
      for (std::size_t i = 1; i < n; ++i)
        for (std::size_t j = 0; j < i; ++j)
          if ((!any || !drop_[j]) && same(key(j), key(i))) {
            merge(j, i);
            break;
          }
    } else {
      seen_.clear();
      seen_.reserve(n);
      for (std::size_t i = 0; i < n; ++i) {
        auto [at, fresh] = seen_.try_emplace(std::string_view(key(i).s, key(i).count), i);
        if (!fresh) merge(at->second, i);
      }
    }
    if (!any) return;
    std::size_t w = 0;
    for (std::size_t i = 0; i < n; ++i)
      if (!drop_[i]) {
        stack_[base + 2 * w] = stack_[base + 2 * i];
        stack_[base + 2 * w + 1] = stack_[base + 2 * i + 1];
        ++w;
      }
    stack_.resize(base + 2 * w);
  }

  std::string_view text_;
  TextReader r_;
  Document& doc_;
  std::string scratch_;
  std::vector<Document::Node> stack_;
  std::vector<char> drop_;
  std::unordered_map<std::string_view, std::size_t> seen_;
};

namespace {

// A hash of every byte of a member name, for telling names apart before comparing them.
inline std::uint64_t name_hash(const char* s, std::size_t n) {
  constexpr std::uint64_t k = 0x9E3779B97F4A7C15ull;
  std::uint64_t h = n * k;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, s + i, 8);
    h = (h ^ w) * 0xff51afd7ed558ccdull;
    h ^= h >> 32;
  }
  if (i < n) {
    std::uint64_t w = 0;
    std::memcpy(&w, s + i, n - i);
    h = (h ^ w) * 0xc4ceb9fe1a85ec53ull;
    h ^= h >> 29;
  }
  return h * k;
}

}  // namespace

// The first reading of a Document: the common forms of JSON text read in one tight pass. It gives
// up, without a word, at anything else (every error, a member name given twice, a number that
// needs a full conversion, nesting past the limit); DocumentBuilder then reads the text again
// with the reader's own calls, so the errors, positions and the duplicate rule stay exactly
// json::parse's. What this pass accepts, the reader accepts with the same tree.
class FastDocumentBuilder {
 public:
  FastDocumentBuilder(std::string_view text, Document& doc)
      : p_(text.data()), end_(text.data() + text.size()), doc_(doc) {
  }

  bool build(Document::Node& root) {
    ws();
    if (!value(root)) return false;
    ws();
    return p_ == end_;
  }

 private:
  static bool is_ws(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

  // Compact text has no blank between tokens: one test. Indented text has runs of them, taken
  // sixteen bytes at a time.
  [[gnu::always_inline]] void ws() {
    if (p_ == end_ || static_cast<unsigned char>(*p_) > ' ') return;
    ws_run();
  }
  [[gnu::noinline]] void ws_run() {
    if (end_ - p_ < 2 || !is_ws(p_[1])) {  // one blank, as after a colon
      if (is_ws(*p_)) ++p_;
      return;
    }
#if defined(__SSE2__)
    const __m128i sp = _mm_set1_epi8(' '), nl = _mm_set1_epi8('\n'), tab = _mm_set1_epi8('\t'), cr = _mm_set1_epi8('\r');
    while (end_ - p_ >= 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p_));
      const __m128i blank = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, sp), _mm_cmpeq_epi8(v, nl)),
                                         _mm_or_si128(_mm_cmpeq_epi8(v, tab), _mm_cmpeq_epi8(v, cr)));
      const unsigned other = ~static_cast<unsigned>(_mm_movemask_epi8(blank)) & 0xFFFFu;
      if (other != 0) {
        p_ += __builtin_ctz(other);
        return;
      }
      p_ += 16;
    }
#endif
    while (p_ < end_ && is_ws(*p_)) ++p_;
  }

  bool value(Document::Node& out) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '"': return string(out);
      case '{': return object(out);
      case '[': return array(out);
      case 'n':
        if (end_ - p_ < 4 || std::memcmp(p_, "null", 4) != 0) return false;
        p_ += 4;
        out.set_kind(Kind::Null);
        return true;
      case 't':
        if (end_ - p_ < 4 || std::memcmp(p_, "true", 4) != 0) return false;
        p_ += 4;
        out.set_kind(Kind::Bool);
        out.flag = true;
        return true;
      case 'f':
        if (end_ - p_ < 5 || std::memcmp(p_, "false", 5) != 0) return false;
        p_ += 5;
        out.set_kind(Kind::Bool);
        out.flag = false;
        return true;
      default: return number(out);
    }
  }

  // Whether the eight bytes at `p` are all digits, and their value.
  static bool eight_digits(const char* p) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return ((v & 0xF0F0F0F0F0F0F0F0ull) | (((v + 0x0606060606060606ull) & 0xF0F0F0F0F0F0F0F0ull) >> 4)) ==
           0x3333333333333333ull;
  }
  static std::uint64_t parse_eight(const char* p) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    v -= 0x3030303030303030ull;
    v = (v * 10) + (v >> 8);  // pairs of digits
    return (((v & 0x000000FF000000FFull) * 0x000F424000000064ull) + (((v >> 16) & 0x000000FF000000FFull) * 0x0000271000000001ull)) >> 32;
  }

  // The reader's number rules and fast paths; the full conversion is left to the reader.
  bool number(Document::Node& out) {
    const char* start = p_;
    bool negative = false;
    if (*p_ == '-') {
      negative = true;
      ++p_;
      if (p_ == end_) return false;
    }
    std::uint64_t mantissa = 0;
    int digits = 0;
    if (*p_ == '0') {
      ++p_;
      if (p_ < end_ && is_digit(*p_)) return false;
    } else if (*p_ >= '1' && *p_ <= '9') {
      while (digits <= 11 && end_ - p_ >= 8 && eight_digits(p_)) {
        mantissa = mantissa * 100000000 + parse_eight(p_);
        digits += 8;
        p_ += 8;
      }
      while (p_ < end_ && is_digit(*p_)) {
        mantissa = mantissa * 10 + static_cast<unsigned>(*p_++ - '0');
        if (++digits > 19) return false;
      }
    } else {
      return false;
    }
    bool is_float = false;
    int fraction_digits = 0;
    if (p_ < end_ && *p_ == '.') {
      is_float = true;
      ++p_;
      if (p_ == end_ || !is_digit(*p_)) return false;
      while (digits <= 11 && end_ - p_ >= 8 && eight_digits(p_)) {
        mantissa = mantissa * 100000000 + parse_eight(p_);
        digits += 8;
        fraction_digits += 8;
        p_ += 8;
      }
      while (p_ < end_ && is_digit(*p_)) {
        if (digits < 19) {
          mantissa = mantissa * 10 + static_cast<unsigned>(*p_ - '0');
          ++digits;
          ++fraction_digits;
        } else {
          digits = 20;  // more digits than 64 bits hold exactly
        }
        ++p_;
      }
    }
    int exponent = 0;
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      is_float = true;
      ++p_;
      bool exponent_negative = false;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) exponent_negative = *p_++ == '-';
      if (p_ == end_ || !is_digit(*p_)) return false;
      while (p_ < end_ && is_digit(*p_)) {
        if (exponent < 100000) exponent = exponent * 10 + (*p_ - '0');
        ++p_;
      }
      if (exponent_negative) exponent = -exponent;
    }
    if (!is_float) {
      if (!negative) {
        out.set_kind(Kind::UInt);
        out.u = mantissa;
        return true;
      }
      if (mantissa == 0) {
        out.set_kind(Kind::Float);
        out.f = -0.0;
        return true;
      }
      if (mantissa > static_cast<std::uint64_t>(INT64_MAX) + 1) return false;  // a float, the reader's way
      out.set_kind(Kind::Int);
      out.i = static_cast<std::int64_t>(0 - mantissa);
      return true;
    }
    const int scale = exponent - fraction_digits;
    if (digits <= 19 && mantissa <= (1ull << 53) && scale >= -22 && scale <= 22) {
      double d = static_cast<double>(mantissa);
      d = scale < 0 ? d / kExactPow10[-scale] : d * kExactPow10[scale];
      out.set_kind(Kind::Float);
      out.f = negative ? -d : d;
      return true;
    }
    if (digits <= 19 && scale >= -27 && scale <= 27 && extended_exact(mantissa, scale, out.f)) {
      out.set_kind(Kind::Float);
      if (negative) out.f = -out.f;
      return true;
    }
    double d = 0;
    auto r = std::from_chars(start, p_, d);
    if (r.ec != std::errc() || r.ptr != p_) return false;
    out.set_kind(Kind::Float);
    out.f = d;
    return true;
  }

  // Up to 19 digits and a power of ten up to 27 are exact in the 64-bit significand of the x87
  // extended format, so their product or quotient there is rounded once. Rounding that to a
  // double is then the correctly rounded value unless it lies exactly halfway between two
  // doubles: those few, and machines without the format, go the full conversion's way.
  static bool extended_exact(std::uint64_t mantissa, int scale, double& out) {
    if constexpr (std::numeric_limits<long double>::digits != 64) {
      return false;
    } else {
      static constexpr long double kPow10[] = {1e0L,  1e1L,  1e2L,  1e3L,  1e4L,  1e5L,  1e6L,  1e7L,  1e8L,  1e9L,
                                               1e10L, 1e11L, 1e12L, 1e13L, 1e14L, 1e15L, 1e16L, 1e17L, 1e18L, 1e19L,
                                               1e20L, 1e21L, 1e22L, 1e23L, 1e24L, 1e25L, 1e26L, 1e27L};
      const long double w = static_cast<long double>(mantissa);
      const long double y = scale < 0 ? w / kPow10[-scale] : w * kPow10[scale];
      const double d = static_cast<double>(y);
      const long double rest = y - static_cast<long double>(d);
      if (rest != 0) {
        // Halfway: the point as far on the other side is the neighbouring double.
        const long double other = y + rest;
        if (static_cast<long double>(static_cast<double>(other)) == other) return false;
      }
      out = d;
      return true;
    }
  }

  // At the opening quote. A string without escapes stays a view into the text. Bytes from 0x80 up
  // are only noted while scanning; a string that holds any is checked as UTF-8 once, whole.
  bool string(Document::Node& out) {
    ++p_;
    const char* run = p_;
    bool high = false;
    p_ = special(p_, high);
    if (p_ == end_) return false;
    if (*p_ == '"') {
      if (high && !valid_utf8(run, p_)) return false;
      out.set_kind(Kind::String);
      out.count = static_cast<std::uint32_t>(p_ - run);
      out.s = run;
      ++p_;
      return true;
    }
    if (*p_ == '\\') return escaped(run, out, high);
    return false;  // a control character
  }

  // Makes room for `n` more decoded bytes after the first `used`.
  char* room(std::size_t used, std::size_t n) {
    if (used + n > scratch_.size()) scratch_.resize(std::max(scratch_.size() * 2, used + n + 64));
    return scratch_.data() + used;
  }

  // The rest of a string that holds an escape, decoded and kept in the document's arena.
  bool escaped(const char* run, Document::Node& out, bool high) {
    std::size_t used = static_cast<std::size_t>(p_ - run);
    std::memcpy(room(0, used), run, used);
    for (;;) {
      // At a backslash.
      if (end_ - p_ < 2) return false;
      const char e = p_[1];
      p_ += 2;
      char* d = room(used, 4);
      switch (e) {
        case '"': *d = '"'; ++used; break;
        case '\\': *d = '\\'; ++used; break;
        case '/': *d = '/'; ++used; break;
        case 'b': *d = '\b'; ++used; break;
        case 'f': *d = '\f'; ++used; break;
        case 'n': *d = '\n'; ++used; break;
        case 'r': *d = '\r'; ++used; break;
        case 't': *d = '\t'; ++used; break;
        case 'u': {
          std::uint32_t cp;
          if (!hex4(cp)) return false;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            std::uint32_t lo;
            if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
            p_ += 2;
            if (!hex4(lo) || lo < 0xDC00 || lo > 0xDFFF) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          }
          used += put_utf8(d, cp);
          break;
        }
        default: return false;
      }
      const char* r = p_;
      p_ = special(p_, high);
      if (p_ == end_) return false;
      const std::size_t n = static_cast<std::size_t>(p_ - r);
      std::memcpy(room(used, n), r, n);
      used += n;
      if (*p_ == '"') break;
      if (*p_ != '\\') return false;  // a control character
    }
    if (high && !valid_utf8(run, p_)) return false;  // escapes are ASCII: the raw text tells
    ++p_;
    if (!doc_.arena_) doc_.arena_ = std::make_unique<std::pmr::monotonic_buffer_resource>(std::size_t{16} << 10);
    char* q = static_cast<char*>(doc_.arena_->allocate(used == 0 ? 1 : used, 1));
    std::memcpy(q, scratch_.data(), used);
    doc_.arena_bytes_ += used;
    out.set_kind(Kind::String);
    out.count = static_cast<std::uint32_t>(used);
    out.s = q;
    return true;
  }

  static std::size_t put_utf8(char* d, std::uint32_t cp) {
    if (cp < 0x80) {
      d[0] = static_cast<char>(cp);
      return 1;
    }
    if (cp < 0x800) {
      d[0] = static_cast<char>(0xC0 | (cp >> 6));
      d[1] = static_cast<char>(0x80 | (cp & 0x3F));
      return 2;
    }
    if (cp < 0x10000) {
      d[0] = static_cast<char>(0xE0 | (cp >> 12));
      d[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      d[2] = static_cast<char>(0x80 | (cp & 0x3F));
      return 3;
    }
    d[0] = static_cast<char>(0xF0 | (cp >> 18));
    d[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    d[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    d[3] = static_cast<char>(0x80 | (cp & 0x3F));
    return 4;
  }

  // Whether [b, e) is UTF-8 as the reader takes it (no overlong form, no surrogate, nothing past
  // U+10FFFF): runs of ASCII eight bytes at a time, each other character by its lead byte.
  static bool valid_utf8(const char* b, const char* e) {
#if defined(__x86_64__)
    if (e - b >= 16 && simd_utf8::available()) return simd_utf8::valid(b, e);
#endif
    const auto* p = reinterpret_cast<const unsigned char*>(b);
    const auto* end = reinterpret_cast<const unsigned char*>(e);
    while (p < end) {
      unsigned c = *p;
      if (c < 0x80) {
        ++p;
        while (end - p >= 8) {
          std::uint64_t w;
          std::memcpy(&w, p, 8);
          const std::uint64_t hi = w & 0x8080808080808080ull;
          if (hi != 0) {
            p += __builtin_ctzll(hi) / 8;
            break;
          }
          p += 8;
        }
        while (p < end && *p < 0x80) ++p;
        if (p == end) return true;
        c = *p;
      }
      const std::ptrdiff_t left = end - p;
      if (c < 0xE0) {
        if (c < 0xC2 || left < 2 || (p[1] & 0xC0) != 0x80) return false;
        p += 2;
      } else if (c < 0xF0) {
        if (left < 3 || (p[1] & 0xC0) != 0x80 || (p[2] & 0xC0) != 0x80) return false;
        if ((c == 0xE0 && p[1] < 0xA0) || (c == 0xED && p[1] >= 0xA0)) return false;
        p += 3;
      } else {
        if (c > 0xF4 || left < 4 || (p[1] & 0xC0) != 0x80 || (p[2] & 0xC0) != 0x80 || (p[3] & 0xC0) != 0x80) return false;
        if ((c == 0xF0 && p[1] < 0x90) || (c == 0xF4 && p[1] >= 0x90)) return false;
        p += 4;
      }
    }
    return true;
  }

  bool hex4(std::uint32_t& cp) {
    if (end_ - p_ < 4) return false;
    const auto* u = reinterpret_cast<const unsigned char*>(p_);
    const std::uint32_t a = kHexDigit[u[0]], b = kHexDigit[u[1]], c = kHexDigit[u[2]], d = kHexDigit[u[3]];
    if ((a | b | c | d) & 0xF0) return false;
    cp = (a << 12) | (b << 8) | (c << 4) | d;
    p_ += 4;
    return true;
  }

  // The first byte from `p` on that is a quote, a backslash or a control character; `high` is set
  // when a byte from 0x80 up comes before it.
  const char* special(const char* p, bool& high) const {
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'), below_space = _mm_set1_epi8(0x1F);
    while (end_ - p >= 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      // min(v, 0x1F) == v exactly for the bytes 0x00-0x1F.
      const __m128i bad = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                                       _mm_cmpeq_epi8(_mm_min_epu8(v, below_space), v));
      const unsigned top = static_cast<unsigned>(_mm_movemask_epi8(v));
      if (const unsigned m = static_cast<unsigned>(_mm_movemask_epi8(bad))) {
        const unsigned at = static_cast<unsigned>(__builtin_ctz(m));
        if (top & ((1u << at) - 1)) high = true;
        return p + at;
      }
      if (top) high = true;
      p += 16;
    }
#endif
    while (p < end_) {
      const unsigned char c = static_cast<unsigned char>(*p);
      if (c == '"' || c == '\\' || c < 0x20) return p;
      if (c >= 0x80) high = true;
      ++p;
    }
    return p;
  }

  bool array(Document::Node& out) {
    if (++depth_ > kMaxDepth) return false;
    ++p_;
    ws();
    const std::size_t base = stack_.size();
    if (p_ < end_ && *p_ == ']') {
      ++p_;
    } else {
      for (;;) {
        Document::Node n;
        if (!value(n)) return false;
        stack_.push(n);
        ws();
        if (p_ == end_) return false;
        if (*p_ == ',') {
          ++p_;
          ws();
          continue;
        }
        if (*p_ != ']') return false;
        ++p_;
        break;
      }
    }
    --depth_;
    place(base, Kind::Array, stack_.size() - base, out);
    return true;
  }

  bool object(Document::Node& out) {
    if (++depth_ > kMaxDepth) return false;
    ++p_;
    ws();
    const std::size_t base = stack_.size();
    if (p_ < end_ && *p_ == '}') {
      ++p_;
    } else {
      for (;;) {
        if (p_ == end_ || *p_ != '"') return false;
        Document::Node key;
        if (!string(key)) return false;
        ws();
        if (p_ == end_ || *p_ != ':') return false;
        ++p_;
        ws();
        Document::Node v;
        if (!value(v)) return false;
        stack_.push(key);
        stack_.push(v);
        ws();
        if (p_ == end_) return false;
        if (*p_ == ',') {
          ++p_;
          ws();
          continue;
        }
        if (*p_ != '}') return false;
        ++p_;
        break;
      }
    }
    --depth_;
    const std::size_t n = (stack_.size() - base) / 2;
    if (n > 1 && has_duplicate(base, n)) return false;
    place(base, Kind::Object, n, out);
    return true;
  }

  // Whether two member names are the same. Small objects compare a fingerprint of each name (its
  // length and its first and last eight bytes), through a 64-bit filter of them, so only names
  // whose fingerprints meet are compared whole; large ones use an open table of full hashes.
  bool has_duplicate(std::size_t base, std::size_t n) {
    auto key = [&](std::size_t i) -> const Document::Node& { return stack_[base + 2 * i]; };
    auto same = [](const Document::Node& a, const Document::Node& b) {
      return a.count == b.count && std::memcmp(a.s, b.s, a.count) == 0;
    };
    if (n <= 32) {
      std::uint64_t prints[32];
      std::uint64_t seen = 0;
      for (std::size_t i = 0; i < n; ++i) {
        const Document::Node& k = key(i);
        const std::uint64_t f = fingerprint(k.s, k.count);
        prints[i] = f;
        const std::uint64_t bit = std::uint64_t{1} << (f >> 58);
        if (seen & bit) {
          for (std::size_t j = 0; j < i; ++j)
            if (prints[j] == f && same(key(j), k)) return true;
        }
        seen |= bit;
      }
      return false;
    }
    hashes_.resize(n);
    std::size_t size = 64;
    while (size < 2 * n) size <<= 1;
    table_.assign(size, UINT32_MAX);
    for (std::size_t i = 0; i < n; ++i) {
      const Document::Node& k = key(i);
      const std::uint64_t h = name_hash(k.s, k.count);
      hashes_[i] = h;
      for (std::size_t at = h & (size - 1);; at = (at + 1) & (size - 1)) {
        const std::uint32_t j = table_[at];
        if (j == UINT32_MAX) {
          table_[at] = static_cast<std::uint32_t>(i);
          break;
        }
        if (hashes_[j] == h && same(key(j), k)) return true;
      }
    }
    return false;
  }

  // Equal names give equal prints. A name lies inside the text, so reading up to eight bytes from
  // its start stays inside when the text has them; its last eight bytes are inside it when it has
  // eight.
  std::uint64_t fingerprint(const char* s, std::uint32_t count) const {
    std::uint64_t head = 0, tail = 0;
    if (count >= 8) {
      std::memcpy(&head, s, 8);
      std::memcpy(&tail, s + count - 8, 8);
    } else if (end_ - s >= 8) {
      std::memcpy(&head, s, 8);
      head &= (std::uint64_t{1} << (8 * count)) - 1;
    } else {
      std::memcpy(&head, s, count);
    }
    const std::uint64_t h = (head * 0x9E3779B97F4A7C15ull) ^ (tail + count) * 0xC2B2AE3D27D4EB4Full;
    return h ^ (h >> 29);
  }

  void place(std::size_t base, Kind kind, std::size_t count, Document::Node& out) {
    out.set_kind(kind);
    out.count = static_cast<std::uint32_t>(count);
    out.first = doc_.nodes_.size();
    doc_.nodes_.insert(doc_.nodes_.end(), stack_.data + base, stack_.data + stack_.top);
    stack_.top = base;
  }

  // The children of the open containers; a push is a store and an add, growth is out of line.
  struct NodeStack {
    std::unique_ptr<Document::Node[]> own = std::make_unique<Document::Node[]>(256);
    Document::Node* data = own.get();
    std::size_t top = 0, cap = 256;
    std::size_t size() const { return top; }
    Document::Node& operator[](std::size_t i) { return data[i]; }
    void push(const Document::Node& n) {
      if (top == cap) [[unlikely]]
        grow();
      data[top++] = n;
    }
    [[gnu::noinline]] void grow() {
      auto more = std::make_unique<Document::Node[]>(cap * 2);
      std::memcpy(static_cast<void*>(more.get()), data, top * sizeof(Document::Node));
      own = std::move(more);
      data = own.get();
      cap *= 2;
    }
  };

  const char* p_;
  const char* end_;
  Document& doc_;
  int depth_ = 0;
  NodeStack stack_;
  std::string scratch_;
  std::vector<std::uint64_t> hashes_;
  std::vector<std::uint32_t> table_;
};

std::expected<Document, Error> Document::parse(std::string_view text) {
  // Lengths and counts are kept in 32 bits; no string or container of a smaller text exceeds them.
  if (text.size() > UINT32_MAX) return std::unexpected(Error{"document larger than 4 GiB"});
  Document doc;
  // Most documents hold about one value per eight bytes of text.
  doc.nodes_.reserve(text.size() / 8 + 1);
  {
    FastDocumentBuilder fast(text, doc);
    if (fast.build(doc.root_)) return doc;
  }
  // Something the fast pass leaves to the reader: read it all again, the reader's way.
  doc.nodes_.clear();
  doc.arena_.reset();
  doc.arena_bytes_ = 0;
  doc.root_ = Document::Node{};
  DocumentBuilder b(text, doc);
  if (!b.build(doc.root_) || !b.finish()) return std::unexpected(b.take_error());
  return doc;
}

std::expected<Value, Error> parse(std::string_view text, int max_depth) {
  TextReader r(text, max_depth);
  Value v;
  if (!r.parse_value(v) || !r.finish()) return std::unexpected(r.take_error());
  return v;
}

}  // namespace json
