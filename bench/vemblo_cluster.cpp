// vemblo's centroid clustering on random 256-value embeddings: 1,000 against a plain reference
// that rescans every active pair for the nearest one at each merge (same run, interleaved
// repetitions, ratio of medians), and 8,000 alone with the process's peak memory.
// Pin it to one core: taskset -c 2 build/bench/vemblo_cluster
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "AgglomerativeCentroidClustering.h"
#include "vemblo_test_support.h"
#include "usage.h"

namespace {

using AudioPipeline::AgglomerativeCentroidClustering;

// Unit-length random embeddings, the form the linkage step works on.
std::vector<float> embeddings(int n) {
  // The seed is the count, so equal counts give identical data: both 1,000 benchmarks cluster the
  // same embeddings, and every run repeats them.
  std::mt19937 rng(static_cast<unsigned>(n));
  std::normal_distribution<float> nd;
  // The count is widened before the multiplication; 8,000 rows of 256 floats take about 8 MB.
  std::vector<float> e(static_cast<std::size_t>(n) * 256);
  for (int i = 0; i < n; ++i) {
    float ss = 0.0f;
    for (int d = 0; d < 256; ++d) ss += (e[i * 256 + d] = nd(rng)) * e[i * 256 + d];
    for (int d = 0; d < 256; ++d) e[i * 256 + d] /= std::sqrt(ss);
  }
  return e;
}

// Calls fn once per iteration and files its wall time under name, the key main later asks
// medianSeconds for, so the two spellings must match. The result of fn needs a data() member.
template <class Fn>
void timed(benchmark::State& state, const std::string& name, Fn&& fn) {
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto r = fn();
    // The end time is read while the argument is evaluated, so the bookkeeping inside
    // recordSeconds isn't counted.
    vemblo::testing::recordSeconds(name, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    benchmark::DoNotOptimize(r.data());
  }
}

void BM_Linkage1000(benchmark::State& s) {
  // Static, so repetitions reuse one set, and the lambda can name it without a capture.
  static const auto e = embeddings(1000);
  timed(s, "fast1000", [] { return AgglomerativeCentroidClustering::centroidLinkage(e, 1000, 256); });
}
void BM_Reference1000(benchmark::State& s) {
  static const auto e = embeddings(1000);
  timed(s, "reference1000", [] { return vemblo::testing::referenceLinkage(e, 1000, 256); });
}
void BM_Cluster8000(benchmark::State& s) {
  const auto e = embeddings(8000);
  // Times the whole cluster() call, where the 1,000 pair times the linkage step alone.
  timed(s, "cluster8000", [&] { return AgglomerativeCentroidClustering().cluster(e, 256).assignments; });
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  // Linux gives ru_maxrss in KiB, so 524,288 becomes 512 MiB. It is the process's high-water mark
  // and never falls, so benchmarks run earlier count too.
  s.counters["peak_rss_MiB"] = static_cast<double>(ru.ru_maxrss) / 1024.0;
}

BENCHMARK(BM_Linkage1000)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5);
BENCHMARK(BM_Reference1000)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5);
// Without repetitions here, the median is a single sample by default.
BENCHMARK(BM_Cluster8000)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

// What --help and -h print (usage.h).
constexpr std::string_view kUsage = R"(usage: vemblo_cluster [Google Benchmark options]

vemblo's centroid clustering of random 256-value embeddings: 1,000 against a plain reference that
rescans every pair at each merge (target: at least 5x faster), and 8,000 alone with the peak
memory. Repetitions are interleaved at random.

Run it pinned to one core: taskset -c 2 build/bench/vemblo_cluster
)";

int main(int argc, char** argv) {
  bench::answer_help(argc, argv, kUsage, bench::Runner::google_benchmark);
  vemblo::testing::runBenchmarks(argc, argv);
  using vemblo::testing::medianSeconds;
  // A benchmark filter can leave either side out, and the fast median is a divisor. With 20 ms
  // against 150 ms the line says 7.5x.
  if (medianSeconds("fast1000") > 0 && medianSeconds("reference1000") > 0)
    std::printf("1,000 embeddings: %.1f ms, reference %.1f ms, %.1fx faster (target >= 5x)\n",
                1e3 * medianSeconds("fast1000"), 1e3 * medianSeconds("reference1000"),
                medianSeconds("reference1000") / medianSeconds("fast1000"));
  if (medianSeconds("cluster8000") > 0) {
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    std::printf("8,000 embeddings: %.1f s, peak resident memory of the run %.0f MiB\n", medianSeconds("cluster8000"),
                static_cast<double>(ru.ru_maxrss) / 1024.0);
  }
  return 0;
}
