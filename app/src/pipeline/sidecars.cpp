/*
 * Finds the `mordane` executable and starts it in three ways: run to completion, as a child with
 * pipes, or as a process writing to the caller's descriptors. Each of the three start functions
 * first settles the program path, then hands proc the arguments and the options built from the
 * MordaneRun, and turns proc's StartError into a MordaneStartError. A lookup that finds nothing
 * returns before proc is asked to start anything. No result is kept between calls, so a run that
 * names no program repeats the lookup.
 */
#include "pipeline/sidecars.h"

#include <string>
#include <system_error>

#include <fmt/format.h>

#include "proc/proc.h"
#include "storage/meetings.h"

namespace storage::sidecars {

std::optional<std::filesystem::path> find_mordane_in(const std::filesystem::path& dir) {
#if defined(__aarch64__)
  constexpr std::string_view arch = "aarch64";
#else
  constexpr std::string_view arch = "x86_64";
#endif
  // With an empty folder, `dir / name` would be a relative path and the search would fall on the
  // current directory.
  if (dir.empty()) return std::nullopt;
  const std::string names[] = {fmt::format("mordane-{}-unknown-linux-gnu", arch), fmt::format("mordane-{}", arch),
                               "mordane"};
  for (const auto& name : names) {
    std::error_code ec;
    auto p = dir / name;
    if (std::filesystem::is_regular_file(p, ec)) return p;
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> find_mordane() {
  if (auto v = proc::child_env("QUORVANE_MORDANE_CLI"); v && !v->empty()) {
    std::error_code ec;
    if (std::filesystem::is_regular_file(*v, ec)) return std::filesystem::path(*v);
    // A set variable is final: when it names no regular file the lookup ends here rather than
    // trying the app's folder. An empty value counts as unset.
    return std::nullopt;
  }
  // Only next to the app: a `mordane` elsewhere on the search path is not ours.
  const auto self = proc::self_exe();
  if (self.empty() || !self.has_parent_path()) return std::nullopt;
  return find_mordane_in(self.parent_path());
}

namespace {

proc::Options mordane_options(const MordaneRun& run) {
  proc::Options o;
  o.env = run.env;
  o.unset_env = run.unset_env;
  o.stdin_data = run.input;
  o.timeout = run.limit;
  o.max_output = run.max_output;
  o.output_file = run.output_file;
  o.keep_fds = run.keep_fds;
  o.new_session = run.own_session;
  o.ends_with_call = run.ends_with_call;
  return o;
}

[[nodiscard]] std::expected<std::filesystem::path, MordaneStartError> mordane_program(const MordaneRun& run) {
  // A given path is not checked here, so a stale one comes back as proc's start error, not as
  // NotFound.
  if (run.program) return *run.program;
  if (auto found = find_mordane()) return *found;
  return std::unexpected(
      MordaneStartError{.kind = MordaneStartError::Kind::NotFound, .text = std::string(kMordaneNotFound)});
}

MordaneStartError not_started(proc::StartError e) {
  using Kind = MordaneStartError::Kind;
  const Kind kind = e.kind == proc::StartError::Kind::ShuttingDown ? Kind::ShuttingDown
                    : e.kind == proc::StartError::Kind::OutputFile ? Kind::OutputFile
                                                                    : Kind::Refused;
  // Copied, not moved, because `e` still has to go whole into `start` below.
  std::string text = e.text;  // proc's words, as callers have always shown them
  return MordaneStartError{.kind = kind, .text = std::move(text), .start = std::move(e)};
}

}  // namespace

std::string start_reason(const MordaneStartError& e) {
  using Kind = MordaneStartError::Kind;
  // For a refused start this gives "Permission denied" where `text` holds "spawn <path>:
  // Permission denied".
  return e.kind == Kind::Refused || e.kind == Kind::ShuttingDown ? e.start.reason : e.text;
}

std::pair<std::string, std::string> meeting_root_env() {
  // The start functions do not add this by themselves; the caller puts the pair in
  // MordaneRun::env.
  return {"QUORVANE_MEETING_ROOT", storage::meetings::meeting_root().string()};
}

std::expected<proc::Result, MordaneStartError> run_mordane(const MordaneRun& run) {
  auto program = mordane_program(run);
  if (!program) return std::unexpected(program.error());
  auto r = proc::run(*program, run.args, mordane_options(run));
  if (!r) return std::unexpected(not_started(std::move(r.error())));
  return std::move(*r);
}

std::expected<proc::Child, MordaneStartError> start_mordane(const MordaneRun& run) {
  auto program = mordane_program(run);
  if (!program) return std::unexpected(program.error());
  auto child = proc::Child::spawn(*program, run.args, mordane_options(run));
  if (!child) return std::unexpected(not_started(std::move(child.error())));
  return std::move(*child);
}

std::expected<proc::Process, MordaneStartError> start_mordane_process(const MordaneRun& run, int out_fd, int err_fd) {
  auto program = mordane_program(run);
  if (!program) return std::unexpected(program.error());
  auto child = proc::Process::spawn(*program, run.args, mordane_options(run), -1, out_fd, err_fd);
  if (!child) return std::unexpected(not_started(std::move(child.error())));
  return std::move(*child);
}

}  // namespace storage::sidecars
