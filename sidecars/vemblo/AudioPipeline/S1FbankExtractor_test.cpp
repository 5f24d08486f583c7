/*
 * Checks both extractors on frame counts, normalisation, handling of a constant offset, table
 * values and agreement with reference implementations from the test support. Most cases use
 * synthetic signals whose result follows from the arithmetic; the last one uses speech.
 */
#include "S1FbankExtractor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "vemblo_test_support.h"

namespace AudioPipeline {
namespace {

// The lengths sit on both sides of the points where a count changes. For 559 samples Kaldi gives 1
// + 159 / 160 = 1 frame and for 560 it gives 2, while ECAPA steps at multiples of 160, from 1
// frame at 159 samples to 2 at 160.
TEST(FbankFrontEnds, FrameCountsFollowEachFrontEndsRule) {
  KaldiFbankExtractor kaldi;
  EcapaFbankExtractor ecapa;
  struct Case {
    std::size_t samples;
    int kaldiFrames, ecapaFrames;
  };
  for (auto c : std::vector<Case>{{0, 0, 1}, {159, 0, 1}, {160, 0, 2}, {399, 0, 3}, {400, 1, 3}, {559, 1, 4},
                                  {560, 2, 4}, {160000, 998, 1001}}) {
    std::vector<float> s(c.samples, 0.1f);
    auto k = kaldi.compute(s);
    auto e = ecapa.compute(s);
    EXPECT_EQ(k.numFrames, c.kaldiFrames) << c.samples;
    EXPECT_EQ(k.features.size(), static_cast<std::size_t>(c.kaldiFrames) * 80) << c.samples;
    EXPECT_EQ(e.numFrames, c.ecapaFrames) << c.samples;
    EXPECT_EQ(e.features.size(), static_cast<std::size_t>(c.ecapaFrames) * 80) << c.samples;
  }
}

TEST(FbankFrontEnds, SingleFrameAndSilenceNormaliseToZero) {
  KaldiFbankExtractor kaldi;
  EcapaFbankExtractor ecapa;
  std::vector<float> noise(400);
  for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = std::sin(0.37f * i) * 0.3f;
  // Subtracting a column's float mean from equal values leaves at most rounding.
  auto allZero = [](const FbankResult& r) {
    // all_of is true for an empty range, so without this test a result with no frames would pass.
    return !r.features.empty() &&
           std::all_of(r.features.begin(), r.features.end(), [](float v) { return std::fabs(v) < 1e-4f; });
  };
  EXPECT_TRUE(allZero(kaldi.compute(noise)));                             // one frame
  EXPECT_TRUE(allZero(ecapa.compute(std::vector<float>(100, 0.2f))));  // one frame
  // In silence all frames hold the same floor value, so subtracting the mean leaves nothing but
  // rounding.
  std::vector<float> silence(16000, 0.0f);
  EXPECT_TRUE(allZero(kaldi.compute(silence)));
  EXPECT_TRUE(allZero(ecapa.compute(silence)));
}

// For Kaldi, 0.25 becomes 8192, and subtracting the frame mean leaves zeros, so all frames sit at
// the log floor.
TEST(FbankFrontEnds, KaldiRemovesDcButEcapaDoesNot) {
  KaldiFbankExtractor kaldi;
  EcapaFbankExtractor ecapa;
  std::vector<float> dc(16000, 0.25f);
  auto k = kaldi.compute(dc);
  EXPECT_TRUE(std::all_of(k.features.begin(), k.features.end(), [](float v) { return std::fabs(v) < 1e-4f; }));
  // Zero padding at both ends makes the edge frames differ from the middle ones.
  auto e = ecapa.compute(dc);
  EXPECT_TRUE(std::any_of(e.features.begin(), e.features.end(), [](float v) { return std::fabs(v) > 1.0f; }));
}

TEST(FbankFrontEnds, KaldiFilterbankStartsAbove20HzAndTrianglesPeakAtOne) {
  KaldiFbankExtractor kaldi;
  const auto& fb = kaldi.melFilterbank();
  ASSERT_EQ(fb.size(), 80u * 257u);
  for (int j = 0; j < 80; ++j) {
    EXPECT_EQ(fb[j * 257 + 0], 0.0f) << j;
    // The upper limit is not exact equality with 1, because bins 31.25 Hz apart need not fall on a
    // triangle's centre; filter 0 peaks at about 0.5.
    float peak = *std::max_element(fb.begin() + j * 257, fb.begin() + (j + 1) * 257);
    EXPECT_GT(peak, 0.0f) << j;
    EXPECT_LE(peak, 1.0f) << j;
  }
  EXPECT_FLOAT_EQ(kaldi.window()[0], 0.08f);
  EXPECT_FLOAT_EQ(kaldi.window()[399], 0.08f);
  EcapaFbankExtractor ecapa;
  EXPECT_DOUBLE_EQ(ecapa.window()[0], 0.08);
  EXPECT_DOUBLE_EQ(ecapa.window()[200], 1.0);  // periodic: the peak sits at n = 200
}

TEST(FbankFrontEnds, MatchThePlainReferenceOnSpeech) {
  auto speech = vemblo::testing::speechSamples("awb", "Twelve people joined the call about the budget.");
  ASSERT_TRUE(speech) << speech.error();
  KaldiFbankExtractor kaldi;
  EcapaFbankExtractor ecapa;
  auto k = kaldi.compute(*speech);
  auto kr = vemblo::testing::kaldiReference(kaldi, *speech);
  // Equal frame counts are required before the loop, which uses one index for both feature arrays.
  ASSERT_EQ(k.numFrames, kr.numFrames);
  // More than 100 frames means at least 16400 samples, so a nearly empty recording cannot pass.
  ASSERT_GT(k.numFrames, 100);
  float worstK = 0.0f;
  for (std::size_t i = 0; i < k.features.size(); ++i) worstK = std::max(worstK, std::fabs(k.features[i] - kr.features[i]));
  // The Kaldi path sums in float, so its bound is wider than that of the ECAPA path, which stays
  // in double until the final cast.
  EXPECT_LT(worstK, 1e-3f);

  auto e = ecapa.compute(*speech);
  auto er = vemblo::testing::ecapaReference(ecapa, *speech);
  ASSERT_EQ(e.numFrames, er.numFrames);
  double worstE = 0.0;
  for (std::size_t i = 0; i < e.features.size(); ++i)
    worstE = std::max(worstE, std::fabs(static_cast<double>(e.features[i]) - er.features[i]));
  EXPECT_LT(worstE, 1e-6);
}

}  // namespace
}  // namespace AudioPipeline
