// Whisper notes pulled off a recorder: which recorder files are whispers, their ids, the
// importing stub written before a pull and the staging of the pulled bytes into the whispers
// folder. Processing a staged whisper (transcript, to-dos, memory) is not done here: the caller
// hands the id on (the daemon through its links' process_whisper).
#pragma once

#include <cstdint>
#include <ctime>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace shell {
class AppHandle;
}

namespace k7::whisper_staging {

// One dash-separated piece of the file stem begins, lower-cased, with "wip". A stem that is not
// UTF-8 is never a whisper.
bool is_whisper_file(std::string_view file_name);
// "wsp-" + the local time "%Y%m%d-%H%M" + "-" + the slug of the stem ("whisper" for a stem that
// is missing or not UTF-8; "memo" when the slug is empty).
std::string whisper_id_for(std::string_view file_name, const std::tm& local);

// The whisper folder with a meta.md of status "importing", then "w://importing-started".
// Errors: "create whispers root {}: {}", "create whisper dir {}: {}", "write stub meta.md: {}".
// The id must be one whisper_id_for made (a plain name).
std::expected<void, std::string> emit_whisper_importing_stub(std::string_view whisper_id, const std::tm& local,
                                                             const shell::AppHandle& app);

// Writes "audio.mp3" (Ogg-Opus and raw Opus transcoded) and meta.md (status "importing") of the
// whisper and returns its id; the id given, or whisper_id_for the name at the local time now.
// Errors: "create whispers root {}: {}", "create dir {}: {}", "ogg decode failed: {}",
// "opu decode failed: {}", "write audio: {}", "write meta.md: {}".
std::expected<std::string, std::string> stage_recorder_whisper(std::string_view file_name,
                                                               std::span<const std::uint8_t> bytes,
                                                               std::optional<std::string> whisper_id);

}  // namespace k7::whisper_staging
