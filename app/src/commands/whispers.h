// Whisper notes from a recorder: which recorder files are whispers, their ids, the importing stub
// written before a pull and the staging of the pulled bytes into the whispers folder.
#pragma once

#include <ctime>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "daemon_supervisor.h"

namespace shell {
class AppHandle;
}

namespace commands::whispers {

// The processing sidecar `mordane`, looked for only in the running executable's folder, as
// "mordane-<arch>-unknown-linux-gnu" (a development build's name), "mordane-<arch>", then
// "mordane" (the bundled name); the first regular file wins. QUORVANE_MORDANE_CLI, when set,
// names the executable instead (tests). None when nothing is found.
std::optional<std::filesystem::path> find_mordane();
// The same lookup in a given folder (the executable's, in find_mordane).
std::optional<std::filesystem::path> find_mordane_in(const std::filesystem::path& dir);
// "mordane binary not found (checked dev build + bundled sidecar)": what callers report on none.
inline constexpr std::string_view kMordaneNotFound = "mordane binary not found (checked dev build + bundled sidecar)";

// The ready speech daemons' pipes for a `mordane` child: (name, value) pairs in the order
// QUORVANE_RASTIK_DAEMON_FDS, QUORVANE_BENQUIL_DAEMON_FDS, QUORVANE_WHISPER_DAEMON_FDS, absent
// daemons left out. The lease lends the descriptors to one child: keep it until the child ends
// and pass its fds() to the spawn.
daemon_supervisor::DaemonFdLease daemon_fd_env_pairs();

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

// Writes "audio.mp3" (Ogg-Opus and raw Opus transcoded) and meta.md of the whisper and returns
// its id. Errors: "create whispers root {}: {}", "create dir {}: {}", "ogg decode failed: {}",
// "opu decode failed: {}", "write audio: {}", "write meta.md: {}".
std::expected<std::string, std::string> stage_recorder_whisper(std::string_view file_name,
                                                               std::span<const std::uint8_t> bytes,
                                                               const shell::AppHandle& app,
                                                               std::optional<std::string> whisper_id);

}  // namespace commands::whispers
