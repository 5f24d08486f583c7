// `quorvane invoke --local list_meetings '{}'` as a whole process (start, listing, JSON out) over a
// library of 10,000 generated meetings, against `cat */meta.md */summary.md` of the same files in
// the same run. Both run pinned to one core (`taskset -c <the core this bench was given>`); each
// figure is the median CPU time (user and system of the child, with its shell) of 5 interleaved
// repetitions after one warm-up of each, so both read from the page cache; the ratio's spread is
// over the rounds. The same process over an empty library shows what its start costs, against a
// shell that runs `true`.
//
//   taskset -c 11 list_process_bench [--meetings N] [--reps R]
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "harness.h"
#include "meeting_meta.h"
#include "usage.h"

namespace {

namespace fsys = std::filesystem;

}  // namespace

// What --help and -h print (usage.h).
constexpr std::string_view kUsage = R"(usage: list_process_bench [--meetings N] [--reps R]

`quorvane invoke --local list_meetings '{}'` as a whole process over a library of generated
meetings, against `cat` of the same meta.md and summary.md files; pinned to one core, median CPU
time of interleaved repetitions (target: within 1.2x); then the process's start alone over an
empty library.

Options:
  --meetings N   the meetings of the library (default 10000)
  --reps R       the repetitions of each side (default 5)

Run it: taskset -c 11 build/bench/list_process_bench
)";

int main(int argc, char** argv) {
  bench::answer_help(argc, argv, kUsage);
  int meetings = 10000, reps = 5;
  bench::read_options(argc, argv, meetings, reps);
  const int cpu = bench::pinned_cpu();
  bench::pin_to(cpu);

  const bench::TempLibrary library("list-process-bench");
  const fsys::path& home = library.home;
  const fsys::path& root = library.root;
  ::setenv("QUORVANE_LOG", "error", 1);
  for (int i = 0; i < meetings; ++i) {
    const auto dir = root / fmt::format("20240506-{:04}-abcd-REC{:05}", i, i);
    fsys::create_directories(dir);
    std::ofstream(dir / "meta.md") << bench::meeting_meta_text(i, "processed", 1 + i % 28);
    std::ofstream(dir / "summary.md") << fmt::format("# Weekly planning {}\n\n{}\n", i, std::string(400 + i % 200, 's'));
  }

  const std::string list = fmt::format("taskset -c {} '{}' invoke --local list_meetings '{{}}' > '{}'", cpu, QUORVANE_BINARY,
                                       (home / "list.json").string());
  // The names go through a pipe (printf is the shell's own), so any number of meetings fits.
  const std::string cat = fmt::format(
      "cd '{}' && taskset -c {} sh -c \"printf '%s\\\\0' */meta.md */summary.md | xargs -0 cat > /dev/null\"", root.string(), cpu);
  bool failed = false;
  auto run = [&](const std::string& cmd) {
    if (std::system(cmd.c_str()) != 0) failed = true;
  };
  const auto [a, b] = bench::interleaved_cpu(reps, [&] { run(list); }, [&] { run(cat); });
  // The listing must have listed every meeting.
  std::ifstream out(home / "list.json");
  const std::string json((std::istreambuf_iterator<char>(out)), std::istreambuf_iterator<char>());
  std::size_t rows = 0;
  for (std::size_t at = json.find("\"meeting_id\""); at != std::string::npos; at = json.find("\"meeting_id\"", at + 1)) ++rows;
  const auto r = bench::ratios(a, b);
  // The start alone: the same command over a library without meetings.
  const fsys::path empty = home / "empty-library";
  fsys::create_directories(empty);
  const std::string start = fmt::format("QUORVANE_MEETING_ROOT='{}' taskset -c {} '{}' invoke --local list_meetings '{{}}' > /dev/null",
                                        empty.string(), cpu, QUORVANE_BINARY);
  const std::string shell = fmt::format("taskset -c {} true", cpu);
  const auto [s, t] = bench::interleaved_cpu(reps, [&] { run(start); }, [&] { run(shell); });
  fmt::print("list_meetings as a process over {} meetings ({} listed), cpu {}, CPU time, median of {} interleaved:\n", meetings,
             rows, cpu, reps);
  fmt::print("  quorvane invoke list_meetings  {:8.1f} ms\n", bench::median(a) * 1e3);
  fmt::print("  cat */meta.md */summary.md     {:8.1f} ms\n", bench::median(b) * 1e3);
  fmt::print("  ratio list/cat                 {:8.2f}x (rounds {:.2f}-{:.2f}; target within 1.2x)\n", r.median, r.low, r.high);
  std::vector<double> start_only;
  for (std::size_t i = 0; i < s.size() && i < t.size(); ++i) start_only.push_back(s[i] - t[i]);
  std::sort(start_only.begin(), start_only.end());
  fmt::print("  start (empty library, less `taskset true`) {:6.1f} ms (rounds {:.1f}-{:.1f})\n", bench::median(start_only) * 1e3,
             start_only.empty() ? 0.0 : start_only.front() * 1e3, start_only.empty() ? 0.0 : start_only.back() * 1e3);
  fmt::print("  reproduce: taskset -c {} {} --meetings {} --reps {}\n", cpu, argv[0], meetings, reps);
  if (failed || rows != static_cast<std::size_t>(meetings)) {
    fmt::print(stderr, "list_process_bench: a run failed or a meeting did not list\n");
    return 1;
  }
  return 0;
}
