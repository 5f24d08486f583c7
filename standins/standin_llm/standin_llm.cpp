// The answerer's forms: summaries, themes, to-dos, contradictions and the answer to a question,
// as one prompt or one chat-completions request asks for them.
#include "standin_llm.h"
#include "answers.h"
#include "unit_reader.h"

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
using namespace answers_impl;
namespace {

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

struct Weights {
  std::unordered_map<std::string, std::size_t> count;
  // Looks up with find, so asking for an unknown word gives 0 and adds no entry to the map.
  std::size_t of(const std::string& w) const {
    auto it = count.find(w);
    return it == count.end() ? 0 : it->second;
  }
};

// Counts each occurrence, so a word standing twice in one sentence of the input adds two to its
// weight.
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

// Dividing by the square root of the length lets a longer sentence gain from its extra words, but
// less than in proportion. Four words of weight 2 score 8 / 2 = 4, while one such word scores 2.
// The early return keeps an empty list from dividing by zero.
double score(const std::vector<std::string>& words, const Weights& w) {
  if (words.empty()) return 0;
  double sum = 0;
  for (const auto& word : words) sum += static_cast<double>(w.of(word));
  return sum / std::sqrt(static_cast<double>(words.size()));
}

double score(const Sentence& s, const Weights& w) { return score(content_words(s.text), w); }

std::string capitalised(std::string s) {
  // The cast matters because toupper is undefined for negative values, which a plain char above
  // 127 can have.
  if (!s.empty()) s[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(s[0])));
  return s;
}

// An empty assignee or due becomes JSON null, so a reader can tell "none" from a text. The
// `request` flag is not written out.
json::Value todo_json(const Todo& t) {
  json::Value o = json::Value::object();
  o.set("text", t.text);
  o.set("assignee", t.assignee.empty() ? json::Value(nullptr) : json::Value(t.assignee));
  o.set("due", t.due.empty() ? json::Value(nullptr) : json::Value(t.due));
  return o;
}

}  // namespace

// Works in two orders: sentences are ranked to choose which ones stay, then put back in text order
// so the summary reads like the source.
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
    // Repeats are matched without regard to case. The weights were counted before this check, so a
    // repeated sentence still makes its words heavier, although it can be chosen just once.
    if (!said_before.insert(text::ascii_lower(s.text)).second) continue;
    // The four-word minimum keeps short scraps such as "About 50." from passing as facts. They can
    // still be chosen by their score.
    const bool fact = word_count(s.text) >= 4 && (has_number(s.text) || has_time(s.text) ||
                                                   s.text.find('$') != std::string::npos || s.text.find("%") != std::string::npos);
    // The stored index is used below to subscript `ss`, so `Sentence::index` must equal the
    // sentence's place in that vector.
    ranked.emplace_back(fact, score(words[i], w), s.index);
  }
  // Facts go before other sentences whatever their scores, and the score decides within each
  // group. The sort is stable, so equal scores keep text order and the earlier sentence survives
  // the cut.
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) {
    return std::get<0>(a) != std::get<0>(b) ? std::get<0>(a) : std::get<1>(a) > std::get<1>(b);
  });
  if (ranked.size() > max_sentences) ranked.resize(max_sentences);
  std::vector<Sentence> out;
  for (const auto& r : ranked) out.push_back(ss[std::get<2>(r)]);
  // This must come after the cut; sorting by position first would keep the earliest sentences
  // instead of the best.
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

// Collects each speaker once, in order of first turn, and hands that list to `commitments` with
// the units, so a text without speaker labels passes no names.
std::vector<Todo> todos(std::string_view text) {
  // Each turn's units, with the turn's speaker; the names the text knows are its speakers'.
  std::vector<Unit> units = transcript_units(text);
  std::vector<std::string> names;
  for (const auto& u : units)
    if (!u.speaker.empty() && std::find(names.begin(), names.end(), u.speaker) == names.end()) names.push_back(u.speaker);
  return commitments(units, names);
}

// Walks the words from most to least frequent and makes a theme of each one that still brings in
// an uncited sentence, until `max_themes` is reached.
std::vector<Theme> themes(std::string_view text, std::size_t max_themes) {
  auto ss = sentences(text);
  auto w = weigh(ss);
  std::vector<std::pair<std::string, std::size_t>> words(w.count.begin(), w.count.end());
  // Ties are broken alphabetically because an unordered_map has no fixed iteration order. Without
  // this the same text could give different themes on different platforms.
  std::sort(words.begin(), words.end(), [](const auto& a, const auto& b) {
    return a.second != b.second ? a.second > b.second : a.first < b.first;
  });
  std::vector<Theme> out;
  std::set<std::size_t> used;
  for (const auto& [word, n] : words) {
    if (out.size() >= max_themes) break;
    // These pointers go into `ss`, which must not be changed while they are in use.
    std::vector<const Sentence*> cited;
    for (const auto& s : ss) {
      auto cw = content_words(s.text);
      if (std::find(cw.begin(), cw.end(), word) != cw.end()) cited.push_back(&s);
    }
    // A theme needs a sentence no earlier theme has cited.
    bool fresh = std::any_of(cited.begin(), cited.end(), [&](const Sentence* s) { return !used.count(s->index); });
    if (cited.empty() || !fresh) continue;
    // Stopping outright is right here, since the words are sorted by count and those that follow
    // are one-off words too.
    if (out.size() > 0 && n < 2) break;  // one-off words make no theme unless nothing else is there
    Theme t;
    t.headline = capitalised(word);
    for (const auto* s : cited) {
      // Just the quoted sentences are marked as used. A fourth sentence holding the word stays
      // unmarked and can still make a later word's theme fresh.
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

// Ranks sentences by how many different content words they share with the question, cuts the list
// to the best, then joins those in text order.
std::string answer(std::string_view question, std::string_view material, std::size_t max_sentences) {
  auto qw = content_words(question);
  std::set<std::string> q(qw.begin(), qw.end());
  auto ss = sentences(material);
  auto w = weigh(ss);
  std::vector<std::pair<double, std::size_t>> ranked;
  for (const auto& s : ss) {
    // A set, so a sentence that repeats one question word many times gets credit for it once.
    std::set<std::string> sw;
    for (auto& x : content_words(s.text)) sw.insert(x);
    std::size_t shared = 0;
    for (const auto& x : sw) shared += q.count(x);
    if (shared == 0) continue;
    // The factor puts overlap ahead of weight as long as scores stay under 1000: two shared words
    // with score 5 give 2005, one shared word with score 40 gives 1040. The weight then settles
    // equal overlaps.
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

// Cuts the transcripts into excerpts with their meeting ids, then looks in each sentence for " is
// now " and reports values that the engram does not hold. The engram is lowered once, so the
// comparison ignores case.
std::vector<Contradiction> contradictions(std::string_view engram, std::string_view transcripts) {
  std::vector<Contradiction> out;
  const std::string known = text::ascii_lower(engram);
  // Excerpt blocks open with "[<meeting id>]: "; a transcript's own "[00:00:05] " stamps do not.
  std::vector<std::pair<std::string, std::string_view>> blocks;
  std::size_t pos = 0;
  while (pos < transcripts.size()) {
    // A blank line alone does not end an excerpt; the next one must open with "[", so an excerpt
    // may hold paragraphs of its own.
    std::size_t end = transcripts.find("\n\n[", pos);
    std::string_view block = transcripts.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    std::string id;
    if (block.starts_with("[")) {
      auto close = block.find("]: ");
      // An id may hold no blank, newline or "[". "[m42]: Hello" gives id "m42" and text "Hello".
      // In "[00:00:05] Ann: see [1]: yes" the first "]: " comes late and the part before it has
      // blanks, so the line stays whole and the id empty.
      if (close != std::string_view::npos && block.substr(1, close - 1).find_first_of(" \n[") == std::string_view::npos) {
        id = std::string(block.substr(1, close - 1));
        block.remove_prefix(close + 3);
      }
    }
    blocks.emplace_back(id, block);
    if (end == std::string_view::npos) break;
    // Steps over the two newlines but not the "[", which the next round needs to recognise the id.
    pos = end + 2;
  }
  std::set<std::string> seen;
  for (const auto& [id, block] : blocks) {
    for (const auto& sentence : sentences(block)) {
      const std::string l = text::ascii_lower(sentence.text);
      // Just the first match in a sentence is used. The offset found in the lowered copy is
      // applied to the original text below, which relies on lowering keeping the length unchanged.
      const auto at = l.find(" is now ");
      if (at == std::string::npos) continue;
      // The field is the last word before "is now"; the value runs to the sentence's end.
      std::size_t w = at;
      while (w > 0 && std::isalnum(static_cast<unsigned char>(l[w - 1]))) --w;
      // "The launch date is now May 3." gives field "date" and value "May 3": the walk back stops
      // at the blank before "date", and 8 is the length of " is now ". The value keeps its
      // original case for the report.
      std::string field = l.substr(w, at - w);
      std::string value = trim(std::string_view(sentence.text).substr(at + 8));
      while (!value.empty() && (value.back() == '.' || value.back() == '!' || value.back() == '?')) value.pop_back();
      value = trim(value);
      // The field is empty when a character other than a letter or digit stands right before " is
      // now ", as in "(draft) is now final"; such a sentence is skipped.
      if (field.empty() || value.empty() || contains(known, text::ascii_lower(value))) continue;
      // The newline keeps the two parts of the key apart, since a field holds just letters and
      // digits. The set spans the excerpts, so a change repeated in a later meeting is reported
      // with the first meeting's id.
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

namespace {

// The contradictions of an engram's text with the transcripts after "Transcripts:\n", as a JSON array.
std::string contradictions_reply(std::string_view material) {
  // Without the marker the whole material counts as the engram and the transcripts stay empty, so
  // the reply is an empty array. The 13 below is the marker's length, newline included.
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

// "Known names: Ana Ruiz; Marco Diaz" in the instruction: the library's people.
std::vector<std::string> known_names_of(std::string_view instruction) {
  std::vector<std::string> names;
  if (auto at = instruction.find("Known names: "); at != std::string_view::npos) {
    std::string_view list = instruction.substr(at + 13);
    // The list ends with its line. When no newline follows, find gives npos and substr keeps the
    // rest.
    list = list.substr(0, list.find('\n'));
    while (!list.empty()) {
      auto semi = list.find(';');
      std::string n = trim(list.substr(0, semi));
      // Drops blank entries, so a doubled or trailing semicolon adds no empty name.
      if (!n.empty()) names.push_back(n);
      if (semi == std::string_view::npos) break;
      list.remove_prefix(semi + 1);
    }
  }
  return names;
}

// The names come from the instruction and the text to search from the material. With nothing
// found, the reply still holds an empty "entities" array.
std::string entities_reply(std::string_view instruction, std::string_view material) {
  json::Value arr = json::Value::array();
  for (const auto& e : entities(material, known_names_of(instruction))) {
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

// {"todos":[…]} when JSON is asked for, else a Markdown check list.
std::string todos_reply(std::string_view material, bool wants_json) {
  auto ts = todos(material);
  if (wants_json) {
    json::Value arr = json::Value::array();
    for (const auto& t : ts) arr.push(todo_json(t));
    json::Value root = json::Value::object();
    root.set("todos", std::move(arr));
    return json::write(root);
  }
  // One line per to-do, with the optional parts left out when empty, for example "- [ ] Send the
  // deck (Ana) — due friday". No to-dos give an empty string.
  std::string out;
  for (const auto& t : ts)
    out += "- [ ] " + t.text + (t.assignee.empty() ? "" : " (" + t.assignee + ")") + (t.due.empty() ? "" : " — due " + t.due) + "\n";
  return out;
}

// A question to answer from units: one theme when a unit answers it, none when none does.
std::string question_reply(std::string_view instruction, std::string_view material) {
  // The caller must have checked that "Question: " is present, as `respond` does, because the
  // result of find is used here without a test.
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
      // A unit without a time stamp gets null, which keeps it distinct from one starting at second
      // 0.
      c.set("ts_start", u.start ? json::Value(*u.start) : json::Value(nullptr));
      c.set("ts_end", u.end ? json::Value(*u.end) : json::Value(nullptr));
      c.set("excerpt", u.text);
      c.set("speaker", u.speaker);
      c.set("date", u.date);
      cites.push(std::move(c));
    }
    o.set("citations", std::move(cites));
    // The key is present just when the answer replaced an earlier one, so readers must allow for
    // its absence.
    if (a->replaced) o.set("replaced_date", a->replaced->date);
    arr.push(std::move(o));
  }
  json::Value root = json::Value::object();
  root.set("themes", std::move(arr));
  return json::write(root);
}

// Uses the same outer shape as `question_reply`, so one reader can take both, but these citations
// carry just the excerpt.
std::string themes_reply(std::string_view material) {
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

}  // namespace

// The order of the tests decides when an instruction matches several. "Summarize the themes" gives
// themes, and "list to-dos and themes" gives to-dos. Contradictions, entities and themes come back
// as JSON whether or not it was asked for; the final fallback is plain text even when it was.
std::string respond(std::string_view instruction, std::string_view material) {
  std::string l = text::ascii_lower(instruction);
  bool wants_json = contains(l, "json");
  if (contains(l, "contradiction")) return contradictions_reply(material);
  if (contains(l, "entities")) return entities_reply(instruction, material);
  if (contains(l, "to-do") || contains(l, "todo") || contains(l, "action item")) return todos_reply(material, wants_json);
  // "Question: " is looked for in the original instruction, not the lowered copy, because
  // `question_reply` searches for it with that exact case.
  if (contains(l, "theme") && contains(instruction, "Question: ")) return question_reply(instruction, material);
  if (contains(l, "theme")) return themes_reply(material);
  if (contains(l, "summar")) {
    std::string s = summarize(material);
    if (!wants_json) return s;
    json::Value root = json::Value::object();
    root.set("summary", s);
    return json::write(root);
  }
  // Here the instruction itself is the question.
  return answer(instruction, material);
}

namespace {

// Content may be a plain string or an array of parts. Text parts are joined with newlines, parts
// without a text string are passed over, and any other JSON type gives an empty string.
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

// Checks the request, settles what is instruction and what is material, lets `respond` write the
// answer and wraps it as a chat completion. Malformed input comes back as a 400 reply.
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
    // Gathers the text of messages in every role, assistant turns included, for the token count
    // alone.
    prompt_all += text + "\n";
    // Assigning, not appending, makes the last message of each role win, so earlier turns of a
    // conversation do not reach the answer.
    if (role->as_string() == "system") system = text;
    else if (role->as_string() == "user") user = text;
  }
  if (user.empty() && system.empty()) return error_reply(400, "no system or user message with text");
  std::string instruction = system, material = user;
  // With a system message the two roles are used as they are. Without one, "Summarize this.\n\nWe
  // met on Monday." splits into instruction and material at the first blank line. A prompt with no
  // blank line serves as both.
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
  // This is 32-bit FNV-1a: xor the byte in, then multiply. The unsigned type makes the overflow
  // wrap as intended, and reading bytes as unsigned char keeps those above 127 from being
  // sign-extended.
  for (unsigned char c : content) h = (h ^ c) * 16777619u;
  char id[32];
  // The prefix takes 9 characters, the hash 8 and the terminator 1, so 18 of the 32 bytes are
  // used.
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
  // A fixed value instead of the clock, so that equal requests give identical bodies.
  root.set("created", 0);
  root.set("model", model);
  root.set("choices", std::move(choices));
  root.set("usage", std::move(usage));
  return {true, json::write(root), 200};
}

}  // namespace standin_llm
