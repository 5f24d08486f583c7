// An hour of 48 kHz stereo 32-bit float input through the live-note microphone path (the file
// host delivering as fast as the capture takes it) into a 16-bit segment, against sox converting
// the same hour of float audio to 16-bit in the same run. The input is ten seconds of flite speech
// played in a loop; sox repeats its float copy of the same ten seconds. Each figure is the wall
// time from the first buffer to the finished, synced file. Pin with taskset; compare medians.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "livenote/capture.h"
#include "log/log.h"
#include "platform/audio_input.h"
#include "proc/proc.h"
#include "usage.h"

namespace {

namespace fs = std::filesystem;
namespace ai = platform::audio_input;
constexpr std::uint64_t kSeconds = 3600;
constexpr std::uint32_t kRate = 48000;

struct Inputs {
  fs::path dir, i16_wav, f32_wav;
};

// A tool that makes the input; the bench cannot run on what a failed one left.
void make(const std::string& program, const std::vector<std::string>& args) {
  auto r = proc::run(program, args, {.timeout = std::chrono::seconds(60)});
  if (!r || !r->ok()) {
    std::fprintf(stderr, "%s failed: %s\n", program.c_str(), r ? r->err.c_str() : r.error().text.c_str());
    std::exit(1);
  }
}

const Inputs& inputs() {
  static const Inputs in = [] {
    std::string pattern = (fs::temp_directory_path() / "livenote-bench-XXXXXX").string();
    Inputs i;
    i.dir = ::mkdtemp(pattern.data());
    const fs::path speech = i.dir / "speech.wav";
    make("flite", {"-voice", "slt", "-t", "We will review the quarterly plan and agree on the launch date today.", "-o", speech.string()});
    i.i16_wav = i.dir / "ten_i16.wav";
    i.f32_wav = i.dir / "ten_f32.wav";
    make("sox", {speech.string(), "-r", "48000", "-c", "2", "-b", "16", "-e", "signed-integer", i.i16_wav.string(), "pad", "0", "10", "trim", "0", "10"});
    make("sox", {i.i16_wav.string(), "-b", "32", "-e", "floating-point", i.f32_wav.string()});
    return i;
  }();
  return in;
}

void BM_CapturePath(benchmark::State& state) {
  const auto& in = inputs();
  logging::set_filter("warn");
  for (auto _ : state) {
    ai::file::DeviceSpec d;
    d.name = "bench";
    d.wav = in.i16_wav;
    d.format = ai::SampleFormat::F32;
    d.speed = 0;
    d.loop = true;
    d.frames_per_buffer = 480;
    d.stall_after_frames = kSeconds * kRate;
    ai::file::Host host({d});
    livenote::capture::set_audio_host_for_testing(&host);
    const fs::path seg = in.dir / "segment_000.wav";
    auto h = livenote::capture::start_segment(seg, "bench", std::nullopt, {});
    if (!h) {
      state.SkipWithError(h.error().c_str());
      return;
    }
    while (host.played("bench").frames < kSeconds * kRate) usleep(2000);
    auto r = h->stop();
    livenote::capture::set_audio_host_for_testing(nullptr);
    if (!r) state.SkipWithError(r.error().c_str());
    std::error_code ec;
    if (fs::file_size(seg, ec) != 44 + kSeconds * kRate * 4) state.SkipWithError("segment has the wrong length");
    fs::remove(seg, ec);
  }
}

void BM_SoxConvert(benchmark::State& state) {
  const auto& in = inputs();
  const fs::path out = in.dir / "sox_out.wav";
  for (auto _ : state) {
    auto r = proc::run("sox", {in.f32_wav.string(), "-b", "16", "-e", "signed-integer", out.string(), "repeat", std::to_string(kSeconds / 10 - 1)},
                       {.timeout = std::chrono::minutes(30)});
    if (!r || !r->ok()) state.SkipWithError("sox failed");
    std::error_code ec;
    fs::remove(out, ec);
  }
}

BENCHMARK(BM_CapturePath)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1)->Repetitions(5);
BENCHMARK(BM_SoxConvert)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1)->Repetitions(5);

}  // namespace

// What --help and -h print (usage.h).
constexpr std::string_view kUsage = R"(usage: livenote_capture_bench [Google Benchmark options]

An hour of 48 kHz stereo float input (ten seconds of flite speech in a loop) through the live-note
microphone path into a 16-bit segment, against sox converting the same hour in the same run: wall
time from the first buffer to the finished, synced file, five repetitions each.

Run it pinned to one core and compare the medians: taskset -c 3 build/bench/livenote_capture_bench
)";

QUORVANE_BENCHMARK_MAIN(kUsage)
