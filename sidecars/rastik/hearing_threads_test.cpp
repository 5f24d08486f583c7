// Hearing a file on several threads: the words are placed in the file's order on the calling
// thread, the first failing piece is the error, and the neural recognizer gives the same
// transcript on three threads sharing one model as on one.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "audio_decode.h"
#include "hearing_threads.h"
#include "moonshine.h"
#include "proc/proc.h"
#include "test_support.h"

namespace rastik {
namespace {

namespace fs = std::filesystem;

// Tone bursts of 1.0, 1.1, 1.2 ... s, each after 3 s of silence: one piece of speech each.
fs::path bursts(const fs::path& dir, int count) {
  std::vector<std::int16_t> samples;
  for (int b = 0; b < count; ++b) {
    samples.insert(samples.end(), 3 * 16000, 0);
    const int n = 16000 + b * 1600;
    for (int k = 0; k < n; ++k) samples.push_back(static_cast<std::int16_t>(8000 * std::sin(k * 0.17)));
  }
  samples.insert(samples.end(), 3 * 16000, 0);
  const auto path = dir / "bursts.wav";
  std::ofstream out(path, std::ios::binary);
  auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  const auto bytes = static_cast<std::uint32_t>(samples.size() * 2);
  out.write("RIFF", 4), u32(36 + bytes), out.write("WAVEfmt ", 8), u32(16), u16(1), u16(1), u32(16000), u32(32000);
  u16(2), u16(16), out.write("data", 4), u32(bytes);
  out.write(reinterpret_cast<const char*>(samples.data()), bytes);
  return path;
}

constexpr GatePlan kGate{.frameSamples = 160,
                         .thresholdDb = 15.0,
                         .floorPercentile = 0.1,
                         .minFloorDb = 20.0,
                         .hangoverSamples = 3200,
                         .minSpeechSamples = 480};
constexpr SplitPlan kSplit{.maxSamples = 20 * 16000, .minSamples = 12 * 16000, .quietSamples = 3200, .frameSamples = 160};

struct Heard {
  std::expected<Transcription, std::string> result;
  std::vector<std::size_t> placedAt;  // the pieces' first samples, as placed
  bool placedOnCaller = true;
};

// Each piece is "heard" as its length in samples; a piece of a length in `failing` fails. Earlier pieces
// take longer, so on several threads later ones are heard first.
Heard hear(const fs::path& audio, std::size_t threads, std::vector<std::size_t> failing = {}) {
  Heard h;
  const auto caller = std::this_thread::get_id();
  h.result = transcribeOnThreads(
      audio, kGate, kSplit, threads,
      [&](std::size_t worker, const std::int16_t*, std::size_t count) -> std::expected<HeardPieces, std::string> {
        EXPECT_LT(worker, threads);
        std::this_thread::sleep_for(std::chrono::milliseconds(count < 26000 ? 30 : 0));
        for (std::size_t f : failing)
          if (count == f) return std::unexpected("piece of " + std::to_string(f) + " samples failed");
        return HeardPieces{{0, count, {{"n" + std::to_string(count), 1.0f}}}};
      },
      [&](HeardPieces pieces, const std::int16_t*, std::size_t begin, std::size_t end, std::string& text,
          std::vector<TokenTiming>& tokens) -> std::expected<void, std::string> {
        if (std::this_thread::get_id() != caller) h.placedOnCaller = false;
        h.placedAt.push_back(begin);
        for (const HeardPiece& piece : pieces)
          for (const HeardWord& w : piece.words) {
            text += (text.empty() ? "" : " ") + w.text;
            tokens.push_back({w.text, begin / 16000.0, end / 16000.0, w.confidence});
          }
        return {};
      });
  return h;
}

TEST(RastikHearingThreads, WordsArePlacedInTheFilesOrderOnTheCallingThread) {
  testing::TempDir dir;
  const auto audio = bursts(dir.path(), 9);
  const Heard one = hear(audio, 1);
  ASSERT_TRUE(one.result) << one.result.error();
  ASSERT_EQ(one.placedAt.size(), 9u);
  for (std::size_t threads : {2u, 4u}) {
    const Heard many = hear(audio, threads);
    ASSERT_TRUE(many.result) << many.result.error();
    EXPECT_TRUE(many.placedOnCaller);
    EXPECT_EQ(many.placedAt, one.placedAt);
    EXPECT_TRUE(std::is_sorted(many.placedAt.begin(), many.placedAt.end()));
    EXPECT_EQ(many.result->text, one.result->text);
    EXPECT_EQ(many.result->durationSeconds, one.result->durationSeconds);
    ASSERT_EQ(many.result->tokenTimings->size(), one.result->tokenTimings->size());
    for (std::size_t k = 0; k < one.result->tokenTimings->size(); ++k)
      EXPECT_EQ((*many.result->tokenTimings)[k].start, (*one.result->tokenTimings)[k].start);
  }
}

TEST(RastikHearingThreads, TheFirstFailingPieceIsTheError) {
  testing::TempDir dir;
  const auto audio = bursts(dir.path(), 9);
  const Heard probe = hear(audio, 1);
  ASSERT_TRUE(probe.result);
  std::vector<std::size_t> lengths;
  for (const auto& t : *probe.result->tokenTimings) lengths.push_back(std::stoul(t.text.substr(1)));
  ASSERT_EQ(lengths.size(), 9u);
  // The fourth and the eighth fail: the fourth is the error, after the three before it.
  for (std::size_t threads : {1u, 4u}) {
    const Heard h = hear(audio, threads, {lengths[7], lengths[3]});
    ASSERT_FALSE(h.result);
    EXPECT_EQ(h.result.error(), "piece of " + std::to_string(lengths[3]) + " samples failed");
    EXPECT_EQ(h.placedAt.size(), 3u);
  }
}

// Three threads sharing one loaded model hear three turns as one thread does, word for word and
// time for time.
TEST(RastikHearingThreads, TheNeuralRecognizerHearsTheSameOnThreeThreads) {
  const NeuralModel& model = kDefaultNeuralModel;
  if (auto ok = checkNeuralModel(installedModelFolder(model), model); !ok) GTEST_SKIP() << ok.error();
  testing::TempDir dir;
  const auto& set = testing::speechSet();
  const auto audio = dir.path() / "turns.wav";
  // Three seconds of silence after each turn but the last, so each is a piece of its own.
  auto sox = [](const std::vector<std::string>& args) {
    auto r = proc::run("sox", args, proc::Options{});
    return r && r->ok();
  };
  const auto a = (dir.path() / "a.wav").string(), b = (dir.path() / "b.wav").string();
  ASSERT_TRUE(sox({set.slt.wav.string(), a, "pad", "0", "3"}));
  ASSERT_TRUE(sox({set.rms.wav.string(), b, "pad", "0", "3"}));
  ASSERT_TRUE(sox({a, b, set.slt.wav.string(), audio.string()}));
  auto one = loadNeuralRecognizer(installedModelFolder(model), model, 1);
  auto three = loadNeuralRecognizer(installedModelFolder(model), model, 3);
  ASSERT_TRUE(one && three);
  auto x = (*one)->transcribe(audio, std::nullopt);
  auto y = (*three)->transcribe(audio, std::nullopt);
  ASSERT_TRUE(x && y);
  EXPECT_EQ(y->text, x->text);
  EXPECT_LT(testing::wordErrorRate(set.slt.text + " " + set.rms.text + " " + set.slt.text, x->text), 0.3) << x->text;
  ASSERT_EQ(y->tokenTimings->size(), x->tokenTimings->size());
  for (std::size_t k = 0; k < x->tokenTimings->size(); ++k) {
    EXPECT_EQ((*y->tokenTimings)[k].text, (*x->tokenTimings)[k].text);
    EXPECT_EQ((*y->tokenTimings)[k].start, (*x->tokenTimings)[k].start);
    EXPECT_EQ((*y->tokenTimings)[k].end, (*x->tokenTimings)[k].end);
    EXPECT_EQ((*y->tokenTimings)[k].confidence, (*x->tokenTimings)[k].confidence);
  }
}

}  // namespace
}  // namespace rastik

namespace rastik {
namespace {

// A shared model outlives the one it was shared from and hears as a model of its own does.
TEST(RastikHearingThreads, ASharedModelOutlivesItsOrigin) {
  const NeuralModel& model = kDefaultNeuralModel;
  if (auto ok = checkNeuralModel(installedModelFolder(model), model); !ok) GTEST_SKIP() << ok.error();
  auto samples = audio::decode16kMono(testing::speechSet().rms.wav);
  ASSERT_TRUE(samples) << samples.error();
  std::vector<float> floats;
  for (std::int16_t s : *samples) floats.push_back(static_cast<float>(s) / 32768.0f);
  auto origin = MoonshineModel::load(installedModelFolder(model), model);
  ASSERT_TRUE(origin) << origin.error();
  auto expected = (*origin)->generate(floats);
  ASSERT_TRUE(expected) << expected.error();
  ASSERT_FALSE(expected->empty());
  auto shared = (*origin)->share();
  origin->reset();
  auto heard = shared->generate(floats);
  ASSERT_TRUE(heard) << heard.error();
  ASSERT_EQ(heard->size(), expected->size());
  for (std::size_t k = 0; k < heard->size(); ++k) {
    EXPECT_EQ((*heard)[k].id, (*expected)[k].id);
    EXPECT_EQ((*heard)[k].probability, (*expected)[k].probability);
  }
}

}  // namespace
}  // namespace rastik
