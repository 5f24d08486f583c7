/*
 * Checks the embedder wrapper in two ways: on model files opened through testModel, whose rows are
 * compared with a direct computation or whose defects must surface as particular errors, and on a
 * FakeModel, whose callback takes the place of inference. The layout tests use a callback that
 * copies its inputs into a shared Capture and answers with sums per slot, so a row tells what the
 * model was given. A batch has eight slots of 998 frames by 80 values, and slots without a window
 * are expected to hold zeros. The fake's call counters show whether a refused batch reached the
 * model and whether calls ran one at a time.
 */
#include "WeSpeakerEmbedder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "vemblo_test_support.h"

namespace AudioPipeline {
namespace {

using vemblo::testing::testModel;

// The callbacks below index their inputs by position, so this order matters: fbank is in[0] and
// weights is in[1].
std::vector<TensorInfo> wespeakerInputs() {
  return {{"fbank", true, {8, 998, 80}}, {"weights", true, {8, 998}}};
}

// A fake whose output row i is (sum of slot i's fbank, sum of its weights, 0 ...), so tests see
// exactly what the wrapper put where; `capture` keeps the inputs of the last call.
struct Capture {
  std::vector<float> fbank, weights;
};
// The callback holds its own copy of the shared pointer, so the caller's Capture stays valid for
// as long as the fake does and is overwritten by each prediction. The default output is 8 slots x
// 256 values = 2048; another count or name imitates a model with a malformed output.
std::shared_ptr<FakeModel> layoutFake(std::shared_ptr<Capture> capture = std::make_shared<Capture>(),
                                      std::size_t outputCount = 2048, std::string outputName = "embed_b") {
  return std::make_shared<FakeModel>(wespeakerInputs(), [=](std::span<const InputTensor> in) {
    std::map<std::string, OutputTensor> out;
    capture->fbank.assign(in[0].data.begin(), in[0].data.end());
    capture->weights.assign(in[1].data.begin(), in[1].data.end());
    OutputTensor t;
    t.values.assign(outputCount, 0.0f);
    // The second condition keeps the sums inside a shorter output: with outputCount 1536 only
    // slots 0 to 5 are filled.
    for (std::size_t i = 0; i < 8 && (i + 1) * 256 <= outputCount; ++i) {
      // Sums of small whole numbers stay exact in float: 998 x 80 ones give 79840, far below 2^24,
      // so tests can compare them closely.
      for (std::size_t k = 0; k < 998 * 80; ++k) t.values[i * 256] += in[0].data[i * 998 * 80 + k];
      for (std::size_t k = 0; k < 998; ++k) t.values[i * 256 + 1] += in[1].data[i * 998 + k];
    }
    out[outputName] = std::move(t);
    return out;
  });
}

// The frequency is relative to 16000 samples per second, so 160000 samples are ten seconds and
// 16000 are one.
std::vector<float> tone(std::size_t n, float freq, float amp = 0.3f) {
  std::vector<float> s(n);
  for (std::size_t i = 0; i < n; ++i) s[i] = amp * std::sin(2.0f * 3.14159265f * freq * i / 16000.0f);
  return s;
}

TEST(InterpolateWeights, ResamplesCellCentresLinearly) {
  struct Case {
    std::vector<float> in;
    int target;
    std::vector<float> out;
  };
  // Output i reads the input at (i + 0.5) * in / target - 0.5. For {0, 1} to 4 the positions are
  // -0.25, 0.25, 0.75 and 1.25: the first is extrapolated below the first weight, while the last
  // is held at the final weight, 1.0. The ends are therefore not symmetric, and the expected
  // values pin that. An empty list gives ones, a single weight is repeated, and equal lengths pass
  // through unchanged.
  for (const auto& c : std::vector<Case>{{{0, 1}, 4, {-0.25f, 0.25f, 0.75f, 1.0f}},
                                         {{0, 1, 0}, 6, {-0.25f, 0.25f, 0.75f, 0.75f, 0.25f, 0.0f}},
                                         {{}, 3, {1, 1, 1}},
                                         {{0.5f}, 3, {0.5f, 0.5f, 0.5f}},
                                         {{1, 2, 3}, 3, {1, 2, 3}}}) {
    auto out = WeSpeakerEmbedder::interpolateWeights(c.in, c.target);
    ASSERT_EQ(out.size(), c.out.size());
    for (std::size_t i = 0; i < out.size(); ++i) EXPECT_NEAR(out[i], c.out[i], 1e-6f) << i;
  }
  // 589 to 998 is not a whole ratio, so this shows that interpolating between equal weights does
  // not drift away from 1.
  auto ones = WeSpeakerEmbedder::interpolateWeights(std::vector<float>(589, 1.0f), 998);
  ASSERT_EQ(ones.size(), 998u);
  for (float w : ones) EXPECT_FLOAT_EQ(w, 1.0f);
  // Compared exactly, not within a tolerance: a list that already has the target length must come
  // back bit for bit.
  EXPECT_EQ(WeSpeakerEmbedder::interpolateWeights(std::vector<float>(998, 0.25f), 998), std::vector<float>(998, 0.25f));
}

TEST(WeSpeakerEmbedder, StatisticsModelThroughOpenCvMatchesTheDirectComputation) {
  auto embedder = WeSpeakerEmbedder::load(testModel("wespeaker"));
  ASSERT_TRUE(embedder) << embedder.error().text();
  auto speech = vemblo::testing::speechSamples("slt", "The budget review moves to Thursday afternoon.");
  ASSERT_TRUE(speech) << speech.error();
  std::vector<std::vector<float>> windows{*speech, tone(160000, 440.0f), tone(50000, 1200.0f, 0.1f)};
  // Every window is brought to 160000 samples, so the shorter tone gets trailing zeros and speech
  // of any length fits the same shape.
  for (auto& w : windows) w.resize(160000, 0.0f);
  // Only the first 300 of 589 weights are on, which makes the first row depend on the weights
  // really being applied; the other two rows use the full window.
  std::vector<float> halfWeights(589, 0.0f);
  std::fill(halfWeights.begin(), halfWeights.begin() + 300, 1.0f);
  std::vector<std::vector<float>> weights{halfWeights, std::vector<float>(589, 1.0f), std::vector<float>(589, 1.0f)};
  auto rows = (*embedder)->embedBatchRaw(windows, weights);
  ASSERT_TRUE(rows) << rows.error().text();
  ASSERT_EQ(rows->size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    // The reference uses the embedder's own extractor and interpolation, so a mismatch points at
    // the batching or the model run and not at the features. The tolerance of 2e-3 allows for
    // float differences between the two computations.
    auto f = (*embedder)->fbankExtractor().compute(windows[i]);
    auto w = WeSpeakerEmbedder::interpolateWeights(weights[i], 998);
    auto want = vemblo::testing::statsEmbedding(f.features, w, 998);
    ASSERT_EQ((*rows)[i].size(), 256u);
    for (std::size_t k = 0; k < 256; ++k) EXPECT_NEAR((*rows)[i][k], want[k], 2e-3f) << i << " " << k;
  }
  // Rows do not depend on what else is in the batch: the zero-filled slots stay apart.
  auto alone = (*embedder)->embedBatchRaw(std::span(&windows[1], 1), std::span(&weights[1], 1));
  ASSERT_TRUE(alone);
  // Window 1 sits in slot 1 of the first batch and in slot 0 here, so this also shows that the
  // slot does not matter. The tolerance is tighter than above because the same model produced both
  // rows.
  for (std::size_t k = 0; k < 256; ++k) EXPECT_NEAR((*alone)[0][k], (*rows)[1][k], 1e-5f);
}

TEST(WeSpeakerEmbedder, LaysOutFeaturesAndWeightsInFixedSlots) {
  auto capture = std::make_shared<Capture>();
  WeSpeakerEmbedder embedder(layoutFake(capture));
  KaldiFbankExtractor fx;
  // One view is longer than the 998 frames of a slot and one is shorter, and their fill values
  // differ, so a row sum shows both how many frames arrived and whose they were.
  std::vector<float> longF(1200 * 80, 1.0f), shortF(500 * 80, 2.0f);
  FbankView views[] = {{longF, 1200}, {shortF, 500}};
  // The two lists take different routes: 589 weights are resampled to 998, while 998 weights fit
  // as they are and sum to 998 x 0.5 = 499.
  std::vector<std::vector<float>> weights{std::vector<float>(589, 1.0f), std::vector<float>(998, 0.5f)};
  auto rows = embedder.embedBatchFromFbank(views, weights);
  ASSERT_TRUE(rows) << rows.error().text();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_FLOAT_EQ((*rows)[0][0], 998.0f * 80.0f);  // frames past 998 dropped
  EXPECT_FLOAT_EQ((*rows)[1][0], 500.0f * 80.0f * 2.0f);
  // The index is slot 1's start, 79840, plus 500 frames of 80 values, 40000: the first value after
  // the short view's data.
  EXPECT_EQ(capture->fbank[998 * 80 + 500 * 80], 0.0f);  // frames 500... of slot 1 stay zero
  EXPECT_FLOAT_EQ((*rows)[0][1], 998.0f);
  EXPECT_FLOAT_EQ((*rows)[1][1], 499.0f);
  // Two views were given, so everything from slot 2 onward must be zero in both inputs.
  for (std::size_t k = 2 * 998 * 80; k < capture->fbank.size(); ++k) ASSERT_EQ(capture->fbank[k], 0.0f);
  for (std::size_t k = 2 * 998; k < capture->weights.size(); ++k) ASSERT_EQ(capture->weights[k], 0.0f);

  std::vector<std::vector<float>> two{tone(160000, 300.0f), tone(160000, 900.0f)};
  // Both records carry the chunk index passed in, 5, while the speaker index is the window's
  // position in the batch.
  auto records = embedder.embedBatch(two, std::vector<std::vector<float>>(2, std::vector<float>(589, 1.0f)), 5);
  ASSERT_TRUE(records);
  ASSERT_EQ(records->size(), 2u);
  EXPECT_EQ((*records)[0].chunkIndex, 5);
  EXPECT_EQ((*records)[1].chunkIndex, 5);
  EXPECT_EQ((*records)[0].speakerIndex, 0);
  EXPECT_EQ((*records)[1].speakerIndex, 1);
  // A single window takes both indices from the caller. Its values must equal those it had as the
  // second of two, since neither its slot nor its neighbour may influence them.
  auto one = embedder.embed(two[1], std::vector<float>(589, 1.0f), 3, 2);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->values, (*records)[1].values);
  EXPECT_EQ(one->chunkIndex, 3);
  EXPECT_EQ(one->speakerIndex, 2);
}

// A weight list of any length reaches the model as 998 weights: none counts the whole window,
// one weight holds for every frame, other lengths are resampled.
TEST(WeSpeakerEmbedder, ResamplesWeightListsOfEveryLength) {
  auto capture = std::make_shared<Capture>();
  WeSpeakerEmbedder embedder(layoutFake(capture));
  std::vector<float> features(998 * 80, 1.0f);
  FbankView views[] = {{features, 998}, {features, 998}, {features, 998}};
  std::vector<std::vector<float>> weights{{}, {0.5f}, {0.0f, 1.0f}};
  auto rows = embedder.embedBatchFromFbank(views, weights);
  ASSERT_TRUE(rows) << rows.error().text();
  ASSERT_EQ(rows->size(), 3u);
  // Guards the indexing below, which reads the first three slots of 998 weights.
  ASSERT_GE(capture->weights.size(), 3u * 998);
  for (int k = 0; k < 998; ++k) {
    ASSERT_EQ(capture->weights[k], 1.0f) << k;
    ASSERT_EQ(capture->weights[998 + k], 0.5f) << k;
  }
  const auto two = WeSpeakerEmbedder::interpolateWeights(weights[2], 998);
  for (int k = 0; k < 998; ++k) ASSERT_FLOAT_EQ(capture->weights[2 * 998 + k], two[k]) << k;
  // The first of 998 positions over two weights is 0.5 * 2 / 998 - 0.5, about -0.499, so the line
  // from 0 to 1 is continued below zero.
  EXPECT_LT(capture->weights[2 * 998], 0.0f);        // extrapolated a little before the first weight
  EXPECT_FLOAT_EQ(capture->weights[3 * 998 - 1], 1.0f);
  // The raw path has to resample too: 100 weights for one second of sound still arrive as 998.
  auto raw = embedder.embedBatchRaw(std::vector<std::vector<float>>{tone(16000, 300.0f)},
                                    std::vector<std::vector<float>>{std::vector<float>(100, 1.0f)});
  ASSERT_TRUE(raw) << raw.error().text();
  for (int k = 0; k < 998; ++k) ASSERT_FLOAT_EQ(capture->weights[k], 1.0f) << k;
}

TEST(WeSpeakerEmbedder, RefusesBadBatchesBeforeAnyPrediction) {
  auto fake = layoutFake();
  WeSpeakerEmbedder embedder(fake);
  const std::vector<float> w589(589, 1.0f);
  std::vector<std::vector<float>> nine(9, tone(16000, 200.0f));
  std::vector<std::vector<float>> nineWeights(9, w589);
  std::vector<float> nan = tone(16000, 200.0f);
  // The error text must name the exact position, 77 here and 5 for the infinity below.
  nan[77] = std::nanf("");
  std::vector<float> inf = tone(16000, 200.0f);
  inf[5] = INFINITY;
  std::vector<std::vector<float>> bad{nan}, infs{inf}, good2(2, tone(16000, 250.0f));
  std::vector<std::vector<float>> oneWeight{w589};
  FbankView none[1];

  struct Case {
    std::string name;
    std::expected<EmbeddingRows, WeSpeakerEmbedderError> result;
    std::string text;
  };
  // The calls run while this list is built, all on the one fake, so its prediction count
  // afterwards covers every case.
  std::vector<Case> cases;
  cases.push_back({"nine raw", embedder.embedBatchRaw(nine, nineWeights), "batchSizeExceeded(maximum: 8, actual: 9)"});
  cases.push_back({"nine cli", embedder.embedBatch(std::span<const std::vector<float>>(nine)),
                   "batchSizeExceeded(maximum: 8, actual: 9)"});
  // Zero feature views are refused, whereas zero raw windows are accepted at the end of this test;
  // the two entry points differ on purpose in what is expected here.
  cases.push_back({"empty fbank", embedder.embedBatchFromFbank(std::span(none, 0), {}),
                   "batchSizeExceeded(maximum: 8, actual: 0)"});
  cases.push_back({"nan", embedder.embedBatchRaw(bad, oneWeight),
                   "inputShapeMismatch(description: \"samples[0] holds a value that is not a finite number at position 77\")"});
  cases.push_back({"inf", embedder.embedBatch(std::span<const std::vector<float>>(infs)),
                   "inputShapeMismatch(description: \"samples[0] holds a value that is not a finite number at position 5\")"});
  // The number of weight lists must equal the number of windows; a missing list is not filled in.
  cases.push_back({"few weights", embedder.embedBatchRaw(good2, oneWeight),
                   "inputShapeMismatch(description: \"1 weight lists for 2 windows\")"});
  for (const auto& c : cases) {
    ASSERT_FALSE(c.result) << c.name;
    EXPECT_EQ(c.result.error().text(), c.text) << c.name;
  }
  auto nineRecords = embedder.embedBatch(nine, nineWeights, 0);
  ASSERT_FALSE(nineRecords);
  EXPECT_EQ(nineRecords.error().text(), "batchSizeExceeded(maximum: 8, actual: 9)");
  // Every refusal so far came before the model was called. This must be checked before the empty
  // batch below, which does run it.
  EXPECT_EQ(fake->predictions(), 0);

  // No windows at all still runs the model once and returns no rows.
  auto empty = embedder.embedBatchRaw({}, {});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(fake->predictions(), 1);
}

TEST(WeSpeakerEmbedder, ModelFailuresArriveWrappedInInferenceFailed) {
  const std::vector<std::vector<float>> window{tone(160000, 500.0f)};
  // Loading has to succeed even for the defective models, because their faults are expected only
  // when a batch is embedded.
  auto run = [&](const std::filesystem::path& model) {
    auto e = WeSpeakerEmbedder::load(model);
    EXPECT_TRUE(e) << model;
    return (*e)->embedBatch(std::span(window));
  };
  // 1536 values are six rows of 256, two short of the eight slots.
  auto short1536 = run(testModel("wespeaker-1536"));
  ASSERT_FALSE(short1536);
  EXPECT_EQ(short1536.error().text(),
            "inferenceFailed(underlying: outputShapeMismatch(description: \"embed_b count 1536 ≠ expected 2048\"))");
  auto missing = run(testModel("wespeaker-missing-output"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(),
            "inferenceFailed(underlying: outputShapeMismatch(description: \"output 'embed_b' missing or not a "
            "MultiArray\"))");
  // Unlike the output errors above, a wrong input shape is reported directly, without the
  // inferenceFailed wrapper.
  auto wrongInput = run(testModel("wespeaker-wrong-input"));
  ASSERT_FALSE(wrongInput);
  EXPECT_EQ(wrongInput.error().text(),
            "inputShapeMismatch(description: \"model input 'fbank' has shape [8, 500, 80], expected [8, 998, 80]\")");

  // A runtime error is wrapped twice: the outer inferenceFailed holds an underlying error of the
  // same kind, which in turn carries the text "device lost".
  auto failing = std::make_shared<FakeModel>(wespeakerInputs(), [](std::span<const InputTensor>) {
    return std::expected<std::map<std::string, OutputTensor>, RuntimeError>(
        std::unexpected(RuntimeError{"device lost"}));
  });
  WeSpeakerEmbedder embedder(failing);
  auto failed = embedder.embedBatch(std::span(window));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, WeSpeakerEmbedderError::Case::inferenceFailed);
  ASSERT_TRUE(failed.error().underlying);
  EXPECT_EQ(failed.error().underlying->kind, WeSpeakerEmbedderError::Case::inferenceFailed);
  EXPECT_EQ(failed.error().text(), "inferenceFailed(underlying: inferenceFailed(underlying: device lost))");
  // Still usable after an error: the lock was released.
  auto again = embedder.embedBatch(std::span(window));
  // The model fails again, so an error is the right answer; what matters is that the call returns
  // and that the count reaches 2.
  EXPECT_FALSE(again);
  EXPECT_EQ(failing->predictions(), 2);

  auto load = WeSpeakerEmbedder::load("/nonexistent/model.mlpackage");
  ASSERT_FALSE(load);
  EXPECT_EQ(load.error().kind, WeSpeakerEmbedderError::Case::modelLoadFailed);
  // Only the beginning is compared, since the rest is the loader's own message.
  EXPECT_TRUE(load.error().text().starts_with("modelLoadFailed(underlying: ")) << load.error().text();
}

TEST(WeSpeakerEmbedder, PredictionsOfOneEmbedderNeverOverlap) {
  auto fake = std::make_shared<FakeModel>(wespeakerInputs(), [](std::span<const InputTensor>) {
    // Long enough that unlocked callers would be seen inside together.
    for (int i = 0; i < 200; ++i) std::this_thread::yield();
    std::map<std::string, OutputTensor> out;
    out["embed_b"].values.assign(2048, 1.0f);
    return out;
  });
  WeSpeakerEmbedder embedder(fake);
  std::vector<std::jthread> threads;
  std::atomic<int> failures{0};
  std::vector<float> features(998 * 80, 0.5f);
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      // Each thread has its own view and weight list, but the views share `features`, which is
      // only read.
      FbankView view{features, 998};
      std::vector<std::vector<float>> w{std::vector<float>(589, 1.0f)};
      for (int i = 0; i < 25; ++i)
        if (!embedder.embedBatchFromFbank(std::span(&view, 1), w)) ++failures;
    });
  // Destroying a jthread joins it. This has to happen before the counts are read, and before
  // `features` and `failures` go out of scope: they are declared after `threads` and so would be
  // destroyed first.
  threads.clear();
  EXPECT_EQ(failures.load(), 0);
  // 4 threads x 25 calls, so no call was dropped or merged to keep the peak at one.
  EXPECT_EQ(fake->predictions(), 100);
  EXPECT_EQ(fake->maxConcurrentCalls(), 1);
}

}  // namespace
}  // namespace AudioPipeline
