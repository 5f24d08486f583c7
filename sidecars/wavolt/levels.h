// Frame levels and the two measures built on them: the peak table and the silence detector.
// Both take frames block by block, and give the same answer whatever the block boundaries.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "audio_reader.h"

namespace wavolt {

// The largest absolute sample of frame i over all channels; a NaN sample leaves it unchanged.
inline float frame_level(const Block& block, std::size_t i) {
  float level = 0;
  for (int c = 0; c < block.channels(); ++c) {
    float a = __builtin_fabsf(block.channel(c)[i]);
    if (a >= level) level = a;
  }
  return level;
}

class PeakTable {
 public:
  // `length` is the stated length of the file in frames (at least 1), `buckets` at least 1.
  PeakTable(std::int64_t length, std::int64_t buckets);
  void add(const Block& block);
  const std::vector<float>& peaks() const { return peaks_; }

 private:
  std::int64_t length_;
  std::int64_t buckets_;
  std::int64_t next_frame_ = 0;
  std::vector<float> peaks_;
};

// {"duration_seconds":D,"peaks":[...]} with each level capped at 1 and written with four decimals.
std::string peaks_json(double duration_seconds, const std::vector<float>& peaks);

struct Run {
  double start = 0;
  double end = 0;
};

class SilenceDetector {
 public:
  SilenceDetector(double sample_rate, float threshold);
  void add(const Block& block);
  void add_level(float level);
  // Settles the last, partial window; call once, after the last frame.
  std::vector<Run> finish();

  std::int64_t window_frames() const { return window_; }

 private:
  void close_run(std::int64_t end_frame);

  double rate_;
  float threshold_;
  std::int64_t window_;
  std::int64_t consumed_ = 0;
  std::int64_t in_window_ = 0;
  float window_peak_ = 0;
  std::optional<std::int64_t> run_start_;
  std::vector<Run> runs_;
};

// Keeps runs at least `min_duration` long, takes `padding` off both ends and keeps what is still
// at least 0.1 s long; runs are not merged, sorted or clamped.
std::vector<Run> filter_runs(const std::vector<Run>& runs, double min_duration, double padding);

// {"silences":[[S,E],...]}
std::string silences_json(const std::vector<Run>& runs);

}  // namespace wavolt
