// Who speaks when, from the voice encoder's embeddings of short overlapping windows: the speech
// is cut where the voice of the windows before a point differs from the voice of those after it
// (not only at pauses), the pieces are clustered into as many speakers as their voices support,
// and a Viterbi pass over the windows with each speaker's mean voice and a minimum turn length
// places every window, so labels do not flicker and a change sits where the voice changes.
//
// Everything here is plain arithmetic in a fixed order (sums run by index, ties go to the lower
// index), so one recording gives the same speakers on every processor.
#pragma once

#include <cstddef>
#include <vector>

namespace AudioPipeline {

// The windows of one recording, in time order.
struct TurnWindows {
  std::size_t dim = 256;
  double hopSeconds = 0.25;       // from one window's start to the next one's
  std::vector<float> embeddings;  // one row of `dim` values per window, unit length (or all zeros: no voice)
  std::vector<int> stretch;       // the stretch of speech each window lies in, non-decreasing;
                                  // a pause lies between two stretches, so a speaker may change there freely
  std::vector<double> seconds;    // the speech each window stands for (its stretch's length over its
                                  // windows); empty: hopSeconds each
  std::size_t size() const { return stretch.size(); }
  double secondsOf(std::size_t i) const { return i < seconds.size() ? seconds[i] : hopSeconds; }
};

struct SpeakerTurnsOptions {
  // Change points: the novelty at a point is the cosine distance between the mean voice of the
  // `contextWindows` windows before it and of those after; peaks at least minTurnSeconds apart
  // and above noveltyThreshold cut the speech.
  std::size_t contextWindows = 4;
  double noveltyThreshold = 0.12;
  double minTurnSeconds = 0.5;
  // Clustering of the pieces (clusterPieces), cut at clusterThreshold; windows of windowSeconds.
  double clusterThreshold = 0.11;
  double windowSeconds = 1.5;
  // A speaker with less speech than this is folded into the nearest one, unless its voice is
  // farther from every other than distinctVoice (voiceDistance: clearly someone else).
  double minSpeakerSeconds = 1.0;
  double distinctVoice = 0.4;
  // Viterbi: a window's score for a speaker is sharpness × the cosine similarity of the two
  // voices; a change of speaker inside a stretch costs switchPenalty and holds minTurnSeconds.
  double sharpness = 10.0;
  double switchPenalty = 1.0;
  int passes = 2;  // Viterbi passes, each with the speakers' voices from the one before
};

// The window indices where a new piece of speech begins: the first window of every stretch
// and the change points inside stretches, ascending.
std::vector<std::size_t> pieceStarts(const TurnWindows& w, const SpeakerTurnsOptions& o);

// A piece of speech for the clustering: the sum of its windows' unit embeddings, and how many.
struct Piece {
  std::vector<double> sum;
  std::size_t count = 0;
  double meanSquare() const;  // squared length of the mean window
};

// How far one unit window lies from its speaker's voice (mean squared distance), from the window
// pairs `lag` apart inside one stretch (half a window: they share half their audio): one minus
// their median cosine, divided by the share of the spread such a pair does not have in common
// (1 − kHalfWindowCorrelation, the correlation of the encoder's noise at half a window, measured
// on real meetings and a televised debate alike); kDefaultSpread, as measured there, when the
// recording has fewer than kMinSpreadPairs such pairs.
inline constexpr double kDefaultSpread = 0.3;
inline constexpr double kHalfWindowCorrelation = 0.4;
inline constexpr std::size_t kMinSpreadPairs = 10;
double windowSpread(const TurnWindows& w, std::size_t lag);

// How many independent windows the mean of n overlapping ones is worth (at least one).
double independentWindows(std::size_t n, double overlap);

// The cosine distance of two pieces' voices with the noise of their means taken out: the mean of
// few windows lies farther from its voice than the mean of many, so without this a short turn of
// the same speaker looks like another voice while a long one does not.
double voiceDistance(const Piece& a, const Piece& b, double spread, double overlap);

// The plain cosine distance of two means beyond which they are never one voice: the encoder's
// own clustering threshold for whole turns (0.66 between unit embeddings, a cosine distance of
// 0.2178), which keeps the joined real conversations and flite's voices apart.
inline constexpr double kPlainVoiceLimit = 0.2178;

// Centroid linkage on voiceDistance (pieces beyond kPlainVoiceLimit of each other excepted),
// merged while the closest two are nearer than `threshold`;
// labels 0, 1, ... in order of first appearance.
std::vector<int> clusterPieces(const std::vector<Piece>& pieces, double threshold, double spread, double overlap);

// The best labelling of the windows with the speakers' voices (`voices`: one unit row per
// speaker), a change inside a stretch costing `penalty` and lasting at least `minWindows` windows.
std::vector<int> viterbiLabels(const TurnWindows& w, const std::vector<float>& voices, double sharpness, double penalty,
                               std::size_t minWindows);

// The speaker of every window, 0, 1, ... in order of first appearance; empty for no windows.
std::vector<int> speakerOfWindows(const TurnWindows& w, const SpeakerTurnsOptions& o = {});

}  // namespace AudioPipeline
