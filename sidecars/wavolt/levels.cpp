/*
 * Turns frame levels into two results: the highest level in each bucket of the file's length, and
 * the quiet stretches in seconds. Both classes take blocks in file order and keep their frame
 * counts between calls. Quiet stretches go from add through add_level and finish to filter_runs;
 * both results end as JSON text.
 */
#include "levels.h"

#include <algorithm>
#include <cmath>

#include "number_text.h"

namespace wavolt {

PeakTable::PeakTable(std::int64_t length, std::int64_t buckets)
    : length_(length), buckets_(buckets), peaks_(static_cast<std::size_t>(buckets), 0.0f) {}

void PeakTable::add(const Block& block) {
  const double length = static_cast<double>(length_);
  const double buckets = static_cast<double>(buckets_);
  for (std::size_t i = 0; i < block.frames(); ++i, ++next_frame_) {
    float level = frame_level(block, i);
    // Divide first, multiply second: the bucket of a frame is fixed by its place in the stated
    // length, so frames past that length land in the last bucket.
    double x = (static_cast<double>(next_frame_) / length) * buckets;
    // With length 1000 and 4 buckets, frame 250 gives 0.25 * 4 = 1, bucket 1; frame 1200 gives
    // 4.8, cut to 4 and clamped to 3.
    std::int64_t b = static_cast<std::int64_t>(x);
    b = std::clamp<std::int64_t>(b, 0, buckets_ - 1);
    float& slot = peaks_[static_cast<std::size_t>(b)];
    if (level > slot) slot = level;
  }
}

std::string peaks_json(double duration_seconds, const std::vector<float>& peaks) {
  std::string out;
  out.reserve(40 + peaks.size() * 7);
  out.append("{\"duration_seconds\":");
  append_double(out, duration_seconds);
  out.append(",\"peaks\":[");
  for (std::size_t i = 0; i < peaks.size(); ++i) {
    if (i) out.push_back(',');
    append_fixed4(out, static_cast<double>(std::min(peaks[i], 1.0f)));
  }
  out.append("]}");
  return out;
}

// A window is 20 ms in whole frames, 882 at 44100 Hz; the minimum of 1 covers very low rates.
SilenceDetector::SilenceDetector(double sample_rate, float threshold)
    : rate_(sample_rate),
      threshold_(threshold),
      window_(std::max<std::int64_t>(1, static_cast<std::int64_t>(sample_rate * 0.02))) {}

// Needs run_start_ to be set; end_frame is the first frame after the run.
void SilenceDetector::close_run(std::int64_t end_frame) {
  runs_.push_back({static_cast<double>(*run_start_) / rate_, static_cast<double>(end_frame) / rate_});
  run_start_.reset();
}

void SilenceDetector::add_level(float level) {
  if (level > window_peak_) window_peak_ = level;
  ++in_window_;
  ++consumed_;
  if (in_window_ < window_) return;
  // consumed_ already counts the current frame, so this is the first frame of the window just
  // filled.
  std::int64_t first = consumed_ - window_;
  // Whole windows are judged: a peak equal to the threshold is loud, and a loud window ends the
  // run at its own first frame.
  if (window_peak_ < threshold_) {
    if (!run_start_) run_start_ = first;
  } else if (run_start_) {
    close_run(first);
  }
  in_window_ = 0;
  window_peak_ = 0;
}

void SilenceDetector::add(const Block& block) {
  for (std::size_t i = 0; i < block.frames(); ++i) add_level(frame_level(block, i));
}

std::vector<Run> SilenceDetector::finish() {
  // The rest shorter than a window is judged by the same rule, but a quiet rest ends the run at
  // the last frame.
  if (in_window_ > 0) {
    std::int64_t first = consumed_ - in_window_;
    if (window_peak_ < threshold_) {
      if (!run_start_) run_start_ = first;
      close_run(consumed_);
    } else if (run_start_) {
      close_run(first);
    }
  } else if (run_start_) {
    close_run(consumed_);
  }
  in_window_ = 0;
  window_peak_ = 0;
  return std::move(runs_);
}

std::vector<Run> filter_runs(const std::vector<Run>& runs, double min_duration, double padding) {
  std::vector<Run> out;
  for (const Run& r : runs) {
    // Written as a negated >= so that a nan fails the test and drops the run.
    if (!(r.end - r.start >= min_duration)) continue;
    Run s{r.start + padding, r.end - padding};
    // A run from 1.0 to 2.0 with padding 0.25 becomes 1.25 to 1.75 and stays; padding 0.48 leaves
    // 0.04 s and drops it.
    if (!(s.end - s.start >= 0.1)) continue;
    // An infinite padding could leave bounds that JSON cannot carry; such a run is no silence.
    if (!std::isfinite(s.start) || !std::isfinite(s.end)) continue;
    out.push_back(s);
  }
  return out;
}

std::string silences_json(const std::vector<Run>& runs) {
  std::string out = "{\"silences\":[";
  for (std::size_t i = 0; i < runs.size(); ++i) {
    if (i) out.push_back(',');
    out.push_back('[');
    append_double(out, runs[i].start);
    out.push_back(',');
    append_double(out, runs[i].end);
    out.push_back(']');
  }
  out.append("]}");
  return out;
}

}  // namespace wavolt
