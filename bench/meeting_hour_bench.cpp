// The whole meeting run (`mordane --meeting-id`, the path the app's processing queue takes) on one
// hour of three flite voices, in three arms:
//   old 1 core   the build from before the pieces of a long recording were decoded in parallel
//                (its mordane and rastik, given by path), on the CPU set {c}
//   new 1 core   this build on {c}
//   new 4 cores  this build on {c4, ..., c4+3}
// The number of parallel decoders is the number of cores the run may use. The goal: the new build
// on four cores in at most a quarter of the old build's one-core wall time. Each arm is one run of
// the whole hour (five to thirteen minutes here): five interleaved repetitions of each would take
// hours, so the default is one run of each, in the order above; --rounds N runs N of each, the
// order reversed every other round (ABC CBA ...), and reports medians. Without the old build's
// paths the old arm is left out.
// Printed per arm: wall time, CPU time of the process tree, the recognition stage's wall time
// (from `asr_rtf` in meta.md), the word error rate of the transcript's turn lines against the
// script, and the machine's one-minute load average (mean of samples taken every 100 ms during
// the arm, and at its end). On a shared machine, --nice N (negative, as root) gives every arm the
// same higher priority, so others' work on those cores does not decide the wall times.
// --trace adds, per arm, the time of each stage, when each child process (rastik pieces, the
// diarizer) ran, and how busy the arm's cores were, second by second in steps of five.
// The hour is bench::make_varied_meeting (speech.h) with seed 65: twelve sentences, each by all
// three voices, shuffled afresh for every pass, each turn followed by one of a few pauses.
// --speech DIR keeps the made hour (hour.wav, hour.txt) in DIR and takes it from there next time.
//
//   meeting_hour_bench [--minutes 60] [--rounds 1] [--core 2] [--cores4 2] [--nice 0]
//                      [--old-mordane PATH --old-rastik PATH] [--arms old1,new1,new4]
//                      [--speech DIR] [--trace]
// The old build's paths may also come from MEETING_HOUR_OLD_MORDANE and MEETING_HOUR_OLD_RASTIK.
// To make the old build (commit 57f87a0, before this work), in a worktree of its own:
//   git worktree add --detach ../old 57f87a0 && cd ../old &&
//   cmake -S . -B build-rel -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORVANE_BENCH=ON &&
//   cmake --build build-rel -j3 --target mordane rastik
//   (then build-rel/tools/mordane/mordane and build-rel/sidecars/rastik/rastik)
#include <fcntl.h>
#include <spawn.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "fs/fs.h"
#include "meeting_speech.h"
#include "test_support.h"

#include "harness.h"
#include "speech.h"
#include "usage.h"

extern char** environ;

namespace {

namespace fsys = std::filesystem;

// The hour's speech: the seed it has always been made with, so every hour made is the same.
constexpr unsigned kHourSeed = 65;

struct Child {
  std::string name;  // "rastik", "diarize" or the program's name
  double first = 0, last = 0;
};

struct Outcome {
  double seconds = 0;
  double cpu_seconds = 0;  // the child and every descendant it waited for
  bool ok = false;
  std::vector<std::pair<std::string, double>> stages;  // status and when it was first seen
  double load_mean = 0, load_end = 0;                  // one-minute load average
  std::vector<Child> children;                         // with --trace: the process tree's members
  std::vector<double> busy;                            // with --trace: the arm's cores, busy cores per second
};

// The status line of meta.md's front matter ("" when there is none).
std::string status_of(const fsys::path& meta) {
  const std::string text = fs::read_file(meta).value_or("");
  const auto at = text.find("\nstatus: ");
  if (at == std::string::npos) return "";
  return text.substr(at + 9, text.find('\n', at + 9) - (at + 9));
}

double load_average() {
  return std::strtod(fs::read_file("/proc/loadavg").value_or("0").c_str(), nullptr);
}

// Busy jiffies of each of the CPUs [first, first + count), summed.
double busy_jiffies(int first, int count) {
  const std::string text = fs::read_file("/proc/stat").value_or("");
  double busy = 0;
  for (int c = first; c < first + count; ++c) {
    const std::string key = fmt::format("\ncpu{} ", c);
    const auto at = text.find(key);
    if (at == std::string::npos) continue;
    // user nice system idle iowait irq softirq steal
    double v[8] = {};
    std::sscanf(text.c_str() + at + key.size(), "%lf %lf %lf %lf %lf %lf %lf %lf", &v[0], &v[1], &v[2], &v[3], &v[4],
                &v[5], &v[6], &v[7]);
    busy += v[0] + v[1] + v[2] + v[5] + v[6] + v[7];
  }
  return busy;
}

// Every process below `root` now, with a name that tells rastik pieces and the diarizer apart.
std::vector<std::pair<pid_t, std::string>> descendants(pid_t root) {
  std::vector<std::pair<pid_t, pid_t>> parent;  // pid, ppid
  std::error_code ec;
  for (const auto& e : fsys::directory_iterator("/proc", ec)) {
    const std::string n = e.path().filename().string();
    if (n.empty() || n.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = fs::read_file(e.path() / "stat").value_or("");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2) continue;
    parent.emplace_back(std::atoi(n.c_str()), ppid);
  }
  std::vector<pid_t> tree{root};
  for (bool grew = true; grew;) {
    grew = false;
    for (auto [pid, ppid] : parent)
      if (std::find(tree.begin(), tree.end(), ppid) != tree.end() && std::find(tree.begin(), tree.end(), pid) == tree.end())
        tree.push_back(pid), grew = true;
  }
  std::vector<std::pair<pid_t, std::string>> out;
  for (std::size_t i = 1; i < tree.size(); ++i) {
    std::string cmd = fs::read_file(fmt::format("/proc/{}/cmdline", tree[i])).value_or("");
    std::replace(cmd.begin(), cmd.end(), '\0', ' ');
    std::string name = fsys::path(cmd.substr(0, cmd.find(' '))).filename().string();
    if (cmd.find(" diarize ") != std::string::npos) name = "diarize";
    out.emplace_back(tree[i], name);
  }
  return out;
}

// Runs a program on the CPUs [first, first + count) with `env` added.
// meta.md is read every 100 ms meanwhile, so the time of each stage shows.
Outcome run(int first, int count, const std::string& program, const std::vector<std::string>& args,
            const std::vector<std::string>& env, const fsys::path& meta, bool trace) {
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
  // The child inherits the CPU set of the thread that starts it.
  cpu_set_t set, before;
  CPU_ZERO(&set);
  for (int c = first; c < first + count; ++c) CPU_SET(c, &set);
  sched_getaffinity(0, sizeof before, &before);
  sched_setaffinity(0, sizeof set, &set);
  const auto t0 = std::chrono::steady_clock::now();
  pid_t pid = 0;
  Outcome out;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  sched_setaffinity(0, sizeof before, &before);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return out;
  int status = 0;
  rusage usage{};
  double load_sum = 0;
  int load_n = 0;
  std::map<pid_t, std::size_t> seen;  // pid -> index in out.children
  const double hz = static_cast<double>(::sysconf(_SC_CLK_TCK));
  double busy_at = busy_jiffies(first, count), second_mark = 0;
  for (;;) {
    const pid_t done = wait4(pid, &status, WNOHANG, &usage);
    if (done == pid || done < 0) break;
    const double at = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (std::string st = status_of(meta); !st.empty() && (out.stages.empty() || out.stages.back().first != st))
      out.stages.emplace_back(st, at);
    load_sum += load_average();
    ++load_n;
    if (trace) {
      for (const auto& [child, name] : descendants(pid)) {
        auto [it, added] = seen.try_emplace(child, out.children.size());
        if (added) out.children.push_back({name, at, at});
        out.children[it->second].last = at;
      }
      if (at - second_mark >= 1.0) {
        const double now = busy_jiffies(first, count);
        out.busy.push_back((now - busy_at) / hz / (at - second_mark));
        busy_at = now;
        second_mark = at;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  out.load_end = load_average();
  out.load_mean = load_n > 0 ? load_sum / load_n : out.load_end;
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  out.cpu_seconds = secs(usage.ru_utime) + secs(usage.ru_stime);
  out.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return out;
}

// The words of the transcript's turn lines ("[hh:mm:ss] **Speaker n**: text").
std::string heard(const std::string& transcript) {
  std::string out;
  std::string_view rest = transcript;
  while (!rest.empty()) {
    auto line = rest.substr(0, rest.find('\n'));
    rest.remove_prefix(std::min(rest.size(), line.size() + 1));
    if (auto at = line.find("**: "); line.starts_with("[") && at != std::string_view::npos)
      out += std::string(line.substr(at + 4)) + " ";
  }
  return out;
}

// The value of a `key: value` line of meta.md's front matter; 0 when absent.
double front_number(const std::string& meta, const std::string& key) {
  const auto at = meta.find("\n" + key + ": ");
  return at == std::string::npos ? 0 : std::strtod(meta.c_str() + at + key.size() + 3, nullptr);
}

struct Arm {
  const char* key = "";
  const char* name = "";
  std::string mordane, rastik;
  int first = 0, count = 1;
  std::vector<double> wall, cpu, asr, load_mean, load_end;
  double wer = 0;
};

// The made hour, kept in `dir` when one is given and taken from there when it is already made
// (as hour.wav and hour.txt, the names hours kept before have).
std::optional<bench::Meeting> hour_in(const fsys::path& dir, double seconds) {
  const fsys::path wav = dir / "hour.wav", txt = dir / "hour.txt";
  std::error_code ec;
  if (fsys::exists(wav, ec) && fsys::exists(txt, ec))
    return bench::Meeting{wav, fs::read_file(txt).value_or(""), bench::wav_seconds(wav)};
  auto h = bench::make_varied_meeting(dir, seconds, kHourSeed);
  if (h) {
    if (fsys::rename(h->wav, wav, ec); ec) {
      std::fprintf(stderr, "rename %s: %s\n", h->wav.c_str(), ec.message().c_str());
      return std::nullopt;
    }
    h->wav = wav;
    if (auto w = fs::atomic_write(txt, h->reference); !w) std::fprintf(stderr, "keep %s: %s\n", txt.c_str(), w.error().c_str());
  }
  return h;
}

std::string env_or(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

// What --help and -h print (usage.h).
constexpr std::string_view kUsage = R"(usage: meeting_hour_bench [--minutes 60] [--rounds 1] [--core 2] [--cores4 2] [--nice 0]
                          [--old-mordane PATH --old-rastik PATH] [--arms old1,new1,new4]
                          [--speech DIR] [--trace]

The whole meeting run (`mordane --meeting-id`) on an hour of three flite voices in three arms: an
old build on one core, this build on one core and on four (goal: four cores in at most a quarter
of the old build's one-core time): wall and CPU time, the recognition stage's time, the word
error rate and the machine's load for each.

Options:
  --minutes M        the speech's length (default 60)
  --rounds N         runs of each arm, the order reversed every other round (default 1)
  --core C           the core of the one-core arms (default 2)
  --cores4 C         the first of the four-core arm's cores (default 2)
  --nice N           the priority of every arm (negative, as root)
  --old-mordane PATH, --old-rastik PATH
                     the old build's programs (or MEETING_HOUR_OLD_MORDANE, MEETING_HOUR_OLD_RASTIK);
                     without them the old arm is left out
  --arms LIST        the arms to run (default old1,new1,new4)
  --speech DIR       keep the made hour in DIR and take it from there next time
  --trace            each arm's stages, child processes and core use, second by second

Run it: build/bench/meeting_hour_bench --old-mordane OLD/mordane --old-rastik OLD/rastik
)";

int main(int argc, char** argv) {
  bench::answer_help(argc, argv, kUsage);
  double minutes = 60;
  int rounds = 1, core = 2, cores4 = 2, nice = 0;
  bool trace = false;
  std::string old_mordane = env_or("MEETING_HOUR_OLD_MORDANE"), old_rastik = env_or("MEETING_HOUR_OLD_RASTIK");
  std::string which = "old1,new1,new4", speech_dir;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const char* v = i + 1 < argc ? argv[i + 1] : "";
    if (a == "--trace") {
      trace = true;
      continue;
    }
    if (i + 1 >= argc) {
      std::fprintf(stderr, "%s needs a value\n", a.c_str());
      return 2;
    }
    ++i;
    if (a == "--minutes") minutes = std::atof(v);
    else if (a == "--rounds") rounds = std::max(1, std::atoi(v));
    else if (a == "--core") core = std::atoi(v);
    else if (a == "--cores4") cores4 = std::atoi(v);
    else if (a == "--nice") nice = std::atoi(v);
    else if (a == "--old-mordane") old_mordane = v;
    else if (a == "--old-rastik") old_rastik = v;
    else if (a == "--arms") which = v;
    else if (a == "--speech") speech_dir = v;
    else {
      std::fprintf(stderr, "unknown option %s\n", a.c_str());
      return 2;
    }
  }
  // The children inherit it; the arms differ only in their builds and CPU sets.
  if (nice != 0 && setpriority(PRIO_PROCESS, 0, nice) != 0) std::perror("setpriority");
  std::vector<Arm> arms;
  auto add = [&](const char* key, const char* name, std::string m, std::string r, int first, int count) {
    Arm a;
    a.key = key, a.name = name, a.mordane = std::move(m), a.rastik = std::move(r), a.first = first, a.count = count;
    arms.push_back(std::move(a));
  };
  auto wanted = [&](const char* key) { return ("," + which + ",").find(std::string(",") + key + ",") != std::string::npos; };
  if (wanted("old1")) {
    if (old_mordane.empty() || old_rastik.empty())
      std::fprintf(stderr, "no old build given (--old-mordane, --old-rastik): its arm is left out\n");
    else
      add("old1", "old 1 core", old_mordane, old_rastik, core, 1);
  }
  if (wanted("new1")) add("new1", "new 1 core", MORDANE_BINARY, RASTIK_BINARY, core, 1);
  if (wanted("new4")) add("new4", "new 4 cores", MORDANE_BINARY, RASTIK_BINARY, cores4, 4);
  if (arms.empty()) {
    std::fprintf(stderr, "no arm to run\n");
    return 2;
  }
  const rastik::testing::TempDir tmp;
  const auto t0 = std::chrono::steady_clock::now();
  const fsys::path speech = speech_dir.empty() ? tmp.path() : fsys::path(speech_dir);
  std::error_code ec;
  fsys::create_directories(speech, ec);
  auto hour = hour_in(speech, minutes * 60);
  if (!hour) return 1;
  std::printf("speech: %.1f s of three voices (ready in %.0f s)\n", hour->seconds,
              std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  std::fflush(stdout);

  const fsys::path root = tmp.path() / "meetings";
  int n = 0;
  auto once = [&](Arm& arm) {
    const std::string id = fmt::format("h{}", n++);
    if (auto m = mordane::testing::make_meeting(root / id, id, hour->wav); !m) {
      std::fprintf(stderr, "%s\n", m.error().c_str());
      return false;
    }
    auto r = run(arm.first, arm.count, arm.mordane, {"--meeting-id", id},
                 {"QUORVANE_MEETING_ROOT=" + root.string(), "HOME=" + tmp.path().string(),
                  "MORDANE_STANDIN_RASTIK=" + arm.rastik},
                 root / id / "meta.md", trace);
    const std::string meta = fs::read_file(root / id / "meta.md").value_or("");
    if (!r.ok || meta.find("\nstatus: complete") == std::string::npos) {
      std::fprintf(stderr, "%s: the meeting run failed\n%s\n", arm.name, meta.c_str());
      return false;
    }
    const double asr = front_number(meta, "asr_rtf") * hour->seconds;
    arm.wall.push_back(r.seconds);
    arm.cpu.push_back(r.cpu_seconds);
    arm.asr.push_back(asr);
    arm.load_mean.push_back(r.load_mean);
    arm.load_end.push_back(r.load_end);
    arm.wer = rastik::testing::wordErrorRate(hour->reference, heard(fs::read_file(root / id / "transcript.md").value_or("")));
    std::string stages;
    for (std::size_t i = 0; i < r.stages.size(); ++i)
      stages += fmt::format(" {} {:.1f} s", r.stages[i].first,
                            (i + 1 < r.stages.size() ? r.stages[i + 1].second : r.seconds) - r.stages[i].second);
    std::fprintf(stderr, "%s: %.1f s wall, %.1f s CPU, recognition %.1f s, WER %.1f%%, load %.2f (end %.2f); stages:%s\n",
                 arm.name, r.seconds, r.cpu_seconds, asr, arm.wer * 100, r.load_mean, r.load_end, stages.c_str());
    if (trace) {
      std::string kids;
      for (const auto& c : r.children)
        if (c.name == "rastik" || c.name == "diarize")
          kids += fmt::format("  {} {:.1f}-{:.1f} s ({:.1f} s)\n", c.name, c.first, c.last, c.last - c.first);
      std::string busy;
      for (std::size_t i = 0; i < r.busy.size(); i += 5) {
        double sum = 0;
        std::size_t k = i;
        for (; k < r.busy.size() && k < i + 5; ++k) sum += r.busy[k];
        busy += fmt::format("{}{:.1f}", i % 100 == 0 ? fmt::format("\n  {:4} s:", i) : " ", sum / static_cast<double>(k - i));
      }
      std::fprintf(stderr, "%s: children (seen every 100 ms):\n%s%s: busy cores of %d, 5 s steps:%s\n", arm.name, kids.c_str(),
                   arm.name, arm.count, busy.c_str());
    }
    fsys::remove_all(root / id);
    return true;
  };
  for (int r = 0; r < rounds; ++r)
    for (std::size_t i = 0; i < arms.size(); ++i)
      if (!once(arms[r % 2 == 0 ? i : arms.size() - 1 - i])) return 1;
  std::printf("%d run(s) of each arm%s; one core: CPU %d; four cores: CPUs %d-%d; nice %d\n", rounds,
              rounds > 1 ? " (order reversed every other round, medians)" : "", core, cores4, cores4 + 3, nice);
  std::printf("%-12s %9s %9s %14s %7s %10s %9s\n", "", "wall s", "CPU s", "recognition s", "WER", "load mean", "load end");
  for (const Arm& a : arms)
    std::printf("%-12s %9.1f %9.1f %14.1f %6.1f%% %10.2f %9.2f\n", a.name, bench::median(a.wall), bench::median(a.cpu),
                bench::median(a.asr), a.wer * 100, bench::median(a.load_mean), bench::median(a.load_end));
  auto find = [&](const char* key) -> const Arm* {
    for (const Arm& a : arms)
      if (std::string_view(a.key) == key) return &a;
    return nullptr;
  };
  const Arm *old1 = find("old1"), *new1 = find("new1"), *new4 = find("new4");
  if (new4 && old1)
    std::printf("new 4 cores / old 1 core: wall %.3f (goal at most 0.25)\n", bench::median(new4->wall) / bench::median(old1->wall));
  if (new4 && new1)
    std::printf("new 4 cores / new 1 core: wall %.3f, recognition %.3f\n", bench::median(new4->wall) / bench::median(new1->wall),
                bench::median(new4->asr) / bench::median(new1->asr));
  if (new1 && old1)
    std::printf("new 1 core / old 1 core: wall %.3f\n", bench::median(new1->wall) / bench::median(old1->wall));
  return 0;
}
