// The `viewed_at` stamp of a meeting's meta.md: set on the first open, cleared when the meeting
// is processed again. The edits work on lines, so every other byte of the file stays as it was.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace commands::viewed {

// The trimmed value of a top-level `viewed_at:` line (up to a "#" comment); none for any other line.
std::optional<std::string> viewed_at_value(std::string_view line);
// The new text with the stamp set; none when a set stamp is already there; an error without a
// closed front matter.
std::expected<std::optional<std::string>, std::string> stamp_viewed_at(std::string_view meta, std::string_view stamp);
// The text with the last set `viewed_at` written as null; none when there is nothing to clear.
std::optional<std::string> clear_viewed_at(std::string_view meta);

std::expected<void, std::string> mark_meeting_viewed(std::string_view meeting_id);

}  // namespace commands::viewed
