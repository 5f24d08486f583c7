// Real-time factor of rastik in server mode: the model is loaded once, then the same 60 s of
// flite speech is transcribed per iteration. rtf = wall-clock seconds per second of audio,
// measured from writing the request to reading its answer, with the server pinned to one core.
//
//   rastik_rtf [--benchmark_repetitions=3]
#include <stdlib.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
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

// Both the length the speech is padded to and the divisor of the real-time factors, so the audio
// must really last this long for the figures to hold.
constexpr double kAudioSeconds = 60.0;

using bench::kScript;

bool run(const std::string& program, const std::vector<std::string>& args) { return bench::run_tool(program, args, 120s); }

// The script spoken sentence by sentence, with half-second pauses, looped to exactly 60 s.
std::optional<std::string> makeMinuteOfSpeech(const fs::path& dir, std::string& reference) {
  auto turns = bench::speak_turns(dir, [](std::size_t) { return 0.5; }, 120s);
  if (!turns) return std::nullopt;
  // Kept apart from `join`, which gains an output name, because the tail below picks single
  // sentences from it again by script index.
  std::vector<std::string> soxArgs;
  for (const auto& t : *turns) soxArgs.push_back(t.string());
  const fs::path once = dir / "once.wav";
  std::vector<std::string> join = soxArgs;
  join.push_back(once.string());
  if (!run("sox", join)) return std::nullopt;
  const double onceSeconds = bench::wav_seconds(once);

  // Whole passes of the script, then the remainder cut off; the reference is what is heard.
  std::vector<std::string> loop;
  double total = 0;
  // Only passes that fit whole are added: a 25 s script goes in twice, leaving 10 s for the tail.
  while (total + onceSeconds <= kAudioSeconds) {
    loop.push_back(once.string());
    total += onceSeconds;
    for (const auto& [voice, text] : kScript) reference += text + " ";
  }
  const fs::path tail = dir / "tail.wav";
  double left = kAudioSeconds - total;
  std::vector<std::string> tailParts;
  for (std::size_t i = 0; i < kScript.size() && left > 0; ++i) {
    const double seconds = bench::wav_seconds(soxArgs[i]);
    // Stops at the first sentence that does not fit, so no word is cut and the reference matches
    // the sound. With 10 s left and sentences of 4, 3 and 5 s, the first two go in and 3 s remain.
    if (seconds > left) break;
    tailParts.push_back(soxArgs[i]);
    reference += kScript[i].second + " ";
    left -= seconds;
  }
  for (const auto& part : tailParts) loop.push_back(part);
  const fs::path minute = dir / "minute.wav";
  loop.push_back(minute.string());
  // sox takes effects after the output name; this one adds no silence at the start and `left`
  // seconds at the end, filling the minute.
  loop.insert(loop.end(), {"pad", "0", std::to_string(left)});
  if (!run("sox", loop)) return std::nullopt;
  return minute.string();
}

void BM_RastikServerRtf(benchmark::State& state) {
  const fs::path dir = bench::make_work_dir("rastik-rtf");
  if (dir.empty()) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  std::string reference;
  auto audio = makeMinuteOfSpeech(dir, reference);
  if (!audio) {
    state.SkipWithError("could not make the speech (flite, sox)");
    fs::remove_all(dir);
    return;
  }

  auto child = proc::Child::spawn(RASTIK_BINARY, {"--server"}, {});
  if (!child) {
    state.SkipWithError(child.error().text.c_str());
    fs::remove_all(dir);
    return;
  }
  bench::pin_to(0, child->pid());

  bool ready = false;
  // Lines before the ready message are dropped. The limit holds for each read, not for the whole
  // wait, and a read that gives nothing ends the loop with `ready` still false.
  while (auto line = child->read_line(std::chrono::milliseconds(300s))) {
    if (line->find("\"ready\"") != std::string::npos) {
      ready = true;
      break;
    }
  }
  if (!ready) {
    state.SkipWithError("rastik never became ready");
    fs::remove_all(dir);
    return;
  }

  const std::string out = (dir / "result.json").string();
  double asrTotal = 0;
  double wer = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    // Doubled braces are fmt's escape for literal ones; the newline sits outside the raw string so
    // that it is a real one ending the request.
    const std::string request =
        fmt::format(R"({{"id":"bench","audio_path":"{}","output_json":"{}"}})" "\n", *audio, out);
    if (!child->write(request)) {
      state.SkipWithError("write to rastik failed");
      break;
    }
    auto answer = child->read_line(std::chrono::milliseconds(600s));
    // Taken before the answer is parsed and the transcript scored, so neither counts towards the
    // time.
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(elapsed);
    // A missing answer becomes a parse error, so the one check below covers silence, bad JSON and
    // a refused request.
    auto parsed = answer ? json::parse(*answer) : std::unexpected(json::Error{"no answer"});
    if (!parsed || !parsed->find("ok") || !parsed->find("ok")->as_bool()) {
      state.SkipWithError(answer ? answer->c_str() : "no answer");
      break;
    }
    asrTotal += parsed->find("asr_s")->number();
    std::FILE* f = std::fopen(out.c_str(), "r");
    std::string text;
    char buf[8192];
    for (std::size_t n; f && (n = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
    if (f) std::fclose(f);
    auto result = json::parse(text);
    // Overwritten rather than averaged: the counter shows the last transcript that could be read.
    if (result && result->find("text")) wer = rastik::testing::wordErrorRate(reference, result->find("text")->as_string());
  }
  const double iterations = static_cast<double>(state.iterations());
  state.counters["audio_s"] = kAudioSeconds;
  // The rate divides audio seconds by the summed manual time, and the inversion turns that into
  // time per audio second: three rounds of 15 s give 180 / 45 = 4, shown as 0.25.
  state.counters["rtf"] = benchmark::Counter(kAudioSeconds * iterations, benchmark::Counter::kIsRate |
                                                                          benchmark::Counter::kInvert);
  if (iterations > 0) state.counters["rtf_asr"] = asrTotal / iterations / kAudioSeconds;
  state.counters["wer"] = wer;
  // Closed before the wait so the server sees the end of its input; waiting with the pipe open
  // could block for good.
  child->close_stdin();
  child->wait();
  fs::remove_all(dir);
}

// Manual time makes the reported figure the one given to SetIterationTime, and the fixed count
// avoids trial runs to choose one.
BENCHMARK(BM_RastikServerRtf)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(3);

}  // namespace

// What --help and -h print (usage.h).
constexpr std::string_view kUsage = R"(usage: rastik_rtf [Google Benchmark options]

The real-time factor of rastik in server mode: the model loaded once, then the same 60 s of flite
speech transcribed each iteration (wall-clock seconds a second of audio, from writing the request
to reading its answer), the server pinned to one core.

Run it: build/bench/rastik_rtf --benchmark_repetitions=3
)";

QUORVANE_BENCHMARK_MAIN(kUsage)
