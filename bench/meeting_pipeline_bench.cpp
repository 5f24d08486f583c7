// The processing stand-in's whole meeting run (stage-0 normaliser, rastik, the diarizer child,
// reconciler, stage-7a writer, summary and to-dos) on 10 minutes of three flite voices taking
// turns, per speech model (tiny, base), in four arms:
//   meeting, 1 core    `mordane --meeting-id` on the first core of the bench's CPU set
//   meeting, 4 cores   the same on its first four cores (the pieces heard in parallel, the
//                      diarizer beside them)
//   rastik             a one-shot rastik on the same audio, on one core: recognition with its
//                      model load, silence gate and word alignment
//   recognition        the same rastik with no PocketSphinx model to align with (word times are
//                      then spread over the voiced frames): the speech model's own share
// Per arm: wall time, CPU time of the whole process tree (wait4), CPU s per audio minute and the
// tree's peak memory (the sum of its processes' proportional set sizes, sampled every 100 ms, so
// pages processes share count once). Derived: the 4-core run's CPU and peak memory against the
// 1-core run's (per round, then the median), and everything but recognition (the 1-core meeting
// less the recognition arm), per audio minute. Rounds are interleaved, the order of the arms
// reversed every other round; the figures are medians of the rounds (5 unless --rounds says).
//
// With --rastik, every arm runs once for each of several rastik programs (an earlier build kept
// beside this one), in the same interleaved rounds.
//
//   taskset -c 6-9 build/bench/meeting_pipeline_bench [--rounds 5] [--models tiny,base]
//                                                      [--arms meeting1,meeting4,rastik,recognition]
//                                                      [--rastik before=/path/rastik,after=build/...]
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "fs/fs.h"
#include "meeting_speech.h"
#include "test_support.h"

#include "harness.h"
#include "usage.h"

namespace {

namespace fsys = std::filesystem;

struct Outcome {
  double seconds = 0;
  double cpu_seconds = 0;  // the child and every descendant it waited for
  double peak_mib = 0;     // the tree's summed proportional set size, at its highest sample
  bool ok = false;
};

// The proportional set size of one process in KiB (0 when it is gone).
double pss_kib(pid_t pid) {
  const std::string text = fs::read_file(fmt::format("/proc/{}/smaps_rollup", pid)).value_or("");
  const auto at = text.find("\nPss:");
  return at == std::string::npos ? 0 : std::strtod(text.c_str() + at + 5, nullptr);
}

// `root` and every process below it now (children of any of a process's threads).
std::vector<pid_t> tree_of(pid_t root) {
  std::vector<pid_t> tree{root};
  for (std::size_t i = 0; i < tree.size(); ++i) {
    std::error_code ec;
    for (const auto& task : fsys::directory_iterator(fmt::format("/proc/{}/task", tree[i]), ec)) {
      const std::string kids = fs::read_file(task.path() / "children").value_or("");
      for (const char* p = kids.c_str(); *p;) {
        char* end = nullptr;
        const long pid = std::strtol(p, &end, 10);
        if (end == p) break;
        tree.push_back(static_cast<pid_t>(pid));
        p = end;
      }
    }
  }
  return tree;
}

// Runs argv on the CPUs `cpus` with `env` set (a value "" unsets), its output dropped and its
// standard error into `log`; the tree's memory is sampled every 100 ms while it runs.
Outcome run(const std::vector<int>& cpus, const std::vector<std::string>& argv,
            const std::vector<std::pair<std::string, std::string>>& env, const fsys::path& log) {
  Outcome out;
  const auto t0 = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid < 0) return out;
  if (pid == 0) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int c : cpus) CPU_SET(c, &set);
    ::sched_setaffinity(0, sizeof set, &set);
    std::FILE* n = std::fopen("/dev/null", "w");
    std::FILE* e = std::fopen(log.c_str(), "w");
    if (n) ::dup2(::fileno(n), 1);
    if (e) ::dup2(::fileno(e), 2);
    for (const auto& [k, v] : env) v.empty() ? ::unsetenv(k.c_str()) : ::setenv(k.c_str(), v.c_str(), 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  rusage usage{};
  double peak_kib = 0;
  for (;;) {
    const pid_t done = ::wait4(pid, &status, WNOHANG, &usage);
    if (done == pid || done < 0) break;
    double sum = 0;
    for (pid_t p : tree_of(pid)) sum += pss_kib(p);
    peak_kib = std::max(peak_kib, sum);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  out.cpu_seconds = secs(usage.ru_utime) + secs(usage.ru_stime);
  // A run shorter than one sample still has the peak of its largest process.
  out.peak_mib = std::max(peak_kib, static_cast<double>(usage.ru_maxrss)) / 1024.0;
  out.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return out;
}

struct Arm {
  std::string key;    // meeting1, meeting4, rastik, recognition
  std::string model;  // tiny, base
  std::string side;   // the --rastik label ("" without --rastik)
  std::string program;
  std::vector<double> wall, cpu, peak;
};

std::vector<std::string> split(std::string_view s) {
  std::vector<std::string> out;
  while (!s.empty()) {
    const auto comma = s.find(',');
    if (comma) out.emplace_back(s.substr(0, comma));
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  return out;
}

}  // namespace

// What --help and -h print (usage.h).
constexpr std::string_view kUsage = R"(usage: meeting_pipeline_bench [--rounds N] [--models tiny,base]
                              [--arms meeting1,meeting4,rastik,recognition]
                              [--rastik LABEL=PATH,LABEL=PATH]

The processing stand-in's whole meeting run (normaliser, rastik, diarizer, reconciler, writer,
summary and to-dos) on 10 minutes of three flite voices, per speech model, on one core and on four
cores, beside a one-shot rastik on one core with and without word alignment: wall time, CPU time
of the process tree, CPU s per audio minute and the tree's peak memory (summed PSS), medians of N
interleaved rounds (5 unless --rounds says). Then the 4-core run's CPU and peak memory against
the 1-core run's (goals: at most 1.05x and 1.3x), and everything but recognition per audio minute
(goal: at most 0.6 CPU s; the whole meeting with tiny at most 2.5).

--rastik runs every arm once for each rastik program named (an earlier build beside this one),
in the same interleaved rounds; without it, this build's rastik.

Run it on a CPU set of at least four cores of its own: taskset -c 6-9 build/bench/meeting_pipeline_bench
)";

int main(int argc, char** argv) {
  bench::answer_help(argc, argv, kUsage);
  int rounds = 5;
  std::vector<std::string> models = {"tiny", "base"}, arms = {"meeting1", "meeting4", "rastik", "recognition"};
  std::vector<std::pair<std::string, std::string>> sides = {{"", RASTIK_BINARY}};
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (i + 1 >= argc) {
      std::fprintf(stderr, "meeting_pipeline_bench: %s wants a value (see --help)\n", argv[i]);
      return 2;
    }
    if (a == "--rounds") rounds = std::max(1, std::atoi(argv[++i]));
    else if (a == "--models") models = split(argv[++i]);
    else if (a == "--arms") arms = split(argv[++i]);
    else if (a == "--rastik") {
      sides.clear();
      for (const auto& named : split(argv[++i])) {
        const auto eq = named.find('=');
        if (eq == std::string::npos || eq == 0 || !fsys::exists(named.substr(eq + 1))) {
          std::fprintf(stderr, "meeting_pipeline_bench: --rastik wants LABEL=PATH of a program (%s)\n", named.c_str());
          return 2;
        }
        sides.emplace_back(named.substr(0, eq), named.substr(eq + 1));
      }
    }
    else {
      std::fprintf(stderr, "meeting_pipeline_bench: unknown option %s (see --help)\n", argv[i]);
      return 2;
    }
  }
  std::vector<int> cpus;
  {
    cpu_set_t set;
    CPU_ZERO(&set);
    ::sched_getaffinity(0, sizeof set, &set);
    for (int c = 0; c < CPU_SETSIZE && cpus.size() < 4; ++c)
      if (CPU_ISSET(c, &set)) cpus.push_back(c);
  }
  if (cpus.size() < 4 && std::find(arms.begin(), arms.end(), "meeting4") != arms.end()) {
    std::fprintf(stderr, "meeting_pipeline_bench: the 4-core arm needs a CPU set of four cores (taskset -c 6-9)\n");
    return 2;
  }

  const rastik::testing::TempDir dir;
  auto speech = mordane::testing::speak_meeting(dir.path(), "ten", mordane::testing::meeting_script(600));
  if (!speech) {
    std::fprintf(stderr, "could not make the speech: %s\n", speech.error().c_str());
    return 1;
  }
  const double minutes = speech->seconds / 60;
  const fsys::path no_aligner = dir.path() / "no-pocketsphinx-model";
  fsys::create_directories(no_aligner);
  std::printf("speech: %.1f s; cores %d (one) and %d-%d (four); %d rounds\n", speech->seconds, cpus[0], cpus[0],
              cpus[std::min<std::size_t>(3, cpus.size() - 1)], rounds);
  std::fflush(stdout);

  std::vector<Arm> all;
  for (const auto& [label, program] : sides)
    for (const auto& m : models)
      for (const auto& a : arms) all.push_back({a, m, label, program, {}, {}, {}});
  const auto root = dir.path() / "meetings";
  int n = 0;
  for (int round = 0; round < rounds; ++round) {
    std::vector<Arm*> order;
    for (auto& a : all) order.push_back(&a);
    if (round % 2 == 1) std::reverse(order.begin(), order.end());
    for (Arm* arm : order) {
      std::vector<std::pair<std::string, std::string>> env = {
          {"QUORVANE_RASTIK_MODEL", arm->model}, {"QUORVANE_RASTIK_DAEMON_FDS", ""}, {"HOME", dir.path().string()},
          {"QUORVANE_MEETING_ROOT", root.string()}, {"MORDANE_STANDIN_RASTIK", arm->program},
          {"QUORVANE_RASTIK_MODEL_DIR", ""}};
      std::vector<std::string> argv;
      std::vector<int> on = {cpus[0]};
      if (arm->key == "meeting1" || arm->key == "meeting4") {
        const std::string id = "m" + std::to_string(n++);
        fsys::remove_all(root / id);
        if (auto made = mordane::testing::make_meeting(root / id, id, speech->wav); !made) {
          std::fprintf(stderr, "meeting folder: %s\n", made.error().c_str());
          return 1;
        }
        argv = {MORDANE_BINARY, "--meeting-id", id};
        if (arm->key == "meeting4") on = cpus;
      } else {
        argv = {arm->program, "--audio", speech->wav.string(), "--output-json", (dir.path() / "rastik.json").string()};
        if (arm->key == "recognition") env.back().second = no_aligner.string();
      }
      const fsys::path log = dir.path() / "last.log";
      const Outcome r = run(on, argv, env, log);
      if (!r.ok) {
        std::fprintf(stderr, "%s (%s %s) failed:\n%s\n", arm->key.c_str(), arm->side.c_str(), arm->model.c_str(),
                     fs::read_file(log).value_or("").c_str());
        return 1;
      }
      arm->wall.push_back(r.seconds);
      arm->cpu.push_back(r.cpu_seconds);
      arm->peak.push_back(r.peak_mib);
      std::printf("round %d  %s%-5s %-12s wall %6.1f s  CPU %6.1f s  peak %6.1f MiB\n", round + 1,
                  arm->side.empty() ? "" : (arm->side + " ").c_str(), arm->model.c_str(), arm->key.c_str(), r.seconds,
                  r.cpu_seconds, r.peak_mib);
      std::fflush(stdout);
    }
  }

  std::printf("\n| rastik | model | arm | wall s | CPU s | CPU s per audio min | peak MiB |\n|---|---|---|---|---|---|---|\n");
  for (const Arm& a : all)
    std::printf("| %s | %s | %s | %.1f | %.1f | %.2f | %.0f |\n", a.side.empty() ? "this build" : a.side.c_str(),
                a.model.c_str(), a.key.c_str(), bench::median(a.wall), bench::median(a.cpu),
                bench::median(a.cpu) / minutes, bench::median(a.peak));
  std::printf("\n");
  for (const auto& [side, program] : sides) {
    const std::string who = side.empty() ? "" : side + ", ";
    for (const auto& m : models) {
      auto find = [&](const std::string& model, const std::string& key) -> const Arm* {
        for (const Arm& a : all)
          if (a.side == side && a.model == model && a.key == key) return &a;
        return nullptr;
      };
      const Arm *one = find(m, "meeting1"), *four = find(m, "meeting4"), *rastik = find(m, "rastik"),
                *recognition = find(m, "recognition");
      if (one && four) {
        const auto cpu = bench::ratios(four->cpu, one->cpu), peak = bench::ratios(four->peak, one->peak);
        std::printf("%s%s: 4 cores against 1: CPU %.2fx (%.2f-%.2f; goal at most 1.05x), peak memory %.2fx (%.2f-%.2f; goal "
                    "at most 1.3x)\n",
                    who.c_str(), m.c_str(), cpu.median, cpu.low, cpu.high, peak.median, peak.low, peak.high);
      }
      if (one && recognition) {
        std::vector<double> rest;
        for (std::size_t k = 0; k < one->cpu.size() && k < recognition->cpu.size(); ++k)
          rest.push_back((one->cpu[k] - recognition->cpu[k]) / minutes);
        std::printf("%s%s: the whole meeting %.2f CPU s per audio min on one core%s; everything but recognition %.2f (goal at "
                    "most 0.6)",
                    who.c_str(), m.c_str(), bench::median(one->cpu) / minutes, m == "tiny" ? " (goal at most 2.5)" : "",
                    bench::median(rest));
        if (rastik) std::printf("; word alignment %.2f", (bench::median(rastik->cpu) - bench::median(recognition->cpu)) / minutes);
        std::printf("\n");
      }
    }
  }
  return 0;
}
