#include "answers.h"
#include "lexicon.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "standin_llm.h"
#include "text/ascii.h"
#include "text/named_days.h"
#include "text/sentence_ends.h"
#include "text/text.h"

namespace standin_llm {
namespace answers_impl {

bool alnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || static_cast<unsigned char>(c) >= 0x80; }
bool digit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }

std::string trim_copy(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

// Lower-cased words: letters, digits, inner apostrophes ("i'll") and inner colons of clock times.
std::vector<std::string> words(std::string_view s) {
  std::vector<std::string> out;
  std::string cur;
  auto flush = [&] {
    while (!cur.empty() && (cur.back() == '\'' || cur.back() == ':' || cur.back() == '.')) cur.pop_back();
    if (!cur.empty()) out.push_back(text::ascii_lower(cur));
    cur.clear();
  };
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (alnum(c)) cur += c;
    else if ((c == '\'' || c == ':' || c == '.') && !cur.empty() && i + 1 < s.size() && alnum(s[i + 1]) &&
             (c == '\'' || digit(cur.back())))
      cur += c;
    else flush();
  }
  flush();
  return out;
}

// Words that carry no subject: function words, question words and the fillers of speech. Verbs
// that do ("need", "open", "move") are kept.
const std::unordered_set<std::string>& function_words() {
  static const std::unordered_set<std::string> w = {
      "a", "an", "the", "and", "or", "but", "nor", "so", "of", "in", "on", "at", "to", "for", "from", "by",
      "with", "about", "into", "onto", "over", "under", "as", "than", "then", "that", "this", "these", "those",
      "there", "here", "it", "its", "it's", "is", "are", "was", "were", "be", "been", "being", "am", "do",
      "does", "did", "done", "doing", "have", "has", "had", "will", "would", "shall", "should", "can",
      "could", "may", "might", "must", "i", "me", "my", "we", "us", "our", "you", "your", "he", "him", "his",
      "she", "her", "they", "them", "their", "what", "which", "who", "whom", "whose", "when", "where", "why",
      "how", "many", "much", "i'll", "we'll", "you'll", "i'm", "we're", "you're", "they're", "let's", "not",
      "no", "yes", "yeah", "okay", "ok", "um", "uh", "oh", "well", "just", "really", "very", "also", "still",
      "some", "any", "all", "get", "got", "go", "going", "gonna", "if", "up", "out", "off", "again", "now",
      "good", "morning", "everyone", "thanks", "thank", "please", "right", "like", "kind", "sort", "thing",
      "things", "tell", "know", "think", "say", "said", "says", "there's", "that's", "what's", "whats"};
  return w;
}

const std::set<std::string>& month_words() {
  static const std::set<std::string> w = {"january", "february", "march", "april", "may", "june", "july", "august",
                                          "september", "october", "november", "december"};
  return w;
}
const std::set<std::string>& day_words() {
  static const std::set<std::string> w = {"monday", "tuesday", "wednesday", "thursday", "friday", "saturday",
                                          "sunday", "mondays", "tuesdays", "wednesdays", "thursdays", "fridays",
                                          "today", "tomorrow", "tonight", "yesterday", "weekend", "noon",
                                          "midnight", "o'clock", "am", "pm"};
  return w;
}
const std::set<std::string>& span_words() {
  static const std::set<std::string> w = {"week", "weeks", "month", "months", "year", "years", "quarter", "day",
                                          "days", "morning", "afternoon", "evening", "hour", "hours", "minutes"};
  return w;
}
const std::set<std::string>& ordinal_words() {
  static const std::set<std::string> w = {"first", "second", "third", "fourth", "fifth", "sixth", "seventh",
                                          "eighth", "ninth", "tenth", "eleventh", "twelfth", "fifteenth",
                                          "twentieth", "thirtieth", "middle", "end", "beginning", "start", "mid"};
  return w;
}
const std::set<std::string>& number_words() {
  static const std::set<std::string> w = {
      "two", "three", "four", "five", "six", "seven", "eight", "nine", "ten", "eleven", "twelve", "thirteen",
      "fourteen", "fifteen", "sixteen", "seventeen", "eighteen", "nineteen", "twenty", "thirty", "forty",
      "fifty", "sixty", "seventy", "eighty", "ninety", "hundred", "thousand", "million", "billion", "dozen",
      "percent", "half", "zero", "none", "dozens", "hundreds", "thousands", "millions"};
  return w;
}

bool is_numeral(const std::string& w) { return !w.empty() && digit(w[0]); }
// A day of a month said as an ordinal: "22nd", "1st", "twentieth" (never "middle" or "end").
bool day_ordinal(const std::string& w) {
  if (w.size() >= 3 && w.size() <= 4 && digit(w[0]) && (w.size() == 3 || digit(w[1]))) {
    const std::string suffix = w.substr(w.size() - 2);
    const int n = std::atoi(w.c_str());
    return n >= 1 && n <= 31 && (suffix == "st" || suffix == "nd" || suffix == "rd" || suffix == "th");
  }
  static const std::set<std::string> spans = {"middle", "end", "beginning", "start", "mid"};
  return ordinal_words().count(w) > 0 && !spans.count(w);
}

// A name word as it sounds: the recogniser spells "Jon" "john" and "Anna" "ana", so an "h" that
// does not start the word, a doubled letter and "ph" for "f" make no difference.
std::string name_key(std::string_view word) {
  std::string w = text::ascii_lower(word), out;
  for (std::size_t i = 0; i < w.size(); ++i) {
    char c = w[i];
    if (c == 'p' && i + 1 < w.size() && w[i + 1] == 'h') c = 'f', ++i;
    else if (c == 'h' && i > 0) continue;
    if (!out.empty() && out.back() == c) continue;
    out += c;
  }
  return out;
}
bool same_name(const std::string& a, const std::string& b) { return a == b || name_key(a) == name_key(b); }

// The words before which spoken English starts a new clause.
bool clause_opening(const std::vector<std::string>& w, std::size_t i) {
  static const std::set<std::string> after_i = {"will", "think", "need", "have", "want", "just", "can", "am",
                                                "should", "must", "guess", "agree", "hope", "plan", "suggest"};
  static const std::set<std::string> after_we = {"will", "still", "should", "need", "have", "can", "must", "are",
                                                 "got", "decided", "agreed", "also", "just", "might", "could"};
  const std::string& a = w[i];
  const std::string b = i + 1 < w.size() ? w[i + 1] : "";
  if (a == "i'll" || a == "we'll" || a == "i'm" || a == "we're" || a == "let's") return true;
  if (a == "i" && after_i.count(b)) return true;
  if (a == "we" && after_we.count(b)) return true;
  if ((a == "can" || a == "could" || a == "would") && b == "you") return true;
  if (a == "let" && b == "me") return true;
  return false;
}

}  // namespace answers_impl
using namespace answers_impl;

std::vector<std::string> split_speech(std::string_view text) {
  std::vector<std::string> out;
  // Sentence ends first: a recogniser that punctuates has told us where they are.
  std::vector<std::string> sentences;
  std::size_t from = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    bool end = i == text.size() ||
               ((text[i] == '.' || text[i] == '!' || text[i] == '?') && (i + 1 == text.size() || text[i + 1] == ' ') &&
                !(i + 1 < text.size() && text::short_form_dot(text, i)));
    if (!end) continue;
    std::string s = trim_copy(text.substr(from, std::min(i + 1, text.size()) - from));
    if (!s.empty()) sentences.push_back(std::move(s));
    from = i + 1;
  }
  for (const auto& s : sentences) {
    // Then clause openings, kept apart only when both sides have three words or more.
    std::vector<std::size_t> starts;  // byte offsets of the words
    std::vector<std::string> ws;
    for (std::size_t i = 0; i < s.size();) {
      while (i < s.size() && s[i] == ' ') ++i;
      if (i >= s.size()) break;
      std::size_t j = i;
      while (j < s.size() && s[j] != ' ') ++j;
      starts.push_back(i);
      ws.push_back(words(s.substr(i, j - i)).empty() ? std::string() : words(s.substr(i, j - i))[0]);
      i = j;
    }
    std::size_t piece = 0;
    for (std::size_t i = 3; i + 3 <= ws.size(); ++i) {
      if (i - piece < 3 || !clause_opening(ws, i)) continue;
      // The comma before the next clause ("… is still open, I will send …") is no part of the unit.
      std::string clause = trim_copy(std::string_view(s).substr(starts[piece], starts[i] - starts[piece]));
      while (!clause.empty() && (clause.back() == ',' || clause.back() == ';')) clause.pop_back();
      out.push_back(std::move(clause));
      piece = i;
    }
    if (piece < ws.size()) out.push_back(trim_copy(std::string_view(s).substr(starts[piece])));
  }
  // A unit is quoted whole, so none runs on: speech with no end in sight is cut every 40 words.
  std::vector<std::string> bounded;
  for (auto& u : out) {
    std::vector<std::size_t> at;  // word starts
    for (std::size_t i = 0; i < u.size(); ++i)
      if (u[i] != ' ' && (i == 0 || u[i - 1] == ' ')) at.push_back(i);
    if (at.size() <= 60) {
      bounded.push_back(std::move(u));
      continue;
    }
    for (std::size_t k = 0; k < at.size(); k += 40) {
      const std::size_t end = k + 40 < at.size() ? at[k + 40] : u.size();
      bounded.push_back(trim_copy(std::string_view(u).substr(at[k], end - at[k])));
    }
  }
  out = std::move(bounded);
  std::erase_if(out, [](const std::string& u) { return words(u).empty(); });
  return out;
}

std::vector<Unit> transcript_units(std::string_view transcript, std::string_view meeting, std::string_view date,
                                   std::optional<double> duration) {
  std::vector<Unit> out;
  auto ts = turns(transcript);
  for (std::size_t t = 0; t < ts.size(); ++t) {
    std::optional<double> end;
    if (ts[t].start) {
      end = *ts[t].start + 10;
      for (std::size_t n = t + 1; n < ts.size(); ++n)
        if (ts[n].start && *ts[n].start >= *ts[t].start) {
          end = *ts[n].start;
          break;
        }
      if (duration && *duration > 0) end = std::max(*ts[t].start, std::min(*end, *duration));
    }
    for (auto& piece : split_speech(ts[t].text))
      out.push_back(Unit{std::move(piece), ts[t].speaker, std::string(meeting), std::string(date), ts[t].start, end});
  }
  return out;
}

std::string stem(std::string_view word) {
  std::string w = text::ascii_lower(word);
  if (w.ends_with("'s")) w.resize(w.size() - 2);
  // The irregular forms of the verbs meetings use most.
  static const std::unordered_map<std::string, std::string> irregular = {
      {"sent", "send"}, {"went", "go"}, {"gone", "go"}, {"made", "make"}, {"told", "tell"}, {"took", "take"},
      {"taken", "take"}, {"gave", "give"}, {"given", "give"}, {"bought", "buy"}, {"brought", "bring"},
      {"met", "meet"}, {"paid", "pay"}, {"held", "hold"}, {"left", "leave"}, {"began", "begin"}, {"begun", "begin"},
      {"wrote", "write"}, {"written", "write"}, {"spoke", "speak"}, {"spoken", "speak"}, {"chose", "choose"},
      {"chosen", "choose"}, {"drove", "drive"}, {"driven", "drive"}, {"ran", "run"}, {"sold", "sell"},
      {"built", "build"}, {"spent", "spend"}, {"found", "find"}, {"kept", "keep"}, {"lost", "lose"}, {"won", "win"},
      {"hired", "hire"}, {"moved", "move"}, {"closed", "close"}, {"people", "person"}, {"men", "man"},
      {"women", "woman"}, {"children", "child"}};
  if (auto it = irregular.find(w); it != irregular.end()) w = it->second;
  auto undouble = [&] {
    if (w.size() >= 3 && w[w.size() - 1] == w[w.size() - 2] && !std::string_view("aeiouls").contains(w.back()))
      w.pop_back();
  };
  if (w.size() > 4 && w.ends_with("ies")) w = w.substr(0, w.size() - 3) + "y";
  else if (w.size() > 5 && w.ends_with("ing")) w.resize(w.size() - 3), undouble();
  else if (w.size() > 4 && w.ends_with("ed")) w.resize(w.size() - 2), undouble();
  else if (w.size() > 4 && (w.ends_with("ches") || w.ends_with("shes") || w.ends_with("xes") || w.ends_with("sses")))
    w.resize(w.size() - 2);
  else if (w.size() > 3 && w.back() == 's' && !w.ends_with("ss") && !w.ends_with("us") && !w.ends_with("is"))
    w.pop_back();
  if (w.size() >= 4 && w.back() == 'e') w.pop_back();
  return w;
}

bool has_time(std::string_view text) {
  auto w = words(text);
  for (std::size_t i = 0; i < w.size(); ++i) {
    const std::string& a = w[i];
    static const std::string kNoWord;
    const std::string& b = i + 1 < w.size() ? w[i + 1] : kNoWord;
    if (day_words().count(a)) return true;
    if (month_words().count(a) && (a != "may" || (i > 0 && (w[i - 1] == "in" || w[i - 1] == "of")))) return true;
    if ((a == "next" || a == "last" || a == "this" || a == "coming" || a == "every") &&
        (span_words().count(b) || day_words().count(b)))
      return true;
    if (ordinal_words().count(a) && b == "of") return true;
    if (a.find(':') != std::string::npos && digit(a[0])) return true;
    if ((is_numeral(a) || number_words().count(a)) && (span_words().count(b) || b == "am" || b == "pm")) return true;
    if (is_numeral(a) && a.size() == 4 && (a.starts_with("19") || a.starts_with("20"))) return true;
    if (a.size() == 2 && a[0] == 'q' && a[1] >= '1' && a[1] <= '4') return true;
    // the holidays deadlines are set by ("before Christmas", "by New Year")
    if ((a == "christmas" || a == "xmas" || a == "halloween" || a == "thanksgiving" || a == "easter") && i > 0 &&
        (w[i - 1] == "before" || w[i - 1] == "by" || w[i - 1] == "until" || w[i - 1] == "after" || w[i - 1] == "for"))
      return true;
  }
  return false;
}

bool has_number(std::string_view text) {
  for (const auto& w : words(text))
    if (number_words().count(w) || (is_numeral(w) && w.find(':') == std::string::npos)) return true;
  return false;
}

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

struct Ranked {
  const Unit* unit;
  double score;
  std::set<std::string> covered;
  bool kind_match;
  bool answers = false;  // covers enough of the question to answer it
  std::set<std::string> stood_in;  // the terms of `covered` it says only as a word that sounds like them
};

// A word said in place of one of the question's: as said, and its stem.
struct StandIn {
  std::string said, stem;
};

bool topic_word(const std::string& w);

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

std::string capital(std::string s) {
  if (!s.empty()) s[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(s[0])));
  return s;
}

}  // namespace answers_impl
using namespace answers_impl;

bool names_in(std::string_view text, std::string_view name) {
  auto n = words(name);
  if (n.empty()) return false;
  auto w = words(text);
  for (std::size_t i = 0; i + n.size() <= w.size(); ++i)
    if (std::equal(n.begin(), n.end(), w.begin() + static_cast<std::ptrdiff_t>(i), same_name)) return true;
  return false;
}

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

std::string quoted(const Unit& u) {
  std::string who = u.speaker.empty() ? "Someone" : u.speaker;
  if (!u.date.empty()) who += " (" + u.date + ")";
  return who + ": \"" + u.text + "\"";
}

namespace answers_impl {
std::optional<Answer> ranked_answer(const Question& q, std::string_view question, const std::vector<Unit>& units);
}

namespace answers_impl {
std::optional<Answer> answer_by_words(std::string_view question, const std::vector<Unit>& units);
std::optional<Answer> answer_about_days(std::string_view question, const std::vector<Unit>& units,
                                        std::string_view anchor, bool& named_a_day);
std::optional<Answer> answer_about_person(std::string_view question, const std::vector<Unit>& units);
std::optional<Answer> answer_summary(std::string_view question, const std::vector<Unit>& units);
}  // namespace answers_impl

std::optional<Answer> answer_from(std::string_view question, const std::vector<Unit>& units, std::string_view anchor) {
  if (units.empty()) return std::nullopt;
  bool named_a_day = false;
  if (auto a = answer_about_days(question, units, anchor, named_a_day)) return a;
  if (named_a_day) return std::nullopt;  // a day that is none, or a day without meetings, and nothing else asked
  if (auto a = answer_about_person(question, units)) return a;
  if (auto a = answer_summary(question, units)) return a;
  return answer_by_words(question, units);
}

namespace answers_impl {

std::string person_asked(std::string_view question);

// One person named two ways: the same name, or one name holding the other ("Tom" and "Tom
// Berg"); a first name shared is not enough ("Tom Park" is not Tom Berg).
}  // namespace answers_impl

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

}  // namespace answers_impl

namespace answers_impl {

std::optional<Answer> ranked_answer(const Question& q, std::string_view question, const std::vector<Unit>& units) {
  // BM25 over the units' stemmed words.
  std::vector<std::vector<std::string>> unit_terms, unit_joined;
  std::unordered_map<std::string, std::size_t> df;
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
    for (const auto& x : uniq) ++df[x];
    total_len += static_cast<double>(t.size());
    unit_terms.push_back(std::move(t));
    unit_joined.push_back(std::move(joined));
  }
  const double n = static_cast<double>(units.size()), avg = std::max(1.0, total_len / n);
  auto idf = [&](const std::string& t) {
    auto it = df.find(t);
    double d = it == df.end() ? 0 : static_cast<double>(it->second);
    return std::log(1 + (n - d + 0.5) / (d + 0.5));
  };
  double wanted = 0, known = 0;  // the question's weight, and that of its words the units say at all
  for (const auto& t : q.terms) {
    wanted += idf(t);
    if (df.count(t)) known += idf(t);
  }
  const bool some_unknown = known < wanted;
  // A word of the question that no unit says, misheard by the recogniser ("jumps" for "jobs") or
  // mistyped in the question ("ofice"): the word said that sounds most like it stands in for it.
  // Only a few such words are looked for: a question most of whose words nothing says is about
  // something else.
  const auto stand_ins = said_instead(q, df, units);
  // What the question's noun phrases are about is said nowhere ("the boston office party" where
  // no party was spoken of): the other words may match, but nothing answers it.
  for (const auto& h : q.heads)
    if (!df.count(h) && !stand_ins.count(h)) return std::nullopt;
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
    const auto& t = unit_terms[i];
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
                                 std::count(unit_joined[i].begin(), unit_joined[i].end(), term));
    };
    double covered = 0;
    auto cover = [&](const std::string& term, double f, double trust) {
      r.covered.insert(term);
      covered += trust * idf(term);
      r.score += trust * idf(term) * f * 2.2 / (f + 1.2 * (0.25 + 0.75 * static_cast<double>(t.size()) / avg));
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
  std::stable_sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) { return a.score > b.score; });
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
  if (!lead) return std::nullopt;
  // "When is the budget due?": the deadline is a to-do's; a unit that commits no one tells none.
  const auto asked_words = words(question);
  const bool due_asked = std::any_of(asked_words.begin(), asked_words.end(), [](const std::string& w) { return w == "due" || w == "deadline"; });
  // What only announces the subject leads nothing another unit answers, and never joins as more.
  auto noise = [&](const Ranked& r) { return announces_only(*r.unit) || (due_asked && !commits(*r.unit)); };
  if (noise(*lead))
    for (const auto& r : ranked)
      if (r.answers && !noise(r) && r.kind_match == lead->kind_match) {
        lead = &r;
        break;
      }

  Answer a;
  // The same subject told differently in another meeting: the newest telling leads.
  const Ranked* older = nullptr;
  auto weight = [&](const std::set<std::string>& terms) {
    double w = 0;
    for (const auto& t : terms) w += idf(t);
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
      if (&r == lead || !r.answers || r.covered != lead->covered || !r.kind_match || r.score < 0.8 * lead->score || noise(r)) continue;
      a.cited.push_back(*r.unit);
      a.body += " " + quoted(*r.unit);
    }
  }
  // The headline is the subject in the question's words; a word the leading unit says as a noun
  // ("opening" for "open") is taken in that form.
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
  a.headline = capital(headline);
  // A partial match says which of the question's words it matched, and the word it took in place
  // of one that nothing says.
  if (lead->covered.size() < q.terms.size() || !lead->stood_in.empty()) {
    std::string matched, missing;
    auto add = [](std::string& list, const std::string& w) { list += (list.empty() ? "" : ", ") + w; };
    // A word the cited meetings say elsewhere was found, though not in the quoted unit.
    std::set<std::string> meetings_say;
    for (std::size_t i = 0; i < units.size(); ++i)
      if (std::any_of(a.cited.begin(), a.cited.end(), [&](const Unit& c) {
            return !c.meeting.empty() ? c.meeting == units[i].meeting : c.date == units[i].date;
          })) {
        meetings_say.insert(unit_terms[i].begin(), unit_terms[i].end());
        meetings_say.insert(unit_joined[i].begin(), unit_joined[i].end());
      }
    for (std::size_t i = 0; i < q.terms.size() && i < q.subject.size(); ++i) {
      if (lead->stood_in.count(q.terms[i])) add(missing, q.subject[i] + " (taken as \"" + stand_ins.at(q.terms[i]).said + "\")");
      else add(lead->covered.count(q.terms[i]) || meetings_say.count(q.terms[i]) ? matched : missing, q.subject[i]);
    }
    // On a line of its own after the answer: a note on the match, never part of what was said.
    if (!missing.empty()) a.body += "\n(" + (matched.empty() ? "" : "matched: " + matched + "; ") + "not found: " + missing + ")";
  }
  return a;
}

}  // namespace answers_impl

}  // namespace standin_llm

namespace standin_llm {

std::string unit_line(const Unit& u) {
  std::string head = "[meeting:" + (u.meeting.empty() ? std::string("unknown") : u.meeting);
  if (!u.date.empty()) head += " date:" + u.date;
  if (u.start) {
    char buf[64];
    std::snprintf(buf, sizeof buf, " at:%.1f-%.1f", *u.start, u.end.value_or(*u.start));
    head += buf;
  }
  head += "] ";
  if (!u.speaker.empty()) head += "**" + u.speaker + "**: ";
  return head + u.text;
}

std::vector<Unit> units_from_lines(std::string_view material) {
  std::vector<Unit> out;
  std::string other;
  while (!material.empty()) {
    auto nl = material.find('\n');
    std::string_view line = material.substr(0, nl);
    material = nl == std::string_view::npos ? std::string_view{} : material.substr(nl + 1);
    if (!line.starts_with("[meeting:")) {
      other += std::string(line) + "\n";
      continue;
    }
    auto close = line.find("] ");
    if (close == std::string_view::npos) continue;
    Unit u;
    std::string_view head = line.substr(9, close - 9);
    std::string_view rest = line.substr(close + 2);
    auto field = [&](std::string_view key) -> std::string {
      auto at = head.find(key);
      if (at == std::string_view::npos) return {};
      const auto from = at + key.size();
      const auto end = head.find(' ', from);
      return std::string(head.substr(from, end == std::string_view::npos ? end : end - from));
    };
    u.meeting = std::string(head.substr(0, head.find(' ')));
    if (u.meeting == "unknown") u.meeting.clear();
    u.date = field(" date:");
    if (auto at = field(" at:"); !at.empty()) {
      double a = 0, b = 0;
      if (std::sscanf(at.c_str(), "%lf-%lf", &a, &b) == 2) u.start = a, u.end = b;
    }
    auto t = turns(rest);
    if (t.empty()) continue;
    u.speaker = t[0].speaker;
    u.text = t[0].text;
    out.push_back(std::move(u));
  }
  if (!trim_copy(other).empty())
    for (auto& u : transcript_units(other)) out.push_back(std::move(u));
  return out;
}

}  // namespace standin_llm

namespace standin_llm {
namespace answers_impl {

// The words of a text as written (punctuation at their ends taken off) and lower-cased.
struct Spoken {
  std::vector<std::string> as_written, lowered;
};
Spoken spoken(std::string_view text) {
  Spoken out;
  std::string cur;
  auto flush = [&] {
    while (!cur.empty() && !alnum(cur.back())) cur.pop_back();
    std::size_t lead = 0;
    while (lead < cur.size() && !alnum(cur[lead])) ++lead;
    cur.erase(0, lead);
    if (!cur.empty()) {
      out.as_written.push_back(cur);
      out.lowered.push_back(text::ascii_lower(cur));
    }
    cur.clear();
  };
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ',' || c == ';' || c == '"') flush();
    else cur += c;
  }
  flush();
  return out;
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

std::vector<Todo> commitments(const std::vector<Unit>& units, const std::vector<std::string>& names) {
  // The names known, full and by first word, lower-cased: "marco diaz" and "marco".
  std::vector<std::pair<std::vector<std::string>, std::string>> known;  // words, as the library writes it
  for (const auto& n : names) {
    auto w = words(n);
    if (w.empty() || w[0] == "speaker" || w[0] == "unknown") continue;
    known.emplace_back(w, n);
    if (w.size() > 1) known.emplace_back(std::vector<std::string>{w[0]}, n);
  }
  std::stable_sort(known.begin(), known.end(), [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  // A known name ending right before word `end` (or starting at `at`), as the library writes it.
  auto name_before = [&](const std::vector<std::string>& w, std::size_t end) -> std::string {
    for (const auto& [nw, shown] : known)
      if (nw.size() <= end &&
          std::equal(nw.begin(), nw.end(), w.begin() + static_cast<std::ptrdiff_t>(end - nw.size()), same_name))
        return shown;
    return {};
  };
  static const std::set<std::string> not_a_task = {"be", "see", "never", "not", "have", "probably", "maybe"};
  static const std::set<std::string> modal = {"will", "'ll", "shall", "must"};
  // "Priya, please …", "Marco, can you …": the one spoken to at a turn's start, as written.
  auto addressee = [](const Unit& u, const Spoken& sp) -> std::string {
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
  };
  std::vector<Todo> out;
  std::vector<std::size_t> unit_of;  // the unit each to-do came from
  std::set<std::string> seen;
  for (std::size_t ui = 0; ui < units.size(); ++ui) {
    const Unit& u = units[ui];
    const Spoken sp = spoken(u.text);
    const auto& w = sp.lowered;
    auto at = [&](std::size_t i) { return i < w.size() ? w[i] : std::string(); };
    bool commit = false, request = false;
    std::string assignee;
    for (std::size_t i = 0; i < w.size() && !commit; ++i) {
      const std::string& a = w[i];
      const std::string b = at(i + 1), c = at(i + 2), d = at(i + 3);
      // the speaker: "i will", "i'll", "i'm going to", "let me", "we will", "let's", "i need to"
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
      if (self && !next.empty() && !not_a_task.count(next)) {
        commit = true;
        assignee = u.speaker;
        break;
      }
      // the one asked: "can you …", "could you please …", "ana can you …"
      if ((a == "can" || a == "could" || a == "would" || a == "will") && b == "you" && !c.empty() &&
          !not_a_task.count(c) && c != "hear" && c != "believe" && c != "imagine") {
        commit = request = true;
        assignee = name_before(w, i);
        if (assignee.empty() && i + 2 < w.size()) assignee = name_before(w, w.size());  // "…, ana?"
        if (assignee.empty()) assignee = addressee(u, sp);
        break;
      }
      if (a == "please" && !b.empty() && !function_words().count(b)) {
        commit = request = true;
        assignee = name_before(w, i);
        if (assignee.empty()) assignee = addressee(u, sp);
        break;
      }
      // someone named: "marco will …", "Dana needs to …"
      if ((modal.count(a) || ((a == "needs" || a == "has") && b == "to") || (a == "is" && b == "going" && c == "to")) && i > 0) {
        std::string who = name_before(w, i);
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
    if (!commit) continue;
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
  // A request answered by a promise of the same task ("can you send the hiring plan by Friday?" —
  // "Yes, I will send the hiring plan by Friday") is one to-do, the one who promised's, with the
  // time either names. The same task: a later turn of someone else, within the next three, that
  // shares two content words with the request. A request to someone the meeting knows is answered
  // only by that person's promise; one to a name nobody here has (the recogniser's "Elnar" for
  // "Marco") is answered by whoever promises the task.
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

}  // namespace standin_llm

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

std::vector<Topic> topics(const std::vector<Unit>& units, const std::vector<Unit>& elsewhere,
                          const std::vector<std::string>& names, std::size_t max_topics, std::string_view title) {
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
  // The title counts as one sentence more of this meeting; its capitals say nothing of names.
  std::vector<Unit> counted = units;
  if (!text::trim(title).empty()) counted.push_back(Unit{std::string(title), {}, {}, {}, {}, {}});
  const PhraseCounts here = count_phrases(counted, sp), there = count_phrases(elsewhere, sp);
  auto count = [](const std::map<std::string, std::size_t>& m, const std::string& k) {
    auto it = m.find(k);
    return it == m.end() ? std::size_t{0} : it->second;
  };
  // Heads that recur, with where they were first said.
  struct Head {
    std::string stem;
    std::size_t weight, first;
    bool titled;  // the title names it: what the meeting is about comes first
  };
  const auto title_words = words(title);
  auto in_title = [&](const std::string& st) {
    return std::any_of(title_words.begin(), title_words.end(), [&](const std::string& w) { return stem(w) == st; });
  };
  std::vector<Head> heads;
  std::map<std::string, std::size_t> first_at;
  {
    std::size_t pos = 0;
    for (const auto& u : units)
      for (const auto& w : topic_words_of(u, sp))
        if (topic_word(w)) first_at.emplace(stem(w), pos++);
  }
  // A subject is said in two sentences of this meeting at least; the other meetings only weigh.
  for (const auto& [h, n] : here.heads) {
    const std::size_t other = count(there.heads, h);
    // What the talk is about heads its phrases; a word that only describes another ("a campaign
    // announcement") weighs less.
    if (n >= 2) heads.push_back({h, n * 2 + count(here.heading, h) + other, first_at[h], in_title(h)});
  }
  std::stable_sort(heads.begin(), heads.end(), [](const Head& a, const Head& b) {
    if (a.titled != b.titled) return a.titled;
    return a.weight != b.weight ? a.weight > b.weight : a.first < b.first;
  });
  const auto where = places(units, names);
  std::set<std::string> person_words;
  for (const auto& n : names)
    for (const auto& w : words(n)) person_words.insert(w);
  std::vector<Topic> out;
  std::set<std::string> taken;  // stems already in a topic's name
  for (const auto& h : heads) {
    if (out.size() >= max_topics) break;
    if (taken.count(h.stem) || person_words.count(h.stem) || sp.pieces.count(h.stem)) continue;
    // The phrase carrying the head most often here and elsewhere, the first said on a tie.
    std::string best_mod, best_phrase;  // the modifier as said; the phrase as counted
    std::size_t best_n = 0, best_first = SIZE_MAX;
    for (const auto& [p, n] : here.phrases) {
      const auto blank = p.find(' ');
      if (p.substr(blank + 1) != h.stem) continue;
      const std::string mod = p.substr(0, blank);
      if (taken.count(stem(mod)) || person_words.count(mod)) continue;
      const std::size_t total = n + count(there.phrases, p);
      const std::size_t first = first_at.count(stem(mod)) ? first_at[stem(mod)] : SIZE_MAX;
      if (total > best_n || (total == best_n && first < best_first)) best_mod = mod, best_phrase = p, best_n = total, best_first = first;
    }
    // The word as said most often in this meeting ("drivers" or "driver").
    auto said_form = [&](const std::string& st) {
      std::map<std::string, std::size_t> forms;
      for (const auto& u : units)
        for (const auto& w : topic_words_of(u, sp))
          if (topic_word(w) && stem(w) == st) ++forms[w];
      std::string shown_word = st;
      std::size_t most = 0;
      for (const auto& [f, n] : forms)
        if (n > most) shown_word = f, most = n;
      return shown_word;
    };
    std::string head_word = said_form(h.stem);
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
          head_word = said_form(done);
          taken.insert(done);
        } else {
          best_mod.clear();
        }
        best_phrase.clear();
        best_n = 0;
      }
    }
    bool split_name = false;  // two words said together most times: a name the recogniser split
    // A word said, twice or more and two times in three, just before one other ("north wind", a
    // name the recogniser split) is the first half of that phrase, not a subject of its own; the
    // other meetings count too, so one saying of the name here is not two subjects either.
    if (best_mod.empty()) {
      std::string follow;
      std::size_t follow_n = 0;
      for (const auto& [p, n] : here.phrases) {
        const auto blank = p.find(' ');
        if (stem(p.substr(0, blank)) != h.stem || taken.count(p.substr(blank + 1))) continue;
        if (n + count(there.phrases, p) > follow_n) follow = p.substr(blank + 1), follow_n = n + count(there.phrases, p);
      }
      const std::size_t said = count(here.heads, h.stem) + count(there.heads, h.stem);
      if (!follow.empty() && follow_n >= 2 && follow_n * 3 >= said * 2 && !person_words.count(follow)) {
        best_mod = head_word;
        head_word = said_form(follow);
        split_name = true;
        taken.insert(follow);
      }
    }
    // A word on its own that everyone says for everything ("country", "men", "consider") names
    // no subject; a name the meetings write capitalised does ("Northwind"). Said once after a
    // given name ("Alan support", a name misheard), it is no subject either.
    // A thing the meeting names with an article ("the campaign budget") is a subject unless it is
    // among the commonest words of all ("the country", "the men").
    const bool named_as_thing = std::any_of(units.begin(), units.end(), [&](const Unit& u) {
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
    });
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
    const bool phrase_once = !split_name && !best_mod.empty() && count(here.phrases, best_phrase) < 2 && !h.titled;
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
    t.name = best_mod.empty() ? with_new(head_word) : with_new(best_mod) + " " + shown(head_word);
    t.name = capital(t.name);
    if (!best_mod.empty()) taken.insert(stem(best_mod));
    taken.insert(h.stem);
    for (const auto& u : units) {
      bool about = false;
      for (const auto& w : topic_words_of(u, sp)) about |= topic_word(w) && stem(w) == h.stem;
      if (about) t.units.push_back(u);
    }
    out.push_back(std::move(t));
  }
  return out;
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

}  // namespace standin_llm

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

}  // namespace answers_impl
}  // namespace standin_llm

namespace standin_llm {
namespace answers_impl {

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
