/*
 * Checks the library in process, with no model file: window cutting, grouping for the embedder,
 * the JSON texts and audio decoding. A repeating ramp stands in for audio, so each cut can be
 * compared sample by sample with its source. The grouping test puts a recording subclass in the
 * embedder's place, and the decoding tests write their own input files to the scratch folder, one
 * of them with the sox program.
 */
#include "VembloLib.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <cmath>
#include <numeric>

#include "proc/proc.h"
#include "vemblo_test_support.h"

namespace VembloLib {
namespace {

// Values climb from 0.0 to 0.999 and start again every 1000 samples, so a cut that begins one
// sample off gives different values.
std::vector<float> ramp(std::size_t n) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<float>(i % 1000) / 1000.0f;
  return v;
}

TEST(ExtractWindow, CutsPadsAndRoundsLikeThePositionRule) {
  const auto all = ramp(480000);
  struct Case {
    long long startMs, endMs;
    std::size_t firstSample;  // sample of `all` at window position 0
    std::size_t real;         // samples taken from `all`, the rest zeros
  };
  // Positions are truncated, not rounded: 1001 ms is 1.001 x 16000, just under 16016 in double, so
  // the cut starts at 16015 and runs to 48016, which makes 32001 samples. 25000 ms starts at
  // 400000, where only 80000 of the 480000 samples are left. 15 seconds are cut to 160000 samples,
  // and an empty or late window is all zeros.
  for (auto c : std::vector<Case>{{0, 10000, 0, 160000},
                                  {25000, 35000, 400000, 80000},
                                  {40000, 50000, 0, 0},
                                  {0, 15000, 0, 160000},
                                  {1001, 3001, 16015, 32001},
                                  {5000, 5000, 0, 0}}) {
    auto w = extractWindow(all, c.startMs, c.endMs);
    ASSERT_EQ(w.size(), 160000u);
    for (std::size_t i = 0; i < c.real; ++i) ASSERT_EQ(w[i], all[c.firstSample + i]) << c.startMs << " " << i;
    for (std::size_t i = c.real; i < w.size(); ++i) ASSERT_EQ(w[i], 0.0f) << c.startMs << " " << i;
  }
}

// Records the batch sizes it is called with; row i holds the first sample of window i.
class CountingEmbedder : public AudioPipeline::CliSpeakerEmbedder {
 public:
  std::vector<std::size_t> calls;
  int embeddingDim() const override { return 2; }
  int batchSize() const override { return 8; }
  std::expected<AudioPipeline::EmbeddingRows, AudioPipeline::WeSpeakerEmbedderError> embedBatch(
      std::span<const std::vector<float>> samplesList) override {
    calls.push_back(samplesList.size());
    AudioPipeline::EmbeddingRows rows;
    for (const auto& s : samplesList) rows.push_back({s[0], static_cast<float>(s.size())});
    return rows;
  }
};

TEST(RunBatchMode, EmbedsInGroupsOfTheBatchSize) {
  const auto all = ramp(480000);
  std::vector<Window> windows;
  for (int i = 0; i < 11; ++i) windows.emplace_back(i * 1000, i * 1000 + 10000);
  CountingEmbedder e;
  auto rows = runBatchMode(e, all, windows);
  ASSERT_TRUE(rows);
  // The last group goes out short, with 3 windows, and is not filled up to 8 before the call.
  EXPECT_EQ(e.calls, (std::vector<std::size_t>{8, 3}));
  ASSERT_EQ(rows->size(), 11u);
  for (int i = 0; i < 11; ++i) EXPECT_EQ((*rows)[i][0], all[i * 16000]);
  auto none = runBatchMode(e, all, {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // An empty window list must not reach the embedder, so the count stays at the two calls made
  // above.
  EXPECT_EQ(e.calls.size(), 2u);
}

TEST(JsonTexts, NumbersShapeNormAndEscapes) {
  auto single = buildOutputJson(std::vector<float>{3, 4, 0});
  ASSERT_TRUE(single);
  EXPECT_EQ(*single, "{\"embedding\":[3.0,4.0,0.0],\"shape\":[1,3],\"l2_norm\":5.0}");
  // 0.1f has to print as 0.1; widened to double first it would read 0.10000000149011612. An empty
  // row keeps its place as [].
  auto batch = buildBatchOutputJson({{0.1f, -2.5f}, {}, {1e-8f}});
  ASSERT_TRUE(batch);
  EXPECT_EQ(*batch, "{\"embeddings\":[[0.1,-2.5],[],[1e-8]]}");
  EXPECT_EQ(*buildBatchOutputJson({}), "{\"embeddings\":[]}");
  auto nan = buildOutputJson(std::vector<float>{1, std::nanf("")});
  EXPECT_FALSE(nan);
  EXPECT_FALSE(buildBatchOutputJson({{INFINITY}}));
  EXPECT_EQ(jsonEscapeString("a\\b\"c"), "a\\\\b\\\"c");
  EXPECT_EQ(jsonEscapeString("line one\nline two\t\x01"), "line one\\u000aline two\\u0009\\u0001");
  // UTF-8 bytes are negative where char is signed, so a plain "below 0x20" test would wrongly
  // escape them.
  EXPECT_EQ(jsonEscapeString("caf\xc3\xa9"), "caf\xc3\xa9");
  EXPECT_FLOAT_EQ(l2norm(std::vector<float>{3, 4}), 5.0f);
}

TEST(LoadAudio, DecodesToSixteenKilohertzMono) {
  const auto dir = vemblo::testing::scratchDir();
  const auto wav = dir / "stereo44k.wav";
  auto sox = proc::run("sox", {"-n", "-r", "44100", "-c", "2", wav.string(), "synth", "30", "sine", "440"},
                       {.timeout = std::chrono::seconds(60)});
  ASSERT_TRUE(sox && sox->ok()) << (sox ? sox->err : sox.error().text);
  auto audio = loadAudio(wav);
  ASSERT_TRUE(audio) << audio.error().text();
  // The length comes from the file's own frames, 1323000 / 44100, and so does not depend on how
  // many samples the conversion yields.
  EXPECT_DOUBLE_EQ(audio->durationSeconds, 30.0);
  // 30 s x 16000 is 480000; the conversion may fall short of that by less than 1000 samples but
  // may not exceed it.
  EXPECT_LE(audio->samples.size(), 480000u);
  EXPECT_GT(audio->samples.size(), 479000u);
  const float peak = *std::max_element(audio->samples.begin(), audio->samples.end());
  EXPECT_GT(peak, 0.3f);
  EXPECT_LE(peak, 1.01f);
}

TEST(LoadAudio, RefusesWhatIsNotAnAudioFile) {
  const auto dir = vemblo::testing::scratchDir() / "not-audio";
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "notes.wav") << "these are not samples";
  // Nobody writes to this FIFO, so a loader that opened it for reading would hang here instead of
  // failing.
  ASSERT_EQ(::mkfifo((dir / "fifo.wav").c_str(), 0600), 0);
  for (const auto& p : {dir / "missing.wav", dir, dir / "fifo.wav", dir / "notes.wav"}) {
    auto a = loadAudio(p);
    ASSERT_FALSE(a) << p;
    EXPECT_NE(a.error().text().find(p.string()), std::string::npos) << a.error().text();
  }
}

}  // namespace
}  // namespace VembloLib
