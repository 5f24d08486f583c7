// Stage 0 on 60 minutes of 44.1 kHz stereo WAV against `ffmpeg -ac 1 -ar 16000 -f f32le` of the
// same file in the same run; both write their 230 MB result to disk. Repetitions are interleaved;
// the figures at the end are the median times, their ratio and the peak resident memory of this
// process (stage 0), with its figure before the runs for comparison.
// Pin it to one core: taskset -c 2 build/bench/vemblo_normalize
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "S0Normalizer.h"
#include "proc/proc.h"
#include "test_support.h"
#include "vemblo_test_support.h"
#include "usage.h"

namespace {

const rastik::testing::TempDir& dir() {
  static const rastik::testing::TempDir d;
  return d;
}

const std::filesystem::path& hour() {
  static const std::filesystem::path file = [] {
    auto f = dir() / "hour.wav";
    auto r = proc::run("sox", {"-n", "-r", "44100", "-c", "2", "-b", "16", f.string(), "synth", "3600", "pinknoise",
                               "vol", "0.3"});
    if (!r || !r->ok()) std::abort();
    return f;
  }();
  return file;
}

void BM_S0Normalize(benchmark::State& state) {
  hour();
  AudioPipeline::S0Normalizer s0(AudioPipeline::ffmpegDecoderOpener(), dir() / "caches");
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto r = s0.normalize(hour());
    vemblo::testing::recordSeconds("s0", std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    if (!r) {
      state.SkipWithError(r.error().text().c_str());
      return;
    }
    std::filesystem::remove(r->scratchURL);
  }
}

void BM_FfmpegTool(benchmark::State& state) {
  hour();
  const auto out = dir() / "ffmpeg.f32";
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto r = proc::run("ffmpeg", {"-v", "quiet", "-y", "-i", hour().string(), "-ac", "1", "-ar", "16000", "-f", "f32le",
                                  out.string()});
    vemblo::testing::recordSeconds("ffmpeg", std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    if (!r || !r->ok()) {
      state.SkipWithError("ffmpeg failed");
      return;
    }
    std::filesystem::remove(out);
  }
}

BENCHMARK(BM_S0Normalize)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5);
BENCHMARK(BM_FfmpegTool)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5);

}  // namespace

// What --help and -h print (usage.h).
constexpr std::string_view kUsage = R"(usage: vemblo_normalize [Google Benchmark options]

vemblo's stage 0 on 60 minutes of 44.1 kHz stereo WAV against `ffmpeg -ac 1 -ar 16000 -f f32le`
of the same file, both writing their result to disk (target: within 1.5x), with this process's
peak resident memory. Repetitions are interleaved at random.

Run it pinned to one core: taskset -c 2 build/bench/vemblo_normalize
)";

int main(int argc, char** argv) {
  bench::answer_help(argc, argv, kUsage, bench::Runner::google_benchmark);
  hour();
  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  vemblo::testing::runBenchmarks(argc, argv);
  using vemblo::testing::medianSeconds;
  rusage self{};
  getrusage(RUSAGE_SELF, &self);
  if (medianSeconds("s0") > 0 && medianSeconds("ffmpeg") > 0)
    std::printf("s0: %.2f s, ffmpeg tool %.2f s, ratio %.2fx (target <= 1.5x)\n", medianSeconds("s0"),
                medianSeconds("ffmpeg"), medianSeconds("s0") / medianSeconds("ffmpeg"));
  // A child's peak counts the pages it shared with us before exec, so the tool's own figure is
  // best taken with /usr/bin/time -f %M on the same command line.
  std::printf("peak RSS: this process %.1f MB (%.1f MB before the runs)\n", self.ru_maxrss / 1024.0,
              before.ru_maxrss / 1024.0);
}
