// What every benchmark's main does first: asked for help ("--help" or "-h") or its version, it
// prints its usage (what it measures, its options, how to run it) or the version on stdout and
// ends with status 0, before anything is generated, started or timed. A benchmark on Google
// Benchmark also lists the library's options it reads, and QUORVANE_BENCHMARK_MAIN is its main.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "cli/args.h"

namespace bench {

enum class Runner { plain, google_benchmark };

inline constexpr std::string_view kGoogleBenchmarkOptions =
    "\nGoogle Benchmark's options, among others:\n"
    "  --benchmark_filter=REGEX                     run only the benchmarks whose names match\n"
    "  --benchmark_list_tests=true                  list the benchmarks, run none\n"
    "  --benchmark_repetitions=N                    repeat each benchmark N times\n"
    "  --benchmark_enable_random_interleaving=true  interleave the repetitions at random\n"
    "  --benchmark_report_aggregates_only=true      report only the medians, means and spreads\n"
    "  --benchmark_min_time=SECONDS                 run each benchmark at least this long\n"
    "  --benchmark_format=console|json|csv          the report's form\n"
    "  --benchmark_out=FILE                         a copy of the report in FILE (as json)\n";

// Ends the process when the command line asks for help or the version; returns otherwise.
inline void answer_help(int argc, char** argv, std::string_view usage, Runner runner = Runner::plain) {
  const std::string_view self = argc > 0 ? argv[0] : "benchmark";
  cli::Spec spec{.program = std::string(self.substr(self.rfind('/') + 1)), .usage = std::string(usage)};
  if (!spec.usage.ends_with('\n')) spec.usage += '\n';
  if (runner == Runner::google_benchmark) spec.usage += kGoogleBenchmarkOptions;
  const std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (const auto status = cli::help_or_version(spec, args)) {
    std::fflush(stdout);
    std::exit(*status);
  }
}

}  // namespace bench

// The first steps of a Google Benchmark main: the help answered, the library's options read, and
// status 1 at an option neither reads. A main with work of its own around the runs starts so.
#define QUORVANE_BENCHMARK_START(argc, argv, usage)                              \
  ::bench::answer_help(argc, argv, usage, ::bench::Runner::google_benchmark);  \
  ::benchmark::Initialize(&argc, argv);                                          \
  if (::benchmark::ReportUnrecognizedArguments(argc, argv)) return 1

// Google Benchmark's main, after the help answered: an option neither reads is an error.
#define QUORVANE_BENCHMARK_MAIN(usage)                                     \
  int main(int argc, char** argv) {                                        \
    QUORVANE_BENCHMARK_START(argc, argv, usage);                           \
    ::benchmark::RunSpecifiedBenchmarks();                                 \
    ::benchmark::Shutdown();                                               \
    return 0;                                                              \
  }
