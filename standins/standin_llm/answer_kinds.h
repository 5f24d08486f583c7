// What the kinds of answer (answers.cpp and the answer_*.cpp beside it) use of one another: each
// kind answers or gives nothing, and the dispatcher tries them in turn.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "answers.h"

namespace standin_llm::answers_impl {

// To-dos (todos.cpp): whether a unit commits someone, its speaker, or asks someone.
bool commits(const Unit& u);
bool promises(const Unit& u);
bool asks(const Unit& u);

// People (answer_people.cpp). One person named two ways: the same name, or one name holding the
// other ("Tom" and "Tom Berg"); a first name shared is not enough ("Tom Park" is not Tom Berg).
bool same_person(const std::string& a, const std::string& b);
std::string person_asked(std::string_view question);
std::optional<Answer> answer_about_person(std::string_view question, const std::vector<Unit>& units);
// The question by its words: a person's commitments or words, else the units ranked against it.
std::optional<Answer> answer_by_words(std::string_view question, const std::vector<Unit>& units);

// Facts and numbers (answer_facts.cpp): the units ranked against the question by BM25.
std::optional<Answer> ranked_answer(const Question& q, std::string_view question, const std::vector<Unit>& units);
struct Index {
  std::vector<std::vector<std::string>> terms, joined;  // each unit's stems; its split names joined
  std::unordered_map<std::string, std::size_t> df;      // how many units say each
  double n = 0, avg = 1;                                // the units, and their mean length in stems
  double idf(const std::string& t) const;
};
struct Ranked {
  const Unit* unit;
  double score;
  std::set<std::string> covered;
  bool kind_match;
  bool answers = false;  // covers enough of the question to answer it
  std::set<std::string> stood_in;  // the terms of `covered` it says only as a word that sounds like them
};

// Partial matches (answer_partial.cpp): a word said in place of one of the question's, and the
// note an answer that matches only some of the question's words ends with.
struct StandIn {
  std::string said, stem;
};
std::map<std::string, StandIn> said_instead(const Question& q, const std::unordered_map<std::string, std::size_t>& df,
                                            const std::vector<Unit>& units);
void note_partial_match(Answer& a, const Question& q, const Ranked& lead, const std::vector<Unit>& units, const Index& ix,
                        const std::map<std::string, StandIn>& stand_ins);

// Topics (answer_topics.cpp).
bool topic_word(const std::string& w);

// Days (answer_days.cpp).
std::optional<Answer> answer_about_days(std::string_view question, const std::vector<Unit>& units,
                                        std::string_view anchor, bool& named_a_day);

// Summaries (answer_summaries.cpp).
bool filler_word(const std::string& w);
std::vector<const Unit*> heaviest(const std::vector<const Unit*>& group, std::size_t n);
std::vector<std::vector<const Unit*>> by_meeting(const std::vector<const Unit*>& units);
void quote_into(Answer& a, const Unit& u);
std::string without(std::string_view question, std::string_view said);
std::vector<std::string> residual_terms(std::string_view cleaned);
std::optional<Answer> overview_of(const std::vector<const Unit*>& pool, std::string headline, std::size_t per_meeting,
                                  std::size_t max_meetings);
std::optional<Answer> answer_summary(std::string_view question, const std::vector<Unit>& units);

}  // namespace standin_llm::answers_impl
