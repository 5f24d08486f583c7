// The processing stand-in's whole meeting run (stage-0 normaliser, rastik, the diarizer child,
// reconciler, stage-7a writer, summary and to-dos) on 10 minutes of three flite voices taking
// turns, against a one-shot rastik on the same audio in the same run: the difference is what
// diarization, reconciliation and the summary cost on top of recognition. Both load the speech
// model once per run. Repetitions are interleaved; the figures at the end are the median times,
// their ratio (target within 1.3x) and the peak resident memory of the meeting run's process tree
// (target under 300 MiB).
// Pin it to one core, so both peers get the same: taskset -c 2 build/bench/meeting_pipeline_bench
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "fs/fs.h"
#include "meeting_speech.h"
#include "test_support.h"

#include "harness.h"
#include "usage.h"

extern char** environ;

namespace {

namespace fsys = std::filesystem;

const rastik::testing::TempDir& dir() {
  static const rastik::testing::TempDir d;
  return d;
}

const mordane::testing::Recording& speech() {
  static const auto rec = [] {
    auto r = mordane::testing::speak_meeting(dir().path(), "ten", mordane::testing::meeting_script(600));
    if (!r) {
      std::fprintf(stderr, "could not make the speech: %s\n", r.error().c_str());
      std::exit(1);
    }
    return *r;
  }();
  return rec;
}

struct Outcome {
  double seconds = 0;
  long peak_kib = 0;  // the child and every descendant it waited for
  bool ok = false;
};

// Runs a program with `env` added; its own and its waited-for children's peak memory come back
// with wait4.
Outcome run(const std::string& program, const std::vector<std::string>& args,
            const std::vector<std::string>& env = {}) {
  std::vector<std::string> envs = env;
  for (char** e = environ; *e; ++e) envs.emplace_back(*e);
  std::vector<char*> argv{const_cast<char*>(program.c_str())}, envp;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const auto t0 = std::chrono::steady_clock::now();
  pid_t pid = 0;
  Outcome out;
  if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) return out;
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  out.peak_kib = usage.ru_maxrss;
  out.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return out;
}

std::map<std::string, std::vector<double>> g_seconds;
long g_peak_kib = 0;

using bench::median;

void BM_MeetingRun(benchmark::State& state) {
  const auto root = dir().path() / "meetings";
  int n = 0;
  for (auto _ : state) {
    const std::string id = "m" + std::to_string(n++);
    state.PauseTiming();
    fsys::remove_all(root / id);
    if (auto m = mordane::testing::make_meeting(root / id, id, speech().wav); !m) {
      state.SkipWithError(m.error().c_str());
      return;
    }
    state.ResumeTiming();
    auto r = run(MORDANE_BINARY, {"--meeting-id", id},
                 {"QUORVANE_MEETING_ROOT=" + root.string(), "HOME=" + dir().path().string()});
    if (!r.ok) {
      state.SkipWithError("mordane --meeting-id failed");
      return;
    }
    g_seconds["meeting"].push_back(r.seconds);
    std::fprintf(stderr, "meeting run: %.1f s, peak %.1f MiB\n", r.seconds, r.peak_kib / 1024.0);
    g_peak_kib = std::max(g_peak_kib, r.peak_kib);
    state.SetIterationTime(r.seconds);
  }
}

void BM_RastikAlone(benchmark::State& state) {
  const auto out = dir().path() / "rastik.json";
  for (auto _ : state) {
    auto r = run(RASTIK_BINARY, {"--audio", speech().wav.string(), "--output-json", out.string()});
    if (!r.ok) {
      state.SkipWithError("rastik failed");
      return;
    }
    g_seconds["rastik"].push_back(r.seconds);
    std::fprintf(stderr, "rastik alone: %.1f s\n", r.seconds);
    state.SetIterationTime(r.seconds);
  }
}

BENCHMARK(BM_MeetingRun)->Unit(benchmark::kSecond)->Iterations(1)->UseManualTime();
BENCHMARK(BM_RastikAlone)->Unit(benchmark::kSecond)->Iterations(1)->UseManualTime();

}  // namespace

// What --help and -h print (usage.h).
constexpr std::string_view kUsage = R"(usage: meeting_pipeline_bench [Google Benchmark options]

The processing stand-in's whole meeting run (normaliser, rastik, diarizer, reconciler, writer,
summary and to-dos) on 10 minutes of three flite voices, against a one-shot rastik on the same
audio in the same run: median times and their ratio (target within 1.3x), and the peak resident
memory of the meeting run's process tree (target under 300 MiB). Five repetitions, interleaved,
unless the command line says otherwise.

Run it pinned to one core: taskset -c 2 build/bench/meeting_pipeline_bench
)";

int main(int argc, char** argv) {
  bench::answer_help(argc, argv, kUsage, bench::Runner::google_benchmark);
  std::printf("speech: %.1f s\n", speech().seconds);
  std::vector<char*> args(argv, argv + argc);
  char interleave[] = "--benchmark_enable_random_interleaving=true";
  char five[] = "--benchmark_repetitions=5";  // unless the command line says otherwise
  args.push_back(interleave);
  if (std::none_of(argv, argv + argc, [](const char* a) { return std::string_view(a).starts_with("--benchmark_repetitions"); }))
    args.push_back(five);
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  if (benchmark::ReportUnrecognizedArguments(n, args.data())) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const double meeting = median(g_seconds["meeting"]), rastik = median(g_seconds["rastik"]);
  if (meeting > 0 && rastik > 0)
    std::printf("meeting run %.1f s, rastik alone %.1f s, ratio %.2fx (target within 1.3x)\n", meeting, rastik,
                meeting / rastik);
  std::printf("peak RSS of the meeting run's process tree: %.1f MiB (target under 300 MiB)\n", g_peak_kib / 1024.0);
}
