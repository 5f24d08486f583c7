// rastik one-shot against Debian's plain decoder (`pocketsphinx_continuous`, default settings, the
// same model) on ten minutes of three-voice flite speech with pauses between turns, as meetings
// have them. Both run as child processes pinned to one core, five rounds in ABBA order (rastik
// first in even rounds, the plain decoder first in odd ones); the figures are medians: wall time
// and CPU time (user and system, from the child itself) as RTF (seconds per second of audio),
// peak resident memory, and word error rate against the script.
// The speech, named on the first line printed:
//   default   the ten sentences of speech.h's script, always in the same order, each by one voice;
//   --varied  a varied meeting (speech.h's make_varied_meeting, seed 67): twelve sentences, each
//             by all three voices, shuffled afresh for every pass, each turn followed by one of a
//             few pauses, made as meeting_hour_bench makes its hour (which has seed 65). The
//             script alone hid a word error rate regression that showed only on such speech.
//
//   rastik_vs_plain [--minutes N] [--rounds N] [--core N] [--varied]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "json/reader.h"
#include "proc/proc.h"
#include "test_support.h"

#include "harness.h"
#include "speech.h"
#include "usage.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using bench::kScript;
using bench::median;
using bench::wav_seconds;

// Pauses between turns vary as they do in a meeting: mostly short, sometimes a long silence.
constexpr double kPauses[] = {0.6, 1.2, 0.4, 2.5, 0.8, 4.0, 0.5, 1.5, 0.7, 6.0};
// The varied speech's own order, apart from meeting_hour_bench's hour.
constexpr unsigned kVariedSeed = 67;


// Turns with their pauses, repeated until `seconds` are filled; the reference is what is heard.
std::optional<fs::path> make_speech(const fs::path& dir, double seconds, std::string& reference, double& length) {
  auto spoken = bench::speak_turns(dir, [](std::size_t i) { return kPauses[i]; }, 300s);
  if (!spoken) return std::nullopt;
  const std::vector<fs::path>& turns = *spoken;
  std::vector<std::string> join;
  length = 0;
  for (std::size_t i = 0; length + wav_seconds(turns[i % turns.size()]) <= seconds; ++i) {
    join.push_back(turns[i % turns.size()].string());
    length += wav_seconds(turns[i % turns.size()]);
    reference += kScript[i % kScript.size()].second + " ";
  }
  const fs::path out = dir / "meeting.wav";
  join.push_back(out.string());
  if (!bench::run_tool("sox", join, 300s)) return std::nullopt;
  return out;
}

std::string read_text(const fs::path& p) {
  std::ifstream in(p);
  return {std::istreambuf_iterator<char>(in), {}};
}

}  // namespace

// What --help and -h print (usage.h).
constexpr std::string_view kUsage = R"(usage: rastik_vs_plain [--minutes N] [--rounds N] [--core N] [--varied]

rastik one-shot against Debian's `pocketsphinx_continuous` (default settings, the same model) on
three-voice flite speech with pauses between turns, both as children pinned to one core in ABBA
rounds: median wall and CPU time as real-time factors, peak resident memory and word error rate.

Options:
  --minutes N   the speech's length (default 10)
  --rounds N    the rounds (default 5)
  --core N      the core both run on (default 0)
  --varied      a varied meeting (twelve sentences by all three voices, shuffled, with pauses)
                in place of the script's ten sentences

Environment:
  RASTIK_MODEL_DIR=DIR   the plain decoder's model (default /usr/share/pocketsphinx/model/en-us)

Run it: build/bench/rastik_vs_plain --core 3
)";

int main(int argc, char** argv) {
  bench::answer_help(argc, argv, kUsage);
  double minutes = 10;
  int rounds = 5, core = 0;
  bool varied = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--varied") {
      varied = true;
      continue;
    }
    if (i + 1 >= argc) break;
    const char* v = argv[++i];
    if (a == "--minutes") minutes = std::atof(v);
    else if (a == "--rounds") rounds = std::atoi(v);
    else if (a == "--core") core = std::atoi(v);
  }
  const fs::path dir = bench::make_work_dir("rastik-vs-plain");
  if (dir.empty()) return 1;
  std::string reference;
  double length = 0;
  std::optional<fs::path> audio;
  if (varied) {
    if (auto m = bench::make_varied_meeting(dir, minutes * 60, kVariedSeed)) {
      audio = m->wav;
      reference = std::move(m->reference);
      length = m->seconds;
    }
  } else {
    audio = make_speech(dir, minutes * 60, reference, length);
  }
  if (!audio) return 1;
  const char* configured = std::getenv("RASTIK_MODEL_DIR");
  const fs::path model = configured && *configured ? fs::path(configured) : fs::path("/usr/share/pocketsphinx/model/en-us");

  std::vector<double> ours_t, plain_t, ours_c, plain_c, ours_m, plain_m, ours_w, plain_w;
  for (int r = 0; r < rounds; ++r) {
    const fs::path json = dir / "result.json";
    auto run_ours = [&] {
      return bench::run_child_pinned(core, {RASTIK_BINARY, "--audio", audio->string(), "--output-json", json.string()}, dir / "ours.out");
    };
    // The plain decoder prints one hypothesis line per utterance it finds.
    auto run_plain = [&] {
      return bench::run_child_pinned(core,
                     {"pocketsphinx_continuous", "-infile", audio->string(), "-hmm", (model / "en-us").string(), "-lm",
                      (model / "en-us.lm.bin").string(), "-dict", (model / "cmudict-en-us.dict").string()},
                     dir / "plain.out");
    };
    std::optional<bench::ChildCost> ours, plain;
    if (r % 2 == 0) {
      ours = run_ours();
      plain = run_plain();
    } else {
      plain = run_plain();
      ours = run_ours();
    }
    if (!ours || !plain) return 1;
    ours_t.push_back(ours->seconds);
    plain_t.push_back(plain->seconds);
    ours_c.push_back(ours->cpu_seconds);
    plain_c.push_back(plain->cpu_seconds);
    ours_m.push_back(static_cast<double>(ours->peak_kib));
    plain_m.push_back(static_cast<double>(plain->peak_kib));
    auto result = json::parse(read_text(json));
    const double ow = result && result->find("text")
                          ? rastik::testing::wordErrorRate(reference, result->find("text")->as_string())
                          : 1.0;
    const double pw = rastik::testing::wordErrorRate(reference, read_text(dir / "plain.out"));
    ours_w.push_back(ow);
    plain_w.push_back(pw);
    std::fprintf(stderr, "round %d (%s first): rastik %.1f s (CPU %.1f s, WER %.1f%%), plain %.1f s (CPU %.1f s, WER %.1f%%)\n",
                 r + 1, r % 2 == 0 ? "rastik" : "plain", ours->seconds, ours->cpu_seconds, ow * 100, plain->seconds,
                 plain->cpu_seconds, pw * 100);
  }
  const double ot = median(ours_t), pt = median(plain_t), oc = median(ours_c), pc = median(plain_c);
  const double om = median(ours_m), pm = median(plain_m);
  const double ours_wer = median(ours_w), plain_wer = median(plain_w);
  const std::string speech = varied ? fmt::format("varied speech (twelve sentences by all three voices, shuffled, seed {})", kVariedSeed)
                                     : std::string("the script (ten sentences in one order, one voice each)");
  std::printf("audio: %.1f s of %s with pauses; %d rounds (ABBA) on core %d (medians)\n", length, speech.c_str(), rounds, core);
  std::printf("%-26s %8s %8s %10s %7s\n", "", "RTF", "CPU RTF", "peak MiB", "WER");
  std::printf("%-26s %8.3f %8.3f %10.1f %6.1f%%\n", "rastik one-shot", ot / length, oc / length, om / 1024, ours_wer * 100);
  std::printf("%-26s %8.3f %8.3f %10.1f %6.1f%%\n", "pocketsphinx_continuous", pt / length, pc / length, pm / 1024,
              plain_wer * 100);
  std::printf("ratio rastik/plain: time %.2fx, CPU %.2fx, memory %.2fx, WER %+.1f points\n", ot / pt, oc / pc, om / pm,
              (ours_wer - plain_wer) * 100);
  fs::remove_all(dir);
  return 0;
}
