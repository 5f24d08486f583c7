// The entity finder: the people, organisations and products a text names, each on the evidence
// of the words around it.
#include "standin_llm.h"
#include "answers.h"
#include "lexicon.h"
#include "unit_reader.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "text/ascii.h"
#include "text/text.h"

namespace standin_llm {
using namespace answers_impl;
namespace {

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

// The legal forms only a company takes: "Acme Inc", "Northwind GmbH", "Barclays PLC".
bool legal_form(const std::string& w) {
  static const std::set<std::string> forms = {"Inc", "Corp", "Corporation", "Ltd", "LLC", "GmbH", "PLC"};
  return forms.count(w) > 0;
}

// Whether the words around a run named as an organisation say it is one: a legal form that only a
// company takes ("Acme Inc"), or the place a noun phrase holds in its sentence: after a determiner
// or a preposition, perhaps with a describing word or two between ("at the conservative Christian
// University", "from Acme Labs"), or doing something ("Acme Labs will ship …"). A run that holds
// none of these places ("… Sales Report, Sales Group I 12% …", the recogniser's "Sales grew by")
// is as likely a misheard phrase, and counts only when it is said again.
bool organisation_position(const std::vector<std::string>& words, std::size_t j,
                           std::string_view lowered_before) {
  if (legal_form(words[j - 1])) return true;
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
  // A legal form, or a word that names a body of people, ends an organisation's name.
  static const std::set<std::string> org_words = {"Company", "Group", "Labs", "Bank", "University",
                                                  "Institute", "Agency", "Partners", "Systems", "Team"};
  auto words = raw_words(name);
  if (!words.empty() && (legal_form(words.back()) || org_words.count(words.back()))) return "organization";
  std::string before = trim(lowered_sentence.substr(0, at));
  static const std::vector<std::string> product_cues = {"using", "use", "uses", "used", "launch", "launched",
                                                        "release", "released", "version", "ship", "shipped",
                                                        "install", "installed", "upgrade", "the new"};
  for (const auto& cue : product_cues)
    if (before.ends_with(cue) && (before.size() == cue.size() || !is_alpha(before[before.size() - cue.size() - 1])))
      return "product";
  return "person";
}

}  // namespace

namespace {

// What the finder has found: each entry once, first mention first. How sure each person entry is
// (by lower-cased name), and whether the words name it: a speaker label is a person, but says
// nothing of whom the talk is about.
struct Found {
  std::vector<Entity> out;
  std::set<std::string> seen;
  std::map<std::string, Evidence> sure;
  std::set<std::string> in_words;
  // Whether an organisation's name was said anywhere in a noun phrase's place (by lower-cased name).
  std::map<std::string, bool> org_placed;
  void add(const std::string& name, const std::string& kind, const std::string& quote, Evidence e = Evidence::firm,
           bool said = true) {
    if (name.empty()) return;
    const std::string key = text::ascii_lower(name);
    if (said) in_words.insert(key);
    if (kind == "person") sure[key] = std::max(sure[key], e);
    if (!seen.insert(key).second) return;
    out.push_back({name, kind, quote});
  }
};

// How the whole text writes its capitalised words.
struct Capitals {
  std::set<std::string> place_words, mid_caps, said_lower;
};

Capitals capitals_of(const std::vector<Sentence>& ss) {
  Capitals caps;
  // Capitalised words said after "in", "at" or "from" anywhere are places everywhere; a run of
  // them said after a determiner anywhere ("the North Wind contract", "our Denver team") is a
  // thing, never a person, wherever else it is said ("we sent the invoice to North Wind").
  for (const auto& s : ss) {
    auto words = raw_words(s.text);
    for (std::size_t i = 1; i < words.size(); ++i) {
      const std::string p = text::ascii_lower(words[i - 1]);
      if ((p == "in" || p == "at" || p == "from") && is_name_word(words[i])) caps.place_words.insert(words[i]);
      static const std::set<std::string> determiners = {"the", "a", "an", "our", "your", "their", "this", "that"};
      if (determiners.count(p) && is_name_word(words[i])) {
        std::string run = words[i];
        for (std::size_t j = i + 1; j < words.size() && is_name_word(words[j]) && j - i < 4; ++j) {
          run += " " + words[j];
          caps.place_words.insert(run);
        }
        caps.place_words.insert(words[i]);
      }
    }
  }
  // Words seen capitalised somewhere other than a sentence's start are names even at a start.
  for (const auto& s : ss) {
    auto words = raw_words(s.text);
    for (std::size_t i = 1; i < words.size(); ++i)
      if (is_name_word(words[i])) caps.mid_caps.insert(words[i]);
  }
  for (const auto& s : ss)
    for (const auto& w : raw_words(s.text))
      if (!w.empty() && std::islower(static_cast<unsigned char>(w[0]))) caps.said_lower.insert(w);
  return caps;
}

// The names one sentence says: its speaker, and each run of capitalised words, a person, an
// organisation or a product on the evidence of the words around it.
void find_in_sentence(Found& f, const Sentence& s, const Capitals& caps) {
  if (!s.speaker.empty()) {
    auto sw = raw_words(s.speaker);
    bool label = !sw.empty() && (sw[0] == "Speaker" || sw[0] == "Unknown" || sw[0] == "SPEAKER");
    if (!label && std::all_of(sw.begin(), sw.end(), is_name_word)) f.add(s.speaker, "person", s.text, Evidence::firm, false);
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
    bool start_ok = caps.mid_caps.count(words[i]) || (words.size() > 1 && is_name_word(words[1])) ||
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
    place = place || caps.place_words.count(name) > 0;
    // "from Mr John Dashwood": a title says person, whatever goes before it.
    if (is_honorific(words[i]) || (i > 0 && is_honorific(words[i - 1]))) place = false;
    if (kind == "organization") {
      const std::string key = text::ascii_lower(name);
      const bool placed = organisation_position(words, j, before);
      f.org_placed[key] = f.org_placed[key] || placed;
      f.add(name, kind, s.text);
    } else if (kind != "person") {
      f.add(name, kind, s.text);
    } else if (const Evidence e = place || named_thing ? Evidence::none
                                  : person_evidence(words, i, j, s.text, at, NameContext{caps.said_lower, caps.mid_caps.count(words[i]) > 0});
               e != Evidence::none) {
      // The title is no part of the name: "Mr John Dashwood" is John Dashwood.
      std::size_t from = is_honorific(words[i]) ? i + 1 : i;
      std::string person;
      for (std::size_t k = from; k < j; ++k) person += (person.empty() ? "" : " ") + words[k];
      f.add(person, kind, s.text, e);
    }
    i = j;
  }
}

std::size_t sentences_saying(const std::vector<Sentence>& ss, const std::string& name) {
  std::size_t n = 0;
  for (const auto& s : ss) n += names_in(s.text, name) ? 1 : 0;
  return n;
}

// A name on weak evidence alone ("a break for Anna", "Gracie" for "greasy") stands when it is
// said in two sentences, or when the words name someone else on firm evidence: talk about
// people. Heard once where no one is named, it is more often a word misheard.
void drop_unsure(Found& f, const std::vector<Sentence>& ss) {
  std::erase_if(f.out, [&](const Entity& e) {
    const std::string key = text::ascii_lower(e.name);
    if (e.kind == "organization") return !f.org_placed[key] && sentences_saying(ss, e.name) < 2;
    if (e.kind != "person" || f.sure[key] != Evidence::weak || sentences_saying(ss, e.name) >= 2) return false;
    return std::none_of(f.sure.begin(), f.sure.end(), [&](const auto& other) {
      return other.first != key && other.second == Evidence::firm && f.in_words.count(other.first);
    });
  });
}

// One person, one entry: "Donald" said after "Donald Trump" is him, not a second person; with
// two people of that name ("Ana Souza" here, "Ana Lima" known), "Ana" alone stays its own. A
// name heard once that sounds like someone the meeting knows (a speaker, a known name, a person
// named on firm evidence) is that person misheard: "Preya will order the chairs" beside Priya
// Shah's turns.
// Who may be misheard: a one-word name said in one sentence, no known name. Who the meeting
// knows: a speaker, a known name, a person named on firm evidence who is no such name.
std::vector<Entity> one_entry_a_person(Found& f, const std::vector<Sentence>& ss, const std::vector<std::string>& names) {
  auto heard_once = [&](const Entity& e) {
    return e.kind == "person" && raw_words(e.name).size() == 1 && sentences_saying(ss, e.name) < 2 &&
           std::none_of(names.begin(), names.end(), [&](const std::string& n) { return text::ascii_iequal(n, e.name); });
  };
  std::vector<std::string> known_here(names.begin(), names.end());
  for (const auto& o : f.out)
    if (o.kind == "person" && (!f.in_words.count(text::ascii_lower(o.name)) ||
                               (f.sure[text::ascii_lower(o.name)] == Evidence::firm && !heard_once(o))))
      known_here.push_back(o.name);
  std::vector<Entity> merged;
  for (const auto& e : f.out) {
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
      for (const auto& o : f.out)
        if (&o != &e && o.kind == "person") holds(o.name);
      for (const auto& n : names) holds(n);
    }
    if (holders.size() != 1) merged.push_back(e);
  }
  return merged;
}

}  // namespace

std::vector<Entity> entities(std::string_view text, const std::vector<std::string>& names) {
  Found f;
  // The names the library knows, said in any case ("marco" is Marco Diaz).
  for (const auto& [name, quote] : known_names_in(transcript_units(text), names)) f.add(name, "person", quote);
  auto ss = sentences(text);
  const Capitals caps = capitals_of(ss);
  for (const auto& s : ss) find_in_sentence(f, s, caps);
  drop_unsure(f, ss);
  return one_entry_a_person(f, ss, names);
}

}  // namespace standin_llm
