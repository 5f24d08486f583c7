// What the audio tool `wavolt` prints for peaks, silences and render, one run of it, and a
// meeting's waveform peaks with their cache (.waveform.json in the meeting folder) that keeps one
// peaks run: the audio editor shows them, and staging a recording computes them ahead.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.h"
#include "proc/proc.h"

namespace storage::waveform {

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
// The cache's name in the meeting folder; whoever replaces the audio removes it.
inline constexpr std::string_view kCacheFileName = ".waveform.json";

// Size and modification time (whole ms since 1970) of a file; none when unreadable.
struct AudioStamp {
  std::uint64_t size = 0;
  unsigned __int128 mtime_ms = 0;
};
std::optional<AudioStamp> audio_stamp(const std::filesystem::path& path);

// The listed meeting folder whose name is `id` byte for byte ("no meeting dir for id <id>").
std::expected<std::filesystem::path, std::string> meeting_dir_for(std::string_view id);

// A wavolt run that takes longer than this is killed: an hour of audio takes seconds.
inline constexpr std::chrono::minutes kWavoltLimit{10};
// QUORVANE_WAVOLT_CLI, beside our executable, the build tree, then PATH.
std::string wavolt_path();
// One wavolt run under kWavoltLimit: the result, or "wavolt spawn: <os error>".
std::expected<proc::Result, std::string> run_wavolt(const std::vector<std::string>& args);
// What a failed run said on standard error, and that it was killed when it was.
std::string wavolt_failure_text(const proc::Result& r);

// The meeting's peaks in `buckets` buckets (at least 1), scaled to the loudest: from the cache
// when it was made of the same audio file (size and time) with as many buckets, else from a
// wavolt run whose result is cached. Holds the meeting's lock, so a peaks run never caches the
// peaks of audio a save is replacing.
std::expected<PeaksOut, std::string> meeting_peaks(std::string_view id, std::uint64_t buckets);

// Computes the 200-bucket peaks on a thread of its own and returns at once, so that the editor
// opens without waiting; failures of the computation are only logged. An error only when the
// thread cannot be started.
std::expected<void, std::string> prewarm_waveform_peaks(std::string id);

}  // namespace storage::waveform

template <>
struct json::Record<storage::waveform::PeaksOut> {
  using T = storage::waveform::PeaksOut;
  static constexpr std::string_view name = "PeaksOut";
  static constexpr auto fields =
      std::tuple{json::required("duration_seconds", &T::duration_seconds), json::required("peaks", &T::peaks)};
};
template <>
struct json::Record<storage::waveform::SilencesOut> {
  using T = storage::waveform::SilencesOut;
  static constexpr std::string_view name = "SilencesOut";
  static constexpr auto fields = std::tuple{json::required("silences", &T::silences)};
};
template <>
struct json::Record<storage::waveform::RenderOut> {
  using T = storage::waveform::RenderOut;
  static constexpr std::string_view name = "RenderOut";
  static constexpr auto fields = std::tuple{json::required("duration_seconds", &T::duration_seconds)};
};
template <>
struct json::Record<storage::waveform::WaveformCache> {
  using T = storage::waveform::WaveformCache;
  static constexpr std::string_view name = "WaveformCache";
  static constexpr auto fields = std::tuple{
      json::required("audio_size", &T::audio_size),
      json::required("audio_mtime_ms", &T::audio_mtime_ms),
      json::required("buckets", &T::buckets),
      json::required("duration_seconds", &T::duration_seconds),
      json::required("peaks", &T::peaks),
  };
};
