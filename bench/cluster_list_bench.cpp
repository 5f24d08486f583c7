// The cluster list over 5,000 generated meeting folders (three clusters each, drawn from 60
// cluster ids, a third of them with a book) against the bare walk it stands on: listing the
// folders and reading every meta.md's front matter, over the same tree in the same run. The
// tally and the book lookups should add little to reading the files (target: within 1.5x).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "commands/books/clusters.h"
#include "storage/meetings.h"

#include "meeting_tree.h"
#include "usage.h"

namespace {

constexpr int kMeetings = 5000;
constexpr int kClusters = 60;

std::string meta_text(int i) {
  std::string clusters;
  for (int k = 0; k < 3; ++k) {
    const int c = (i * 7 + k * 13) % kClusters;
    clusters += fmt::format("  - id: cl_topic_{0}\n    name: Topic {0} v{1}\n    color: \"#{2:06X}\"\n", c, i % 5, c * 4099);
  }
  return fmt::format(R"(---
meeting_id: 2024-{1:02}-{2:02}-m{0:05}
title: Weekly planning {0}
date: "2024-{1:02}-{2:02}"
start_time: "09:30"
duration_seconds: {3}
duration_human: {4}m
speakers:
  - id: spk_0
    display_name: Ana
    color: "#E06C75"
  - id: spk_1
    display_name: Bo
    color: "#61AFEF"
clusters:
{5}status: processed
source: tovrin_k7
source_filename: REC{0:05}.WAV
detected_language: en
---

# Weekly planning {0}
)",
                     i, 1 + i % 12, 1 + i % 28, 600 + i % 3000, (600 + i % 3000) / 60, clusters);
}

struct Library : bench::MeetingTree {
  Library()
      : MeetingTree("quorvane-cluster-list-bench", kMeetings, [](int i) { return fmt::format("m{:05}", i); },
                    [](int i) { return std::vector<std::pair<std::string, std::string>>{{"meta.md", meta_text(i)}}; }) {
    std::filesystem::create_directories(base / "index" / "clusters");
    for (int c = 0; c < kClusters; c += 3)
      std::ofstream(base / "index" / "clusters" / fmt::format("cl_topic_{}.md", c))
          << fmt::format("---\nkind: topic\nid: cl_topic_{0}\nname: \"Topic {0}\"\ncolor: \"#000000\"\ndescription: \"About {0}\"\n"
                         "aliases: []\ncreated: \"\"\nlast_seen: \"\"\nmember_count: 1\ncentroid_version: \"\"\ncadence: weekly\n"
                         "next_expected: \"\"\n---\n# Optional notes (user-editable, free-form)\n",
                         c);
  }
};

Library& library() {
  static Library lib;
  return lib;
}

void BM_ListClusters(benchmark::State& state) {
  library();
  for (auto _ : state) {
    auto rows = commands::clusters::list_clusters_impl(1718000000);
    if (rows.size() != kClusters) state.SkipWithError("a cluster did not list");
    benchmark::DoNotOptimize(rows);
  }
  state.SetItemsProcessed(state.iterations() * kMeetings);
}

void BM_ListAndReadMeta(benchmark::State& state) {
  library();
  bench::list_and_read_meta(state, kMeetings);
}

BENCHMARK(BM_ListClusters)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_ListAndReadMeta)->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace

// What --help and -h print (usage.h).
constexpr std::string_view kUsage = R"(usage: cluster_list_bench [Google Benchmark options]

Times the cluster list over 5,000 generated meeting folders (three clusters each, a third of them
with a book) against listing the folders and reading every meta.md's front matter over the same
tree in the same run (target: within 1.5x).

Run it pinned to one core: taskset -c 3 build/bench/cluster_list_bench
)";

QUORVANE_BENCHMARK_MAIN(kUsage)
