/*
 * Checks how a model's input description decides which embedder it gets, and what the ECAPA
 * embedder feeds to and reads from its model. Tests that need real inference or real loading use
 * the model files found by testModel; those that must see the input tensor or force a runtime
 * failure hand a FakeModel straight to the constructor, bypassing load. Errors are compared mostly
 * by their full text, so rewording a message or changing how errors are nested breaks these tests.
 */
#include "SpeakerEmbedder.h"

#include <gtest/gtest.h>

#include <cmath>

#include "vemblo_test_support.h"

namespace AudioPipeline {
namespace {

using vemblo::testing::testModel;

// Both the name and the position of 1001 matter: {1, 1001} is enough although batch and mel sizes
// are off, while {1001} has no second dimension and "features" is the wrong input. No shape and no
// inputs at all must fall back to wespeakerB8 without an out-of-range read.
TEST(EmbedderContract, DetectsEcapaByTheSecondDimensionOfFbank) {
  struct Case {
    std::vector<TensorInfo> inputs;
    EmbedderContract want;
  };
  for (const auto& c : std::vector<Case>{
           {{{"fbank", true, {8, 1001, 80}}}, EmbedderContract::ecapaTdnn},
           {{{"fbank", true, {1, 1001}}}, EmbedderContract::ecapaTdnn},
           {{{"fbank", true, {8, 998, 80}}, {"weights", true, {8, 998}}}, EmbedderContract::wespeakerB8},
           {{{"fbank", false, {}}}, EmbedderContract::wespeakerB8},
           {{{"fbank", true, {1001}}}, EmbedderContract::wespeakerB8},
           {{{"features", true, {8, 1001, 80}}}, EmbedderContract::wespeakerB8},
           {{}, EmbedderContract::wespeakerB8},
       })
    EXPECT_TRUE(EmbedderContract::detect(c.inputs) == c.want);
}

TEST(LoadSpeakerEmbedder, PicksTheEmbedderFromTheModelFile) {
  auto wespeaker = loadSpeakerEmbedder(testModel("wespeaker"), ComputeUnits::cpuAndNeuralEngine);
  // ASSERT, not EXPECT: the lines below dereference the result, which is undefined when it holds
  // an error.
  ASSERT_TRUE(wespeaker) << wespeaker.error().text();
  EXPECT_TRUE(wespeaker->contract() == EmbedderContract::wespeakerB8);
  EXPECT_EQ(wespeaker->asCliEmbedder().embeddingDim(), 256);
  EXPECT_EQ(wespeaker->asCliEmbedder().batchSize(), 8);

  auto ecapa = loadSpeakerEmbedder(testModel("ecapa"), ComputeUnits::cpuAndNeuralEngine);
  ASSERT_TRUE(ecapa) << ecapa.error().text();
  EXPECT_TRUE(ecapa->contract() == EmbedderContract::ecapaTdnn);
  EXPECT_EQ(ecapa->asCliEmbedder().embeddingDim(), 192);
  EXPECT_EQ(ecapa->asCliEmbedder().batchSize(), 8);

  auto missing = loadSpeakerEmbedder("/nonexistent/m.onnx", ComputeUnits::cpuOnly);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, WeSpeakerEmbedderError::Case::modelLoadFailed);
}

TEST(EcapaEmbedder, EmbedsWindowsInOrderFromTheirOwnFrames) {
  auto loaded = EcapaEmbedder::load(testModel("ecapa"));
  ASSERT_TRUE(loaded) << loaded.error().text();
  auto& e = **loaded;
  auto speech = vemblo::testing::speechSamples("rms", "Lunch is at noon in the small room.");
  ASSERT_TRUE(speech) << speech.error();
  // The half-length window is cut from the speech before any resizing, so its length follows the
  // recording and not the padded copies.
  std::vector<float> ten(*speech), longer(*speech), shorter(speech->begin(), speech->begin() + speech->size() / 2);
  // 160000 samples give 1001 frames, exactly one slot; the 200000 below give 1251, so that window
  // overflows its slot.
  ten.resize(160000, 0.0f);
  longer.resize(200000, 0.0f);
  std::vector<std::vector<float>> three{ten, shorter, longer};
  auto rows = e.embedBatch(three);
  ASSERT_TRUE(rows) << rows.error().text();
  ASSERT_EQ(rows->size(), 3u);
  for (const auto& r : *rows) ASSERT_EQ(r.size(), 192u);
  EXPECT_NE((*rows)[1], (*rows)[0]);
  EXPECT_NE((*rows)[2], (*rows)[0]);
  // The same window embedded alone must match its row in the batch of three, which shows that
  // neighbouring slots do not leak into it. The tolerance allows for float rounding.
  auto alone = e.embedBatch(std::span(&shorter, 1));
  ASSERT_TRUE(alone);
  for (std::size_t k = 0; k < 192; ++k) EXPECT_NEAR((*alone)[0][k], (*rows)[1][k], 1e-5f);
}

TEST(EcapaEmbedder, CopiesAtMost1001FramesPerWindowAndZeroFillsTheRest) {
  auto seen = std::make_shared<std::vector<float>>();
  auto fake = std::make_shared<FakeModel>(std::vector<TensorInfo>{{"fbank", true, {8, 1001, 80}}},
                                          [seen](std::span<const InputTensor> in) {
                                            seen->assign(in[0].data.begin(), in[0].data.end());
                                            std::map<std::string, OutputTensor> out;
                                            out["embedding"].values.resize(1536);
                                            // Each output value is its own index, so a row's first
                                            // value tells where it was read from: row r starts at
                                            // r x 192.
                                            for (int i = 0; i < 1536; ++i) out["embedding"].values[i] = i;
                                            return out;
                                          });
  EcapaEmbedder e(fake);
  std::vector<float> longer(200000), shorter(48000);
  for (std::size_t i = 0; i < longer.size(); ++i) longer[i] = 0.2f * std::sin(0.01f * i * (1 + i % 7));
  for (std::size_t i = 0; i < shorter.size(); ++i) shorter[i] = 0.1f * std::sin(0.03f * i);
  std::vector<std::vector<float>> two{longer, shorter};
  auto rows = e.embedBatch(two);
  ASSERT_TRUE(rows) << rows.error().text();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[1][0], 192.0f);  // output row 1
  // The expected features come from the whole 200000 samples, so the cut to 1001 frames applies to
  // finished features and not to the audio.
  auto fl = e.fbankExtractor().compute(longer);
  auto fs = e.fbankExtractor().compute(shorter);
  // Frames are samples / 160 + 1: 200000 gives 1251 and 48000 gives 301.
  ASSERT_EQ(fl.numFrames, 1251);
  ASSERT_EQ(fs.numFrames, 301);
  const std::size_t slot = 1001 * 80;
  for (std::size_t k = 0; k < slot; ++k) ASSERT_EQ((*seen)[k], fl.features[k]) << k;
  for (std::size_t k = 0; k < 301 * 80; ++k) ASSERT_EQ((*seen)[slot + k], fs.features[k]) << k;
  // Covers the 700 unfilled frames of the second slot and whatever follows it, the slots without a
  // window.
  for (std::size_t k = slot + 301 * 80; k < seen->size(); ++k) ASSERT_EQ((*seen)[k], 0.0f) << k;
}

TEST(EcapaEmbedder, CountAndOutputErrors) {
  auto loaded = EcapaEmbedder::load(testModel("ecapa"));
  ASSERT_TRUE(loaded);
  std::vector<std::vector<float>> nine(9, std::vector<float>(1600, 0.1f));
  auto zero = (*loaded)->embedBatch({});
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().text(), "batchSizeExceeded(maximum: 8, actual: 0)");
  auto many = (*loaded)->embedBatch(nine);
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error().text(), "batchSizeExceeded(maximum: 8, actual: 9)");
  std::vector<float> nan(1600, 0.0f);
  nan[3] = std::nanf("");
  // One NaN among 1600 samples is enough to refuse the batch, and it is reported as a shape
  // mismatch.
  auto bad = (*loaded)->embedBatch(std::span(&nan, 1));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, WeSpeakerEmbedderError::Case::inputShapeMismatch);

  // Loading succeeds even though the output size is wrong; the count is checked only when
  // embedding. It is held against the full batch, 8 x 192 = 1536, although one window is passed.
  auto wide = EcapaEmbedder::load(testModel("ecapa-2048"));
  ASSERT_TRUE(wide);
  auto r = (*wide)->embedBatch(std::span(nine.data(), 1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "inferenceFailed(underlying: outputShapeMismatch(description: \"embedding count 2048 ≠ expected 1536\"))");
  // A missing output also surfaces at the first embedding and not at load.
  auto renamed = EcapaEmbedder::load(testModel("ecapa-missing-output"));
  ASSERT_TRUE(renamed);
  auto m = (*renamed)->embedBatch(std::span(nine.data(), 1));
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().text(),
            "inferenceFailed(underlying: outputShapeMismatch(description: \"output 'embedding' missing or not a "
            "MultiArray\"))");

  auto failing = std::make_shared<FakeModel>(std::vector<TensorInfo>{{"fbank", true, {8, 1001, 80}}},
                                             [](std::span<const InputTensor>) {
                                               return std::expected<std::map<std::string, OutputTensor>, RuntimeError>(
                                                   std::unexpected(RuntimeError{"out of memory"}));
                                             });
  EcapaEmbedder e(failing);
  auto f = e.embedBatch(std::span(nine.data(), 2));
  ASSERT_FALSE(f);
  // The runtime's message arrives wrapped in two inferenceFailed layers, while the output errors
  // above have one.
  EXPECT_EQ(f.error().text(), "inferenceFailed(underlying: inferenceFailed(underlying: out of memory))");
}

}  // namespace
}  // namespace AudioPipeline
