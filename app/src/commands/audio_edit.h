// What the audio tool prints for peaks, silences and render, and the waveform cache
// (.waveform.json in a meeting folder) that keeps one peaks run.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.h"

namespace commands::audio_edit {

struct PeaksOut {
  double duration_seconds = 0;
  std::vector<float> peaks;
};

struct SilencesOut {
  std::vector<std::array<double, 2>> silences;  // [start, end] in seconds
};

struct RenderOut {
  double duration_seconds = 0;
};

struct WaveformCache {
  std::uint64_t audio_size = 0;
  unsigned __int128 audio_mtime_ms = 0;  // ms since 1970 of the audio file when computed
  std::uint64_t buckets = 0;
  double duration_seconds = 0;
  std::vector<float> peaks;  // as the tool gave them, not scaled
  friend bool operator==(const WaveformCache&, const WaveformCache&) = default;
};

// The tool's whole standard output, or the cache file's bytes; only white space may surround the
// one JSON value.
std::expected<PeaksOut, json::Error> read_peaks(std::string_view output);
std::expected<SilencesOut, json::Error> read_silences(std::string_view output);
std::expected<RenderOut, json::Error> read_render(std::string_view output);
std::expected<WaveformCache, json::Error> read_waveform_cache(std::string_view bytes);

// The cache file's whole content: one line of compact JSON.
std::string write_waveform_cache(const WaveformCache& cache);

// The listed meeting folder whose name is the id; "no meeting dir for id {}" otherwise.
std::expected<std::string, std::string> meeting_dir_for(std::string_view meeting_id);
// `wavolt` beside the running program, else the bare name for the search path.
std::string wavolt_path();
// The meeting's peaks in `buckets` buckets (at least 1), from .waveform.json while it matches the
// audio's size and time, else from `wavolt peaks` (then cached); scaled so the largest is 1.
std::expected<PeaksOut, std::string> audio_waveform_peaks_impl(std::string_view meeting_id, std::uint64_t buckets);
// Computes and caches the 200-bucket peaks on a detached thread; a failure is logged at DEBUG.
void prewarm_waveform_peaks(std::string meeting_id);

}  // namespace commands::audio_edit

template <>
struct json::Record<commands::audio_edit::PeaksOut> {
  using T = commands::audio_edit::PeaksOut;
  static constexpr std::string_view name = "PeaksOut";
  static constexpr auto fields =
      std::tuple{json::required("duration_seconds", &T::duration_seconds), json::required("peaks", &T::peaks)};
};
template <>
struct json::Record<commands::audio_edit::SilencesOut> {
  using T = commands::audio_edit::SilencesOut;
  static constexpr std::string_view name = "SilencesOut";
  static constexpr auto fields = std::tuple{json::required("silences", &T::silences)};
};
template <>
struct json::Record<commands::audio_edit::RenderOut> {
  using T = commands::audio_edit::RenderOut;
  static constexpr std::string_view name = "RenderOut";
  static constexpr auto fields = std::tuple{json::required("duration_seconds", &T::duration_seconds)};
};
template <>
struct json::Record<commands::audio_edit::WaveformCache> {
  using T = commands::audio_edit::WaveformCache;
  static constexpr std::string_view name = "WaveformCache";
  static constexpr auto fields = std::tuple{
      json::required("audio_size", &T::audio_size),
      json::required("audio_mtime_ms", &T::audio_mtime_ms),
      json::required("buckets", &T::buckets),
      json::required("duration_seconds", &T::duration_seconds),
      json::required("peaks", &T::peaks),
  };
};
