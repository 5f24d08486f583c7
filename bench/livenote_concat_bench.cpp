// Joining a live note's segments into audio.wav: 12 segments of 10 minutes each (2 h in all), the
// first and most at 16 kHz mono, every third at 48 kHz stereo, so four need converting (ffmpeg,
// as concat_segments runs it). The peer is sox doing the same job: each 48 kHz stereo segment
// converted to 16 kHz mono, then all twelve joined into one file. Both run pinned to one core (the
// join in a child of this program under `taskset -c <core>`, which its ffmpeg runs inherit; sox
// under the same taskset). Each figure is the median of 5 interleaved repetitions after a warm-up
// of each. The join's child reports its own peak resident memory (ffmpeg's is its own and told
// apart).
//
// Then lexical plus semantic anchoring of 300 jots on a 2 h transcript (one turn every 10 s),
// the semantic pass through the mordane stand-in's deterministic embedder.
//
//   livenote_concat_bench [--reps R]      (`--join <dir>` is the child's mode)
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "livenote/anchor.h"
#include "livenote/semantic_anchor.h"
#include "livenote/storage.h"
#include "livenote/transcript.h"
#include "log/log.h"
#include "proc/proc.h"

#include "harness.h"
#include "usage.h"

namespace {

namespace fsys = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr int kSegments = 12;

std::vector<fsys::path> segments_in(const fsys::path& dir) {
  std::vector<fsys::path> s;
  for (int i = 0; i < kSegments; ++i) s.push_back(dir / fmt::format("segment-{:03}.wav", i));
  return s;
}

bool stereo_48k(int i) { return i % 3 == 2; }

// The child: one join, then its own peak memory and that of the ffmpeg runs.
int join_child(const fsys::path& dir) {
  logging::set_filter("error");
  auto r = livenote::storage::concat_segments(segments_in(dir), dir / "audio.wav", livenote::storage::resolve_ffmpeg_path());
  if (!r) {
    fmt::print(stderr, "join failed: {}\n", r.error());
    return 1;
  }
  rusage self{}, kids{};
  getrusage(RUSAGE_SELF, &self);
  getrusage(RUSAGE_CHILDREN, &kids);
  fmt::print("{} {}\n", self.ru_maxrss, kids.ru_maxrss);
  return 0;
}

bool run(const std::string& cmd) {
  if (std::system(cmd.c_str()) == 0) return true;
  fmt::print(stderr, "failed: {}\n", cmd);
  return false;
}

}  // namespace

// What --help and -h print (usage.h).
constexpr std::string_view kUsage = R"(usage: livenote_concat_bench [--reps R]

Joins a live note's 12 segments of 10 minutes (a third of them 48 kHz stereo, converted) into
audio.wav, against sox doing the same job; pinned to one core, medians of interleaved
repetitions, with the join's own peak memory (target: no slower than sox, below 64 MiB). Then
lexical and semantic anchoring of 300 jots on a 2 h transcript.

Options:
  --reps R   the repetitions of each side (default 5)

Run it: taskset -c 3 build/bench/livenote_concat_bench
)";

int main(int argc, char** argv) {
  bench::answer_help(argc, argv, kUsage);
  if (argc == 3 && !std::strcmp(argv[1], "--join")) return join_child(argv[2]);
  int reps = 5;
  for (int i = 1; i + 1 < argc; i += 2)
    if (!std::strcmp(argv[i], "--reps")) reps = std::atoi(argv[i + 1]);
  const int cpu = bench::pinned_cpu();
  bench::pin_to(cpu);
  logging::set_filter("error");

  const fsys::path dir = bench::make_work_dir("livenote-concat-bench", "/var/tmp");
  if (dir.empty()) {
    fmt::print(stderr, "cannot make a work folder in {}\n", bench::temp_root("/var/tmp").string());
    return 1;
  }
  // Ten minutes of speech-like noise each: pink noise shaped by a slow tremolo.
  for (int i = 0; i < kSegments; ++i) {
    const auto seg = segments_in(dir)[static_cast<std::size_t>(i)];
    const std::string fmt_args = stereo_48k(i) ? "-r 48000 -c 2" : "-r 16000 -c 1";
    if (!run(fmt::format("sox -n {} -b 16 '{}' synth 600 pinknoise tremolo 3 60 vol 0.3", fmt_args, seg.string()))) return 1;
  }
  std::uint64_t input_bytes = 0;
  for (const auto& s : segments_in(dir)) input_bytes += fsys::file_size(s);

  const fsys::path self = fsys::canonical("/proc/self/exe");
  std::vector<long> join_rss, ffmpeg_rss;
  auto ours = [&] {
    auto r = proc::run("taskset", {"-c", std::to_string(cpu), self.string(), "--join", dir.string()},
                       proc::Options{.timeout = std::chrono::minutes(30)});
    if (!r || !r->ok()) {
      fmt::print(stderr, "join child failed: {}\n", r ? r->err : r.error().text);
      return;
    }
    long a = 0, b = 0;
    if (std::sscanf(r->out.c_str(), "%ld %ld", &a, &b) == 2) {
      join_rss.push_back(a);
      ffmpeg_rss.push_back(b);
    }
  };
  std::string sox_cmd = fmt::format("cd '{}' && ", dir.string());
  std::string parts;
  for (int i = 0; i < kSegments; ++i) {
    const std::string name = fmt::format("segment-{:03}.wav", i);
    if (stereo_48k(i)) {
      sox_cmd += fmt::format("taskset -c {} sox {} -r 16000 -c 1 sox-{} && ", cpu, name, name);
      parts += " sox-" + name;
    } else {
      parts += " " + name;
    }
  }
  sox_cmd += fmt::format("taskset -c {} sox{} sox-audio.wav && rm -f sox-segment-*.wav", cpu, parts);
  auto peer = [&] { run(sox_cmd); };

  const auto [a, b] = bench::interleaved(reps, ours, peer);
  const auto joined = fsys::file_size(dir / "audio.wav");
  const auto by_sox = fsys::file_size(dir / "sox-audio.wav");
  fmt::print("joining {} segments (2 h, {:.0f} MiB in; 4 of them 48 kHz stereo), cpu {}, median of {} interleaved:\n", kSegments,
             static_cast<double>(input_bytes) / (1 << 20), cpu, reps);
  fmt::print("  concat_segments      {:8.2f} s  -> {:.0f} MiB\n", bench::median(a), static_cast<double>(joined) / (1 << 20));
  fmt::print("  sox (convert, join)  {:8.2f} s  -> {:.0f} MiB\n", bench::median(b), static_cast<double>(by_sox) / (1 << 20));
  fmt::print("  ratio ours/sox       {:8.2f}x (target no slower than sox)\n", bench::median(a) / bench::median(b));
  if (!join_rss.empty()) {
    fmt::print("  join process peak RSS {:.1f} MiB (target below 64 MiB); largest ffmpeg run {:.1f} MiB\n",
               static_cast<double>(*std::max_element(join_rss.begin(), join_rss.end())) / 1024.0,
               static_cast<double>(*std::max_element(ffmpeg_rss.begin(), ffmpeg_rss.end())) / 1024.0);
  }

  // ---- anchoring 300 jots on a 2 h transcript ----
  std::string transcript;
  const char* words[] = {"budget", "launch", "hiring", "roadmap", "vendor", "security", "pricing", "onboarding", "metrics", "design"};
  for (int t = 0; t < 720; ++t) {
    const int s = t * 10;
    transcript += fmt::format("[{:02}:{:02}:{:02}] **Speaker {}**: We talked about the {} plan and the {} numbers for turn {}. "
                              "Then {} came up again.\n",
                              s / 3600, s / 60 % 60, s % 60, t % 3, words[t % 10], words[(t * 7) % 10], t, words[(t * 3) % 10]);
  }
  const auto turns = livenote::transcript::parse_turns(transcript);
  std::vector<types::LiveNoteJot> jots;
  for (int j = 0; j < 300; ++j)
    jots.push_back({static_cast<std::uint64_t>(j) * 24'000, j % 2 ? fmt::format("{} follow-up", words[j % 10]) : "call Ana tomorrow"});
  std::vector<double> lex, sem;
  std::size_t anchored = 0;
  for (int r = 0; r < reps; ++r) {
    std::vector<livenote::anchor::LexicalAnchor> lexical;
    lex.push_back(bench::seconds([&] { lexical = livenote::anchor::compute_lexical(jots, turns); }));
    sem.push_back(bench::seconds([&] {
      auto all = livenote::semantic_anchor::anchor_loose_jots(jots, turns, lexical, MORDANE_BINARY);
      anchored = all.size();
    }));
  }
  fmt::print("anchoring {} jots on {} turns (2 h), median of {}: lexical {:.1f} ms, semantic pass {:.1f} ms ({} anchors)\n",
             jots.size(), turns.size(), reps, bench::median(lex) * 1e3, bench::median(sem) * 1e3, anchored);
  std::error_code ec;
  fsys::remove_all(dir, ec);
  return 0;
}
