// The meetings root and the other roots of the user's library, the one atomic write, and the
// time stamp of records.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace storage::meetings {

// The user's home: HOME, else the account's home directory, else ".".
std::filesystem::path home_dir();

// <home>/Tovrin, or the legacy <home>/Quorvane while that is a real folder holding the only
// `meetings` folder.
std::filesystem::path user_data_root();

// QUORVANE_MEETING_ROOT when set (even empty), else the configured meeting_root when not empty,
// else <user data folder>/meetings. Never creates anything.
std::filesystem::path meeting_root();

// Now, in UTC, as YYYY-MM-DDTHH:MM:SSZ.
std::string iso8601_now();
// Whole seconds since the epoch in the same form; a time before 1970 counts as 1970.
std::string iso8601_from_unix(std::int64_t seconds);

// Writes a temporary file beside `dest`, flushes it, renames it over `dest`, flushes the folder.
std::expected<void, std::string> atomic_write(const std::filesystem::path& dest, std::string_view bytes);

// The whole file as UTF-8 text: "not found: {path}" for anything but a regular file,
// "read {path}: {error}" when reading fails or the bytes are not UTF-8.
std::expected<std::string, std::string> read_text_file(const std::filesystem::path& path);

}  // namespace storage::meetings
