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

#include "meeting_meta.h"
#include "meeting_tree.h"
#include "usage.h"

namespace {

constexpr int kMeetings = 10000;


struct Library : bench::MeetingTree {
  Library()
      : MeetingTree("quorvane-meeting-list-bench", kMeetings, [](int i) { return fmt::format("20240506-{:04}-abcd-REC{:05}", i, i); },
                    [](int i) {
                      return std::vector<std::pair<std::string, std::string>>{
                          {"meta.md", bench::meeting_meta_text(i)},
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

// What --help and -h print (usage.h).
constexpr std::string_view kUsage = R"(usage: meeting_list_bench [Google Benchmark options]

`list_meetings` over 10,000 generated meeting folders against `cat` of every meta.md and
summary.md, and listing with front matter against a plain read of the same meta.md files (in this
process and with `cat`), in the same run.

Run it pinned to one core: taskset -c 3 build/bench/meeting_list_bench
)";

QUORVANE_BENCHMARK_MAIN(kUsage)
