// The voiceprint view's reads: the meeting-id check of the speaker commands and one speaker's
// turns of a meeting.
#pragma once

#include <expected>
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
