/*
 * Checks speaker assignment and the display list on small hand-made turns. The first test runs a
 * table of cases and compares labels, then confirms that times and text pass through unchanged;
 * the second checks numbering and colours.
 */
#include "S5Reconciler.h"

#include <gtest/gtest.h>

namespace AudioPipeline {
namespace {

// Turn times are in seconds, whereas the segments in the tables below use milliseconds.
DiarSegment turn(double start, double end, int id) {
  DiarSegment d;
  d.startTime = start;
  d.endTime = end;
  d.localSpeakerID = id;
  return d;
}

std::vector<std::optional<std::string>> labels(const std::vector<ReconciledSegment>& r) {
  std::vector<std::optional<std::string>> out;
  for (const auto& s : r) out.push_back(s.speakerLabel);
  return out;
}

// In the tie, the segment from 1 to 3 s shares 1 s with each speaker, so the lower label wins
// although its turn comes later. In the second case speaker 2 collects 0.6 + 0.6 = 1.2 s against
// 1.0 s for speaker 1.
TEST(S5Reconciler, DominantSpeakerByTotalOverlap) {
  using L = std::vector<std::optional<std::string>>;
  struct Case {
    const char* name;
    std::vector<ASRSegment> asr;
    std::vector<DiarSegment> diar;
    L expected;
  } cases[] = {
      {"equal totals go to the lower label", {{1000, 3000, "a"}}, {turn(0, 2, 1), turn(2, 4, 0)}, L{"SPEAKER_00"}},
      {"two short turns beat one long", {{0, 3000, "a"}}, {turn(0, 0.6, 2), turn(1.0, 2.0, 1), turn(2.0, 2.6, 2)},
       L{"SPEAKER_02"}},
      {"touching is no overlap", {{0, 1000, "a"}, {1000, 2000, "b"}}, {turn(1.0, 2.0, 4)}, L{std::nullopt, "SPEAKER_04"}},
      {"carried forward over a gap", {{0, 1000, "A"}, {5000, 6000, "B"}, {8000, 9000, "C"}},
       {turn(0, 1, 3), turn(8, 9, 1)}, L{"SPEAKER_03", "SPEAKER_03", "SPEAKER_01"}},
      {"zero-length segment keeps the current label", {{0, 1000, "a"}, {500, 500, "b"}}, {turn(0, 1, 7)},
       L{"SPEAKER_07", "SPEAKER_07"}},
      {"no turns: no labels", {{0, 1000, "a"}}, {}, L{std::nullopt}},
      {"three-digit ids", {{0, 1000, "a"}}, {turn(0, 1, 123)}, L{"SPEAKER_123"}},
  };
  for (const auto& c : cases) {
    S5Reconciler r;
    auto out = r.reconcile(c.asr, c.diar);
    EXPECT_EQ(labels(out), c.expected) << c.name;
    // Checked before the loop, which indexes both lists by the same position.
    ASSERT_EQ(out.size(), c.asr.size()) << c.name;
    for (std::size_t i = 0; i < out.size(); ++i) {
      EXPECT_EQ(out[i].startMs, c.asr[i].startMs);
      EXPECT_EQ(out[i].endMs, c.asr[i].endMs);
      EXPECT_EQ(out[i].text, c.asr[i].text);
    }
  }
  S5Reconciler r;
  EXPECT_TRUE(r.reconcile({}, {turn(0, 1, 0)}).empty());
}

TEST(S5Reconciler, SpeakerListFollowsNumericIdOrderAndCyclesThePalette) {
  S5Reconciler r;
  // Id 2 occurs twice but gets one entry, and id 5 comes second although it is first in the input.
  auto list = r.buildSpeakerDisplay({turn(0, 1, 5), turn(1, 2, 2), turn(2, 3, 2), turn(3, 4, 9)});
  ASSERT_EQ(list.size(), 3U);
  EXPECT_EQ(list[0], (SpeakerDisplayEntry{"SPEAKER_02", "Speaker 1", "spk_0", "#4A90D9"}));
  EXPECT_EQ(list[1], (SpeakerDisplayEntry{"SPEAKER_05", "Speaker 2", "spk_1", "#E67E22"}));
  EXPECT_EQ(list[2], (SpeakerDisplayEntry{"SPEAKER_09", "Speaker 3", "spk_2", "#2ECC71"}));

  std::vector<DiarSegment> seven;
  // Ids 10 to 16 make seven speakers, one more than the palette holds, so the last takes the first
  // colour.
  for (int i = 0; i < 7; ++i) seven.push_back(turn(i, i + 1, 10 + i));
  auto many = r.buildSpeakerDisplay(seven);
  ASSERT_EQ(many.size(), 7U);
  EXPECT_EQ(many[5].color, "#1ABC9C");
  EXPECT_EQ(many[6].color, "#4A90D9");
  EXPECT_EQ(many[6].display, "Speaker 7");
  EXPECT_TRUE(r.buildSpeakerDisplay({}).empty());
}

}  // namespace
}  // namespace AudioPipeline
