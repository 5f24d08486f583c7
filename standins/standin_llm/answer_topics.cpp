// The subjects and places a meeting talks about.
#include "answers.h"
#include "answer_kinds.h"
#include "unit_reader.h"
#include "lexicon.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <map>
#include <set>
#include <unordered_set>

#include "text/ascii.h"
#include "text/text.h"

namespace standin_llm {

namespace answers_impl {

// How common a word must be, on the word list's Zipf scale, to name no subject on its own:
// "country" (5.5) and "consider" (5.0) are everyday words, "warehouse" (4.1) and "lease" (4.2)
// are subjects.
constexpr double kEverydayZipf = 4.5;
// ... and the commonest words ("country" 5.5, "men" 5.5), which name no subject even as a thing.
constexpr double kCommonestZipf = 5.3;

// Words that never head or modify a topic: besides the function words, the ones that only
// describe, count or date ("new", "twelve", "march"), and the speech's verbs of saying and doing.
bool topic_word(const std::string& w) {
  static const std::set<std::string> not_topic = {
      "new", "old", "next", "last", "big", "small", "good", "great", "best", "better", "first", "second", "third",
      "more", "less", "most", "least", "same", "other", "another", "every", "each", "few", "lot", "lots", "far",
      "still", "only", "even", "too", "because", "maybe", "need", "needs", "want", "wants", "send", "share",
      "move", "moves", "give", "make", "take", "put", "look", "come", "start", "post", "draft", "schedule",
      "check", "call", "ask", "write", "read", "see", "hear", "talk", "agree", "think", "morning", "everyone",
      "today", "tomorrow", "yesterday", "week", "weeks", "month", "months", "year", "years", "day", "days",
      "time", "way", "bit", "part", "one", "ones", "yes", "no", "should", "can", "let", "sure", "done",
      "there", "here", "something", "anything", "nothing", "everything", "someone", "people"};
  if (w.size() < 3 || function_words().count(w) || not_topic.count(w)) return false;
  if (is_numeral(w) || number_words().count(w) || month_words().count(w) || day_words().count(w) ||
      ordinal_words().count(w) || span_words().count(w))
    return false;
  if (w.ends_with("ed") || w.ends_with("ly") || w.ends_with("'ll") || w.ends_with("'s")) return false;
  return true;
}

// What the meetings write as one word and what they write capitalised inside a sentence: the
// recogniser splits a name it does not know ("North Wind", "north wind" for "Northwind") and
// capitalises the names it hears.
struct Spellings {
  std::unordered_set<std::string> whole;  // words of six letters or more, lower case
  std::unordered_set<std::string> named;  // lower case of words written capitalised inside a sentence
  std::unordered_set<std::string> pieces; // stems of the halves of a whole word said split somewhere
};
void learn_spellings(Spellings& sp, const std::vector<Unit>& units) {
  for (const auto& u : units) {
    bool sentence_start = true;
    std::string cur;
    auto flush = [&](char after) {
      if (!cur.empty()) {
        const std::string l = text::ascii_lower(cur);
        if (l.size() >= 6 && std::all_of(l.begin(), l.end(), [](char c) { return std::isalpha(static_cast<unsigned char>(c)); }))
          sp.whole.insert(l);
        if (!sentence_start && std::isupper(static_cast<unsigned char>(cur[0])) && cur != "I" && !cur.starts_with("I'"))
          sp.named.insert(l);
        sentence_start = false;
      }
      cur.clear();
      if (after == '.' || after == '!' || after == '?') sentence_start = true;
    };
    for (char c : u.text) {
      if (alnum(c) || (c == '\'' && !cur.empty())) cur += c;
      else flush(c);
    }
    flush(' ');
  }
}

// A unit's words, lower case, with a name the recogniser split joined again where the meetings
// also write the joined word whole ("north wind" where "Northwind" is said too).
std::vector<std::string> topic_words_of(const Unit& u, const Spellings& sp) {
  auto w = words(u.text);
  std::vector<std::string> out;
  for (std::size_t i = 0; i < w.size(); ++i) {
    if (i + 1 < w.size() && w[i].size() >= 3 && w[i + 1].size() >= 3 && topic_word(w[i]) && topic_word(w[i + 1]) &&
        sp.whole.count(w[i] + w[i + 1])) {
      out.push_back(w[i] + w[i + 1]);
      ++i;
      continue;
    }
    out.push_back(std::move(w[i]));
  }
  return out;
}

struct PhraseCounts {
  std::map<std::string, std::size_t> heads;    // stem → units naming it
  std::map<std::string, std::size_t> phrases;  // "w1 w2" as said → units saying it
  std::map<std::string, std::size_t> heading;  // stem → units where it ends its phrase ("the poll,"), not only
                                               // describes the next word ("the GOP machine")
};
PhraseCounts count_phrases(const std::vector<Unit>& units, const Spellings& sp) {
  PhraseCounts c;
  for (const auto& u : units) {
    const auto w = topic_words_of(u, sp);
    std::set<std::string> heads, phrases;
    for (std::size_t i = 0; i < w.size(); ++i) {
      if (!topic_word(w[i])) continue;
      heads.insert(stem(w[i]));
      if (i > 0 && topic_word(w[i - 1])) phrases.insert(w[i - 1] + " " + stem(w[i]));
    }
    for (const auto& h : heads) ++c.heads[h];
    for (const auto& p : phrases) ++c.phrases[p];
    // Clause by clause: a word ends its phrase where no topic word follows it in the clause (a
    // word in "-ing" after it is a verb: "the poll showing").
    std::set<std::string> ends;
    std::string clause;
    auto flush = [&] {
      Unit part;
      part.text = clause;
      const auto cw = topic_words_of(part, sp);
      for (std::size_t i = 0; i < cw.size(); ++i)
        if (topic_word(cw[i]) && (i + 1 == cw.size() || !topic_word(cw[i + 1]) || cw[i + 1].ends_with("ing")))
          ends.insert(stem(cw[i]));
      clause.clear();
    };
    for (char ch : u.text) {
      if (ch == ',' || ch == ';' || ch == ':' || ch == '.' || ch == '?' || ch == '!') flush();
      else clause += ch;
    }
    flush();
    for (const auto& h : ends) ++c.heading[h];
  }
  return c;
}

}  // namespace answers_impl

using namespace answers_impl;

std::vector<std::string> places(const std::vector<Unit>& units, const std::vector<std::string>& names) {
  std::set<std::string> person_words;
  for (const auto& n : names)
    for (const auto& w : words(n)) person_words.insert(w);
  static const std::set<std::string> going = {"go", "goes", "went", "going", "fly", "flies", "flew", "travel",
                                              "drive", "drove", "move", "moves", "moved", "ship", "ships", "shipped",
                                              "trip", "back", "return", "returns", "sent"};
  static const std::set<std::string> not_place = {"person", "total", "general", "fact", "advance", "charge", "order",
                                                  "case", "addition", "front", "touch", "progress", "detail", "mind",
                                                  "least", "once", "all", "home", "work", "least", "finance", "legal",
                                                  "sales", "marketing", "facilities", "time", "place", "line", "video",
                                                  "stock", "total", "budget", "person", "team", "office"};
  std::vector<std::string> out;
  for (const auto& u : units) {
    const auto w = words(u.text);
    for (std::size_t i = 1; i < w.size(); ++i) {
      const std::string& p = w[i - 1];
      bool opens = p == "in" || p == "at" || p == "from" || (p == "to" && i >= 2 && going.count(w[i - 2]));
      const std::string& x = w[i];
      if (!opens || x.size() < 3 || function_words().count(x) || !topic_word(x) || not_place.count(x) ||
          person_words.count(x) || x.ends_with("ing") || x.ends_with("tion"))
        continue;
      if (std::find(out.begin(), out.end(), x) == out.end()) out.push_back(x);
    }
  }
  return out;
}

namespace answers_impl {

// What the meetings write as one word, capitalised, or split (see Spellings), here and elsewhere.
Spellings spellings_of(const std::vector<Unit>& units, const std::vector<Unit>& elsewhere) {
  Spellings sp;
  learn_spellings(sp, units);
  learn_spellings(sp, elsewhere);
  // The halves of a name said split are no subjects of their own, wherever else they are said
  // ("North went", the same name misheard once more).
  for (const auto* list : {&units, &elsewhere})
    for (const auto& u : *list) {
      const auto w = words(u.text);
      for (std::size_t i = 0; i + 1 < w.size(); ++i)
        if (w[i].size() >= 3 && w[i + 1].size() >= 3 && topic_word(w[i]) && topic_word(w[i + 1]) && sp.whole.count(w[i] + w[i + 1]))
          sp.pieces.insert(stem(w[i])), sp.pieces.insert(stem(w[i + 1]));
    }
  return sp;
}

std::size_t count_in(const std::map<std::string, std::size_t>& m, const std::string& k) {
  auto it = m.find(k);
  return it == m.end() ? std::size_t{0} : it->second;
}

// Heads that recur, with where they were first said.
struct Head {
  std::string stem;
  std::size_t weight, first;
  bool titled;  // the title names it: what the meeting is about comes first
};

// Where each head was first said: its rank among the meeting's topic words.
std::map<std::string, std::size_t> first_said(const std::vector<Unit>& units, const Spellings& sp) {
  std::map<std::string, std::size_t> first_at;
  std::size_t pos = 0;
  for (const auto& u : units)
    for (const auto& w : topic_words_of(u, sp))
      if (topic_word(w)) first_at.emplace(stem(w), pos++);
  return first_at;
}

// The heads said in two sentences of this meeting at least, what the title names first, then the
// most said, then the first said.
std::vector<Head> recurring_heads(const PhraseCounts& here, const PhraseCounts& there, std::string_view title,
                                  std::map<std::string, std::size_t>& first_at) {
  const auto title_words = words(title);
  auto in_title = [&](const std::string& st) {
    return std::any_of(title_words.begin(), title_words.end(), [&](const std::string& w) { return stem(w) == st; });
  };
  std::vector<Head> heads;
  // A subject is said in two sentences of this meeting at least; the other meetings only weigh.
  for (const auto& [h, n] : here.heads) {
    const std::size_t other = count_in(there.heads, h);
    // What the talk is about heads its phrases; a word that only describes another ("a campaign
    // announcement") weighs less.
    if (n >= 2) heads.push_back({h, n * 2 + count_in(here.heading, h) + other, first_at[h], in_title(h)});
  }
  std::stable_sort(heads.begin(), heads.end(), [](const Head& a, const Head& b) {
    if (a.titled != b.titled) return a.titled;
    return a.weight != b.weight ? a.weight > b.weight : a.first < b.first;
  });
  return heads;
}

// The word as said most often in this meeting ("drivers" or "driver").
std::string said_form(const std::vector<Unit>& units, const Spellings& sp, const std::string& st) {
    std::map<std::string, std::size_t> forms;
    for (const auto& u : units)
      for (const auto& w : topic_words_of(u, sp))
        if (topic_word(w) && stem(w) == st) ++forms[w];
    std::string shown_word = st;
    std::size_t most = 0;
    for (const auto& [f, n] : forms)
      if (n > most) shown_word = f, most = n;
    return shown_word;
}

// Whether a unit names the head word as a thing: after "the", "our" or "this", or described by
// other subjects where it ends the phrase.
bool named_as_thing_in(const Unit& u, const std::string& head_word, const Spellings& sp) {
  // As written: "the conservative Christian University" is a word describing a name, no
  // thing of its own.
  const Spoken sp_u = spoken(u.text);
  const auto& uw = sp_u.lowered;
  auto definite = [](const std::string& w) { return w == "the" || w == "our" || w == "this"; };
  for (std::size_t k = 1; k < uw.size(); ++k) {
    if (uw[k] != head_word || (k + 1 < uw.size() && std::isupper(static_cast<unsigned char>(sp_u.as_written[k + 1][0]))))
      continue;
    // a definite thing: "a movement" is any one, no subject; nor are the commonest words
    // ("the country", "the men")
    if (definite(uw[k - 1]) && lexicon::zipf(head_word) < kCommonestZipf) return true;
    // ... or one that other subjects describe, where it ends the phrase: "the venue budget",
    // never "the GOP front runner"; one of the commonest words only by a name ("the Boston
    // office move", never "the federal government")
    const bool ends = k + 1 == uw.size() || !topic_word(uw[k + 1]) || uw[k + 1].ends_with("ing");
    const bool commonest = lexicon::zipf(head_word) >= kCommonestZipf;
    for (std::size_t back = 2; ends && back <= 3 && back <= k; ++back) {
      bool described = true;
      for (std::size_t m = k - back + 1; m < k; ++m)
        described = described && topic_word(uw[m]) && (!commonest || sp.named.count(uw[m]));
      if (described && definite(uw[k - back])) return true;
    }
  }
  return false;
}

// The units about a head: those that say it.
std::vector<Unit> units_about(const std::vector<Unit>& units, const Spellings& sp, const std::string& head) {
  std::vector<Unit> out;
  for (const auto& u : units) {
    bool about = false;
    for (const auto& w : topic_words_of(u, sp)) about |= topic_word(w) && stem(w) == head;
    if (about) out.push_back(u);
  }
  return out;
}

// A topic's name: the modifier (if any) and the head word, places and names the meetings write
// capitalised with their capital, initialisms in capitals, the first letter too.
std::string topic_name(const std::vector<Unit>& units, const Spellings& sp, const std::vector<std::string>& where,
                       const std::string& best_mod, const std::string& head_word) {
  // Places and the names the meetings write capitalised keep their capital.
  // An initialism written in capitals somewhere ("the GOP front runner") is shown so.
  auto shown = [&](const std::string& w) {
    std::string upper = w;
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    if (w.size() >= 2 && std::any_of(units.begin(), units.end(), [&](const Unit& u) {
          const auto& as_written = spoken(u.text).as_written;
          return std::find(as_written.begin(), as_written.end(), upper) != as_written.end();
        }))
      return upper;
    return std::find(where.begin(), where.end(), w) != where.end() || sp.named.count(w) ? capital(w) : w;
  };
  // A place named with "New" ("New Hampshire", "New York") keeps it: "new" is no topic word.
  auto with_new = [&](const std::string& w) {
    const bool said_new = std::any_of(units.begin(), units.end(), [&](const Unit& u) {
      return u.text.find("New " + capital(w)) != std::string::npos;
    });
    return said_new ? "New " + capital(w) : shown(w);
  };
  return capital(best_mod.empty() ? with_new(head_word) : with_new(best_mod) + " " + shown(head_word));
}

// The phrase a head is named by, and the head word as said: the phrase carrying it most often,
// a verb's object for the verb ("ethanol mandate"), or the two words of a name the recogniser
// split. The words it takes go into `taken`.
struct Phrase {
  std::string mod, counted;  // the modifier as said; the phrase as counted
  std::size_t n = 0;         // how often the phrase is said, here and elsewhere
  std::string head_word;
  bool split_name = false;   // two words said together most times: a name the recogniser split
};

Phrase phrase_for(const Head& h, const std::vector<Unit>& units, const Spellings& sp, const PhraseCounts& here,
                  const PhraseCounts& there, std::map<std::string, std::size_t>& first_at,
                  const std::set<std::string>& person_words, std::set<std::string>& taken) {
  // The phrase carrying the head most often here and elsewhere, the first said on a tie.
  std::string best_mod, best_phrase;  // the modifier as said; the phrase as counted
  std::size_t best_n = 0, best_first = SIZE_MAX;
  for (const auto& [p, n] : here.phrases) {
    const auto blank = p.find(' ');
    if (p.substr(blank + 1) != h.stem) continue;
    const std::string mod = p.substr(0, blank);
    if (taken.count(stem(mod)) || person_words.count(mod)) continue;
    const std::size_t total = n + count_in(there.phrases, p);
    const std::size_t first = first_at.count(stem(mod)) ? first_at[stem(mod)] : SIZE_MAX;
    if (total > best_n || (total == best_n && first < best_first)) best_mod = mod, best_phrase = p, best_n = total, best_first = first;
  }
  std::string head_word = said_form(units, sp, h.stem);
  // A verb said with its object ("by mandating ethanol"), never after an article as a thing's
  // kind ("the moving date"): people name the subject by the thing done, as it was said ("the
  // ethanol mandate"), or by the object alone.
  if (best_mod.size() > 5 && best_mod.ends_with("ing")) {
    const bool as_kind = std::any_of(units.begin(), units.end(), [&](const Unit& u) {
      const auto uw = words(u.text);
      static const std::set<std::string> articles = {"the", "a", "an", "our", "this", "that", "their", "your", "my"};
      for (std::size_t k = 1; k + 1 < uw.size(); ++k)
        if (uw[k] == best_mod && stem(uw[k + 1]) == h.stem && articles.count(uw[k - 1])) return true;
      return false;
    });
    if (!as_kind) {
      const std::string done = stem(best_mod);
      const bool thing_said = std::any_of(here.phrases.begin(), here.phrases.end(), [&](const auto& pn) {
        const auto blank = pn.first.find(' ');
        return stem(pn.first.substr(0, blank)) == h.stem && pn.first.substr(blank + 1) == done;
      });
      if (thing_said) {
        // "ethanol mandate": the head describes the thing done; both words are taken.
        best_mod = head_word;
        head_word = said_form(units, sp, done);
        taken.insert(done);
      } else {
        best_mod.clear();
      }
      best_phrase.clear();
      best_n = 0;
    }
  }
  bool split_name = false;
  // A word said, twice or more and two times in three, just before one other ("north wind", a
  // name the recogniser split) is the first half of that phrase, not a subject of its own; the
  // other meetings count too, so one saying of the name here is not two subjects either.
  if (best_mod.empty()) {
    std::string follow;
    std::size_t follow_n = 0;
    for (const auto& [p, n] : here.phrases) {
      const auto blank = p.find(' ');
      if (stem(p.substr(0, blank)) != h.stem || taken.count(p.substr(blank + 1))) continue;
      if (n + count_in(there.phrases, p) > follow_n) follow = p.substr(blank + 1), follow_n = n + count_in(there.phrases, p);
    }
    const std::size_t said = count_in(here.heads, h.stem) + count_in(there.heads, h.stem);
    if (!follow.empty() && follow_n >= 2 && follow_n * 3 >= said * 2 && !person_words.count(follow)) {
      best_mod = head_word;
      head_word = said_form(units, sp, follow);
      split_name = true;
      taken.insert(follow);
    }
  }
  return Phrase{best_mod, best_phrase, best_n, head_word, split_name};
}

}  // namespace answers_impl

std::vector<Topic> topics(const std::vector<Unit>& units, const std::vector<Unit>& elsewhere,
                          const std::vector<std::string>& names, std::size_t max_topics, std::string_view title) {
  const Spellings sp = spellings_of(units, elsewhere);
  // The title counts as one sentence more of this meeting; its capitals say nothing of names.
  std::vector<Unit> counted = units;
  if (!text::trim(title).empty()) counted.push_back(Unit{std::string(title), {}, {}, {}, {}, {}});
  const PhraseCounts here = count_phrases(counted, sp), there = count_phrases(elsewhere, sp);
  std::map<std::string, std::size_t> first_at = first_said(units, sp);
  const std::vector<Head> heads = recurring_heads(here, there, title, first_at);
  const auto where = places(units, names);
  std::set<std::string> person_words;
  for (const auto& n : names)
    for (const auto& w : words(n)) person_words.insert(w);
  std::vector<Topic> out;
  std::set<std::string> taken;  // stems already in a topic's name
  for (const auto& h : heads) {
    if (out.size() >= max_topics) break;
    if (taken.count(h.stem) || person_words.count(h.stem) || sp.pieces.count(h.stem)) continue;
    const Phrase ph = phrase_for(h, units, sp, here, there, first_at, person_words, taken);
    const std::string &best_mod = ph.mod, &best_phrase = ph.counted, &head_word = ph.head_word;
    const std::size_t best_n = ph.n;
    const bool split_name = ph.split_name;
    // A word on its own that everyone says for everything ("country", "men", "consider") names
    // no subject; a name the meetings write capitalised does ("Northwind"). Said once after a
    // given name ("Alan support", a name misheard), it is no subject either.
    // A thing the meeting names with an article ("the campaign budget") is a subject unless it is
    // among the commonest words of all ("the country", "the men").
    const bool named_as_thing = std::any_of(units.begin(), units.end(), [&](const Unit& u) { return named_as_thing_in(u, head_word, sp); });
    const bool everyday = lexicon::zipf(head_word) >= kEverydayZipf && !sp.named.count(head_word) && !named_as_thing;
    const bool name_before = !best_mod.empty() && best_n < 2 && lexicon::is_given_name(best_mod) &&
                             std::any_of(units.begin(), units.end(), [&](const Unit& u) {
                               return u.text.find(capital(best_mod) + " ") != std::string::npos;
                             });
    // An everyday word said again, never as a thing, is no subject with a phrase said once
    // before it ("the big red apple running for president", then "running with a cloud"; "the
    // GOP front runner", then "out in front"), unless the title names it: then the meeting is
    // about it and the phrase its fullest name ("Office planning", "the Berlin office budget").
    // A name the recogniser split ("north wind") is a name, not the everyday word.
    const bool phrase_once = !split_name && !best_mod.empty() && count_in(here.phrases, best_phrase) < 2 && !h.titled;
    if (everyday && (best_mod.empty() || name_before || phrase_once)) {
      taken.insert(h.stem);
      continue;
    }
    // A given name written as a name ("Ray", the rest of a stammer the turn's end cut off) is
    // someone's, never a subject, even where the person finder found no one.
    if (best_mod.empty() && lexicon::is_given_name(head_word) && sp.named.count(head_word) && !named_as_thing &&
        std::find(where.begin(), where.end(), head_word) == where.end()) {
      taken.insert(h.stem);
      continue;
    }
    // A person's surname misheard is no subject: "cruise" where Ted Cruz is named.
    if (best_mod.empty() && std::any_of(names.begin(), names.end(), [&](const std::string& n) {
          const auto nw = words(n);
          return nw.size() > 1 && nw.back().size() >= 3 && text::sounds_alike(nw.back(), head_word);
        })) {
      taken.insert(h.stem);
      continue;
    }
    Topic t;
    t.name = topic_name(units, sp, where, best_mod, head_word);
    if (!best_mod.empty()) taken.insert(stem(best_mod));
    taken.insert(h.stem);
    t.units = units_about(units, sp, h.stem);
    out.push_back(std::move(t));
  }
  return out;
}
}  // namespace standin_llm
