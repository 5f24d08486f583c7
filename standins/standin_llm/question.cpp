// The question read: its kind ("when", "how many", "who", "what did X promise"), the person it
// names and its content words.
#include "answers.h"
#include "unit_reader.h"

#include <algorithm>
#include <set>

#include "text/ascii.h"

namespace standin_llm {

using namespace answers_impl;

Question read_question(std::string_view question) {
  Question q;
  std::vector<std::string> raw;  // as written
  {
    std::string cur;
    for (char c : question) {
      if (alnum(c) || c == '\'') cur += c;
      else if (!cur.empty()) raw.push_back(cur), cur.clear();
    }
    if (!cur.empty()) raw.push_back(cur);
  }
  std::vector<std::string> w;
  for (const auto& r : raw) w.push_back(text::ascii_lower(r));
  auto at = [&](std::size_t i) { return i < w.size() ? w[i] : std::string(); };
  std::set<std::size_t> skip;
  for (std::size_t i = 0; i < w.size(); ++i) {
    if (w[i] == "when" || (w[i] == "what" && (at(i + 1) == "time" || at(i + 1) == "date" || at(i + 1) == "day")) ||
        (w[i] == "which" && (at(i + 1) == "day" || at(i + 1) == "date"))) {
      q.kind = Kind::when;
      if (w[i] != "when") skip.insert(i + 1);
      break;
    }
    if (w[i] == "how" && (at(i + 1) == "many" || at(i + 1) == "much")) {
      q.kind = Kind::how_many;
      break;
    }
    if (w[i] == "who" || w[i] == "whom" || w[i] == "whose") {
      q.kind = Kind::who;
      break;
    }
  }
  // "what did X promise", "what has X promised", "what will X do", "what did X say"
  static const std::set<std::string> promise = {"promise", "promised", "commit", "committed", "agree", "agreed",
                                                "offer", "offered", "take", "do", "pledge", "volunteer"};
  static const std::set<std::string> said = {"say", "said", "mention", "mentioned", "tell", "talk", "suggest",
                                             "suggested", "propose", "proposed", "read", "present", "presented",
                                             "report", "reported", "describe", "described", "explain",
                                             "explained", "discuss", "discussed", "announce", "announced"};
  for (std::size_t i = 0; i + 3 < w.size() + 1; ++i) {
    if (w[i] != "what" || !(at(i + 1) == "did" || at(i + 1) == "has" || at(i + 1) == "will" || at(i + 1) == "does"))
      continue;
    // "what did we say about …": the people asking are no person asked about
    static const std::set<std::string> pronouns = {"we", "you", "they", "i", "he", "she", "it", "people", "everyone",
                                                   "anyone", "someone", "us", "y'all"};
    if (pronouns.count(at(i + 2))) continue;
    for (std::size_t j = i + 2; j < w.size() && j <= i + 6; ++j)
      if ((promise.count(w[j]) || said.count(w[j])) && j > i + 2) {
        for (std::size_t k = i + 2; k < j; ++k) q.person += (q.person.empty() ? "" : " ") + raw[k];
        q.kind = Kind::promised;
        if (said.count(w[j])) q.kind = Kind::what;  // what someone said: their units, ranked by the rest
        for (std::size_t k = i; k <= j; ++k) skip.insert(k);
        break;
      }
    if (!q.person.empty()) break;
  }
  // "what is X responsible for", "what is X working on", "what does X own": what X took on
  for (std::size_t i = 0; q.person.empty() && i + 3 < w.size(); ++i) {
    if (w[i] != "what" || !(at(i + 1) == "is" || at(i + 1) == "are" || at(i + 1) == "was" || at(i + 1) == "does"))
      continue;
    for (std::size_t j = i + 3; j < w.size() && j <= i + 6; ++j) {
      const bool task = w[j] == "responsible" || w[j] == "own" || w[j] == "owns" || w[j] == "handling" ||
                        (w[j] == "working" && at(j + 1) == "on") || (w[j] == "in" && at(j + 1) == "charge");
      if (!task) continue;
      for (std::size_t k = i + 2; k < j; ++k) q.person += (q.person.empty() ? "" : " ") + raw[k];
      q.kind = Kind::promised;
      q.responsible = true;
      for (std::size_t k = i; k < w.size(); ++k) skip.insert(k);
      break;
    }
  }
  // "when is the hiring plan due": the deadline is what is asked, not the word "due"
  if (q.kind == Kind::when)
    for (std::size_t i = 0; i < w.size(); ++i)
      if (w[i] == "due" || w[i] == "deadline" || (w[i] == "expected" && i + 1 == w.size())) skip.insert(i);
  q.about = q.kind == Kind::what && std::find(w.begin(), w.end(), "about") != w.end();
  // The noun phrases a determiner opens: their last content word is what is asked about.
  static const std::set<std::string> determiners = {"the", "a", "an", "our", "your", "their", "this", "that",
                                                    "these", "those", "my", "his", "her"};
  for (std::size_t i = 0; i < w.size(); ++i) {
    if (!determiners.count(w[i])) continue;
    std::size_t j = i + 1;
    while (j < w.size() && !function_words().count(w[j]) && !skip.count(j)) ++j;
    if (j > i + 1) q.heads.push_back(stem(w[j - 1]));
  }
  // "how many desks …": what is counted is what is asked about.
  for (std::size_t i = 0; i + 2 < w.size(); ++i)
    if (w[i] == "how" && (w[i + 1] == "many" || w[i + 1] == "much") && !function_words().count(w[i + 2]))
      q.heads.push_back(stem(w[i + 2]));
  std::set<std::string> seen;
  for (std::size_t i = 0; i < w.size(); ++i) {
    if (skip.count(i) || function_words().count(w[i])) continue;
    if (q.kind == Kind::promised && !q.person.empty()) continue;
    const std::string s = stem(w[i]);
    if (s.empty() || !seen.insert(s).second) continue;
    if (q.terms.size() >= 64) break;  // a question is its first words; a pasted essay is not ranked word by word
    q.terms.push_back(s);
    q.subject.push_back(raw[i]);
  }
  return q;
}
}  // namespace standin_llm
