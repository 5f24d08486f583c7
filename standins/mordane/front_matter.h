// Line edits of a meeting's meta.md: the stand-in changes only the keys it owns and leaves every
// other line byte for byte, as the app's own single-key edits do.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mordane {

// One top-level entry of the front matter as it stands in the file: its key line and the
// indented (or "- ") lines that continue it, each with its line feed.
std::optional<std::string> front_matter_entry(std::string_view text, std::string_view key);

// `text` with each (key, entry) put in: an existing key's entry is replaced in place, a new one
// goes just before the closing "---". `entry` is the whole text ("key: value\n", or a block).
std::expected<std::string, std::string> with_front_matter_entries(
    std::string_view text, const std::vector<std::pair<std::string, std::string>>& entries);

// `text` without any "**Pipeline error:**" line of its body, and with one for `error` appended
// when given (the line the meeting readers take the failure from).
std::string with_pipeline_error(std::string_view text, const std::optional<std::string>& error);

// `text` with the body's pipeline state line ("_Pipeline pending. …_", written when the meeting
// was queued) saying the state `status` names; a body without such a line is left as it is.
std::string with_pipeline_state(std::string_view text, std::string_view status);

// Reads meta.md, applies the entries (a "status" entry also rewrites the body's state line) (and the error line when `error` is set, or removes an old
// one when `clear_error`), and writes it back atomically.
std::expected<void, std::string> edit_meta(const std::filesystem::path& meta,
                                           const std::vector<std::pair<std::string, std::string>>& entries,
                                           const std::optional<std::string>& error = std::nullopt,
                                           bool clear_error = false);

}  // namespace mordane
