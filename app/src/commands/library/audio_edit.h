// What the audio tool prints for peaks, silences and render, and the waveform cache
// (.waveform.json in a meeting folder) that keeps one peaks run.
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

struct SaveEditedOut {
  double new_duration_seconds = 0;
  std::string audio_path;
};

using Segment = std::array<double, 2>;  // [start, end] in seconds of the current audio

// The tool's whole standard output, or the cache file's bytes; only white space may surround the
// one JSON value.
std::expected<PeaksOut, json::Error> read_peaks(std::string_view output);
std::expected<SilencesOut, json::Error> read_silences(std::string_view output);
std::expected<RenderOut, json::Error> read_render(std::string_view output);
std::expected<WaveformCache, json::Error> read_waveform_cache(std::string_view bytes);

// The cache file's whole content: one line of compact JSON.
std::string write_waveform_cache(const WaveformCache& cache);

// ---- cutting a meeting's audio ----
//
// All audio work is done by `wavolt`, one run per request. Peaks and saves of one meeting hold
// the meeting's lock, so a peaks run never caches the peaks of audio a save is replacing.

// Size and modification time (whole ms since 1970) of a file; none when unreadable.
struct AudioStamp {
  std::uint64_t size = 0;
  unsigned __int128 mtime_ms = 0;
};
std::optional<AudioStamp> audio_stamp(const std::filesystem::path& path);

// The listed meeting folder whose name is `id` byte for byte ("no meeting dir for id <id>").
std::expected<std::filesystem::path, std::string> meeting_dir_for(std::string_view id);
// QUORVANE_WAVOLT_CLI, beside our executable, the build tree, then PATH.
std::string wavolt_path();
// A folder entry whose name starts with "audio.orig." exists.
bool has_orig_backup(const std::filesystem::path& folder);
// Rewrites the duration_seconds and duration_human lines of meta.md's front matter.
std::expected<void, std::string> update_meta_duration(const std::filesystem::path& folder, double seconds);

std::expected<PeaksOut, std::string> audio_waveform_peaks_impl(std::string_view id, std::uint64_t buckets);
std::expected<std::vector<Segment>, std::string> audio_detect_silences_impl(std::string_view id);
std::expected<SaveEditedOut, std::string> audio_save_edited_impl(std::string_view id, const std::vector<Segment>& segments);

// Computes the 200-bucket peaks on a thread of its own and returns at once, so that the editor
// opens without waiting; failures of the computation are only logged. An error only when the
// thread cannot be started.
std::expected<void, std::string> prewarm_waveform_peaks(std::string id);

// The front-end commands: the operation on the blocking pool, failures as a sanitized class code.
std::expected<PeaksOut, std::string> audio_waveform_peaks(const std::string& id, std::uint64_t buckets);
std::expected<std::vector<Segment>, std::string> audio_detect_silences(const std::string& id);
std::expected<SaveEditedOut, std::string> audio_save_edited(const std::string& id, const std::vector<Segment>& segments);

// A wavolt run that takes longer than this is killed: an hour of audio takes seconds.
inline constexpr std::chrono::minutes kWavoltLimit{10};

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
struct json::Record<commands::audio_edit::SaveEditedOut> {
  using T = commands::audio_edit::SaveEditedOut;
  static constexpr std::string_view name = "SaveEditedOut";
  static constexpr auto fields = std::tuple{json::required("new_duration_seconds", &T::new_duration_seconds),
                                            json::required("audio_path", &T::audio_path)};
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
