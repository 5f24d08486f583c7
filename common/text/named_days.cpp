#include "text/named_days.h"

#include <array>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "text/ascii.h"
#include "text/civil_time.h"

namespace civil {
namespace {

struct Word {
  std::string lower;   // lower case, as a token
  std::size_t from = 0, to = 0;  // bytes of the question
};

// Tokens: runs of letters and digits, with the "-" and "/" inside a numeric date kept.
std::vector<Word> words_of(std::string_view q) {
  std::vector<Word> out;
  auto alnum = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; };
  auto digit = [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; };
  for (std::size_t i = 0; i < q.size();) {
    if (!alnum(q[i])) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < q.size() && (alnum(q[j]) || ((q[j] == '-' || q[j] == '/') && j + 1 < q.size() && digit(q[j + 1]) &&
                                            digit(q[j - 1]))))
      ++j;
    out.push_back({text::ascii_lower(q.substr(i, j - i)), i, j});
    i = j;
  }
  return out;
}

int month_of(const std::string& w) {
  static const std::array<const char*, 12> full = {"january", "february", "march",     "april",   "may",      "june",
                                                   "july",    "august",   "september", "october", "november", "december"};
  static const std::array<const char*, 12> brief = {"jan", "feb", "mar", "apr", "may", "jun",
                                                    "jul", "aug", "sep", "oct", "nov", "dec"};
  for (std::size_t m = 0; m < 12; ++m)
    if (w == full[m] || w == brief[m] || (m == 8 && w == "sept")) return static_cast<int>(m) + 1;
  return 0;
}
// A month word that is also an everyday word counts only beside a day number or after "in".
bool plain_word_too(const std::string& w) { return w == "may" || w == "march" || w == "mar" || w == "jan"; }

int weekday_of(const std::string& w) {  // 0 Monday … 6 Sunday, -1 none
  static const std::array<const char*, 7> days = {"monday", "tuesday", "wednesday", "thursday", "friday", "saturday", "sunday"};
  for (std::size_t d = 0; d < 7; ++d)
    if (w == days[d]) return static_cast<int>(d);
  return -1;
}

std::optional<int> number_of(std::string_view w) {
  int v = 0;
  auto [p, ec] = std::from_chars(w.data(), w.data() + w.size(), v);
  if (ec != std::errc() || p == w.data()) return std::nullopt;
  const std::string_view rest(p, static_cast<std::size_t>(w.data() + w.size() - p));
  if (!rest.empty() && rest != "st" && rest != "nd" && rest != "rd" && rest != "th") return std::nullopt;
  return v;
}

int ordinal_word(const std::string& w) {
  static const std::array<const char*, 31> o = {
      "first",  "second",    "third",      "fourth",     "fifth",      "sixth",      "seventh",   "eighth",
      "ninth",  "tenth",     "eleventh",   "twelfth",    "thirteenth", "fourteenth", "fifteenth", "sixteenth",
      "seventeenth", "eighteenth", "nineteenth", "twentieth", "", "", "", "", "", "", "", "", "", "thirtieth", ""};
  for (std::size_t i = 0; i < o.size(); ++i)
    if (*o[i] && w == o[i]) return static_cast<int>(i) + 1;
  return 0;
}

// A day of the month at word i (digits, "8th", "eighth", "twenty first"); how many words it took.
std::optional<std::pair<int, std::size_t>> day_at(const std::vector<Word>& w, std::size_t i) {
  if (i >= w.size()) return std::nullopt;
  if (auto n = number_of(w[i].lower); n && *n >= 1 && *n <= 99 && w[i].lower.size() <= 4) return std::pair{*n, std::size_t{1}};
  if ((w[i].lower == "twenty" || w[i].lower == "thirty") && i + 1 < w.size())
    if (int o = ordinal_word(w[i + 1].lower); o >= 1 && o <= 9) return std::pair{(w[i].lower == "twenty" ? 20 : 30) + o, std::size_t{2}};
  if (int o = ordinal_word(w[i].lower)) return std::pair{o, std::size_t{1}};
  return std::nullopt;
}

std::optional<std::int64_t> year_at(const std::vector<Word>& w, std::size_t i) {
  if (i >= w.size() || w[i].lower.size() != 4) return std::nullopt;
  auto n = number_of(w[i].lower);
  if (!n || *n < 1900 || *n > 2999) return std::nullopt;
  return *n;
}

bool real_date(std::int64_t y, int m, int d) { return m >= 1 && m <= 12 && d >= 1 && d <= static_cast<int>(days_in_month(y, m)); }

std::int64_t days_of(std::int64_t y, int m, int d) { return days_from_civil(y, static_cast<unsigned>(m), static_cast<unsigned>(d)); }

// The day of that month and day nearest the anchor (the earlier on a tie); a date that exists in
// no year gives a span marked as not existing.
DaySpan nearest(int m, int d, std::optional<std::int64_t> year, std::int64_t anchor) {
  DaySpan s;
  if (year) {
    if (!real_date(*year, m, d)) return DaySpan{0, 0, false, {}};
    s.first = s.last = days_of(*year, m, d);
    return s;
  }
  const std::int64_t y0 = civil_from_days(anchor).year;
  std::optional<std::int64_t> best;
  for (std::int64_t y = y0 - 4; y <= y0 + 1; ++y) {
    if (!real_date(y, m, d)) continue;
    const std::int64_t day = days_of(y, m, d);
    if (!best || std::llabs(day - anchor) < std::llabs(*best - anchor)) best = day;
  }
  if (!best) return DaySpan{0, 0, false, {}};
  s.first = s.last = *best;
  return s;
}

DaySpan month_span(int m, std::optional<std::int64_t> year, std::int64_t anchor) {
  const Date a = civil_from_days(anchor);
  std::int64_t y = year.value_or(static_cast<unsigned>(m) <= a.month ? a.year : a.year - 1);
  return DaySpan{days_of(y, m, 1), days_of(y, m, static_cast<int>(days_in_month(y, static_cast<unsigned>(m)))), true, {}};
}

int weekday(std::int64_t days) { return static_cast<int>(((days % 7) + 7 + 3) % 7); }  // 1970-01-01 was a Thursday

}  // namespace

std::optional<std::int64_t> ymd_days(std::string_view ymd) {
  if (ymd.size() != 10 || ymd[4] != '-' || ymd[7] != '-') return std::nullopt;
  int y = 0, m = 0, d = 0;
  auto num = [&](std::string_view s, int& v) {
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    return ec == std::errc() && p == s.data() + s.size();
  };
  if (!num(ymd.substr(0, 4), y) || !num(ymd.substr(5, 2), m) || !num(ymd.substr(8, 2), d) || !real_date(y, m, d))
    return std::nullopt;
  return days_of(y, m, d);
}

std::string ymd_text(std::int64_t days) {
  const Date d = civil_from_days(days);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u", static_cast<long long>(d.year), d.month, d.day);
  return buf;
}

std::string today_utc() { return ymd_text(static_cast<std::int64_t>(std::time(nullptr)) / 86400); }

std::optional<std::time_t> local_time(std::string_view ymd, int hour, int minute) {
  const auto days = ymd_days(ymd);
  if (!days) return std::nullopt;
  const Date d = civil_from_days(*days);
  std::tm tm{};
  tm.tm_year = static_cast<int>(d.year) - 1900;
  tm.tm_mon = static_cast<int>(d.month) - 1;
  tm.tm_mday = static_cast<int>(d.day);
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

std::optional<DaySpan> named_days(std::string_view question, std::int64_t anchor) {
  const auto w = words_of(question);
  auto at = [&](std::size_t i) -> const std::string& {
    static const std::string none;
    return i < w.size() ? w[i].lower : none;
  };
  auto said = [&](std::size_t from, std::size_t to, DaySpan s) {
    s.said = std::string(question.substr(w[from].from, w[to - 1].to - w[from].from));
    return s;
  };
  for (std::size_t i = 0; i < w.size(); ++i) {
    const std::string& a = w[i].lower;
    // 2026-12-08, 2026/12/08
    if (a.size() == 10 && (a[4] == '-' || a[4] == '/') && a[7] == a[4]) {
      std::string iso = a;
      iso[4] = iso[7] = '-';
      int y = 0, m = 0, d = 0;
      if (std::sscanf(iso.c_str(), "%d-%d-%d", &y, &m, &d) == 3) {
        if (!real_date(y, m, d)) return said(i, i + 1, DaySpan{0, 0, false, {}});
        const auto day = days_of(y, m, d);
        return said(i, i + 1, DaySpan{day, day, true, {}});
      }
    }
    if (int m = month_of(a)) {
      // "December 8", "Dec 8th, 2026"
      if (auto d = day_at(w, i + 1)) {
        std::size_t end = i + 1 + d->second;
        auto y = year_at(w, end);
        if (y) ++end;
        return said(i, end, nearest(m, d->first, y, anchor));
      }
      // "8 December", "8th of December", "the eighth of December 2026"
      std::size_t back = i;
      if (back > 0 && at(back - 1) == "of") --back;
      std::optional<std::pair<int, std::size_t>> d;
      std::size_t start = back;
      if (back >= 2 && (d = day_at(w, back - 2)) && d->second == 2) start = back - 2;
      else if (back >= 1 && (d = day_at(w, back - 1)) && d->second == 1) start = back - 1;
      else d.reset();
      if (d) {
        std::size_t end = i + 1;
        auto y = year_at(w, end);
        if (y) ++end;
        return said(start, end, nearest(m, d->first, y, anchor));
      }
      // "in November", "last December", "December 2026"
      const std::string& before = i > 0 ? w[i - 1].lower : "";
      auto y = year_at(w, i + 1);
      if (y || ((before == "in" || before == "during" || before == "last" || before == "this") &&
                (!plain_word_too(a) || before == "in" || before == "during" || before == "last")))
        return said(i, y ? i + 2 : i + 1, month_span(m, y, anchor));
    }
    if (a == "today" || a == "tonight") return said(i, i + 1, DaySpan{anchor, anchor, true, {}});
    if (a == "yesterday") return said(i, i + 1, DaySpan{anchor - 1, anchor - 1, true, {}});
    if (a == "tomorrow") return said(i, i + 1, DaySpan{anchor + 1, anchor + 1, true, {}});
    const std::string& b = at(i + 1);
    if ((a == "last" || a == "past" || a == "previous" || a == "this") && (b == "week" || b == "month")) {
      const std::int64_t monday = anchor - weekday(anchor);
      DaySpan s;
      if (b == "week") s = a == "this" ? DaySpan{monday, anchor, true, {}} : DaySpan{monday - 7, monday - 1, true, {}};
      else {
        const Date d = civil_from_days(anchor);
        if (a == "this") s = DaySpan{days_of(d.year, static_cast<int>(d.month), 1), anchor, true, {}};
        else {
          const std::int64_t y = d.month == 1 ? d.year - 1 : d.year;
          const int m = d.month == 1 ? 12 : static_cast<int>(d.month) - 1;
          s = month_span(m, y, anchor);
        }
      }
      return said(i, i + 2, s);
    }
    // "the last 3 days", "past 10 days", "3 days ago", "a week ago"
    if ((a == "last" || a == "past") && number_of(b) && (at(i + 2) == "days" || at(i + 2) == "day")) {
      const int n = *number_of(b);
      if (n >= 1 && n <= 366) return said(i, i + 3, DaySpan{anchor - n + 1, anchor, true, {}});
    }
    if (number_of(a) && (b == "days" || b == "day") && at(i + 2) == "ago") {
      const int n = *number_of(a);
      if (n >= 0 && n <= 3660) return said(i, i + 3, DaySpan{anchor - n, anchor - n, true, {}});
    }
    if (int wd = weekday_of(a); wd >= 0) {
      // The latest such day before the one asked on ("on Monday", "last Monday").
      std::int64_t day = anchor - 1;
      while (weekday(day) != wd) --day;
      const std::size_t from = i > 0 && (w[i - 1].lower == "last" || w[i - 1].lower == "on") ? i - 1 : i;
      return said(from, i + 1, DaySpan{day, day, true, {}});
    }
  }
  return std::nullopt;
}

}  // namespace civil
