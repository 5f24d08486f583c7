/*
 * Runs the registered benchmarks with random interleaving switched on, by adding that flag to the
 * caller's arguments before Google Benchmark parses them.
 */
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <vector>

#include "vemblo_test_support.h"

namespace vemblo::testing {

void runBenchmarks(int argc, char** argv) {
  std::vector<char*> args(argv, argv + argc);
  char interleave[] = "--benchmark_enable_random_interleaving=true";
  args.push_back(interleave);
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  // Initialize has taken out the flags it knows and lowered n, so whatever is left besides the
  // program name is a mistake.
  if (benchmark::ReportUnrecognizedArguments(n, args.data())) std::exit(1);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
}

}  // namespace vemblo::testing
