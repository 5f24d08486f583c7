// Summaries: a meeting's or a span's heaviest units, meeting by meeting.
#include "answers.h"
#include "answer_kinds.h"
#include "unit_reader.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

namespace standin_llm {

namespace answers_impl {

// The words a question about a day, a person or a meeting puts around what it asks.
bool filler_word(const std::string& w) {
  static const std::set<std::string> f = {
      "happen", "happened", "happens", "happening", "meeting", "meetings", "discuss", "discussed", "discussion",
      "talk", "talked", "cover", "covered", "went", "summary", "summarize", "summarise", "summarized", "summarised",
      "recap", "overview", "gist", "brief", "briefly", "give", "show", "decide", "decided", "decision", "decisions",
      "agree", "agreed", "plan", "planned", "anything", "something", "everything", "else", "last", "past", "previous",
      "latest", "recent", "week", "month", "day", "days", "ago", "today", "yesterday", "tomorrow", "tonight", "whole",
      "during", "mentioned", "come", "came", "up", "new", "news", "recording", "recordings", "call", "about"};
  return f.count(w) > 0;
}

// Each unit's weight in its group: how often the group says its content words, the way an
// extractive summary weighs sentences; a unit of fewer than four words weighs little.
std::vector<double> weights_in(const std::vector<const Unit*>& group) {
  std::map<std::string, int> freq;
  std::vector<std::set<std::string>> said(group.size());
  for (std::size_t i = 0; i < group.size(); ++i) {
    for (const auto& w : words(group[i]->text))
      if (w.size() >= 3 && !function_words().count(w) && !filler_word(w)) said[i].insert(stem(w));
    for (const auto& s : said[i]) ++freq[s];
  }
  std::vector<double> out;
  for (std::size_t i = 0; i < group.size(); ++i) {
    double w = 0;
    for (const auto& s : said[i]) w += freq[s];
    w /= std::sqrt(1.0 + static_cast<double>(said[i].size()));
    if (words(group[i]->text).size() < 4) w *= 0.3;
    out.push_back(w);
  }
  return out;
}

// The heaviest `n` units of a group, in the order they were said.
std::vector<const Unit*> heaviest(const std::vector<const Unit*>& group, std::size_t n) {
  const auto w = weights_in(group);
  std::vector<std::size_t> order(group.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return w[a] > w[b]; });
  if (order.size() > n) order.resize(n);
  std::sort(order.begin(), order.end());
  std::vector<const Unit*> out;
  for (auto i : order) out.push_back(group[i]);
  return out;
}

// The units grouped by meeting, meetings by day and then by first appearance.
std::vector<std::vector<const Unit*>> by_meeting(const std::vector<const Unit*>& units) {
  std::vector<std::vector<const Unit*>> out;
  std::map<std::string, std::size_t> at;
  for (const auto* u : units) {
    const std::string key = u->meeting.empty() ? "\n" + u->date : u->meeting;
    auto [it, fresh] = at.emplace(key, out.size());
    if (fresh) out.emplace_back();
    out[it->second].push_back(u);
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.front()->date < b.front()->date; });
  return out;
}

void quote_into(Answer& a, const Unit& u) {
  if (!a.body.empty() && a.body.back() != ' ') a.body += " ";
  a.body += quoted(u);
  a.cited.push_back(u);
}

// The question with the given words left out and its filler words dropped.
std::string without(std::string_view question, std::string_view said) {
  std::string q(question);
  if (!said.empty())
    if (auto at = q.find(said); at != std::string::npos) q.erase(at, said.size());
  std::string out;
  for (const auto& w : words(q))
    if (!filler_word(w)) out += (out.empty() ? "" : " ") + w;
  return out;
}

bool asks_for_summary(const std::vector<std::string>& w) {
  bool meeting = false, about = false;
  for (const auto& x : w) {
    if (x == "summary" || x == "summarize" || x == "summarise" || x == "recap" || x == "overview" || x == "gist")
      return true;
    meeting |= x == "meeting" || x == "meetings" || x == "recording";
    about |= x == "about" || x == "happened" || x == "happen";
  }
  return meeting && about;
}

// The content terms a cleaned question still asks about, beside its kind and function words.
std::vector<std::string> residual_terms(std::string_view cleaned) {
  std::vector<std::string> out;
  for (const auto& w : words(cleaned))
    if (!function_words().count(w) && !filler_word(w) && !day_words().count(w) && !month_words().count(w) &&
        !ordinal_words().count(w) && !is_numeral(w))
      out.push_back(stem(w));
  return out;
}

std::optional<Answer> overview_of(const std::vector<const Unit*>& pool, std::string headline, std::size_t per_meeting,
                                  std::size_t max_meetings) {
  const auto meetings = by_meeting(pool);
  if (meetings.empty()) return std::nullopt;
  Answer a;
  a.headline = std::move(headline);
  // The material holds the meetings recall brought, the newest of those days first, and perhaps
  // not every one held on them: the answer quotes the newest it was given, in the order they were
  // held, and counts them only when it quotes them all.
  const std::size_t from = meetings.size() > max_meetings ? meetings.size() - max_meetings : 0;
  if (meetings.size() > 1 && from == 0) a.body = std::to_string(meetings.size()) + " meetings:";
  for (std::size_t m = from; m < meetings.size(); ++m)
    for (const auto* u : heaviest(meetings[m], per_meeting)) quote_into(a, *u);
  return a;
}

std::optional<Answer> answer_summary(std::string_view question, const std::vector<Unit>& units) {
  if (!asks_for_summary(words(question))) return std::nullopt;
  std::vector<const Unit*> all;
  for (const auto& u : units) all.push_back(&u);
  const auto meetings = by_meeting(all);
  if (meetings.empty()) return std::nullopt;
  // The meeting the rest of the question names ("the budget meeting"), else the latest.
  const auto rest = residual_terms(without(question, {}));
  const std::vector<const Unit*>* chosen = &meetings.back();
  if (!rest.empty()) {
    std::size_t best = 0;
    chosen = nullptr;
    for (const auto& m : meetings) {
      std::set<std::string> said;
      for (const auto* u : m)
        for (const auto& w : words(u->text)) said.insert(stem(w));
      std::size_t hits = 0;
      for (const auto& t : rest) hits += said.count(t);
      if (hits > best || (hits == best && hits > 0)) best = hits, chosen = &m;
    }
    if (!chosen || best * 2 < rest.size()) return std::nullopt;
  }
  const Unit& first = *chosen->front();
  return overview_of(*chosen, "Summary of the meeting" + (first.date.empty() ? std::string() : " on " + first.date), 3, 1);
}

}  // namespace answers_impl

}  // namespace standin_llm
