// The meetings root and the other roots of the user's library, the one atomic write, and the
// time stamp of records.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "types/meeting_meta.h"

namespace storage::meetings {

// The user's home: HOME, else the account's home directory, else ".".
std::filesystem::path home_dir();

// The app's own folders as the desktop shell names them: the cache folder
// <home>/Library/Caches/app.quorvane.desktop (the user's cache folder and the bundle identifier),
// and the resource folder, Resources beside the executable's folder (the bundle's
// Contents/Resources), none when the executable's path is unknown. Nothing is created.
std::filesystem::path app_cache_dir();
std::optional<std::filesystem::path> app_resource_dir();

// <home>/Tovrin, or the legacy <home>/Quorvane while that is a real folder holding the only
// `meetings` folder.
std::filesystem::path user_data_root();

// QUORVANE_MEETING_ROOT when set (even empty), else <user data folder>/demo-meetings while the
// demo corpus is active, else the configured meeting_root when not empty, else
// <user data folder>/meetings. Never creates anything.
std::filesystem::path meeting_root();

// Now, in UTC, as YYYY-MM-DDTHH:MM:SSZ.
std::string iso8601_now();
// Whole seconds since the epoch in the same form; a time before 1970 counts as 1970.
std::string iso8601_from_unix(std::int64_t seconds);

// Writes a temporary file beside `dest`, flushes it, renames it over `dest`, flushes the folder.
// For the files of the meeting library: a file keeps the mode it has (the user's choice).
std::expected<void, std::string> atomic_write(const std::filesystem::path& dest, std::string_view bytes);

// The whole file as UTF-8 text: "not found: {path}" for anything but a regular file,
// "read {path}: {error}" when reading fails or the bytes are not UTF-8.
std::expected<std::string, std::string> read_text_file(const std::filesystem::path& path);

// ---- meeting folders ----

// One meeting: its id (the folder name) and its folder.
struct MeetingDir {
  std::string id;
  std::filesystem::path path;
};

// The folders under the meeting root that hold a regular meta.md and whose name does not start
// with "."; in the order the file system lists them. An unreadable root gives an empty list.
std::vector<MeetingDir> list_meeting_dirs();

// A meeting id that arrives from outside (a command argument, a file name) must be one plain
// path component: not empty, not "." or "..", no "/" and no NUL. Checked before any path is built.
std::expected<void, std::string> check_meeting_id(std::string_view id);
// <meeting root>/<id> after the check above (the folder need not exist).
std::expected<std::filesystem::path, std::string> meeting_dir(std::string_view id);

// The front matter of <folder>/meta.md read as the meeting record. A leading byte-order mark and
// blank lines before the opening "---" are skipped; nothing after the closing "---" is read.
std::expected<types::MeetingMeta, std::string> read_meta(const std::filesystem::path& folder);
// Only the date and the clusters of the front matter, each read as read_meta reads it, and nothing
// else of the record decoded (the cluster-colour sweep of every meeting needs no more).
std::expected<types::MeetingClusters, std::string> read_meta_clusters(const std::filesystem::path& folder);
// The same from the text of <folder>/meta.md, already read; `folder` names it in the errors.
std::expected<types::MeetingClusters, std::string> meta_clusters_of_text(std::string_view text,
                                                                          const std::filesystem::path& folder);
// Only the `status` key of the front matter (for sweeps that need nothing else).
std::expected<types::MeetingStatus, std::string> read_meta_status(const std::filesystem::path& folder);

// The text after the first "**Pipeline error:**" line of meta.md that has any; none otherwise.
std::optional<std::string> read_pipeline_error(const std::filesystem::path& folder);
// summary.md carries the footer the summariser writes when it has finished.
bool summary_is_complete(const std::filesystem::path& folder);
// transcript.md is a regular file of non-zero size.
bool transcript_is_available(const std::filesystem::path& folder);
// The first of audio.mp3, .wav, .m4a, .opus, .flac that is a regular file. A path, not text: a
// folder whose name is not UTF-8 still names its audio exactly.
std::optional<std::filesystem::path> find_audio_path(const std::filesystem::path& folder);

// voice-marks.json; a missing or unreadable file gives no marks.
std::vector<std::uint32_t> read_voice_marks(const std::filesystem::path& folder);
std::expected<void, std::string> write_voice_marks(const std::filesystem::path& folder,
                                                   const std::vector<std::uint32_t>& marks_ms);

// Sets one top-level key of meta.md's front matter to `value_yaml` (a scalar as the YAML writer
// gives it, e.g. yaml::string_to_string(title) or "true"). The key's line and any lines that
// belong to its old value are replaced; further copies of the key are removed, so the key is
// never written twice. A key not yet there goes last in the front matter. Other lines are kept
// byte for byte; nothing is written when nothing changes.
std::expected<void, std::string> set_meta_key(const std::filesystem::path& folder, std::string_view key,
                                              std::string_view value_yaml);

// Replaces the top-level block `key` of the front matter with `key:` followed by `block_yaml`
// (a block mapping as the YAML writer gives it) indented by two blanks, as the last entry of the
// front matter. Every line of the block is kept, blank lines too, so literal texts round-trip.
// Line ends become LF; nothing is written when nothing changes.
std::expected<void, std::string> splice_meta_block(const std::filesystem::path& folder, std::string_view key,
                                                   std::string_view block_yaml);

}  // namespace storage::meetings
