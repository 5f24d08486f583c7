/*
 * Exercises both diarization stages, mostly with fake models that answer at tensor level, so the
 * real segmentation and embedding wrappers still run around them. SegFake dictates the winning
 * class per window and frame, which makes the expected segment times computable from frame
 * numbers. The package mapping is tested directly on hand-made segments, and the last test loads
 * model files from a folder and diarizes a synthetic tone.
 */
#include "S1Diarizer.h"

#include <gtest/gtest.h>

#include <cmath>

#include "S1DiarizerBenquil.h"
#include "vemblo_test_support.h"

namespace AudioPipeline {
namespace {

// Segmentation fake: `classOf(window, frame)` gets a high score; records the window starts it saw.
struct SegFake {
  std::function<int(int, int)> classOf;
  // Shared rather than held by value, so that counts pushed by the model's lambda stay visible to
  // the test.
  std::shared_ptr<std::vector<int>> calls = std::make_shared<std::vector<int>>();
  std::shared_ptr<FakeModel> model() {
    // The lambda captures copies instead of this, so the model does not depend on the SegFake
    // object's lifetime.
    auto fn = classOf;
    auto seen = calls;
    return std::make_shared<FakeModel>(std::vector<TensorInfo>{{"waveform", true, {32, 1, 160000}}},
                                       [fn, seen](std::span<const InputTensor> in) {
                                         // Ends as the index of the last window with sound plus
                                         // one, which is the number of windows filled in this
                                         // batch as long as each has non-zero samples.
                                         int used = 0;
                                         for (int w = 0; w < 32; ++w) {
                                           bool any = false;
                                           // Looks at every 997th sample and stops at the first
                                           // non-zero one, which is enough for the constant
                                           // signals used here and cheap for 32 windows of 160000
                                           // samples.
                                           for (int i = 0; i < 160000 && !any; i += 997) any = in[0].data[w * 160000 + i] != 0;
                                           if (any) used = w + 1;
                                         }
                                         seen->push_back(used);
                                         std::map<std::string, OutputTensor> out;
                                         auto& v = out["scores"].values;
                                         // The other classes stay at 0, so the 10 written below
                                         // wins the per-frame maximum. Window w, frame f starts at
                                         // (w * 589 + f) * 7.
                                         v.assign(32 * 589 * 7, 0.0f);
                                         for (int w = 0; w < 32; ++w)
                                           for (int f = 0; f < 589; ++f) v[(w * 589 + f) * 7 + fn(w, f)] = 10.0f;
                                         return out;
                                       });
  }
};

std::shared_ptr<WeSpeakerEmbedder> embedderFake() {
  // Embedding = the first weight that is set, as a one-hot direction, so candidates of different
  // local speakers in these tests land in different clusters only when they differ.
  return std::make_shared<WeSpeakerEmbedder>(std::make_shared<FakeModel>(
      std::vector<TensorInfo>{{"fbank", true, {8, 998, 80}}, {"weights", true, {8, 998}}},
      [](std::span<const InputTensor>) {
        std::map<std::string, OutputTensor> out;
        // Eight rows of 256 ones, whatever the input. Candidates are therefore indistinguishable
        // by embedding, and the tests using this fake check times and window-local indexes rather
        // than cluster labels.
        out["embed_b"].values.assign(2048, 1.0f);
        return out;
      }));
}

TEST(S1Diarizer, ShortAudioAndSilenceGiveNoSegments) {
  SegFake seg{[](int, int) { return 0; }};
  S1Diarizer d(std::make_shared<SegmentationModel>(seg.model()), embedderFake());
  // One sample below the one-second minimum; the empty call list shows that segmentation was not
  // reached.
  auto none = d.diarize(std::vector<float>(15999, 0.1f), 0.99);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_TRUE(seg.calls->empty());
  // The signal is non-zero so that the fake can count its windows; the missing speech comes from
  // class 0 in every frame, not from the samples.
  auto quiet = d.diarize(std::vector<float>(16000 * 25, 0.1f), 25.0);
  ASSERT_TRUE(quiet);
  EXPECT_TRUE(quiet->empty());
  EXPECT_EQ(*seg.calls, std::vector<int>{3});  // windows at 0, 10 and 20 s in one call
}

TEST(S1Diarizer, PowersetFramesBecomeClampedSortedSegments) {
  // Window 2 (20 s): local speaker 0 in frames 100 and 300, speakers 0 and 1 (class 4) in frame 200.
  // Window 0: speaker 2 (class 3) from frame 50 to 60, speaker 0 in frame 50.
  SegFake seg{[](int w, int f) {
    if (w == 2 && (f == 100 || f == 300)) return 1;
    if (w == 2 && f == 200) return 4;
    // Class 5 marks speakers 0 and 2 together, so speaker 2 spans frames 50 to 60 while speaker 0
    // has frame 50 alone.
    if (w == 0 && f == 50) return 5;
    if (w == 0 && f > 50 && f <= 60) return 3;
    // Frame 588 is the window's last, so speaker 0 would end at 30 s without the cap at 25 s.
    if (w == 2 && f == 588) return 1;  // speech in the zero fill after the recording
    return 0;
  }};
  S1Diarizer d(std::make_shared<SegmentationModel>(seg.model()), embedderFake());
  const double duration = 25.0;
  auto segs = d.diarize(std::vector<float>(16000 * 25, 0.1f), duration);
  ASSERT_TRUE(segs) << segs.error().text();
  ASSERT_EQ(segs->size(), 4u);
  constexpr double fs = S1Diarizer::frameSeconds;
  struct Want {
    double start, end;
    int chunk, speaker;
  };
  // The first two share a start, so their order relies on the stable sort. Speaker 0 of window 2
  // is one segment from frame 100 onward, although speaker 1's segment lies inside it.
  const Want want[] = {{50 * fs, 51 * fs, 0, 0}, {50 * fs, 61 * fs, 0, 2}, {20 + 100 * fs, duration, 2, 0},
                       {20 + 200 * fs, 20 + 201 * fs, 2, 1}};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_NEAR((*segs)[i].startTime, want[i].start, 1e-9) << i;
    EXPECT_NEAR((*segs)[i].endTime, want[i].end, 1e-9) << i;
    EXPECT_EQ((*segs)[i].embedding.chunkIndex, want[i].chunk) << i;
    EXPECT_EQ((*segs)[i].embedding.speakerIndex, want[i].speaker) << i;
    EXPECT_EQ((*segs)[i].embedding.values.size(), 256u);
  }
  // Checks the frame arithmetic against fixed numbers: 100 frames are 1.6978 s and 301 frames are
  // 5.1104 s, so an end after frame 300 would already pass 25 s.
  EXPECT_NEAR(20 + 100 * fs, 21.6978, 1e-4);
  EXPECT_NEAR(20 + 301 * fs, 25.1104, 1e-4);
}

TEST(S1Diarizer, ModelFailuresAbortTheCall) {
  auto failing = std::make_shared<FakeModel>(std::vector<TensorInfo>{{"waveform", true, {32, 1, 160000}}},
                                             [](std::span<const InputTensor>) {
                                               // The success type is spelled out because
                                               // std::unexpected alone would not give the lambda an
                                               // expected return type.
                                               return std::expected<std::map<std::string, OutputTensor>, RuntimeError>(
                                                   std::unexpected(RuntimeError{"boom"}));
                                             });
  S1Diarizer d(std::make_shared<SegmentationModel>(failing), embedderFake());
  auto r = d.diarize(std::vector<float>(16000 * 3, 0.1f), 3.0);
  ASSERT_FALSE(r);
  // Each layer wraps the error below it, so the full string checks that none of them loses the
  // runtime's message.
  EXPECT_EQ(r.error().text(), "segmentationFailed(inferenceFailed(underlying: inferenceFailed(underlying: boom)))");
  auto load = S1Diarizer::load("/nonexistent/seg.onnx", vemblo::testing::testModel("wespeaker"), ComputeUnits::all);
  ASSERT_FALSE(load);
  EXPECT_EQ(load.error().kind, S1DiarizerError::Case::segmentationModelMissing);
  // A loadable segmentation model is needed here, since load stops at the first model that fails.
  auto load2 = S1Diarizer::load(vemblo::testing::testModel("segmentation"), "/nonexistent/emb.onnx", ComputeUnits::all);
  ASSERT_FALSE(load2);
  EXPECT_EQ(load2.error().kind, S1DiarizerError::Case::embedderModelMissing);
}

TEST(S1DiarizerBenquil, MapsPackageSegments) {
  // Besides ordinary segments, the input has a negative start, a zero length, an end past the
  // duration, a start past the duration and a missing id.
  std::vector<PackageSegment> in{{1.0f, 2.0f, 7}, {-0.02f, 0.5f, 3}, {12.5f, 12.5f, 4}, {3.0f, 4.0f, 7},
                                 {0.2f, 40.0f, 5}, {31.0f, 33.0f, 4}, {5.0f, 6.0f, std::nullopt}, {9.0f, 10.0f, 4}};
  auto out = S1DiarizerBenquil::mapToDiarSegments(in, 30.0);
  struct Want {
    double start, end;
    int local, chunk;
  };
  // Ids in order of first appearance: 7 -> 0, 3 -> 1, 4 -> 2 (its first segment is dropped),
  // 5 -> 3, none -> 4; sorted by start.
  const std::vector<Want> want{{0.0, 0.5, 1, 1}, {0.2f, 30.0, 3, 4}, {1.0, 2.0, 0, 0},
                               {3.0, 4.0, 0, 3}, {5.0, 6.0, 4, 6},   {9.0, 10.0, 2, 7}};
  // Eight go in and six come out: positions 2 and 5 are dropped, which is why those numbers are
  // absent from the chunk column.
  ASSERT_EQ(out.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_NEAR(out[i].startTime, want[i].start, 1e-6) << i;
    EXPECT_NEAR(out[i].endTime, want[i].end, 1e-6) << i;
    EXPECT_EQ(out[i].localSpeakerID, want[i].local) << i;
    EXPECT_EQ(out[i].embedding.chunkIndex, want[i].chunk) << i;
    EXPECT_EQ(out[i].embedding.values, std::vector<float>(256, 0.0f));
  }
}

TEST(S1DiarizerBenquil, LoadsOnlyFromALocalFolder) {
  auto none = S1DiarizerBenquil::load(std::nullopt, false);
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().find("downloading"), std::string::npos);
  // The message must contain the path, so the check also shows that the failure comes from this
  // folder and not from the switched-off download.
  const auto missing = vemblo::testing::scratchDir() / "no-models";
  auto m = S1DiarizerBenquil::load(missing, false);
  ASSERT_FALSE(m);
  EXPECT_NE(m.error().find(missing.string()), std::string::npos) << m.error();

  const auto folder = vemblo::testing::scratchDir() / "diar-models";
  std::filesystem::create_directories(folder);
  // The target names are the ones the folder loader looks for. Overwriting lets the test run again
  // in a scratch directory that still holds earlier copies.
  std::filesystem::copy_file(vemblo::testing::testModel("segmentation"), folder / "segmentation.onnx",
                             std::filesystem::copy_options::overwrite_existing);
  std::filesystem::copy_file(vemblo::testing::testModel("wespeaker"), folder / "embedding.onnx",
                             std::filesystem::copy_options::overwrite_existing);
  auto stage = S1DiarizerBenquil::load(folder, true);
  ASSERT_TRUE(stage) << stage.error();
  ASSERT_TRUE((*stage)->warmup());
  // Empty audio succeeds with an empty list, because the stage returns before calling its package.
  auto empty = (*stage)->diarize({}, 0.0);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  std::vector<float> audio(16000 * 4, 0.0f);
  // A tone from 1 s to 3 s with a second of silence on each side, so both segment edges fall
  // inside the recording.
  for (std::size_t i = 16000; i < 48000; ++i) audio[i] = 0.3f * std::sin(0.05f * i);
  auto segs = (*stage)->diarize(audio, 4.0);
  ASSERT_TRUE(segs) << segs.error();
  ASSERT_EQ(segs->size(), 1u);
  // The tolerance of 0.05 s is just under three segmentation frames.
  EXPECT_NEAR((*segs)[0].startTime, 1.0, 0.05);
  EXPECT_NEAR((*segs)[0].endTime, 3.0, 0.05);
}

}  // namespace
}  // namespace AudioPipeline
