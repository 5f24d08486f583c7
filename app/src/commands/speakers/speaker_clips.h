// Where in a meeting one speaker talks alone: the lettered segments of the enrolment markers,
// the n longest solo windows, and the start of the best sample clip. Only segments.rttm is read.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "commands/speakers/speakers.h"
#include "json/record.h"

namespace commands::speaker_clips {

inline constexpr std::size_t MAX_ELIGIBLE_SEGMENTS = 26;

struct LabelledSegment {
  double onset_s = 0;
  double duration_s = 0;
  std::string label;
  bool operator==(const LabelledSegment&) const = default;
};

struct ClipSegment {
  double onset_s = 0;
  double duration_s = 0;
  bool operator==(const ClipSegment&) const = default;
};

// The speaker's solo turns of at least `min_dur` seconds, de-duplicated, split to reach three
// markers when there are fewer, at most 26, lettered "A" onward.
std::vector<LabelledSegment> select_eligible_segments(const std::vector<speakers::RttmSegment>& segments,
                                                      const std::string& speaker, double min_dur);
// The start of the longest solo run when it lasts 5 s, else of the first solo run of 3 s; none.
std::optional<double> best_clip_start(const std::vector<speakers::RttmSegment>& segments, const std::string& speaker);

std::expected<std::vector<LabelledSegment>, std::string> all_eligible_segments(const std::string& meeting_id,
                                                                               const std::string& speaker_id,
                                                                               std::optional<double> min_dur);
// Windows only: no audio is read and nothing is written.
std::expected<std::vector<ClipSegment>, std::string> extract_speaker_clips_top_n(const std::string& meeting_id,
                                                                                 const std::string& speaker_id,
                                                                                 std::optional<std::uint64_t> n);


// ---- sample clips: 16-bit PCM WAV files the front end plays and later asks to delete ----

// Longer requests are cut to this many seconds.
inline constexpr std::uint32_t kMaxClipSeconds = 120;

// $HOME (else the user database, else ".") / Library/Caches/Quorvane/clips.
std::filesystem::path user_home();
std::filesystem::path clips_dir();
// The 44-byte-header file built whole in memory and written in one call.
std::expected<void, std::string> write_wav_i16(const std::filesystem::path& path, std::span<const std::int16_t> samples,
                                               std::uint32_t rate, std::uint16_t channels);
// Decodes from a coarse seek to `start` for `duration_s` seconds and writes the clip; its path.
std::expected<std::string, std::string> cut_clip(const std::filesystem::path& meeting_folder, double start, std::uint32_t duration_s,
                                                 std::string_view command, std::string_view meeting_id);
std::expected<std::string, std::string> extract_speaker_clip(const std::string& meeting_id, const std::string& speaker_label,
                                                             std::uint32_t duration_s);
std::expected<std::string, std::string> extract_speaker_clip_at(const std::string& meeting_id, double start_offset_s,
                                                                std::uint32_t duration_s);
std::expected<void, std::string> clip_cleanup(const std::string& path);

}  // namespace commands::speaker_clips

template <>
struct json::Record<commands::speaker_clips::LabelledSegment> {
  using R = commands::speaker_clips::LabelledSegment;
  static constexpr std::string_view name = "LabelledSegment";
  static constexpr auto fields = std::tuple{
      json::required("onset_s", &R::onset_s),
      json::required("duration_s", &R::duration_s),
      json::required("label", &R::label),
  };
};
template <>
struct json::Record<commands::speaker_clips::ClipSegment> {
  using R = commands::speaker_clips::ClipSegment;
  static constexpr std::string_view name = "ClipSegment";
  static constexpr auto fields = std::tuple{
      json::required("onset_s", &R::onset_s),
      json::required("duration_s", &R::duration_s),
  };
};
