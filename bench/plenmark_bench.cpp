// plenmark on a generated 20-page meeting transcript, as the app runs it for a PDF export: one
// whole process per iteration (start-up, load, probe, capture, write), under a private Xvfb.
// Reports seconds per page.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "proc/test_display.h"
#include "usage.h"

// Times a child process that turns a generated HTML transcript into a PDF, and checks the result
// by its page count. The HTML is written once into a fresh temporary folder; each iteration then
// spawns the child with its own display and home, waits for it and counts the pages of the PDF.
// The two constants tie both ends together: they set how many turns are generated and how many
// pages the PDF must have.
extern char** environ;

namespace {
namespace fs = std::filesystem;

constexpr int kTurnsPerPage = 7;  // 100-point unbreakable turns: seven fit in a 786-point slice
constexpr int kPages = 20;

std::string transcript_html() {
  std::string html = R"(<!doctype html><html><head><meta charset="utf-8"><style>
  html, body { margin: 0; padding: 0; font: 13px/18px sans-serif; color: #222; }
  .turn { height: 100px; overflow: hidden; padding: 6px 24px; box-sizing: border-box;
          break-inside: avoid; border-bottom: 1px solid #ddd; }
  .who { font-weight: bold; color: #345; } .at { color: #888; font-size: 11px; }
  </style></head><body>
)";
  const char* words[] = {"budget", "roadmap", "release", "customer", "review", "design", "deadline",
                         "hiring", "metrics", "launch", "feedback", "priority", "sprint", "risk"};
  for (int t = 0; t < kTurnsPerPage * kPages; ++t) {
    std::string text;
    // 3 shares no factor with 14, so any 14 words in a row are all different; t * 7 shifts the
    // start by 0 or 7, giving even and odd turns two alternating texts.
    for (int w = 0; w < 40; ++w) text += fmt::format("{} ", words[(t * 7 + w * 3) % 14]);
    // Two turns share each minute: t = 125 gives Speaker 2 at 01:02:25.
    html += fmt::format(R"(<div class="turn"><span class="who">Speaker {}</span> <span class="at">{:02}:{:02}:{:02}</span><p>{}</p></div>
)",
                        t % 4 + 1, t / 120, (t / 2) % 60, (t * 17) % 60, text);
  }
  return html + "</body></html>\n";
}

int run_plenmark(const std::vector<std::string>& env, const fs::path& in, const fs::path& out) {
  // getenv takes the first entry of a name, so ours go before the inherited ones.
  std::vector<char*> envp;
  // These pointers borrow from `env`, which must stay unchanged until the spawn returns.
  for (auto it = env.begin(); it != env.end(); ++it) envp.push_back(const_cast<char*>(it->c_str()));
  for (char** e = environ; *e; ++e) envp.push_back(*e);
  envp.push_back(nullptr);
  std::string exe = PLENMARK_EXE, a = in.string(), b = out.string();
  char* argv[] = {exe.data(), a.data(), b.data(), nullptr};
  pid_t pid;
  // The path is used as given, without a PATH search. On failure no child exists, so this returns
  // before the wait.
  if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv, envp.data()) != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child killed by a signal has no exit code and gives -1, which the caller's test for non-zero
  // also catches.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Searches the raw bytes for page objects. The pattern is 11 characters long, so the byte at + 11
// tells "/Type /Page" from the page tree's "/Type /Pages", which is not counted. An unreadable
// file gives 0.
int count_pages(const fs::path& pdf) {
  std::ifstream in(pdf, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  const std::string data = s.str();
  int pages = 0;
  for (std::size_t at = data.find("/Type /Page"); at != std::string::npos; at = data.find("/Type /Page", at + 1))
    if (at + 11 >= data.size() || data[at + 11] != 's') ++pages;
  return pages;
}

void BM_PlenmarkTranscript(benchmark::State& state) {
  // mkdtemp fills in the X's in place, so the string must be writable and `dir` is taken from it
  // only afterwards.
  std::string tmpl = (fs::temp_directory_path() / "plenmark-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return state.SkipWithError("mkdtemp failed");
  const fs::path dir = tmpl;
  fs::create_directories(dir / "home");
  std::ofstream(dir / "transcript.html") << transcript_html();

  const std::string display = proc::testing::Display::get().name();
  if (display.empty()) return state.SkipWithError("Xvfb did not start");
  // Entries placed before our own environment win; a session bus is neither reached nor started.
  const std::vector<std::string> env{fmt::format("DISPLAY={}", display), fmt::format("HOME={}", (dir / "home").string()),
                                     fmt::format("XDG_CACHE_HOME={}", (dir / "home").string()),
                                     "DBUS_SESSION_BUS_ADDRESS=disabled:"};
  int pages = 0;
  for (auto _ : state) {
    if (run_plenmark(env, dir / "transcript.html", dir / "out.pdf") != 0) {
      state.SkipWithError("plenmark failed");
      break;
    }
    // Reading the PDF back is kept off the clock.
    state.PauseTiming();
    pages = count_pages(dir / "out.pdf");
    state.ResumeTiming();
  }
  // Checks the last PDF counted; an error already reported keeps its own message.
  if (pages != kPages && !state.error_occurred()) state.SkipWithError(fmt::format("{} pages, wanted {}", pages, kPages).c_str());
  state.counters["pages"] = pages;
  // The rate is pages per second and kInvert flips it: 5 iterations of 20 pages in 50 s are 2
  // pages/s, shown as 0.5.
  state.counters["s_per_page"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * pages, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  fs::remove_all(dir);
}

// Wall time, because the work runs in a child whose CPU time is not in this process's own.
BENCHMARK(BM_PlenmarkTranscript)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(5);

}  // namespace

// What --help and -h print (usage.h).
constexpr std::string_view kUsage = R"(usage: plenmark_bench [Google Benchmark options]

plenmark on a generated 20-page meeting transcript as the app runs it for a PDF export, one
whole process an iteration under a private Xvfb: seconds a page.

Run it pinned to one core: taskset -c 3 build/bench/plenmark_bench
)";

QUORVANE_BENCHMARK_MAIN(kUsage)
