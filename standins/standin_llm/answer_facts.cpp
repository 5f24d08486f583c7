// Answers by the question's words: the units ranked against it (BM25 over stems), the kind it asks
// for (a time, a number, a person), the newest telling of a subject leading the one it replaced.
#include "answers.h"
#include "answer_kinds.h"
#include "unit_reader.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <unordered_map>

#include "standin_llm.h"
#include "text/ascii.h"

namespace standin_llm {

namespace answers_impl {

// A unit that only says what the talk turns to ("Good morning everyone, let us go over the
// warehouse budget for the next quarter", "let's discuss the move"): it names the subject and
// tells nothing of it, no amount, no promise.
bool announces_only(const Unit& u) {
  const auto w = words(u.text);
  static const std::set<std::string> turning = {"go", "talk", "discuss", "review", "look", "turn", "move", "start", "get"};
  bool announces = false;
  for (std::size_t i = 0; i + 1 < w.size() && !announces; ++i) {
    const bool let_us = w[i] == "let's" || (w[i] == "let" && w[i + 1] == "us");
    const std::size_t verb = w[i] == "let's" ? i + 1 : i + 2;
    announces = let_us && verb < w.size() && turning.count(w[verb]);
  }
  return announces && !has_number(u.text) && u.text.find('$') == std::string::npos && !commits(u);
}

// The units' words as BM25 ranks them: each unit's stemmed content words, the words a name the
// recogniser split makes joined ("north wind"), and in how many units each is said.
Index index_units(const std::vector<Unit>& units) {
  Index ix;
  double total_len = 0;
  for (const auto& u : units) {
    std::vector<std::string> t, joined;
    const auto uw = words(u.text);
    for (std::size_t k = 0; k < uw.size(); ++k) {
      if (function_words().count(uw[k])) continue;
      t.push_back(stem(uw[k]));
      // A name the recogniser split ("north wind") is also the one word it names; it adds no
      // length to the unit.
      if (k + 1 < uw.size() && !function_words().count(uw[k + 1]) && !is_numeral(uw[k]) && !is_numeral(uw[k + 1]))
        joined.push_back(stem(uw[k] + uw[k + 1]));
    }
    std::set<std::string> uniq(t.begin(), t.end());
    uniq.insert(joined.begin(), joined.end());
    for (const auto& x : uniq) ++ix.df[x];
    total_len += static_cast<double>(t.size());
    ix.terms.push_back(std::move(t));
    ix.joined.push_back(std::move(joined));
  }
  ix.n = static_cast<double>(units.size());
  ix.avg = std::max(1.0, total_len / ix.n);
  return ix;
}

double Index::idf(const std::string& t) const {
  auto it = df.find(t);
  double d = it == df.end() ? 0 : static_cast<double>(it->second);
  return std::log(1 + (n - d + 0.5) / (d + 0.5));
}

// Every unit that says enough of the question, with its score, the terms it covers and whether it
// answers. `stand_ins` are the words said in place of the question's that no unit says.
std::vector<Ranked> rank_units(const Question& q, const std::vector<Unit>& units, const Index& ix,
                               const std::map<std::string, StandIn>& stand_ins) {
  const auto& df = ix.df;
  auto idf = [&](const std::string& t) { return ix.idf(t); };
  double wanted = 0, known = 0;  // the question's weight, and that of its words the units say at all
  for (const auto& t : q.terms) {
    wanted += idf(t);
    if (df.count(t)) known += idf(t);
  }
  const bool some_unknown = known < wanted;
  const std::set<std::string> heads_asked(q.heads.begin(), q.heads.end());
  // The question's words that only place a thing in time or order, as stems.
  std::set<std::string> generic;
  for (std::size_t i = 0; i < q.terms.size() && i < q.subject.size(); ++i) {
    const std::string w = text::ascii_lower(q.subject[i]);
    if (ordinal_words().count(w) || span_words().count(w) || day_words().count(w) || month_words().count(w) ||
        number_words().count(w) || is_numeral(w) || w == "date" || w == "time")
      generic.insert(q.terms[i]);
  }
  std::vector<Ranked> ranked;
  for (std::size_t i = 0; i < units.size(); ++i) {
    const auto& t = ix.terms[i];
    Ranked r{&units[i], 0, {}, false, false, {}};
    // Whether the unit tells what kind of thing is asked (a time for "when"), read only for the
    // units that may answer: most say none of the question's words.
    std::optional<bool> of_kind;
    auto kind_match = [&] {
      if (!of_kind) switch (q.kind) {
          case Kind::when: of_kind = has_time(units[i].text); break;
          case Kind::how_many: of_kind = has_number(units[i].text); break;
          case Kind::who: of_kind = commits(units[i]) && !units[i].speaker.empty(); break;
          default: of_kind = true;
        }
      return *of_kind;
    };
    auto said = [&](const std::string& term) {
      return static_cast<double>(std::count(t.begin(), t.end(), term) +
                                 std::count(ix.joined[i].begin(), ix.joined[i].end(), term));
    };
    double covered = 0;
    auto cover = [&](const std::string& term, double f, double trust) {
      r.covered.insert(term);
      covered += trust * idf(term);
      r.score += trust * idf(term) * f * 2.2 / (f + 1.2 * (0.25 + 0.75 * static_cast<double>(t.size()) / ix.avg));
    };
    for (const auto& term : q.terms)
      if (double f = said(term); f > 0) cover(term, f, 1.0);
    // A stand-in counts where the unit bears it out: it also says another word of the question,
    // or the word is what the question asks about and the unit answers its kind (a number for
    // "how many desks"), or it is the question's one word.
    const bool exact = !r.covered.empty();
    for (const auto& [term, in] : stand_ins) {
      const double f = said(in.stem);
      if (f > 0 && (exact || (heads_asked.count(term) && (q.kind == Kind::what ? q.terms.size() == 1 : kind_match())))) {
        cover(term, f, 0.8);
        r.stood_in.insert(term);
      }
    }
    // A unit answers when it covers half the question's weight; one covering a third may still be
    // an older telling of the answer's subject (its verb misheard, say).
    if (r.covered.empty() || covered < 0.3 * (some_unknown ? known : wanted)) continue;
    // A unit that shares with the question only words of time or order ("end", "week") is about
    // something else: "when do the interviews end" is not answered by the move's "end of june".
    if (std::all_of(r.covered.begin(), r.covered.end(), [&](const std::string& c) { return generic.count(c) > 0; })) continue;
    r.kind_match = kind_match();
    // Half the question's weight answers; so do half its words and four tenths of its weight
    // when the unit also tells what kind of thing is asked (a time for "when") and names what
    // the question's noun phrases are about, as when the recogniser misheard the question's verb.
    bool heads = true;
    for (const auto& h : q.heads) heads = heads && r.covered.count(h);
    r.answers = covered >= 0.5 * wanted || (q.kind != Kind::what && r.kind_match && heads &&
                                            r.covered.size() * 2 >= q.terms.size() && covered >= 0.4 * wanted);
    // A word of the question that nothing says (misheard, or never said): the unit that says all
    // the others answers, when they are at least two, at least half the question, and hold what its
    // noun phrases are about ("the lisbon office party" is about a party, which no office move is).
    if (!r.answers && some_unknown && r.kind_match && heads && r.covered.size() >= 2 && r.covered.size() * 2 >= q.terms.size() &&
        covered >= 0.99 * known)
      r.answers = true;
    // The best partial match: what the question asks about, of the kind it asks, with all its
    // words but one ("how many desks do we rent", where the desks were counted and never rented).
    if (!r.answers && q.kind != Kind::what && r.kind_match && !q.heads.empty() && heads && q.terms.size() >= 2 &&
        r.covered.size() + 1 >= q.terms.size())
      r.answers = true;
    // A stand-in answers only with what the question asks about; and what the question asks
    // about, said nowhere but as a stand-in, must be in the unit that answers.
    // "what was said about the spring campaign": a unit saying what the topic is about (the
    // campaign) answers, though it says no more of the question.
    if (q.about && !q.heads.empty() && heads) r.answers = true;
    if (!r.stood_in.empty() && !heads) r.answers = false;
    for (const auto& h : q.heads)
      if (!df.count(h) && !r.covered.count(h)) r.answers = false;
    if (r.kind_match && q.kind != Kind::what) r.score += 1.0;
    ranked.push_back(std::move(r));
  }
  return ranked;
}

// "When is the budget due?": the deadline is a to-do's; a unit that commits no one tells none.
bool asks_due(std::string_view question) {
  const auto asked_words = words(question);
  return std::any_of(asked_words.begin(), asked_words.end(), [](const std::string& w) { return w == "due" || w == "deadline"; });
}

// What only announces the subject leads nothing another unit answers, and never joins as more.
bool noise(const Ranked& r, bool due_asked) { return announces_only(*r.unit) || (due_asked && !commits(*r.unit)); }

// The unit that answers first, of the ranked ones (best first); none when none answers.
const Ranked* lead_of(const Question& q, const std::vector<Ranked>& ranked, bool due_asked) {
  // The unit that says what the topic is about leads one that says only its other words ("spring"
  // said where the recogniser misheard "campaign").
  auto says_heads = [&](const Ranked& r) {
    return std::all_of(q.heads.begin(), q.heads.end(), [&](const std::string& h) { return r.covered.count(h) > 0; });
  };
  const Ranked* lead = nullptr;
  for (int pass = q.about && !q.heads.empty() ? 0 : 1; pass < 2 && !lead; ++pass)
    for (const auto& r : ranked)
      if (r.answers && (pass == 1 || says_heads(r))) {
        lead = &r;
        break;
      }
  if (!lead) return nullptr;
  if (noise(*lead, due_asked))
    for (const auto& r : ranked)
      if (r.answers && !noise(r, due_asked) && r.kind_match == lead->kind_match) {
        lead = &r;
        break;
      }
  return lead;
}

// The same subject told differently in another meeting: the newest telling leads (`lead` may
// change to it), and the older one is what it replaced; none when no other meeting tells it.
const Ranked* older_telling(const Question& q, const std::vector<Ranked>& ranked, const Index& ix, const Ranked*& lead) {
  const Ranked* older = nullptr;
  auto weight = [&](const std::set<std::string>& terms) {
    double w = 0;
    for (const auto& t : terms) w += ix.idf(t);
    return w;
  };
  for (std::size_t i = 0; i < ranked.size() && !q.about; ++i) {
    const Ranked& r = ranked[i];
    if (&r == lead) continue;
    // Another telling of the same subject: it answers the question's kind as the lead does and
    // shares the lead's terms (two of them, or all when the lead has fewer; a misheard verb may be
    // missing, so a third of the lead's weight will do).
    std::size_t shared = 0;
    for (const auto& t : r.covered) shared += lead->covered.count(t);
    if (!r.kind_match || !lead->kind_match || (shared < 2 && shared < q.terms.size()) ||
        weight(r.covered) < 0.3 * weight(lead->covered) || r.unit->date.empty() || lead->unit->date.empty() ||
        r.unit->date == lead->unit->date || r.unit->meeting == lead->unit->meeting)
      continue;
    if (r.unit->date > lead->unit->date) {
      older = lead;
      lead = &r;
    } else {
      older = &r;
    }
    break;
  }
  return older;
}

// The body: the leading unit (with the one it names, for "who"), then what it replaced, or up to
// two more units that answer as fully.
Answer quote_answer(const Question& q, const std::vector<Unit>& units, const std::vector<Ranked>& ranked,
                    const Ranked* lead, const Ranked* older, bool due_asked) {
  Answer a;
  a.cited.push_back(*lead->unit);
  a.body = quoted(*lead->unit);
  if (q.kind == Kind::who) {
    // "tom will book the movers", said by Priya: the one named is the answer.
    std::vector<std::string> names;
    for (const auto& u : units)
      if (!u.speaker.empty() && std::find(names.begin(), names.end(), u.speaker) == names.end()) names.push_back(u.speaker);
    auto t = commitments({*lead->unit}, names);
    if (!t.empty() && !t[0].assignee.empty() && t[0].assignee != lead->unit->speaker) a.body += " — " + t[0].assignee;
  }
  if (older) {
    a.replaced = *older->unit;
    a.cited.push_back(*older->unit);
    a.body += " This replaces what was said on " + older->unit->date + ": " + quoted(*older->unit);
  } else {
    // Up to two more units that answer as fully, from other turns.
    for (std::size_t i = 0; i < ranked.size() && a.cited.size() < 3; ++i) {
      const Ranked& r = ranked[i];
      if (&r == lead || !r.answers || r.covered != lead->covered || !r.kind_match || r.score < 0.8 * lead->score || noise(r, due_asked)) continue;
      a.cited.push_back(*r.unit);
      a.body += " " + quoted(*r.unit);
    }
  }
  return a;
}

// The headline is the subject in the question's words; a word the leading unit says as a noun
// ("opening" for "open") is taken in that form.
std::string headline_of(const Question& q, std::string_view question, const Ranked* lead) {
  std::string headline;
  const auto lead_words = words(lead->unit->text);
  // Only what the answer is about: the question's words the leading unit bears out, without the
  // verbs that only ask ("ask", "agree", "say"), so a partial match reads as its subject, never as
  // a list of every word asked.
  static const std::set<std::string> asking = {"ask", "asked", "say", "said", "agree", "agreed", "think", "thought",
                                               "tell", "told", "talk", "talked", "discuss", "discussed", "mention",
                                               "mentioned", "decide", "decided", "know", "hear", "heard"};
  std::vector<std::string> shown_subject;
  for (std::size_t i = 0; i < q.subject.size(); ++i) {
    if (asking.count(text::ascii_lower(q.subject[i]))) continue;
    if (i < q.terms.size() && !lead->covered.count(q.terms[i]) && !lead->stood_in.count(q.terms[i])) continue;
    shown_subject.push_back(q.subject[i]);
  }
  if (shown_subject.empty()) shown_subject = q.subject;
  for (const auto& s : shown_subject) {
    std::string shown = s;
    for (const auto& lw : lead_words)
      if (lw.ends_with("ing") && stem(lw) == stem(s) && text::ascii_lower(s) != lw) shown = lw;
    headline += (headline.empty() ? "" : " ") + shown;
  }
  // "how many drivers do we need": the verb after the pronoun reads as done to the subject
  // ("Drivers needed"); "have" and "get" add nothing.
  if (q.kind == Kind::how_many && shown_subject.size() >= 2) {
    const std::string last = text::ascii_lower(shown_subject.back());
    const auto qw = words(question);
    const bool after_pronoun = qw.size() >= 2 && qw.back() == last &&
                               std::set<std::string>{"we", "you", "they", "i"}.count(qw[qw.size() - 2]);
    if (after_pronoun) {
      headline.resize(headline.size() - last.size());
      headline = trim_copy(headline);
      if (last != "have" && last != "get" && last != "got" && lead->covered.count(stem(last)) && !lead->stood_in.count(stem(last)))
        headline += " " + last + (last.ends_with("e") ? "d" : "ed");
    }
  }
  return capital(headline);
}

std::optional<Answer> ranked_answer(const Question& q, std::string_view question, const std::vector<Unit>& units) {
  // BM25 over the units' stemmed words.
  const Index ix = index_units(units);
  // A word of the question that no unit says, misheard by the recogniser ("jumps" for "jobs") or
  // mistyped in the question ("ofice"): the word said that sounds most like it stands in for it.
  // Only a few such words are looked for: a question most of whose words nothing says is about
  // something else.
  const auto stand_ins = said_instead(q, ix.df, units);
  // What the question's noun phrases are about is said nowhere ("the boston office party" where
  // no party was spoken of): the other words may match, but nothing answers it.
  for (const auto& h : q.heads)
    if (!ix.df.count(h) && !stand_ins.count(h)) return std::nullopt;
  std::vector<Ranked> ranked = rank_units(q, units, ix, stand_ins);
  std::stable_sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) { return a.score > b.score; });
  const bool due_asked = asks_due(question);
  const Ranked* lead = lead_of(q, ranked, due_asked);
  if (!lead) return std::nullopt;
  const Ranked* older = older_telling(q, ranked, ix, lead);
  Answer a = quote_answer(q, units, ranked, lead, older, due_asked);
  a.headline = headline_of(q, question, lead);
  note_partial_match(a, q, *lead, units, ix, stand_ins);
  return a;
}

}  // namespace answers_impl

}  // namespace standin_llm
