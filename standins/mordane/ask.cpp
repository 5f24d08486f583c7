// `mordane ask`: a question about one meeting, a cluster or every meeting, answered from the
// transcripts in scope by the extractive answerer and printed as events, one JSON object a line:
// the selection, the answer's tokens, follow-up questions, done (or one error event).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "faults.h"
#include "front_matter.h"
#include "fs/fs.h"
#include "json/writer.h"
#include "answers.h"
#include "standin_llm.h"
#include "subcommands.h"
#include "text/named_days.h"
#include "text/text.h"

namespace mordane {

namespace {

namespace fsys = std::filesystem;

// A meeting as read from its folder, whose name is the id. `clusters` keeps the raw front-matter
// entry rather than a parsed list, because in_cluster searches its text.
struct InScope {
  std::string id, title, date, transcript, clusters;
  std::optional<double> duration;  // seconds of the recording
};

// Flushed line by line: standard output on a pipe is block-buffered, and without the flush a
// reader would get the events in lumps instead of as they happen.
void emit(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// The result carries its own quotes, so callers splice it in as a complete JSON string.
std::string json_str(std::string_view s) {
  std::string out;
  json::append_escaped(out, s);
  return out;
}

// The pause before the selection and before each token. An unset, non-numeric, zero or negative
// setting means no pause.
void step() {
  if (auto ms = env("MORDANE_STANDIN_ASK_STEP_MS")) {
    const long n = std::strtol(ms->c_str(), nullptr, 10);
    if (n > 0) std::this_thread::sleep_for(std::chrono::milliseconds(n));
  }
}

// Returns 0, so a refused question still exits with success and the caller learns of the failure
// from the event. run_ask returns this value at once, so no done event follows.
int error_event(std::string_view kind, std::string_view message) {
  emit("{\"type\":\"error\",\"message\":" + json_str(message) + ",\"kind\":" + json_str(kind) + "}");
  return 0;
}

// The value of a one-line front-matter entry ("key: value").
std::optional<std::string> entry_value(std::string_view meta, std::string_view key) {
  auto e = front_matter_entry(meta, key);
  if (!e) return std::nullopt;
  // Cut at the first colon, so "title: Budget: May" gives "Budget: May".
  const auto colon = e->find(':');
  return text::trim(colon == std::string::npos ? std::string_view(*e) : std::string_view(*e).substr(colon + 1));
}

// A folder without a readable meta.md is not a meeting. One without a transcript still is, with
// empty text, and the title falls back to the folder name when meta.md gives none.
std::optional<InScope> read_meeting(const fsys::path& folder) {
  auto meta = fs::read_file(folder / "meta.md");
  if (!meta) return std::nullopt;
  InScope m;
  m.id = folder.filename().string();
  m.title = entry_value(*meta, "title").value_or(m.id);
  m.date = entry_value(*meta, "date").value_or("");
  // Strips one matching pair of quotes; the length check keeps a lone quote from counting as both
  // ends.
  for (std::string* v : {&m.title, &m.date})
    if (v->size() >= 2 && (v->front() == '"' || v->front() == '\'') && v->back() == v->front()) *v = v->substr(1, v->size() - 2);
  if (auto t = fs::read_file(folder / "transcript.md")) m.transcript = *t;
  m.clusters = front_matter_entry(*meta, "clusters").value_or("");
  if (auto d = entry_value(*meta, "duration_seconds")) {
    char* end = nullptr;
    const double secs = std::strtod(d->c_str(), &end);
    // Text that starts with no number, and a value of zero or less, leave the duration unset
    // rather than 0.
    if (end != d->c_str() && secs > 0) m.duration = secs;
  }
  return m;
}

// Compares the whole trimmed rest of the line after "- id:", so "q3" matches "- id: q3" but not "-
// id: q30".
bool in_cluster(const std::string& clusters, const std::string& id) {
  std::size_t at = 0;
  while ((at = clusters.find("- id:", at)) != std::string::npos) {
    at += 5;
    const auto end = clusters.find('\n', at);
    if (text::trim(std::string_view(clusters).substr(at, end == std::string::npos ? std::string::npos : end - at)) == id)
      return true;
  }
  return false;
}

// Reads the --name=value form, and the first match wins. An absent argument and an empty one both
// give "", so has_arg is needed to tell them apart.
std::string arg_value(const std::vector<std::string>& args, std::string_view name) {
  for (const auto& a : args)
    if (a.starts_with(name) && a.size() > name.size() && a[name.size()] == '=') return a.substr(name.size() + 1);
  return {};
}
bool has_arg(const std::vector<std::string>& args, std::string_view name) {
  for (const auto& a : args)
    if (a.starts_with(std::string(name) + "=")) return true;
  return false;
}

}  // namespace

int run_ask(const std::vector<std::string>& args) {
  const std::string scope = arg_value(args, "--scope");
  const std::string prompt = arg_value(args, "--prompt");
  const fsys::path root = arg_value(args, "--meetings-root");
  const std::string id = arg_value(args, "--id");
  const std::string memory = arg_value(args, "--memory-context");
  const std::string fault = env("MORDANE_STANDIN_ASK_FAULT").value_or("");

  if (scope != "meeting" && scope != "cluster" && scope != "general") return error_event("bad_args", "invalid scope: " + scope);
  // An empty "--id=" passes here; for a meeting it is refused below as missing_meeting.
  if (scope != "general" && !has_arg(args, "--id")) return error_event("bad_args", "--id is required for scope=" + scope);
  if (text::trim(prompt).empty()) return error_event("bad_args", "prompt is empty");
  if (root.empty()) return error_event("bad_args", "--meetings-root is required");

  std::vector<InScope> chosen;
  if (scope == "meeting") {
    // The id names a folder under the root and nothing else.
    if (id.empty() || id == "." || id == ".." || id.find('/') != std::string::npos || id.find('\0') != std::string::npos)
      return error_event("missing_meeting", "no meeting " + id);
    auto m = read_meeting(root / id);
    if (!m) return error_event("missing_meeting", "no meeting " + id);
    chosen.push_back(std::move(*m));
  } else {
    std::error_code ec;
    std::vector<fsys::path> folders;
    // With the error code, a root that cannot be opened gives an empty listing and ends as
    // catalog_empty or missing_cluster instead of an exception.
    for (const auto& e : fsys::directory_iterator(root, ec))
      if (e.is_directory()) folders.push_back(e.path());
    // Directory order is unspecified; sorting keeps the order of the selection and of the quoted
    // material repeatable.
    std::sort(folders.begin(), folders.end());
    std::size_t catalog = 0;
    for (const auto& f : folders) {
      auto m = read_meeting(f);
      if (!m) continue;
      ++catalog;
      if (scope == "cluster" && !in_cluster(m->clusters, id)) continue;
      chosen.push_back(std::move(*m));
    }
    if (scope == "general" && catalog == 0) return error_event("catalog_empty", "there are no meetings to ask about");
    if (scope == "cluster" && chosen.empty()) return error_event("missing_cluster", "no meetings in cluster " + id);
  }
  // The transcripts in scope joined, for the emptiness check here and the follow-up themes at the
  // end. Working memory alone is enough to go on with.
  std::string material;
  for (const auto& m : chosen) material += m.transcript + "\n";
  if (text::trim(material).empty() && text::trim(memory).empty())
    return error_event("empty_scope", "the meetings in scope have no transcript yet");

  // Placed after the checks, so a bad question gets its error event even under this fault.
  if (fault == "stall") hang();
  step();
  std::string sel = "{\"type\":\"selection\",\"meetings\":[";
  for (std::size_t i = 0; i < chosen.size(); ++i) {
    if (i) sel += ',';
    sel += "{\"id\":" + json_str(chosen[i].id) + ",\"title\":" + json_str(chosen[i].title) + ",\"date\":" + json_str(chosen[i].date) + "}";
  }
  // The mode follows the number of meetings, not the scope: a cluster holding one meeting is
  // "narrow" too.
  sel += std::string("],\"mode\":\"") + (chosen.size() > 1 ? "sectioned" : "narrow") + "\",\"reasoning\":" +
         json_str(scope == "meeting" ? "the meeting asked about" : std::to_string(chosen.size()) + " meetings in scope") + "}";
  emit(sel);

  if (fault == "non_json") emit("this is not an event");
  // The units of what was said in scope, each with its speaker, meeting and day; the answer quotes
  // the ones that answer, else the working memory's sentences may, else nothing answers.
  std::vector<standin_llm::Unit> units;
  for (const auto& m : chosen) {
    auto u = standin_llm::transcript_units(m.transcript, m.id, m.date, m.duration);
    units.insert(units.end(), std::make_move_iterator(u.begin()), std::make_move_iterator(u.end()));
  }
  std::string answer;
  if (auto a = standin_llm::answer_from(prompt, units, civil::today_utc())) answer = "**" + a->headline + "** — " + a->body;
  else if (!text::trim(memory).empty()) answer = standin_llm::answer(prompt, memory);
  // Said in the memory's words: the question was asked of the meetings, not of a text.
  if (answer.empty() || answer == standin_llm::kNoAnswer) answer = "Nothing in the memory answers this.";
  // The answer goes out a word at a time, the way a model streams it.
  std::size_t pos = 0;
  while (pos < answer.size()) {
    // The space stays with the word before it, so joining the tokens gives back the exact answer:
    // "in the memory" goes out as "in ", "the ", "memory".
    std::size_t end = answer.find(' ', pos);
    end = end == std::string::npos ? answer.size() : end + 1;
    step();
    emit("{\"type\":\"token\",\"text\":" + json_str(answer.substr(pos, end - pos)) + "}");
    pos = end;
  }
  // Ends after the last token with neither done nor follow_ups, and with status 3.
  if (fault == "no_terminal") {
    std::fputs("answer cut short\n", stderr);
    return 3;
  }
  // done closes the answer, not the stream: the follow_ups line comes after it, so a reader that
  // stops at done misses the questions.
  emit("{\"type\":\"done\"}");
  std::string follow = "{\"type\":\"follow_ups\",\"questions\":[";
  bool first = true;
  for (const auto& t : standin_llm::themes(material, 2)) {
    if (!first) follow += ',';
    first = false;
    follow += json_str("What was decided about " + t.headline + "?");
  }
  emit(follow + "]}");
  // The event stream is complete here; the exit status alone reports a failure.
  if (fault == "done_exit1") return 1;
  return 0;
}

}  // namespace mordane
