// Answers about people: who someone is, what they said, promised or are responsible for, and the
// known names a meeting says.
#include "answers.h"
#include "answer_kinds.h"
#include "unit_reader.h"

#include <algorithm>
#include <map>
#include <set>

#include "standin_llm.h"
#include "text/ascii.h"
#include "text/text.h"

namespace standin_llm {

using namespace answers_impl;

std::string sounds_like_known(std::string_view heard, const std::vector<std::string>& known) {
  const auto hw = words(heard);
  if (hw.size() != 1 || hw[0].size() < 3) return {};
  std::string found;
  for (const auto& n : known) {
    const auto nw = words(n);
    if (nw.empty() || nw[0] == "speaker" || nw[0] == "unknown") continue;
    // A word of a known name, however spelt, is that name's own: not a mishearing of another.
    if (std::any_of(nw.begin(), nw.end(), [&](const std::string& w) { return same_name(w, hw[0]); })) return {};
    if (!text::sounds_alike(nw[0], hw[0])) continue;
    if (!found.empty() && !text::ascii_iequal(found, n)) return {};
    found = n;
  }
  return found;
}

std::vector<std::pair<std::string, std::string>> known_names_in(const std::vector<Unit>& units,
                                                                const std::vector<std::string>& names) {
  // Full names first; a first name alone only when one known name has it.
  std::map<std::string, std::vector<std::string>> by_first;
  for (const auto& n : names) {
    auto w = words(n);
    if (w.size() > 1 && w[0] != "speaker") by_first[w[0]].push_back(n);
  }
  std::vector<std::pair<std::string, std::string>> out;
  auto add = [&](const std::string& name, const std::string& quote) {
    for (const auto& [n, _] : out)
      if (n == name) return;
    out.emplace_back(name, quote);
  };
  for (const auto& u : units) {
    for (const auto& n : names) {
      auto w = words(n);
      if (w.empty() || w[0] == "speaker" || w[0] == "unknown") continue;
      if (names_in(u.text, n)) add(n, u.text);
    }
    // A first name that is also a common word ("will", "may", "mark") is no name on its own.
    static const std::set<std::string> common = {"mark", "bill", "sue", "rose", "grace", "hope", "joy", "pat", "art",
                                                 "frank", "jack", "gene", "ray", "dawn", "summer", "chase", "drew",
                                                 "sandy", "rich", "max", "amber", "august", "june", "april", "faith"};
    for (const auto& [first, full] : by_first)
      if (full.size() == 1 && !common.count(first) && !function_words().count(first) && !month_words().count(first) &&
          names_in(u.text, first))
        add(full[0], u.text);
  }
  return out;
}

namespace answers_impl {

bool same_person(const std::string& a, const std::string& b) {
  return text::ascii_iequal(a, b) || names_in(a, b) || names_in(b, a);
}

std::optional<Answer> answer_by_words(std::string_view question, const std::vector<Unit>& units) {
  // "who is tom park", where a Tom is known and no Tom Park (the person's questions were tried
  // first): the known Tom is not the one asked, and what was said of him answers nothing.
  if (const auto asked = words(person_asked(question)); asked.size() >= 2)
    for (const auto& u : units)
      if (const auto spk = words(u.speaker); !spk.empty() && same_name(spk[0], asked[0])) return std::nullopt;
  const Question q = read_question(question);
  auto newer = [](const Unit* a, const Unit* b) { return a->date > b->date; };

  if (q.kind == Kind::promised || (!q.person.empty() && q.terms.empty())) {
    // The person's own commitments, and what others assign them by name.
    std::vector<std::string> speakers;
    std::map<std::string, std::vector<std::string>> speakers_of;  // by meeting
    for (const auto& u : units) {
      if (!u.speaker.empty() && std::find(speakers.begin(), speakers.end(), u.speaker) == speakers.end())
        speakers.push_back(u.speaker);
      auto& here = speakers_of[u.meeting];
      if (!u.speaker.empty() && std::find(here.begin(), here.end(), u.speaker) == here.end()) here.push_back(u.speaker);
    }
    std::vector<const Unit*> theirs;
    std::string shown = q.person;
    for (const auto& u : units) {
      bool own = !u.speaker.empty() && same_person(u.speaker, q.person);
      if (own) shown = u.speaker;
      // Given to them by name by someone else: "tom will call the landlord"; a request made to
      // them ("marco can you …") is theirs to do, not their promise.
      bool named = false;
      // A first name is read among the speakers of the unit's own meeting ("Tom" in a meeting
      // where Tom Becker speaks is not Tom Berg of another).
      const auto here = speakers_of.find(u.meeting);
      if (q.kind == Kind::promised && !own && (!asks(u) || q.responsible))
        for (const auto& t : commitments({u}, u.meeting.empty() || here == speakers_of.end() ? speakers : here->second))
          named = named || (!t.assignee.empty() && same_person(t.assignee, q.person));
      if ((own && (q.kind != Kind::promised || promises(u))) || (q.kind == Kind::promised && named))
        theirs.push_back(&u);
    }
    // "What did Ted Cruz say?" of a debate he is only talked about in: no turn of his answers,
    // and the answer says so and quotes what others said of him (his name, or his surname alone,
    // said), rather than nothing.
    const bool speaks = std::any_of(units.begin(), units.end(), [&](const Unit& u) { return !u.speaker.empty() && same_person(u.speaker, q.person); });
    if (theirs.empty() && !speaks && q.kind == Kind::what && !q.responsible) {
      const auto pw = words(q.person);
      std::vector<const Unit*> about;
      for (const auto& u : units) {
        const auto uw = words(u.text);
        if (pw.empty() || uw.empty()) continue;
        const bool whole = std::search(uw.begin(), uw.end(), pw.begin(), pw.end()) != uw.end();
        const bool surname = pw.size() > 1 && std::find(uw.begin(), uw.end(), pw.back()) != uw.end();
        if (whole || surname) about.push_back(&u);
      }
      if (about.empty()) return std::nullopt;
      std::stable_sort(about.begin(), about.end(), newer);
      if (about.size() > 3) about.resize(3);
      Answer a;
      a.headline = "What was said about " + q.person;
      a.body = q.person + " speaks in none of these meetings; what others said of " + q.person + ":";
      for (const auto* u : about) {
        a.body += " " + quoted(*u);
        a.cited.push_back(*u);
      }
      return a;
    }
    if (theirs.empty()) return std::nullopt;
    // The newest first; on one day their own words before what others asked of them.
    auto own_turn = [&](const Unit* u) { return !u->speaker.empty() && same_person(u->speaker, q.person); };
    std::stable_sort(theirs.begin(), theirs.end(), [&](const Unit* a, const Unit* b) {
      return a->date != b->date ? a->date > b->date : own_turn(a) && !own_turn(b);
    });
    if (theirs.size() > 3) theirs.resize(3);
    Answer a;
    a.headline = q.responsible ? "What " + shown + " is responsible for"
                 : q.kind == Kind::promised ? shown + "'s commitments" : "What " + shown + " said";
    for (const auto* u : theirs) {
      if (!a.body.empty()) a.body += " ";
      a.body += quoted(*u);
      a.cited.push_back(*u);
    }
    return a;
  }
  if (q.terms.empty()) return std::nullopt;

  // "what did ana say about the budget": Ana's units answer, and those whose speaker is unknown;
  // another's never.
  std::vector<Unit> theirs_only;
  if (!q.person.empty()) {
    for (const auto& u : units)
      if (u.speaker.empty() || same_person(u.speaker, q.person))
        theirs_only.push_back(u);
    if (theirs_only.empty()) return std::nullopt;
  }
  const std::vector<Unit>& pool = q.person.empty() ? units : theirs_only;
  return ranked_answer(q, question, pool);
}

// "who is X", "who's X", "who was X", "tell me about X": X as written, when the question is that.
std::string person_asked(std::string_view question) {
  const Spoken sp = spoken(question);
  const auto& w = sp.lowered;
  std::size_t from = w.size();
  for (std::size_t i = 0; i + 1 < w.size() && from == w.size(); ++i) {
    if (w[i] == "who's" || w[i] == "whos") from = i + 1;
    else if (w[i] == "who" && (w[i + 1] == "is" || w[i + 1] == "was")) from = i + 2;
    else if (w[i] == "tell" && i + 2 < w.size() && (w[i + 1] == "me" || w[i + 1] == "us") && w[i + 2] == "about") from = i + 3;
    else if (w[i] == "know" && w[i + 1] == "about") from = i + 2;
  }
  if (from >= w.size() || w.size() - from > 4) return {};
  std::string out;
  for (std::size_t k = from; k < w.size(); ++k) {
    std::string x = sp.as_written[k];
    while (!x.empty() && !alnum(x.back())) x.pop_back();
    if (x.empty() || function_words().count(text::ascii_lower(x))) return {};
    out += (out.empty() ? "" : " ") + x;
  }
  return out;
}

bool spoken_by(const Unit& u, const std::string& person) {
  if (u.speaker.empty() || words(u.speaker).empty()) return false;
  return text::ascii_iequal(u.speaker, person) || names_in(u.speaker, person) || names_in(person, u.speaker);
}

std::optional<Answer> answer_about_person(std::string_view question, const std::vector<Unit>& units) {
  const std::string person = person_asked(question);
  if (person.empty()) return std::nullopt;
  std::vector<const Unit*> own, named;
  std::string shown = person;
  for (const auto& u : units) {
    if (spoken_by(u, person)) {
      own.push_back(&u);
      shown = u.speaker;
    } else if (names_in(u.text, person)) {
      named.push_back(&u);
    }
  }
  if (own.empty() && named.empty()) return std::nullopt;
  // Their meetings, by day.
  std::vector<std::pair<std::string, std::string>> meetings;  // day, meeting
  for (const auto* list : {&own, &named})
    for (const auto* u : *list)
      if (std::find(meetings.begin(), meetings.end(), std::pair{u->date, u->meeting}) == meetings.end())
        meetings.emplace_back(u->date, u->meeting);
  std::sort(meetings.begin(), meetings.end());
  std::string days;
  for (const auto& [d, m] : meetings)
    if (!d.empty() && days.find(d) == std::string::npos) days += (days.empty() ? "" : ", ") + d;
  Answer a;
  a.headline = shown;
  const std::string count = meetings.size() == 1 ? "1 meeting" : std::to_string(meetings.size()) + " meetings";
  a.body = (own.empty() ? shown + " is named in " : shown + " spoke in ") + count + (days.empty() ? "" : " (" + days + ")") + ".";
  // What they speak about most, then what they promised, then what others asked of them.
  std::vector<const Unit*> talk, promised, asked, asked_by_them;
  for (const auto* u : own) (promises(*u) ? promised : commits(*u) ? asked_by_them : talk).push_back(u);
  std::vector<std::string> speakers;
  for (const auto& u : units)
    if (!u.speaker.empty() && std::find(speakers.begin(), speakers.end(), u.speaker) == speakers.end()) speakers.push_back(u.speaker);
  for (const auto* u : named) {
    bool theirs = false;
    for (const auto& t : commitments({*u}, speakers))
      theirs = theirs || (!t.assignee.empty() && (names_in(t.assignee, person) || names_in(person, t.assignee)));
    if (theirs) asked.push_back(u);
  }
  for (const auto* u : heaviest(!talk.empty() ? talk : !asked_by_them.empty() ? asked_by_them : named, 2)) quote_into(a, *u);
  if (!promised.empty()) {
    a.body += " Promised:";
    for (const auto* u : heaviest(promised, 3)) quote_into(a, *u);
  }
  if (!asked.empty()) {
    a.body += " Asked of " + shown + ":";
    for (const auto* u : heaviest(asked, 2))
      if (std::none_of(a.cited.begin(), a.cited.end(), [&](const Unit& c) { return c.text == u->text && c.meeting == u->meeting; }))
        quote_into(a, *u);
  }
  return a;
}

}  // namespace answers_impl

}  // namespace standin_llm
