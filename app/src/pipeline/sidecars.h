// Where the app's processing sidecar lives and how it is started: one lookup and one start that
// the command bodies, the memory, live notes and the recorder code all use.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "proc/proc.h"

namespace storage::sidecars {

// The processing sidecar `mordane`, looked for only in the running executable's folder, as
// "mordane-<arch>-unknown-linux-gnu" (a development build's name), "mordane-<arch>", then
// "mordane" (the bundled name); the first regular file wins. QUORVANE_MORDANE_CLI, when set,
// names the executable instead (tests). None when nothing is found.
[[nodiscard]] std::optional<std::filesystem::path> find_mordane();
// The same lookup in a given folder (the executable's, in find_mordane).
[[nodiscard]] std::optional<std::filesystem::path> find_mordane_in(const std::filesystem::path& dir);
// "mordane binary not found (checked dev build + bundled sidecar)": what callers report on none.
inline constexpr std::string_view kMordaneNotFound = "mordane binary not found (checked dev build + bundled sidecar)";


// One run of `mordane` as its caller states it: the subcommand with its arguments, what goes to
// its standard input, what it adds to the child's environment, its time limit and how it lives.
struct MordaneRun {
  std::vector<std::string> args;                         // the subcommand, then its arguments
  std::optional<std::string> input{};                    // standard input; none: the null device
  std::vector<std::pair<std::string, std::string>> env{};  // added to the app's child environment, in order
  std::vector<std::string> unset_env{};                  // taken out of it
  // run_mordane: past it the child is killed with its group and reaped (Result::timed_out).
  std::optional<std::chrono::milliseconds> limit{};
  std::size_t max_output = 64 << 20;                     // per stream; more is discarded
  std::optional<std::filesystem::path> output_file{};    // both output streams appended here
  std::vector<int> keep_fds{};                           // descriptors the child inherits
  bool own_session = false;  // the child leads a new session (leaves our group and terminal)
  // The executable when the caller looked it up before (a kept path); none: find_mordane().
  std::optional<std::filesystem::path> program{};
  // The caller waits for this run's answer: a call whose caller has gone ends it
  // (proc::Options::ends_with_call). Off for a child kept for later calls.
  bool ends_with_call = true;
};

// Why a run did not start: no mordane (the text is kMordaneNotFound; callers word it their own
// way), or proc's start error (its text, "spawn <path>: <error>" or "open log <path>: <error>",
// and its program, errno and reason in `start`).
struct [[nodiscard]] MordaneStartError {
  enum class Kind {
    NotFound,      // no mordane was found (and none was given)
    Refused,       // the system would not start it
    ShuttingDown,  // the app is ending its children: nothing new starts
    OutputFile,    // MordaneRun::output_file could not be opened
  };
  Kind kind = Kind::NotFound;
  std::string text;
  proc::StartError start{};  // empty when not found
};
// Why a run did not start, for a caller that leads with its own words: the system's reason when
// it refused or the app is shutting down (what follows "spawn <path>: "), else the whole text.
std::string start_reason(const MordaneStartError& e);

// QUORVANE_MEETING_ROOT = the meetings root in use: the child works on the library the app shows.
std::pair<std::string, std::string> meeting_root_env();

// Runs mordane to completion (both pipes drained together, the time limit enforced).
[[nodiscard]] std::expected<proc::Result, MordaneStartError> run_mordane(const MordaneRun& run);
// Starts mordane with pipes; dropping the child kills it with its group and reaps it.
[[nodiscard]] std::expected<proc::Child, MordaneStartError> start_mordane(const MordaneRun& run);
// Starts mordane with standard output and error on the caller's descriptors (standard input from
// the null device); the caller reaps it.
[[nodiscard]] std::expected<proc::Process, MordaneStartError> start_mordane_process(const MordaneRun& run, int out_fd,
                                                                                  int err_fd);

}  // namespace storage::sidecars
