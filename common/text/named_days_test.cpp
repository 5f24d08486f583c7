/*
 * Pins down the civil date readings phrase by phrase: each table pairs a phrase with the text its
 * reading must give. named_days is tried through span, which flattens a result into one string
 * holding both dates and the quoted words, so one comparison covers all three. due_day has its own
 * small lambda, as it gives a single day. The asking day is a fixed date, so those tables give the
 * same result whenever they run. The last two tests cover the conversions from and to "YYYY-MM-DD"
 * text.
 */
#include "text/named_days.h"

#include <gtest/gtest.h>

#include <ctime>

namespace {

// The anchor is dereferenced unchecked, so it must be a real date. A date that exists in no
// calendar prints only its words, since its first and last days mean nothing.
std::string span(std::string_view q, std::string_view anchor = "2026-12-19") {
  auto a = civil::ymd_days(anchor);
  auto s = civil::named_days(q, *a);
  if (!s) return "none";
  if (!s->exists) return "no such day: " + s->said;
  return civil::ymd_text(s->first) + ".." + civil::ymd_text(s->last) + " [" + s->said + "]";
}

// Weeks run Monday to Sunday: asked on Saturday the 19th, last week is the 7th to the 13th. This
// week stops at the asking day, the 19th, not at Sunday the 20th. "may" and "march" as plain verbs
// must name no month.
TEST(NamedDays, TheDaysPeopleNameReadAgainstTheDayAsked) {
  // 2026-12-19 is a Saturday.
  const std::pair<const char*, const char*> cases[] = {
      {"What happened on December 8?", "2026-12-08..2026-12-08 [December 8]"},
      {"what happened on december 8th", "2026-12-08..2026-12-08 [december 8th]"},
      {"… on 2026-12-08?", "2026-12-08..2026-12-08 [2026-12-08]"},
      {"What happened on 8 December?", "2026-12-08..2026-12-08 [8 December]"},
      {"the eighth of December", "2026-12-08..2026-12-08 [eighth of December]"},
      {"Dec 1, 2025", "2025-12-01..2025-12-01 [Dec 1, 2025]"},
      {"What happened yesterday?", "2026-12-18..2026-12-18 [yesterday]"},
      {"What happened last week?", "2026-12-07..2026-12-13 [last week]"},
      {"this week", "2026-12-14..2026-12-19 [this week]"},
      {"last month", "2026-11-01..2026-11-30 [last month]"},
      {"What was said in November?", "2026-11-01..2026-11-30 [November]"},
      {"What did we decide on Monday?", "2026-12-14..2026-12-14 [on Monday]"},
      {"3 days ago", "2026-12-16..2026-12-16 [3 days ago]"},
      {"What happened on February 30?", "no such day: February 30"},
      {"2026-02-30", "no such day: 2026-02-30"},
      {"When does the timetable change?", "none"},
      {"What may we march on?", "none"},
      {"", "none"},
  };
  // EXPECT rather than ASSERT, so one failing phrase does not hide the rest; the phrase is printed
  // with the failure.
  for (const auto& [q, want] : cases) EXPECT_EQ(span(q), want) << q;
  // A weekday beside a date, ranges and weeks: the days people name for deadlines and plans.
  const std::pair<const char*, const char*> spans[] = {
      {"What happened on Monday, December 7?", "2026-12-07..2026-12-07 [on Monday, December 7]"},
      {"... on Tuesday December 15?", "2026-12-15..2026-12-15 [on Tuesday December 15]"},
      {"Mon 7 Dec", "2026-12-07..2026-12-07 [Mon 7 Dec]"},
      {"What was said between December 14 and December 20?", "2026-12-14..2026-12-20 [between December 14 and December 20]"},
      {"between December 14 and 20", "2026-12-14..2026-12-20 [between December 14 and 20]"},
      {"from the 14th to the 20th", "2026-12-14..2026-12-20 [from the 14th to the 20th]"},
      {"December 28 to January 3", "2026-12-28..2027-01-03 [December 28 to January 3]"},
      {"What happened the week of December 14?", "2026-12-14..2026-12-20 [the week of December 14]"},
      {"the week of December 16", "2026-12-14..2026-12-20 [the week of December 16]"},
      {"What is planned for the first week of January?", "2027-01-01..2027-01-07 [the first week of January]"},
      {"the last week of November", "2026-11-24..2026-11-30 [the last week of November]"},
      {"between February 27 and 30", "no such day: between February 27 and 30"},
      {"We sent 2 to legal", "none"},
  };
  // "The week of" a day goes back to its Monday, so the 14th and the 16th give the same span. The
  // first and last week of a month are instead its first and last seven days: January 1, 2027 is a
  // Friday and still starts one.
  for (const auto& [q, want] : spans) EXPECT_EQ(span(q), want) << q;
  // A day and month alone is the nearest of that name: early January asks about last December.
  EXPECT_EQ(span("December 30", "2027-01-04"), "2026-12-30..2026-12-30 [December 30]");
  // 2027 has no February 29, so the nearest lies in another leap year: 2028 is 365 days ahead,
  // 2024 is 1096 back.
  EXPECT_EQ(span("February 29", "2027-03-01"), "2028-02-29..2028-02-29 [February 29]");
}

// Deadlines read forward from the day they were said: 2026-12-14 is a Monday.
TEST(NamedDays, DueDaysOfTheDeadlinesPeopleSet) {
  const auto said = *civil::ymd_days("2026-12-14");
  auto due = [&](std::string_view phrase) {
    auto d = civil::due_day(phrase, said);
    return d ? civil::ymd_text(*d) : std::string("none");
  };
  // A weekday is strictly after the day it was said: "on Monday" said on Monday the 14th is the
  // 21st. "On the 10th" has already passed, so it moves to January. Here "this week" runs to its
  // Sunday, the 20th, unlike in named_days.
  const std::pair<const char*, const char*> cases[] = {
      {"by Friday", "2026-12-18"},         {"before Friday", "2026-12-17"},     {"on Monday", "2026-12-21"},
      {"before Christmas", "2026-12-24"},  {"by Christmas", "2026-12-25"},      {"tomorrow", "2026-12-15"},
      {"this afternoon", "2026-12-14"},    {"next week", "2026-12-27"},         {"this week", "2026-12-20"},
      {"by the end of the month", "2026-12-31"}, {"next month", "2027-01-31"}, {"on the 20th", "2026-12-20"},
      {"on the 10th", "2027-01-10"},       {"by the fifteenth of March", "2027-03-15"}, {"by March 15", "2027-03-15"},
      {"in two weeks", "2026-12-28"},      {"in January", "2027-01-31"},        {"by New Year", "2027-01-01"},
      {"soon", "none"},                    {"", "none"},
  };
  for (const auto& [p, want] : cases) EXPECT_EQ(due(p), want) << p;
}

TEST(NamedDays, YmdTextRoundTripsOnlyRealDates) {
  EXPECT_EQ(civil::ymd_text(*civil::ymd_days("2026-12-08")), "2026-12-08");
  EXPECT_FALSE(civil::ymd_days("2026-13-01"));
  // Month and day need both digits; a one-digit month is refused, not padded.
  EXPECT_FALSE(civil::ymd_days("2026-1-01"));
  EXPECT_FALSE(civil::ymd_days("garbage!!"));
}

TEST(NamedDays, LocalTimeIsTheWallClockOfTheDay) {
  const auto at = civil::local_time("2026-12-14", 10, 30);
  // ASSERT stops the test here, before an empty result is dereferenced below.
  ASSERT_TRUE(at);
  std::tm tm{};
  ASSERT_TRUE(::localtime_r(&*at, &tm));
  EXPECT_EQ(tm.tm_year + 1900, 2026);
  EXPECT_EQ(tm.tm_mon + 1, 12);
  EXPECT_EQ(tm.tm_mday, 14);
  EXPECT_EQ(tm.tm_hour, 10);
  EXPECT_EQ(tm.tm_min, 30);
  // February 30 must be refused; mktime alone would roll it over into March.
  EXPECT_FALSE(civil::local_time("2026-02-30", 10));
}

}  // namespace
