// Theme de-duplication's candidate scan (every pair of nodes of one level whose dot product is
// at least 0.92) over the 12,500 level-1 nodes a 100k-sentence tree has (one node per eight
// sentences), vectors in memory and merges disabled, against FAISS IndexFlatIP::range_search at
// 0.92 with the same vectors as queries. The vectors come in themes of five (a random unit centre
// plus noise, unit length), so a few thousand pairs pass. Everything runs pinned to one core
// (this process pins itself; FAISS and its BLAS use one thread); each figure is the median of 5
// interleaved repetitions after a warm-up of each.
//
//   dedup_bench [--nodes N] [--reps R]
#include <faiss/IndexFlat.h>
#include <faiss/impl/AuxIndexStructures.h>
#include <omp.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include <fmt/format.h>

#include "memory/consolidation.h"

#include "harness.h"
#include "usage.h"

extern "C" void openblas_set_num_threads(int) __attribute__((weak));

namespace {

using bench::pinned_cpu;
using bench::pin_to;
using bench::median;

using Clock = std::chrono::steady_clock;
constexpr std::size_t kDim = 384;

void normalise(std::vector<float>& v) {
  float n = 0;
  for (float x : v) n += x * x;
  n = std::sqrt(n);
  for (float& x : v) x /= n;
}

}  // namespace

// What --help and -h print (usage.h).
constexpr std::string_view kUsage = R"(usage: dedup_bench [--nodes N] [--reps R]

Times theme de-duplication's candidate scan (every pair of one level's nodes with a dot product
of at least 0.92) over the level-1 nodes of a 100k-sentence tree, against FAISS
IndexFlatIP::range_search at 0.92 on the same vectors; pinned to one core, medians of
interleaved repetitions (target: within 1.5x).

Options:
  --nodes N   the nodes scanned (default 12500)
  --reps R    the repetitions of each side (default 5)

Run it: taskset -c 3 build/bench/dedup_bench
)";

int main(int argc, char** argv) {
  bench::answer_help(argc, argv, kUsage);
  std::size_t nodes = 12500;
  int reps = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--nodes")) nodes = static_cast<std::size_t>(std::atol(argv[i + 1]));
    if (!std::strcmp(argv[i], "--reps")) reps = std::atoi(argv[i + 1]);
  }
  const int cpu = pinned_cpu();
  pin_to(cpu);
  omp_set_num_threads(1);
  if (openblas_set_num_threads) openblas_set_num_threads(1);

  std::mt19937 rng(42);
  std::normal_distribution<float> g;
  std::vector<std::vector<float>> vectors;
  std::vector<float> centre(kDim);
  for (std::size_t i = 0; i < nodes; ++i) {
    if (i % 5 == 0) {
      for (float& x : centre) x = g(rng);
      normalise(centre);
    }
    std::normal_distribution<float> noise(0.0f, 0.27f / std::sqrt(static_cast<float>(kDim)));
    std::vector<float> v = centre;
    for (float& x : v) x += noise(rng);
    normalise(v);
    vectors.push_back(std::move(v));
  }
  std::vector<const std::vector<float>*> ptrs;
  for (const auto& v : vectors) ptrs.push_back(&v);
  const std::vector<std::int64_t> levels(nodes, 1);
  std::vector<float> flat;
  flat.reserve(nodes * kDim);
  for (const auto& v : vectors) flat.insert(flat.end(), v.begin(), v.end());
  faiss::IndexFlatIP index(kDim);
  index.add(static_cast<faiss::Index::idx_t>(nodes), flat.data());

  std::size_t ours_pairs = 0, faiss_pairs = 0;
  auto ours = [&] { ours_pairs = memory::consolidation::theme_dedup_candidates(ptrs, levels).size(); };
  auto peer = [&] {
    faiss::RangeSearchResult result(static_cast<faiss::Index::idx_t>(nodes));
    index.range_search(static_cast<faiss::Index::idx_t>(nodes), flat.data(), memory::consolidation::kThemeDedupThreshold, &result);
    // Each pair both ways and every node with itself: the unordered pairs of distinct nodes.
    faiss_pairs = (result.lims[nodes] - nodes) / 2;
  };
  const auto [a, b] = bench::interleaved(reps, ours, peer);
  fmt::print("theme de-duplication scan over {} level-1 nodes (d = {}), cpu {}, median of {} interleaved:\n", nodes, kDim, cpu, reps);
  fmt::print("  theme_dedup_candidates          {:8.1f} ms  ({} pairs >= 0.92)\n", median(a) * 1e3, ours_pairs);
  fmt::print("  IndexFlatIP::range_search 0.92  {:8.1f} ms  ({} pairs)\n", median(b) * 1e3, faiss_pairs);
  fmt::print("  ratio ours/faiss                {:8.2f}x (target within 1.5x)\n", median(a) / median(b));
  return 0;
}
