// Cutting a meeting's audio with the audio tool `wavolt`, and the front-end commands of the audio
// editor: peaks, silences and the edited save.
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
#include "storage/waveform.h"

namespace commands::audio_edit {

// The tool's outputs, the waveform cache and the peaks run: the meeting store's, under the
// names the command bodies use.
using ::storage::waveform::AudioStamp;
using ::storage::waveform::PeaksOut;
using ::storage::waveform::RenderOut;
using ::storage::waveform::SilencesOut;
using ::storage::waveform::WaveformCache;
using ::storage::waveform::audio_stamp;
using ::storage::waveform::kWavoltLimit;
using ::storage::waveform::meeting_dir_for;
using ::storage::waveform::prewarm_waveform_peaks;
using ::storage::waveform::read_peaks;
using ::storage::waveform::read_render;
using ::storage::waveform::read_silences;
using ::storage::waveform::read_waveform_cache;
using ::storage::waveform::wavolt_path;
using ::storage::waveform::write_waveform_cache;

struct SaveEditedOut {
  double new_duration_seconds = 0;
  std::string audio_path;
};

using Segment = std::array<double, 2>;  // [start, end] in seconds of the current audio

// ---- cutting a meeting's audio ----
//
// All audio work is done by `wavolt`, one run per request. Peaks and saves of one meeting hold
// the meeting's lock, so a peaks run never caches the peaks of audio a save is replacing.

// A folder entry whose name starts with "audio.orig." exists.
bool has_orig_backup(const std::filesystem::path& folder);
// Rewrites the duration_seconds and duration_human lines of meta.md's front matter.
std::expected<void, std::string> update_meta_duration(const std::filesystem::path& folder, double seconds);

inline std::expected<PeaksOut, std::string> audio_waveform_peaks_impl(std::string_view id, std::uint64_t buckets) {
  return ::storage::waveform::meeting_peaks(id, buckets);
}
std::expected<std::vector<Segment>, std::string> audio_detect_silences_impl(std::string_view id);
std::expected<SaveEditedOut, std::string> audio_save_edited_impl(std::string_view id, const std::vector<Segment>& segments);

// The front-end commands: the operation on the blocking pool, failures as a sanitized class code.
std::expected<PeaksOut, std::string> audio_waveform_peaks(const std::string& id, std::uint64_t buckets);
std::expected<std::vector<Segment>, std::string> audio_detect_silences(const std::string& id);
std::expected<SaveEditedOut, std::string> audio_save_edited(const std::string& id, const std::vector<Segment>& segments);

}  // namespace commands::audio_edit

template <>
struct json::Record<commands::audio_edit::SaveEditedOut> {
  using T = commands::audio_edit::SaveEditedOut;
  static constexpr std::string_view name = "SaveEditedOut";
  static constexpr auto fields = std::tuple{json::required("new_duration_seconds", &T::new_duration_seconds),
                                            json::required("audio_path", &T::audio_path)};
};
