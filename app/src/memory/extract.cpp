/*
 * Asks a language model, through a mordane child process, for the entities and page updates a
 * transcript holds. The two extraction functions build a JSON request, send it through an
 * LlmClient and read the reply leniently: most missing or mistyped fields become empty values,
 * while a reply that is not JSON or carries an error becomes an ExtractError. SubprocessLlmClient
 * starts one child per task, or one for a whole batch with single calls to fall back on. The state
 * shared between calls is the atomic time limit.
 */
#include "memory/extract.h"

#include <atomic>
#include <charconv>

#include <fmt/format.h>
#include <utf8proc.h>

#include "json/reader.h"
#include "json/writer.h"
#include "log/log.h"
#include "memory/embedder.h"
#include "proc/proc.h"
#include "pipeline/sidecars.h"
#include "storage/user_config.h"
#include "text/ascii.h"
#include "text/lines.h"
#include "text/text.h"
#include "tvrn_llm/tvrn_llm.h"

namespace memory::extract {
namespace {

constexpr std::string_view kExtractTarget = "quorvane::memory::extract";

// Held in milliseconds and atomic, so one thread may change the limit while another is starting a
// child.
std::atomic<std::int64_t> g_extract_limit_ms{30 * 60 * 1000};

ExtractError extract_transport(std::string text) { return {ExtractError::Kind::TransportError, std::move(text)}; }
ExtractError parse_failed(std::string text) { return {ExtractError::Kind::ParseFailed, std::move(text)}; }

// The run of decimal digits ending right before the first `marker`; 0 when there is none or it
// does not fit.
std::uint64_t count_before(std::string_view text, std::string_view marker) {
  // For "TooManyTouchedEngrams: 31 persons, 4 topics" and the marker " persons", the scan walks
  // back from the marker over 31, stops at the space and gives 31.
  auto at = text.find(marker);
  if (at == std::string_view::npos) return 0;
  std::size_t begin = at;
  while (begin > 0 && text[begin - 1] >= '0' && text[begin - 1] <= '9') --begin;
  if (begin == at) return 0;
  std::uint64_t n = 0;
  auto [p, ec] = std::from_chars(text.data() + begin, text.data() + at, n);
  if (ec != std::errc() || p != text.data() + at) return 0;
  return n;
}

// The view points into the JSON value, so it must not outlive it; callers that keep the text copy
// it into a std::string.
std::string_view str_or_empty(const json::Value& o, std::string_view key) {
  const auto* v = o.find(key);
  return v && v->is_string() ? std::string_view(v->as_string()) : std::string_view();
}

std::uint32_t count_of(const json::Value& o, std::string_view key) {
  const auto* v = o.find(key);
  // Non-negative integers only; a count beyond 32 bits is held at the top of the range.
  if (!v || v->kind() != json::Kind::UInt) return 0;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(v->as_uint(), UINT32_MAX));
}

std::vector<std::string> warnings_of(const json::Value& o) {
  std::vector<std::string> out;
  if (const auto* w = o.find("warnings"); w && w->is_array())
    for (const auto& x : w->as_array())
      if (x.is_string()) out.push_back(x.as_string());
  return out;
}

// What every reply of the engine says beside its answer: its warnings, the model and the tokens
// it spent (an answer missing them has none, from "unknown").
template <class Answer>
void read_reply_usage(const json::Value& reply, Answer& out) {
  out.warnings = warnings_of(reply);
  const auto* model = reply.find("model");
  out.model = model && model->is_string() ? model->as_string() : "unknown";
  out.prompt_tokens = count_of(reply, "prompt_tokens");
  out.completion_tokens = count_of(reply, "completion_tokens");
  out.total_tokens = count_of(reply, "total_tokens");
}

bool blank(std::string_view s) { return text::trim(s).empty(); }

std::optional<double> number_of(const json::Value& o, std::string_view key) {
  const auto* v = o.find(key);
  if (!v || !v->is_number()) return std::nullopt;
  return v->number();
}

// An update that lacks parts still gives an entry, with empty strings and an empty front-matter
// object, so the list keeps the length and order of the reply.
EngramUpdate read_update(const json::Value& u) {
  EngramUpdate out;
  out.path = std::string(str_or_empty(u, "path"));
  out.slug = std::string(str_or_empty(u, "slug"));
  if (const auto* fm = u.find("frontmatter")) out.frontmatter = *fm;
  out.body = std::string(str_or_empty(u, "body"));
  if (const auto* fe = u.find("field_evidence"); fe && fe->is_object())
    for (const auto& [field, ev] : fe->as_object()) {
      FieldEvidence e;
      e.quote = std::string(str_or_empty(ev, "quote"));
      // A time that is missing or not a number stays unset, which keeps it apart from a real 0.
      e.ts_start = number_of(ev, "ts_start");
      e.ts_end = number_of(ev, "ts_end");
      out.field_evidence[field] = std::move(e);
    }
  return out;
}

std::vector<EngramUpdate> read_updates(const json::Value& reply, std::string_view key) {
  std::vector<EngramUpdate> out;
  if (const auto* list = reply.find(key); list && list->is_array())
    for (const auto& u : list->as_array()) out.push_back(read_update(u));
  return out;
}

// Works byte by byte, so "Growth_Plan  X" becomes "growth-plan--x": two separators in a row give
// two dashes, unlike in entity_slug.
std::string cluster_name_for_request(std::string_view name) {
  std::string out(name);
  for (auto& c : out) {
    c = text::ascii_lower(c);
    if (c == '_' || c == ' ') c = '-';
  }
  return out;
}

}  // namespace

// Each text starts with the name of its kind, the same names classify_error looks for, so keep the
// two in step.
std::string ExtractError::display() const {
  switch (kind) {
    case Kind::EmptyTranscript: return "EmptyTranscript";
    case Kind::TooManyTouchedEngrams: return fmt::format("TooManyTouchedEngrams: {} persons, {} topics", persons, topics);
    case Kind::ParseFailed: return "ParseFailed: " + text;
    case Kind::TransportError: return "TransportError: " + text;
    case Kind::ScriptMissing: return "ScriptMissing: " + text;
  }
  return text;
}

// Reaches children started afterwards; a run under way keeps the limit it was given.
void set_child_time_limit(std::chrono::milliseconds limit) { g_extract_limit_ms = limit.count(); }
std::chrono::milliseconds child_time_limit() { return std::chrono::milliseconds(g_extract_limit_ms.load()); }

// Goes by the first words only, and whatever it does not know becomes a TransportError with its
// text kept. "ParseFailed: ParseFailed: bad" is stored as "bad", so display() gives "ParseFailed:
// bad".
ExtractError classify_error(std::string_view text) {
  if (text.starts_with("EmptyTranscript")) return {ExtractError::Kind::EmptyTranscript, ""};
  if (text.starts_with("TooManyTouchedEngrams"))
    return {ExtractError::Kind::TooManyTouchedEngrams, "", count_before(text, " persons"), count_before(text, " topics")};
  // A sidecar that names the kind itself ("TransportError: …") has it named once: the display
  // text puts the kind in front again.
  auto without = [](std::string_view t, std::string_view kind) {
    while (t.starts_with(kind) && t.substr(kind.size()).starts_with(": ")) t.remove_prefix(kind.size() + 2);
    return std::string(t);
  };
  if (text.starts_with("ParseFailed")) return parse_failed(without(text, "ParseFailed"));
  return extract_transport(without(text, "TransportError"));
}

std::expected<SubprocessLlmClient, ExtractError> SubprocessLlmClient::create() {
  // The binary is looked up once, here; the client keeps that path for its life, while the
  // configuration is loaded again for each run.
  auto mordane = ::storage::sidecars::find_mordane();
  if (!mordane)
    return std::unexpected(ExtractError{ExtractError::Kind::ScriptMissing, std::string(::storage::sidecars::kMordaneNotFound)});
  return SubprocessLlmClient(std::move(*mordane));
}

std::expected<std::string, ExtractError> SubprocessLlmClient::call(std::string_view task_json) const {
  // Read afresh on every call, so a change of engine in the settings applies to the next task.
  const auto config = ::storage::user_config::load();
  (void)tvrn_llm::preflight(config);
  ::storage::sidecars::MordaneRun run{.args = {"engrams"}, .input = std::string(task_json), .env = config.llm_env(),
                                      .limit = child_time_limit(), .program = path_};
  // The sidecar reads who said a recalled excerpt, and on which day, from the meeting's files.
  run.env.push_back(::storage::sidecars::meeting_root_env());
  auto r = ::storage::sidecars::run_mordane(run);
  if (!r) return std::unexpected(extract_transport("spawn mordane engrams: " + ::storage::sidecars::start_reason(r.error())));
  // Tested before the exit state, since a child killed for being late would otherwise be reported
  // as one that ended by a signal.
  if (r->timed_out)
    return std::unexpected(extract_transport(fmt::format("wait mordane engrams: no reply within the time limit of {} s; child killed",
                                                 child_time_limit().count() / 1000.0)));
  std::string out = text::lossy_utf8(r->out);
  // Success is judged by the exit state alone. A reply with an "error" key and exit code 0 is
  // returned as text, and the extraction functions look for that key themselves.
  if (r->exit_code == 0 && r->signal == 0) return out;
  // A failed child may still have printed {"error": "..."}. That text is preferred to stderr
  // because it can name the kind of error.
  if (auto v = json::parse(out); v && v->is_object())
    if (const auto* e = v->find("error"); e && e->is_string()) return std::unexpected(classify_error(e->as_string()));
  // An exit code 1 reads "Some(1)"; a child ended by a signal has no code and reads "None".
  const std::string code = r->signal != 0 ? std::string("None") : fmt::format("Some({})", r->exit_code);
  return std::unexpected(extract_transport(fmt::format("mordane engrams exited {}; stderr: {}", code, text::lossy_utf8(r->err))));
}

std::vector<std::expected<std::string, ExtractError>> LlmClient::call_many(const std::vector<std::string>& tasks) const {
  std::vector<std::expected<std::string, ExtractError>> out;
  out.reserve(tasks.size());
  for (const auto& t : tasks) out.push_back(call(t));
  return out;
}

std::vector<std::expected<std::string, ExtractError>> SubprocessLlmClient::call_many(const std::vector<std::string>& tasks) const {
  // With no task or a single one a batch saves no start, so the plain way is taken.
  if (tasks.size() < 2) return LlmClient::call_many(tasks);
  const auto config = ::storage::user_config::load();
  (void)tvrn_llm::preflight(config);
  std::string input;
  for (const auto& t : tasks) {
    // A task of several lines would not keep its place in the batch.
    if (t.find('\n') != std::string::npos) return LlmClient::call_many(tasks);
    // One task a line: the newline is the only thing that separates tasks in the child's input.
    input += t;
    input += '\n';
  }
  ::storage::sidecars::MordaneRun run{.args = {"engrams", "--batch"}, .input = std::move(input), .env = config.llm_env(),
                                      .limit = child_time_limit(), .program = path_};
  run.env.push_back(::storage::sidecars::meeting_root_env());
  auto r = ::storage::sidecars::run_mordane(run);
  std::vector<std::expected<std::string, ExtractError>> out;
  // Answers are read only after an orderly exit within the limit; otherwise out stays empty and
  // the fallback below runs.
  if (r && !r->timed_out && r->exit_code == 0 && r->signal == 0) {
    for (std::string_view line : text::lines_of(r->out)) {
      auto v = json::parse(text::lossy_utf8(line));
      // Answers are matched to tasks by position alone, so the first line that cannot be read ends
      // the reading. The count then falls short or the extra line is ignored, and the size test
      // below decides.
      if (!v || !v->is_object()) break;
      // "reply" is a string holding the reply's JSON text, so each entry has the same form as what
      // call returns. An "error" line fills its task's place too and is not tried again.
      if (const auto* reply = v->find("reply"); reply && reply->is_string()) out.emplace_back(reply->as_string());
      else if (const auto* e = v->find("error"); e && e->is_string()) out.emplace_back(std::unexpected(classify_error(e->as_string())));
      else break;
    }
    // Exactly one answer a task is needed; with more or fewer there is no telling which answer
    // belongs to which task.
    if (out.size() == tasks.size()) return out;
  }
  // Partial answers are dropped and all tasks are sent again. Three tasks may thus wait up to four
  // time limits: one for the batch and one for each call.
  logging::warn(kExtractTarget, "engrams batch did not answer every task; calling them one at a time",
                {{"tasks", tasks.size()}, {"answered", out.size()},
                 {"error", !r ? ::storage::sidecars::start_reason(r.error()) : r->timed_out ? std::string("time limit") : text::lossy_utf8(r->err)}});
  return LlmClient::call_many(tasks);
}

// ---- extraction ----

std::expected<EntityExtraction, ExtractError> extract_entities(std::string_view transcript, std::string_view meeting_id,
                                                               std::string_view meeting_title,
                                                               std::string_view meeting_date, const LlmClient& client) {
  // A blank transcript is a success with no entities and the model "none", and the client is not
  // called; extract_engram_updates answers the same input with an error.
  if (blank(transcript)) {
    EntityExtraction none;
    none.model = "none";
    return none;
  }
  json::Value req = json::Value::object();
  req.set("task", "entity_extract");
  req.set("transcript", transcript);
  req.set("meeting_id", meeting_id);
  req.set("meeting_title", meeting_title);
  req.set("meeting_date", meeting_date);
  auto reply = client.call(json::write(req));
  if (!reply) return std::unexpected(reply.error());
  auto v = json::parse(*reply);
  if (!v)
    return std::unexpected(parse_failed(
        fmt::format("entity_extract JSON: {} | raw: {}", v.error().text(), embedder::first_chars(*reply, 200))));
  // An error inside a reply is reported as a TransportError whatever it names; unlike
  // extract_engram_updates, this request does not classify it.
  if (const auto* e = v->find("error"); e && e->is_string())
    return std::unexpected(extract_transport("entity_extract python: " + e->as_string()));
  EntityExtraction out;
  if (const auto* list = v->find("entities"); list && list->is_array())
    for (const auto& e : list->as_array()) {
      std::string name(str_or_empty(e, "name"));
      const auto* kind = e.find("kind");
      // Entities without a name or with a kind other than the three below are left out, and no
      // warning is added for them.
      if (name.empty() || !kind || !kind->is_string()) continue;
      EntityKind k;
      if (kind->as_string() == "person") k = EntityKind::Person;
      else if (kind->as_string() == "organization") k = EntityKind::Organization;
      else if (kind->as_string() == "product") k = EntityKind::Product;
      else continue;
      // The slug is worked out from the name, not taken from the reply. Two names may share one,
      // and both entities are kept.
      out.entities.push_back({name, k, entity_slug(name), std::string(str_or_empty(e, "evidence_quote"))});
    }
  read_reply_usage(*v, out);
  return out;
}

std::expected<EngramUpdates, ExtractError> extract_engram_updates(std::string_view transcript, const MeetingMeta& meeting,
                                                                  const std::map<std::string, std::string>& existing,
                                                                  const LlmClient& client) {
  // Both refusals, this one and the page limit below, come before the client is called, so they
  // cost no model run.
  if (blank(transcript)) return std::unexpected(ExtractError{ExtractError::Kind::EmptyTranscript, ""});
  std::uint64_t persons = 0, topics = 0;
  for (const auto& [path, _] : existing) {
    if (path.starts_with("person/")) ++persons;
    if (path.starts_with("topic/")) ++topics;
  }
  // 30 persons and 10 topics still pass; 31 or 11 is refused. Pages under other folders are not
  // counted but are sent all the same.
  if (persons > 30 || topics > 10)
    return std::unexpected(ExtractError{ExtractError::Kind::TooManyTouchedEngrams, "", persons, topics});

  json::Value speakers = json::Value::array();
  for (const auto& s : meeting.speakers) {
    json::Value o = json::Value::object();
    o.set("name", s.name);
    o.set("slug", s.slug);
    o.set("speaker_id", s.speaker_id);
    speakers.push(std::move(o));
  }
  json::Value clusters = json::Value::array();
  for (const auto& c : meeting.clusters) {
    json::Value o = json::Value::object();
    o.set("id", c.id);
    // Only the name is normalised; the id and colour go out as they are.
    o.set("name", cluster_name_for_request(c.name));
    o.set("color", c.color);
    clusters.push(std::move(o));
  }
  json::Value meta = json::Value::object();
  meta.set("meeting_id", meeting.meeting_id);
  meta.set("title", meeting.title);
  meta.set("date", meeting.date);
  meta.set("duration_seconds", meeting.duration_seconds);
  meta.set("speakers", std::move(speakers));
  meta.set("clusters", std::move(clusters));
  json::Value engrams = json::Value::object();
  for (const auto& [path, text] : existing) engrams.set(path, text);
  // Unlike the entity request, this one carries no "task" key.
  json::Value req = json::Value::object();
  req.set("meeting_id", meeting.meeting_id);
  req.set("transcript", transcript);
  req.set("summary", meeting.summary);
  req.set("meeting_meta", std::move(meta));
  req.set("existing_engrams", std::move(engrams));

  auto reply = client.call(json::write(req));
  if (!reply) return std::unexpected(reply.error());
  auto v = json::parse(*reply);
  if (!v)
    return std::unexpected(
        parse_failed(fmt::format("JSON parse: {} | raw: {}", v.error().text(), embedder::first_chars(*reply, 200))));
  // Looked at before meeting_engram, or an error reply would be reported as a missing key and lose
  // its kind.
  if (const auto* e = v->find("error"); e && e->is_string()) return std::unexpected(classify_error(e->as_string()));
  // The one key a reply must have. Missing person or topic lists are read as empty, meaning no
  // updates.
  const auto* me = v->find("meeting_engram");
  if (!me) return std::unexpected(parse_failed("missing meeting_engram"));
  EngramUpdates out;
  if (const auto* fm = me->find("frontmatter")) out.meeting_engram.frontmatter = *fm;
  out.meeting_engram.body = std::string(str_or_empty(*me, "body"));
  out.person_updates = read_updates(*v, "person_updates");
  out.topic_updates = read_updates(*v, "topic_updates");
  read_reply_usage(*v, out);
  return out;
}

// Walks the name by code point and writes a dash only where a run of letters or digits ends. "Ada
// O'Neil!" gives "ada", one dash for the two spaces, "o-neil" and a last dash that is taken off:
// "ada-o-neil".
std::string entity_slug(std::string_view name) {
  std::string out;
  // Starting as false keeps separators at the front of the name from writing a dash.
  bool prev_alnum = false;
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(name.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(name.size());
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    if (n <= 0) {  // an ill-formed byte acts like any other non-alphanumeric character
      // Moving on by one byte keeps the loop going forward; the error value in n is negative and
      // would move p back.
      n = 1;
      cp = -1;
    }
    p += n;
    left -= n;
    utf8proc_int32_t lower = cp >= 0 ? utf8proc_tolower(cp) : -1;
    // Tested after lower-casing, and only ASCII passes. Accented letters act as separators, so
    // "Zoë Kim" becomes "zo-kim".
    const bool alnum = (lower >= 'a' && lower <= 'z') || (lower >= '0' && lower <= '9');
    if (alnum) {
      out += static_cast<char>(lower);
    } else if (prev_alnum) {
      out += '-';
    }
    prev_alnum = alnum;
  }
  // Dashes are never written twice in a row, so taking off one is enough.
  if (!out.empty() && out.back() == '-') out.pop_back();
  // Names without any ASCII letter or digit land here; the hash gives different names different
  // slugs in nearly all cases. An empty name skips the loop and gives "entity-811c9dc5".
  if (out.empty()) {
    std::uint32_t h = 0x811c9dc5u;
    // The bytes are taken as unsigned so that those above 127 are not sign-extended, and the
    // product wraps at 32 bits as the hash requires. Changing either would give existing names new
    // slugs.
    for (unsigned char c : text::trim(name)) h = (h ^ c) * 16777619u;
    out = fmt::format("entity-{:08x}", h);
  }
  return out;
}

}  // namespace memory::extract
