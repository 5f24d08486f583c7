/*
 * Converts between numbers and text for the command line and the JSON lines. The parsers give an
 * empty optional unless the whole text is a number. The writers append to the caller's string;
 * append_double takes the shortest digits from to_chars and lays them out itself as plain decimal
 * or with an exponent.
 */
#include "number_text.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

namespace wavolt {
namespace {

// The empty text needs its own test: strtod would stop at its start, which is also its end, and so
// seem to have read it all.
bool starts_badly(const std::string& text) {
  if (text.empty()) return true;
  switch (text.front()) {
    case ' ': case '\t': case '\n': case '\v': case '\f': case '\r': return true;
    default: return false;
  }
}

}  // namespace

std::optional<std::int64_t> parse_integer(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // Accumulate as a negative number so that the minimum of the range fits too.
  std::int64_t value = 0;
  constexpr std::int64_t lowest = std::numeric_limits<std::int64_t>::min();
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    int digit = c - '0';
    // Division truncates toward zero, which makes this bound exact. After -922337203685477580 a
    // digit 8 still fits and gives the minimum, while a 9 is refused.
    if (value < (lowest + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (!negative) {
    // The minimum has no positive counterpart in 64 bits, so negating it would overflow.
    if (value == lowest) return std::nullopt;
    return -value;
  }
  return value;
}

std::optional<float> parse_float(const std::string& text) {
  if (starts_badly(text)) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  float v = std::strtof(text.c_str(), &end);
  if (end != text.c_str() + text.size()) return std::nullopt;
  return v;
}

std::optional<double> parse_double(const std::string& text) {
  if (starts_badly(text)) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  double v = std::strtod(text.c_str(), &end);
  // Refuses trailing text such as "1.5x". A text too large for a double, such as 1e999, comes back
  // as infinity.
  if (end != text.c_str() + text.size()) return std::nullopt;
  return v;
}

void append_double(std::string& out, double v) {
  if (std::isnan(v)) {
    out.append("nan");
    return;
  }
  if (std::isinf(v)) {
    out.append(v < 0 ? "-inf" : "inf");
    return;
  }
  // Zero is settled here because the magnitude test below would send it to the exponent form.
  if (v == 0) {
    out.append(std::signbit(v) ? "-0.0" : "0.0");
    return;
  }
  char sci[64];
  auto r = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  std::string_view s(sci, static_cast<std::size_t>(r.ptr - sci));
  if (s.front() == '-') {
    out.push_back('-');
    s.remove_prefix(1);
  }
  std::size_t e = s.find('e');
  std::string digits;
  for (char c : s.substr(0, e))
    if (c != '.') digits.push_back(c);
  int exp = 0;
  std::string_view es = s.substr(e + 1);
  // from_chars does not accept a leading plus sign.
  if (es.front() == '+') es.remove_prefix(1);
  std::from_chars(es.data(), es.data() + es.size(), exp);

  double mag = std::fabs(v);
  if (mag < 1e-4 || mag >= 1e16) {
    out.push_back(digits[0]);
    if (digits.size() > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out.push_back(exp < 0 ? '-' : '+');
    int a = exp < 0 ? -exp : exp;
    if (a < 10) out.push_back('0');
    out.append(std::to_string(a));
    return;
  }
  // Plain decimal: the point sits after `point` digits (may be zero or negative).
  int point = exp + 1;
  // 1500 has digits 15 and point 4, giving 1500.0; 44.1 has 441 and 2, giving 44.1; 0.05 has 5 and
  // -1, giving 0.05.
  int nd = static_cast<int>(digits.size());
  if (point <= 0) {
    out.append("0.");
    out.append(static_cast<std::size_t>(-point), '0');
    out.append(digits);
  } else if (point >= nd) {
    out.append(digits);
    out.append(static_cast<std::size_t>(point - nd), '0');
    out.append(".0");
  } else {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(point));
  }
}

std::string format_double(double v) {
  std::string s;
  append_double(s, v);
  return s;
}

void append_fixed4(std::string& out, double v) { fmt::format_to(std::back_inserter(out), "{:.4f}", v); }

}  // namespace wavolt
