// The voiceprint view's reads: the meeting-id check of the speaker commands and one speaker's
// turns of a meeting.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.h"

namespace commands::voiceprint {

// Empty, ".", "..", a "/" or ".." anywhere (and a NUL) are refused with
// "invalid meeting_id: <quoted id>" before any path is built.
std::expected<void, std::string> check_meeting_id(std::string_view id);

struct SpeakerTurn {
  float start_s = 0;
  float end_s = 0;
  bool operator==(const SpeakerTurn&) const = default;
};

// The speaker's segments of segments.rttm as turns, by start; empty without the meeting or file.
std::expected<std::vector<SpeakerTurn>, std::string> get_speaker_turns(const std::string& meeting_id,
                                                                       const std::string& speaker_label);


// A meeting's peak envelope: ten values a second, each in [0, 1].
struct MeetingWaveform {
  float duration_s = 0;
  float samples_per_second = 0;
  std::vector<float> samples;
  bool operator==(const MeetingWaveform&) const = default;
};

struct ClipWindow {
  float start_s = 0;
  float end_s = 0;
  bool operator==(const ClipWindow&) const = default;
};

// $HOME (as the clips folder) / Library/Caches/Quorvane/waveforms; one <meeting id>.bin each.
std::filesystem::path waveform_cache_dir();
// The cache file's bytes ("QVWV", version 1, the audio's modification time, the waveform).
std::string encode_waveform_cache(const MeetingWaveform& w, std::uint64_t audio_mtime);
// The waveform when `bytes` is a whole version-1 file made from audio of that modification time.
std::optional<MeetingWaveform> decode_waveform_cache(std::string_view bytes, std::uint64_t audio_mtime);
// Writes through "<id>.tmp" and a rename, so a reader sees the old file or the new one; every
// failure is silent (the next call computes again).
void write_waveform_cache(const std::filesystem::path& path, const MeetingWaveform& w, std::uint64_t audio_mtime);

std::expected<MeetingWaveform, std::string> get_meeting_waveform(const std::string& meeting_id);
// From the speaker's best clip start for `duration_s`, never past the audio's end.
std::expected<ClipWindow, std::string> get_auto_clip_offset(const std::string& meeting_id, const std::string& speaker_label,
                                                            float duration_s);

}  // namespace commands::voiceprint

template <>
struct json::Record<commands::voiceprint::SpeakerTurn> {
  using R = commands::voiceprint::SpeakerTurn;
  static constexpr std::string_view name = "SpeakerTurn";
  static constexpr auto fields = std::tuple{
      json::required("start_s", &R::start_s),
      json::required("end_s", &R::end_s),
  };
};
template <>
struct json::Record<commands::voiceprint::MeetingWaveform> {
  using R = commands::voiceprint::MeetingWaveform;
  static constexpr std::string_view name = "MeetingWaveform";
  static constexpr auto fields = std::tuple{
      json::required("duration_s", &R::duration_s),
      json::required("samples_per_second", &R::samples_per_second),
      json::required("samples", &R::samples),
  };
};
template <>
struct json::Record<commands::voiceprint::ClipWindow> {
  using R = commands::voiceprint::ClipWindow;
  static constexpr std::string_view name = "ClipWindow";
  static constexpr auto fields = std::tuple{
      json::required("start_s", &R::start_s),
      json::required("end_s", &R::end_s),
  };
};
