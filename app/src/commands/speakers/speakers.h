// The speakers area: the audio lookup (clip offsets, waveforms), a meeting's speaker turns as
// segments.rttm holds them, and the speaker list over all meetings.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "json/record.h"

namespace commands::speakers {

// The first of audio.opus, .mp3, .wav, .m4a, .flac in the folder that is a regular file.
std::optional<std::filesystem::path> find_audio_file(const std::filesystem::path& folder);

struct RttmSegment {
  std::string label;
  double onset = 0;
  double duration = 0;
  bool operator==(const RttmSegment&) const = default;
};

// The SPEAKER lines of an RTTM file, read line by line, sorted by onset (stable). Lines that are
// short, comments or hold non-numbers are skipped; an unreadable or non-UTF-8 file gives none.
std::vector<RttmSegment> read_rttm_segments(const std::filesystem::path& path);

struct SpeakerSummary {
  std::string id;
  std::string display_name;
  std::string color;
  std::uint64_t meeting_count = 0;
  std::string last_seen_date;
  bool operator==(const SpeakerSummary&) const = default;
};

// One row per speaker id over every meeting's meta.md (the owner left out); never fails.
std::vector<SpeakerSummary> list_speakers();
std::string serialize_speaker_summary(const SpeakerSummary& s);

}  // namespace commands::speakers

template <>
struct json::Record<commands::speakers::SpeakerSummary> {
  using R = commands::speakers::SpeakerSummary;
  static constexpr std::string_view name = "SpeakerSummary";
  static constexpr auto fields = std::tuple{
      json::required("id", &R::id),
      json::required("display_name", &R::display_name),
      json::required("color", &R::color),
      json::required("meeting_count", &R::meeting_count),
      json::required("last_seen_date", &R::last_seen_date),
  };
};
