// The two launch sweeps that read every meeting (sweep_zombie_meetings, then
// reconcile_pending_encodes) over a library of 10,000 generated meetings in their steady state
// (processed, encoded: nothing to repair, which is what almost every start sees), against
// `grep -l '^status:'` over the same meta.md files in the same run; then the cluster-colour and
// the pending-index sweeps, each against the same peer. All run pinned to one core
// (this process pins itself, grep runs under `taskset -c <that core>`); each figure is the median
// CPU time (user and system; grep's with its shell) of 5 interleaved repetitions after one
// warm-up of each, so both read from the page cache, and the ratio's spread is over the rounds.
//
//   launch_sweep_bench [--meetings N] [--reps R]
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "commands/library/maintenance.h"
#include "log/log.h"
#include "memory/names.h"
#include "proc/proc.h"
#include "storage/user_config.h"

#include "harness.h"
#include "meeting_meta.h"
#include "usage.h"

namespace {

using bench::pinned_cpu;
using bench::pin_to;
using bench::median;

namespace fsys = std::filesystem;
using Clock = std::chrono::steady_clock;

}  // namespace

// What --help and -h print (usage.h).
constexpr std::string_view kUsage = R"(usage: launch_sweep_bench [--meetings N] [--reps R]

The two launch sweeps that read every meeting (zombie meetings, then the memory-encode repair)
over a library of generated meetings in their steady state, against `grep -l '^status:'` over
the same meta.md files; pinned to one core, median CPU time of interleaved repetitions
(target: within 1.5x); then the cluster-colour and pending-index sweeps alone.

Options:
  --meetings N   the meetings of the library (default 10000)
  --reps R       the repetitions of each side (default 5)

Run it: taskset -c 3 build/bench/launch_sweep_bench
)";

int main(int argc, char** argv) {
  bench::answer_help(argc, argv, kUsage);
  int meetings = 10000, reps = 5;
  bench::read_options(argc, argv, meetings, reps);
  const int cpu = pinned_cpu();
  pin_to(cpu);
  logging::set_filter("error");

  const bench::TempLibrary library("launch-sweep-bench");
  const fsys::path& root = library.root;
  storage::user_config::reset_cache_for_testing();

  // Every meeting is finished and has its meeting page: neither sweep has anything to repair.
  for (int i = 0; i < meetings; ++i) {
    const auto dir = root / fmt::format("20240506-{:04}-abcd-REC{:05}", i, i);
    fsys::create_directories(dir);
    std::ofstream(dir / "meta.md") << bench::meeting_meta_text(i, i % 2 ? "processed" : "complete", 1 + i % 28);
    std::ofstream(dir / "summary.md") << "# Summary\n\nDone.\n";
  }
  for (const auto& e : fsys::directory_iterator(root)) {
    auto engram = memory::hippocampus::resolve_meeting_engram_path(e.path().filename().string());
    if (!engram) {
      fmt::print(stderr, "no engram path for {}\n", e.path().string());
      return 1;
    }
    fsys::create_directories(engram->parent_path());
    std::ofstream(*engram) << "---\nkind: meeting\n---\n";
  }

  auto ours = [&] {
    // As the start-up runs them: one scan of the library, shared by both sweeps.
    auto scan = commands::maintenance::scan_meetings();
    commands::maintenance::sweep_zombie_meetings(scan);
    commands::maintenance::reconcile_pending_encodes(scan);
  };
  // The names go through a pipe (printf is the shell's own), so any number of meetings fits; a
  // peer that fails makes the bench fail, not print a ratio against nothing.
  const std::string grep = fmt::format(
      "cd '{}' && taskset -c {} sh -c \"printf '%s\\\\0' */meta.md | xargs -0 grep -l '^status:' > /dev/null\"", root.string(), cpu);
  auto peer = [&] {
    if (std::system(grep.c_str()) != 0) {
      fmt::print(stderr, "launch_sweep_bench: the peer failed: {}\n", grep);
      std::exit(1);
    }
  };
  const auto [a, b] = bench::interleaved_cpu(reps, ours, peer);
  const auto r = bench::ratios(a, b);
  // The two other start-up sweeps that read every meta.md, each on its own against the same
  // peer: the cluster-colour sweep and the pending-index sweep (which finds no orphan here, so
  // starts no sidecar).
  const auto [c, gc] = bench::interleaved_cpu(reps, [] { commands::maintenance::sweep_cluster_color_normalization(); }, peer);
  const auto [d, gd] = bench::interleaved_cpu(reps, [] { commands::maintenance::reconcile_pending_indexes(); }, peer);
  const auto rc = bench::ratios(c, gc), rd = bench::ratios(d, gd);
  fmt::print("launch sweeps over {} meetings, cpu {}, CPU time, median of {} interleaved:\n", meetings, cpu, reps);
  fmt::print("  zombie + encode sweeps  {:8.1f} ms\n", median(a) * 1e3);
  fmt::print("  grep -l '^status:'      {:8.1f} ms\n", median(b) * 1e3);
  fmt::print("  ratio sweeps/grep       {:8.2f}x (rounds {:.2f}-{:.2f}; target within 1.5x)\n", r.median, r.low, r.high);
  fmt::print("  cluster-colour sweep    {:8.1f} ms, {:.2f}x grep (rounds {:.2f}-{:.2f}; target within 1.5x)\n", median(c) * 1e3,
             rc.median, rc.low, rc.high);
  fmt::print("  pending-index sweep     {:8.1f} ms, {:.2f}x grep (rounds {:.2f}-{:.2f}; target within 2x)\n", median(d) * 1e3,
             rd.median, rd.low, rd.high);
  fmt::print("  reproduce: taskset -c {} {} --meetings {} --reps {}\n", cpu, argv[0], meetings, reps);
  return 0;
}
