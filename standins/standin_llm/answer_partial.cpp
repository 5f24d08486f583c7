// Partial matches: the word said in place of one of the question's that no unit says.
#include "answers.h"
#include "answer_kinds.h"
#include "unit_reader.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "text/ascii.h"
#include "text/text.h"

namespace standin_llm {

namespace answers_impl {

// For each of the question's words (up to three) that no unit says, the word said that sounds
// most like it, when one sounds alike (`text::sounds_alike`, as said and as stems). Only a word
// that can name a subject stands in: no number, day or month, and no word that only describes
// ("far", "best"). Keyed by the question's term.
std::map<std::string, StandIn> said_instead(const Question& q, const std::unordered_map<std::string, std::size_t>& df,
                                            const std::vector<Unit>& units) {
  std::vector<std::pair<std::string, std::string>> missing;  // term, as written (lower case)
  for (std::size_t i = 0; i < q.terms.size() && i < q.subject.size(); ++i)
    if (!df.count(q.terms[i])) missing.emplace_back(q.terms[i], text::ascii_lower(q.subject[i]));
  std::map<std::string, StandIn> out;
  if (missing.empty() || missing.size() > 3) return out;
  std::unordered_set<std::string> vocabulary;
  for (const auto& u : units)
    for (auto& w : words(u.text))
      if (topic_word(w)) vocabulary.insert(std::move(w));
  std::set<std::string> asked(q.terms.begin(), q.terms.end());
  for (const auto& [term, written] : missing) {
    if (written.size() < 4) continue;
    double best = 2;
    std::optional<StandIn> pick;
    for (const auto& w : vocabulary) {
      if (!text::sounds_alike(written, w)) continue;
      // As said and as stems: a shared ending ("meeting", "moving") makes no two words alike.
      std::string st = stem(w);
      const double d = std::max(text::sound_distance(written, w), text::sound_distance(term, st));
      if (d > text::kSoundsAlike || asked.count(st)) continue;  // a word of the question is no stand-in for another
      // The nearest word, the shorter of two as near, then the first in the alphabet: the same
      // question over the same words always picks the same.
      if (d < best || (d == best && (w.size() < pick->said.size() || (w.size() == pick->said.size() && w < pick->said)))) {
        best = d;
        pick = StandIn{w, std::move(st)};
      }
    }
    if (pick) out.emplace(term, std::move(*pick));
  }
  return out;
}

// A partial match says which of the question's words it matched, and the word it took in place
// of one that nothing says.
void note_partial_match(Answer& a, const Question& q, const Ranked& lead, const std::vector<Unit>& units, const Index& ix,
                        const std::map<std::string, StandIn>& stand_ins) {
  if (lead.covered.size() >= q.terms.size() && lead.stood_in.empty()) return;
  std::string matched, missing;
  auto add = [](std::string& list, const std::string& w) { list += (list.empty() ? "" : ", ") + w; };
  // A word the cited meetings say elsewhere was found, though not in the quoted unit.
  std::set<std::string> meetings_say;
  for (std::size_t i = 0; i < units.size(); ++i)
    if (std::any_of(a.cited.begin(), a.cited.end(), [&](const Unit& c) {
          return !c.meeting.empty() ? c.meeting == units[i].meeting : c.date == units[i].date;
        })) {
      meetings_say.insert(ix.terms[i].begin(), ix.terms[i].end());
      meetings_say.insert(ix.joined[i].begin(), ix.joined[i].end());
    }
  for (std::size_t i = 0; i < q.terms.size() && i < q.subject.size(); ++i) {
    if (lead.stood_in.count(q.terms[i])) add(missing, q.subject[i] + " (taken as \"" + stand_ins.at(q.terms[i]).said + "\")");
    else add(lead.covered.count(q.terms[i]) || meetings_say.count(q.terms[i]) ? matched : missing, q.subject[i]);
  }
  // On a line of its own after the answer: a note on the match, never part of what was said.
  if (!missing.empty()) a.body += "\n(" + (matched.empty() ? "" : "matched: " + matched + "; ") + "not found: " + missing + ")";
}

}  // namespace answers_impl

}  // namespace standin_llm
