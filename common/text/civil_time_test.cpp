/*
 * Checks the calendar arithmetic and the RFC 3339 reader against tables of known answers. Day
 * counts are tested in both directions, first on chosen dates and then over a long unbroken run,
 * so an error in either conversion shows up as a mismatch. The reader gets each text twice, once
 * with the default options and once with both allowances switched on.
 */
#include "text/civil_time.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string_view>

namespace {

TEST(CivilTime, DaysAndDatesAgree) {
  struct Case {
    std::int64_t year;
    unsigned month, day;
    std::int64_t days;
  };
  // The dates sit where the rules change: 29 February 2000 exists, while 1900 and 2100 have none.
  // Day -719468 is 1 March of year 0, where the conversion starts its 400-year cycles. The last
  // row is the day on which a signed 64-bit count of seconds since 1970 runs out.
  const Case cases[] = {
      {1970, 1, 1, 0},          {1969, 12, 31, -1},        {2000, 2, 29, 11016},    {2000, 3, 1, 11017},
      {1900, 3, 1, -25508},     {2100, 2, 28, 47540},      {2100, 3, 1, 47541},     {2024, 12, 31, 20088},
      {1600, 1, 1, -135140},    {0, 3, 1, -719468},        {-1, 12, 31, -719529},   {9999, 12, 31, 2932896},
      {-400, 2, 29, -865566},   {292277026596, 12, 4, 106751991167300},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(civil::days_from_civil(c.year, c.month, c.day), c.days) << c.year << "-" << c.month << "-" << c.day;
    EXPECT_EQ(civil::civil_from_days(c.days), (civil::Date{c.year, c.month, c.day})) << c.days;
  }
  // Every day of four centuries on either side of 1970 reads back, and the days run on by one.
  for (std::int64_t z = -146097 * 4; z < 146097 * 4; ++z) {
    // 146097 days make one 400-year cycle, so the loop covers four cycles on each side of 1970.
    // ASSERT stops at the first bad day instead of reporting a flood of them.
    const civil::Date d = civil::civil_from_days(z);
    ASSERT_EQ(civil::days_from_civil(d.year, d.month, d.day), z);
    ASSERT_LE(d.day, civil::days_in_month(d.year, d.month));
  }
  // Days past the month's end run on; a year of 64 bits needs the wide count.
  EXPECT_EQ(civil::days_from_civil(2025, 4, 31), civil::days_from_civil(2025, 5, 1));
  EXPECT_EQ(civil::days_from_civil(2025, 3, 0), civil::days_from_civil(2025, 2, 28));
  // About 1.8e19 years come to some 6.7e21 days, far beyond a signed 64-bit integer.
  const __int128 far = civil::days_from_civil<__int128>(static_cast<__int128>(UINT64_MAX), 12, 31);
  EXPECT_GT(far, static_cast<__int128>(INT64_MAX));
}

TEST(CivilTime, LeapYears) {
  // Negative years work because the remainder of an exact multiple is 0 whatever its sign: -400
  // divides by 400, while -100 divides by 100 only.
  for (std::int64_t y : {2000, 2024, 1996, 1600, 0, -4, -400}) EXPECT_TRUE(civil::is_leap_year(y)) << y;
  for (std::int64_t y : {1900, 2100, 2023, 1, -1, -100}) EXPECT_FALSE(civil::is_leap_year(y)) << y;
  EXPECT_EQ(civil::days_in_month(2024, 2), 29u);
  EXPECT_EQ(civil::days_in_month(1900, 2), 28u);
  EXPECT_EQ(civil::days_in_month(2023, 4), 30u);
  EXPECT_EQ(civil::days_in_month(2023, 12), 31u);
}

TEST(CivilTime, Rfc3339FormsReadAndRefused) {
  using civil::Instant;
  struct Case {
    std::string_view text;
    std::optional<Instant> strict, space_and_any_day;
  };
  const std::optional<Instant> none;
  // A negative offset moves the instant later: midnight on 2000-02-29 is 951782400, and -00:30
  // adds 1800 to give 951784200.
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", Instant{0, 0}, Instant{0, 0}},
      {"1970-01-01t01:00:00+01:00", Instant{0, 0}, Instant{0, 0}},
      {"1969-12-31T23:59:59z", Instant{-1, 0}, Instant{-1, 0}},
      {"2000-02-29T00:00:00.123-00:30", Instant{951784200, 123'000'000}, Instant{951784200, 123'000'000}},
      {"2026-01-01T23:44:59.9999999999Z", Instant{1767311099, 999'999'999}, Instant{1767311099, 999'999'999}},
      {"2016-12-31T23:59:60Z", Instant{1483228800, 0}, Instant{1483228800, 0}},  // a leap second
      {"2025-06-01T10:00:00-23:59", Instant{1748858340, 0}, Instant{1748858340, 0}},
      {"2025-01-01 00:00:00Z", none, Instant{1735689600, 0}},
      {"2025-02-29T00:00:00Z", none, Instant{1740787200, 0}},  // runs on to 1 March
      {"2025-04-31T00:00:00Z", none, Instant{1746057600, 0}},
      {"", none, none},
      {"2025-01-01", none, none},
      {"2025-01-01T00:00:00", none, none},          // no offset
      {"2025-01-01T00:00:00+0100", none, none},     // offset without its colon
      {"2025-01-01T00:00:00+01", none, none},
      {"2025-01-01T00:00:00.Z", none, none},        // a fraction without digits
      {"2025-01-01T00:00:00Zx", none, none},        // trailing characters
      {"2025-13-01T00:00:00Z", none, none},
      {"2025-00-01T00:00:00Z", none, none},
      {"2025-01-00T00:00:00Z", none, none},
      {"2025-01-32T00:00:00Z", none, none},
      {"2025-01-01T24:00:00Z", none, none},
      {"2025-01-01T00:60:00Z", none, none},
      {"2025-01-01T00:00:61Z", none, none},
      {"2025-01-01T00:00:00+24:00", none, none},
      {"2025-01-01T00:00:00+01:60", none, none},
      {"+2025-01-01T00:00:00Z", none, none},
      {"2025-1-01T00:00:00Z", none, none},
      {"2025/01/01T00:00:00Z", none, none},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(civil::parse_rfc3339(c.text), c.strict) << c.text;
    EXPECT_EQ(civil::parse_rfc3339(c.text, {.space_separator = true, .any_day_to_31 = true}), c.space_and_any_day)
        << c.text;
  }
}

}  // namespace
