// The to-dos of what was said: who committed to what, by when; a request answered by a promise
// is one to-do.
#include "answers.h"
#include "answer_kinds.h"
#include "unit_reader.h"
#include "lexicon.h"

#include <algorithm>
#include <cctype>
#include <set>

#include "standin_llm.h"
#include "text/ascii.h"
#include "text/named_days.h"

namespace standin_llm {

namespace answers_impl {

bool commits(const Unit& u) { return !commitments({u}, {}).empty(); }
// The speaker commits themselves ("i will …"); a request to someone else ("marco can you …") is
// the other's to do, not the speaker's promise.
bool promises(const Unit& u) {
  if (u.speaker.empty()) return false;
  for (const auto& t : commitments({u}, {}))
    if (t.assignee == u.speaker) return true;  // a request leaves it to the one asked, named or not
  return false;
}

// A request of someone ("can you …", "could you please …", "… please"): the one asked's to do.
bool asks(const Unit& u) {
  const auto w = words(u.text);
  for (std::size_t i = 0; i < w.size(); ++i) {
    if (w[i] == "please") return true;
    if (i + 1 < w.size() && w[i + 1] == "you" && (w[i] == "can" || w[i] == "could" || w[i] == "would" || w[i] == "will"))
      return true;
  }
  return false;
}

bool time_word(const std::vector<std::string>& w, std::size_t i) {
  const std::string& a = w[i];
  const std::string b = i + 1 < w.size() ? w[i + 1] : "";
  const std::string before = i > 0 ? w[i - 1] : "";
  if (day_words().count(a) && a != "am" && a != "pm" && a != "o'clock") return true;
  // the holidays deadlines are set by ("before Christmas"); one that ends what is said names the
  // day as a weekday does ("order the laptops the four Christmas", a preposition misheard), one
  // before a noun only describes it ("the Christmas party")
  if (a == "christmas" || a == "xmas" || a == "halloween" || a == "thanksgiving" || a == "easter" ||
      (a == "year" && before == "new") || a == "year's")
    return before == "by" || before == "before" || before == "until" || before == "after" || before == "for" ||
           before == "at" || before == "new" || before == "over" || b.empty();
  if (month_words().count(a) && (a != "may" || before == "in" || before == "of" || before == "by")) return true;
  if ((a == "next" || a == "this" || a == "coming") && (span_words().count(b) || day_words().count(b))) return true;
  if (ordinal_words().count(a) && b == "of") return true;
  // "on the 22nd", "by the twentieth": a day of the month, after a preposition
  if (before == "the" && i >= 2 && day_ordinal(a)) {
    const std::string& p = w[i - 2];
    if (p == "on" || p == "by" || p == "before" || p == "until" || p == "till" || p == "from" || p == "after")
      return true;
  }
  if (a == "end" && b == "of") return true;
  if (a.find(':') != std::string::npos && digit(a[0])) return true;
  if ((is_numeral(a) || number_words().count(a)) && (span_words().count(b) || b == "am" || b == "pm" || b == "o'clock"))
    return before == "in" || before == "at" || before == "by" || b == "am" || b == "pm" || b == "o'clock";
  return false;
}

}  // namespace answers_impl

using namespace answers_impl;

std::string time_phrase(std::string_view text) {
  const Spoken sp = spoken(text);
  const auto& w = sp.lowered;
  static const std::set<std::string> lead_in = {"by", "before", "on", "until", "till", "after", "in", "at", "from",
                                                "for", "the", "end", "of", "this", "next", "coming", "early", "late",
                                                "first", "thing"};
  static const std::set<std::string> tail = {"of", "morning", "afternoon", "evening", "night", "week", "weeks", "month",
                                             "months", "year", "quarter", "am", "pm", "o'clock", "at", "noon"};
  for (std::size_t i = 0; i < w.size(); ++i) {
    if (!time_word(w, i)) continue;
    std::size_t from = i, to = i + 1;
    // back over "by the end of", "on the", "next", at most four words, and only where a
    // preposition opens it
    std::size_t back = i;
    while (back > 0 && i - back < 4 && lead_in.count(w[back - 1])) --back;
    while (back < i && (w[back] == "the" || w[back] == "of")) ++back;  // never open on "the" or "of"
    from = back;
    while (to < w.size() && to - i < 4 &&
           (tail.count(w[to]) || month_words().count(w[to]) || day_words().count(w[to]) || is_numeral(w[to]) ||
            number_words().count(w[to]) || ordinal_words().count(w[to]) ||
            (w[to] == "the" && to + 1 < w.size() && (ordinal_words().count(w[to + 1]) || span_words().count(w[to + 1])))))
      ++to;
    while (to > i + 1 && (w[to - 1] == "of" || w[to - 1] == "at" || w[to - 1] == "the")) --to;
    std::string out;
    for (std::size_t k = from; k < to; ++k) out += (out.empty() ? "" : " ") + sp.as_written[k];
    return out;
  }
  return {};
}

namespace answers_impl {

using KnownWords = std::vector<std::pair<std::vector<std::string>, std::string>>;  // words, as the library writes it

// The names known, full and by first word, lower-cased: "marco diaz" and "marco".
KnownWords known_name_words(const std::vector<std::string>& names) {
  KnownWords known;
  for (const auto& n : names) {
    auto w = words(n);
    if (w.empty() || w[0] == "speaker" || w[0] == "unknown") continue;
    known.emplace_back(w, n);
    if (w.size() > 1) known.emplace_back(std::vector<std::string>{w[0]}, n);
  }
  std::stable_sort(known.begin(), known.end(), [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  return known;
}

// A known name ending right before word `end` (or starting at `at`), as the library writes it.
std::string name_before(const KnownWords& known, const std::vector<std::string>& w, std::size_t end) {
  for (const auto& [nw, shown] : known)
    if (nw.size() <= end &&
        std::equal(nw.begin(), nw.end(), w.begin() + static_cast<std::ptrdiff_t>(end - nw.size()), same_name))
      return shown;
  return {};
}

// "Priya, please …", "Marco, can you …": the one spoken to at a turn's start, as written.
std::string addressee(const Unit& u, const Spoken& sp) {
  if (sp.as_written.empty()) return {};
  const std::string& x = sp.as_written[0];
  static const std::set<std::string> not_names = {"I", "We", "You", "Yes", "No", "Okay", "OK", "Ok", "So", "Well",
                                                  "Thanks", "Sorry", "Please", "And", "But", "Also", "Now", "Right",
                                                  "Sure", "Great", "Good", "Hi", "Hello", "Hey", "Everyone", "Then"};
  if (x.empty() || !std::isupper(static_cast<unsigned char>(x[0])) || not_names.count(x)) return {};
  // Spoken to as a person is a real given name or a word no list knows ("Priya", a misheard
  // "Elnar"); an everyday word in that place ("Free, please check …" for "Priya, please …") is
  // the recogniser's, and the request has no owner rather than a word for one.
  const std::string lower = text::ascii_lower(x);
  if (!lexicon::is_given_name(lower) && lexicon::zipf(lower) >= lexicon::kCommonZipf) return {};
  return u.text.starts_with(x + ",") ? x : std::string();
}

// Whether the speaker commits themselves at word `i` ("i will", "i'll", "i'm going to", "let me",
// "we will", "let's", "i need to"), and the word of the doing after it ("send"); `self` is false
// when no such opening is there.
struct OwnCommitment {
  bool self = false;
  std::string next;
};

OwnCommitment own_commitment_at(const Unit& u, const std::vector<std::string>& w, std::size_t i) {
  auto at = [&](std::size_t k) { return k < w.size() ? w[k] : std::string(); };
  const std::string& a = w[i];
  const std::string b = at(i + 1), c = at(i + 2), d = at(i + 3);
  bool self = false;
  std::string next;
  if (a == "i'll" || a == "we'll" || a == "i'm" || a == "we're") {
    if ((a == "i'm" || a == "we're") && b == "going" && c == "to") self = true, next = d;
    else if (a == "i'm" && b == "gonna") self = true, next = c;
    else if (a == "i'll" || a == "we'll") self = true, next = b;
  } else if ((a == "i" || a == "we") && (b == "will" || b == "shall")) {
    self = true, next = c;
  } else if ((a == "i" || a == "we") && (b == "am" || b == "are") && c == "going" && d == "to") {
    self = true, next = at(i + 4);
  } else if ((a == "i" || a == "we") && (b == "need" || b == "have") && c == "to") {
    self = true, next = d;
  } else if (a == "let" && b == "me") {
    self = true, next = c;
  } else if (a == "let's" || (a == "let" && b == "us")) {
    // "Let us go over the budget" is what the meeting does now; "let's meet on Tuesday" is
    // something to do: only a day it is due by makes it one.
    self = civil::due_day(time_phrase(u.text), 0).has_value(), next = a == "let's" ? b : c;
  } else if (a == "i" && b == "can" && !time_phrase(u.text).empty()) {
    self = true, next = c;
  }
  // "I will be sending the plan", "I will be preparing for the offsite": a promise said in the
  // progressive, when the doing has an object or what it is for; "I will be on holiday", "I
  // will be travelling next week" and "I will be staying at home" commit to nothing.
  if (self && next == "be") {
    std::size_t k = i + 1;
    while (k < w.size() && k < i + 5 && w[k] != "be") ++k;
    static const std::set<std::string> object_opening = {"the", "a", "an", "our", "my", "your", "their", "this",
                                                         "that", "these", "those", "some", "it", "them", "all"};
    static const std::set<std::string> purpose = {"for", "on", "with", "into"};
    static const std::set<std::string> being_somewhere = {"going", "coming", "travelling", "traveling", "flying",
                                                          "staying", "leaving", "living", "sitting", "waiting",
                                                          "sleeping"};
    if (k + 2 < w.size() && w[k] == "be" && w[k + 1].size() > 5 && w[k + 1].ends_with("ing") &&
        !being_somewhere.count(w[k + 1]) &&
        (object_opening.count(w[k + 2]) ||
         (purpose.count(w[k + 2]) && k + 3 < w.size() && object_opening.count(w[k + 3]))))
      next = w[k + 1];
  }
  return OwnCommitment{self, next};
}

struct Commitment {
  bool commit = false, request = false;
  std::string assignee;
};

// Whether a unit commits someone, and whom: its speaker ("i will …"), the one it asks ("can you …",
// "please …"), or someone it names ("marco will …"); an action item or a follow-up is its speaker's.
Commitment commitment_in(const Unit& u, const KnownWords& known) {
  static const std::set<std::string> not_a_task = {"be", "see", "never", "not", "have", "probably", "maybe"};
  static const std::set<std::string> modal = {"will", "'ll", "shall", "must"};
  const Spoken sp = spoken(u.text);
  const auto& w = sp.lowered;
  auto at = [&](std::size_t i) { return i < w.size() ? w[i] : std::string(); };
  bool commit = false, request = false;
  std::string assignee;
  for (std::size_t i = 0; i < w.size() && !commit; ++i) {
    const std::string& a = w[i];
    const std::string b = at(i + 1), c = at(i + 2), d = at(i + 3);
    // the speaker: "i will", "i'll", "i'm going to", "let me", "we will", "let's", "i need to"
    const auto [self, next] = own_commitment_at(u, w, i);
    if (self && !next.empty() && !not_a_task.count(next)) {
      commit = true;
      assignee = u.speaker;
      break;
    }
    // the one asked: "can you …", "could you please …", "ana can you …"
    if ((a == "can" || a == "could" || a == "would" || a == "will") && b == "you" && !c.empty() &&
        !not_a_task.count(c) && c != "hear" && c != "believe" && c != "imagine") {
      commit = request = true;
      assignee = name_before(known, w, i);
      if (assignee.empty() && i + 2 < w.size()) assignee = name_before(known, w, w.size());  // "…, ana?"
      if (assignee.empty()) assignee = addressee(u, sp);
      break;
    }
    if (a == "please" && !b.empty() && !function_words().count(b)) {
      commit = request = true;
      assignee = name_before(known, w, i);
      if (assignee.empty()) assignee = addressee(u, sp);
      break;
    }
    // someone named: "marco will …", "Dana needs to …"
    if ((modal.count(a) || ((a == "needs" || a == "has") && b == "to") || (a == "is" && b == "going" && c == "to")) && i > 0) {
      std::string who = name_before(known, w, i);
      if (who.empty()) {
        // a capitalised name as written (at most three words)
        std::size_t n = 0;
        while (n < i && n < 3) {
          const std::string& x = sp.as_written[i - 1 - n];
          if (x.empty() || !std::isupper(static_cast<unsigned char>(x[0]))) break;
          static const std::set<std::string> not_names = {"I", "We", "You", "They", "It", "He", "She", "This",
                                                          "That", "There", "The", "Speaker", "Everyone", "Nobody",
                                                          "Someone", "What", "Who", "It'll", "So", "And", "But"};
          if (not_names.count(x)) break;
          ++n;
        }
        for (std::size_t k = i - n; k < i; ++k) who += (who.empty() ? "" : " ") + sp.as_written[k];
      }
      const std::string after = (a == "is") ? at(i + 3) : (a == "needs" || a == "has") ? c : b;
      if (!who.empty() && !after.empty() && !not_a_task.count(after)) {
        commit = true;
        assignee = who;
        break;
      }
    }
  }
  if (!commit) {
    const std::string l = text::ascii_lower(u.text);
    if (l.find("action item") != std::string::npos || l.starts_with("todo") || l.starts_with("to-do") ||
        l.find("follow up") != std::string::npos || l.find("follow-up") != std::string::npos) {
      commit = true;
      assignee = u.speaker;
    }
  }
  return Commitment{commit, request, assignee};
}

// A request answered by a promise of the same task ("can you send the hiring plan by Friday?" —
// "Yes, I will send the hiring plan by Friday") is one to-do, the one who promised's, with the
// time either names. The same task: a later turn of someone else, within the next three, that
// shares two content words with the request. A request to someone the meeting knows is answered
// only by that person's promise; one to a name nobody here has (the recogniser's "Elnar" for
// "Marco") is answered by whoever promises the task.
std::vector<Todo> one_todo_a_task(std::vector<Todo> out, const std::vector<std::size_t>& unit_of,
                                  const std::vector<Unit>& units, const std::vector<std::string>& names) {
  auto known_person = [&](const std::string& who) {
    return std::any_of(names.begin(), names.end(), [&](const std::string& n) {
      const auto nw = words(n), ww = words(who);
      return !ww.empty() && !nw.empty() && (same_person(n, who) || same_name(nw[0], ww[0]));
    });
  };
  auto task_words = [](const std::string& text) {
    std::set<std::string> ws;
    for (const auto& x : words(text))
      if (x.size() >= 3 && !function_words().count(x) && !day_words().count(x) && !month_words().count(x)) ws.insert(stem(x));
    return ws;
  };
  std::vector<bool> gone(out.size(), false);
  for (std::size_t r = 0; r < out.size(); ++r) {
    if (!out[r].request || gone[r]) continue;
    const auto asked = task_words(out[r].text);
    for (std::size_t p = r + 1; p < out.size(); ++p) {
      if (out[p].request || gone[p] || unit_of[p] > unit_of[r] + 3) continue;
      const Unit& by = units[unit_of[p]];
      if (by.speaker.empty() || by.speaker == units[unit_of[r]].speaker) continue;
      if (!out[r].assignee.empty() && !same_person(out[r].assignee, by.speaker) && known_person(out[r].assignee)) continue;
      std::size_t shared = 0;
      for (const auto& x : task_words(out[p].text)) shared += asked.count(x);
      if (shared < 2) continue;
      if (out[p].due.empty()) out[p].due = out[r].due;
      if (out[p].assignee.empty()) out[p].assignee = by.speaker;
      gone[r] = true;
      break;
    }
  }
  std::vector<Todo> kept;
  for (std::size_t i = 0; i < out.size(); ++i)
    if (!gone[i]) kept.push_back(std::move(out[i]));
  return kept;
}

}  // namespace answers_impl

std::vector<Todo> commitments(const std::vector<Unit>& units, const std::vector<std::string>& names) {
  const KnownWords known = known_name_words(names);
  std::vector<Todo> out;
  std::vector<std::size_t> unit_of;  // the unit each to-do came from
  std::set<std::string> seen;
  for (std::size_t ui = 0; ui < units.size(); ++ui) {
    const Unit& u = units[ui];
    Commitment found = commitment_in(u, known);
    if (!found.commit) continue;
    std::string assignee = std::move(found.assignee);
    const bool request = found.request;
    std::string t = u.text;
    while (!t.empty() && (t.back() == '.' || t.back() == '!' || t.back() == ' ' || t.back() == ',' || t.back() == ';')) t.pop_back();
    if (!seen.insert(text::ascii_lower(t)).second) continue;
    if (assignee.empty() || words(assignee).empty()) assignee.clear();
    // "Preya will order the chairs" in a meeting Priya Shah speaks in: the recogniser's hearing
    // of her name, hers. A name said in other units too is someone of its own.
    if (!assignee.empty() && std::none_of(names.begin(), names.end(), [&](const std::string& n) { return n == assignee; })) {
      std::size_t said = 0;
      for (const auto& v : units) said += names_in(v.text, assignee) ? 1 : 0;
      if (said <= 1)
        if (std::string known_as = sounds_like_known(assignee, names); !known_as.empty()) assignee = std::move(known_as);
    }
    out.push_back(Todo{t, assignee, time_phrase(t), request});
    unit_of.push_back(ui);
  }
  return one_todo_a_task(std::move(out), unit_of, units, names);
}

}  // namespace standin_llm
