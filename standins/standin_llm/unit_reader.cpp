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

// Every byte of a multi-byte UTF-8 letter is 0x80 or above, so counting those bytes as letters
// keeps "é" or "ß" inside its word. The cast is needed because isalnum on a negative char is
// undefined.
bool alnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || static_cast<unsigned char>(c) >= 0x80; }
bool digit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }

std::string trim_copy(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

// Lower-cased words: letters, digits, inner apostrophes ("i'll") and inner colons of clock times.
std::vector<std::string> words(std::string_view s) {
  // An apostrophe, colon or dot stays only between two word characters, and a colon or dot only
  // after a digit. So "i'll", "10:30" and "3.5" are one word each, while "note:x" gives "note" and
  // "x".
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
  // The last word has no separator after it, so it is added here.
  flush();
  return out;
}

// Words that carry no subject: function words, question words and the fillers of speech. Verbs
// that do ("need", "open", "move") are kept.
const std::unordered_set<std::string>& function_words() {
  // The entries are compared with what words() returns, so they must be lower case and keep their
  // apostrophes. The set is built on the first call and shared by reference afterwards.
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
  // "may" is also a verb, so a match here is no proof of a month; has_time asks for "in" or "of"
  // before it.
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
  // These words name no time by themselves. has_time counts them only after a number or after a
  // word such as "next" or "every".
  static const std::set<std::string> w = {"week", "weeks", "month", "months", "year", "years", "quarter", "day",
                                          "days", "morning", "afternoon", "evening", "hour", "hours", "minutes"};
  return w;
}
const std::set<std::string>& ordinal_words() {
  // Words such as "end" and "middle" are here for phrases like "end of march". day_ordinal has to
  // take them out again, so a new word of that sort belongs in its own list too.
  static const std::set<std::string> w = {"first", "second", "third", "fourth", "fifth", "sixth", "seventh",
                                          "eighth", "ninth", "tenth", "eleventh", "twelfth", "fifteenth",
                                          "twentieth", "thirtieth", "middle", "end", "beginning", "start", "mid"};
  return w;
}
const std::set<std::string>& number_words() {
  // "one" is not in the list, so "one of us" holds no number for has_number.
  static const std::set<std::string> w = {
      "two", "three", "four", "five", "six", "seven", "eight", "nine", "ten", "eleven", "twelve", "thirteen",
      "fourteen", "fifteen", "sixteen", "seventeen", "eighteen", "nineteen", "twenty", "thirty", "forty",
      "fifty", "sixty", "seventy", "eighty", "ninety", "hundred", "thousand", "million", "billion", "dozen",
      "percent", "half", "zero", "none", "dozens", "hundreds", "thousands", "millions"};
  return w;
}

// Only the first character is looked at, so "22nd", "3.5" and "10:30" are numerals too. Callers
// that don't want clock times must rule out the colon themselves.
bool is_numeral(const std::string& w) { return !w.empty() && digit(w[0]); }
// A day of a month said as an ordinal: "22nd", "1st", "twentieth" (never "middle" or "end").
bool day_ordinal(const std::string& w) {
  // Three characters are one digit and a suffix ("1st"), four are two digits and a suffix
  // ("22nd"). "100th" is too long and "32nd" is out of range. The suffix is not matched to its
  // number, so "22th" passes as well.
  if (w.size() >= 3 && w.size() <= 4 && digit(w[0]) && (w.size() == 3 || digit(w[1]))) {
    const std::string suffix = w.substr(w.size() - 2);
    // atoi stops at the first letter, so "22nd" gives 22.
    const int n = std::atoi(w.c_str());
    return n >= 1 && n <= 31 && (suffix == "st" || suffix == "nd" || suffix == "rd" || suffix == "th");
  }
  static const std::set<std::string> spans = {"middle", "end", "beginning", "start", "mid"};
  return ordinal_words().count(w) > 0 && !spans.count(w);
}

// A name word as it sounds: the recogniser spells "Jon" "john" and "Anna" "ana", so an "h" that
// does not start the word, a doubled letter and "ph" for "f" make no difference.
std::string name_key(std::string_view word) {
  // "John" loses its "h" and becomes "jon", "Anna" becomes "ana", "Philip" becomes "filip". The
  // key is only good for comparing with another key, not for showing.
  std::string w = text::ascii_lower(word), out;
  for (std::size_t i = 0; i < w.size(); ++i) {
    char c = w[i];
    // This test must come before the one that drops an "h", or "ph" would end as "p". The extra
    // step of i uses up the "h".
    if (c == 'p' && i + 1 < w.size() && w[i + 1] == 'h') c = 'f', ++i;
    else if (c == 'h' && i > 0) continue;
    // The letter is compared with the key so far, not with the word, so two equal letters with a
    // dropped "h" between them also become one.
    if (!out.empty() && out.back() == c) continue;
    out += c;
  }
  return out;
}
// Only the spellings name_key evens out are equal here: "Jon" matches "john", but "Preya" does not
// match "Priya", as their vowels differ.
bool same_name(const std::string& a, const std::string& b) { return a == b || name_key(a) == name_key(b); }

// The words before which spoken English starts a new clause.
bool clause_opening(const std::vector<std::string>& w, std::size_t i) {
  // A bare "i" or "we" is too common to cut at, so the next word must be one of these. "i will"
  // opens a clause, "i see" does not.
  static const std::set<std::string> after_i = {"will", "think", "need", "have", "want", "just", "can", "am",
                                                "should", "must", "guess", "agree", "hope", "plan", "suggest"};
  static const std::set<std::string> after_we = {"will", "still", "should", "need", "have", "can", "must", "are",
                                                 "got", "decided", "agreed", "also", "just", "might", "could"};
  const std::string& a = w[i];
  // At the last word b is empty and matches none of the lists, so only the one-word openings can
  // still succeed there. The caller must pass an i inside w, in lower case.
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
  // The text is cut in three passes: at sentence ends, then at clause openings inside each
  // sentence, then by length. Pieces without a word are dropped last, and the order of speech is
  // kept.
  std::vector<std::string> out;
  // Sentence ends first: a recogniser that punctuates has told us where they are.
  std::vector<std::string> sentences;
  std::size_t from = 0;
  // The loop runs one step past the last character so that speech without closing punctuation
  // still yields its last sentence. A mark counts only before a blank or the end, which keeps
  // "3.5" whole.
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
    // Holds one entry for each blank-separated token, empty when the token has no word in it, such
    // as a lone "-". That keeps ws and starts in step, so an index into one is valid in the other.
    std::vector<std::string> ws;
    for (std::size_t i = 0; i < s.size();) {
      while (i < s.size() && s[i] == ' ') ++i;
      if (i >= s.size()) break;
      std::size_t j = i;
      while (j < s.size() && s[j] != ' ') ++j;
      starts.push_back(i);
      // A token that words() splits further is judged by its first word only: "and/or" counts as
      // "and".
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
      // The next piece is measured from here, so the three-word minimum also holds between two
      // cuts in one sentence.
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
    // Up to 60 words stay whole, so a unit a little over 40 is not left with a tiny tail. 61 words
    // become 40 and 21, and 100 become 40, 40 and 20.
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
  // A piece of bare punctuation such as "..." would be a unit with nothing to answer from.
  std::erase_if(out, [](const std::string& u) { return words(u).empty(); });
  return out;
}

std::vector<Unit> transcript_units(std::string_view transcript, std::string_view meeting, std::string_view date,
                                   std::optional<double> duration) {
  // All pieces of one turn share its speaker and its start and end, as the transcript gives no
  // finer times. A turn without a stamp yields units without times.
  std::vector<Unit> out;
  auto ts = turns(transcript);
  for (std::size_t t = 0; t < ts.size(); ++t) {
    std::optional<double> end;
    if (ts[t].start) {
      // Ten seconds is the fallback length when no later turn has a usable stamp. Otherwise the
      // first following turn that starts no earlier ends this one: with turns at 1 and 6 seconds,
      // the first runs from 1 to 6.
      end = *ts[t].start + 10;
      for (std::size_t n = t + 1; n < ts.size(); ++n)
        if (ts[n].start && *ts[n].start >= *ts[t].start) {
          end = *ts[n].start;
          break;
        }
      // The end is cut to the length of the recording but never falls before the start. With a
      // duration of 100, a last turn at 95 ends at 100 rather than 105; with a duration of 90, it
      // ends at 95.
      if (duration && *duration > 0) end = std::max(*ts[t].start, std::min(*end, *duration));
    }
    for (auto& piece : split_speech(ts[t].text))
      out.push_back(Unit{std::move(piece), ts[t].speaker, std::string(meeting), std::string(date), ts[t].start, end});
  }
  return out;
}

std::string stem(std::string_view word) {
  // The result need not be a real word, it only has to be equal for forms of the same word:
  // "move", "moved" and "moving" all give "mov". Compare stems with stems, never with plain words.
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
  // No early return here: the replacement still goes through the endings below. "made" becomes
  // "make" and then "mak", which is also what "making" gives.
  if (auto it = irregular.find(w); it != irregular.end()) w = it->second;
  auto undouble = [&] {
    // "planning" leaves "plann", which becomes "plan". Vowels, "l" and "s" are spared because many
    // base words end in them doubled: "calling" must give "call" and "passed" must give "pass".
    if (w.size() >= 3 && w[w.size() - 1] == w[w.size() - 2] && !std::string_view("aeiouls").contains(w.back()))
      w.pop_back();
  };
  // Only the first matching ending is taken off, so the longer plural endings must be tested
  // before the plain "s". The length limits protect short words whose ending is part of them, such
  // as "need" and "bring".
  if (w.size() > 4 && w.ends_with("ies")) w = w.substr(0, w.size() - 3) + "y";
  else if (w.size() > 5 && w.ends_with("ing")) w.resize(w.size() - 3), undouble();
  else if (w.size() > 4 && w.ends_with("ed")) w.resize(w.size() - 2), undouble();
  else if (w.size() > 4 && (w.ends_with("ches") || w.ends_with("shes") || w.ends_with("xes") || w.ends_with("sses")))
    w.resize(w.size() - 2);
  else if (w.size() > 3 && w.back() == 's' && !w.ends_with("ss") && !w.ends_with("us") && !w.ends_with("is"))
    w.pop_back();
  // Dropping the final "e" brings "close" together with "closing", which has already lost it.
  // Three-letter words such as "use" keep theirs.
  if (w.size() >= 4 && w.back() == 'e') w.pop_back();
  return w;
}

bool has_time(std::string_view text) {
  // The tests look at a word and its neighbours, and the first that holds decides. Words that are
  // a time only in context need that context: "by Christmas" counts, "the Christmas tree" does
  // not.
  auto w = words(text);
  for (std::size_t i = 0; i < w.size(); ++i) {
    const std::string& a = w[i];
    // An empty word stands in for the neighbour of the last word. Being static, it lets b refer to
    // it or to an element of w without a copy.
    static const std::string kNoWord;
    const std::string& b = i + 1 < w.size() ? w[i + 1] : kNoWord;
    if (day_words().count(a)) return true;
    // "in may" and "first of may" are the month, "i may go" is not.
    if (month_words().count(a) && (a != "may" || (i > 0 && (w[i - 1] == "in" || w[i - 1] == "of")))) return true;
    if ((a == "next" || a == "last" || a == "this" || a == "coming" || a == "every") &&
        (span_words().count(b) || day_words().count(b)))
      return true;
    // Catches "first of april" and "end of the month" alike, without looking at what follows "of".
    if (ordinal_words().count(a) && b == "of") return true;
    // A colon can only be inside a word after a digit, as words() keeps it nowhere else, so this
    // finds clock times such as "10:30".
    if (a.find(':') != std::string::npos && digit(a[0])) return true;
    if ((is_numeral(a) || number_words().count(a)) && (span_words().count(b) || b == "am" || b == "pm")) return true;
    // Reads a four-character numeral such as "1998" as a year.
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
  // A clock time is left out because it is a time, not an amount; has_time covers it. Ordinals
  // such as "22nd" and years do count.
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
  // An empty name would otherwise match at every position, since two empty ranges are equal.
  if (n.empty()) return false;
  auto w = words(text);
  // The whole name must appear as neighbouring words, each alike in sound: "anna ruiz" matches
  // "Ana Ruiz", "ana" alone does not. Adding to i rather than subtracting sizes avoids an unsigned
  // wrap when the name is longer than the text, and keeps std::equal inside w.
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
  // units_from_lines reads this format back, so the two must change together. It ends each field
  // at a blank, so a meeting or date with a blank in it would come back cut short, and a line
  // break in the text would split the unit.
  std::string head = "[meeting:" + (u.meeting.empty() ? std::string("unknown") : u.meeting);
  if (!u.date.empty()) head += " date:" + u.date;
  if (u.start) {
    char buf[64];
    // Times are rounded to a tenth of a second. A unit without an end is written with its start
    // twice, because the reader needs both numbers.
    std::snprintf(buf, sizeof buf, " at:%.1f-%.1f", *u.start, u.end.value_or(*u.start));
    head += buf;
  }
  head += "] ";
  if (!u.speaker.empty()) head += "**" + u.speaker + "**: ";
  return head + u.text;
}

std::vector<Unit> units_from_lines(std::string_view material) {
  std::vector<Unit> out;
  // Lines without a tag are gathered and read together as one transcript, because a turn's end
  // comes from the stamps after it. Their units follow all the tagged ones, wherever the lines
  // stood.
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
    // A tag that never closes makes the line unreadable, so it is skipped and not taken for
    // speech.
    if (close == std::string_view::npos) continue;
    Unit u;
    // 9 is the length of "[meeting:", so head starts with the meeting's name and ends before the
    // closing bracket.
    std::string_view head = line.substr(9, close - 9);
    std::string_view rest = line.substr(close + 2);
    // The keys are passed with their leading blank, so a key is found only where a field begins.
    // The value runs to the next blank or to the end of the tag; a field that is not there gives
    // an empty string.
    auto field = [&](std::string_view key) -> std::string {
      auto at = head.find(key);
      if (at == std::string_view::npos) return {};
      const auto from = at + key.size();
      const auto end = head.find(' ', from);
      return std::string(head.substr(from, end == std::string_view::npos ? end : end - from));
    };
    u.meeting = std::string(head.substr(0, head.find(' ')));
    // unit_line writes "unknown" for an empty meeting, and this turns it back.
    if (u.meeting == "unknown") u.meeting.clear();
    u.date = field(" date:");
    if (auto at = field(" at:"); !at.empty()) {
      double a = 0, b = 0;
      // Both times are set or neither is, so a damaged stamp leaves the unit without times rather
      // than with half a range.
      if (std::sscanf(at.c_str(), "%lf-%lf", &a, &b) == 2) u.start = a, u.end = b;
    }
    // turns() takes the speaker label off. The text is not split again, as a tagged line already
    // holds one unit. A tag with no words after it gives no turn and is skipped.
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
  // Both lists grow together, so the same index gives a word as written and in lower case. Unlike
  // words(), this cuts only at blanks, commas, semicolons and double quotes, and strips other
  // marks from the ends alone: "(on-site)." becomes "on-site".
  Spoken out;
  std::string cur;
  auto flush = [&] {
    while (!cur.empty() && !alnum(cur.back())) cur.pop_back();
    std::size_t lead = 0;
    while (lead < cur.size() && !alnum(cur[lead])) ++lead;
    cur.erase(0, lead);
    // A token made only of punctuation is empty by now and goes into neither list.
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


namespace answers_impl {

// In the default C locale this is true for ASCII letters only, so callers that accept names or
// words in other scripts test for bytes of 0x80 and above as well.
bool is_alpha(char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; }
bool is_upper(char c) { return std::isupper(static_cast<unsigned char>(c)) != 0; }
bool is_digit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }
// A fixed set that does not depend on the locale. The line break is in it, so trim also removes
// the end of a line.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

const std::unordered_set<std::string>& stop_words() {
  // This is the list for content_words and differs from function_words: "need" and "want" are
  // dropped here but kept there. Inside this function the variable hides the function words().
  static const std::unordered_set<std::string> words = {
      "the", "and", "but", "for", "nor", "yet", "with", "that", "this", "these", "those", "there", "here",
      "then", "than", "they", "them", "their", "what", "which", "who", "whom", "whose", "when", "where",
      "why", "how", "are", "was", "were", "been", "being", "have", "has", "had", "having", "does", "did",
      "doing", "will", "would", "shall", "should", "can", "could", "may", "might", "must", "not", "from",
      "into", "onto", "about", "over", "under", "again", "once", "very", "just", "also", "only", "some",
      "any", "all", "each", "every", "both", "few", "more", "most", "other", "such", "own", "same", "too",
      "our", "ours", "your", "yours", "his", "her", "hers", "its", "she", "him", "you", "we", "i", "me",
      "my", "mine", "it", "is", "be", "to", "of", "in", "on", "at", "by", "or", "an", "a", "as", "if",
      "so", "do", "no", "yes", "okay", "ok", "yeah", "well", "like", "really", "think", "know", "get",
      "got", "let", "lets", "let's", "i'll", "we'll", "you'll", "it's", "that's", "don't", "i'm", "we're",
      "you're", "they're", "can't", "won't", "isn't", "aren't", "didn't", "doesn't", "going", "gonna",
      "want", "need", "needs", "make", "sure", "thing", "things", "one", "now", "out", "up", "down",
      "off", "because", "while", "after", "before", "during", "until", "between", "through", "said",
      "say", "says", "right", "um", "uh", "hmm", "maybe", "actually", "basically", "kind", "sort"};
  return words;
}

// Words of a sentence: letters, digits, apostrophes and inner hyphens.
std::vector<std::string> raw_words(std::string_view s) {
  // Unlike words(), this keeps the case and the hyphens and cuts at every dot and colon: "10:30"
  // gives "10" and "30".
  std::vector<std::string> out;
  std::string cur;
  auto flush = [&] {
    while (!cur.empty() && (cur.back() == '\'' || cur.back() == '-')) cur.pop_back();
    if (!cur.empty()) out.push_back(cur);
    cur.clear();
  };
  for (char c : s) {
    if (is_alpha(c) || is_digit(c) || (static_cast<unsigned char>(c) >= 0x80)) {
      cur += c;
    } else if ((c == '\'' || c == '-') && !cur.empty()) {
      // The mark is added without looking ahead, so "wait--" first collects its dashes; flush
      // takes them off again.
      cur += c;
    } else {
      flush();
    }
  }
  flush();
  return out;
}

// A turn line's speaker label, taken off the front of `line`. Accepts "Name: …", "[ts] Name: …",
// "ts Name: …", "**Name:** …", "**Name**: …", "Name (ts): …", "- Name: …".
std::string take_speaker(std::string& line) {
  // v is a view into line, so line must stay untouched until the label is certain. Each early
  // return leaves it as it came, and the caller can then use the whole line as text.
  std::string_view v = line;
  auto skip_ws = [&] {
    while (!v.empty() && is_space(v.front())) v.remove_prefix(1);
  };
  skip_ws();
  if (!v.empty() && (v.front() == '-' || v.front() == '*') && v.size() > 1 && v[1] == ' ') v.remove_prefix(2);
  skip_ws();
  if (!v.empty() && (v.front() == '[' || v.front() == '(')) {
    char close = v.front() == '[' ? ']' : ')';
    auto end = v.find(close);
    if (end == std::string_view::npos) return {};
    // Whatever the brackets hold is passed over, a time stamp or not; only the name after them
    // matters here.
    v.remove_prefix(end + 1);
    skip_ws();
  } else if (!v.empty() && is_digit(v.front())) {
    // a bare time stamp such as 00:01:02 or 1:05
    std::size_t i = 0;
    while (i < v.size() && (is_digit(v[i]) || v[i] == ':' || v[i] == '.')) ++i;
    // The number is taken off only if it has a colon and a blank follows. "1:05 Ana: hi" loses its
    // stamp, while "3 people: ..." stays as it is and is refused below for not starting with a
    // capital.
    if (i < v.size() && v[i] == ' ' && v.substr(0, i).find(':') != std::string_view::npos) {
      v.remove_prefix(i);
      skip_ws();
    }
  }
  bool bold = v.starts_with("**");
  if (bold) v.remove_prefix(2);
  std::size_t i = 0;
  while (i < v.size() && (is_alpha(v[i]) || is_digit(v[i]) || v[i] == ' ' || v[i] == '.' || v[i] == '\'' ||
                          v[i] == '-' || static_cast<unsigned char>(v[i]) >= 0x80))
    ++i;
  std::string name = trim(v.substr(0, i));
  // These limits keep ordinary sentences with a colon from passing as labels. The length is in
  // bytes, and a first byte of 0x80 or above passes because its case can't be told here.
  if (name.empty() || name.size() > 40 || !(is_upper(name[0]) || static_cast<unsigned char>(name[0]) >= 0x80))
    return {};
  // Three blanks allow four words, so "So here is what we decided: ..." has no speaker.
  if (std::count(name.begin(), name.end(), ' ') > 3) return {};
  std::string_view rest = v.substr(i);
  // The closing stars may stand before the colon ("**Name**:") or after it ("**Name:**"); the
  // second form is handled once the colon is gone.
  if (bold && rest.starts_with("**")) rest.remove_prefix(2);
  if (!rest.empty() && rest.front() == '(') {  // "Name (00:12):"
    auto end = rest.find(')');
    if (end == std::string_view::npos) return {};
    rest.remove_prefix(end + 1);
  }
  if (!rest.starts_with(":")) return {};
  rest.remove_prefix(1);
  if (bold && rest.starts_with("**")) rest.remove_prefix(2);
  if (!rest.empty() && !is_space(rest.front())) return {};  // "Note:x" or a time like 10:30
  // trim builds a new string from the view before line is overwritten, so the view is no longer
  // needed when its storage changes.
  line = trim(rest);
  return name;
}

// Counts as raw_words cuts: a hyphenated word is one, a clock time such as "10:30" is two.
std::size_t word_count(std::string_view s) { return raw_words(s).size(); }

// Seconds of a "hh:mm:ss", "mm:ss" or "ss" stamp (fractions allowed), or nothing.
std::optional<double> stamp_seconds(std::string_view s) {
  double total = 0;
  int parts = 0;
  while (true) {
    std::size_t i = 0;
    while (i < s.size() && (is_digit(s[i]) || s[i] == '.')) ++i;
    // An empty part refuses the whole stamp, which covers "1::2" and a trailing colon as in "1:".
    if (i == 0 || i > 12) return std::nullopt;
    double v = 0;
    // A part of dots alone passes the scan above but makes stod throw; that means no stamp, not an
    // error for the caller.
    try {
      v = std::stod(std::string(s.substr(0, i)));
    } catch (...) {
      return std::nullopt;
    }
    // Each further part moves the earlier ones up by a factor of 60: "00:01:05" goes 0, 1, 65.
    // Parts are not held below 60, so "90:00" is 5400 seconds.
    total = total * 60 + v;
    if (++parts > 3) return std::nullopt;
    s.remove_prefix(i);
    if (s.empty()) break;
    if (s.front() != ':') return std::nullopt;
    s.remove_prefix(1);
  }
  return total;
}

}  // namespace answers_impl

std::string without_comments(std::string_view text) {
  std::string out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto open = text.find("<!--", pos);
    if (open == std::string_view::npos) break;
    out += text.substr(pos, open - pos);
    // The search starts behind the four characters of the opening mark, so its own dashes can't
    // serve as the closing ones.
    const auto close = text.find("-->", open + 4);
    // A comment that never closes runs to the end of the text, and everything after its opening is
    // dropped.
    pos = close == std::string_view::npos ? text.size() : close + 3;
  }
  if (pos < text.size()) out += text.substr(pos);
  return out;
}

// Markup tags ("<b>", "</span>", "<br/>") are no words.
static std::string without_tags(std::string_view text) {
  // A "<" counts as a tag only with a letter or digit right after it or after its slash, and a ">"
  // within 200 bytes with no other "<" between. "a < b" therefore stays as it is.
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '<') {
      std::size_t j = i + 1;
      if (j < text.size() && text[j] == '/') ++j;
      std::size_t name = j;
      while (j < text.size() && (is_alpha(text[j]) || is_digit(text[j]))) ++j;
      if (j > name) {
        auto close = text.find('>', j);
        if (close != std::string_view::npos && close - i < 200 && text.substr(j, close - j).find('<') == std::string_view::npos) {
          i = close;
          // The blank keeps the words on both sides apart, so "one<br/>two" does not become
          // "onetwo".
          out += ' ';
          continue;
        }
      }
    }
    out += text[i];
  }
  return out;
}

std::vector<Turn> turns(std::string_view transcript) {
  std::vector<Turn> out;
  // Comments may span several lines, so they must go before the text is cut into lines. The result
  // needs a name of its own because rest is a view into it.
  const std::string clean = without_tags(without_comments(transcript));
  std::string_view rest = clean;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string line = trim(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    // Blank lines and Markdown headings are not speech.
    if (line.empty() || line.front() == '#') continue;
    Turn t;
    std::string_view v = line;
    if (v.front() == '[') {
      if (auto close = v.find(']'); close != std::string_view::npos) {
        // The bracket is taken off only if it reads as a time. Any other bracket stays for
        // take_speaker, which can pass over it when a name follows.
        if (auto secs = stamp_seconds(v.substr(1, close - 1))) {
          t.start = secs;
          v.remove_prefix(close + 1);
          while (!v.empty() && is_space(v.front())) v.remove_prefix(1);
        }
      }
    }
    // The pipeline's bold label takes any name, in any case: "**ana ruiz**: …", "**Bo:** …".
    if (v.starts_with("**")) {
      auto close = v.find("**", 2);
      // Without a closing "**" or with an empty label the line falls through to take_speaker
      // below. The limit of 80 bytes keeps a long bold passage from being read as a name.
      if (close != std::string_view::npos && close > 2 && close - 2 <= 80) {
        std::string name = trim(v.substr(2, close - 2));
        std::string_view after = v.substr(close + 2);
        bool colon_inside = !name.empty() && name.back() == ':';
        if (colon_inside) name = trim(std::string_view(name).substr(0, name.size() - 1));
        // From here colon_inside means that a colon was found on either side of the closing stars.
        // Bold text with no colon is mere emphasis and not a label.
        if (!colon_inside && after.starts_with(":")) after.remove_prefix(1), colon_inside = true;
        if (colon_inside && !name.empty() && name.find('*') == std::string::npos) {
          t.speaker = name;
          t.text = trim(after);
          if (!t.text.empty()) out.push_back(std::move(t));
          // A label with nothing after it ends here without a turn, so it is not tried again as
          // plain text.
          continue;
        }
      }
    }
    std::string body(v);
    // With no label found the speaker is empty and the line is a turn of its own; it is not joined
    // to the turn before it.
    t.speaker = take_speaker(body);
    t.text = trim(body);
    if (!t.text.empty()) out.push_back(std::move(t));
  }
  // One blank between words, however the markup left them.
  for (auto& t : out) {
    // Tabs become blanks and runs of blanks become one. split_speech relies on this, as it looks
    // for plain blanks only.
    std::string squeezed;
    for (char c : t.text)
      if (!(is_space(c) && (squeezed.empty() || squeezed.back() == ' '))) squeezed += is_space(c) ? ' ' : c;
    t.text = trim(squeezed);
  }
  return out;
}

std::vector<Sentence> sentences(std::string_view text) {
  std::vector<Sentence> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto nl = text.find('\n', start);
    std::string line(text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    // The label is read line by line and removed from line, so each sentence of a line carries
    // that line's speaker. A line without one does not take over the speaker above it.
    std::string speaker = take_speaker(line);
    // Markdown furniture carries no sentence of its own.
    std::string t = trim(line);
    while (!t.empty() && (t.front() == '#' || t.front() == '>')) t = trim(std::string_view(t).substr(1));
    if (t.starts_with("- [ ] ") || t.starts_with("- [x] ")) t = t.substr(6);
    else if (t.starts_with("- ") || t.starts_with("* ")) t = t.substr(2);
    std::size_t from = 0;
    for (std::size_t i = 0; i <= t.size(); ++i) {
      bool end = i == t.size();
      if (!end && (t[i] == '.' || t[i] == '!' || t[i] == '?')) {
        std::size_t j = i + 1;
        while (j < t.size() && (t[j] == '.' || t[j] == '!' || t[j] == '?' || t[j] == '"' || t[j] == ')')) ++j;
        // "Dr. Jane", "e.g. this", "3.5": not an end
        bool next_blank = j == t.size() || t[j] == ' ';
        // Only a single dot can belong to a short form; a run such as "..." or "?!" is always an
        // end when a blank follows.
        const bool abbrev = j == i + 1 && j < t.size() && text::short_form_dot(t, i);
        if (!next_blank || abbrev) continue;
        // Moves to the last closing mark, so that "Really?!" keeps both marks and the next
        // sentence starts behind them.
        i = j - 1;
        end = true;
      }
      if (!end) continue;
      std::string s = trim(std::string_view(t).substr(from, i + 1 - from));
      // The third value is the sentence's position in the whole text, not in its line. Pieces
      // without a word, such as "---", are not added, so the numbering has no gaps.
      if (!s.empty() && !raw_words(s).empty()) out.push_back({s, speaker, out.size()});
      from = i + 1;
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

std::vector<std::string> content_words(std::string_view sentence) {
  std::vector<std::string> out;
  for (auto& w : raw_words(sentence)) {
    std::string l = text::ascii_lower(w);
    // Short words, stop words and bare numbers go, but "22nd" stays because of its letters. The
    // length is in bytes, after lower-casing. Order and repeats are kept, so a caller can count
    // how often a word occurs.
    if (l.size() < 3 || stop_words().count(l) || std::all_of(l.begin(), l.end(), [](char c) { return is_digit(c); }))
      continue;
    out.push_back(std::move(l));
  }
  return out;
}

}  // namespace standin_llm
