// Stand-in for the processing sidecar `mordane`. It takes the subcommands the app passes and does
// their job on this machine: `--meeting-id` processes the meeting's recording for real (see
// meeting.h), in `mordane-pipeline` beside this program, which takes over the process. Errors are one JSON object with an "error" field and a non-zero exit, as the real
// sidecar reports them.
//
//   mordane --meeting-id <id>      process <QUORVANE_MEETING_ROOT>/<id>
//   mordane summary --meeting-id <id>   summary.md and todos.md again from its transcript.md
//   mordane asr --audio <path>     {"text":…,"language":"en"}: the recording's words
//   mordane aggregate [--force]    rebuild the aggregate index (only the exit status matters)
//   mordane index --meetings-root=<root> <id>...
//                                  write index.md of each meeting from its transcript and summary;
//                                  one JSON line per id: {"meeting_id","status"[,"error"]}
//   mordane assign-folder-notes --folder-id <id> --meetings <id,id,...>
//                                  file the listed meetings whose title or summary holds a word of
//                                  the folder's prompt (from its page under index/clusters) into
//                                  the folder; last line {"assigned":[ids]}
//   mordane embed                  embeddings of texts (embed.cpp)
//   mordane engrams [--batch]      memory tasks through the selected engine (engrams.cpp)
//   mordane ask --scope=… …        a question about meetings, answered as events (ask.cpp)
//   mordane rewrite --text <text>  the text reworded (rewrite.cpp)
//   mordane test-connection …      one call to an engine (test_connection.cpp)
//
// Meeting runs find rastik beside mordane, in the build tree or on PATH (MORDANE_STANDIN_RASTIK
// names another), the diarizer's models in MORDANE_STANDIN_MODELS or "mordane-models" beside
// the executable; MORDANE_STANDIN_TIME_LIMIT_S fixes the time limit of each child.
//
// Behaviour on request, by environment (tests):
//   MORDANE_STANDIN_STATUSES   comma-separated statuses to write in order instead of processing
//                              the meeting (nothing else is written)
//   MORDANE_STANDIN_STEP_MS    wait before each step (and before exiting), in milliseconds
//   MORDANE_STANDIN_HANG_AT    hang for ever once this status is written ("start": before any)
//   MORDANE_STANDIN_FAIL_EXIT  at the end, write MORDANE_STANDIN_FAIL_STDERR to standard error
//                              and exit with this code
//   MORDANE_STANDIN_ASR_ENGINE / _ASR_RTF / _LANGUAGE   what a scripted "transcribing" records
//                              in meta.md (defaults parakeet, 0.12, en)
//   MORDANE_STANDIN_DIARIZE_FAULT  "crash" or "hang": the diarizer child does that
//   MORDANE_STANDIN_ASR_PIECE_S    cut recordings into pieces of about this many seconds
//   MORDANE_STANDIN_ASR_WORKERS    the threads rastik hears each piece on (default: one per core)
//   MORDANE_STANDIN_LOG        append "start <args>", "pid <pid> <args>" and "end <args>" lines
//                              to this file, and after "start" one "env NAME=value" line for each
//                              QUORVANE_* and PATH variable, in the order of the environment
//   MORDANE_STANDIN_BAD_OUTPUT garbage | huge | nothing: what index and assign-folder-notes print
//                              in place of their JSON lines
// With MORDANE_STANDIN_LOG it also appends "daemon-fds <variable>=<r>,<w> open|closed" for each
// speech daemon's descriptors the app handed it (QUORVANE_*_DAEMON_FDS).
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "cli/args.h"
#include "faults.h"
#include "prelude.h"
#include "front_matter.h"
#include "fs/fs.h"
#include "meeting_files.h"
#include "proc/proc.h"
#include "subcommands.h"
#include "text/ascii.h"

namespace {

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

std::string env_or(const char* name, std::string fallback) { return env(name).value_or(std::move(fallback)); }

using mordane::joined_args;
using mordane::log_line;

// The JSON string form of a text; enough for error messages (quotes, backslashes, controls).
std::string json_string(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      out += fmt::format("\\u{:04x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

int fail_json(int code, std::string_view message) {
  std::fputs(fmt::format("{{\"error\":{}}}\n", json_string(message)).c_str(), stdout);
  return code;
}

using mordane::maybe_hang;
using mordane::step_wait;

std::string trimmed_value(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return std::string(s);
}

// A file of a meeting folder: the user's, so 0666 less the user's umask like the app's own.
std::optional<std::string> write_file(const std::filesystem::path& path, std::string_view body) {
  if (auto w = fs::atomic_write(path, body, fs::FileMode::keep_or_default); !w) return fmt::format("write {}: {}", path.string(), w.error());
  return std::nullopt;
}

std::vector<std::string> split_commas(std::string_view s) {
  std::vector<std::string> out;
  while (!s.empty()) {
    auto comma = s.find(',');
    auto item = s.substr(0, comma);
    if (!item.empty()) out.emplace_back(item);
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  return out;
}

int finish(const std::vector<std::string>& args) {
  step_wait();
  if (auto code = env("MORDANE_STANDIN_FAIL_EXIT")) {
    std::fputs(env_or("MORDANE_STANDIN_FAIL_STDERR", "").c_str(), stderr);
    log_line("end", args);
    return std::atoi(code->c_str());
  }
  log_line("end", args);
  return 0;
}

int process_meeting(const std::string& id, const std::vector<std::string>& args, bool summary_only = false) {
  auto root = env("QUORVANE_MEETING_ROOT");
  if (!root || root->empty()) return fail_json(1, "QUORVANE_MEETING_ROOT not set");
  if (auto ok = fs::check_component(id); !ok) return fail_json(1, fmt::format("bad meeting id: {}", ok.error()));
  const auto folder = std::filesystem::path(*root) / id;
  const auto meta = folder / "meta.md";
  std::error_code ec;
  if (!std::filesystem::is_regular_file(meta, ec)) return fail_json(1, fmt::format("meta.md not found: {}", meta.string()));

  // Tests of the queue script the statuses alone, on meetings without a recording.
  if (auto scripted = env("MORDANE_STANDIN_STATUSES")) {
    for (const auto& status : split_commas(*scripted)) {
      step_wait();
      std::vector<std::pair<std::string, std::string>> entries{{"status", fmt::format("status: {}\n", status)}};
      if (status == "transcribing")
        for (auto [key, variable, fallback] : {std::tuple{"asr_engine", "MORDANE_STANDIN_ASR_ENGINE", "parakeet"},
                                               std::tuple{"asr_rtf", "MORDANE_STANDIN_ASR_RTF", "0.12"},
                                               std::tuple{"detected_language", "MORDANE_STANDIN_LANGUAGE", "en"}})
          entries.emplace_back(key, fmt::format("{}: {}\n", key, env_or(variable, fallback)));
      if (auto e = mordane::edit_meta(meta, entries); !e) return fail_json(1, e.error());
      maybe_hang(status);
    }
    return finish(args);
  }
  if (summary_only) {
    if (int code = mordane::summarize_meeting(id, folder); code != 0) {
      log_line("end", args);
      return code;
    }
    return finish(args);
  }
  // The audio stages live in their own program, which takes over this process.
  const auto pipeline = proc::self_exe().parent_path() / "mordane-pipeline";
  std::fflush(nullptr);
  ::execl(pipeline.c_str(), pipeline.c_str(), "meeting", id.c_str(), folder.c_str(), static_cast<char*>(nullptr));
  return mordane::MeetingFiles(id, folder).fail(fmt::format("start {}: {}", pipeline.string(), std::strerror(errno)));
}


// Prints the JSON lines, or what MORDANE_STANDIN_BAD_OUTPUT asks for instead.
void print_results(const std::vector<std::string>& lines) {
  const std::string bad = env_or("MORDANE_STANDIN_BAD_OUTPUT", "");
  if (bad == "nothing") return;
  if (bad == "garbage") {
    std::fputs("not json at all\n{\"broken\": \n\x01\x02\n", stdout);
    return;
  }
  if (bad == "huge") {
    const std::string line(8 << 20, 'x');
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    return;
  }
  for (const auto& l : lines) std::fputs((l + "\n").c_str(), stdout);
}

std::string front_matter_value(const std::string& text, std::string_view key) {
  std::string_view rest = text;
  int fences = 0;
  while (!rest.empty() && fences < 2) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    if (trimmed_value(line) == "---") {
      ++fences;
      continue;
    }
    if (fences == 1 && line.starts_with(key) && line.substr(key.size()).starts_with(":")) {
      std::string v = trimmed_value(line.substr(key.size() + 1));
      if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) v = v.substr(1, v.size() - 2);
      return v;
    }
  }
  return {};
}

// The transcript's spoken text, one turn a line ("**SPEAKER** [..]: text" gives "text").
std::vector<std::string> spoken_lines(const std::string& transcript) {
  std::vector<std::string> out;
  std::string_view rest = transcript;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    if (auto colon = line.find("]: "); colon != std::string_view::npos) line.remove_prefix(colon + 3);
    std::string t = trimmed_value(line);
    if (!t.empty() && !t.starts_with("#") && t != "---") out.push_back(std::move(t));
  }
  return out;
}


int index_meetings(const std::string& root, const std::vector<std::string>& ids, const std::vector<std::string>& args) {
  std::vector<std::string> results;
  for (const auto& id : ids) {
    auto fail = [&](const std::string& error) {
      results.push_back(fmt::format("{{\"meeting_id\":{},\"status\":\"failed\",\"error\":{}}}", json_string(id), json_string(error)));
    };
    if (auto ok = fs::check_component(id); !ok) {
      fail(ok.error());
      continue;
    }
    const auto folder = std::filesystem::path(root) / id;
    auto transcript = fs::read_file(folder / "transcript.md");
    auto summary = fs::read_file(folder / "summary.md");
    if (!transcript || !summary) {
      fail(!transcript ? transcript.error() : summary.error());
      continue;
    }
    auto meta = fs::read_file(folder / "meta.md");
    const std::string title = meta ? front_matter_value(*meta, "title") : std::string();
    std::string index = fmt::format("# {}\n\n## Summary\n\n{}\n## Turns\n\n", title.empty() ? id : title, *summary);
    for (const auto& l : spoken_lines(*transcript)) index += "- " + l + "\n";
    if (auto e = write_file(folder / "index.md", index)) {
      fail(*e);
      continue;
    }
    results.push_back(fmt::format("{{\"meeting_id\":{},\"status\":\"rebuilt\"}}", json_string(id)));
  }
  step_wait();
  print_results(results);
  return finish(args);
}

// Adds the folder to the meeting's `clusters` list in the three-line layout the app writes.
std::optional<std::string> file_into(const std::filesystem::path& meta, const std::string& folder_id, const std::string& name) {
  auto text = fs::read_file(meta);
  if (!text) return text.error();
  if (text->find("- id: " + folder_id + "\n") != std::string::npos) return std::nullopt;
  const std::string entry = fmt::format("  - id: {}\n    name: {}\n", folder_id, json_string(name));
  std::string out;
  std::string_view rest = *text;
  int fences = 0;
  bool in_list = false, done = false;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string line(rest.substr(0, nl));
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    const bool fence = trimmed_value(line) == "---";
    if (fence) ++fences;
    if (in_list && !done && (fence || (!line.empty() && line[0] != ' '))) {
      out += entry;
      done = true;
      in_list = false;
    }
    if (fence && fences == 2 && !done) {
      out += "clusters:\n" + entry;
      done = true;
    }
    if (fences == 1 && !done && trimmed_value(line) == "clusters: []") {
      out += "clusters:\n" + entry;
      done = true;
      continue;
    }
    out += line + "\n";
    if (fences == 1 && !done && trimmed_value(line) == "clusters:") in_list = true;
  }
  if (!done) return "no front matter";
  if (auto w = fs::atomic_write(meta, out, fs::FileMode::keep_or_default); !w) return w.error();  // keeps meta.md's mode
  return std::nullopt;
}

int assign_folder_notes(const std::vector<std::string>& args) {
  std::string folder_id, meetings;
  for (std::size_t i = 1; i + 1 < args.size(); i += 2) {
    if (args[i] == "--folder-id") folder_id = args[i + 1];
    else if (args[i] == "--meetings") meetings = args[i + 1];
  }
  auto root = env("QUORVANE_MEETING_ROOT");
  if (!root || root->empty()) return fail_json(1, "QUORVANE_MEETING_ROOT not set");
  if (auto ok = fs::check_component(folder_id); !ok) return fail_json(1, fmt::format("bad folder id: {}", ok.error()));
  const auto base = std::filesystem::path(*root).has_parent_path() ? std::filesystem::path(*root).parent_path() : std::filesystem::path(*root);
  auto page = fs::read_file(base / "index" / "clusters" / (folder_id + ".md"));
  if (!page) return fail_json(1, fmt::format("folder page: {}", page.error()));
  const std::string name = front_matter_value(*page, "name");
  std::vector<std::string> words;
  for (const auto& w : split_commas([&] {
         std::string p = text::ascii_lower(front_matter_value(*page, "prompt"));
         for (char& c : p)
           if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || (c & 0x80))) c = ',';
         return p;
       }()))
    if (w.size() >= 3) words.push_back(w);
  std::vector<std::string> assigned;
  for (const auto& id : split_commas(meetings)) {
    if (!fs::check_component(id)) continue;
    const auto folder = std::filesystem::path(*root) / id;
    auto meta = fs::read_file(folder / "meta.md");
    if (!meta) continue;
    auto summary = fs::read_file(folder / "summary.md");
    const std::string hay = text::ascii_lower(front_matter_value(*meta, "title") + " " + (summary ? *summary : std::string()));
    bool hit = false;
    for (const auto& w : words) hit = hit || hay.find(w) != std::string::npos;
    if (!hit) continue;
    if (auto e = file_into(folder / "meta.md", folder_id, name)) continue;
    assigned.push_back(id);
  }
  step_wait();
  std::string line = "{\"assigned\":[";
  for (std::size_t i = 0; i < assigned.size(); ++i) line += (i ? "," : "") + json_string(assigned[i]);
  print_results({fmt::format("filed {} meeting(s)", assigned.size()), line + "]}"});
  return finish(args);
}

}  // namespace

int main(int argc, char** argv) {
  // Asking for help or the version does nothing else (no log line, no hang on request).
  static const cli::Spec spec{"mordane",
                              "usage: mordane --meeting-id <id>               process the meeting in $QUORVANE_MEETING_ROOT/<id>\n"
                              "       mordane summary --meeting-id <id>       summary.md and todos.md again from transcript.md\n"
                              "       mordane asr --audio <path>              the recording's words as JSON\n"
                              "       mordane aggregate [--force]             rebuild the aggregate index\n"
                              "       mordane embed                           {\"texts\":[...],\"mode\":...} on stdin -> embeddings (as JSON, or\n"
                              "                                               in the compact form a \"reply\" key names)\n"
                              "       mordane engrams                         one memory task object on stdin -> its reply\n"
                              "       mordane engrams --batch                 memory tasks one a line on stdin -> one reply a line\n"
                              "       mordane ask --scope=S --prompt=P --meetings-root=R --anchor-date=D [--id=I] [--memory-context=M]\n"
                              "                                               the answer as events, one JSON object a line\n"
                              "       mordane rewrite --text <text>           the text reworded\n"
                              "       mordane test-connection --engine E [--url U]  one call to the engine, one answer line\n"
                              "       mordane people-index --name <name>      the person book of <name> from the meetings\n"
                              "       mordane voiceprint-enroll --mac-id=<id> | --all-missing\n"
                              "                                               confirmed contacts' voiceprints from their meetings\n",
                              {{"meeting-id", 0, true}},
                              /*operands_end_options=*/true};
  if (auto parsed = cli::parse(spec, argc, argv); !parsed) return parsed.error();
  std::vector<std::string> args(argv + 1, argv + argc);
  mordane::prelude(args);
  if (args.size() == 1 && args[0] == "embed") return mordane::run_embed(args);
  if (!args.empty() && args[0] == "engrams" && (args.size() == 1 || (args.size() == 2 && args[1] == "--batch")))
    return mordane::run_engrams(args);
  if (!args.empty() && args[0] == "ask") return mordane::run_ask(args);
  if (!args.empty() && args[0] == "rewrite") return mordane::run_rewrite(args);
  if (!args.empty() && args[0] == "test-connection") return mordane::run_test_connection(args);
  if (!args.empty() && args[0] == "people-index") return mordane::run_people_index(args);
  if (args.size() == 2 && args[0] == "--meeting-id") return process_meeting(args[1], args);
  if (args.size() == 3 && args[0] == "summary" && args[1] == "--meeting-id") return process_meeting(args[2], args, true);
  if (!args.empty() && (args[0] == "asr" || args[0] == "voiceprint-enroll")) {
    // Speech to text and voiceprints are the audio program's job.
    const auto pipeline = proc::self_exe().parent_path() / "mordane-pipeline";
    std::vector<char*> argv{const_cast<char*>(pipeline.c_str())};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::fflush(nullptr);
    ::execv(pipeline.c_str(), argv.data());
    return fail_json(1, fmt::format("start {}: {}", pipeline.string(), std::strerror(errno)));
  }
  if (args.size() >= 2 && args[0] == "index" && args[1].starts_with("--meetings-root="))
    return index_meetings(args[1].substr(16), std::vector<std::string>(args.begin() + 2, args.end()), args);
  if (!args.empty() && args[0] == "assign-folder-notes") return assign_folder_notes(args);
  if (!args.empty() && args[0] == "aggregate" && (args.size() == 1 || (args.size() == 2 && args[1] == "--force")))
    return finish(args);
  return fail_json(2, fmt::format("unknown arguments: {}", joined_args(args)));
}
