#include "recognizer.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "test_support.h"

namespace rastik {
namespace {

TEST(RastikSplitIntoUtterances, CutsFallInPausesAndCoverEverything) {
  // 100-sample frames; loud everywhere except two quiet stretches.
  std::vector<std::int16_t> samples(10'000, 8000);
  for (std::size_t i = 2'600; i < 2'900; ++i) samples[i] = 0;
  for (std::size_t i = 5'300; i < 5'600; ++i) samples[i] = 0;
  const SplitPlan plan{.maxSamples = 3'000, .minSamples = 2'000, .quietSamples = 200, .frameSamples = 100};
  auto ranges = splitIntoUtterances(samples, plan);
  ASSERT_GE(ranges.size(), 4u);
  EXPECT_EQ(ranges.front().first, 0u);
  EXPECT_EQ(ranges.back().second, samples.size());
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    EXPECT_LE(ranges[i].second - ranges[i].first, plan.maxSamples);
    if (i > 0) {
      EXPECT_EQ(ranges[i].first, ranges[i - 1].second);
    }
  }
  EXPECT_GE(ranges[0].second, 2'600u);
  EXPECT_LT(ranges[0].second, 2'900u);
  EXPECT_GE(ranges[1].second, 5'300u);
  EXPECT_LT(ranges[1].second, 5'600u);

  EXPECT_TRUE(splitIntoUtterances({}, plan).empty());
  auto shortAudio = splitIntoUtterances(std::vector<std::int16_t>(3'000, 1), plan);
  ASSERT_EQ(shortAudio.size(), 1u);
  EXPECT_EQ(shortAudio[0], (std::pair<std::size_t, std::size_t>{0, 3'000}));
}

TEST(RastikFetchModels, MissingOrIncompleteModelFolderIsNamed) {
  testing::TempDir dir;
  ::setenv(std::string(kModelDirVariable).c_str(), (dir / "absent").c_str(), 1);
  auto absent = fetchModels();
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error(), "speech model not found: " + (dir / "absent").string());

  std::filesystem::create_directories(dir / "en-us");
  ::setenv(std::string(kModelDirVariable).c_str(), dir.path().c_str(), 1);
  auto incomplete = fetchModels();
  ASSERT_FALSE(incomplete);
  EXPECT_EQ(incomplete.error(), "speech model not found: " + (dir / "en-us" / "mdef").string());
  ::unsetenv(std::string(kModelDirVariable).c_str());

  auto shipped = fetchModels();
  ASSERT_TRUE(shipped) << shipped.error();
  EXPECT_EQ(shipped->folder, std::filesystem::path(kDefaultModelDir));
}

}  // namespace
}  // namespace rastik
