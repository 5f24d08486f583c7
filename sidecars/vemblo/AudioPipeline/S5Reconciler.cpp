/*
 * Assigns a speaker to each recognised segment by adding up, per speaker, how long the diarization
 * turns overlap it. Turns are first reduced to times in seconds and a text label; each segment is
 * then matched against all of them, and the last label found carries over segments without a
 * match. The display list is built separately from the same numeric ids, and both paths use
 * speakerLabel, so their labels agree.
 */
#include "S5Reconciler.h"

#include <algorithm>
#include <array>
#include <map>
#include <set>

#include <fmt/format.h>

namespace AudioPipeline {
namespace {

constexpr std::array<const char*, 6> kPalette = {"#4A90D9", "#E67E22", "#2ECC71", "#9B59B6", "#E74C3C", "#1ABC9C"};

struct S5Turn {
  double start;
  double end;
  std::string speaker;
};

std::optional<std::string> dominantSpeaker(double start, double end, const std::vector<S5Turn>& turns) {
  // std::map orders labels by byte, so the first of equal totals is the one that sorts first.
  std::map<std::string, double> totals;
  for (const S5Turn& turn : turns) {
    if (start >= turn.end || end <= turn.start) continue;
    const double overlap = std::min(end, turn.end) - std::max(start, turn.start);
    // A zero-length segment inside a turn passes the test above with an overlap of 0. Skipping it
    // keeps a speaker with no shared time out of the totals.
    if (overlap > 0) totals[turn.speaker] += overlap;
  }
  std::optional<std::string> best;
  double bestTotal = 0;
  for (const auto& [label, total] : totals) {
    // The strict comparison keeps the earlier label when totals are equal.
    if (!best || total > bestTotal) {
      best = label;
      bestTotal = total;
    }
  }
  return best;
}

}  // namespace

std::string speakerLabel(int localSpeakerID) { return fmt::format("SPEAKER_{:02d}", localSpeakerID); }

std::vector<ReconciledSegment> S5Reconciler::reconcile(const std::vector<ASRSegment>& asrSegments,
                                                       const std::vector<DiarSegment>& diarSegments) {
  std::lock_guard guard(lock_);
  std::vector<S5Turn> turns;
  turns.reserve(diarSegments.size());
  for (const DiarSegment& d : diarSegments) turns.push_back({d.startTime, d.endTime, speakerLabel(d.localSpeakerID)});

  std::vector<ReconciledSegment> out;
  out.reserve(asrSegments.size());
  std::optional<std::string> current;
  for (const ASRSegment& s : asrSegments) {
    // Segments count in milliseconds and turns in seconds, so the times are converted before
    // comparing.
    if (auto dominant = dominantSpeaker(static_cast<double>(s.startMs) / 1000.0,
                                        static_cast<double>(s.endMs) / 1000.0, turns))
      current = std::move(dominant);
    out.push_back({s.startMs, s.endMs, current, s.text});
  }
  return out;
}

std::vector<SpeakerDisplayEntry> S5Reconciler::buildSpeakerDisplay(const std::vector<DiarSegment>& diarSegments) {
  std::lock_guard guard(lock_);
  // The set removes repeats and sorts by number: ids 5, 2, 2, 9 become 2, 5, 9.
  std::set<int> ids;
  for (const DiarSegment& d : diarSegments) ids.insert(d.localSpeakerID);
  std::vector<SpeakerDisplayEntry> out;
  std::size_t i = 0;
  for (int id : ids) {
    // For i = 6 this gives "Speaker 7", spk_6 and the first palette colour again.
    out.push_back({speakerLabel(id), fmt::format("Speaker {}", i + 1), fmt::format("spk_{}", i), kPalette[i % 6]});
    ++i;
  }
  return out;
}

}  // namespace AudioPipeline
