// An engram store of 10,000 person pages under git, made once in a temporary folder. Each commit
// iteration rewrites one page and commits it: through memory::git (opening the repository as every
// writer does) or through the git command line (`git add -A && git commit`). Run pinned to one
// core with --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true and compare
// the medians.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "memory/git.h"
#include "memory/hippocampus.h"
#include "proc/proc.h"
#include "usage.h"

namespace {

// Times four operations on one shared git-backed store of person pages: a commit through the
// library, a commit through the command line, a listing and a lint. The first benchmark to ask for
// the store builds it, and the later ones reuse it with whatever commits have piled up. Both
// commit benchmarks draw on one revision counter, so neither rewrites a page with text it already
// holds.
constexpr int kPages = 10000;

struct Store {
  std::filesystem::path dir;
  Store() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "engram-bench-XXXXXX").string();
    // mkdtemp replaces the X's in the buffer itself, so tmpl must be a writable string.
    dir = ::mkdtemp(tmpl.data());
    ::setenv("QUORVANE_MEMORY_ROOT", (dir / "memory").c_str(), 1);
    // Must come before the pages, since ofstream does not create missing folders.
    std::filesystem::create_directories(dir / "memory/person");
    for (int i = 0; i < kPages; ++i) write_page(i, 0);
    auto repo = memory::git::init_if_absent(dir / "memory");
    if (!repo || !memory::git::commit_with_message(*repo, "init: bench")) std::abort();
  }
  ~Store() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  void write_page(int i, long rev) const {
    // The temporary stream closes at the end of the statement, so the page is on disk before a
    // commit looks for it. Page 13 becomes person-00013.md with last_seen 2024-02-01, as 1 + 13 %
    // 12 is 2.
    std::ofstream(dir / fmt::format("memory/person/person-{:05}.md", i))
        << fmt::format("---\nkind: person\nname: Person {0}\naliases: []\nfirst_seen: '2024-01-01'\n"
                       "last_seen: '2024-{1:02}-01'\nencoding_version: 1\nsource_meetings: [m{0}]\n---\n"
                       "Notes about person {0}, revision {2}.\n",
                       i, 1 + i % 12, rev);
  }
};

Store& store() {
  // Built on the first call and destroyed at normal exit. The benchmarks call this before their
  // loops, which keeps the set-up out of the timings.
  static Store s;
  return s;
}

long g_rev = 1;

void BM_CommitMemoryGit(benchmark::State& state) {
  Store& s = store();
  for (auto _ : state) {
    // Revision 10001 goes to page 1, which last held revision 1 or 0, so there is a change to
    // commit.
    s.write_page(static_cast<int>(g_rev % kPages), g_rev);
    ++g_rev;
    std::lock_guard lock(memory::git::GIT_MUTEX);
    auto repo = memory::git::init_if_absent(s.dir / "memory");
    auto c = memory::git::commit_with_message(*repo, "encode: bench");
    if (!c || !*c) state.SkipWithError("commit failed");
  }
}
BENCHMARK(BM_CommitMemoryGit)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CommitGitCli(benchmark::State& state) {
  Store& s = store();
  const std::string script = fmt::format(
      "cd '{}' && git add -A && git -c user.name=Quorvane -c user.email=bench@quorvane.invalid commit -q -m 'encode: bench'",
      (s.dir / "memory").string());
  for (auto _ : state) {
    s.write_page(static_cast<int>(g_rev % kPages), g_rev);
    ++g_rev;
    // The time includes starting the shell and both git processes.
    auto r = proc::run("sh", {"-c", script});
    if (!r || !r->ok()) state.SkipWithError("git commit failed");
  }
}
BENCHMARK(BM_CommitGitCli)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ListEngrams(benchmark::State& state) {
  store();
  memory::hippocampus::HippocampusFs fs;
  for (auto _ : state) {
    auto l = fs.list_engrams(memory::types::EngramKind::Person);
    // The commit benchmarks only rewrite existing pages, so the count holds in whatever order the
    // benchmarks run.
    if (!l || l->size() != kPages) state.SkipWithError("list failed");
    benchmark::DoNotOptimize(l);
  }
}
BENCHMARK(BM_ListEngrams)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Lint(benchmark::State& state) {
  store();
  memory::hippocampus::HippocampusFs fs;
  for (auto _ : state) {
    auto l = fs.lint();
    if (!l || !l->empty()) state.SkipWithError("lint failed");
    benchmark::DoNotOptimize(l);
  }
}
BENCHMARK(BM_Lint)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// What --help and -h print (usage.h).
constexpr std::string_view kUsage = R"(usage: engram_commit_bench [Google Benchmark options]

One page of an engram store of 10,000 person pages rewritten and committed through memory::git
against `git add -A && git commit` of the same change, in the same run; list_engrams and lint
over the store.

Run it pinned to one core and compare the medians:
  taskset -c 3 build/bench/engram_commit_bench --benchmark_repetitions=5 \
    --benchmark_enable_random_interleaving=true
)";

QUORVANE_BENCHMARK_MAIN(kUsage)
