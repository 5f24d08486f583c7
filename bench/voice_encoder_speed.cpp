// The GE2E voice encoder's speed on one core.
//
// The windows that follow the turns, as the diarizer cuts them (1.5 s every 0.25 s), over the
// real conversations of /work/shared/real-conversation (or QUORVANE_REAL_CONVERSATION): vemblo's
// batch of every window of every recording, against the encoder's published reference, the
// resemblyzer package under PyTorch (bench/resemblyzer_windows.py: its own mel front end and
// model, one thread, the same windows and batches), in a virtual environment this bench makes
// once in the bench cache (QUORVANE_BENCH_CACHE, else TMPDIR) from
// bench/resemblyzer_requirements.txt; --no-reference leaves it out. Both sides' CPU seconds count
// the front end and the model, not the loading. The two outputs are compared value by value.
//
// Also, as before: a minute of flite speech in six 10 s utterances (1.6 s partial windows),
// against the statistics model it replaced on the same utterances.
//
// Interleaved repetitions, medians of 5. Pin it to one core:
//   taskset -c 2 build/bench/voice_encoder_speed
// QUORVANE_BENCH_REFERENCE_CPU gives the reference a core of its own (else it shares that one).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>

#include "VoiceEncoderEmbedder.h"
#include "WeSpeakerEmbedder.h"
#include "fs/fs.h"
#include "harness.h"
#include "proc/proc.h"
#include "vemblo_test_support.h"

namespace {

using namespace AudioPipeline;
namespace fsys = std::filesystem;

// The diarizer's windows (standins/mordane/diarize.cpp), in 10 ms mel frames, and vemblo's batch.
constexpr std::size_t kWindowFrames = 150, kHopFrames = 25, kBatch = 128;

// The machine is shared: the thread's own CPU time says what one core does, whatever else runs.
double cpuSeconds() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

const std::shared_ptr<VoiceEncoderEmbedder>& encoder() {
  static const std::shared_ptr<VoiceEncoderEmbedder> e = [] () -> std::shared_ptr<VoiceEncoderEmbedder> {
    auto loaded = VoiceEncoderEmbedder::load(VOICE_ENCODER_FILE);
    if (!loaded) std::fprintf(stderr, "%s\n", loaded.error().text().c_str());
    return loaded ? *loaded : nullptr;
  }();
  return e;
}

// ---- the windows that follow the turns -----------------------------------------------------------

struct Recording {
  fsys::path wav;
  std::vector<float> samples;
};

const std::vector<Recording>& recordings() {
  static const auto all = [] {
    const char* env = std::getenv("QUORVANE_REAL_CONVERSATION");
    const fsys::path dir = env && *env ? env : "/work/shared/real-conversation";
    std::vector<fsys::path> wavs;
    std::error_code ec;
    for (const auto& e : fsys::directory_iterator(dir, ec))
      if (e.path().extension() == ".wav") wavs.push_back(e.path());
    std::sort(wavs.begin(), wavs.end());
    std::vector<Recording> out;
    for (const auto& w : wavs)
      if (auto s = vemblo::testing::readWav16(w); s && !s->empty()) out.push_back({w, std::move(*s)});
    return out;
  }();
  return all;
}

double recordedSeconds() {
  double s = 0;
  for (const auto& r : recordings()) s += static_cast<double>(r.samples.size()) / 16000.0;
  return s;
}

std::vector<float> lastVemblo;  // every window's row, recording after recording

void BM_Vemblo(benchmark::State& state) {
  if (!encoder() || recordings().empty()) {
    state.SkipWithError("no voice encoder or no real conversations");
    return;
  }
  std::vector<std::span<const float>> stretches;
  for (const auto& r : recordings()) stretches.emplace_back(r.samples);
  for (auto _ : state) {
    const double c0 = cpuSeconds();
    auto rows = encoder()->embedWindowsOfStretches(stretches, kWindowFrames, kHopFrames);
    vemblo::testing::recordSeconds("vemblo-cpu", cpuSeconds() - c0);
    if (!rows) {
      state.SkipWithError(rows.error().text().c_str());
      return;
    }
    lastVemblo.clear();
    for (const auto& stretch : *rows)
      for (const auto& row : stretch) lastVemblo.insert(lastVemblo.end(), row.begin(), row.end());
  }
}

// The reference's virtual environment: made once, then reused while the requirements are the same.
fsys::path referenceEnv;
std::string referenceProblem = "not looked for";
long referencePeakKib = 0;

void prepareReference() {
  const fsys::path source = QUORVANE_SOURCE_DIR;
  auto wanted = fs::read_file(source / "bench" / "resemblyzer_requirements.txt");
  if (!wanted) {
    referenceProblem = wanted.error();
    return;
  }
  const fsys::path env = bench::cache_dir() / "resemblyzer-venv";
  const fsys::path python = env / "bin" / "python";
  const fsys::path stamp = env / "quorvane-requirements.txt";
  if (auto had = fs::read_file(stamp); had && *had == *wanted && fsys::exists(python)) {
    referenceEnv = env;
    referenceProblem.clear();
    return;
  }
  std::fprintf(stderr, "making the reference's virtual environment in %s (PyTorch and its libraries: about 6 GB)...\n",
               env.c_str());
  std::error_code ec;
  fsys::remove_all(env, ec);
  fsys::create_directories(env.parent_path(), ec);
  proc::Options o;
  o.timeout = std::chrono::minutes(5);
  auto made = proc::run("python3", {"-m", "venv", env.string()}, o);
  if (!made || !made->ok()) {
    referenceProblem = "python3 -m venv failed: " + (made ? made->err : made.error().text);
    return;
  }
  o.timeout = std::chrono::minutes(40);
  auto installed = proc::run(python,
                             {"-m", "pip", "install", "--quiet", "--no-deps", "--only-binary=:all:", "--require-hashes",
                              "-r", (source / "bench" / "resemblyzer_requirements.txt").string()},
                             o);
  if (!installed || !installed->ok()) {
    referenceProblem = "pip install failed: " + (installed ? installed->err.substr(0, 2000) : installed.error().text);
    return;
  }
  if (auto w = fs::atomic_write(stamp, *wanted); !w) {
    referenceProblem = w.error();
    return;
  }
  referenceEnv = env;
  referenceProblem.clear();
}

fsys::path referenceRows() { return bench::cache_dir() / "resemblyzer-rows.f32"; }
// vemblo's own rows of the last run, so a change to the encoder's arithmetic shows whether it moved them.
fsys::path vembloRows() { return bench::cache_dir() / "vemblo-rows.f32"; }

void BM_Resemblyzer(benchmark::State& state) {
  if (referenceEnv.empty()) {
    state.SkipWithError(referenceProblem.c_str());
    return;
  }
  std::vector<std::string> argv{(referenceEnv / "bin" / "python").string(), "-W", "ignore",
                                (fsys::path(QUORVANE_SOURCE_DIR) / "bench" / "resemblyzer_windows.py").string(),
                                VOICE_ENCODER_FILE, std::to_string(kWindowFrames), std::to_string(kHopFrames),
                                std::to_string(kBatch), referenceRows().string()};
  for (const auto& r : recordings()) argv.push_back(r.wav.string());
  const fsys::path out = bench::cache_dir() / "resemblyzer-out.json";
  const char* core = std::getenv("QUORVANE_BENCH_REFERENCE_CPU");
  const int cpu = core && *core ? std::atoi(core) : bench::pinned_cpu();
  for (auto _ : state) {
    auto cost = bench::run_child_pinned(cpu, argv, out,
                                        {{"OMP_NUM_THREADS", "1"}, {"MKL_NUM_THREADS", "1"}, {"OPENBLAS_NUM_THREADS", "1"},
                                         {"CUDA_VISIBLE_DEVICES", ""}});
    auto text = fs::read_file(out);
    const auto at = text ? text->find("\"cpu_seconds\": ") : std::string::npos;
    if (!cost || at == std::string::npos) {
      state.SkipWithError("the reference did not run (bench/resemblyzer_windows.py)");
      return;
    }
    vemblo::testing::recordSeconds("resemblyzer-cpu", std::strtod(text->c_str() + at + 15, nullptr));
    referencePeakKib = std::max(referencePeakKib, cost->peak_kib);
  }
}

// ---- utterances, against the statistics model --------------------------------------------------

const std::vector<std::vector<float>>& utterances() {
  static const auto w = [] {
    const auto all = vemblo::testing::speechOfLength(60.0);
    std::vector<std::vector<float>> out;
    for (std::size_t at = 0; at + 160000 <= all.size() && out.size() < 6; at += 160000)
      out.emplace_back(all.begin() + static_cast<std::ptrdiff_t>(at), all.begin() + static_cast<std::ptrdiff_t>(at + 160000));
    return out;
  }();
  return w;
}

void BM_VoiceEncoder(benchmark::State& state) {
  if (!encoder()) {
    state.SkipWithError("no voice encoder");
    return;
  }
  for (auto _ : state) {
    const double c0 = cpuSeconds();
    auto rows = encoder()->embedUtterances(utterances());
    vemblo::testing::recordSeconds("encoder-cpu", cpuSeconds() - c0);
    benchmark::DoNotOptimize(rows);
  }
}

void BM_StatisticsModel(benchmark::State& state) {
  static auto model = WeSpeakerEmbedder::load(vemblo::testing::testModel("wespeaker"), ComputeUnits::cpuOnly);
  for (auto _ : state) {
    const double c0 = cpuSeconds();
    for (std::size_t first = 0; first < utterances().size(); first += 8) {
      auto rows = (*model)->embedBatch(std::span(utterances()).subspan(first, std::min<std::size_t>(8, utterances().size() - first)));
      benchmark::DoNotOptimize(rows);
    }
    vemblo::testing::recordSeconds("statistics-cpu", cpuSeconds() - c0);
  }
}

BENCHMARK(BM_Vemblo)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5);
BENCHMARK(BM_Resemblyzer)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5);
BENCHMARK(BM_VoiceEncoder)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5);
BENCHMARK(BM_StatisticsModel)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5);

// The largest difference of one value, and the smallest cosine of one window, between the two.
void compareOutputs() {
  std::ifstream in(referenceRows(), std::ios::binary);
  std::vector<float> ref(lastVemblo.size() + 1);
  in.read(reinterpret_cast<char*>(ref.data()), static_cast<std::streamsize>(ref.size() * sizeof(float)));
  if (static_cast<std::size_t>(in.gcount()) != lastVemblo.size() * sizeof(float) || lastVemblo.empty()) {
    std::printf("outputs: the reference gave %zu values where vemblo gave %zu\n", static_cast<std::size_t>(in.gcount()) / 4,
                lastVemblo.size());
    return;
  }
  double worst = 0, lowest = 1;
  for (std::size_t w = 0; w < lastVemblo.size() / 256; ++w) {
    double ab = 0, aa = 0, bb = 0;
    for (std::size_t k = 0; k < 256; ++k) {
      const double a = lastVemblo[w * 256 + k], b = ref[w * 256 + k];
      worst = std::max(worst, std::abs(a - b));
      ab += a * b, aa += a * a, bb += b * b;
    }
    if (aa > 0 || bb > 0) lowest = std::min(lowest, aa > 0 && bb > 0 ? ab / std::sqrt(aa * bb) : 0.0);
  }
  std::printf("outputs: %zu windows; vemblo and the reference differ by at most %.2g in a value, cosine at least %.7f\n",
              lastVemblo.size() / 256, worst, lowest);
}

// vemblo's rows against the last run's (then kept for the next): the same bits, or how far apart.
void compareWithLastRun() {
  if (lastVemblo.empty()) return;
  std::string bytes(reinterpret_cast<const char*>(lastVemblo.data()), lastVemblo.size() * sizeof(float));
  if (auto had = fs::read_file(vembloRows()); had && had->size() == bytes.size()) {
    double worst = 0;
    for (std::size_t i = 0; i < lastVemblo.size(); ++i) {
      float before = 0;
      std::memcpy(&before, had->data() + i * sizeof(float), sizeof(float));
      worst = std::max(worst, std::abs(double(before) - lastVemblo[i]));
    }
    if (*had == bytes) std::printf("vemblo's rows: the same bits as the last run's\n");
    else std::printf("vemblo's rows: differ from the last run's by at most %.2g in a value\n", worst);
  } else {
    std::printf("vemblo's rows: no last run of these windows to compare with\n");
  }
  if (auto w = fs::atomic_write(vembloRows(), bytes); !w) std::printf("vemblo's rows not kept: %s\n", w.error().c_str());
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args;
  bool reference = true;
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--no-reference") == 0) reference = false;
    else args.push_back(argv[i]);
  }
  if (reference) prepareReference();
  else referenceProblem = "left out (--no-reference)";
  vemblo::testing::runBenchmarks(static_cast<int>(args.size()), args.data());
  using vemblo::testing::medianSeconds;
  std::printf("pinned to core %d\n", bench::pinned_cpu());
  const double audio = recordedSeconds(), mine = medianSeconds("vemblo-cpu"), theirs = medianSeconds("resemblyzer-cpu");
  if (mine > 0) {
    const std::size_t windows = lastVemblo.size() / 256;
    std::printf("windows that follow the turns (%.1f s every %.2f s, batches of %zu): %.0f s of real conversation, %zu "
                "windows, vemblo %.3f s of CPU time, %.0fx real time on one core (goal >= 150x)\n",
                kWindowFrames * 0.01, kHopFrames * 0.01, kBatch, audio, windows, mine, audio / mine);
  }
  if (theirs > 0) {
    std::printf("resemblyzer (PyTorch, one thread) on the same windows: %.3f s of CPU time, %.0fx real time; vemblo takes "
                "%.2fx its CPU (goal <= 0.6); peak memory of the reference's process %.0f MiB\n",
                theirs, audio / theirs, mine / theirs, static_cast<double>(referencePeakKib) / 1024.0);
    compareOutputs();
  } else {
    std::printf("resemblyzer: not run (%s)\n", referenceProblem.c_str());
  }
  compareWithLastRun();
  const double utterance = 10.0 * static_cast<double>(utterances().size());
  if (medianSeconds("encoder-cpu") > 0)
    std::printf("utterances: %.0f s of flite speech in %.3f s of CPU time, %.0fx real time on one thread\n", utterance,
                medianSeconds("encoder-cpu"), utterance / medianSeconds("encoder-cpu"));
  if (medianSeconds("statistics-cpu") > 0 && medianSeconds("encoder-cpu") > 0)
    std::printf("statistics model on the same utterances: %.3f s of CPU time; the encoder takes %.1fx its time\n",
                medianSeconds("statistics-cpu"), medianSeconds("encoder-cpu") / medianSeconds("statistics-cpu"));
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  std::printf("peak resident memory of this process: %.0f MiB\n", static_cast<double>(ru.ru_maxrss) / 1024.0);
  return 0;
}
