// Stage 5, who said what: every recognised segment gets the diarization speaker whose turns
// overlap it most, and the recording's speakers get display names, stable ids and colours.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "S4ASR.h"
#include "SegmentationModel.h"

namespace AudioPipeline {

struct ReconciledSegment {
  std::int64_t startMs = 0;
  std::int64_t endMs = 0;
  std::optional<std::string> speakerLabel;
  std::string text;
  bool operator==(const ReconciledSegment&) const = default;
};

struct SpeakerDisplayEntry {
  std::string pyannoteLabel;  // SPEAKER_NN
  std::string display;        // "Speaker n", n from 1
  std::string id;             // spk_i, i from 0
  std::string color;          // palette colour, #RRGGBB
  bool operator==(const SpeakerDisplayEntry&) const = default;
};

// "SPEAKER_" and the id with at least two digits: 3 gives SPEAKER_03, 123 gives SPEAKER_123.
std::string speakerLabel(int localSpeakerID);

class S5Reconciler {
 public:
  // One result per recognised segment, in order. A segment no turn overlaps keeps the label of
  // the nearest earlier one that had a dominant speaker (none before the first).
  std::vector<ReconciledSegment> reconcile(const std::vector<ASRSegment>& asrSegments,
                                           const std::vector<DiarSegment>& diarSegments);
  // Distinct speaker ids in ascending numeric order, numbered from there.
  std::vector<SpeakerDisplayEntry> buildSpeakerDisplay(const std::vector<DiarSegment>& diarSegments);

 private:
  std::mutex lock_;
};

}  // namespace AudioPipeline
