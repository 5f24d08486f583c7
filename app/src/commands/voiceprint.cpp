/*
 * Vets a meeting id, then reads that meeting's segment file and keeps one speaker's segments as
 * start and end times in seconds, with missing data giving an empty list and not an error.
 */
#include "commands/voiceprint.h"

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "commands/speakers.h"
#include "fs/fs.h"
#include "storage/meetings.h"
#include "text/text.h"

namespace commands::voiceprint {

std::expected<void, std::string> check_meeting_id(std::string_view id) {
  // The ".." search covers more than the parent folder itself: a name such as "a..b" is refused
  // too.
  const bool bad = id.empty() || id == "." || id == ".." || id.find('/') != std::string_view::npos ||
                   id.find("..") != std::string_view::npos || !fs::check_component(id);
  if (bad) return std::unexpected(fmt::format("invalid meeting_id: {}", text::quote_debug(id)));
  return {};
}

std::expected<std::vector<SpeakerTurn>, std::string> get_speaker_turns(const std::string& meeting_id,
                                                                       const std::string& speaker_label) {
  // Must come before the path is joined, since an id starting with "/" would replace the meeting
  // root.
  if (auto ok = check_meeting_id(meeting_id); !ok) return std::unexpected(ok.error());
  const std::filesystem::path folder = storage::meetings::meeting_root() / meeting_id;
  std::error_code ec;
  std::vector<SpeakerTurn> out;
  if (!std::filesystem::is_directory(folder, ec) || !std::filesystem::is_regular_file(folder / "segments.rttm", ec)) return out;
  for (const auto& s : speakers::read_rttm_segments(folder / "segments.rttm"))
    if (s.label == speaker_label) out.push_back({static_cast<float>(s.onset), static_cast<float>(s.onset + s.duration)});
  // Stable, so turns with equal starts keep their file order.
  std::stable_sort(out.begin(), out.end(), [](const SpeakerTurn& a, const SpeakerTurn& b) { return a.start_s < b.start_s; });
  return out;
}

}  // namespace commands::voiceprint
