// Stand-in for the processing sidecar `mordane`. It takes the subcommands the app passes and does
// their job on this machine: `--meeting-id` processes the meeting's recording for real (see
// meeting.h), in `mordane-pipeline` beside this program, which takes over the process. Errors are one JSON object with an "error" field and a non-zero exit, as the real
// sidecar reports them.
//
//   mordane --meeting-id <id>      process <QUORVANE_MEETING_ROOT>/<id>
//   mordane summary --meeting-id <id>   summary.md and todos.md again from its transcript.md
//   mordane asr --audio <path>     {"text":…,"language":"en"}: the recording's words
//   mordane aggregate [--force]    rebuild the aggregate index (only the exit status matters)
//   mordane embed                  embeddings of texts (embed.cpp)
//   mordane engrams                memory tasks through the selected engine (engrams.cpp)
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
//   MORDANE_STANDIN_LOG        append "start <args>", "pid <pid> <args>" and "end <args>" lines
//                              to this file, and after "start" one "env NAME=value" line for each
//                              QUORVANE_* and PATH variable, in the order of the environment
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

#include "faults.h"
#include "front_matter.h"
#include "fs/fs.h"
#include "meeting_files.h"
#include "proc/proc.h"
#include "subcommands.h"

namespace {

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

std::string env_or(const char* name, std::string fallback) { return env(name).value_or(std::move(fallback)); }

std::string joined_args(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) {
    if (!out.empty()) out += ' ';
    out += a;
  }
  return out;
}

void log_line(std::string_view what, const std::vector<std::string>& args) {
  auto file = env("MORDANE_STANDIN_LOG");
  if (!file || file->empty()) return;
  std::ofstream out(*file, std::ios::app);
  out << what << ' ' << joined_args(args) << '\n';
}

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

}  // namespace

extern "C" char** environ;

void log_environment() {
  auto file = env("MORDANE_STANDIN_LOG");
  if (!file || file->empty()) return;
  std::ofstream out(*file, std::ios::app);
  for (char** e = environ; *e; ++e) {
    std::string_view kv(*e);
    if (kv.starts_with("QUORVANE_") || kv.starts_with("PATH=")) out << "env " << kv << '\n';
  }
}

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  log_line("start", args);
  log_environment();
  for (const char* variable : {"QUORVANE_RASTIK_DAEMON_FDS", "QUORVANE_BENQUIL_DAEMON_FDS", "QUORVANE_WHISPER_DAEMON_FDS"}) {
    auto fds = env(variable);
    if (!fds) continue;
    int r = -1, w = -1;
    const bool open = std::sscanf(fds->c_str(), "%d,%d", &r, &w) == 2 && ::fcntl(r, F_GETFD) >= 0 && ::fcntl(w, F_GETFD) >= 0;
    log_line(fmt::format("daemon-fds {}={}", variable, *fds), {open ? "open" : "closed"});
  }
  log_line(fmt::format("pid {}", getpid()), args);
  maybe_hang("start");
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
    std::fputs(
        "usage: mordane --meeting-id <id>               process the meeting in $QUORVANE_MEETING_ROOT/<id>\n"
        "       mordane summary --meeting-id <id>       summary.md and todos.md again from transcript.md\n"
        "       mordane asr --audio <path>              the recording's words as JSON\n"
        "       mordane aggregate [--force]             rebuild the aggregate index\n"
        "       mordane embed                           embeddings of texts (JSON on standard input)\n"
        "       mordane engrams                         memory tasks (JSON on standard input)\n",
        stdout);
    return 0;
  }
  if (args.size() == 1 && args[0] == "embed") return mordane::run_embed(args);
  if (args.size() == 1 && args[0] == "engrams") return mordane::run_engrams(args);
  if (args.size() == 2 && args[0] == "--meeting-id") return process_meeting(args[1], args);
  if (args.size() == 3 && args[0] == "summary" && args[1] == "--meeting-id") return process_meeting(args[2], args, true);
  if (!args.empty() && args[0] == "asr") {
    // Speech to text is the audio program's job too.
    const auto pipeline = proc::self_exe().parent_path() / "mordane-pipeline";
    std::vector<char*> argv{const_cast<char*>(pipeline.c_str())};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::fflush(nullptr);
    ::execv(pipeline.c_str(), argv.data());
    return fail_json(1, fmt::format("start {}: {}", pipeline.string(), std::strerror(errno)));
  }
  if (!args.empty() && args[0] == "aggregate" && (args.size() == 1 || (args.size() == 2 && args[1] == "--force")))
    return finish(args);
  return fail_json(2, fmt::format("unknown arguments: {}", joined_args(args)));
}
