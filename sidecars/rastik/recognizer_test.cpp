#include "recognizer.h"

#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "proc/proc.h"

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

TEST(RastikFindSpeech, KeepsLoudStretchesWithHangoverAndDropsSilenceAndClicks) {
  // 100-sample frames, hangover 300 samples; a 2 kHz-ish tone stands for speech over faint noise.
  const GatePlan plan{.frameSamples = 100, .thresholdDb = 15, .floorPercentile = 0.1, .minFloorDb = 20,
                      .hangoverSamples = 300, .minSpeechSamples = 300};
  std::vector<std::int16_t> samples(20'000);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<std::int16_t>(i % 7 == 0 ? 20 : -3);
  auto loud = [&](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) samples[i] = static_cast<std::int16_t>(8000 * std::sin(i * 0.8));
  };
  loud(2'000, 4'000);
  loud(4'400, 5'000);    // a gap shorter than twice the hangover: one stretch
  loud(10'000, 10'100);  // a click: one frame
  loud(15'000, 19'950);  // runs up to the end once the hangover is added
  auto ranges = findSpeech(samples, plan);
  ASSERT_EQ(ranges.size(), 2u);
  EXPECT_EQ(ranges[0], (std::pair<std::size_t, std::size_t>{1'700, 5'300}));
  EXPECT_EQ(ranges[1], (std::pair<std::size_t, std::size_t>{14'700, 20'000}));

  // Nothing to tell apart: kept whole, as is empty audio (nothing to keep).
  EXPECT_EQ(findSpeech(std::vector<std::int16_t>(5'000, 0), plan),
            (std::vector<std::pair<std::size_t, std::size_t>>{{0, 5'000}}));
  EXPECT_TRUE(findSpeech({}, plan).empty());
}

TEST(RastikRecognizer, SpeechBetweenLongSilencesKeepsItsWordsAndTimes) {
  const auto& speech = testing::speechSet();
  testing::TempDir dir;
  const auto gapped = dir / "gapped.wav";
  // 3 s silence, slt, 4 s silence, rms, 2 s silence.
  for (int seconds : {2, 3, 4}) {
    auto made = proc::run("sox", {"-n", "-r", "16000", "-c", "1", "-b", "16",
                                  (dir / fmt::format("quiet{}.wav", seconds)).string(), "trim", "0",
                                  std::to_string(seconds)},
                          proc::Options{});
    ASSERT_TRUE(made && made->ok()) << (made ? made->err : made.error().text);
  }
  auto sox = proc::run("sox", {(dir / "quiet3.wav").string(), speech.slt.wav.string(), (dir / "quiet4.wav").string(),
                               speech.rms.wav.string(), (dir / "quiet2.wav").string(), gapped.string()},
                       proc::Options{});
  ASSERT_TRUE(sox && sox->ok()) << (sox ? sox->err : sox.error().text);

  auto recognizer = loadPocketSphinx();
  ASSERT_TRUE(recognizer) << recognizer.error();
  auto alone = (*recognizer)->transcribe(speech.slt.wav, std::nullopt);
  auto aloneRms = (*recognizer)->transcribe(speech.rms.wav, std::nullopt);
  auto run = (*recognizer)->transcribe(gapped, std::nullopt);
  ASSERT_TRUE(alone && aloneRms && run);
  EXPECT_NEAR(run->durationSeconds, speech.slt.seconds + speech.rms.seconds + 9.0, 0.01);
  // The acoustic scores are computed for every second frame, so where a stretch of speech starts
  // decides which frames are scored: the same speech heard alone and between silences may differ
  // in a word or two, and its times by up to a frame pair more.
  EXPECT_LE(testing::wordErrorRate(alone->text + " " + aloneRms->text, run->text), 0.15) << run->text;
  EXPECT_LE(testing::wordErrorRate(speech.slt.text + " " + speech.rms.text, run->text), 0.2) << run->text;

  // Each word sits where it was spoken: slt's inside its own stretch, rms's after the 4 s pause.
  ASSERT_TRUE(run->tokenTimings && alone->tokenTimings);
  const std::size_t sltWords = alone->tokenTimings->size();
  ASSERT_EQ(run->tokenTimings->size(), sltWords + aloneRms->tokenTimings->size());
  const double rmsStart = 3.0 + speech.slt.seconds + 4.0;
  for (std::size_t i = 0; i < run->tokenTimings->size(); ++i) {
    const TokenTiming& token = (*run->tokenTimings)[i];
    const bool slt = i < sltWords;
    const TokenTiming& own = slt ? (*alone->tokenTimings)[i] : (*aloneRms->tokenTimings)[i - sltWords];
    const double shift = slt ? 3.0 : rmsStart;
    EXPECT_NEAR(token.start, own.start + shift, 0.12) << token.text;
    EXPECT_NEAR(token.end, own.end + shift, 0.12) << token.text;
  }
}

TEST(RastikRecognizer, SpeechLongerThanOneUtteranceIsDecodedWhole) {
  // Past 30 s without a long pause the decoder gets the speech in pieces read through a bounded
  // window; every piece must arrive, in order, on the file's clock.
  const auto& speech = testing::speechSet();
  testing::TempDir dir;
  const auto joined = dir / "joined.wav";
  std::vector<std::string> args;
  std::string reference;
  double seconds = 0;
  while (seconds < 34.0) {
    for (const testing::Speech* part : {&speech.slt, &speech.rms}) {
      args.push_back(part->wav.string());
      reference += part->text + " ";
      seconds += part->seconds;
    }
  }
  args.push_back(joined.string());
  auto sox = proc::run("sox", args, proc::Options{});
  ASSERT_TRUE(sox && sox->ok()) << (sox ? sox->err : sox.error().text);

  auto recognizer = loadPocketSphinx();
  ASSERT_TRUE(recognizer) << recognizer.error();
  auto run = (*recognizer)->transcribe(joined, std::nullopt);
  ASSERT_TRUE(run) << run.error();
  EXPECT_NEAR(run->durationSeconds, seconds, 0.01);
  EXPECT_LE(testing::wordErrorRate(reference, run->text), 0.2) << run->text;
  ASSERT_TRUE(run->tokenTimings && !run->tokenTimings->empty());
  double previous = 0;
  for (const TokenTiming& token : *run->tokenTimings) {
    EXPECT_GE(token.start, previous - 1e-9) << token.text;
    previous = token.end;
  }
  EXPECT_GT(run->tokenTimings->back().end, seconds - 3.0);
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
