// Answers about a day or a span of days ("what happened on December 8", "last week").
#include "answers.h"
#include "answer_kinds.h"
#include "unit_reader.h"

#include <cstdint>

#include "text/named_days.h"

namespace standin_llm {

namespace answers_impl {

// What a span of days held ("between December 14 and 20", "the week of …"): every day of it with
// a meeting, in the order they were held. Recall hands over each such day's first meeting before
// any day's second, at most eight meetings: up to four are quoted two units each, more one unit
// each, and past eight the first meeting of each day. The meetings are counted when every one
// given is quoted and they are fewer than eight, so that they are all the span holds.
std::optional<Answer> overview_of_span(const std::vector<const Unit*>& pool, std::string headline) {
  constexpr std::size_t kSpanMeetings = 8;
  const auto meetings = by_meeting(pool);
  if (meetings.size() <= 4) return overview_of(pool, std::move(headline), 2, 4);
  Answer a;
  a.headline = std::move(headline);
  std::vector<const std::vector<const Unit*>*> chosen;
  for (const auto& m : meetings)
    if (meetings.size() <= kSpanMeetings || chosen.empty() || chosen.back()->front()->date != m.front()->date)
      chosen.push_back(&m);
  if (chosen.size() == meetings.size() && chosen.size() < kSpanMeetings)
    a.body = std::to_string(chosen.size()) + " meetings:";
  else if (chosen.size() < meetings.size())
    a.body = "The first meeting of each of " + std::to_string(chosen.size()) + " days:";
  for (const auto* m : chosen)
    for (const auto* u : heaviest(*m, 1)) quote_into(a, *u);
  return a;
}

std::optional<Answer> answer_about_days(std::string_view question, const std::vector<Unit>& units,
                                        std::string_view anchor, bool& named_a_day) {
  named_a_day = false;
  std::optional<std::int64_t> anchor_day = civil::ymd_days(anchor);
  if (!anchor_day)
    for (const auto& u : units)
      if (auto d = civil::ymd_days(u.date); d && (!anchor_day || *d > *anchor_day)) anchor_day = d;
  if (!anchor_day) return std::nullopt;
  const auto span = civil::named_days(question, *anchor_day);
  if (!span) return std::nullopt;
  const std::string cleaned = without(question, span->said);
  const auto rest = residual_terms(cleaned);
  if (!span->exists) {
    named_a_day = true;  // "February 30": no meeting was on it
    return std::nullopt;
  }
  std::vector<const Unit*> pool;
  std::vector<Unit> pool_units;
  for (const auto& u : units)
    if (auto d = civil::ymd_days(u.date); d && *d >= span->first && *d <= span->last) {
      pool.push_back(&u);
      pool_units.push_back(u);
    }
  if (pool.empty()) {
    // With nothing else asked the day is the question; otherwise the date may be what was said
    // ("what changes on the first of may") and the words answer.
    named_a_day = rest.empty();
    return std::nullopt;
  }
  named_a_day = true;
  const std::string first = civil::ymd_text(span->first), last = civil::ymd_text(span->last);
  const std::string when = first == last ? "On " + first : capital(span->said) + " (" + first + " to " + last + ")";
  if (!rest.empty()) {
    // Something asked about those days: the words answer, from those days' units only.
    std::string q = cleaned;
    if (auto a = answer_about_person(q, pool_units)) return a;
    auto a = answer_by_words(q, pool_units);
    if (a) a->headline += " — " + (first == last ? first : first + " to " + last);
    return a;
  }
  if (first == last) return overview_of(pool, when, 3, 4);
  return overview_of_span(pool, when);
}

}  // namespace answers_impl

}  // namespace standin_llm
