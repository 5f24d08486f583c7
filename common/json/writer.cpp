#include "json/writer.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <functional>

#include <fmt/format.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace json {
namespace {

// Two decimal digits per table entry, so an integer is written two digits a step.
constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// The number of decimal digits of v: the bit length times log10(2), corrected by one compare.
inline int decimal_digits(std::uint64_t v) {
  static constexpr std::uint64_t kPow10[] = {1ull,
                                             10ull,
                                             100ull,
                                             1000ull,
                                             10000ull,
                                             100000ull,
                                             1000000ull,
                                             10000000ull,
                                             100000000ull,
                                             1000000000ull,
                                             10000000000ull,
                                             100000000000ull,
                                             1000000000000ull,
                                             10000000000000ull,
                                             100000000000000ull,
                                             1000000000000000ull,
                                             10000000000000000ull,
                                             100000000000000000ull,
                                             1000000000000000000ull,
                                             10000000000000000000ull};
  const int t = ((64 - __builtin_clzll(v | 1)) * 1233) >> 12;
  return t + 1 - ((v | 1) < kPow10[t] ? 1 : 0);
}

inline void put_pair(char* p, std::uint32_t two) { std::memcpy(p, kDigitPairs + two * 2, 2); }

// Exactly eight digits of x (< 10^8), leading zeros included, in 32-bit steps.
inline void put_eight(char* p, std::uint32_t x) {
  const std::uint32_t hi = x / 10000, lo = x % 10000;
  put_pair(p, hi / 100);
  put_pair(p + 2, hi % 100);
  put_pair(p + 4, lo / 100);
  put_pair(p + 6, lo % 100);
}

// The decimal digits of v at `out` (room for 20); returns the end. The same text as to_chars.
inline char* put_decimal(char* out, std::uint64_t v) {
  const int n = decimal_digits(v);
  char* p = out + n;
  while (v >= 100000000) {
    p -= 8;
    put_eight(p, static_cast<std::uint32_t>(v % 100000000));
    v /= 100000000;
  }
  auto w = static_cast<std::uint32_t>(v);
  while (w >= 100) {
    p -= 2;
    put_pair(p, w % 100);
    w /= 100;
  }
  if (w >= 10)
    put_pair(p - 2, w);
  else
    p[-1] = static_cast<char>('0' + w);
  return out + n;
}

inline char* put_decimal(char* out, std::int64_t v) {
  if (v < 0) {
    *out++ = '-';
    return put_decimal(out, ~static_cast<std::uint64_t>(v) + 1);
  }
  return put_decimal(out, static_cast<std::uint64_t>(v));
}

// Lays out shortest digits (`digits`, `nd` of them, no trailing zero, the value being
// 0.d1d2...dn * 10^kk) the way JSON readers and people expect: plain decimals for magnitudes
// between 1e-5 and 1e16, an exponent outside that range. Writes at most 32 bytes to `out` and
// returns the end.
char* layout_float(char* o, const char* digits, int nd, int kk) {
  auto put = [&](const char* p, std::size_t n) {
    std::memcpy(o, p, n);
    o += n;
  };
  if (nd <= kk && kk <= 16) {
    put(digits, static_cast<std::size_t>(nd));
    std::memset(o, '0', static_cast<std::size_t>(kk - nd));
    o += kk - nd;
    put(".0", 2);
  } else if (0 < kk && kk <= 16) {
    put(digits, static_cast<std::size_t>(kk));
    *o++ = '.';
    put(digits + kk, static_cast<std::size_t>(nd - kk));
  } else if (-5 < kk && kk <= 0) {
    put("0.", 2);
    std::memset(o, '0', static_cast<std::size_t>(-kk));
    o += -kk;
    put(digits, static_cast<std::size_t>(nd));
  } else {
    *o++ = digits[0];
    if (nd > 1) {
      *o++ = '.';
      put(digits + 1, static_cast<std::size_t>(nd - 1));
    }
    *o++ = 'e';
    o = put_decimal(o, static_cast<std::int64_t>(kk - 1));
  }
  return o;
}

// The float's text into `out` (room for kFloatRoom bytes); returns its length.
constexpr std::size_t kFloatRoom = 48;

template <class F>
std::size_t format_float(char* out, F v) {
  if (!std::isfinite(v)) {
    std::memcpy(out, "null", 4);
    return 4;
  }
  if (v == 0) {
    if (std::signbit(v)) {
      std::memcpy(out, "-0.0", 4);
      return 4;
    }
    std::memcpy(out, "0.0", 3);
    return 3;
  }
  char buf[32];
  // Fastest path, for the many values with a few decimals (times, levels, confidences): when
  // v is m / 10^k exactly as the reader would round it, the digits of m with a point put in are
  // the shortest form. A trailing zero in m means a smaller k was missed: take the general path.
  if constexpr (std::is_same_v<F, double>) {
    static constexpr double kPow10[] = {1, 10, 100, 1000, 10000};
    const double a = v < 0 ? -v : v;
    // Only worth trying when v has at most four decimals: a * 10^4 is then a whole number (the
    // general path below gives the same text for whatever this test turns away).
    const double scaled4 = a * 1e4;
    if (a < 1e11 && scaled4 == static_cast<double>(static_cast<std::int64_t>(scaled4))) {
      for (int k = 0; k <= 4; ++k) {
        const double scaled = a * kPow10[k];
        const auto mi = static_cast<std::int64_t>(scaled);
        const double m = static_cast<double>(mi);
        if (m != scaled) continue;
        if (m / kPow10[k] != a || (k > 0 && mi % 10 == 0)) break;
        const std::size_t digits = static_cast<std::size_t>(put_decimal(buf, static_cast<std::uint64_t>(mi)) - buf);
        const std::size_t kd = static_cast<std::size_t>(k);
        char* o = out;
        if (v < 0) *o++ = '-';
        if (k == 0) {
          std::memcpy(o, buf, digits);
          o += digits;
          std::memcpy(o, ".0", 2);
          o += 2;
        } else if (digits > kd) {
          std::memcpy(o, buf, digits - kd);
          o += digits - kd;
          *o++ = '.';
          std::memcpy(o, buf + digits - kd, kd);
          o += kd;
        } else {
          *o++ = '0';
          *o++ = '.';
          std::memset(o, '0', kd - digits);
          o += kd - digits;
          std::memcpy(o, buf, digits);
          o += digits;
        }
        return static_cast<std::size_t>(o - out);
      }
    }
  }
  // The shortest digits that read back to v, nearest to it (Dragonbox, as fmt has it: the same
  // digits as std::to_chars gives, several times faster), then laid out.
  auto dec = fmt::detail::dragonbox::to_decimal(v < 0 ? -v : v);
  auto sig = static_cast<std::uint64_t>(dec.significand);
  int exp = dec.exponent;
  while (sig % 10 == 0) {
    sig /= 10;
    ++exp;
  }
  const int nd = static_cast<int>(put_decimal(buf, sig) - buf);
  char* o = out;
  if (v < 0) *o++ = '-';
  return static_cast<std::size_t>(layout_float(o, buf, nd, nd + exp) - out);
}

template <class F>
void append_float_impl(std::string& out, F v) {
  char buf[kFloatRoom];
  out.append(buf, format_float(buf, v));
}

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

void append_float(std::string& out, double v) { append_float_impl(out, v); }
void append_float(std::string& out, float v) { append_float_impl(out, v); }

namespace {

// Whether any of the eight bytes of `w` is a control character, '"', '\\' or not ASCII (bit
// tricks on a whole word, so plain ASCII text is scanned eight bytes at a time). The result
// flags such bytes by their high bit.
inline std::uint64_t word_needs_attention(std::uint64_t w) {
  constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
  auto has_zero = [&](std::uint64_t x) { return (x - ones) & ~x & highs; };
  const std::uint64_t below_space = (w - ones * 0x20) & ~w & highs;
  return (w & highs) | below_space | has_zero(w ^ (ones * '"')) | has_zero(w ^ (ones * '\\'));
}

// The length of the well-formed UTF-8 sequence that starts at p (its first byte is not ASCII), as
// a positive number; or, when it is ill-formed, minus the length of its maximal ill-formed part
// (the bytes that one U+FFFD replaces).
inline int utf8_length_at(const unsigned char* p, std::size_t left) {
  const unsigned c = p[0];
  int len;
  unsigned lo = 0x80, hi = 0xBF;  // the range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;  // nothing past U+10FFFF
  } else {
    return -1;
  }
  for (int k = 1; k < len; ++k) {
    if (static_cast<std::size_t>(k) >= left) return -k;
    const unsigned b = p[k];
    if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return -k;
  }
  return len;
}


// Where escaped text and compact JSON are built: room is made for a piece, the piece is copied or
// formatted straight into it, and the length moves on, so nothing is added one character at a
// time. `s` is grown (to twice its size) only when a piece does not fit; its size past `n` is
// room, not text.
struct Room {
  std::string& s;
  std::size_t n;
  [[gnu::always_inline]] char* make(std::size_t k) {
    if (s.size() - n < k) [[unlikely]]
      grow(k);
    return s.data() + n;
  }
  // The room is the whole capacity when that is enough, else twice the capacity (or what the
  // piece needs), so growing stays amortised when the text is appended to again and again.
  [[gnu::noinline]] void grow(std::size_t k) {
    const std::size_t need = n + k + 64;
    reserve(need <= s.capacity() ? s.capacity() : std::max(need, s.capacity() * 2));
  }
  // Makes s `size` long without writing the new part, which is room to be written, not text.
  void reserve(std::size_t size) {
    s.resize_and_overwrite(size, [](char*, std::size_t m) { return m; });
  }
  [[gnu::always_inline]] void put(char c) {
    *make(1) = c;
    ++n;
  }
  [[gnu::always_inline]] void put(const char* p, std::size_t k) {
    std::memcpy(make(k), p, k);
    n += k;
  }
  void put(std::string_view v) { put(v.data(), v.size()); }
};

// The offset of the first byte at or after `i` that is a control character, '"', '\\' or not
// ASCII; `n` when there is none.
inline std::size_t safe_run_end(const unsigned char* u, std::size_t i, std::size_t n) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'), space = _mm_set1_epi8(0x20);
  while (i + 16 <= n) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(u + i));
    // A signed comparison puts the bytes from 0x80 up below the space too.
    const __m128i bad = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                                     _mm_cmplt_epi8(v, space));
    if (const int m = _mm_movemask_epi8(bad)) return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(m)));
    i += 16;
  }
#endif
  while (i + 8 <= n) {
    std::uint64_t w;
    std::memcpy(&w, u + i, 8);
    // The lowest flagged byte is exact (a borrow only flags bytes above it).
    if (const std::uint64_t flagged = word_needs_attention(w)) return i + static_cast<std::size_t>(__builtin_ctzll(flagged) / 8);
    i += 8;
  }
  while (i < n && u[i] >= 0x20 && u[i] < 0x80 && u[i] != '"' && u[i] != '\\') ++i;
  return i;
}

// The length of the well-formed letter at u[i] (its first byte is not ASCII), the common two- and
// three-byte forms (no overlong form, no surrogate) without the full test; as utf8_length_at.
inline int letter_length(const unsigned char* u, std::size_t i, std::size_t n) {
  const unsigned b = u[i];
  if (b >= 0xC2 && b <= 0xDF && i + 1 < n && (u[i + 1] & 0xC0) == 0x80) return 2;
  if (((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) && i + 2 < n && (u[i + 1] & 0xC0) == 0x80 &&
      (u[i + 2] & 0xC0) == 0x80)
    return 3;
  return utf8_length_at(u + i, n - i);
}

// Bytes that are not UTF-8 are written as U+FFFD, one per maximal ill-formed part, so the output
// is always valid JSON text. Text is copied sixteen bytes at a time while it is scanned (room is
// kept for a whole block past what is written); only escapes and letters are handled one by one.
void escape_into(Room& o, std::string_view s) {
  const auto* u = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  constexpr std::size_t kSlack = 16;
  // Room for the text, its quotes and a block more; every escape makes room for its own growth.
  char* d = o.make(n + 2 + kSlack) + 1;
  d[-1] = '"';
  std::size_t i = 0;
  // The room still ahead of d, beyond what the rest of the text needs.
  auto ensure = [&](std::size_t extra) {
    const std::size_t written = static_cast<std::size_t>(d - (o.s.data() + o.n));
    char* base = o.make(written + (n - i) + 2 + kSlack + extra);
    d = base + written;
  };
  for (;;) {
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'), space = _mm_set1_epi8(0x20);
    while (i + 16 <= n) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(u + i));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(d), v);
      // A signed comparison puts the bytes from 0x80 up below the space too.
      const __m128i bad = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                                       _mm_cmplt_epi8(v, space));
      if (const int m = _mm_movemask_epi8(bad)) {
        const auto k = static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(m)));
        i += k;
        d += k;
        break;
      }
      i += 16;
      d += 16;
    }
#endif
    if (const std::size_t r = n - i; r < 16) {
      // Fewer than sixteen bytes left: two overlapping words cover them, copied whole (what
      // follows the first byte that needs care is written over next, or lies past the end).
      std::size_t k = r;
      if (r >= 8) {
        std::uint64_t w0, w1;
        std::memcpy(&w0, u + i, 8);
        std::memcpy(&w1, u + n - 8, 8);
        std::memcpy(d, &w0, 8);
        std::memcpy(d + r - 8, &w1, 8);
        if (const std::uint64_t f0 = word_needs_attention(w0))
          k = static_cast<std::size_t>(__builtin_ctzll(f0) / 8);
        else if (const std::uint64_t f1 = word_needs_attention(w1))
          k = r - 8 + static_cast<std::size_t>(__builtin_ctzll(f1) / 8);
      } else if (r >= 4) {
        std::uint32_t a, b;
        std::memcpy(&a, u + i, 4);
        std::memcpy(&b, u + n - 4, 4);
        std::memcpy(d, &a, 4);
        std::memcpy(d + r - 4, &b, 4);
        if (const std::uint64_t f = word_needs_attention(a | (std::uint64_t{b} << 32))) {
          const auto at = static_cast<std::size_t>(__builtin_ctzll(f) / 8);
          k = at < 4 ? at : r - 8 + at;
        }
      } else {
        k = 0;
        while (k < r && u[i + k] >= 0x20 && u[i + k] < 0x80 && u[i + k] != '"' && u[i + k] != '\\') {
          d[k] = static_cast<char>(u[i + k]);
          ++k;
        }
      }
      i += k;
      d += k;
    } else {
      while (i < n && u[i] >= 0x20 && u[i] < 0x80 && u[i] != '"' && u[i] != '\\') *d++ = static_cast<char>(u[i++]);
    }
    if (i >= n) break;
    const unsigned char c = u[i];
    if (c >= 0x80) {
      // A run of letters is checked here and copied in one piece.
      const std::size_t run = i;
      int len;
      for (;;) {
        len = letter_length(u, i, n);
        if (len <= 0) break;
        i += static_cast<std::size_t>(len);
        if (i >= n || u[i] < 0x80) break;
      }
      // Most runs are a word or two: one block move when the text has sixteen bytes from the
      // run on (the room ahead of d always has them).
#if defined(__SSE2__)
      if (i - run <= 16 && run + 16 <= n)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d), _mm_loadu_si128(reinterpret_cast<const __m128i*>(u + run)));
      else
#endif
        std::memcpy(d, u + run, i - run);
      d += i - run;
      if (len > 0) continue;
      ensure(3);
      std::memcpy(d, "\xEF\xBF\xBD", 3);
      d += 3;
      i += static_cast<std::size_t>(-len);
      continue;
    }
    ensure(6);
    switch (c) {
      case '"': std::memcpy(d, "\\\"", 2), d += 2; break;
      case '\\': std::memcpy(d, "\\\\", 2), d += 2; break;
      case '\b': std::memcpy(d, "\\b", 2), d += 2; break;
      case '\f': std::memcpy(d, "\\f", 2), d += 2; break;
      case '\n': std::memcpy(d, "\\n", 2), d += 2; break;
      case '\r': std::memcpy(d, "\\r", 2), d += 2; break;
      case '\t': std::memcpy(d, "\\t", 2), d += 2; break;
      default:
        std::memcpy(d, "\\u00", 4);
        d[4] = kHex[c >> 4];
        d[5] = kHex[c & 15];
        d += 6;
    }
    ++i;
  }
  *d++ = '"';
  o.n = static_cast<std::size_t>(d - o.s.data());
}

}  // namespace

// Escaped straight onto the end of `out` (room is made past its end without zeroing it, then the
// size is set to what was written); text that lies inside `out` itself goes through a buffer the
// thread keeps, as growing `out` would move it.
void append_escaped(std::string& out, std::string_view s) {
  const std::less<const char*> before;
  if (!s.empty() && !before(s.data(), out.data()) && before(s.data(), out.data() + out.size())) {
    thread_local std::string scratch;
    Room o{scratch, 0};
    escape_into(o, s);
    out.append(scratch.data(), o.n);
    if (scratch.size() > (std::size_t{1} << 20)) std::string().swap(scratch);
    return;
  }
  Room o{out, out.size()};
  escape_into(o, s);
  out.resize(o.n);
}

void Writer::newline_indent() {
  out_.push_back('\n');
  out_.append(frames_.size() * 2, ' ');
}

void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (frames_.empty()) return;
  Frame& f = frames_.back();
  if (!f.first) out_.push_back(',');
  f.first = false;
  if (pretty_) newline_indent();
}

void Writer::null() {
  before_value();
  out_.append("null");
}
void Writer::boolean(bool b) {
  before_value();
  out_.append(b ? "true" : "false");
}
void Writer::uint(std::uint64_t v) {
  before_value();
  char buf[24];
  out_.append(buf, put_decimal(buf, v));
}
void Writer::sint(std::int64_t v) {
  before_value();
  char buf[24];
  out_.append(buf, put_decimal(buf, v));
}
void append_decimal(std::string& out, unsigned __int128 v) {
  char buf[48];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + static_cast<int>(v % 10));
    v /= 10;
  } while (v != 0);
  while (n > 0) out.push_back(buf[--n]);
}

void Writer::u128(unsigned __int128 v) {
  before_value();
  append_decimal(out_, v);
}
void Writer::f64(double v) {
  before_value();
  append_float(out_, v);
}
void Writer::f32(float v) {
  before_value();
  append_float(out_, v);
}
void Writer::string(std::string_view s) {
  before_value();
  append_escaped(out_, s);
}
void Writer::begin_array() {
  before_value();
  out_.push_back('[');
  frames_.push_back({});
}
void Writer::end_array() {
  bool empty = frames_.back().first;
  frames_.pop_back();
  if (pretty_ && !empty) newline_indent();
  out_.push_back(']');
}
void Writer::begin_object() {
  before_value();
  out_.push_back('{');
  frames_.push_back({});
}
void Writer::key(std::string_view k) {
  Frame& f = frames_.back();
  if (!f.first) out_.push_back(',');
  f.first = false;
  if (pretty_) newline_indent();
  append_escaped(out_, k);
  out_.append(pretty_ ? ": " : ":");
  after_key_ = true;
}
void Writer::end_object() {
  bool empty = frames_.back().first;
  frames_.pop_back();
  if (pretty_ && !empty) newline_indent();
  out_.push_back('}');
}

void Writer::value(const Value& v) {
  switch (v.kind()) {
    case Kind::Null: null(); break;
    case Kind::Bool: boolean(v.as_bool()); break;
    case Kind::UInt: uint(v.as_uint()); break;
    case Kind::Int: sint(v.as_int()); break;
    case Kind::Float: f64(v.as_float()); break;
    case Kind::String: string(v.as_string()); break;
    case Kind::Array:
      begin_array();
      for (const Value& e : v.as_array()) value(e);
      end_array();
      break;
    case Kind::Object:
      begin_object();
      for (const auto& [k, e] : v.as_object()) {
        key(k);
        value(e);
      }
      end_object();
      break;
  }
}

namespace {

// Where the compact form of a Value goes: one growing buffer, or one that is flushed to a file
// descriptor whenever a container element ends past the chunk size.
struct StringOut {
  Room o;
  void boundary() {}
};

struct FdOut {
  static constexpr std::size_t kChunk = 64 << 10;
  std::string buf;
  Room o{buf, 0};
  int fd;
  std::string error;  // the first write error; nothing more is written after it

  explicit FdOut(int fd_) : fd(fd_) { buf.resize(kChunk + (kChunk >> 1)); }
  void boundary() {
    if (o.n >= kChunk) flush();
  }
  void flush() {
    std::size_t done = 0;
    while (error.empty() && done < o.n) {
      const ssize_t n = ::write(fd, buf.data() + done, o.n - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        error = std::strerror(errno);
        break;
      }
      done += static_cast<std::size_t>(n);
    }
    o.n = 0;
  }
};

template <class I>
inline void put_integer(Room& o, I v) {
  char* p = o.make(24);
  o.n += static_cast<std::size_t>(put_decimal(p, v) - p);
}

// Asks for the memory a value's text or children live in while the value before it is written:
// a tree of Values is spread over the heap, and waiting for each block in turn costs more than
// writing it.
inline void prefetch_block(const void* p, std::size_t bytes) {
  const char* c = static_cast<const char*>(p);
  for (std::size_t at = 0; at < std::min<std::size_t>(bytes, 1024); at += 64) __builtin_prefetch(c + at);
}

inline void prefetch_contents(const Value& v) {
  switch (v.kind()) {
    case Kind::String: __builtin_prefetch(v.as_string().data()); break;
    case Kind::Array: prefetch_block(v.as_array().data(), v.as_array().size() * sizeof(Value)); break;
    case Kind::Object: prefetch_block(v.as_object().data(), v.as_object().size() * sizeof(Member)); break;
    default: break;
  }
}

// A string of at most sixteen bytes that needs no escape (most keys and many values), quoted, in
// a few word moves; false, and nothing written, for any other.
inline bool put_plain_short(Room& o, std::string_view s) {
  const std::size_t n = s.size();
  const char* p = s.data();
  if (n > 16) return false;
  char* d = o.make(16 + 2);
  if (n >= 8) {
    std::uint64_t w0, w1;
    std::memcpy(&w0, p, 8);
    std::memcpy(&w1, p + n - 8, 8);
    if (word_needs_attention(w0) | word_needs_attention(w1)) return false;
    std::memcpy(d + 1, &w0, 8);
    std::memcpy(d + 1 + n - 8, &w1, 8);
  } else if (n >= 4) {
    std::uint32_t a, b;
    std::memcpy(&a, p, 4);
    std::memcpy(&b, p + n - 4, 4);
    if (word_needs_attention(a | (std::uint64_t{b} << 32))) return false;
    std::memcpy(d + 1, &a, 4);
    std::memcpy(d + 1 + n - 4, &b, 4);
  } else {
    for (std::size_t i = 0; i < n; ++i) {
      const auto c = static_cast<unsigned char>(p[i]);
      if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') return false;
      d[1 + i] = static_cast<char>(c);
    }
  }
  d[0] = '"';
  d[n + 1] = '"';
  o.n += n + 2;
  return true;
}

inline void put_string(Room& o, std::string_view s) {
  if (!put_plain_short(o, s)) escape_into(o, s);
}

// The compact form of a whole Value, without the writer's per-token bookkeeping: this is the
// path of every command reply and event payload.
template <class Out>
void compact(Out& out, const Value& v) {
  Room& o = out.o;
  switch (v.kind()) {
    case Kind::Null: o.put("null", 4); return;
    case Kind::Bool:
      if (v.as_bool())
        o.put("true", 4);
      else
        o.put("false", 5);
      return;
    case Kind::UInt: put_integer(o, v.as_uint()); return;
    case Kind::Int: put_integer(o, v.as_int()); return;
    case Kind::Float: {
      char* p = o.make(kFloatRoom);
      o.n += format_float(p, v.as_float());
      return;
    }
    case Kind::String: put_string(o, v.as_string()); return;
    case Kind::Array: {
      const Array& a = v.as_array();
      o.put('[');
      constexpr std::size_t ahead = 4;
      for (std::size_t i = 0; i < std::min(ahead, a.size()); ++i) prefetch_contents(a[i]);
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (i + ahead < a.size()) prefetch_contents(a[i + ahead]);
        if (i) o.put(',');
        compact(out, a[i]);
        out.boundary();
      }
      out.o.put(']');
      return;
    }
    case Kind::Object: {
      const Object& obj = v.as_object();
      o.put('{');
      // Members are few: ask for all their contents before writing the first.
      for (const Member& m : obj) prefetch_contents(m.second);
      for (std::size_t i = 0; i < obj.size(); ++i) {
        if (i) o.put(',');
        put_string(o, obj[i].first);
        o.put(':');
        compact(out, obj[i].second);
        out.boundary();
      }
      out.o.put('}');
      return;
    }
  }
}

}  // namespace

// The compact text is built straight in the reply string, with room for the size of the last
// reply this thread wrote (and a little more), so a large reply is neither grown step by step nor
// copied at the end. Room is made without zeroing it. A reply that came out much smaller than the
// room it had is given a string of its own size.
std::string write(const Value& v) {
  thread_local std::size_t last_size = 0;
  std::string text;
  StringOut out{Room{text, 0}};
  out.o.reserve(last_size + last_size / 8 + 256);
  compact(out, v);
  const std::size_t n = out.o.n;
  text.resize(n);
  if (text.capacity() > 2 * n + 4096) text.shrink_to_fit();
  last_size = n;
  return text;
}

std::expected<void, std::string> write_to_fd(int fd, const Value& v) {
  FdOut out(fd);
  compact(out, v);
  out.flush();
  if (!out.error.empty()) return std::unexpected(out.error);
  return {};
}

std::string write_pretty(const Value& v) {
  Writer w(true);
  w.value(v);
  return w.take();
}

}  // namespace json
