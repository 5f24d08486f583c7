// Where the bytes of a recorder file can already be found on this Mac: the audio of the meeting it
// was imported as, or its preview cache file.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace k7audio {

// The last 6 alphanumeric characters of the serial, ASCII letters lower-cased; may be empty.
std::string serial_short(std::string_view serial);
// The file stem (without its last extension) with ASCII letters lower-cased, every character that
// is not alphanumeric turned into "-", runs of "-" collapsed and none leading or trailing. Empty
// for a stem that is not UTF-8.
std::string file_slug(std::string_view file_name);

// Staging names a recorder file's meeting "mtg-k7-<time>-<short serial>-<slug>": the first such
// meeting folder that ends with "<short serial>-<slug>" and holds audio gives that audio's path.
std::optional<std::filesystem::path> find_imported_audio_path(std::string_view file_name, std::string_view serial);

// <HOME>/Library/Caches/app.quorvane.desktop/k7-preview/<serial>. Without a HOME the cache goes
// to a folder only this user can use, never a shared one.
std::filesystem::path preview_cache_dir(std::string_view serial);
// A recorder ".hda" file is cached as "<stem>.mp3"; any other name is kept.
std::string preview_cache_name(std::string_view file_name);
// The two above joined. The serial and file name must have passed parse_target's checks.
std::filesystem::path preview_cache_path(std::string_view serial, std::string_view file_name);

}  // namespace k7audio
