// The whole meeting run (`mordane --meeting-id`, the path the app's processing queue takes) on one
// hour of three flite voices, with the pieces of the recording decoded on one core against four:
// the number of parallel decoders is the number of cores the run may use, so the one-core arm runs
// under the CPU set {c} and the four-core arm under {c4, ..., c4+3}. Each arm is one run of the
// whole hour (about twelve minutes on one core here): five interleaved repetitions of both would
// take well over an hour, so the default is one run of each, the one-core arm first; --rounds N
// runs N of each in ABBA order and reports medians. The goal is a four-core wall time of at most a
// quarter of the one-core one. Printed per arm: wall time, CPU time of the process tree, the
// recognition stage's wall time (from `asr_rtf` in meta.md), and the word error rate of the
// transcript's turn lines against the script. On a shared machine, --nice N (negative, as root)
// gives both arms the same higher priority, so others' work on those cores does not decide the
// wall times.
//
//   meeting_hour_bench [--minutes 60] [--rounds 1] [--core 6] [--cores4 4] [--nice 0]
#include <fcntl.h>
#include <spawn.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "fs/fs.h"
#include "meeting_speech.h"
#include "proc/proc.h"
#include "test_support.h"

#include "harness.h"
#include "speech.h"

extern char** environ;

namespace {

namespace fsys = std::filesystem;

// Twelve sentences, each spoken by all three voices; the hour is these 36 turns in a shuffled
// order, again and again, each followed by one of a few pauses, as a meeting has them.
const char* const kSentences[] = {
    "Good morning everyone, let us start with the numbers from last week.",
    "The shipment from the northern warehouse arrived two days late.",
    "I will call the supplier before Friday.",
    "Marketing wants a new draft of the product page.",
    "The budget for the next quarter is still open.",
    "We hired two engineers for the platform team.",
    "I will send the contract to legal this afternoon.",
    "Our customers asked for a simpler sign up form.",
    "The server upgrade is planned for Sunday night.",
    "Please write down the action items as we go.",
    "The training session moved to the large room.",
    "Thank you all, that is everything for today.",
};
const char* const kVoices[] = {"slt", "rms", "awb"};
constexpr double kPauses[] = {0.4, 0.8, 0.5, 1.5, 0.6, 3.0};

struct Hour {
  fsys::path wav;
  std::string reference;
  double seconds = 0;
};

bool sox(const std::vector<std::string>& args) {
  auto r = proc::run("sox", args, {.timeout = std::chrono::minutes(10)});
  if (!r || !r->ok()) {
    std::fprintf(stderr, "sox failed: %s\n", r ? r->err.c_str() : r.error().c_str());
    return false;
  }
  return true;
}

std::optional<Hour> make_hour(const fsys::path& dir, double seconds) {
  struct Turn {
    fsys::path wav;
    std::string text;
    double seconds;
  };
  std::vector<Turn> turns;
  for (std::size_t s = 0; s < std::size(kSentences); ++s)
    for (std::size_t v = 0; v < std::size(kVoices); ++v) {
      const std::size_t i = turns.size();
      auto said = rastik::testing::speak(dir, fmt::format("t{}", i), kVoices[v], kSentences[s]);
      if (!said) {
        std::fprintf(stderr, "%s\n", said.error().c_str());
        return std::nullopt;
      }
      const fsys::path padded = dir / fmt::format("t{}.pad.wav", i);
      if (!sox({said->string(), padded.string(), "pad", "0", fmt::format("{}", kPauses[i % std::size(kPauses)])}))
        return std::nullopt;
      turns.push_back({padded, kSentences[s], bench::wav_seconds(padded)});
    }
  // The order of the turns, shuffled afresh for each pass so that no voice follows another in a
  // fixed pattern; joined in steps of a few hundred files (the command line stays short).
  std::mt19937 rng(65);
  Hour h;
  std::vector<std::string> chunks, args;
  std::vector<std::size_t> order(turns.size());
  auto flush = [&] {
    if (args.empty()) return true;
    const fsys::path chunk = dir / fmt::format("chunk{}.wav", chunks.size());
    args.push_back(chunk.string());
    if (!sox(args)) return false;
    chunks.push_back(chunk.string());
    args.clear();
    return true;
  };
  for (bool full = false; !full;) {
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::shuffle(order.begin(), order.end(), rng);
    for (std::size_t i : order) {
      if (h.seconds + turns[i].seconds > seconds) {
        full = true;
        break;
      }
      args.push_back(turns[i].wav.string());
      h.reference += turns[i].text + " ";
      h.seconds += turns[i].seconds;
      if (args.size() >= 300 && !flush()) return std::nullopt;
    }
  }
  if (!flush()) return std::nullopt;
  h.wav = dir / "hour.wav";
  chunks.push_back(h.wav.string());
  if (!sox(chunks)) return std::nullopt;
  h.seconds = bench::wav_seconds(h.wav);
  return h;
}

struct Outcome {
  double seconds = 0;
  double cpu_seconds = 0;  // the child and every descendant it waited for
  bool ok = false;
  std::vector<std::pair<std::string, double>> stages;  // status and when it was first seen
};

// The status line of meta.md's front matter ("" when there is none).
std::string status_of(const fsys::path& meta) {
  const std::string text = fs::read_file(meta).value_or("");
  const auto at = text.find("\nstatus: ");
  if (at == std::string::npos) return "";
  return text.substr(at + 9, text.find('\n', at + 9) - (at + 9));
}

// Runs a program on the CPUs [first, first + count) with `env` added.
// meta.md is read every 100 ms meanwhile, so the time of each stage shows.
Outcome run(int first, int count, const std::string& program, const std::vector<std::string>& args,
            const std::vector<std::string>& env, const fsys::path& meta) {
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
  for (;;) {
    const pid_t done = wait4(pid, &status, WNOHANG, &usage);
    if (done == pid || done < 0) break;
    const double at = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (std::string st = status_of(meta); !st.empty() && (out.stages.empty() || out.stages.back().first != st))
      out.stages.emplace_back(st, at);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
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
  const char* name;
  int first, count;
  std::vector<double> wall, cpu, asr;
  double wer = 0;
};

}  // namespace

int main(int argc, char** argv) {
  double minutes = 60;
  int rounds = 1, core = 6, cores4 = 4, nice = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--minutes") minutes = std::atof(argv[i + 1]);
    else if (a == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
    else if (a == "--core") core = std::atoi(argv[i + 1]);
    else if (a == "--cores4") cores4 = std::atoi(argv[i + 1]);
    else if (a == "--nice") nice = std::atoi(argv[i + 1]);
  }
  // The children inherit it; the arms differ only in their CPU sets.
  if (nice != 0 && setpriority(PRIO_PROCESS, 0, nice) != 0) std::perror("setpriority");
  const rastik::testing::TempDir tmp;
  const auto t0 = std::chrono::steady_clock::now();
  auto hour = make_hour(tmp.path(), minutes * 60);
  if (!hour) return 1;
  std::printf("speech: %.1f s of three voices (made in %.0f s)\n", hour->seconds,
              std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  std::fflush(stdout);

  Arm arms[] = {{"1 core", core, 1, {}, {}, {}}, {"4 cores", cores4, 4, {}, {}, {}}};
  const fsys::path root = tmp.path() / "meetings";
  int n = 0;
  auto once = [&](Arm& arm) {
    const std::string id = fmt::format("h{}", n++);
    if (auto m = mordane::testing::make_meeting(root / id, id, hour->wav); !m) {
      std::fprintf(stderr, "%s\n", m.error().c_str());
      return false;
    }
    auto r = run(arm.first, arm.count, MORDANE_BINARY, {"--meeting-id", id},
                 {"QUORVANE_MEETING_ROOT=" + root.string(), "HOME=" + tmp.path().string(),
                  std::string("MORDANE_STANDIN_RASTIK=") + RASTIK_BINARY},
                 root / id / "meta.md");
    const std::string meta = fs::read_file(root / id / "meta.md").value_or("");
    if (!r.ok || meta.find("\nstatus: complete") == std::string::npos) {
      std::fprintf(stderr, "%s: the meeting run failed\n%s\n", arm.name, meta.c_str());
      return false;
    }
    const double asr = front_number(meta, "asr_rtf") * hour->seconds;
    arm.wall.push_back(r.seconds);
    arm.cpu.push_back(r.cpu_seconds);
    arm.asr.push_back(asr);
    arm.wer = rastik::testing::wordErrorRate(hour->reference, heard(fs::read_file(root / id / "transcript.md").value_or("")));
    std::string stages;
    for (std::size_t i = 0; i < r.stages.size(); ++i)
      stages += fmt::format(" {} {:.1f} s", r.stages[i].first,
                            (i + 1 < r.stages.size() ? r.stages[i + 1].second : r.seconds) - r.stages[i].second);
    std::fprintf(stderr, "%s: %.1f s wall, %.1f s CPU, recognition %.1f s, WER %.1f%%; stages:%s\n", arm.name,
                 r.seconds, r.cpu_seconds, asr, arm.wer * 100, stages.c_str());
    fsys::remove_all(root / id);
    return true;
  };
  for (int r = 0; r < rounds; ++r) {
    Arm& a = arms[r % 2 == 0 ? 0 : 1];
    Arm& b = arms[r % 2 == 0 ? 1 : 0];
    if (!once(a) || !once(b)) return 1;
  }
  std::printf("%d run(s) of each arm%s; one core: CPU %d; four cores: CPUs %d-%d; nice %d\n", rounds,
              rounds > 1 ? " (ABBA, medians)" : "", core, cores4, cores4 + 3, nice);
  std::printf("%-8s %10s %10s %14s %7s\n", "", "wall s", "CPU s", "recognition s", "WER");
  for (const Arm& a : arms)
    std::printf("%-8s %10.1f %10.1f %14.1f %6.1f%%\n", a.name, bench::median(a.wall), bench::median(a.cpu),
                bench::median(a.asr), a.wer * 100);
  const double ratio = bench::median(arms[1].wall) / bench::median(arms[0].wall);
  std::printf("four cores / one core: wall %.3f (goal at most 0.25), recognition %.3f\n", ratio,
              bench::median(arms[1].asr) / bench::median(arms[0].asr));
  return 0;
}
