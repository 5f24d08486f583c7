/*
 * Finds the days that English text names and gives them as day counts since 1970-01-01. words_of
 * cuts the text into lower-case words; small readers then recognise a month, day, year, date or
 * range at a word index and tell how many words they used or where they ended. named_days, for
 * questions, prefers past or nearest days and returns a span, while due_day, for deadlines, looks
 * ahead and returns one day. Both scan from left to right and return at the first rule that fits,
 * so the order of the rules is part of the behaviour. In a span, exists set to false means that a
 * date was named but is not in the calendar, whereas an empty optional means that nothing was
 * recognised.
 */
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

// The offsets are half open, so the original spelling can be cut out of the question even though
// the word itself is in lower case.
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
    // A separator stays only between two digits: "2026-12-08" is one word, "follow-up" is two.
    // Looking at q[j - 1] is in range because the first character of a word is a letter or digit,
    // so j is past i by then.
    while (j < q.size() && (alnum(q[j]) || ((q[j] == '-' || q[j] == '/') && j + 1 < q.size() && digit(q[j + 1]) &&
                                            digit(q[j - 1]))))
      ++j;
    out.push_back({text::ascii_lower(q.substr(i, j - i)), i, j});
    i = j;
  }
  return out;
}

// Gives 1 to 12, or 0 for no month, so callers can use the result directly as a condition.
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

// The whole word must be a number, with an ordinal ending at most: "8th" gives 8, while
// "2026-12-08" is refused for what follows 2026. The ending is not matched to the number, and a
// value too large for int gives none.
std::optional<int> number_of(std::string_view w) {
  int v = 0;
  auto [p, ec] = std::from_chars(w.data(), w.data() + w.size(), v);
  if (ec != std::errc() || p == w.data()) return std::nullopt;
  const std::string_view rest(p, static_cast<std::size_t>(w.data() + w.size() - p));
  if (!rest.empty() && rest != "st" && rest != "nd" && rest != "rd" && rest != "th") return std::nullopt;
  return v;
}

int ordinal_word(const std::string& w) {
  // The position gives the value, so the empty entries keep places 21 to 29 and 31: "thirtieth"
  // sits at index 29 and gives 30. They are skipped in the search, so an empty word matches
  // nothing.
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
  // Values up to 99 pass on purpose of the later check: "December 45" is still read as a date, and
  // real_date then marks it as not existing.
  if (auto n = number_of(w[i].lower); n && *n >= 1 && *n <= 99 && w[i].lower.size() <= 4) return std::pair{*n, std::size_t{1}};
  // Tens and a following ordinal make one day of two words: "twenty first" gives 21. This has to
  // come before the single-word lookup, which does not know "twenty" or "thirty".
  if ((w[i].lower == "twenty" || w[i].lower == "thirty") && i + 1 < w.size())
    if (int o = ordinal_word(w[i + 1].lower); o >= 1 && o <= 9) return std::pair{(w[i].lower == "twenty" ? 20 : 30) + o, std::size_t{2}};
  if (int o = ordinal_word(w[i].lower)) return std::pair{o, std::size_t{1}};
  return std::nullopt;
}

std::optional<std::int64_t> year_at(const std::vector<Word>& w, std::size_t i) {
  if (i >= w.size() || w[i].lower.size() != 4) return std::nullopt;
  auto n = number_of(w[i].lower);
  // The range also turns away other four-character words that read as numbers, such as "20th".
  if (!n || *n < 1900 || *n > 2999) return std::nullopt;
  return *n;
}

// The month is checked first because days_in_month uses it as a table index.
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
  // Without a year, the candidates run from four years before the anchor's year to one after.
  // Asked on 2026-01-05, "December 28" gives 2025, 8 days away, rather than 2026. In 2026, 29
  // February finds 2024, the one leap year from 2022 to 2027.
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
  // A month without a year is the anchor's own or an earlier one: asked in March 2026, "February"
  // is that of 2026 and "December" that of 2025.
  std::int64_t y = year.value_or(static_cast<unsigned>(m) <= a.month ? a.year : a.year - 1);
  return DaySpan{days_of(y, m, 1), days_of(y, m, static_cast<int>(days_in_month(y, static_cast<unsigned>(m)))), true, {}};
}

// The added 7 keeps the sum from going negative for days before 1970, and the 3 puts day 0 on
// Thursday: day -1 gives (-1 + 10) % 7 = 2, a Wednesday.
int weekday(std::int64_t days) { return static_cast<int>(((days % 7) + 7 + 3) % 7); }  // 1970-01-01 was a Thursday

// A weekday written short ("Mon 7 Dec", "Tue, Dec 15"): a day only right before a date.
int short_weekday_of(const std::string& w) {
  static const std::array<std::array<const char*, 3>, 7> forms = {{{"mon", "", ""},
                                                                   {"tue", "tues", ""},
                                                                   {"wed", "weds", ""},
                                                                   {"thu", "thur", "thurs"},
                                                                   {"fri", "", ""},
                                                                   {"sat", "", ""},
                                                                   {"sun", "", ""}}};
  for (std::size_t d = 0; d < forms.size(); ++d)
    for (const char* f : forms[d])
      if (*f && w == f) return static_cast<int>(d);
  return -1;
}

// One date written from word i on: "2026-12-08", "December 8[, 2026]", "8[th] [of] December [2026]",
// "the eighth of December"; the span (one day, or marked as no real date) and the word after it.
struct DateAt {
  DaySpan span;
  std::size_t end = 0;
};
// Tries the numeric form, then month before day, then day before month. A month with no day after
// it gives none, as does a day with no month, so callers can apply their own rules to those.
std::optional<DateAt> date_at(const std::vector<Word>& w, std::size_t i, std::int64_t anchor) {
  if (i < w.size() && w[i].lower == "the") ++i;
  if (i >= w.size()) return std::nullopt;
  const std::string& a = w[i].lower;
  if (a.size() == 10 && (a[4] == '-' || a[4] == '/') && a[7] == a[4]) {
    std::string iso = a;
    iso[4] = iso[7] = '-';
    int y = 0, m = 0, d = 0;
    if (std::sscanf(iso.c_str(), "%d-%d-%d", &y, &m, &d) != 3) return std::nullopt;
    // The date was recognised although it is not real, so the caller gets a marked span and its
    // end instead of none.
    if (!real_date(y, m, d)) return DateAt{DaySpan{0, 0, false, {}}, i + 1};
    const auto day = days_of(y, m, d);
    return DateAt{DaySpan{day, day, true, {}}, i + 1};
  }
  if (int m = month_of(a)) {
    if (auto d = day_at(w, i + 1)) {
      // The comma in "December 8, 2026" vanished when the words were cut, so a year is simply the
      // next word.
      std::size_t end = i + 1 + d->second;
      auto y = year_at(w, end);
      if (y) ++end;
      return DateAt{nearest(m, d->first, y, anchor), end};
    }
    return std::nullopt;
  }
  if (auto d = day_at(w, i)) {
    std::size_t j = i + d->second;
    if (j < w.size() && w[j].lower == "of") ++j;
    if (j < w.size())
      if (int m = month_of(w[j].lower)) {
        std::size_t end = j + 1;
        auto y = year_at(w, end);
        if (y) ++end;
        return DateAt{nearest(m, d->first, y, anchor), end};
      }
  }
  return std::nullopt;
}

// "between December 14 and December 20", "between December 14 and 20", "from the 14th to the
// 20th", "December 14 to 20" (a second day alone is of the first one's month; days alone are of
// the month nearest the anchor). Word i is the first date's first word.
std::optional<DateAt> range_at(const std::vector<Word>& w, std::size_t i, std::int64_t anchor) {
  // Either side may be a full date or a bare day. The joining word must follow the first side
  // directly; the second side is settled next, and only then can a bare first day borrow its
  // month.
  auto first = date_at(w, i, anchor);
  std::optional<std::pair<int, std::size_t>> bare;
  std::size_t after = 0;
  if (first) {
    after = first->end;
  } else {
    std::size_t k = i < w.size() && w[i].lower == "the" ? i + 1 : i;
    // No full date here, so the day is kept aside until the second side is known: in "14 to 20
    // December" the 14 gets its month from the 20th.
    bare = day_at(w, k);
    if (!bare) return std::nullopt;
    after = k + bare->second;
  }
  if (after >= w.size()) return std::nullopt;
  const std::string& joint = w[after].lower;
  if (joint != "and" && joint != "to" && joint != "through" && joint != "until" && joint != "till" && joint != "thru")
    return std::nullopt;
  std::size_t k = after + 1;
  if (k < w.size() && w[k].lower == "the") ++k;
  std::optional<DateAt> second = date_at(w, k, anchor);
  if (!second) {
    auto d = day_at(w, k);
    if (!d) return std::nullopt;
    // A day alone: of the first date's month, else of the anchor's.
    const Date ref = civil_from_days(first && first->span.exists ? first->span.first : anchor);
    if (!real_date(ref.year, static_cast<int>(ref.month), d->first)) return DateAt{DaySpan{0, 0, false, {}}, k + d->second};
    second = DateAt{DaySpan{days_of(ref.year, static_cast<int>(ref.month), d->first),
                            days_of(ref.year, static_cast<int>(ref.month), d->first), true, {}},
                    k + d->second};
  }
  if (!first) {
    const Date ref = civil_from_days(second->span.exists ? second->span.first : anchor);
    if (!real_date(ref.year, static_cast<int>(ref.month), bare->first)) return DateAt{DaySpan{0, 0, false, {}}, second->end};
    const auto day = days_of(ref.year, static_cast<int>(ref.month), bare->first);
    first = DateAt{DaySpan{day, day, true, {}}, after};
  }
  // One impossible side makes the whole range impossible, but the end is kept so that the quoted
  // words cover both sides.
  if (!first->span.exists || !second->span.exists) return DateAt{DaySpan{0, 0, false, {}}, second->end};
  std::int64_t from = first->span.first, to = second->span.last;
  // Dates without a year are each placed near the anchor on their own, so the pair can come out
  // reversed. On 2025-07-01, December 28 lands in 2025 and January 3 in the same year; moving the
  // latter to 2026 restores the order.
  if (to < from) {
    // "December 28 to January 3": the second day is in the next year.
    const Date b = civil_from_days(to);
    if (real_date(b.year + 1, static_cast<int>(b.month), static_cast<int>(b.day)))
      to = days_of(b.year + 1, static_cast<int>(b.month), static_cast<int>(b.day));
    if (to < from) return std::nullopt;
  }
  return DateAt{DaySpan{from, to, true, {}}, second->end};
}

}  // namespace

std::optional<std::int64_t> ymd_days(std::string_view ymd) {
  if (ymd.size() != 10 || ymd[4] != '-' || ymd[7] != '-') return std::nullopt;
  int y = 0, m = 0, d = 0;
  // The piece must be used up to its last character, so "1a" is not taken for 1.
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

// Counts whole UTC days, so the date changes at midnight UTC and not at local midnight.
std::string today_utc() { return ymd_text(static_cast<std::int64_t>(std::time(nullptr)) / 86400); }

std::optional<std::time_t> local_time(std::string_view ymd, int hour, int minute) {
  const auto days = ymd_days(ymd);
  if (!days) return std::nullopt;
  const Date d = civil_from_days(*days);
  std::tm tm{};
  // The C struct counts years from 1900 and months from 0.
  tm.tm_year = static_cast<int>(d.year) - 1900;
  tm.tm_mon = static_cast<int>(d.month) - 1;
  tm.tm_mday = static_cast<int>(d.day);
  tm.tm_hour = hour;
  tm.tm_min = minute;
  // Lets mktime work out whether daylight saving applies on that day. The zero left by the
  // initialiser would claim standard time and shift summer times where clocks change.
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

std::optional<DaySpan> named_days(std::string_view question, std::int64_t anchor) {
  const auto w = words_of(question);
  // Past the last word this yields an empty string, so rules can look several words ahead without
  // checking bounds. The static keeps the returned reference valid.
  auto at = [&](std::size_t i) -> const std::string& {
    static const std::string none;
    return i < w.size() ? w[i].lower : none;
  };
  // Quotes the question from the start of word `from` to the end of the word before `to`, so case
  // and punctuation survive. `to` must be greater than `from`.
  auto said = [&](std::size_t from, std::size_t to, DaySpan s) {
    s.said = std::string(question.substr(w[from].from, w[to - 1].to - w[from].from));
    return s;
  };
  // Longer forms are tried before the shorter ones they contain. If single dates came before
  // ranges, "December 14 to 20" would answer with the 14th alone.
  for (std::size_t i = 0; i < w.size(); ++i) {
    const std::string& a = w[i].lower;
    // "between December 14 and 20", "from the 14th to the 20th"
    if (a == "between" || a == "from")
      if (auto r = range_at(w, i + 1, anchor)) return said(i, r->end, r->span);
    // "the week of December 14": its Monday to its Sunday
    if (a == "week" && at(i + 1) == "of")
      if (auto d = date_at(w, i + 2, anchor)) {
        if (!d->span.exists) return said(i, d->end, d->span);
        // For December 9, 2026, a Wednesday, this steps back 2 days to the 7th, and the span ends
        // on Sunday the 13th.
        const std::int64_t monday = d->span.first - weekday(d->span.first);
        return said(i > 0 && at(i - 1) == "the" ? i - 1 : i, d->end, DaySpan{monday, monday + 6, true, {}});
      }
    // "the first week of January", "the last week of March": seven days of the month
    if ((ordinal_word(a) >= 1 && ordinal_word(a) <= 5) || a == "last")
      if (at(i + 1) == "week" && at(i + 2) == "of")
        if (int m = month_of(at(i + 3))) {
          auto y = year_at(w, i + 4);
          const DaySpan month = month_span(m, y, anchor);
          // Without a year, the month named is the next one of that name when the anchor's is past.
          DaySpan span = month;
          // month_span looks backward, so a month that ended more than 180 days before the anchor
          // is moved on a year: asked on 2026-10-15, "the first week of January" means January
          // 2027.
          if (!y && month.last < anchor - 180) span = month_span(m, civil_from_days(month.first).year + 1, anchor);
          // Weeks are blocks of seven days from the 1st, whatever the weekday: the third is the
          // 15th to the 21st. A fifth would end on the 35th, so it fails the next check and the
          // scan goes on.
          const std::int64_t start = a == "last" ? span.last - 6 : span.first + 7 * (ordinal_word(a) - 1);
          if (start + 6 <= span.last || a == "last")
            return said(i > 0 && at(i - 1) == "the" ? i - 1 : i, y ? i + 5 : i + 4, DaySpan{start, start + 6, true, {}});
        }
    // "Monday, December 7", "Tuesday December 15", "Mon 7 Dec": the date names the day
    if (weekday_of(a) >= 0 || short_weekday_of(a) >= 0)
      if (auto d = date_at(w, i + 1, anchor)) {
        const std::size_t from = i > 0 && at(i - 1) == "on" ? i - 1 : i;
        // The range is tried first, since the single date would match its beginning too and drop
        // the second day.
        if (auto r = range_at(w, i + 1, anchor)) return said(from, r->end, r->span);
        return said(from, d->end, d->span);
      }
    // "December 14 to 20", "the 14th to the 20th", "14 December to 20 December"
    if (month_of(a) || day_at(w, i))
      if (auto r = range_at(w, i, anchor)) return said(i, r->end, r->span);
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
      // The month has been reached with its day already behind it, so this looks back. Two words
      // are tried before one, because "twenty first of December" would otherwise read as the 1st.
      // The word count makes sure that the day reaches right up to "of" or the month.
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
      // A bare month needs a year or a leading word. Before an everyday word "this" is not enough,
      // so "this may help" does not name May.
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
      // The current week stops at the anchor, while the previous one is a full Monday to Sunday.
      // Asked on Wednesday, December 9, 2026, they are December 7 to 9 and November 30 to December
      // 6.
      if (b == "week") s = a == "this" ? DaySpan{monday, anchor, true, {}} : DaySpan{monday - 7, monday - 1, true, {}};
      else {
        const Date d = civil_from_days(anchor);
        if (a == "this") s = DaySpan{days_of(d.year, static_cast<int>(d.month), 1), anchor, true, {}};
        else {
          // In January the previous month is December of the year before.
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
      // The anchor counts as one of the days, so the last 3 days run from anchor - 2 to anchor.
      if (n >= 1 && n <= 366) return said(i, i + 3, DaySpan{anchor - n + 1, anchor, true, {}});
    }
    if (number_of(a) && (b == "days" || b == "day") && at(i + 2) == "ago") {
      const int n = *number_of(a);
      if (n >= 0 && n <= 3660) return said(i, i + 3, DaySpan{anchor - n, anchor - n, true, {}});
    }
    // The search starts on the day before the anchor, so "Monday" asked on a Monday is the one a
    // week earlier.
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

std::optional<std::int64_t> due_day(std::string_view phrase, std::int64_t said_on) {
  const auto w = words_of(phrase);
  auto at = [&](std::size_t i) -> const std::string& {
    static const std::string none;
    return i < w.size() ? w[i].lower : none;
  };
  // Once set, this stays set for the rest of the phrase, so a "before" takes effect on a day named
  // several words later.
  bool before = false;
  const Date now = civil_from_days(said_on);
  // The first day on or after `said_on` with that month and day.
  auto coming = [&](int m, int d) -> std::optional<std::int64_t> {
    // Trying four further years lets 29 February find a leap year: said in 2026, it gives 2028.
    for (std::int64_t y = now.year; y <= now.year + 4; ++y)
      if (real_date(y, m, d) && days_of(y, m, d) >= said_on) return days_of(y, m, d);
    return std::nullopt;
  };
  // Turns "before Friday" into the Thursday, the last day that still meets the deadline, and
  // passes a missing day through.
  auto point = [&](std::optional<std::int64_t> day) -> std::optional<std::int64_t> {
    if (!day) return std::nullopt;
    return before ? *day - 1 : *day;
  };
  for (std::size_t i = 0; i < w.size(); ++i) {
    const std::string& a = w[i].lower;
    const std::string& b = at(i + 1);
    if (a == "before" || a == "until" || a == "till") before = true;
    if (a == "today" || a == "tonight") return said_on;
    if (a == "this" && (b == "morning" || b == "afternoon" || b == "evening")) return said_on;
    if (a == "tomorrow") return point(said_on + 1);
    if (a == "christmas" || a == "xmas") return point(coming(12, 25));
    if (a == "halloween") return point(coming(10, 31));
    if (a == "new" && (b == "year" || b == "years" || b == "year's")) return point(coming(1, 1));
    const int wd = weekday_of(a) >= 0 ? weekday_of(a) : short_weekday_of(a);
    // A weekday with a date behind it is left alone, so the date decides when the scan gets there.
    // Otherwise the day comes strictly after said_on: "Monday" said on a Monday is a week away.
    if (wd >= 0 && !date_at(w, i + 1, said_on)) {
      std::int64_t day = said_on + 1;
      while (weekday(day) != wd) ++day;
      return point(day);
    }
    if ((a == "this" || a == "next" || a == "coming") && (b == "week" || b == "month" || b == "year")) {
      const bool next = a != "this";
      // A period is due on its last day, here the Sunday: said on Wednesday, December 9, 2026,
      // "this week" gives the 13th and "next week" the 20th.
      if (b == "week") return said_on - weekday(said_on) + 6 + (next ? 7 : 0);
      if (b == "month") {
        std::int64_t y = now.year;
        int m = static_cast<int>(now.month) + (next ? 1 : 0);
        // December plus one becomes January of the following year.
        if (m > 12) m = 1, ++y;
        return days_of(y, m, static_cast<int>(days_in_month(y, static_cast<unsigned>(m))));
      }
      return days_of(now.year + (next ? 1 : 0), 12, 31);
    }
    if (a == "end" && b == "of") {
      std::size_t k = i + 2;
      if (at(k) == "the" || at(k) == "this") ++k;
      if (at(k) == "week") return said_on - weekday(said_on) + 6;
      if (at(k) == "month") return days_of(now.year, static_cast<int>(now.month), static_cast<int>(days_in_month(now.year, now.month)));
      if (at(k) == "year") return days_of(now.year, 12, 31);
      if (int m = month_of(at(k))) {
        const auto first = coming(m, 1).value_or(days_of(now.year, m, 1));
        const Date f = civil_from_days(first);
        return days_of(f.year, m, static_cast<int>(days_in_month(f.year, static_cast<unsigned>(m))));
      }
    }
    if (a == "in" && number_of(b) && (at(i + 2) == "days" || at(i + 2) == "weeks" || at(i + 2) == "day" || at(i + 2) == "week"))
      return said_on + *number_of(b) * (at(i + 2).starts_with("week") ? 7 : 1);
    if (a == "in" && (b == "two" || b == "three" || b == "a") && (at(i + 2) == "weeks" || at(i + 2) == "week" || at(i + 2) == "days"))
      return said_on + (b == "a" ? 1 : b == "two" ? 2 : 3) * (at(i + 2).starts_with("week") ? 7 : 1);
    // a date: "March 15", "the fifteenth of March", "2027-01-04"
    if (auto d = date_at(w, i, said_on)) {
      if (!d->span.exists) return std::nullopt;
      // date_at picks the nearest day, which may be past. On 2026-06-01, "March 15" comes back as
      // 2026, so a date that does not end in a year is looked up again with coming and gives 2027.
      const Date x = civil_from_days(d->span.first);
      const bool has_year = d->end > i && year_at(w, d->end - 1).has_value();
      return point(has_year ? std::optional<std::int64_t>(d->span.first) : coming(static_cast<int>(x.month), static_cast<int>(x.day)));
    }
    // "on the 20th": the next 20th
    if ((a == "the" || a == "on") && i + 1 < w.size())
      if (auto d = day_at(w, a == "on" && at(i + 1) == "the" ? i + 2 : i + 1); d && d->first <= 31 && !number_of(at(i + 1 + d->second))) {
        std::size_t k = a == "on" && at(i + 1) == "the" ? i + 2 : i + 1;
        const std::string& after = at(k + d->second);
        // These words show that the number is not a day of the month standing alone, as in "the
        // first week".
        if (after != "of" && !month_of(after) && after != "week" && after != "day" && after != "days")
          for (int step = 0; step < 13; ++step) {
            std::int64_t y = now.year;
            int m = static_cast<int>(now.month) + step;
            while (m > 12) m -= 12, ++y;
            // Months without that day are passed over: "the 31st" said on April 10 gives May 31.
            if (real_date(y, m, d->first) && days_of(y, m, d->first) >= said_on) return point(days_of(y, m, d->first));
          }
      }
    // "in January", "by March": the month's last day, the next such month
    if (int m = month_of(a); m && (!plain_word_too(a) || (i > 0 && (w[i - 1].lower == "in" || w[i - 1].lower == "by")))) {
      // The month said in is this one, or the next of that name.
      const std::int64_t y = static_cast<unsigned>(m) == now.month ? now.year
                                                                  : civil_from_days(coming(m, 1).value_or(said_on)).year;
      // A month as a deadline means its last day: "by March" said in January gives March 31 of the
      // same year.
      return days_of(y, m, static_cast<int>(days_in_month(y, static_cast<unsigned>(m))));
    }
  }
  return std::nullopt;
}

}  // namespace civil
