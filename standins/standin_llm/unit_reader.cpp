// The unit reader: the words of what was said, as every kind of answer reads them (the word
// lists, stems, names), and the units themselves, cut from a transcript or read back from the
// material lines the engine is given.
#include "answers.h"
#include "unit_reader.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "standin_llm.h"
#include "text/ascii.h"
#include "text/sentence_ends.h"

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

std::string quoted(const Unit& u) {
  std::string who = u.speaker.empty() ? "Someone" : u.speaker;
  if (!u.date.empty()) who += " (" + u.date + ")";
  return who + ": \"" + u.text + "\"";
}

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

namespace answers_impl {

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

}  // namespace answers_impl

}  // namespace standin_llm
