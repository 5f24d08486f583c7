#include "json/writer.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>

namespace json {
namespace {

// Lays out shortest digits the way JSON readers and people expect: plain decimals for
// magnitudes between 1e-5 and 1e16, an exponent outside that range.
void layout_float(std::string& out, const char* sci, std::size_t len) {
  // sci is std::to_chars scientific output: [-]d[.ddd]e(+|-)XX
  std::size_t i = 0;
  if (sci[0] == '-') {
    out.push_back('-');
    i = 1;
  }
  char digits[32];
  int nd = 0;
  for (; i < len && sci[i] != 'e'; ++i)
    if (sci[i] != '.') digits[nd++] = sci[i];
  int exp = 0;
  std::from_chars(sci + i + 1 + (sci[i + 1] == '+' ? 1 : 0), sci + len, exp);
  // value = 0.d1d2...dn * 10^(exp+1); kk is the position of the decimal point.
  int kk = exp + 1;
  if (nd <= kk && kk <= 16) {
    out.append(digits, nd);
    out.append(static_cast<std::size_t>(kk - nd), '0');
    out.append(".0");
  } else if (0 < kk && kk <= 16) {
    out.append(digits, kk);
    out.push_back('.');
    out.append(digits + kk, nd - kk);
  } else if (-5 < kk && kk <= 0) {
    out.append("0.");
    out.append(static_cast<std::size_t>(-kk), '0');
    out.append(digits, nd);
  } else {
    out.push_back(digits[0]);
    if (nd > 1) {
      out.push_back('.');
      out.append(digits + 1, nd - 1);
    }
    out.push_back('e');
    char buf[8];
    auto r = std::to_chars(buf, buf + sizeof buf, kk - 1);
    out.append(buf, r.ptr);
  }
}

template <class F>
void append_float_impl(std::string& out, F v) {
  if (!std::isfinite(v)) {
    out.append("null");
    return;
  }
  if (v == 0) {
    out.append(std::signbit(v) ? "-0.0" : "0.0");
    return;
  }
  char buf[64];
  // Fastest path, for the many values with a few decimals (times, levels, confidences): when
  // v is m / 10^k exactly as the reader would round it, the digits of m with a point put in are
  // the shortest form. A trailing zero in m means a smaller k was missed: take the general path.
  if constexpr (std::is_same_v<F, double>) {
    static constexpr double kPow10[] = {1, 10, 100, 1000, 10000};
    const double a = v < 0 ? -v : v;
    if (a < 1e11) {
      for (int k = 0; k <= 4; ++k) {
        const double scaled = a * kPow10[k];
        const double m = std::nearbyint(scaled);
        if (m != scaled) continue;
        if (m / kPow10[k] != a || (k > 0 && std::fmod(m, 10) == 0)) break;
        auto r = std::to_chars(buf, buf + sizeof buf, static_cast<std::uint64_t>(m));
        std::size_t digits = static_cast<std::size_t>(r.ptr - buf);
        if (v < 0) out.push_back('-');
        if (k == 0) {
          out.append(buf, digits);
          out.append(".0");
        } else if (digits > static_cast<std::size_t>(k)) {
          out.append(buf, digits - k);
          out.push_back('.');
          out.append(buf + digits - k, k);
        } else {
          out.append("0.");
          out.append(static_cast<std::size_t>(k) - digits, '0');
          out.append(buf, digits);
        }
        return;
      }
    }
  }
  // Fast path: the shortest form without an exponent is already ours when its integer part has at
  // most 16 digits; it only needs a fraction part when it has none.
  auto plain = std::to_chars(buf, buf + sizeof buf, v);
  const std::size_t n = static_cast<std::size_t>(plain.ptr - buf);
  std::size_t dot = n;
  bool exponent = false;
  for (std::size_t i = 0; i < n; ++i) {
    if (buf[i] == '.') dot = i;
    if (buf[i] == 'e') exponent = true;
  }
  if (!exponent && dot - (buf[0] == '-' ? 1 : 0) <= 16) {
    out.append(buf, n);
    if (dot == n) out.append(".0");
    return;
  }
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  layout_float(out, buf, static_cast<std::size_t>(r.ptr - buf));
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
inline int utf8_sequence(const unsigned char* p, std::size_t left) {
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

}  // namespace

// Bytes that are not UTF-8 are written as U+FFFD, one per maximal ill-formed part, so the output
// is always valid JSON text.
void append_escaped(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  const auto* u = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t start = 0;
  std::size_t i = 0;
  const std::size_t n = s.size();
  for (;;) {
    while (i + 8 <= n) {
      std::uint64_t w;
      std::memcpy(&w, u + i, 8);
      if (const std::uint64_t flagged = word_needs_attention(w)) {
        // The lowest flagged byte is exact (a borrow only flags bytes above it).
        i += static_cast<std::size_t>(__builtin_ctzll(flagged) / 8);
        break;
      }
      i += 8;
    }
    // Byte by byte until the next escape, past well-formed multi-byte letters.
    while (i < n) {
      const unsigned char c = u[i];
      if (c < 0x20 || c == '"' || c == '\\') break;
      if (c >= 0x80) {
        const int len = utf8_sequence(u + i, n - i);
        if (len < 0) break;
        i += static_cast<std::size_t>(len);
      } else {
        ++i;
      }
      if ((i & 7) == 0) break;  // back to whole words
    }
    if (i >= n) break;
    const unsigned char c = u[i];
    if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) continue;
    if (c >= 0x80) {
      const int len = utf8_sequence(u + i, n - i);
      if (len > 0) continue;
      out.append(s.data() + start, i - start);
      out.append("\xEF\xBF\xBD");
      i += static_cast<std::size_t>(-len);
      start = i;
      continue;
    }
    out.append(s.data() + start, i - start);
    start = i + 1;
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default:
        out.append("\\u00");
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
    }
    ++i;
  }
  out.append(s.data() + start, n - start);
  out.push_back('"');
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
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}
void Writer::sint(std::int64_t v) {
  before_value();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}
void Writer::u128(unsigned __int128 v) {
  before_value();
  char buf[48];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + static_cast<int>(v % 10));
    v /= 10;
  } while (v != 0);
  while (n > 0) out_.push_back(buf[--n]);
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

// Where the compact form of a Value goes: one string, or a buffer that is flushed to a file
// descriptor whenever a container element ends past the chunk size.
struct StringOut {
  std::string& s;
  void boundary() {}
};

struct FdOut {
  static constexpr std::size_t kChunk = 64 << 10;
  std::string s;
  int fd;
  std::string error;  // the first write error; nothing more is written after it

  explicit FdOut(int fd_) : fd(fd_) { s.reserve(kChunk + (kChunk >> 1)); }
  void boundary() {
    if (s.size() >= kChunk) flush();
  }
  void flush() {
    std::size_t done = 0;
    while (error.empty() && done < s.size()) {
      const ssize_t n = ::write(fd, s.data() + done, s.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        error = std::strerror(errno);
        break;
      }
      done += static_cast<std::size_t>(n);
    }
    s.clear();
  }
};

// The compact form of a whole Value, without the writer's per-token bookkeeping: this is the
// path of every command reply and event payload.
template <class Out>
void compact(Out& o, const Value& v) {
  std::string& out = o.s;
  switch (v.kind()) {
    case Kind::Null: out.append("null"); return;
    case Kind::Bool: out.append(v.as_bool() ? "true" : "false"); return;
    case Kind::UInt: {
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, v.as_uint());
      out.append(buf, r.ptr);
      return;
    }
    case Kind::Int: {
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, v.as_int());
      out.append(buf, r.ptr);
      return;
    }
    case Kind::Float: append_float(out, v.as_float()); return;
    case Kind::String: append_escaped(out, v.as_string()); return;
    case Kind::Array: {
      out.push_back('[');
      bool first = true;
      for (const Value& e : v.as_array()) {
        if (!first) out.push_back(',');
        first = false;
        compact(o, e);
        o.boundary();
      }
      out.push_back(']');
      return;
    }
    case Kind::Object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [k, e] : v.as_object()) {
        if (!first) out.push_back(',');
        first = false;
        append_escaped(out, k);
        out.push_back(':');
        compact(o, e);
        o.boundary();
      }
      out.push_back('}');
      return;
    }
  }
}

}  // namespace

// The compact text is built in a buffer that each thread keeps between calls, so a large reply
// never grows a fresh string by doubling; the reply is one copy of exactly its size. A buffer
// left larger than 16 MiB is given back.
std::string write(const Value& v) {
  thread_local std::string buffer;
  buffer.clear();
  StringOut o{buffer};
  compact(o, v);
  std::string out(buffer);
  if (buffer.capacity() > (std::size_t{16} << 20)) std::string().swap(buffer);
  return out;
}

std::expected<void, std::string> write_to_fd(int fd, const Value& v) {
  FdOut o(fd);
  compact(o, v);
  o.flush();
  if (!o.error.empty()) return std::unexpected(o.error);
  return {};
}

std::string write_pretty(const Value& v) {
  Writer w(true);
  w.value(v);
  return w.take();
}

void ValueBuilder::u128(unsigned __int128 v) {
  if (v <= UINT64_MAX)
    put(Value(static_cast<std::uint64_t>(v)));
  else
    put(Value(static_cast<double>(v)));
}

void ValueBuilder::f64(double v) { put(std::isfinite(v) ? Value(v) : Value()); }
void ValueBuilder::f32(float v) { put(std::isfinite(v) ? Value(v) : Value()); }

void ValueBuilder::put(Value v) {
  if (stack_.empty()) {
    root_ = std::move(v);
  } else if (stack_.back().is_array()) {
    stack_.back().as_array().push_back(std::move(v));
  } else {
    stack_.back().as_object().emplace_back(std::move(key_), std::move(v));
  }
}

void ValueBuilder::open(Value container) {
  keys_.push_back(std::move(key_));
  stack_.push_back(std::move(container));
}

void ValueBuilder::pop() {
  Value v = std::move(stack_.back());
  stack_.pop_back();
  key_ = std::move(keys_.back());
  keys_.pop_back();
  put(std::move(v));
}

}  // namespace json
