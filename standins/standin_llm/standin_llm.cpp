#include "standin_llm.h"
#include "lexicon.h"

#include "answers.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <map>
#include <set>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "json/value.h"
#include "json/reader.h"
#include "json/writer.h"
#include "text/ascii.h"
#include "text/sentence_ends.h"
#include "text/text.h"

namespace standin_llm {
namespace {

bool is_alpha(char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; }
bool is_upper(char c) { return std::isupper(static_cast<unsigned char>(c)) != 0; }
bool is_digit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

const std::unordered_set<std::string>& stop_words() {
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
    v.remove_prefix(end + 1);
    skip_ws();
  } else if (!v.empty() && is_digit(v.front())) {
    // a bare time stamp such as 00:01:02 or 1:05
    std::size_t i = 0;
    while (i < v.size() && (is_digit(v[i]) || v[i] == ':' || v[i] == '.')) ++i;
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
  if (name.empty() || name.size() > 40 || !(is_upper(name[0]) || static_cast<unsigned char>(name[0]) >= 0x80))
    return {};
  if (std::count(name.begin(), name.end(), ' ') > 3) return {};
  std::string_view rest = v.substr(i);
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
  line = trim(rest);
  return name;
}

struct Weights {
  std::unordered_map<std::string, std::size_t> count;
  std::size_t of(const std::string& w) const {
    auto it = count.find(w);
    return it == count.end() ? 0 : it->second;
  }
};

Weights weigh(const std::vector<std::vector<std::string>>& words_of_sentences) {
  Weights w;
  for (const auto& words : words_of_sentences)
    for (const auto& word : words) ++w.count[word];
  return w;
}

Weights weigh(const std::vector<Sentence>& ss) {
  std::vector<std::vector<std::string>> words;
  words.reserve(ss.size());
  for (const auto& s : ss) words.push_back(content_words(s.text));
  return weigh(words);
}

double score(const std::vector<std::string>& words, const Weights& w) {
  if (words.empty()) return 0;
  double sum = 0;
  for (const auto& word : words) sum += static_cast<double>(w.of(word));
  return sum / std::sqrt(static_cast<double>(words.size()));
}

double score(const Sentence& s, const Weights& w) { return score(content_words(s.text), w); }

std::string capitalised(std::string s) {
  if (!s.empty()) s[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(s[0])));
  return s;
}

const std::set<std::string>& not_names() {
  static const std::set<std::string> words = {
      "I", "The", "This", "That", "These", "Those", "There", "Here", "We", "You", "He", "She", "It", "They",
      "So", "And", "But", "Or", "Okay", "Ok", "OK", "Yes", "No", "Yeah", "Well", "Let", "Let's", "Also",
      "Then", "Thanks", "Thank", "Hi", "Hello", "Great", "Good", "Sure", "Right", "Now", "If", "When",
      "What", "Why", "How", "Who", "Where", "Which", "Can", "Could", "Would", "Should", "Will", "Please",
      "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday", "January", "February",
      "March", "April", "May", "June", "July", "August", "September", "October", "November", "December",
      "Speaker", "Unknown", "Everyone", "Everybody", "Someone", "Somebody", "Anyone", "Anybody", "Nobody", "Anyway", "Actually", "Maybe", "After", "Before", "In", "On", "At",
      "For", "With", "My", "Our", "Your", "His", "Her", "Their", "Its", "A", "An", "To", "Of", "Not", "Just",
      "I'll", "I'm", "We'll", "We're", "You'll", "It's", "That's", "Don't", "Do", "Did", "Is", "Are", "Was"};
  return words;
}

bool is_name_word(const std::string& w) {
  if (w.empty() || !is_upper(w[0])) return false;
  return not_names().count(w) == 0;
}

// Titles that say the name after them is a person's ("Mr John Dashwood", "Dr. Reed").
bool is_honorific(const std::string& w) {
  static const std::set<std::string> titles = {"Mr", "Mrs", "Ms", "Miss", "Dr", "Prof", "Professor", "Sir", "Madam",
                                               "Lady", "Lord", "Mister", "Aunt", "Uncle"};
  return titles.count(w) > 0;
}

// Words that are capitalised and name no person: the peoples ("Americans", "the French") and the
// holidays ("Christmas", "Easter"). Months and weekdays are in not_names.
bool never_a_person(const std::string& w) {
  static const std::set<std::string> peoples = {"French", "Dutch", "Swiss", "Greek", "Greeks", "Thai", "Irish",
                                                "Scots", "Welsh", "Danes", "Swedes", "Finns", "Poles", "Turks",
                                                "Arabs", "Jews", "English", "British", "Spanish", "Danish",
                                                "Polish", "Swedish", "Finnish", "Turkish", "Scottish", "Chinese",
                                                "Japanese", "Portuguese", "Vietnamese", "Europe", "European"};
  static const std::set<std::string> holidays = {"Christmas", "Xmas", "Easter", "Thanksgiving", "Halloween",
                                                 "Hanukkah", "Chanukah", "Ramadan", "Diwali", "Passover", "Eid",
                                                 "Lent", "Advent", "Pentecost", "Epiphany", "Valentine",
                                                 "Valentine's", "Christmastime", "Yuletide", "Whitsun"};
  if (peoples.count(w) || holidays.count(w)) return true;
  // "Americans", "Canadians", "Europeans", "Germans": a people said in the plural.
  return w.size() > 5 && (w.ends_with("ians") || w.ends_with("eans") || w.ends_with("cans") || w.ends_with("mans"));
}

// What says a capitalised run is a person's name, beside the names the library knows: a title
// before it, being spoken to ("Marco, can you …", "Thanks, Priya."), being asked or told ("ask
// Priya", "tell Tom"), doing what people do ("Tom will …", "Elinor said …"), or a real given name
// that is no common word, said inside a sentence.
// A given name that is also a word people say for something else ("Will", "May", "Sue", "Guy"):
// the text must show it is a name some other way.
bool word_name(const std::string& lower, const std::set<std::string>& said_lower) {
  static const std::set<std::string> both = {"mark", "bill", "sue", "rose", "grace", "hope", "joy", "pat", "art",
                                             "frank", "jack", "gene", "ray", "dawn", "summer", "chase", "drew",
                                             "sandy", "rich", "max", "amber", "august", "june", "april", "faith",
                                             "will", "may", "guy", "don", "iris", "lily", "violet", "ruby", "pearl",
                                             "jewel", "sterling", "rusty", "buck", "page", "dean", "earl", "king",
                                             "major", "lane", "wade", "miles", "penny", "holly", "ivy", "olive",
                                             "carol", "christian", "rod", "sonny", "sunny", "storm", "river"};
  return both.count(lower) > 0 || said_lower.count(lower) > 0 || lexicon::zipf(lower) >= 5.5;
}

struct NameContext {
  const std::set<std::string>& said_lower;  // words the text writes in lower case somewhere
  bool mid_sentence_elsewhere;              // the run's first word is capitalised inside a sentence somewhere
};

// How sure the words around a capitalised run make it a person's name. Firm: a title, being spoken
// to in a sentence that says something, being asked or told, doing what people do, a given name
// with a surname, a relative "who" after it. Weak: a real given name inside a sentence with
// nothing else around it, or a greeting that is the whole sentence to a word no list knows ("Hi,
// Priya."); a misheard word looks just like that, so weak evidence needs the name said again or
// other people named on firm evidence.
enum class Evidence { none, weak, firm };
// How common (Zipf) a word may be and still be a surname after a given name: "Cruz" (4.1) is one,
// "Smith" (4.7) and "River" (5.0) are words first.
constexpr double kEverydayWord = 4.5;

// A recogniser's stammer or a sound it could not place, never a name: a word said twice in a row
// ("Ray Ray") or a word that is one syllable twice ("Lala", "Bobo").
bool repeated_fragment(const std::vector<std::string>& words, std::size_t i, std::size_t j) {
  for (std::size_t k = i + 1; k < j; ++k)
    if (text::ascii_lower(words[k]) == text::ascii_lower(words[k - 1])) return true;
  if (j == i + 1) {
    const std::string w = text::ascii_lower(words[i]);
    if (w.size() >= 4 && w.size() % 2 == 0 && w.compare(0, w.size() / 2, w, w.size() / 2) == 0) return true;
  }
  return false;
}

Evidence person_evidence(const std::vector<std::string>& words, std::size_t i, std::size_t j, const std::string& sentence,
                         std::size_t at, const NameContext& cx) {
  if (repeated_fragment(words, i, j)) return Evidence::none;
  if (i > 0 && is_honorific(words[i - 1])) return Evidence::firm;
  if (is_honorific(words[i])) return j > i + 1 ? Evidence::firm : Evidence::none;
  const std::string after_name = at < sentence.size() ? sentence.substr(at) : std::string();
  std::string run;
  for (std::size_t k = i; k < j; ++k) run += (run.empty() ? "" : " ") + words[k];
  const bool comma_after = after_name.starts_with(run + ",");
  const std::string first = text::ascii_lower(words[i]);
  const bool given = lexicon::is_given_name(first) && !word_name(first, cx.said_lower);
  // An everyday word opening a sentence ("Facilities will move the servers", "Finance wants it")
  // is a team or a thing doing it, unless it is spoken to.
  const bool everyday_opening = i == 0 && j == 1 && !given && !cx.mid_sentence_elsewhere &&
                                lexicon::zipf(first) >= lexicon::kCommonZipf;
  // A greeting or a thanks with the name and nothing else ("Hi, Ray.", "Thanks, Priya."): who is
  // greeted is surely a person when the name is a real given name, perhaps one when no word list
  // knows it, and no one when it is an everyday word.
  static const std::set<std::string> greeting = {"hi", "hello", "hey", "thanks", "thank", "you", "dear", "bye",
                                                 "goodbye", "okay", "ok", "yes", "no", "yeah", "sorry", "well", "oh"};
  bool only_greeting = true;
  for (std::size_t k = 0; k < words.size(); ++k)
    if ((k < i || k >= j) && !greeting.count(text::ascii_lower(words[k]))) only_greeting = false;
  const Evidence spoken_to =
      !only_greeting || given ? Evidence::firm
      : !word_name(first, cx.said_lower) && lexicon::zipf(first) < lexicon::kCommonZipf ? Evidence::weak
                                                                                       : Evidence::none;
  // Spoken to: the run opens the sentence and a comma follows it, or a comma goes before it and
  // the sentence ends with it. "Priya, please …": a name, or a word no list knows; never
  // "Sorry, …" or "Honestly, …".
  if (i == 0 && comma_after && (given || cx.mid_sentence_elsewhere || lexicon::zipf(first) < lexicon::kCommonZipf))
    return spoken_to;
  if (i > 0 && j == words.size()) {
    const auto before = sentence.rfind(run);
    if (before != std::string::npos && before >= 2 && sentence.compare(before - 2, 2, ", ") == 0) return spoken_to;
  }
  if (everyday_opening) return Evidence::none;
  static const std::set<std::string> asking = {"ask", "asked", "asks", "tell", "told", "tells", "thank", "thanks",
                                               "ping", "remind", "reminded", "dear", "hi", "hello", "hey", "cc",
                                               "email", "emailed", "text", "met", "meet", "invite", "invited"};
  if (i > 0 && asking.count(text::ascii_lower(words[i - 1]))) return only_greeting ? spoken_to : Evidence::firm;
  static const std::set<std::string> acts = {"will", "'ll", "said", "says", "asked", "agreed", "thinks", "thought",
                                             "joins", "starts", "leaves", "left", "arrives", "arrived", "brings",
                                             "brought", "calls", "called", "sends", "sent", "wrote", "writes",
                                             "wants", "wanted", "mentioned", "suggested", "promised", "told",
                                             "replied", "explained", "presented", "reported", "read", "wrote",
                                             "noted", "added", "confirmed", "knows", "felt", "smiled", "laughed",
                                             "answered", "offered", "volunteered", "owns", "leads", "joined"};
  if (j < words.size() && acts.count(text::ascii_lower(words[j]))) return Evidence::firm;
  // "Mary rolled the barrel": a real given name doing something in the past tense.
  if (given && j == i + 1 && j < words.size() && std::islower(static_cast<unsigned char>(words[j][0])) &&
      words[j].size() > 4 && words[j].ends_with("ed"))
    return Evidence::firm;
  // "Dana from Acme Labs": someone of a named place or organisation
  if (j + 1 < words.size() && words[j] == "from" && is_upper(words[j + 1][0]) && lexicon::is_given_name(text::ascii_lower(words[i])))
    return Evidence::firm;
  if (words[j - 1].ends_with("'ll")) return Evidence::firm;
  // "Marika, who is not here": who, not what.
  if (comma_after && j < words.size()) {
    const std::string next = text::ascii_lower(words[j]);
    if (next == "who" || next == "who's" || next == "whom" || next == "whose") return Evidence::firm;
  }
  // "Terry Branstad came out": a real given name with a surname that is no everyday word.
  if (given && j > i + 1 && lexicon::zipf(text::ascii_lower(words[j - 1])) < kEverydayWord &&
      !word_name(text::ascii_lower(words[j - 1]), cx.said_lower))
    return Evidence::firm;
  // A real given name inside a sentence (a capital at a sentence's start proves nothing), and no
  // word that is mostly something else ("Will", "May", "Sue"); never one run into a sound that is
  // no word ("Gracie washwar" for "greasy wash water"): the recogniser lost its way there.
  const bool into_no_word = j < words.size() && std::islower(static_cast<unsigned char>(words[j][0])) &&
                            lexicon::loaded() && lexicon::zipf(text::ascii_lower(words[j])) == 0;
  return given && !into_no_word && (i > 0 || cx.mid_sentence_elsewhere) ? Evidence::weak : Evidence::none;
}

// Whether the words around a run named as an organisation say it is one: a legal form that only a
// company takes ("Acme Inc"), or the place a noun phrase holds in its sentence: after a determiner
// or a preposition, perhaps with a describing word or two between ("at the conservative Christian
// University", "from Acme Labs"), or doing something ("Acme Labs will ship …"). A run that holds
// none of these places ("… Sales Report, Sales Group I 12% …", the recogniser's "Sales grew by")
// is as likely a misheard phrase, and counts only when it is said again.
bool organisation_position(const std::vector<std::string>& words, std::size_t j,
                           std::string_view lowered_before) {
  static const std::set<std::string> legal_forms = {"Inc", "Corp", "Corporation", "Ltd", "LLC", "GmbH", "PLC", "plc"};
  if (legal_forms.count(words[j - 1])) return true;
  static const std::set<std::string> leading = {"the", "a", "an", "our", "your", "their", "his", "her", "its", "my",
                                                "this", "that", "from", "at", "with", "for", "to", "by", "of", "in",
                                                "into", "on", "about", "via", "join", "joined", "joins", "called"};
  // A describing word may stand between ("the conservative …"); a clause's end, a pronoun or a
  // verb may not.
  const std::string_view clause = lowered_before.substr(std::min(lowered_before.size(), lowered_before.find_last_of(",;:") + 1));
  const auto before = raw_words(clause);
  for (std::size_t back = 1; back <= 3 && back <= before.size(); ++back) {
    const std::string& w = before[before.size() - back];
    if (leading.count(w)) return true;
    if (stop_words().count(w)) break;
  }
  static const std::set<std::string> doing = {"will", "'ll", "said", "says", "has", "have", "had", "is", "was",
                                              "announced", "reported", "wants", "wanted", "agreed", "asked",
                                              "sent", "sends", "signed", "offered", "confirmed", "bought", "sold",
                                              "hired", "raised", "released", "launched", "ships", "shipped"};
  return j < words.size() && doing.count(text::ascii_lower(words[j]));
}

std::string entity_kind(const std::string& name, std::string_view lowered_sentence, std::size_t at) {
  static const std::vector<std::string> org_words = {"Inc", "Corp", "Corporation", "Ltd", "LLC", "GmbH",
                                                     "Company", "Group", "Labs", "Bank", "University",
                                                     "Institute", "Agency", "Partners", "Systems", "Team"};
  auto words = raw_words(name);
  if (!words.empty())
    for (const auto& o : org_words)
      if (words.back() == o) return "organization";
  std::string before = trim(lowered_sentence.substr(0, at));
  static const std::vector<std::string> product_cues = {"using", "use", "uses", "used", "launch", "launched",
                                                        "release", "released", "version", "ship", "shipped",
                                                        "install", "installed", "upgrade", "the new"};
  for (const auto& cue : product_cues)
    if (before.ends_with(cue) && (before.size() == cue.size() || !is_alpha(before[before.size() - cue.size() - 1])))
      return "product";
  return "person";
}

json::Value todo_json(const Todo& t) {
  json::Value o = json::Value::object();
  o.set("text", t.text);
  o.set("assignee", t.assignee.empty() ? json::Value(nullptr) : json::Value(t.assignee));
  o.set("due", t.due.empty() ? json::Value(nullptr) : json::Value(t.due));
  return o;
}

std::size_t word_count(std::string_view s) { return raw_words(s).size(); }

// Seconds of a "hh:mm:ss", "mm:ss" or "ss" stamp (fractions allowed), or nothing.
std::optional<double> stamp_seconds(std::string_view s) {
  double total = 0;
  int parts = 0;
  while (true) {
    std::size_t i = 0;
    while (i < s.size() && (is_digit(s[i]) || s[i] == '.')) ++i;
    if (i == 0 || i > 12) return std::nullopt;
    double v = 0;
    try {
      v = std::stod(std::string(s.substr(0, i)));
    } catch (...) {
      return std::nullopt;
    }
    total = total * 60 + v;
    if (++parts > 3) return std::nullopt;
    s.remove_prefix(i);
    if (s.empty()) break;
    if (s.front() != ':') return std::nullopt;
    s.remove_prefix(1);
  }
  return total;
}

}  // namespace

std::string without_comments(std::string_view text) {
  std::string out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto open = text.find("<!--", pos);
    if (open == std::string_view::npos) break;
    out += text.substr(pos, open - pos);
    const auto close = text.find("-->", open + 4);
    pos = close == std::string_view::npos ? text.size() : close + 3;
  }
  if (pos < text.size()) out += text.substr(pos);
  return out;
}

// Markup tags ("<b>", "</span>", "<br/>") are no words.
static std::string without_tags(std::string_view text) {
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
  const std::string clean = without_tags(without_comments(transcript));
  std::string_view rest = clean;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string line = trim(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (line.empty() || line.front() == '#') continue;
    Turn t;
    std::string_view v = line;
    if (v.front() == '[') {
      if (auto close = v.find(']'); close != std::string_view::npos) {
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
      if (close != std::string_view::npos && close > 2 && close - 2 <= 80) {
        std::string name = trim(v.substr(2, close - 2));
        std::string_view after = v.substr(close + 2);
        bool colon_inside = !name.empty() && name.back() == ':';
        if (colon_inside) name = trim(std::string_view(name).substr(0, name.size() - 1));
        if (!colon_inside && after.starts_with(":")) after.remove_prefix(1), colon_inside = true;
        if (colon_inside && !name.empty() && name.find('*') == std::string::npos) {
          t.speaker = name;
          t.text = trim(after);
          if (!t.text.empty()) out.push_back(std::move(t));
          continue;
        }
      }
    }
    std::string body(v);
    t.speaker = take_speaker(body);
    t.text = trim(body);
    if (!t.text.empty()) out.push_back(std::move(t));
  }
  // One blank between words, however the markup left them.
  for (auto& t : out) {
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
        const bool abbrev = j == i + 1 && j < t.size() && text::short_form_dot(t, i);
        if (!next_blank || abbrev) continue;
        i = j - 1;
        end = true;
      }
      if (!end) continue;
      std::string s = trim(std::string_view(t).substr(from, i + 1 - from));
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
    if (l.size() < 3 || stop_words().count(l) || std::all_of(l.begin(), l.end(), [](char c) { return is_digit(c); }))
      continue;
    out.push_back(std::move(l));
  }
  return out;
}

std::vector<Sentence> summary_sentences(std::string_view text, std::size_t max_sentences) {
  auto ss = sentences(text);
  // Each sentence's content words, made once: they weigh the words and then score the sentence.
  std::vector<std::vector<std::string>> words;
  words.reserve(ss.size());
  for (const auto& s : ss) words.push_back(content_words(s.text));
  const auto w = weigh(words);
  // The facts a reader looks a summary up for come first: sentences with a number, an amount or a
  // day ("the budget is $400,000", "we book the room for Monday"), then the weightiest others.
  std::vector<std::tuple<bool, double, std::size_t>> ranked;
  std::set<std::string> said_before;  // a sentence said twice is summarised once
  for (std::size_t i = 0; i < ss.size(); ++i) {
    const auto& s = ss[i];
    if (!said_before.insert(text::ascii_lower(s.text)).second) continue;
    const bool fact = word_count(s.text) >= 4 && (has_number(s.text) || has_time(s.text) ||
                                                   s.text.find('$') != std::string::npos || s.text.find("%") != std::string::npos);
    ranked.emplace_back(fact, score(words[i], w), s.index);
  }
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) {
    return std::get<0>(a) != std::get<0>(b) ? std::get<0>(a) : std::get<1>(a) > std::get<1>(b);
  });
  if (ranked.size() > max_sentences) ranked.resize(max_sentences);
  std::vector<Sentence> out;
  for (const auto& r : ranked) out.push_back(ss[std::get<2>(r)]);
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.index < b.index; });
  return out;
}

std::string summarize(std::string_view text, std::size_t max_sentences) {
  std::string out;
  for (const auto& s : summary_sentences(text, max_sentences)) {
    if (!out.empty()) out += ' ';
    out += s.text;
  }
  return out;
}

std::vector<Todo> todos(std::string_view text) {
  // Each turn's units, with the turn's speaker; the names the text knows are its speakers'.
  std::vector<Unit> units = transcript_units(text);
  std::vector<std::string> names;
  for (const auto& u : units)
    if (!u.speaker.empty() && std::find(names.begin(), names.end(), u.speaker) == names.end()) names.push_back(u.speaker);
  return commitments(units, names);
}

std::vector<Theme> themes(std::string_view text, std::size_t max_themes) {
  auto ss = sentences(text);
  auto w = weigh(ss);
  std::vector<std::pair<std::string, std::size_t>> words(w.count.begin(), w.count.end());
  std::sort(words.begin(), words.end(), [](const auto& a, const auto& b) {
    return a.second != b.second ? a.second > b.second : a.first < b.first;
  });
  std::vector<Theme> out;
  std::set<std::size_t> used;
  for (const auto& [word, n] : words) {
    if (out.size() >= max_themes) break;
    std::vector<const Sentence*> cited;
    for (const auto& s : ss) {
      auto cw = content_words(s.text);
      if (std::find(cw.begin(), cw.end(), word) != cw.end()) cited.push_back(&s);
    }
    // A theme needs a sentence no earlier theme has cited.
    bool fresh = std::any_of(cited.begin(), cited.end(), [&](const Sentence* s) { return !used.count(s->index); });
    if (cited.empty() || !fresh) continue;
    if (out.size() > 0 && n < 2) break;  // one-off words make no theme unless nothing else is there
    Theme t;
    t.headline = capitalised(word);
    for (const auto* s : cited) {
      if (t.quotes.size() >= 3) break;
      t.quotes.push_back(s->text);
      used.insert(s->index);
    }
    for (const auto& q : t.quotes) {
      if (!t.body.empty()) t.body += ' ';
      t.body += "\"" + q + "\"";
    }
    out.push_back(std::move(t));
  }
  return out;
}

std::vector<Entity> entities(std::string_view text, const std::vector<std::string>& names) {
  std::vector<Entity> out;
  std::set<std::string> seen;
  // How sure each person entry is (by lower-cased name), and whether the words name it: a speaker
  // label is a person, but says nothing of whom the talk is about.
  std::map<std::string, Evidence> sure;
  std::set<std::string> in_words;
  // Whether an organisation's name was said anywhere in a noun phrase's place (by lower-cased name).
  std::map<std::string, bool> org_placed;
  auto add = [&](const std::string& name, const std::string& kind, const std::string& quote,
                 Evidence e = Evidence::firm, bool said = true) {
    if (name.empty()) return;
    const std::string key = text::ascii_lower(name);
    if (said) in_words.insert(key);
    if (kind == "person") sure[key] = std::max(sure[key], e);
    if (!seen.insert(key).second) return;
    out.push_back({name, kind, quote});
  };
  // The names the library knows, said in any case ("marco" is Marco Diaz).
  for (const auto& [name, quote] : known_names_in(transcript_units(text), names)) add(name, "person", quote);
  auto ss = sentences(text);
  // Capitalised words said after "in", "at" or "from" anywhere are places everywhere; a run of
  // them said after a determiner anywhere ("the North Wind contract", "our Denver team") is a
  // thing, never a person, wherever else it is said ("we sent the invoice to North Wind").
  std::set<std::string> place_words;
  for (const auto& s : ss) {
    auto words = raw_words(s.text);
    for (std::size_t i = 1; i < words.size(); ++i) {
      const std::string p = text::ascii_lower(words[i - 1]);
      if ((p == "in" || p == "at" || p == "from") && is_name_word(words[i])) place_words.insert(words[i]);
      static const std::set<std::string> determiners = {"the", "a", "an", "our", "your", "their", "this", "that"};
      if (determiners.count(p) && is_name_word(words[i])) {
        std::string run = words[i];
        for (std::size_t j = i + 1; j < words.size() && is_name_word(words[j]) && j - i < 4; ++j) {
          run += " " + words[j];
          place_words.insert(run);
        }
        place_words.insert(words[i]);
      }
    }
  }
  // Words seen capitalised somewhere other than a sentence's start are names even at a start.
  std::set<std::string> mid_caps;
  for (const auto& s : ss) {
    auto words = raw_words(s.text);
    for (std::size_t i = 1; i < words.size(); ++i)
      if (is_name_word(words[i])) mid_caps.insert(words[i]);
  }
  std::set<std::string> said_lower;
  for (const auto& s : ss)
    for (const auto& w : raw_words(s.text))
      if (!w.empty() && std::islower(static_cast<unsigned char>(w[0]))) said_lower.insert(w);
  for (const auto& s : ss) {
    if (!s.speaker.empty()) {
      auto sw = raw_words(s.speaker);
      bool label = !sw.empty() && (sw[0] == "Speaker" || sw[0] == "Unknown" || sw[0] == "SPEAKER");
      if (!label && std::all_of(sw.begin(), sw.end(), is_name_word)) add(s.speaker, "person", s.text, Evidence::firm, false);
    }
    auto words = raw_words(s.text);
    std::string lowered = text::ascii_lower(s.text);
    // Which words a comma, a semicolon or a colon follows: a name never runs on past one ("… for
    // Ted Cruz, Brett …").
    std::vector<bool> pause_after(words.size(), false);
    for (std::size_t k = 0, cursor = 0; k < words.size(); ++k) {
      const auto pos = s.text.find(words[k], cursor);
      if (pos == std::string::npos) break;
      cursor = pos + words[k].size();
      std::size_t q = cursor;
      while (q < s.text.size() && (s.text[q] == ' ' || s.text[q] == '\'')) ++q;
      pause_after[k] = q < s.text.size() && (s.text[q] == ',' || s.text[q] == ';' || s.text[q] == ':');
    }
    std::size_t search_from = 0;
    for (std::size_t i = 0; i < words.size();) {
      // At a sentence's start a capital proves nothing: the word must be capitalised elsewhere,
      // start a run of capitalised words, or be the subject of a verb that people take.
      static const std::set<std::string> person_verbs = {"will", "said", "says", "asked", "can", "should",
                                                         "needs", "wants", "thinks", "agreed", "and", "has",
                                                         "is", "was", "mentioned", "suggested", "'ll", "from"};
      bool start_ok = mid_caps.count(words[i]) || (words.size() > 1 && is_name_word(words[1])) ||
                      (words.size() > 1 && person_verbs.count(text::ascii_lower(words[1]))) ||
                      s.text.starts_with(words[i] + ",") || lexicon::is_given_name(text::ascii_lower(words[i]));
      if (!is_name_word(words[i]) || (i == 0 && !start_ok)) {
        ++i;
        continue;
      }
      std::size_t j = i;
      std::string name;
      while (j < words.size() && is_name_word(words[j]) && j - i < 4) {
        name += (name.empty() ? "" : " ") + words[j];
        ++j;
        if (pause_after[j - 1]) break;
      }
      // Where the run is said: its words together, not the first of them said earlier on its own
      // ("the Quarterly Sales Report, Sales Group …").
      auto at = s.text.find(name, search_from);
      if (at == std::string::npos) at = s.text.find(words[i], search_from);
      if (at == std::string::npos) at = 0;
      search_from = at;
      // A run with a people's or a holiday's name in it is none of a person's.
      bool named_thing = false;
      for (std::size_t k = i; k < j; ++k) named_thing = named_thing || never_a_person(words[k]);
      // Keep "Dr." and similar titles that the word splitter dropped.
      // "in Berlin", "from Denver": a place, never a person ("from Acme Labs" stays an organization).
      const std::string before = trim(std::string_view(lowered).substr(0, std::min(at, lowered.size())));
      bool place = false;
      for (const char* p : {"in", "at", "from"})
        if (before == p || before.ends_with(std::string(" ") + p)) place = true;
      // "the Berlin office", "our Denver team": a determiner does not go before a person's name.
      for (const char* d : {"the", "a", "an", "our", "your", "their", "this", "that"})
        if (before == d || before.ends_with(std::string(" ") + d)) place = true;
      const std::string kind = entity_kind(name, lowered, at);
      place = place || place_words.count(name) > 0;
      // "from Mr John Dashwood": a title says person, whatever goes before it.
      if (is_honorific(words[i]) || (i > 0 && is_honorific(words[i - 1]))) place = false;
      if (kind == "organization") {
        const std::string key = text::ascii_lower(name);
        const bool placed = organisation_position(words, j, before);
        org_placed[key] = org_placed[key] || placed;
        add(name, kind, s.text);
      } else if (kind != "person") {
        add(name, kind, s.text);
      } else if (const Evidence e = place || named_thing ? Evidence::none
                                    : person_evidence(words, i, j, s.text, at, NameContext{said_lower, mid_caps.count(words[i]) > 0});
                 e != Evidence::none) {
        // The title is no part of the name: "Mr John Dashwood" is John Dashwood.
        std::size_t from = is_honorific(words[i]) ? i + 1 : i;
        std::string person;
        for (std::size_t k = from; k < j; ++k) person += (person.empty() ? "" : " ") + words[k];
        add(person, kind, s.text, e);
      }
      i = j;
    }
  }
  // A name on weak evidence alone ("a break for Anna", "Gracie" for "greasy") stands when it is
  // said in two sentences, or when the words name someone else on firm evidence: talk about
  // people. Heard once where no one is named, it is more often a word misheard.
  auto sentences_saying = [&](const std::string& name) {
    std::size_t n = 0;
    for (const auto& s : ss) n += names_in(s.text, name) ? 1 : 0;
    return n;
  };
  std::erase_if(out, [&](const Entity& e) {
    const std::string key = text::ascii_lower(e.name);
    if (e.kind == "organization") return !org_placed[key] && sentences_saying(e.name) < 2;
    if (e.kind != "person" || sure[key] != Evidence::weak || sentences_saying(e.name) >= 2) return false;
    return std::none_of(sure.begin(), sure.end(), [&](const auto& other) {
      return other.first != key && other.second == Evidence::firm && in_words.count(other.first);
    });
  });
  // One person, one entry: "Donald" said after "Donald Trump" is him, not a second person; with
  // two people of that name ("Ana Souza" here, "Ana Lima" known), "Ana" alone stays its own. A
  // name heard once that sounds like someone the meeting knows (a speaker, a known name, a person
  // named on firm evidence) is that person misheard: "Preya will order the chairs" beside Priya
  // Shah's turns.
  // Who may be misheard: a one-word name said in one sentence, no known name. Who the meeting
  // knows: a speaker, a known name, a person named on firm evidence who is no such name.
  auto heard_once = [&](const Entity& e) {
    return e.kind == "person" && raw_words(e.name).size() == 1 && sentences_saying(e.name) < 2 &&
           std::none_of(names.begin(), names.end(), [&](const std::string& n) { return text::ascii_iequal(n, e.name); });
  };
  std::vector<std::string> known_here(names.begin(), names.end());
  for (const auto& o : out)
    if (o.kind == "person" && (!in_words.count(text::ascii_lower(o.name)) ||
                               (sure[text::ascii_lower(o.name)] == Evidence::firm && !heard_once(o))))
      known_here.push_back(o.name);
  std::vector<Entity> merged;
  for (const auto& e : out) {
    const auto ew = raw_words(e.name);
    if (heard_once(e) && !standin_llm::sounds_like_known(e.name, known_here).empty()) continue;
    std::set<std::string> holders;
    auto holds = [&](const std::string& full) {
      const auto ow = raw_words(full);
      if (ow.size() > 1 && (text::ascii_lower(ow.front()) == text::ascii_lower(ew[0]) ||
                            text::ascii_lower(ow.back()) == text::ascii_lower(ew[0])))
        holders.insert(text::ascii_lower(full));
    };
    if (e.kind == "person" && ew.size() == 1) {
      for (const auto& o : out)
        if (&o != &e && o.kind == "person") holds(o.name);
      for (const auto& n : names) holds(n);
    }
    if (holders.size() != 1) merged.push_back(e);
  }
  return merged;
}

std::string answer(std::string_view question, std::string_view material, std::size_t max_sentences) {
  auto qw = content_words(question);
  std::set<std::string> q(qw.begin(), qw.end());
  auto ss = sentences(material);
  auto w = weigh(ss);
  std::vector<std::pair<double, std::size_t>> ranked;
  for (const auto& s : ss) {
    std::set<std::string> sw;
    for (auto& x : content_words(s.text)) sw.insert(x);
    std::size_t shared = 0;
    for (const auto& x : sw) shared += q.count(x);
    if (shared == 0) continue;
    ranked.emplace_back(static_cast<double>(shared) * 1000.0 + score(s, w), s.index);
  }
  if (ranked.empty()) return std::string(kNoAnswer);
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  if (ranked.size() > max_sentences) ranked.resize(max_sentences);
  std::sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
  std::string out;
  for (const auto& r : ranked) {
    if (!out.empty()) out += ' ';
    out += ss[r.second].text;
  }
  return out;
}

std::vector<Contradiction> contradictions(std::string_view engram, std::string_view transcripts) {
  std::vector<Contradiction> out;
  const std::string known = text::ascii_lower(engram);
  // Excerpt blocks open with "[<meeting id>]: "; a transcript's own "[00:00:05] " stamps do not.
  std::vector<std::pair<std::string, std::string_view>> blocks;
  std::size_t pos = 0;
  while (pos < transcripts.size()) {
    std::size_t end = transcripts.find("\n\n[", pos);
    std::string_view block = transcripts.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    std::string id;
    if (block.starts_with("[")) {
      auto close = block.find("]: ");
      if (close != std::string_view::npos && block.substr(1, close - 1).find_first_of(" \n[") == std::string_view::npos) {
        id = std::string(block.substr(1, close - 1));
        block.remove_prefix(close + 3);
      }
    }
    blocks.emplace_back(id, block);
    if (end == std::string_view::npos) break;
    pos = end + 2;
  }
  std::set<std::string> seen;
  for (const auto& [id, block] : blocks) {
    for (const auto& sentence : sentences(block)) {
      const std::string l = text::ascii_lower(sentence.text);
      const auto at = l.find(" is now ");
      if (at == std::string::npos) continue;
      // The field is the last word before "is now"; the value runs to the sentence's end.
      std::size_t w = at;
      while (w > 0 && std::isalnum(static_cast<unsigned char>(l[w - 1]))) --w;
      std::string field = l.substr(w, at - w);
      std::string value = trim(std::string_view(sentence.text).substr(at + 8));
      while (!value.empty() && (value.back() == '.' || value.back() == '!' || value.back() == '?')) value.pop_back();
      value = trim(value);
      if (field.empty() || value.empty() || contains(known, text::ascii_lower(value))) continue;
      if (!seen.insert(field + "\n" + text::ascii_lower(value)).second) continue;
      // What the engram says now: its line naming the field, if any.
      std::string current;
      for (const auto& line : sentences(engram))
        if (contains(text::ascii_lower(line.text), field)) {
          current = line.text;
          break;
        }
      out.push_back(Contradiction{field, current, value, sentence.text, id});
    }
  }
  return out;
}

std::string respond(std::string_view instruction, std::string_view material) {
  std::string l = text::ascii_lower(instruction);
  bool wants_json = contains(l, "json");
  if (contains(l, "contradiction")) {
    std::string_view engram = material, transcripts;
    if (auto t = material.find("Transcripts:\n"); t != std::string_view::npos) {
      engram = material.substr(0, t);
      transcripts = material.substr(t + 13);
    }
    json::Value arr = json::Value::array();
    for (const auto& c : contradictions(engram, transcripts)) {
      json::Value o = json::Value::object();
      o.set("field", c.field);
      o.set("current", c.current);
      o.set("proposed", c.proposed);
      o.set("why_quote", c.why_quote);
      o.set("meeting_id", c.meeting_id);
      arr.push(std::move(o));
    }
    return json::write(arr);
  }
  if (contains(l, "entities")) {
    // "Known names: Ana Ruiz; Marco Diaz" in the instruction: the library's people.
    std::vector<std::string> names;
    if (auto at = instruction.find("Known names: "); at != std::string_view::npos) {
      std::string_view list = instruction.substr(at + 13);
      list = list.substr(0, list.find('\n'));
      while (!list.empty()) {
        auto semi = list.find(';');
        std::string n = trim(list.substr(0, semi));
        if (!n.empty()) names.push_back(n);
        if (semi == std::string_view::npos) break;
        list.remove_prefix(semi + 1);
      }
    }
    json::Value arr = json::Value::array();
    for (const auto& e : entities(material, names)) {
      json::Value o = json::Value::object();
      o.set("name", e.name);
      o.set("kind", e.kind);
      o.set("evidence_quote", e.evidence_quote);
      arr.push(std::move(o));
    }
    json::Value root = json::Value::object();
    root.set("entities", std::move(arr));
    return json::write(root);
  }
  if (contains(l, "to-do") || contains(l, "todo") || contains(l, "action item")) {
    auto ts = todos(material);
    if (wants_json) {
      json::Value arr = json::Value::array();
      for (const auto& t : ts) arr.push(todo_json(t));
      json::Value root = json::Value::object();
      root.set("todos", std::move(arr));
      return json::write(root);
    }
    std::string out;
    for (const auto& t : ts)
      out += "- [ ] " + t.text + (t.assignee.empty() ? "" : " (" + t.assignee + ")") + (t.due.empty() ? "" : " — due " + t.due) + "\n";
    return out;
  }
  if (contains(l, "theme") && contains(instruction, "Question: ")) {
    // A question to answer from units: one theme when a unit answers it, none when none does.
    const auto at = instruction.find("Question: ");
    std::string_view question = instruction.substr(at + 10);
    question = question.substr(0, question.find('\n'));
    // "Anchor date: YYYY-MM-DD": the day asked on, for "yesterday" and "last week".
    std::string_view anchor;
    if (auto d = instruction.find("Anchor date: "); d != std::string_view::npos) {
      anchor = instruction.substr(d + 13);
      anchor = anchor.substr(0, anchor.find('\n'));
    }
    json::Value arr = json::Value::array();
    if (auto a = answer_from(question, units_from_lines(material), trim(anchor))) {
      json::Value o = json::Value::object();
      o.set("headline", a->headline);
      o.set("body", a->body);
      json::Value cites = json::Value::array();
      for (const auto& u : a->cited) {
        json::Value c = json::Value::object();
        c.set("meeting_id", u.meeting);
        c.set("ts_start", u.start ? json::Value(*u.start) : json::Value(nullptr));
        c.set("ts_end", u.end ? json::Value(*u.end) : json::Value(nullptr));
        c.set("excerpt", u.text);
        c.set("speaker", u.speaker);
        c.set("date", u.date);
        cites.push(std::move(c));
      }
      o.set("citations", std::move(cites));
      if (a->replaced) o.set("replaced_date", a->replaced->date);
      arr.push(std::move(o));
    }
    json::Value root = json::Value::object();
    root.set("themes", std::move(arr));
    return json::write(root);
  }
  if (contains(l, "theme")) {
    json::Value arr = json::Value::array();
    for (const auto& t : themes(material)) {
      json::Value o = json::Value::object();
      o.set("headline", t.headline);
      o.set("body", t.body);
      json::Value cites = json::Value::array();
      for (const auto& q : t.quotes) {
        json::Value c = json::Value::object();
        c.set("excerpt", q);
        cites.push(std::move(c));
      }
      o.set("citations", std::move(cites));
      arr.push(std::move(o));
    }
    json::Value root = json::Value::object();
    root.set("themes", std::move(arr));
    return json::write(root);
  }
  if (contains(l, "summar")) {
    std::string s = summarize(material);
    if (!wants_json) return s;
    json::Value root = json::Value::object();
    root.set("summary", s);
    return json::write(root);
  }
  return answer(instruction, material);
}

namespace {

std::string content_text(const json::Value& content) {
  if (content.is_string()) return content.as_string();
  std::string out;
  if (content.is_array())
    for (const auto& part : content.as_array()) {
      const auto* t = part.find("text");
      if (t && t->is_string()) out += (out.empty() ? "" : "\n") + t->as_string();
    }
  return out;
}

ChatReply error_reply(int status, std::string_view message) {
  json::Value err = json::Value::object();
  err.set("message", message);
  err.set("type", "invalid_request_error");
  json::Value root = json::Value::object();
  root.set("error", std::move(err));
  return {false, json::write(root), status};
}

}  // namespace

ChatReply chat_completion(std::string_view request_body, std::string_view model) {
  auto parsed = json::parse(request_body);
  if (!parsed) return error_reply(400, "request body is not JSON: " + parsed.error().text());
  const auto* messages = parsed->find("messages");
  if (!parsed->is_object() || !messages || !messages->is_array() || messages->as_array().empty())
    return error_reply(400, "'messages' must be a non-empty array");
  std::string system, user, prompt_all;
  for (const auto& m : messages->as_array()) {
    const auto* role = m.find("role");
    const auto* content = m.find("content");
    if (!role || !role->is_string() || !content) return error_reply(400, "each message needs 'role' and 'content'");
    std::string text = content_text(*content);
    prompt_all += text + "\n";
    if (role->as_string() == "system") system = text;
    else if (role->as_string() == "user") user = text;
  }
  if (user.empty() && system.empty()) return error_reply(400, "no system or user message with text");
  std::string instruction = system, material = user;
  if (system.empty()) {
    auto gap = user.find("\n\n");
    if (gap == std::string::npos) {
      instruction = user;
      material = user;
    } else {
      instruction = user.substr(0, gap);
      material = user.substr(gap + 2);
    }
  }
  std::string content = respond(instruction, material);
  std::size_t prompt_tokens = word_count(prompt_all), completion_tokens = word_count(content);
  // A stable id from the content, so a repeated request gets the same reply.
  std::uint32_t h = 0x811c9dc5u;
  for (unsigned char c : content) h = (h ^ c) * 16777619u;
  char id[32];
  std::snprintf(id, sizeof id, "chatcmpl-%08x", h);

  json::Value msg = json::Value::object();
  msg.set("role", "assistant");
  msg.set("content", content);
  json::Value choice = json::Value::object();
  choice.set("index", 0);
  choice.set("message", std::move(msg));
  choice.set("finish_reason", "stop");
  json::Value choices = json::Value::array();
  choices.push(std::move(choice));
  json::Value usage = json::Value::object();
  usage.set("prompt_tokens", prompt_tokens);
  usage.set("completion_tokens", completion_tokens);
  usage.set("total_tokens", prompt_tokens + completion_tokens);
  json::Value root = json::Value::object();
  root.set("id", std::string(id));
  root.set("object", "chat.completion");
  root.set("created", 0);
  root.set("model", model);
  root.set("choices", std::move(choices));
  root.set("usage", std::move(usage));
  return {true, json::write(root), 200};
}

}  // namespace standin_llm
