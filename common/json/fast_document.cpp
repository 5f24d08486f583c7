// The first reading of a Document: the common forms of JSON text in one tight pass.
#include "json/document.h"
#include "json/reader.h"
#include "json/reader_internal.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <tmmintrin.h>  // used only where the processor has it (checked at run time)
#endif

namespace json {
namespace {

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

// Each byte's value as a hexadecimal digit, or 0xFF.
constexpr auto kHexDigit = [] {
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c) t[static_cast<std::size_t>(c)] = 0xFF;
  for (int c = '0'; c <= '9'; ++c) t[static_cast<std::size_t>(c)] = static_cast<std::uint8_t>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) t[static_cast<std::size_t>(c)] = static_cast<std::uint8_t>(c - 'a' + 10);
  for (int c = 'A'; c <= 'F'; ++c) t[static_cast<std::size_t>(c)] = static_cast<std::uint8_t>(c - 'A' + 10);
  return t;
}();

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
      if (!read_exponent(p_, end_, exponent)) return false;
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

  // What follows an element or a member: a comma (more follow, white space after it skipped), the
  // container's closing `close` (taken), or anything else (a fault).
  enum class Next { more, end, fault };
  [[gnu::always_inline]] Next after_item(char close) {
    ws();
    if (p_ == end_) return Next::fault;
    if (*p_ == ',') {
      ++p_;
      ws();
      return Next::more;
    }
    if (*p_ != close) return Next::fault;
    ++p_;
    return Next::end;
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
        const Next next = after_item(']');
        if (next == Next::fault) return false;
        if (next == Next::end) break;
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
        const Next next = after_item('}');
        if (next == Next::fault) return false;
        if (next == Next::end) break;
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

bool read_common_forms(std::string_view text, Document& doc, Document::Node& root) {
  FastDocumentBuilder fast(text, doc);
  return fast.build(root);
}

}  // namespace json
