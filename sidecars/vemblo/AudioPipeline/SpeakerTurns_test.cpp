// Turn following on windows made here: voices as fixed directions, each window the voice plus
// noise smoothed over neighbouring windows as overlapping windows share their audio.
#include "SpeakerTurns.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <set>

namespace AudioPipeline {
namespace {

constexpr std::size_t kDim = 32;

// A small deterministic generator (the same numbers everywhere), uniform in [-1, 1).
struct Noise {
  std::uint64_t state;
  double next() {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return double(state >> 11) / double(1ull << 52) - 1.0;
  }
};

std::vector<double> voice(int who) {
  Noise n{static_cast<std::uint64_t>(1000 + who)};
  std::vector<double> v(kDim);
  for (auto& x : v) x = 0.3 + n.next();  // all voices share a common part, as real ones do
  return v;
}

// Windows of the speakers in `script` (one speaker per window, -1 for a pause between stretches),
// with noise of `level` smoothed over `smooth` windows.
TurnWindows windows(const std::vector<int>& script, double level, std::uint64_t seed = 7, int smooth = 4) {
  TurnWindows w;
  w.dim = kDim;
  w.hopSeconds = 0.25;
  Noise n{seed};
  std::vector<std::vector<double>> raw;
  for (std::size_t i = 0; i < script.size() + smooth; ++i) {
    std::vector<double> r(kDim);
    for (auto& x : r) x = n.next();
    raw.push_back(std::move(r));
  }
  int stretch = 0;
  for (std::size_t i = 0; i < script.size(); ++i) {
    if (script[i] < 0) {
      ++stretch;
      continue;
    }
    auto v = voice(script[i]);
    for (std::size_t k = 0; k < kDim; ++k) {
      double s = 0;
      for (int j = 0; j < smooth; ++j) s += raw[i + j][k];
      v[k] += level * s / smooth;
    }
    double norm = 0;
    for (double x : v) norm += x * x;
    for (double x : v) w.embeddings.push_back(static_cast<float>(x / std::sqrt(norm)));
    w.stretch.push_back(stretch);
  }
  return w;
}

std::vector<int> repeat(int who, int count) { return std::vector<int>(static_cast<std::size_t>(count), who); }
std::vector<int> join(std::initializer_list<std::vector<int>> parts) {
  std::vector<int> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
std::size_t speakers(const std::vector<int>& labels) { return std::set<int>(labels.begin(), labels.end()).size(); }

// One voice talking for a minute without a pause is one speaker, however noisy its windows.
TEST(SpeakerTurns, OneVoiceForAMinuteIsOneSpeaker) {
  for (double level : {0.4, 0.8, 1.2}) {
    const auto w = windows(repeat(0, 240), level);
    const auto labels = speakerOfWindows(w);
    EXPECT_EQ(speakers(labels), 1u) << level;
  }
}

// Two voices answering each other with no pause: the change lies where the voice changes, each
// turn keeps its speaker, and a turn of half a second (two windows) is kept.
TEST(SpeakerTurns, TurnsWithoutPausesFollowTheVoice) {
  const auto script = join({repeat(0, 40), repeat(1, 30), repeat(0, 24), repeat(1, 40)});
  const auto w = windows(script, 0.6);
  const auto starts = pieceStarts(w, {});
  for (std::size_t change : {40u, 70u, 94u}) {
    bool found = false;
    for (auto s : starts) found |= s + 1 >= change && s <= change + 1;
    EXPECT_TRUE(found) << "no cut near window " << change;
  }
  const auto labels = speakerOfWindows(w);
  ASSERT_EQ(speakers(labels), 2u);
  std::size_t wrong = 0;
  for (std::size_t i = 0; i < script.size(); ++i) wrong += labels[i] != script[i];  // first speaker is 0 in both
  EXPECT_LE(wrong, 4u);
}

// A speaker with under a second of speech joins its nearest neighbour, unless it is clearly
// another voice.
TEST(SpeakerTurns, ABriefSpeakerIsFoldedUnlessClearlyAnotherVoice) {
  // Rows 40-42 (a stretch of their own) set to `direction`, of unit length.
  auto set = [](TurnWindows& w, std::vector<double> direction) {
    double norm = 0;
    for (double x : direction) norm += x * x;
    for (std::size_t i = 40; i < 43; ++i)
      for (std::size_t k = 0; k < kDim; ++k) w.embeddings[i * kDim + k] = static_cast<float>(direction[k] / std::sqrt(norm));
  };
  // Speaker 0's voice with something of speaker 1's in it: three windows are under a second.
  auto w = windows(join({repeat(0, 40), {-1}, repeat(0, 3), {-1}, repeat(0, 40)}), 0.5);
  std::vector<double> near = voice(0);
  for (std::size_t k = 0; k < kDim; ++k) near[k] += 0.4 * voice(1)[k];
  set(w, near);
  EXPECT_EQ(speakers(speakerOfWindows(w)), 1u);
  // A voice pointing elsewhere entirely keeps its label, brief as it is.
  auto other = windows(join({repeat(0, 40), {-1}, repeat(1, 3), {-1}, repeat(0, 40)}), 0.3);
  std::vector<double> far(kDim, 0.0);
  for (std::size_t k = 0; k < kDim; ++k) far[k] = voice(0)[k] < 0 ? 1.0 : 0.0;  // where speaker 0 has nothing
  set(other, far);
  const auto labels = speakerOfWindows(other);
  EXPECT_EQ(speakers(labels), 2u);
  EXPECT_EQ(labels[41], 1);
  // Speech is counted in the seconds its windows stand for, not in windows: a two-second turn
  // holds only three windows of 1.5 s, and is no brief speaker.
  SpeakerTurnsOptions foldAnyone;
  foldAnyone.distinctVoice = 2.0;  // no voice is distinct enough to stay
  EXPECT_EQ(speakers(speakerOfWindows(other, foldAnyone)), 1u) << "three windows of a hop each: under a second";
  other.seconds.assign(other.size(), 0.25);
  for (std::size_t i = 40; i < 43; ++i) other.seconds[i] = 2.0 / 3;
  EXPECT_EQ(speakers(speakerOfWindows(other, foldAnyone)), 2u) << "three windows of a two-second stretch";
}

// The noise of a short piece's mean is taken out of the distance: a few windows of one voice are
// nearer to a long stretch of it than their plain cosine says, and two voices stay apart.
TEST(SpeakerTurns, ShortPiecesAreComparedWithTheirNoiseTakenOut) {
  const auto w = windows(join({repeat(0, 80), {-1}, repeat(0, 6), {-1}, repeat(1, 80)}), 0.8);
  auto piece = [&](std::size_t first, std::size_t count) {
    Piece p{std::vector<double>(kDim, 0.0), count};
    for (std::size_t i = first; i < first + count; ++i)
      for (std::size_t k = 0; k < kDim; ++k) p.sum[k] += w.embeddings[i * kDim + k];
    return p;
  };
  const Piece longSame = piece(0, 80), shortSame = piece(80, 6), longOther = piece(86, 80);
  const double spread = windowSpread(w, 3);
  EXPECT_GT(spread, 0.05);
  const double plain = voiceDistance(longSame, shortSame, 0.0, 6.0);
  const double corrected = voiceDistance(longSame, shortSame, spread, 6.0);
  EXPECT_LT(corrected, plain);
  EXPECT_LT(corrected, voiceDistance(longSame, longOther, spread, 6.0));
  EXPECT_DOUBLE_EQ(independentWindows(1, 6.0), 1.0);
  EXPECT_LT(independentWindows(60, 6.0), 60.0 / 4.0);  // neighbours share most of their audio
  EXPECT_GT(independentWindows(60, 6.0), 60.0 / 6.0);
}

// The Viterbi pass: a single stray window inside a stretch does not flip the label, a change of
// speaker lasts at least the minimum turn, and at a pause the speaker may change at once.
TEST(SpeakerTurns, ViterbiHoldsTurnsAndChangesFreelyAtPauses) {
  auto w = windows(join({repeat(0, 20), repeat(1, 1), repeat(0, 20), {-1}, repeat(1, 1), {-1}, repeat(0, 10)}), 0.1);
  std::vector<float> voices;
  for (int who : {0, 1}) {
    auto v = voice(who);
    double norm = 0;
    for (double x : v) norm += x * x;
    for (double x : v) voices.push_back(static_cast<float>(x / std::sqrt(norm)));
  }
  const auto labels = viterbiLabels(w, voices, 10.0, 1.0, 2);
  ASSERT_EQ(labels.size(), 52u);
  EXPECT_EQ(labels[20], 0) << "one window is shorter than the minimum turn";
  EXPECT_EQ(labels[41], 1) << "a stretch of its own may be anyone's";
  EXPECT_EQ(labels[42], 0);
  // Without the penalty and with a minimum of one window, the stray window is followed.
  EXPECT_EQ(viterbiLabels(w, voices, 10.0, 0.0, 1)[20], 1);
}

// Taking the noise out brings short pieces of one voice together, never two voices whose plain
// means lie farther apart than the encoder's own limit for whole turns.
TEST(SpeakerTurns, ShortPiecesOfTwoVoicesStayApart) {
  auto piece = [](double cosine) {
    Piece p{std::vector<double>(kDim, 0.0), 1};
    p.sum[0] = cosine;
    p.sum[1] = std::sqrt(1 - cosine * cosine);
    return p;
  };
  const Piece one = piece(1.0);
  EXPECT_LT(voiceDistance(one, piece(0.75), 0.3, 6.0), 0.0);  // one look each: the noise covers it all
  EXPECT_EQ(clusterPieces({one, piece(0.75)}, 0.11, 0.3, 6.0), (std::vector<int>{0, 1}));
  EXPECT_EQ(clusterPieces({one, piece(0.9)}, 0.11, 0.3, 6.0), (std::vector<int>{0, 0}));
}

TEST(SpeakerTurns, NoWindowsNoSpeakers) {
  EXPECT_TRUE(speakerOfWindows(TurnWindows{}).empty());
  const auto one = windows({0}, 0.1);
  EXPECT_EQ(speakerOfWindows(one), std::vector<int>{0});
}

}  // namespace
}  // namespace AudioPipeline
