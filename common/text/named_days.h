// The days a question names ("on December 8", "2026-12-08", "8th of December", "yesterday", "last
// week", "on Monday", "in November"), read against the day it is asked on: the one reading the
// recall and the stand-in engine share, so both bring the same meetings to an answer. Typed
// questions and recognised speech alike: case and punctuation make no difference.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace civil {

struct DaySpan {
  std::int64_t first = 0, last = 0;  // days since 1970-01-01, both included
  bool exists = true;                // false for a date no calendar has ("February 30")
  std::string said;                  // the words that named it, as typed
};

// The first span of days the question names, `anchor` being the day it is asked on (days since
// 1970-01-01). A day and month without a year is the one of that name nearest the anchor.
std::optional<DaySpan> named_days(std::string_view question, std::int64_t anchor);

// The day a deadline said on `said_on` (days since 1970-01-01) falls due, read forward from it:
// "by Friday" (the next Friday after it), "before Christmas" (the day before), "tomorrow", "next
// week" and "this month" (their last day), "on the 20th" (the next 20th), "by March 15", "in two
// weeks", "in January". None when the phrase names no day.
std::optional<std::int64_t> due_day(std::string_view phrase, std::int64_t said_on);

// "YYYY-MM-DD" as days since 1970-01-01, none unless it is a real date; and back.
std::optional<std::int64_t> ymd_days(std::string_view ymd);
std::string ymd_text(std::int64_t days);

// Today's date in UTC as "YYYY-MM-DD": the day asked on when a question gives none.
std::string today_utc();

// The moment a wall-clock time of a "YYYY-MM-DD" day is in this machine's time zone (the
// recorder lists local time); none unless the day is a real date.
std::optional<std::time_t> local_time(std::string_view ymd, int hour, int minute = 0);

}  // namespace civil
