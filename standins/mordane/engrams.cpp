// One subcommand, kept whole: every memory task below speaks through its one engine session and counts its usage there.
// `mordane engrams`: one memory task on standard input, its reply form on standard output. Each
// task becomes one or more chat-completions requests to the engine the environment selects:
//   QUORVANE_BURSTCELL_BACKEND "tvrn4b"      → QUORVANE_TVRN4B_URL (the on-device engine)
//   QUORVANE_BURSTCELL_BACKEND "self_hosted" → QUORVANE_SELF_HOSTED_URL
// with QUORVANE_LLM_MODEL as the model. Failures print {"error":"…"} and exit 1. The replies carry
// "model", "prompt_tokens", "completion_tokens" and "total_tokens" summed over the requests.
// Both programs carry it: the front (`mordane`) answers a task itself when the engine is on this
// machine, mordane-full any other; engine.h says how each reaches the engine.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "front_matter.h"
#include "fs/fs.h"
#include "json/reader.h"
#include "json/value.h"
#include "json/writer.h"
#include "engine.h"
#include "net/loopback.h"
#include "answers.h"
#include "standin_llm.h"
#include "subcommands.h"
#include "text/ascii.h"
#include "text/lines.h"
#include "text/named_days.h"

namespace mordane {
namespace {

struct Engine {
  std::string base;  // without a trailing "/"
  std::string model;
};

std::expected<Engine, std::string> select_engine() {
  const std::string backend = env("QUORVANE_BURSTCELL_BACKEND").value_or("");
  const char* variable = nullptr;
  if (backend == "tvrn4b") variable = "QUORVANE_TVRN4B_URL";
  else if (backend == "self_hosted") variable = "QUORVANE_SELF_HOSTED_URL";
  else
    return std::unexpected(fmt::format("TransportError: backend \"{}\" is not available to this sidecar", backend));
  std::string url = env(variable).value_or("");
  while (!url.empty() && url.back() == '/') url.pop_back();
  if (url.empty())
    return std::unexpected(fmt::format("TransportError: {} not set: the {} engine is not running", variable, backend));
  if (url.ends_with("/v1")) url.resize(url.size() - 3);
  std::string model = env("QUORVANE_LLM_MODEL").value_or("");
  if (model.empty()) model = backend;
  return Engine{url, model};
}

std::string chat_url(const Engine& e) { return e.base + "/v1/chat/completions"; }

struct Usage {
  std::string model;
  std::uint64_t prompt = 0, completion = 0;
  void into(json::Value& reply) const {
    reply.set("model", model.empty() ? "unknown" : model);
    reply.set("prompt_tokens", prompt);
    reply.set("completion_tokens", completion);
    reply.set("total_tokens", prompt + completion);
  }
};

std::uint64_t count_of(const json::Value* usage, std::string_view key) {
  if (!usage) return 0;
  const auto* v = usage->find(key);
  return v && v->kind() == json::Kind::UInt ? v->as_uint() : 0;
}

class Session {
 public:
  explicit Session(Engine e) : engine_(std::move(e)) {}

  // The assistant's text for one system instruction and one user message.
  std::expected<std::string, std::string> chat(std::string_view system, std::string_view user, int max_tokens = 0) {
    json::Value messages = json::Value::array();
    json::Value sys = json::Value::object();
    sys.set("role", "system");
    sys.set("content", system);
    messages.push(std::move(sys));
    json::Value usr = json::Value::object();
    usr.set("role", "user");
    usr.set("content", user);
    messages.push(std::move(usr));
    json::Value body = json::Value::object();
    body.set("model", engine_.model);
    body.set("messages", std::move(messages));
    body.set("temperature", 0);
    if (max_tokens > 0) body.set("max_tokens", max_tokens);

    auto r = engine_post(chat_url(engine_), json::write(body));
    if (!r.outcome.ok())
      return std::unexpected(fmt::format("TransportError: engine request failed (curl {}): {}", r.outcome.curl_code,
                                         r.outcome.message));
    auto parsed = json::parse(r.body);
    if (r.outcome.reply_code != 200) {
      std::string detail = r.body.substr(0, 200);
      if (parsed)
        if (const auto* e = parsed->find("error"))
          if (const auto* m = e->is_object() ? e->find("message") : e; m && m->is_string()) detail = m->as_string();
      return std::unexpected(fmt::format("TransportError: engine answered HTTP {}: {}", r.outcome.reply_code, detail));
    }
    if (!parsed) return std::unexpected("ParseFailed: engine reply is not JSON: " + parsed.error().text());
    const auto* choices = parsed->find("choices");
    const json::Value* content = nullptr;
    if (choices && choices->is_array() && !choices->as_array().empty())
      if (const auto* msg = choices->as_array()[0].find("message")) content = msg->find("content");
    if (!content || !content->is_string()) return std::unexpected(std::string("ParseFailed: engine reply has no message content"));
    const auto* usage = parsed->find("usage");
    usage_.prompt += count_of(usage, "prompt_tokens");
    usage_.completion += count_of(usage, "completion_tokens");
    if (const auto* m = parsed->find("model"); m && m->is_string()) usage_.model = m->as_string();
    else if (usage_.model.empty()) usage_.model = engine_.model;
    return content->as_string();
  }

  const Usage& usage() const { return usage_; }

 private:
  Engine engine_;
  Usage usage_;
};

std::string str(const json::Value& o, std::string_view key) {
  const auto* v = o.find(key);
  return v && v->is_string() ? v->as_string() : std::string();
}

// A model's JSON answer, bare or inside a fenced block.
std::optional<json::Value> json_answer(std::string_view content) {
  std::string_view t = content;
  if (auto fence = t.find("```"); fence != std::string_view::npos) {
    auto start = t.find('\n', fence);
    auto end = start == std::string_view::npos ? start : t.find("```", start);
    if (end != std::string_view::npos) t = t.substr(start + 1, end - start - 1);
  }
  auto v = json::parse(t);
  if (!v) return std::nullopt;
  return std::move(*v);
}

std::string trimmed(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

// A safe single path component for a page name: lower-case ASCII letters, digits and "-".
std::string slug_of(std::string_view name) {
  std::string out;
  for (unsigned char c : name) {
    if (std::isalnum(c)) out += static_cast<char>(std::tolower(c));
    else if (!out.empty() && out.back() != '-') out += '-';
  }
  while (!out.empty() && out.back() == '-') out.pop_back();
  return out;
}

using Reply = std::expected<std::string, std::string>;  // what to print, or the error text

constexpr std::string_view kSummarize = "Summarize the text.";
constexpr std::string_view kTodos = "Extract the action items (to-dos) as JSON.";
constexpr std::string_view kEntities = "List the named entities (people, organizations, products) as JSON.";
constexpr std::string_view kAnswerThemes =
    "Answer the question from the excerpts as JSON themes: a headline naming what is asked about, a body quoting "
    "the one to three excerpts that answer it with their speakers (the newest meeting first when meetings "
    "disagree, saying what it replaced), and citations quoting each excerpt the body uses. No theme when no "
    "excerpt answers the question.";

Reply raptor_summarize(Session& s, const json::Value& task) {
  auto content = s.chat(kSummarize, str(task, "passages"));
  if (!content) return std::unexpected(content.error());
  json::Value reply = json::Value::object();
  reply.set("summary", trimmed(*content));
  s.usage().into(reply);
  return json::write(reply);
}

Reply theme_dedup(Session& s, const json::Value& task) {
  auto content = s.chat("Summarize the two summaries as one.", str(task, "summary_a") + "\n\n" + str(task, "summary_b"));
  if (!content) return std::unexpected(content.error());
  return trimmed(*content);
}

Reply reconcile(Session& s, const json::Value& task) {
  std::string material = fmt::format("Engram: {}\n\n{}\n\nTranscripts:\n{}", str(task, "engram_name"),
                                     str(task, "engram_body"), str(task, "transcripts"));
  auto content = s.chat(str(task, "instruction"), material);
  if (!content) return std::unexpected(content.error());
  // The reply form is a bare array of contradictions; an answer that is none means none found.
  auto v = json_answer(*content);
  if (v && v->is_array()) return json::write(*v);
  return std::string("[]");
}

// The memory's folder, as the app keeps it: $QUORVANE_MEMORY_ROOT, else ~/Quorvane/memory.
std::filesystem::path memory_folder() {
  if (auto v = env("QUORVANE_MEMORY_ROOT"); v && !v->empty()) return *v;
  return std::filesystem::path(env("HOME").value_or("")) / "Quorvane" / "memory";
}

// A front-matter value without its quotes.
std::string unquoted(std::string v) {
  v = trimmed(v);
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) v = v.substr(1, v.size() - 2);
  return v;
}

// The names the library knows: the speakers of this transcript and of every meeting's meta.md,
// and the person pages of the memory with their aliases. Generic labels are nobody's name.
std::vector<std::string> library_names(std::string_view transcript) {
  std::vector<std::string> out;
  auto add = [&](std::string n) {
    n = unquoted(std::move(n));
    if (n.empty() || n.size() > 80 || text::ascii_lower(n).starts_with("speaker") || text::ascii_lower(n) == "unknown") return;
    if (std::find(out.begin(), out.end(), n) == out.end()) out.push_back(std::move(n));
  };
  for (const auto& t : standin_llm::turns(transcript)) add(t.speaker);
  std::error_code ec;
  std::size_t seen = 0;
  if (auto root = env("QUORVANE_MEETING_ROOT"); root && !root->empty())
    for (std::filesystem::directory_iterator it(*root, ec), end; !ec && it != end && seen < 2000; it.increment(ec), ++seen) {
      auto meta = fs::read_file(it->path() / "meta.md");
      if (!meta) continue;
      std::string_view rest = *meta;
      for (auto at = rest.find("display_name:"); at != std::string_view::npos; at = rest.find("display_name:", at + 1))
        add(std::string(rest.substr(at + 13, rest.find('\n', at) - at - 13)));
    }
  seen = 0;
  for (std::filesystem::directory_iterator it(memory_folder() / "person", ec), end; !ec && it != end && seen < 2000;
       it.increment(ec), ++seen) {
    auto page = fs::read_file(it->path());
    if (!page || !page->starts_with("---\n")) continue;
    const std::string_view fm = std::string_view(*page).substr(0, page->find("\n---", 3));
    if (auto n = front_matter_entry(fm, "name")) add(n->substr(std::min(n->size(), n->find(':') + 1)));
    if (auto a = front_matter_entry(fm, "aliases")) {
      // "aliases: Bobby" or a block of "- Bobby" lines
      std::string_view v = std::string_view(*a).substr(std::min(a->size(), a->find(':') + 1));
      while (!v.empty()) {
        auto nl = v.find('\n');
        std::string item = trimmed(v.substr(0, nl));
        if (item.starts_with("- ")) item = item.substr(2);
        if (item != "[]") add(item);
        if (nl == std::string_view::npos) break;
        v.remove_prefix(nl + 1);
      }
    }
  }
  return out;
}

// The units of the other meetings in the library (at most the first 500 folders), for the
// subjects that recur across meetings.
std::vector<standin_llm::Unit> other_meetings_units(const std::string& id) {
  std::vector<standin_llm::Unit> out;
  auto root = env("QUORVANE_MEETING_ROOT");
  if (!root || root->empty()) return out;
  std::error_code ec;
  std::size_t seen = 0;
  for (std::filesystem::directory_iterator it(*root, ec), end; !ec && it != end && seen < 500; it.increment(ec), ++seen) {
    if (it->path().filename().string() == id) continue;
    auto t = fs::read_file(it->path() / "transcript.md");
    if (!t) continue;
    auto u = standin_llm::transcript_units(std::string_view(*t).substr(0, 200000), it->path().filename().string());
    out.insert(out.end(), std::make_move_iterator(u.begin()), std::make_move_iterator(u.end()));
  }
  return out;
}

Reply entity_extract(Session& s, const json::Value& task) {
  const std::string transcript = str(task, "transcript");
  std::string known;
  for (const auto& n : library_names(transcript)) known += (known.empty() ? "" : "; ") + n;
  auto content = s.chat(std::string(kEntities) + (known.empty() ? "" : "\nKnown names: " + known), transcript);
  if (!content) return std::unexpected(content.error());
  json::Value reply = json::Value::object();
  json::Value entities = json::Value::array();
  json::Value warnings = json::Value::array();
  auto v = json_answer(*content);
  const json::Value* list = v ? v->find("entities") : nullptr;
  if (list && list->is_array()) entities = *list;
  else warnings.push("engine answer held no entity list");
  reply.set("entities", std::move(entities));
  reply.set("warnings", std::move(warnings));
  s.usage().into(reply);
  return json::write(reply);
}

struct ExcerptLine {
  std::string meeting_id;
  std::optional<double> ts_start, ts_end;
  std::string text;
};

// "[meeting:<id>] text" or "[meeting:<id> [<s>s-<e>s]] text".
std::vector<ExcerptLine> excerpt_lines(std::string_view prompt) {
  std::vector<ExcerptLine> out;
  auto start = prompt.find("Meeting excerpts:\n");
  if (start == std::string_view::npos) return out;
  std::string_view rest = prompt.substr(start + 18);
  if (auto end = rest.find("\n\nProduce the JSON synthesis."); end != std::string_view::npos) rest = rest.substr(0, end);
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (!line.starts_with("[meeting:")) continue;
    ExcerptLine e;
    std::string_view body = line.substr(9);
    auto close = body.find("] ");
    auto range = body.find(" [");
    if (range != std::string_view::npos && (close == std::string_view::npos || range < close)) {
      e.meeting_id = body.substr(0, range);
      double a = 0, b = 0;
      if (std::sscanf(std::string(body.substr(range + 2)).c_str(), "%lfs-%lfs", &a, &b) == 2) {
        e.ts_start = a;
        e.ts_end = b;
      }
      close = body.find("]] ", range);
      if (close == std::string_view::npos) continue;
      e.text = body.substr(close + 3);
    } else {
      if (close == std::string_view::npos) continue;
      e.meeting_id = body.substr(0, close);
      e.text = body.substr(close + 2);
    }
    out.push_back(std::move(e));
  }
  return out;
}

// A meeting's transcript and day, read from the meetings root the app names; none when the id is
// not a plain folder name or the files are not there.
struct MeetingText {
  std::string transcript, date;
  std::optional<double> duration;  // seconds of the recording
};
std::optional<MeetingText> meeting_text(const std::string& id) {
  const std::string root = env("QUORVANE_MEETING_ROOT").value_or("");
  if (root.empty() || !fs::check_component(id)) return std::nullopt;  // the id comes from the prompt
  const std::filesystem::path folder = std::filesystem::path(root) / id;
  auto transcript = fs::read_file(folder / "transcript.md");
  if (!transcript) return std::nullopt;
  MeetingText m{*transcript, {}, {}};
  if (auto meta = fs::read_file(folder / "meta.md"))
    if (auto d = front_matter_entry(*meta, "date")) {
      std::string v = trimmed(std::string_view(*d).substr(std::min(d->size(), d->find(':') + 1)));
      if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) v = v.substr(1, v.size() - 2);
      m.date = v;
    }
  if (auto meta = fs::read_file(folder / "meta.md"))
    if (auto d = front_matter_entry(*meta, "duration_seconds")) {
      const std::string v = trimmed(std::string_view(*d).substr(std::min(d->size(), d->find(':') + 1)));
      char* end = nullptr;
      const double secs = std::strtod(v.c_str(), &end);
      if (end != v.c_str() && secs > 0) m.duration = secs;
    }
  return m;
}

// The units the excerpts hold: each excerpt's turns as the meeting's transcript has them (with
// speaker, day and times), else the excerpt's own sentences with its meeting and time range.
std::vector<standin_llm::Unit> excerpt_units(const std::vector<ExcerptLine>& lines) {
  std::vector<standin_llm::Unit> out;
  std::map<std::string, std::optional<std::vector<standin_llm::Unit>>> meetings;
  std::set<std::pair<std::string, std::string>> seen;  // (meeting, text): a unit once
  for (const auto& l : lines) {
    auto& known = meetings[l.meeting_id];
    if (!known.has_value() && !meetings.count(l.meeting_id + "\n")) {
      meetings[l.meeting_id + "\n"];  // read once, found or not
      if (auto m = meeting_text(l.meeting_id))
        known = standin_llm::transcript_units(m->transcript, l.meeting_id, m->date, m->duration);
    }
    const std::string excerpt = text::ascii_lower(l.text);
    bool any = false;
    if (known)
      for (const auto& u : *known) {
        if (excerpt.find(text::ascii_lower(u.text)) == std::string::npos) continue;
        any = true;
        if (seen.insert({u.meeting, u.text}).second) out.push_back(u);
      }
    if (any) continue;
    for (auto& piece : standin_llm::split_speech(l.text)) {
      if (!seen.insert({l.meeting_id, piece}).second) continue;
      standin_llm::Unit u;
      u.text = std::move(piece);
      u.meeting = l.meeting_id;
      u.start = l.ts_start;
      u.end = l.ts_end;
      out.push_back(std::move(u));
    }
  }
  return out;
}

Reply recall_synthesis(Session& s, const json::Value& task) {
  const std::string prompt = str(task, "user");
  auto lines = excerpt_lines(prompt);
  std::string question;
  if (prompt.starts_with("Query: ")) question = prompt.substr(7, prompt.find('\n') - 7);
  // The day asked on, which recall states; today (UTC) when it does not.
  std::string anchor;
  if (auto at = prompt.find("\nAnchor date: "); at != std::string::npos) anchor = trimmed(prompt.substr(at + 14, prompt.find('\n', at + 1) - at - 14));
  if (anchor.empty()) anchor = civil::today_utc();
  const auto units = excerpt_units(lines);
  std::string material;
  for (const auto& u : units) material += standin_llm::unit_line(u) + "\n";
  int max_tokens = 0;
  if (const auto* m = task.find("max_tokens"); m && m->kind() == json::Kind::UInt) max_tokens = static_cast<int>(m->as_uint());
  json::Value themes = json::Value::array();
  std::map<std::string, int> meetings;
  if (!units.empty()) {
    auto content = s.chat(std::string(kAnswerThemes) + "\nQuestion: " + question + "\nAnchor date: " + anchor, material, max_tokens);
    if (!content) return std::unexpected(content.error());
    auto v = json_answer(*content);
    const json::Value* list = v ? v->find("themes") : nullptr;
    if (list && list->is_array()) {
      for (const auto& t : list->as_array()) {
        json::Value cites = json::Value::array();
        if (const auto* cs = t.find("citations"); cs && cs->is_array())
          for (const auto& c : cs->as_array()) {
            // A citation stands only for a unit that was sent: its meeting and times are the unit's.
            const std::string quote = str(c, "excerpt"), id = str(c, "meeting_id");
            const standin_llm::Unit* from = nullptr;
            for (const auto& u : units)
              if (!quote.empty() && u.text == quote && (id.empty() || u.meeting == id)) {
                from = &u;
                break;
              }
            if (!from)
              for (const auto& u : units)
                if (!quote.empty() && u.text.find(quote) != std::string::npos) {
                  from = &u;
                  break;
                }
            if (!from) continue;
            json::Value cite = json::Value::object();
            cite.set("meeting_id", from->meeting.empty() ? std::string("unknown") : from->meeting);
            cite.set("ts_start", from->start ? json::Value(*from->start) : json::Value(nullptr));
            cite.set("ts_end", from->end ? json::Value(*from->end) : json::Value(nullptr));
            cite.set("excerpt", quote);
            ++meetings[from->meeting];
            cites.push(std::move(cite));
          }
        if (cites.as_array().empty()) continue;  // a theme that cites nothing said answers nothing
        json::Value theme = json::Value::object();
        theme.set("headline", str(t, "headline"));
        theme.set("body", str(t, "body"));
        theme.set("citations", std::move(cites));
        themes.push(std::move(theme));
      }
    }
  }
  std::string pivot;
  if (auto at = prompt.find("Pivot type: "); at != std::string::npos) pivot = prompt.substr(at + 12, prompt.find('\n', at) - at - 12);
  json::Value card = json::Value::object();
  card.set("role_line", pivot.empty() ? std::string() : "Pivot: " + pivot);
  card.set("day_headline", themes.as_array().empty() ? std::string() : str(themes.as_array()[0], "headline"));
  card.set("stat_line", fmt::format("{} excerpts across {} meetings", lines.size(), meetings.size()));
  json::Value reply = json::Value::object();
  reply.set("themes", std::move(themes));
  reply.set("dossier_card", std::move(card));
  s.usage().into(reply);
  return json::write(reply);
}

// The to-dos the engine found, as check-list lines.
struct FoundTodo {
  std::string text, who, due;
  std::string line() const { return text + (due.empty() ? "" : " — due " + due); }
};
std::expected<std::vector<FoundTodo>, std::string> todos_of(Session& s, std::string_view text) {
  auto content = s.chat(kTodos, text);
  if (!content) return std::unexpected(content.error());
  std::vector<FoundTodo> out;
  auto v = json_answer(*content);
  if (const json::Value* list = v ? v->find("todos") : nullptr; list && list->is_array())
    for (const auto& t : list->as_array()) out.push_back({str(t, "text"), str(t, "assignee"), str(t, "due")});
  return out;
}

// What a speaker said: the words of their turns, one turn a line. The speaker is matched as
// written in the turn label, in any case.
std::string words_said_by(std::string_view transcript, const std::string& name) {
  std::string out;
  if (trimmed(name).empty()) return out;
  const std::string wanted = text::ascii_lower(trimmed(name));
  for (const auto& t : standin_llm::turns(transcript))
    if (text::ascii_lower(t.speaker) == wanted) out += t.text + "\n";
  return out;
}

// Whether a to-do's assignee is this person: the full name, or the first name alone, in any case.
bool assigned_to(std::string_view who, const std::string& name) {
  const std::string w = text::ascii_lower(trimmed(who)), n = text::ascii_lower(trimmed(name));
  if (w.empty() || n.empty()) return false;
  if (w == n) return true;
  const auto blank = n.find(' ');
  return blank != std::string::npos && w == n.substr(0, blank);
}

// One line of the summary for the page's front matter: its first sentence or bullet, without
// list marks, at most 200 characters (cut at a blank).
std::string excerpt_of(std::string_view summary) {
  std::string first;
  while (!summary.empty() && first.empty()) {
    auto nl = summary.find('\n');
    first = trimmed(summary.substr(0, nl));
    summary = nl == std::string_view::npos ? std::string_view{} : summary.substr(nl + 1);
    if (first.starts_with("- ") || first.starts_with("* ")) first = trimmed(std::string_view(first).substr(2));
  }
  if (first.size() <= 200) return first;
  auto cut = first.rfind(' ', 200);
  return first.substr(0, cut == std::string::npos ? 200 : cut) + "…";
}

// One topic page's update: its front matter as a topic of this meeting, its body and evidence.
json::Value topic_update(const std::string& path, const std::string& slug, const std::string& name,
                         const std::string& cluster_id, const json::Value& related, const std::string& date,
                         const std::string& id, std::string body, json::Value evidence) {
  json::Value u = json::Value::object();
  u.set("path", path);
  u.set("slug", slug);
  json::Value tfm = json::Value::object();
  tfm.set("kind", "topic");
  tfm.set("name", name);
  tfm.set("slug", slug);
  tfm.set("cluster_id", cluster_id);
  tfm.set("related_people", related);
  tfm.set("first_seen", date);
  tfm.set("last_seen", date);
  tfm.set("encoding_version", 1);
  json::Value sources = json::Value::array();
  sources.push(id);
  tfm.set("source_meetings", std::move(sources));
  tfm.set("decision_timeline", json::Value::array());
  u.set("frontmatter", std::move(tfm));
  u.set("body", std::move(body));
  u.set("field_evidence", std::move(evidence));
  return u;
}

// The meeting's own page: its front matter (its people and topics by slug) and its summary,
// decisions and action items. `related` gets the people it names, generic labels left out.
json::Value meeting_engram(const json::Value& meta, const std::string& id, const std::string& title,
                           const std::string& date, const std::string& summary, const std::string& decisions,
                           const std::string& actions, json::Value& related) {
  json::Value fm = json::Value::object();
  fm.set("kind", "meeting");
  fm.set("meeting_id", id);
  fm.set("title", title);
  fm.set("date", date);
  if (const auto* d = meta.find("duration_seconds")) fm.set("duration_seconds", *d);
  json::Value people = json::Value::array(), topics = json::Value::array();
  const json::Value* speakers = meta.find("speakers");
  const json::Value* clusters = meta.find("clusters");
  if (speakers && speakers->is_array())
    for (const auto& sp : speakers->as_array())
      if (auto slug = slug_of(str(sp, "slug")); !slug.empty()) {
        people.push(slug);
        if (!slug.starts_with("speaker")) related.push(slug);  // generic labels are nobody
      }
  if (clusters && clusters->is_array())
    for (const auto& c : clusters->as_array())
      if (auto slug = slug_of(str(c, "name")); !slug.empty()) topics.push(slug);
  fm.set("summary_excerpt", excerpt_of(summary));
  fm.set("people", people);
  fm.set("topics", topics);
  json::Value meeting = json::Value::object();
  meeting.set("frontmatter", std::move(fm));
  meeting.set("body", fmt::format("## Summary\n{}\n\n## Key decisions\n{}\n\n## Action items\n{}", trimmed(summary),
                                  decisions, actions));
  return meeting;
}

// One speaker's page update: this meeting's entry, the gist of what they said and their to-dos.
std::expected<json::Value, std::string> person_update(Session& s, const std::string& transcript, const std::string& slug,
                                                      const std::string& name, const std::vector<FoundTodo>& todos,
                                                      const std::string& entry_head, const std::string& date,
                                                      const std::string& id) {
  std::string said = words_said_by(transcript, name);
  std::string gist;
  if (!said.empty()) {
    auto g = s.chat(kSummarize, said);
    if (!g) return std::unexpected(g.error());
    gist = trimmed(*g);
  }
  std::string theirs;
  for (const auto& t : todos)
    if (assigned_to(t.who, name)) theirs += "- [ ] " + t.line() + "\n";
  const std::string path = "person/" + slug + ".md";
  std::string body = entry_head + (gist.empty() ? "Attended; said nothing on record.\n" : gist + "\n") + theirs;
  json::Value u = json::Value::object();
  u.set("path", path);
  u.set("slug", slug);
  json::Value pfm = json::Value::object();
  pfm.set("kind", "person");
  pfm.set("name", name);
  pfm.set("slug", slug);
  pfm.set("aliases", json::Value::array());
  pfm.set("first_seen", date);
  pfm.set("last_seen", date);
  pfm.set("encoding_version", 1);
  json::Value sources = json::Value::array();
  sources.push(id);
  pfm.set("source_meetings", std::move(sources));  // merged as a union into stored pages
  u.set("frontmatter", std::move(pfm));
  u.set("body", std::move(body));
  json::Value evidence = json::Value::object();
  if (!gist.empty()) {
    json::Value fe = json::Value::object();
    fe.set("quote", gist);
    evidence.set("last_seen", std::move(fe));
  }
  u.set("field_evidence", std::move(evidence));
  return u;
}

// The subjects this meeting keeps coming back to, each a page of its own listing the meeting and
// what was said about it, after the topic pages of its clusters (a slug once).
void add_said_topics(json::Value& topic_updates, const std::string& transcript, const std::string& id,
                     const std::string& date, const std::string& title, const std::string& entry_head) {
  std::set<std::string> topic_slugs;
  for (const auto& u : topic_updates.as_array()) topic_slugs.insert(str(u, "slug"));
  const auto units = standin_llm::transcript_units(transcript, id, date);
  // A person is never also a subject: the names the library knows and the persons the meeting
  // names ("John Dashwood", so neither "Dashwood" nor "John Dashwood" is a topic).
  std::vector<std::string> persons = library_names(transcript);
  for (const auto& e : standin_llm::entities(transcript, persons))
    if (e.kind == "person" && std::find(persons.begin(), persons.end(), e.name) == persons.end()) persons.push_back(e.name);
  for (const auto& t : standin_llm::topics(units, other_meetings_units(id), persons, 3, title)) {
    const std::string slug = slug_of(t.name);
    if (slug.empty() || !topic_slugs.insert(slug).second) continue;
    const std::string path = "topic/" + slug + ".md";
    std::string body = entry_head;
    for (const auto& u : t.units) body += "- " + standin_llm::quoted(u) + "\n";
    json::Value people_here = json::Value::array();
    std::set<std::string> named;
    for (const auto& x : t.units)
      if (auto p = slug_of(x.speaker); !p.empty() && !p.starts_with("speaker") && named.insert(p).second) people_here.push(p);
    json::Value evidence = json::Value::object();
    if (!t.units.empty()) {
      json::Value fe = json::Value::object();
      fe.set("quote", t.units[0].text);
      if (t.units[0].start) fe.set("ts_start", *t.units[0].start);
      if (t.units[0].end) fe.set("ts_end", *t.units[0].end);
      evidence.set("name", std::move(fe));
    }
    topic_updates.push(topic_update(path, slug, t.name, slug, people_here, date, id, std::move(body), std::move(evidence)));
  }
}

Reply engram_updates(Session& s, const json::Value& task) {
  const std::string transcript = standin_llm::without_comments(str(task, "transcript"));
  if (trimmed(transcript).empty()) return std::unexpected(std::string("EmptyTranscript"));
  const json::Value empty = json::Value::object();
  const json::Value* meta = task.find("meeting_meta");
  if (!meta || !meta->is_object()) meta = &empty;
  const std::string id = str(task, "meeting_id"), title = str(*meta, "title"), date = str(*meta, "date");

  // The meeting's own summary when the request carries one, else one made from the transcript.
  std::expected<std::string, std::string> summary = trimmed(str(task, "summary"));
  if (summary->empty()) summary = s.chat(kSummarize, transcript);
  if (!summary) return std::unexpected(summary.error());
  auto todos = todos_of(s, transcript);
  if (!todos) return std::unexpected(todos.error());
  auto decided = s.chat("What was decided or agreed?", transcript);
  if (!decided) return std::unexpected(decided.error());

  std::string actions;
  for (const auto& t : *todos) actions += "- [ ] " + t.line() + (t.who.empty() ? "" : " (" + t.who + ")") + "\n";
  if (actions.empty()) actions = "- None recorded\n";
  std::string decisions = trimmed(*decided);
  if (decisions.empty() || decisions.starts_with("The provided text does not")) decisions = "None recorded";

  json::Value related = json::Value::array();
  json::Value meeting = meeting_engram(*meta, id, title, date, *summary, decisions, actions, related);
  const json::Value* speakers = meta->find("speakers");
  const json::Value* clusters = meta->find("clusters");
  // Each page update holds this meeting's entry alone: the app keeps the other meetings' sections
  // of a stored page and puts this entry in place of the one this meeting wrote before, so an
  // echo of the stored page would land inside this meeting's section again on every encoding.
  const std::string entry_head = fmt::format("## {} — {}\n<!-- meeting: {} -->\n", date, title.empty() ? id : title, id);

  json::Value person_updates = json::Value::array();
  if (speakers && speakers->is_array())
    for (const auto& sp : speakers->as_array()) {
      const std::string slug = slug_of(str(sp, "slug")), name = str(sp, "name");
      if (slug.empty() || slug.starts_with("speaker")) continue;  // generic labels are nobody's page
      auto u = person_update(s, transcript, slug, name, *todos, entry_head, date, id);
      if (!u) return std::unexpected(u.error());
      person_updates.push(std::move(*u));
    }
  json::Value topic_updates = json::Value::array();
  if (clusters && clusters->is_array())
    for (const auto& c : clusters->as_array()) {
      const std::string slug = slug_of(str(c, "name"));
      // The folder a meeting waits in before it is sorted is no subject anyone would name.
      if (slug.empty() || slug == "unsorted" || str(c, "id") == "cl_unsorted") continue;
      const std::string path = "topic/" + slug + ".md";
      std::string body = entry_head + trimmed(*summary) + "\n";
      topic_updates.push(topic_update(path, slug, str(c, "name"), str(c, "id"), related, date, id, std::move(body),
                                      json::Value::object()));
    }

  add_said_topics(topic_updates, transcript, id, date, title, entry_head);

  json::Value reply = json::Value::object();
  reply.set("meeting_engram", std::move(meeting));
  reply.set("person_updates", std::move(person_updates));
  reply.set("topic_updates", std::move(topic_updates));
  reply.set("warnings", json::Value::array());
  s.usage().into(reply);
  return json::write(reply);
}

Reply dossier_main(Session& s, const json::Value& task) {
  const std::string body = str(task, "person_engram_body"), meetings = str(task, "meeting_summaries_text");
  json::Value reply = json::Value::object();
  if (trimmed(body).empty() && trimmed(meetings).empty()) {
    reply.set("result", nullptr);  // nothing to project from: the skip envelope
    reply.set("lint_warnings", json::Value::array());
    reply.set("model", "none");
    return json::write(reply);
  }
  // The throughline is made of sentences said: each check-list item once, without its mark, its
  // due note and its owner in brackets (a to-do listed in every meeting's section is one thing).
  std::string material;
  {
    std::set<std::string> seen;
    const std::string all = body + "\n\n" + meetings;
    for (const auto line : text::lines_of(all)) {
      std::string l = trimmed(line);
      if (l.starts_with("- [ ] ") || l.starts_with("- [x] ")) {
        l = trimmed(std::string_view(l).substr(6));
        if (const auto note = l.find(" — due "); note != std::string::npos) l = trimmed(std::string_view(l).substr(0, note));
        if (const auto open = l.rfind(" ("); open != std::string::npos && l.ends_with(")")) l = trimmed(std::string_view(l).substr(0, open));
      }
      if (!l.empty() && !l.starts_with("#") && !l.starts_with("<!--") && !seen.insert(text::ascii_lower(l)).second) continue;
      material += l + "\n";
    }
  }
  auto throughline = s.chat(kSummarize, material);
  if (!throughline) return std::unexpected(throughline.error());
  auto todos = todos_of(s, meetings);
  if (!todos) return std::unexpected(todos.error());
  json::Value ids = json::Value::array();
  if (const auto* m = task.find("source_meeting_ids"); m && m->is_array()) ids = *m;
  json::Value in_flight = json::Value::array();
  // The person's own items only: the meetings' other to-dos belong to their owners' dossiers.
  const std::string person = str(task, "person_slug");
  auto theirs = [&](const std::string& who) {
    const std::string owner = slug_of(who);
    return !owner.empty() && (owner == person || person.starts_with(owner + "-"));
  };
  // An action item of the summaries ends with its owner in brackets, "(Ana Lima)": a to-do the
  // engine found without a name ("I will send …") is that line's owner's.
  auto owner_in_summaries = [&](const std::string& text) -> std::string {
    const std::string wanted = trimmed(text);
    if (wanted.empty()) return {};
    for (const auto line : text::lines_of(meetings)) {
      const std::string l = trimmed(line);
      if (!l.starts_with("- [") || l.find(wanted) == std::string::npos || !l.ends_with(")")) continue;
      if (const auto open = l.rfind('('); open != std::string::npos) return trimmed(l.substr(open + 1, l.size() - open - 2));
    }
    return {};
  };
  // The meeting a to-do was said in: the summaries' block ("=== Meeting: <id> — …") holding it.
  auto meeting_of = [&](const std::string& text) -> json::Value {
    const auto at = text.empty() ? std::string::npos : meetings.find(text);
    const auto head = at == std::string::npos ? std::string::npos : meetings.rfind("=== Meeting: ", at);
    if (head == std::string::npos) return ids;
    const auto from = head + 13, end = meetings.find(" — ", from);
    if (end == std::string::npos || end > at) return ids;
    json::Value one = json::Value::array();
    one.push(meetings.substr(from, end - from));
    return one;
  };
  for (auto [text, who, due] : *todos) {
    // The owner the summaries name in full ("(Tom Berg)") for a to-do that names them by first
    // name ("Tom will call …") or not at all ("I will send …").
    const std::string listed = owner_in_summaries(text);
    if (trimmed(who).empty() || (!listed.empty() && assigned_to(who, listed))) who = listed.empty() ? who : listed;
    if (!person.empty() && !theirs(who)) continue;
    const json::Value said_in = meeting_of(text);
    // The item as said: without the check-list mark, its due note and its owner in brackets.
    std::string said = trimmed(text);
    if (said.starts_with("- [ ] ") || said.starts_with("- [x] ")) said = trimmed(std::string_view(said).substr(6));
    if (const auto open = said.rfind(" ("); open != std::string::npos && said.ends_with(")")) said = trimmed(std::string_view(said).substr(0, open));
    if (const auto note = said.find(" — due "); note != std::string::npos) said = trimmed(std::string_view(said).substr(0, note));
    json::Value card = json::Value::object();
    card.set("owner", who);
    card.set("text", said);
    card.set("due", due);  // the time phrase as said
    card.set("source_meeting_ids", said_in);
    in_flight.push(std::move(card));
  }
  json::Value stand = json::Value::object();
  stand.set("consensus", json::Value::array());
  stand.set("conflicts", json::Value::array());
  stand.set("achievements", json::Value::array());
  stand.set("in_flight", std::move(in_flight));
  json::Value result = json::Value::object();
  result.set("throughline", trimmed(*throughline));
  result.set("stand", std::move(stand));
  reply.set("result", std::move(result));
  reply.set("lint_warnings", json::Value::array());
  reply.set("model", s.usage().model.empty() ? "unknown" : s.usage().model);
  return json::write(reply);
}

Reply dossier_golden(Session& s, const json::Value& task) {
  const json::Value* candidates = task.find("candidates");
  json::Value lines = json::Value::array();
  if (candidates && candidates->is_array() && !candidates->as_array().empty()) {
    std::string material;
    for (const auto& c : candidates->as_array()) material += str(c, "verbatim_text") + "\n";
    auto picked = s.chat(kSummarize, material);
    if (!picked) return std::unexpected(picked.error());
    for (const auto& c : candidates->as_array()) {
      const std::string quote = str(c, "verbatim_text");
      if (quote.empty() || picked->find(quote) == std::string::npos) continue;
      double ts = 0;
      if (const auto* t = c.find("ts_start"); t && t->is_number()) ts = t->number();
      json::Value g = json::Value::object();
      g.set("quote", quote);
      g.set("stamp", fmt::format("{} · {:02}:{:02}", str(c, "meeting_title"), static_cast<int>(ts) / 60, static_cast<int>(ts) % 60));
      g.set("why", "Among the lines that carry the most of what this person talks about");
      lines.push(std::move(g));
    }
  }
  json::Value reply = json::Value::object();
  reply.set("resolved_golden_lines", std::move(lines));
  return json::write(reply);
}

}  // namespace

bool engrams_engine_is_local() {
  auto engine = select_engine();
  return !engine || net::loopback::parse_url(chat_url(*engine)).has_value();
}

namespace {

// One task's reply through a session of its own, so its usage counts are its own.
Reply answer_task(const Engine& engine, const json::Value& task) {
  Session session(engine);
  const std::string name = str(task, "task");
  if (name == "raptor_summarize") return raptor_summarize(session, task);
  if (name == "theme_dedup_reconcile") return theme_dedup(session, task);
  if (name == "reconcile") return reconcile(session, task);
  if (name == "entity_extract") return entity_extract(session, task);
  if (name == "recall_synthesis") return recall_synthesis(session, task);
  if (name == "project_dossier_main") return dossier_main(session, task);
  if (name == "project_dossier_golden") return dossier_golden(session, task);
  if (!task.find("task")) return engram_updates(session, task);
  return std::unexpected(fmt::format("ParseFailed: unknown task \"{}\"", name));
}

// Many tasks, one a line on stdin, each answered on its own line, in order, as {"reply": text}
// or {"error": text}: a summary tree of thousands of themes costs one start of this sidecar
// rather than one a theme. A line that is no task object fails alone.
int run_engrams_batch() {
  Faults faults("ENGRAMS");
  const std::string input = read_stdin();
  faults.before_answer();
  auto engine = select_engine();
  std::string out;
  for (std::string_view line : text::lines_of(input)) {
    if (line.find_first_not_of(" \t\r") == std::string_view::npos) continue;
    Reply reply;
    auto task = json::parse(line);
    if (!task || !task->is_object())
      reply = std::unexpected("ParseFailed: task is not a JSON object" + (task ? std::string() : ": " + task.error().text()));
    else if (!engine)
      reply = std::unexpected(engine.error());
    else
      reply = answer_task(*engine, *task);
    json::Value row = json::Value::object();
    if (reply) row.set("reply", *reply);
    else row.set("error", reply.error());
    out += json::write(row);
    out += '\n';
  }
  if (!out.empty()) out.pop_back();  // answer() ends the output with its own newline
  return faults.answer(out, 0);
}

}  // namespace

int run_engrams(const std::vector<std::string>& args) {
  if (args.size() == 2 && args[1] == "--batch") return run_engrams_batch();
  Faults faults("ENGRAMS");
  const std::string input = read_stdin();
  faults.before_answer();
  auto task = json::parse(input);
  if (!task || !task->is_object())
    return faults.answer(json_error("ParseFailed: task is not a JSON object" + (task ? std::string() : ": " + task.error().text())), 1);
  auto engine = select_engine();
  if (!engine) return faults.answer(json_error(engine.error()), 1);
  Reply reply = answer_task(*engine, *task);
  if (!reply) return faults.answer(json_error(reply.error()), 1);
  return faults.answer(*reply, 0);
}

}  // namespace mordane
