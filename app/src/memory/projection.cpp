/*
 * Builds a JSON dossier for each person connected to a meeting, using two calls to a language
 * model. The run finds the person pages citing the meeting and handles them one after another:
 * page and meeting summaries go into the first call, then transcript utterances go into the second
 * together with the first call's throughline and stand. The quotes that come back are smoothed,
 * and the record replaces the person's sidecar file. A failure before the write leaves the earlier
 * sidecar in place, while a failed second call only leaves the golden lines empty.
 */
#include "memory/projection.h"

#include <utf8proc.h>

#include <chrono>
#include <filesystem>

#include <fmt/format.h>

#include "fs/fs.h"
#include "json/reader.h"
#include "json/writer.h"
#include "log/log.h"
#include "memory/extract.h"
#include "memory/frontmatter.h"
#include "memory/fsutil.h"
#include "memory/merge.h"
#include "memory/names.h"
#include "memory/storage.h"
#include "storage/meetings.h"
#include "text/text.h"

namespace memory::hippocampus {

namespace {

constexpr std::string_view kProjectionTarget = "quorvane::memory::hippocampus";
// Meetings beyond the first 20 in a page's source_meetings are ignored, which bounds both the
// prompt and the transcripts read.
constexpr std::size_t kMaxMeetings = 20;
// Counts over all meetings of the person together, not per meeting.
constexpr std::size_t kProjectionMaxCandidates = 15;
// Shorter utterances are not offered as quotes: seven words are dropped, eight are kept.
constexpr std::size_t kMinWords = 8;
namespace fsys = std::filesystem;

// Anything but a list, a null pointer included, gives an empty result, and entries that are not
// text are passed over, so callers can hand in the result of find unchecked.
std::vector<std::string> string_entries(const json::Value* list) {
  std::vector<std::string> out;
  if (!list || !list->is_array()) return out;
  for (const auto& e : list->as_array())
    if (e.is_string()) out.push_back(e.as_string());
  return out;
}

// The meeting's folder title: meta.md's `title` when it is text, else the id.
std::string meeting_title(const std::string& meeting_id) {
  auto dir = ::storage::meetings::meeting_dir(meeting_id);
  if (!dir) return meeting_id;
  auto bytes = ::fs::read_file(*dir / "meta.md");
  if (!bytes) return meeting_id;
  auto split = storage::parse_frontmatter_and_body(::text::lossy_utf8(*bytes));
  if (!split) return meeting_id;
  auto fm = parse_frontmatter_yaml(split->first);
  if (!fm) return meeting_id;
  const std::string* t = string_member(*fm, "title");
  return t ? *t : meeting_id;
}

// The whole text must be a number: stod alone would read "12x" as 12, so the used count is
// compared and the result is 0. Text without a number and values out of range throw and end as 0
// as well. Fractions such as "12.5" are kept.
double part_seconds(std::string_view s) {
  try {
    std::size_t used = 0;
    const std::string t(s);
    double v = std::stod(t, &used);
    return used == t.size() ? v : 0;
  } catch (...) {
    return 0;
  }
}

// "[hh:mm:ss]", "[mm:ss]" or "[ss]" at the start of the line, in seconds; 0 otherwise.
double line_seconds(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size() && line[i] == '[') ++i;
  const std::string_view rest = line.substr(i);
  const auto close = rest.find(']');
  if (close == std::string_view::npos || close < 1) return 0;
  std::vector<std::string_view> parts;
  std::string_view inner = rest.substr(0, close);
  // Splits at the colons; the last part is added before the loop ends. "[01:02:03]" gives three
  // parts and 3600 + 120 + 3 = 3723 seconds, "[12:34]" gives 754. Four or more parts fall through
  // to 0.
  while (true) {
    const auto colon = inner.find(':');
    parts.push_back(inner.substr(0, colon));
    if (colon == std::string_view::npos) break;
    inner.remove_prefix(colon + 1);
  }
  if (parts.size() == 1) return part_seconds(parts[0]);
  if (parts.size() == 2) return part_seconds(parts[0]) * 60 + part_seconds(parts[1]);
  if (parts.size() == 3) return part_seconds(parts[0]) * 3600 + part_seconds(parts[1]) * 60 + part_seconds(parts[2]);
  return 0;
}

// Letter-like numbers such as Roman numeral characters count as letters, but decimal digits do
// not. A token such as "2024" therefore ends with an empty core.
bool is_letter(char32_t c) {
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_NL:
      return true;
    default:
      return false;
  }
}

// The token lower-cased without its trailing characters that are not letters.
std::string core_of(std::string_view token) {
  // Works on code points so that stripping from the end never leaves half a character. "Yeah,"
  // becomes "yeah"; only the end is stripped, so "(well" keeps its bracket.
  std::u32string cps = ::text::code_points(unicode_lower(token));
  while (!cps.empty() && !is_letter(cps.back())) cps.pop_back();
  std::string out;
  for (char32_t c : cps) ::text::append_utf8(out, c);
  return out;
}

// text is what the quote finally shows, and core is only for comparing, so "Want," and "want"
// count as the same word while the printed form stays untouched.
struct Token {
  std::string text, core;
};

// One pass of the repeated-group rule for groups of `n` tokens; true when it dropped something.
bool drop_repeated_groups(std::vector<Token>& tokens, std::size_t n) {
  std::vector<Token> kept;
  bool dropped = false;
  std::size_t k = 0;
  while (k < tokens.size()) {
    // Both groups must lie fully inside the list, or the comparison below would read past its end.
    bool repeat = k + 2 * n <= tokens.size();
    // An empty core never matches, so numbers and bare punctuation are not mistaken for a stutter.
    for (std::size_t j = 0; repeat && j < n; ++j)
      repeat = !tokens[k + j].core.empty() && tokens[k + j].core == tokens[k + n + j].core;
    if (repeat) {
      for (std::size_t j = 0; j < n; ++j) kept.push_back(tokens[k + j]);
      k += 2 * n;
      dropped = true;
    } else {
      kept.push_back(tokens[k]);
      ++k;
    }
  }
  tokens = std::move(kept);
  return dropped;
}

// The fraction has 0, 3, 6 or 9 digits, the shortest of these that loses nothing: 250000000 ns
// prints ".250" and 250100000 ns prints ".250100".
std::string rfc3339_now() {
  const auto now = std::chrono::system_clock::now();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  const auto secs = std::chrono::floor<std::chrono::seconds>(now);
  long long frac = ns % 1000000000LL;
  // Keeps the fraction in step with the floored seconds for times before 1970: a quarter second
  // before the epoch is second -1 plus 750000000 ns.
  if (frac < 0) frac += 1000000000LL;
  std::string fraction;
  if (frac == 0)
    fraction = "";
  else if (frac % 1000000 == 0)
    fraction = fmt::format(".{:03}", frac / 1000000);
  else if (frac % 1000 == 0)
    fraction = fmt::format(".{:06}", frac / 1000);
  else
    fraction = fmt::format(".{:09}", frac);
  const std::chrono::year_month_day d{std::chrono::floor<std::chrono::days>(secs)};
  const std::chrono::hh_mm_ss hms{secs - std::chrono::floor<std::chrono::days>(secs)};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}+00:00", static_cast<int>(d.year()),
                     static_cast<unsigned>(d.month()), static_cast<unsigned>(d.day()), hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count(), fraction);
}

// Empty lists under the four keys, so a dossier without a stand from the model still has the same
// layout.
json::Value default_stand() {
  json::Value s = json::Value::object();
  for (const char* k : {"consensus", "conflicts", "achievements", "in_flight"}) s.set(k, json::Value::array());
  return s;
}

}  // namespace

std::string smooth_golden_quote(std::string_view quote) {
  const auto words = ::text::split_whitespace(quote);
  if (words.empty()) return {};
  std::vector<Token> all;
  for (auto w : words) all.push_back({std::string(w), core_of(w)});

  // Fillers and false starts, judged against the unfiltered next token.
  std::vector<Token> tokens;
  for (std::size_t i = 0; i < all.size(); ++i) {
    const std::string& core = all[i].core;
    if (core == "um" || core == "uh") continue;
    // A false start is a core of at least two bytes that the next, longer core begins with. The
    // minimum keeps one-letter words such as "a" before "are".
    if (i + 1 < all.size() && core.size() >= 2 && all[i + 1].core.size() > core.size() &&
        all[i + 1].core.starts_with(core))
      continue;
    tokens.push_back(all[i]);
  }
  // Repeated words.
  std::vector<Token> single;
  for (auto& t : tokens) {
    // The first of the equal words stays, with its own punctuation.
    if (!single.empty() && !t.core.empty() && single.back().core == t.core) continue;
    single.push_back(std::move(t));
  }
  tokens = std::move(single);
  // A doubled pair needs four tokens and a doubled triple six, hence the two limits. Each pass
  // that drops something shortens the list, so the loops end.
  while (tokens.size() > 3 && drop_repeated_groups(tokens, 2)) {
  }
  while (tokens.size() > 5 && drop_repeated_groups(tokens, 3)) {
  }
  std::string out;
  for (const auto& t : tokens) out += (out.empty() ? "" : " ") + t.text;
  return out;
}

// Gathers what the first model call needs. Without a readable page, parsable front matter or at
// least one listed meeting there is nothing to project and the result is none; gaps in individual
// meetings merely thin out the summaries.
std::optional<json::Value> load_dossier_main_input(const std::string& person_slug) {
  const fsys::path root = storage::memory_root();
  const fsys::path page = root / "person" / (person_slug + ".md");
  auto text = fsutil::read_page_text(root, page);
  if (!text) {
    logging::debug(kProjectionTarget, "dossier_dispatch: person engram missing — skipping projection",
                   {{"person_slug", person_slug}, {"error", text.error()}, {"path", page.string()}});
    return std::nullopt;
  }
  auto split = storage::parse_frontmatter_and_body(*text);
  if (!split) {
    logging::warn(kProjectionTarget, "dossier_dispatch: person engram frontmatter parse failed — skipping",
                  {{"person_slug", person_slug}, {"error", split.error()}});
    return std::nullopt;
  }
  auto fm = parse_frontmatter_yaml(split->first);
  if (!fm) return std::nullopt;
  std::vector<std::string> meetings = string_entries(fm->find("source_meetings"));
  // Keeps the front of the list in page order, without sorting by date.
  if (meetings.size() > kMaxMeetings) meetings.resize(kMaxMeetings);
  if (meetings.empty()) {
    logging::debug(kProjectionTarget, "dossier_dispatch: meeting_count < 1 — skipping projection",
                   {{"person_slug", person_slug}, {"count", std::size_t{0}}});
    return std::nullopt;
  }

  std::string summaries;
  json::Value ids = json::Value::array();
  for (const auto& id : meetings) {
    // Added before the page is looked up, so a meeting without a readable page has no summary but
    // still takes part in the transcript search and in n_meetings.
    ids.push(id);
    auto path = resolve_meeting_engram_path(id);
    if (!path) continue;
    auto engram = fsutil::read_page_text(root, *path);
    if (!engram) continue;
    auto parts = storage::parse_frontmatter_and_body(*engram);
    if (!parts) continue;
    // Front matter that does not parse does not cost the meeting its summary: the id stands in for
    // the title, and the date stays empty.
    const json::Value mfm = parse_frontmatter_yaml(parts->first).value_or(json::Value::object());
    const std::string* title = string_member(mfm, "title");
    const std::string* date = string_member(mfm, "date");
    summaries += fmt::format("=== Meeting: {} — {} ({}) ===\n\n## Key decisions\n{}\n\n## Action items\n{}\n\n", id,
                             title ? *title : id, date ? *date : std::string(),
                             extract_section(parts->second, "Key decisions"),
                             extract_section(parts->second, "Action items"));
  }

  // Keeps its default value when there is no earlier dossier or it is not valid JSON. This is the
  // same path dispatch_dossier_for_person writes later, so the model sees the state before this
  // run.
  json::Value previous;
  const fsys::path dossier = storage::brain_cortex_root() / "person" / (person_slug + ".dossier.json");
  if (auto bytes = ::fs::read_file(dossier))
    if (auto v = json::parse(*bytes)) previous = std::move(*v);

  json::Value task = json::Value::object();
  task.set("task", "project_dossier_main");
  task.set("person_slug", person_slug);
  task.set("source_meeting_ids", std::move(ids));
  task.set("person_engram_body", split->second);
  task.set("meeting_summaries_text", std::move(summaries));
  task.set("previous_dossier", std::move(previous));
  task.set("regenerate_throughline", true);
  return task;
}

// Picks the person's own longer utterances out of the transcripts, in meeting order and then line
// order. A line such as "[00:01:05] **Ada Lovelace**: text" qualifies when the name between the
// stars matches the slug. Later meetings may contribute nothing once the limit is reached.
std::vector<json::Value> build_golden_candidates_from_transcripts(const std::string& person_slug,
                                                                  const json::Value& main_input) {
  std::vector<json::Value> out;
  const std::string lowered = ::text::to_lower(person_slug);
  // Speakers may be written like the slug or with blanks: for "ada-lovelace" both that form and
  // "ada lovelace" are accepted, in any case.
  std::string spaced = lowered;
  for (char& c : spaced)
    if (c == '-') c = ' ';
  for (const auto& meeting_id : string_entries(main_input.find("source_meeting_ids"))) {
    auto dir = ::storage::meetings::meeting_dir(meeting_id);
    if (!dir) continue;
    auto transcript = ::fs::read_file(*dir / "transcript.md");
    if (!transcript) continue;
    const std::string title = meeting_title(meeting_id);
    // Only a view: it points into transcript, which must outlive the loop below.
    std::string_view rest = *transcript;
    while (!rest.empty()) {
      const auto nl = rest.find('\n');
      std::string_view raw = rest.substr(0, nl);
      // Without a further line feed this was the last line, and the empty rest ends the loop.
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
      const std::string line = ::text::trim(raw);
      if (line.empty() || line.starts_with("#")) continue;
      const double ts = line_seconds(line);
      const auto open = line.find("**");
      if (open == std::string::npos) continue;
      // The search starts behind the opening stars, or it would find them again.
      const auto close = line.find("**", open + 2);
      if (close == std::string::npos) continue;
      const std::string speaker = unicode_lower(line.substr(open + 2, close - open - 2));
      if (speaker.empty() || (speaker != lowered && speaker != spaced)) continue;
      // Needs the closing stars, a colon and a blank; a bold name in running text without them is
      // no utterance. The four characters are skipped to reach the words.
      const auto said = line.find("**: ");
      if (said == std::string::npos) continue;
      std::string utterance = line.substr(said + 4);
      // Cuts from the last HTML comment to the end of the line, so the note does not count as
      // spoken words.
      if (const auto comment = utterance.rfind("<!--"); comment != std::string::npos) utterance.resize(comment);
      utterance = ::text::trim(utterance);
      if (utterance.empty() || ::text::split_whitespace(utterance).size() < kMinWords) continue;
      json::Value c = json::Value::object();
      // Numbered by the candidates so far, gc_0 to gc_14, so ids stay unique across meetings.
      c.set("candidate_id", fmt::format("gc_{}", out.size()));
      c.set("verbatim_text", utterance);
      c.set("meeting_id", meeting_id);
      c.set("meeting_title", title);
      c.set("ts_start", ts);
      // The same value for each candidate, so it does not rank one above another.
      c.set("salience_score", 0.5);
      out.push_back(std::move(c));
      if (out.size() == kProjectionMaxCandidates) return out;
    }
  }
  return out;
}

namespace {

// The person's golden lines: the candidate utterances of their transcripts, chosen by the second
// call against the throughline and stand, each quote smoothed; none when there are no candidates
// or the call fails (a warning).
json::Value golden_lines(const std::string& person_slug, const json::Value& main_input, const std::string& throughline_text,
                         const json::Value* stand, const extract::LlmClient& llm) {
  const auto candidates = build_golden_candidates_from_transcripts(person_slug, main_input);
  logging::debug(kProjectionTarget, "dossier_dispatch: golden candidates built from transcript",
                 {{"person_slug", person_slug}, {"candidate_count", candidates.size()}});
  json::Value golden = json::Value::array();
  if (!candidates.empty()) {
    json::Value task = json::Value::object();
    task.set("task", "project_dossier_golden");
    task.set("person_slug", person_slug);
    task.set("throughline_text", throughline_text);
    json::Value list = json::Value::array();
    for (const auto& c : candidates) list.push(c);
    task.set("candidates", std::move(list));
    const json::Value* ids = main_input.find("source_meeting_ids");
    // Falls back to 1 if the input holds no list of ids.
    task.set("n_meetings", ids && ids->is_array() ? ids->as_array().size() : std::size_t{1});
    // Sent as JSON text inside a string, not as a nested object; without a stand it is the text
    // "{}".
    task.set("stand_items_json", stand ? json::write(*stand) : std::string("{}"));
    auto second = llm.call(json::write(task));
    if (!second) {
      logging::warn(kProjectionTarget, "dossier_dispatch: call-2 (project_dossier_golden) failed — empty golden_lines",
                    {{"person_slug", person_slug}, {"error", second.error().display()}});
    } else {
      // A reply that is not JSON becomes an empty object and so ends, like an error reply, with no
      // golden lines.
      const json::Value r2 = json::parse(*second).value_or(json::Value::object());
      if (r2.find("error")) {
        logging::debug(kProjectionTarget, "dossier_dispatch: call-2 returned error JSON", {{"person_slug", person_slug}});
      } else if (const json::Value* lines = r2.find("resolved_golden_lines")) {
        golden = *lines;
      }
    }
  }
  if (golden.is_array()) {
    // Smoothing happens after the model has chosen, so the model judges the verbatim text. Entries
    // that are not objects stay as they are, and an object without a text quote gets an empty one.
    for (auto& g : golden.as_array()) {
      if (!g.is_object()) continue;
      const json::Value* q = g.find("quote");
      g.set("quote", smooth_golden_quote(q && q->is_string() ? q->as_string() : std::string()));
    }
  }
  return golden;
}

// The dossier sidecar's record (v 1) of the person, from this meeting's projection.
json::Value dossier_record(const std::string& person_slug, const std::string& meeting_id,
                           const std::optional<std::string>& engram_commit, const json::Value* model,
                           const std::string& throughline_text, const json::Value* stand, json::Value golden) {
  json::Value dossier = json::Value::object();
  dossier.set("v", 1);
  dossier.set("person_slug", person_slug);
  dossier.set("generated_at", rfc3339_now());
  dossier.set("model", model && model->is_string() ? model->as_string() : std::string("unknown"));
  json::Value sources = json::Value::array();
  // Names only the meeting that set off this run, although the model input may have drawn on up to
  // 20.
  sources.push(meeting_id);
  dossier.set("source_meeting_ids", std::move(sources));
  dossier.set("engram_commit", engram_commit.value_or(""));
  // An empty throughline is stored as an empty JSON value, not as "".
  dossier.set("throughline", throughline_text.empty() ? json::Value() : json::Value(throughline_text));
  dossier.set("stand", stand ? *stand : default_stand());
  dossier.set("golden_lines", std::move(golden));
  return dossier;
}

}  // namespace

// Runs the whole projection for one person and reports through the log alone, as nothing is
// returned. Each early return comes before the write, so the sidecar on disk stays the last good
// one.
void dispatch_dossier_for_person(const std::string& meeting_id, const std::string& person_slug,
                                 const std::optional<std::string>& engram_commit, const extract::LlmClient* client) {
  // The slug becomes part of file names for both reading and writing, so it is checked before a
  // path is built from it.
  if (person_slug.find('/') != std::string::npos || person_slug.find('\\') != std::string::npos ||
      person_slug.find("..") != std::string::npos || person_slug.empty()) {
    logging::error(kProjectionTarget, "dossier_dispatch: slug contains path traversal characters — rejected",
                   {{"person_slug", person_slug}});
    return;
  }
  // Declared outside the block because client will point into it; it has to live until the second
  // call is done.
  std::optional<extract::SubprocessLlmClient> own;
  if (!client) {
    auto created = extract::SubprocessLlmClient::create();
    if (!created) {
      logging::debug(kProjectionTarget, "dossier_dispatch: SubprocessLlmClient unavailable (skipping)",
                     {{"person_slug", person_slug}, {"meeting_id", meeting_id}, {"error", created.error().display()}});
      return;
    }
    own.emplace(std::move(*created));
    client = &*own;
  }
  auto input = load_dossier_main_input(person_slug);
  if (!input) return;

  auto first = client->call(json::write(*input));
  if (!first) {
    logging::warn(kProjectionTarget, "dossier_dispatch: call-1 (project_dossier_main) failed — skipping sidecar write",
                  {{"person_slug", person_slug}, {"meeting_id", meeting_id}, {"error", first.error().display()}});
    return;
  }
  auto reply = json::parse(*first);
  if (!reply) {
    logging::warn(kProjectionTarget, "dossier_dispatch: call-1 response is not valid JSON",
                  {{"person_slug", person_slug}, {"meeting_id", meeting_id}, {"error", reply.error().text()}});
    return;
  }
  if (const json::Value* err = reply->find("error")) {
    logging::debug(kProjectionTarget, "dossier_dispatch: call-1 returned error JSON (task stub not ready?)",
                   {{"person_slug", person_slug}, {"meeting_id", meeting_id}, {"error", json::write(*err)}});
    return;
  }
  const json::Value* result = reply->find("result");
  // An explicit null is the model's way of saying "skip", which differs from an absent result:
  // that one carries on with an empty throughline and the default stand.
  if (result && result->is_null()) {
    std::string warnings;
    for (const auto& w : string_entries(reply->find("lint_warnings"))) warnings += (warnings.empty() ? "" : "; ") + w;
    logging::debug(kProjectionTarget, "dossier_dispatch: call-1 returned skip envelope (result=null) — leaving last-good sidecar",
                   {{"person_slug", person_slug}, {"warnings", warnings}});
    return;
  }
  // These point into reply, which must stay alive and unchanged until dossier_record has copied
  // the values.
  const json::Value* throughline = result ? result->find("throughline") : nullptr;
  const json::Value* stand = result ? result->find("stand") : nullptr;
  const std::string throughline_text = throughline && throughline->is_string() ? throughline->as_string() : "";

  json::Value golden = golden_lines(person_slug, *input, throughline_text, stand, *client);

  const json::Value* model = reply->find("model");
  const json::Value dossier = dossier_record(person_slug, meeting_id, engram_commit, model, throughline_text, stand,
                                             std::move(golden));

  // The same file load_dossier_main_input read as previous_dossier; both places must build the
  // path alike.
  const fsys::path path = storage::brain_cortex_root() / "person" / (person_slug + ".dossier.json");
  if (auto w = storage::atomic_write(path, json::write_pretty(dossier)); !w) {
    logging::warn(kProjectionTarget, "dossier_dispatch: atomic_write failed — last-good sidecar preserved",
                  {{"person_slug", person_slug}, {"meeting_id", meeting_id}, {"error", w.error()}});
    return;
  }
  logging::info(kProjectionTarget, "dossier_dispatch: sidecar written",
                {{"person_slug", person_slug}, {"meeting_id", meeting_id}, {"path", path.string()}});
}

// Relies on the person pages already listing the meeting in source_meetings, so it has to run
// after they are written. People are handled in slug order, and a failure for one does not stop
// the rest.
void run_dossier_projection_for_meeting(const std::string& meeting_id, const std::optional<std::string>& engram_commit) {
  const auto slugs = person_slugs_for_meeting(meeting_id);
  if (slugs.empty()) {
    logging::info(kProjectionTarget, "dossier projection: no connected persons — skip", {{"meeting_id", meeting_id}});
    return;
  }
  logging::info(kProjectionTarget, "dossier projection: dispatching", {{"meeting_id", meeting_id}, {"count", slugs.size()}});
  for (const auto& slug : slugs) dispatch_dossier_for_person(meeting_id, slug, engram_commit);
}

}  // namespace memory::hippocampus
