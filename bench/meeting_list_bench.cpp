// Lists and reads the front matter of 10,000 generated meeting folders and compares that with a
// plain read of the same meta.md files: in this process (open and read each file) and with `cat`
// of every meta.md in the same run. The folders are made once in a temporary meetings root.
// `list_meetings` (front matter, summary excerpt, transcript test and sort) is measured against
// `cat` of every meta.md and summary.md.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "commands/library/meetings.h"
#include "storage/meetings.h"

#include "meeting_tree.h"

namespace {

constexpr int kMeetings = 10000;

std::string meta_text(int i) {
  return fmt::format(R"(---
meeting_id: 20240506-{0:04}-abcd-REC{0:05}
title: Weekly planning {0}
date: 2024-05-06
start_time: "09:30"
duration_seconds: {1}
duration_human: {2}m
speakers:
- id: spk_0
  display_name: Ana
  color: '#E06C75'
- id: spk_1
  display_name: Bo
  role: note taker
  color: '#61AFEF'
clusters:
- id: cl_planning
  name: Planning
  color: '#94918B'
  evidence_quote: let us plan the quarter
status: processed
source: tovrin_k7
progress: 100
source_filename: REC{0:05}.WAV
source_device: K7-1A2B
detected_language: en
asr_engine: parakeet
asr_rtf: 0.05
analytics_emitted: true
---

# Weekly planning {0}

Body text that the reader never looks at.
)",
                     i, 600 + i % 3000, (600 + i % 3000) / 60);
}

struct Library : bench::MeetingTree {
  Library()
      : MeetingTree("quorvane-meeting-list-bench", kMeetings, [](int i) { return fmt::format("20240506-{:04}-abcd-REC{:05}", i, i); },
                    [](int i) {
                      return std::vector<std::pair<std::string, std::string>>{
                          {"meta.md", meta_text(i)},
                          {"summary.md", fmt::format("# Weekly planning {}\n\n{}\n", i, std::string(400 + i % 200, 's'))}};
                    }) {}
};

Library& library() {
  static Library lib;
  return lib;
}

void BM_ListAndReadMeta(benchmark::State& state) {
  library();
  bench::list_and_read_meta(state, kMeetings);
}

void BM_PlainReadInProcess(benchmark::State& state) {
  const auto& root = library().root;
  for (auto _ : state) {
    std::size_t bytes = 0;
    for (const auto& e : std::filesystem::directory_iterator(root)) {
      std::ifstream f(e.path() / "meta.md", std::ios::binary);
      std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
      bytes += s.size();
    }
    benchmark::DoNotOptimize(bytes);
  }
  state.SetItemsProcessed(state.iterations() * kMeetings);
}

void BM_PlainReadCat(benchmark::State& state) {
  const auto& root = library().root;
  const std::string cmd = fmt::format("cd '{}' && cat */meta.md > /dev/null", root.string());
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("cat failed");
  }
  state.SetItemsProcessed(state.iterations() * kMeetings);
}

void BM_ListMeetings(benchmark::State& state) {
  library();
  for (auto _ : state) {
    auto rows = commands::meetings::list_meetings();
    if (rows.size() != kMeetings) state.SkipWithError("a meeting did not list");
    benchmark::DoNotOptimize(rows);
  }
  state.SetItemsProcessed(state.iterations() * kMeetings);
}

void BM_CatMetaAndSummary(benchmark::State& state) {
  const auto& root = library().root;
  const std::string cmd = fmt::format("cd '{}' && cat */meta.md */summary.md > /dev/null", root.string());
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("cat failed");
  }
  state.SetItemsProcessed(state.iterations() * kMeetings);
}

BENCHMARK(BM_ListMeetings)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_CatMetaAndSummary)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_ListAndReadMeta)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_PlainReadInProcess)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_PlainReadCat)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
