/*
 * Tests the segmentation model against a fake with known scores, then against real model files.
 * The fake makes the softmax results predictable and counts its predictions, which lets the
 * refusal test show that bad input never reaches the model. The last test loads models from disk,
 * including ones that load well but give unusable output. Error texts are compared in full where
 * the nesting of errors matters.
 */
#include "SegmentationModel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>

#include "vemblo_test_support.h"

namespace AudioPipeline {
namespace {

using vemblo::testing::testModel;

// Scores of window i, frame f: all equal in even frames, class (i % 7) far above the rest in
// odd ones.
std::shared_ptr<FakeModel> scoreFake(std::size_t count = 32 * 589 * 7) {
  // A count other than the default makes the fake return a tensor of the wrong size.
  return std::make_shared<FakeModel>(std::vector<TensorInfo>{{"waveform", true, {32, 1, 160000}}},
                                     [count](std::span<const InputTensor>) {
                                       std::map<std::string, OutputTensor> out;
                                       auto& v = out["scores"].values;
                                       v.assign(count, 3.0f);
                                       // The bound skips windows that do not fit whole into count,
                                       // so with 4123 values only window 0 is filled and nothing
                                       // is written past the end.
                                       for (std::size_t i = 0; i < 32 && (i + 1) * 589 * 7 <= count; ++i)
                                         for (std::size_t f = 1; f < 589; f += 2) v[(i * 589 + f) * 7 + i % 7] = 40.0f;
                                       return out;
                                     });
}

AudioWindow window(double start, float amp = 0.0f) {
  AudioWindow w{std::vector<float>(160000), start};
  for (std::size_t i = 0; i < w.samples.size(); ++i) w.samples[i] = amp * std::sin(0.05f * i);
  return w;
}

TEST(SegmentationModel, TurnsScoresIntoPerFrameProbabilities) {
  SegmentationModel model(scoreFake());
  std::vector<AudioWindow> windows{window(0.0), window(5.0), window(10.0)};
  auto out = model.segmentBatch(windows);
  ASSERT_TRUE(out) << out.error().text();
  ASSERT_EQ(out->size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& o = (*out)[i];
    EXPECT_EQ(o.windowStart, 5.0 * i);
    EXPECT_EQ(o.numFrames, 589);
    // 589 frames * 7 classes = 4123.
    ASSERT_EQ(o.scores.size(), 4123u);
    // Frame 0 is even, so its seven equal scores must give 1/7 each, whatever their common value.
    for (int c = 0; c < 7; ++c) EXPECT_NEAR(o.scores[c], 1.0f / 7.0f, 1e-6f);
    // Frame 1 starts at index 7, and its strong class is i. A different class per window reveals
    // rows that were mixed up between windows.
    EXPECT_GT(o.scores[7 + i % 7], 0.999f);
    for (int f = 0; f < 589; ++f)
      EXPECT_NEAR(std::accumulate(o.scores.begin() + f * 7, o.scores.begin() + f * 7 + 7, 0.0f), 1.0f, 1e-5f);
  }
  auto single = model.segment(windows[1]);
  ASSERT_TRUE(single);
  // segment must give the same numbers as a batch holding just that window.
  auto batchOfOne = model.segmentBatch(std::span(&windows[1], 1));
  ASSERT_TRUE(batchOfOne);
  EXPECT_EQ(single->scores, (*batchOfOne)[0].scores);
  EXPECT_EQ(single->windowStart, 5.0);
}

TEST(SegmentationModel, RefusesBadBatchesBeforeAnyPrediction) {
  auto fake = scoreFake();
  SegmentationModel model(fake);
  std::vector<AudioWindow> many(33, window(0.0));
  // The first window is valid and only the second is short, so checking the first alone would not
  // be enough.
  std::vector<AudioWindow> shortSecond{window(0.0), AudioWindow{std::vector<float>(80000), 10.0}};
  std::vector<AudioWindow> nan{window(0.0)};
  nan[0].samples[9] = std::nanf("");
  struct Case {
    std::span<const AudioWindow> windows;
    std::string text;
  };
  // The spans point into the vectors above, which have to outlive this loop.
  for (const auto& c : std::vector<Case>{
           {{}, "batchSizeMismatch(expected: 1, actual: 0)"},
           {many, "batchSizeMismatch(expected: 32, actual: 33)"},
           {shortSecond, "sampleCountMismatch(expected: 160000, actual: 80000)"},
           {nan, "inferenceFailed(underlying: window 0 holds a sample that is not a finite number)"},
       }) {
    auto out = model.segmentBatch(c.windows);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().text(), c.text);
  }
  // Counted after all four refusals: none of them may have called predict.
  EXPECT_EQ(fake->predictions(), 0);

  // 4123 values are one window's worth, although a full batch of 32 is expected even when one
  // window is sent.
  SegmentationModel wrongCount(scoreFake(4123));
  auto w = wrongCount.segment(window(0.0));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().text(),
            "inferenceFailed(underlying: outputShapeMismatch(description: \"scores element count 4123 ≠ expected 131936 "
            "(B=32, F=589, C=7)\"))");
}

TEST(SegmentationModel, EnergyModelThroughOpenCvFindsTheLoudFrames) {
  auto model = SegmentationModel::load(testModel("segmentation"));
  ASSERT_TRUE(model) << model.error().text();
  AudioWindow w = window(20.0, 0.0f);
  // Sample 80000 is 5 seconds in, the middle of the 10 second window.
  for (std::size_t i = 80000; i < 160000; ++i) w.samples[i] = 0.3f * std::sin(0.05f * i);  // second half loud
  auto out = (*model)->segment(w);
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(out->windowStart, 20.0);
  // Frame 100 of 589 lies near 1.7 s, in the quiet half; frame 500 lies near 8.5 s, in the loud
  // half. Both keep well away from the change at 5 s.
  EXPECT_GT(out->scores[100 * 7 + 0], 0.99f);  // quiet: nobody
  EXPECT_GT(out->scores[500 * 7 + 1], 0.99f);  // loud: local speaker 0

  for (const char* kind : {"segmentation-4123", "segmentation-missing-output"}) {
    auto broken = SegmentationModel::load(testModel(kind));
    // Loading succeeds for both, as the bad output only shows once a window is run.
    ASSERT_TRUE(broken) << kind;
    auto r = (*broken)->segment(w);
    ASSERT_FALSE(r) << kind;
    EXPECT_EQ(r.error().kind, SegmentationModelError::Case::inferenceFailed);
    // A set inner error means the failure came from the prediction or its output, since the input
    // checks leave this pointer empty.
    ASSERT_TRUE(r.error().underlying) << r.error().text();
  }
  auto missing = SegmentationModel::load("/nonexistent/seg.mlpackage");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, SegmentationModelError::Case::modelLoadFailed);
}

}  // namespace
}  // namespace AudioPipeline
