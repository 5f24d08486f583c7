// The answerer: a question tried as a day or a span of days, then as a person, then as a summary,
// and last by its words.
#include "answers.h"
#include "answer_kinds.h"

namespace standin_llm {

using namespace answers_impl;

std::optional<Answer> answer_from(std::string_view question, const std::vector<Unit>& units, std::string_view anchor) {
  if (units.empty()) return std::nullopt;
  bool named_a_day = false;
  if (auto a = answer_about_days(question, units, anchor, named_a_day)) return a;
  if (named_a_day) return std::nullopt;  // a day that is none, or a day without meetings, and nothing else asked
  if (auto a = answer_about_person(question, units)) return a;
  if (auto a = answer_summary(question, units)) return a;
  return answer_by_words(question, units);
}
}  // namespace standin_llm
