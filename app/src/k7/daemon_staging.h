// A recording pulled from a recorder becomes a meeting folder (or a whisper): its meeting id, the
// placeholder written before the pull, the staging of the pulled file, the two meta.md texts the
// daemon writes, and the questions whether, and where, the library already holds a recorder file.
#pragma once

#include <chrono>
#include <ctime>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "k7/daemon.h"

namespace k7::daemon {

// The local wall-clock time of an instant.
std::tm local_time(std::chrono::system_clock::time_point at);

// When the recording was made, as the recorder lists it (its own local time): none when the row
// holds no valid date or time (month 13, day 0, year 0, hour 24, ...).
std::optional<std::tm> listed_time(const K7FileEntry& row);
// The listed time of `file_name` in the registry entry of `key`, for the meeting's date. A row
// whose time is not valid is logged (once per pull) and gives none: the caller dates the meeting
// by the moment of staging then.
std::optional<std::tm> recorded_time_of(const Context& ctx, std::string_view key, std::string_view file_name);

// Recorder file names come from the device: one plain component (no "/", "\", NUL or other
// control character, not "." or ".."), before any file, link or id is made from one.
std::expected<void, std::string> check_recorder_file_name(std::string_view name);

// The last 6 alphanumerics of the serial, ASCII lower-cased; may be empty.
std::string serial_short(std::string_view serial);
// The file stem (the name without its last extension); none when missing or not UTF-8.
std::optional<std::string_view> file_stem(std::string_view file_name);
// ASCII letters lower-cased, digits and other alphanumerics kept, anything else a separator;
// pieces joined by single dashes.
std::string slug(std::string_view text);
// The slug of the file stem; empty for a stem that is missing or not UTF-8.
std::string file_slug(std::string_view file_name);
// "mtg-k7-%Y%m%d-%H%M-<short serial>-<slug>" (no serial part when it is empty; slug "audio" when empty).
std::string meeting_id_for(std::string_view file_name, std::string_view serial, const std::tm& local);

// The pending meta.md stub and the failed-import text. Title and device are single YAML scalars
// whatever they hold: an ordinary name is written double-quoted as is, anything else through the
// YAML string rule with its line breaks removed.
std::string pending_stub_text(std::string_view meeting_id, std::string_view title, const std::tm& local,
                              const std::optional<std::string>& source_device);
std::string failed_import_text(std::string_view meeting_id, std::string_view title, std::string_view reason);
// The file stem when it is UTF-8, else the whole name.
std::string stub_title(std::string_view file_name);

// Creates the meeting folder with the pending stub and emits "k7://meeting-importing-started".
// An earlier pull of the same recorder file that failed left a placeholder (status failed, no
// audio): that folder and its id are taken again, so retries never make a second meeting of one
// recording. Otherwise a folder of that id that already exists belongs to another recording: the
// id then gets the first free suffix "-2", "-3", ... . Returns the id the placeholder was written under. Errors:
// "create meetings root {}: {}", "create meeting dir {}: {}", "write stub meta.md: {}".
// The stub's date and start time are `recorded` when given (the recording's own time), else `local`.
std::expected<std::string, std::string> emit_meeting_importing_stub(const Context& ctx, std::string_view meeting_id,
                                                                    std::string_view file_name,
                                                                    std::string_view serial,
                                                                    const std::optional<std::string>& source_device,
                                                                    const std::tm& local,
                                                                    const std::optional<std::tm>& recorded = std::nullopt);

struct StageRequest {
  std::string file_name{};
  std::string serial{};
  // The pulled file, whole, trailer included; staging moves it into place (or removes it).
  std::filesystem::path pulled{};
  std::optional<std::string> whisper_id{};
  std::optional<std::string> meeting_id{};
  std::optional<std::string> source_device{};
  // When the recording was made (the recorder's listing); the stub's date, else the staging's.
  std::optional<std::tm> recorded{};
};
// Stages the pulled file: a whisper through whisper staging; otherwise the meeting folder with the
// raw file (without the voice-marks trailer), the "audio.<ext>" link, format staging of ".hda",
// voice-marks.json, the pending stub, the waveform pre-warm and the processing queue. Returns the
// note id. Errors: "create meeting dir {}: {}", "atomic_write audio: {}", "symlink {} -> {}: {}",
// format staging's error, "atomic_write meta.md: {}", whisper staging's errors.
std::expected<std::string, std::string> stage_k7_file(const Context& ctx, StageRequest request);
// The same for bytes in memory (written to a pull file first).
std::expected<std::string, std::string> stage_k7_bytes(const Context& ctx, StageRequest request,
                                                       std::span<const std::uint8_t> bytes);

// A fresh pull file in `dir` (created when missing): one of our temporary files
// (fs::create_temp_file), unique, mode 0600.
std::expected<std::filesystem::path, std::string> make_pull_file(const std::filesystem::path& dir);

// The library holds the file: a whisper folder with audio.mp3, or a meeting folder of this
// recorder file holding an "audio." entry and the raw file itself.
bool is_file_synced_on_disk(std::string_view file_name, std::string_view serial);
// The audio of the first meeting folder of this recorder file that has one.
std::optional<std::filesystem::path> find_imported_audio_path(std::string_view file_name, std::string_view serial);

// After a failed pull: the meeting's meta.md becomes the failed-import text (when its folder
// exists); a whisper's status becomes failed. Errors are ignored.
void mark_meeting_failed(std::string_view meeting_id, std::string_view file_name, std::string_view reason);
void mark_whisper_failed(std::string_view whisper_id);

}  // namespace k7::daemon
