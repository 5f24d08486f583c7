// Stand-in for the processing sidecar `mordane`, for tests of the app's processing queue and
// idle index rebuild. It takes the subcommands the app passes and does to the meeting folder what
// the real sidecar does as far as the app can see: it moves the `status` line of meta.md through
// the processing stages and writes the stage files. Errors are one JSON object with an "error"
// field and a non-zero exit, as the real sidecar reports them.
//
//   mordane --meeting-id <id>      process <QUORVANE_MEETING_ROOT>/<id>
//   mordane aggregate [--force]    rebuild the aggregate index (only the exit status matters)
//   mordane embed                  embeddings of texts (embed.cpp)
//   mordane engrams                memory tasks through the selected engine (engrams.cpp)
//
// Behaviour on request, by environment:
//   MORDANE_STANDIN_STATUSES   comma-separated statuses to write in order (meeting mode); default
//                              preparing,transcribing,speaker_label,summarizing,complete
//   MORDANE_STANDIN_STEP_MS    wait before each step (and before exiting), in milliseconds
//   MORDANE_STANDIN_HANG_AT    hang for ever once this status is written ("start": before any)
//   MORDANE_STANDIN_FAIL_EXIT  after the steps, write MORDANE_STANDIN_FAIL_STDERR to standard
//                              error and exit with this code
//   MORDANE_STANDIN_LOG        append "start <args>", "pid <pid> <args>" and "end <args>" lines
//                              to this file, and after "start" one "env NAME=value" line for each
//                              QUORVANE_* and PATH variable, in the order of the environment
//   MORDANE_STANDIN_ASR_ENGINE / _ASR_RTF / _LANGUAGE   what transcription records in meta.md
//                              (defaults parakeet, 0.12, en)
// With MORDANE_STANDIN_LOG it also appends "daemon-fds <variable>=<r>,<w> open|closed" for each
// speech daemon's descriptors the app handed it (QUORVANE_*_DAEMON_FDS).
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "fs/fs.h"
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

void step_wait() {
  auto ms = env("MORDANE_STANDIN_STEP_MS");
  if (!ms) return;
  long n = std::strtol(ms->c_str(), nullptr, 10);
  if (n > 0) std::this_thread::sleep_for(std::chrono::milliseconds(n));
}

[[noreturn]] void hang() {
  for (;;) pause();
}

void maybe_hang(std::string_view at) {
  if (env_or("MORDANE_STANDIN_HANG_AT", "") == at) hang();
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

std::string trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return std::string(s);
}

// Sets `key: value` in the front matter of meta.md: replaces the key's line, or adds the line
// before the closing "---". Everything else is kept byte for byte.
std::optional<std::string> set_front_matter_field(const std::filesystem::path& meta, std::string_view key,
                                                  std::string_view value) {
  auto text = fs::read_file(meta);
  if (!text) return fmt::format("read {}: {}", meta.string(), text.error());
  std::string out;
  out.reserve(text->size() + 64);
  enum class State { before, inside, done } state = State::before;
  std::string_view rest = *text;
  const std::string prefix = fmt::format("{}:", key);
  const std::string line_value = fmt::format("{}: {}\n", key, value);
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl == std::string_view::npos ? rest.size() : nl + 1);
    rest.remove_prefix(line.size());
    std::string_view bare = line;
    if (!bare.empty() && bare.back() == '\n') bare.remove_suffix(1);
    switch (state) {
      case State::before:
        if (trimmed(bare) == "---") state = State::inside;
        out += line;
        break;
      case State::inside:
        if (bare.starts_with(prefix)) {
          out += line_value;
        } else if (trimmed(bare) == "---") {
          out += line_value;
          out += line;
          state = State::done;
        } else {
          out += line;
        }
        if (bare.starts_with(prefix)) state = State::done;
        break;
      case State::done:
        out += line;
        break;
    }
  }
  if (state != State::done) return fmt::format("{}: frontmatter never closed", meta.string());
  if (auto w = fs::atomic_write(meta, out); !w) return fmt::format("write {}: {}", meta.string(), w.error());
  return std::nullopt;
}

std::optional<std::string> write_file(const std::filesystem::path& path, std::string_view body) {
  if (auto w = fs::atomic_write(path, body); !w) return fmt::format("write {}: {}", path.string(), w.error());
  return std::nullopt;
}

// The files each stage leaves behind, written once the stage's status is set.
std::optional<std::string> finish_stage(const std::filesystem::path& folder, std::string_view status) {
  const auto meta = folder / "meta.md";
  if (status == "transcribing") {
    if (auto e = write_file(folder / "transcript.md", "**SPEAKER_00** [00:00]: Hello from the stand-in.\n")) return e;
    if (auto e = set_front_matter_field(meta, "asr_engine", env_or("MORDANE_STANDIN_ASR_ENGINE", "parakeet"))) return e;
    if (auto e = set_front_matter_field(meta, "asr_rtf", env_or("MORDANE_STANDIN_ASR_RTF", "0.12"))) return e;
    return set_front_matter_field(meta, "detected_language", env_or("MORDANE_STANDIN_LANGUAGE", "en"));
  }
  if (status == "speaker_label") {
    return write_file(folder / "segments.rttm", "SPEAKER audio 1 0.000 1.500 <NA> <NA> SPEAKER_00 <NA> <NA>\n");
  }
  if (status == "summarizing") {
    if (auto e = write_file(folder / "summary.md", "# Summary\n\nA greeting.\n")) return e;
    return write_file(folder / "todos.md", "---\ntodos: []\n---\n");
  }
  return std::nullopt;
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

int process_meeting(const std::string& id, const std::vector<std::string>& args) {
  auto root = env("QUORVANE_MEETING_ROOT");
  if (!root || root->empty()) return fail_json(1, "QUORVANE_MEETING_ROOT not set");
  if (auto ok = fs::check_component(id); !ok) return fail_json(1, fmt::format("bad meeting id: {}", ok.error()));
  const auto folder = std::filesystem::path(*root) / id;
  const auto meta = folder / "meta.md";
  std::error_code ec;
  if (!std::filesystem::is_regular_file(meta, ec)) return fail_json(1, fmt::format("meta.md not found: {}", meta.string()));

  const auto statuses = split_commas(
      env_or("MORDANE_STANDIN_STATUSES", "preparing,transcribing,speaker_label,summarizing,complete"));
  for (const auto& status : statuses) {
    step_wait();
    if (auto e = set_front_matter_field(meta, "status", status)) return fail_json(1, *e);
    if (auto e = finish_stage(folder, status)) return fail_json(1, *e);
    maybe_hang(status);
  }
  return finish(args);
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
    std::fputs("usage: mordane --meeting-id <id> | aggregate [--force] | embed | engrams\n"
               "  embed    {\"texts\":[...],\"mode\":...} on stdin -> {\"embeddings\":[[384 floats]...]}\n"
               "  engrams  one memory task object on stdin -> its reply (engine from QUORVANE_BURSTCELL_BACKEND)\n",
               stdout);
    return 0;
  }
  if (args.size() == 1 && args[0] == "embed") return mordane::run_embed(args);
  if (args.size() == 1 && args[0] == "engrams") return mordane::run_engrams(args);
  if (args.size() == 2 && args[0] == "--meeting-id") return process_meeting(args[1], args);
  if (!args.empty() && args[0] == "aggregate" && (args.size() == 1 || (args.size() == 2 && args[1] == "--force")))
    return finish(args);
  return fail_json(2, fmt::format("unknown arguments: {}", joined_args(args)));
}
