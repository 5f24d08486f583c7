// Dates of the proleptic Gregorian calendar as days since 1970-01-01, and RFC 3339 date-times as
// seconds since then: the one place the app and the sidecars count days.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace civil {

constexpr bool is_leap_year(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The days of month m (1 to 12) of year y.
constexpr unsigned days_in_month(std::int64_t y, unsigned m) {
  constexpr unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap_year(y) ? 29 : days[m - 1];
}

// Days from 1970-01-01 to year y, month m (1 to 12), day d (Howard Hinnant's days_from_civil),
// negative before it. Days outside the month count on from its first day (31 April is 1 May,
// day 0 the last of March). `Int` is wide enough for the years the caller lets in (__int128 for
// any 64-bit year).
template <class Int = std::int64_t>
constexpr Int days_from_civil(Int y, unsigned m, unsigned d) {
  y -= m <= 2;
  const Int era = (y >= 0 ? y : y - 399) / 400;
  const Int yoe = y - era * 400;  // 0 to 399
  const Int doy = (153 * static_cast<Int>(m > 2 ? m - 3 : m + 9) + 2) / 5 + static_cast<Int>(d) - 1;
  const Int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

struct Date {
  std::int64_t year = 1970;
  unsigned month = 1;  // 1 to 12
  unsigned day = 1;    // 1 to 31
  friend constexpr bool operator==(const Date&, const Date&) = default;
};

// The date `days` after 1970-01-01 (before it when negative; Howard Hinnant's civil_from_days).
constexpr Date civil_from_days(std::int64_t days) {
  const std::int64_t z = days + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  Date out;
  out.day = doy - (153 * mp + 2) / 5 + 1;
  out.month = mp < 10 ? mp + 3 : mp - 9;
  out.year = static_cast<std::int64_t>(yoe) + era * 400 + (out.month <= 2 ? 1 : 0);
  return out;
}

// An RFC 3339 date-time as seconds since 1970-01-01 UTC and the nanoseconds of its fraction.
struct Instant {
  std::int64_t seconds = 0;
  std::int64_t nanos = 0;  // the first nine digits of the fraction; 0 without one
  friend constexpr bool operator==(const Instant&, const Instant&) = default;
};

// What a reader lets in beyond "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)" (a lower-case
// "t" and "z" always read).
struct Rfc3339Options {
  // A space in place of the "T" (RFC 3339 lets readers allow it).
  bool space_separator = false;
  // Days up to 31 in every month, running on into the next (the to-do stamps have always read
  // that way); otherwise the day must exist (29 February only in a leap year).
  bool any_day_to_31 = false;
};

// The instant of an RFC 3339 date-time: hour up to 23, minute up to 59, second up to 60 (a leap
// second counts as the next one), an offset up to 23:59; none when the text is anything else
// (trailing characters, a fraction without digits, an offset without its colon).
std::optional<Instant> parse_rfc3339(std::string_view text, Rfc3339Options options = {});

}  // namespace civil
