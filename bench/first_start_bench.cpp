// The app's first starts over a library of 1,000 finished meetings that have no pages in the
// memory yet (a library copied from another machine, or one older than the memory): the
// start-up sweeps queue an encode of each, and the consolidation catch-up is due. The app
// (`quorvane`, serving its bridge) runs three times in a row, each until the encodes it fired
// have ended and the consolidation it started has finished, then gets SIGTERM. Its resident
// memory and thread count are read from /proc every 20 ms; the log says how many encodes and
// consolidation runs each start made (a start ends once nothing has happened for 8 s, more
// than the 5 s the catch-up waits between looks at the encodes). The processing stand-in
// (`mordane`) and the engine stand-in (`lumaris`) answer every call. Goals: at any point resident memory at most 400 MiB
// and at most 40 threads; the consolidation catch-up on the first start only.
//
//   taskset -c 10 first_start_bench [--meetings N] [--starts S] [--limit-s SECONDS] [--app PATH]
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "memory/engine_standin.h"
#include "storage/user_config.h"

#include "harness.h"
#include "usage.h"

namespace {

namespace fsys = std::filesystem;
using Clock = std::chrono::steady_clock;

void write_text(const fsys::path& p, const std::string& text) {
  fsys::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

const char* const kNames[] = {"Ana Lima", "Bo Berg", "Chen Wei", "Dee Okafor", "Eli Marsh", "Farah Sato", "Gus Novak", "Hana Reyes"};
const char* const kTopics[] = {"Berlin office", "mobile app", "offline sync", "hiring plan", "budget review", "release train"};

void write_library(const fsys::path& root, int n) {
  for (int m = 0; m < n; ++m) {
    std::mt19937 rng(static_cast<std::uint32_t>(m + 1));
    const std::string id = fmt::format("2024{:02}{:02}-{:02}{:02}-k7a-rec{:04}", m / 28 % 12 + 1, m % 28 + 1, 9 + m % 8, m % 60, m);
    const std::string a = kNames[rng() % 8], b = kNames[rng() % 8], topic = kTopics[rng() % 6];
    const auto dir = root / id;
    write_text(dir / "meta.md",
               fmt::format("---\nmeeting_id: {}\ntitle: {} sync {}\ndate: 2024-{:02}-{:02}\nstart_time: \"09:30\"\n"
                           "duration_seconds: 600\nduration_human: 10m\nspeakers:\n- id: SPEAKER_00\n  display_name: {}\n"
                           "  color: '#E06C75'\n- id: SPEAKER_01\n  display_name: {}\n  color: '#61AFEF'\nclusters: []\n"
                           "status: complete\nsource: imported\nprogress: 100\n---\n",
                           id, topic, m, m / 28 % 12 + 1, m % 28 + 1, a, b));
    std::string transcript = "# Transcript\n\n";
    for (int s = 0; s < 40; ++s)
      transcript += fmt::format("[00:{:02}:{:02}] **{}**: The {} needs the {} before the next sprint.\n", s / 4, s % 4 * 15,
                                s % 2 ? a : b, kTopics[(m + s) % 6], kTopics[(m + 2 * s) % 6]);
    write_text(dir / "transcript.md", transcript);
    write_text(dir / "summary.md", fmt::format("# Summary\n\nThe {} was discussed by {} and {}.\n", topic, a, b));
  }
}

struct Sample {
  long rss_kib = 0;
  long threads = 0;
};

Sample sample(pid_t pid) {
  Sample s;
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmRSS:")) s.rss_kib = std::atol(line.c_str() + 6);
    if (line.starts_with("Threads:")) s.threads = std::atol(line.c_str() + 8);
  }
  return s;
}

std::size_t count(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

std::string slurp(const fsys::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

// What --help and -h print (usage.h).
constexpr std::string_view kUsage = R"(usage: first_start_bench [--meetings N] [--starts S] [--limit-s SECONDS] [--app PATH]

Starts the app (`quorvane`, with the processing and engine stand-ins) S times in a row over a
library of finished meetings that have no memory pages yet, each start until its encodes and
consolidation have ended: peak resident memory and threads, encodes and consolidation runs per
start (goals: at most 400 MiB and 40 threads; consolidation on the first start only).

Options:
  --meetings N        the meetings of the library (default 1000)
  --starts S          the starts (default 3)
  --limit-s SECONDS   the longest a start may take to settle (default 1800)
  --app PATH          another build of the app, to compare two

Environment:
  FIRST_START_BENCH_KEEP=1   keep the library, the memory and the logs

Run it pinned to one core: taskset -c 10 build/bench/first_start_bench
)";

int main(int argc, char** argv) {
  bench::answer_help(argc, argv, kUsage);
  int meetings = 1000, starts = 3, limit_s = 1800;
  std::string app = QUORVANE_BINARY;  // --app: another build of the app, for comparing two
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--app")) app = argv[i + 1];
    if (!std::strcmp(argv[i], "--meetings")) meetings = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--starts")) starts = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--limit-s")) limit_s = std::atoi(argv[i + 1]);
  }
  const int cpu = bench::pinned_cpu();
  bench::pin_to(cpu);

  std::string t = (fsys::temp_directory_path() / "first-start-bench-XXXXXX").string();
  const fsys::path base = ::mkdtemp(t.data());
  const fsys::path home = base / "home";
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("QUORVANE_USER_HOME", home.c_str(), 1);
  ::setenv("QUORVANE_MEMORY_ROOT", (base / "memory").c_str(), 1);
  ::setenv("QUORVANE_MEETING_ROOT", (base / "meetings").c_str(), 1);
  ::setenv("QUORVANE_MORDANE_CLI", MORDANE_BINARY, 1);
  ::setenv("QUORVANE_LOG", "info", 1);
  write_library(base / "meetings", meetings);
  write_text(base / "model.gguf", "weights");
  auto engine = memory::testing::start_engine_standin(LUMARIS_BINARY, base / "model.gguf");
  if (!engine) {
    fmt::print(stderr, "first_start_bench: the engine stand-in did not start\n");
    return 1;
  }
  ::storage::user_config::reset_cache_for_testing();
  if (!memory::testing::configure_engine(engine->port)) return 1;

  fmt::print("first starts over {} meetings without pages, cpu {}:\n", meetings, cpu);
  bool ok = true;
  std::size_t failed_encodes = 0;
  for (int start = 1; start <= starts; ++start) {
    const fsys::path log = base / fmt::format("start-{}.log", start);
    const pid_t pid = ::fork();
    if (pid == 0) {
      const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      ::execl(app.c_str(), app.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    Sample peak;
    const auto t0 = Clock::now();
    // Since when the log has been quiet, while it is.
    bool was_quiet = false;
    Clock::time_point quiet_since{};
    for (;;) {
      const Sample s = sample(pid);
      peak.rss_kib = std::max(peak.rss_kib, s.rss_kib);
      peak.threads = std::max(peak.threads, s.threads);
      const std::string text = slurp(log);
      // Done once every encode it fired has ended and a consolidation it started has finished.
      const std::size_t fired = count(text, "encode trigger fired");
      const std::size_t ended = count(text, "pipeline_queue: encode complete") + count(text, "pipeline_queue: encode failed") +
                                count(text, "encode skipped (idempotency hit)");
      const bool consolidating = count(text, "consolidation: starting") > count(text, "consolidation: complete") + count(text, "on_app_start consolidation failed") + count(text, "consolidation: skipped");
      const bool started_up = text.find("startup: pending-encode reconcile done") != std::string::npos;
      const bool quiet = started_up && ended >= fired && !consolidating;
      if (quiet && !was_quiet) quiet_since = Clock::now();
      was_quiet = quiet;
      if (quiet && Clock::now() - quiet_since > std::chrono::seconds(8)) break;  // past a 5 s tick of the catch-up
      if (Clock::now() - t0 > std::chrono::seconds(limit_s)) {
        fmt::print(stderr, "first_start_bench: start {} did not settle in {} s\n", start, limit_s);
        ok = false;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    ::kill(pid, SIGTERM);
    int status = 0;
    rusage ru{};
    ::wait4(pid, &status, 0, &ru);
    const double cpu_s = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1e-6;
    const std::string text = slurp(log);
    std::size_t pages = 0;
    std::error_code ec;
    for (fsys::directory_iterator it(base / "memory" / "meeting", ec), end; !ec && it != end; it.increment(ec)) ++pages;
    const std::size_t failed = count(text, "pipeline_queue: encode failed");
    failed_encodes += failed;
    fmt::print("  start {}: {:6.1f} s, app CPU {:6.1f} s, peak RSS {:6.1f} MiB, peak threads {:3}, encodes {:4}, "
               "failed {}, consolidation runs {}, meeting pages {}\n",
               start, wall, cpu_s, static_cast<double>(peak.rss_kib) / 1024.0, peak.threads, count(text, "encode trigger fired"),
               failed, count(text, "consolidation: starting"), pages);
  }
  engine->child.kill();
  fmt::print("  failed encodes over the {} starts: {} (goal 0)\n", starts, failed_encodes);
  std::error_code ec;
  if (!std::getenv("FIRST_START_BENCH_KEEP")) fsys::remove_all(base, ec);
  else fmt::print("  kept {}\n", base.string());
  return ok && failed_encodes == 0 ? 0 : 1;
}
