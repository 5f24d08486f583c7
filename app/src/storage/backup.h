// The manifest of a backup archive (its MANIFEST.json entry) and the values a reader can check
// against the archive: the checksum over every other entry, the audit-log line count, the time
// stamp and which meeting files count as audio.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/record.h"

namespace storage::backup {

inline constexpr std::string_view MANIFEST_ENTRY = "MANIFEST.json";
inline constexpr std::string_view FORMAT_VERSION = "v1-plaintext";
inline constexpr std::string_view SOURCE_APP_VERSION = "0.13.5";
inline constexpr std::string_view PLATFORM = "macos-aarch64";

struct ManifestMeeting {
  std::string id;
  std::string title;
  std::uint64_t duration_seconds = 0;
  friend bool operator==(const ManifestMeeting&, const ManifestMeeting&) = default;
};

struct BackupManifest {
  std::string format_version;
  std::string created_at;
  std::string source_app_version;
  std::string platform;
  std::uint32_t meeting_count = 0;
  std::uint64_t total_bytes = 0;
  std::vector<ManifestMeeting> meetings;
  std::uint64_t audit_log_lines = 0;
  bool user_json_present = false;
  std::string checksum_sha256;
  bool audio_files_included = false;
  std::uint64_t audio_bytes = 0;
  friend bool operator==(const BackupManifest&, const BackupManifest&) = default;
};

// One archive entry: its path inside the archive and its bytes.
using Entry = std::pair<std::string, std::string>;

// Reads the bytes of the MANIFEST.json entry; only white space may follow the record.
std::expected<BackupManifest, json::Error> read_manifest(std::string_view bytes);
// The pretty form stored as the archive's last entry.
std::string write_manifest(const BackupManifest& manifest);

// SHA-256 over the contents of every entry but MANIFEST.json, taken in byte order of their
// paths, as 64 lowercase hexadecimal digits. The paths themselves are not hashed.
std::string checksum_sha256(std::vector<Entry> entries);

// A restore accepts the archive only when the recomputed checksum equals the manifest's text
// byte for byte: the manifest is ours and always written in lowercase.
bool checksum_matches(const BackupManifest& manifest, std::string_view computed);

// The number of line-feed bytes: a last line without one is not counted.
std::uint64_t count_audit_log_lines(std::string_view audit_log);

// A meeting file is audio when its name without the last extension is exactly "audio".
bool is_audio_file(std::string_view file_name);

// A manifest's time stamp for a clock reading in whole seconds (before 1970 counts as 1970).
std::string created_at_from_unix(std::int64_t seconds);

// Fills the values that follow from what went into the archive: the fixed labels, the counts,
// the sums, the audio flag and the checksum. `entries` are every entry written but the manifest;
// `audio_bytes` is the part of them that came from meeting audio files.
BackupManifest make_manifest(std::string created_at, std::vector<ManifestMeeting> meetings,
                             const std::vector<Entry>& entries, std::uint64_t audit_log_lines,
                             bool user_json_present, std::uint64_t audio_bytes);


// ---- making and restoring backups ----

struct BackupResult {
  std::string path;
  std::string created_at;
  std::uint32_t meeting_count = 0;
  std::uint64_t total_bytes = 0;
  std::string format_version;
  bool audio_files_included = false;
  std::uint64_t audio_bytes = 0;
};

struct BackupSizeEstimate {
  std::uint64_t total_with_audio = 0;
  std::uint64_t total_without_audio = 0;
  std::uint64_t audio_bytes = 0;
  std::uint32_t meeting_count = 0;
};

struct BackupManifestSummary {
  std::string created_at;
  std::uint32_t meeting_count = 0;
  std::uint64_t total_bytes = 0;
  std::string format_version;
  std::vector<std::string> meeting_titles;
  std::string source_app_version;
  bool audio_files_included = false;
  std::uint64_t audio_bytes = 0;
};

struct RestoreResult {
  std::uint32_t restored_meeting_count = 0;
  std::string safety_copy_path;
  bool app_restart_required = true;
};

// <data root>/backups and <data root>/safety-copies.
std::filesystem::path backups_dir();
std::filesystem::path safety_copies_dir();
// Now as 2026-03-04T09-05-07Z (UTC), the stamp of backup and safety-copy names.
std::string file_stamp();
std::string file_stamp_from_unix(std::int64_t seconds);

// Writes backups/backup-<stamp>.zip: every meeting folder, the audit log and user.json, then the
// manifest. Files are streamed into the archive; the archive is re-opened and every entry's size
// and CRC compared with what was hashed before it is renamed into place, so a file that changed
// meanwhile fails the backup instead of leaving an archive that no restore accepts.
std::expected<BackupResult, std::string> create_backup(bool include_audio);

// Uncompressed sizes of what a backup would hold, audio apart; the manifest is not counted.
std::expected<BackupSizeEstimate, std::string> estimate_backup_size();

// The manifest's summary without checking the checksum. The path must end in ".zip".
std::expected<BackupManifestSummary, std::string> parse_backup_manifest(const std::filesystem::path& zip_path);

// Puts a backup back in place of the live data. Every entry name is checked first; entries are
// extracted into a staging folder inside the safety copy while their checksum is computed, and
// the restored audit log is checked there, all before any live file moves. Then the live data
// moves into the safety copy and the staged data into its place, each move checked; a failure
// moves everything back, and the error says where the data is when that too fails.
std::expected<RestoreResult, std::string> restore_backup(const std::filesystem::path& zip_path);

// Adds the sizes of the regular files below `folder` (links to files followed, links to folders
// not) to `audio` when they are audio files, else to `other`. Unreadable entries are skipped.
void sum_folder_sizes(const std::filesystem::path& folder, std::uint64_t& audio, std::uint64_t& other);

// Moves `from` to `to` (creating the parent). Across file systems the tree is copied (links as
// links), compared with the source byte for byte, and only then is the source deleted.
std::expected<void, std::string> move_path(const std::filesystem::path& from, const std::filesystem::path& to);
std::expected<void, std::string> copy_dir_recursive(const std::filesystem::path& from, const std::filesystem::path& to);

// The indented JSON object of one manifest meeting.
std::string serialize_manifest_meeting(const ManifestMeeting& meeting);

}  // namespace storage::backup

template <>
struct json::Record<storage::backup::ManifestMeeting> {
  using T = storage::backup::ManifestMeeting;
  static constexpr std::string_view name = "ManifestMeeting";
  static constexpr auto fields = std::tuple{
      json::required("id", &T::id),
      json::required("title", &T::title),
      json::required("duration_seconds", &T::duration_seconds),
  };
};

template <>
struct json::Record<storage::backup::BackupManifest> {
  using T = storage::backup::BackupManifest;
  static constexpr std::string_view name = "BackupManifest";
  static constexpr auto fields = std::tuple{
      json::required("format_version", &T::format_version),
      json::required("created_at", &T::created_at),
      json::required("source_app_version", &T::source_app_version),
      json::required("platform", &T::platform),
      json::required("meeting_count", &T::meeting_count),
      json::required("total_bytes", &T::total_bytes),
      json::required("meetings", &T::meetings),
      json::required("audit_log_lines", &T::audit_log_lines),
      json::required("user_json_present", &T::user_json_present),
      json::required("checksum_sha256", &T::checksum_sha256),
      json::defaulted("audio_files_included", &T::audio_files_included),
      json::defaulted("audio_bytes", &T::audio_bytes),
  };
};

template <>
struct json::Record<storage::backup::BackupResult> {
  using T = storage::backup::BackupResult;
  static constexpr std::string_view name = "BackupResult";
  static constexpr auto fields = std::tuple{
      json::required("path", &T::path),
      json::required("created_at", &T::created_at),
      json::required("meeting_count", &T::meeting_count),
      json::required("total_bytes", &T::total_bytes),
      json::required("format_version", &T::format_version),
      json::required("audio_files_included", &T::audio_files_included),
      json::required("audio_bytes", &T::audio_bytes),
  };
};

template <>
struct json::Record<storage::backup::BackupSizeEstimate> {
  using T = storage::backup::BackupSizeEstimate;
  static constexpr std::string_view name = "BackupSizeEstimate";
  static constexpr auto fields = std::tuple{
      json::required("total_with_audio", &T::total_with_audio),
      json::required("total_without_audio", &T::total_without_audio),
      json::required("audio_bytes", &T::audio_bytes),
      json::required("meeting_count", &T::meeting_count),
  };
};

template <>
struct json::Record<storage::backup::BackupManifestSummary> {
  using T = storage::backup::BackupManifestSummary;
  static constexpr std::string_view name = "BackupManifestSummary";
  static constexpr auto fields = std::tuple{
      json::required("created_at", &T::created_at),
      json::required("meeting_count", &T::meeting_count),
      json::required("total_bytes", &T::total_bytes),
      json::required("format_version", &T::format_version),
      json::required("meeting_titles", &T::meeting_titles),
      json::required("source_app_version", &T::source_app_version),
      json::required("audio_files_included", &T::audio_files_included),
      json::required("audio_bytes", &T::audio_bytes),
  };
};

template <>
struct json::Record<storage::backup::RestoreResult> {
  using T = storage::backup::RestoreResult;
  static constexpr std::string_view name = "RestoreResult";
  static constexpr auto fields = std::tuple{
      json::required("restored_meeting_count", &T::restored_meeting_count),
      json::required("safety_copy_path", &T::safety_copy_path),
      json::required("app_restart_required", &T::app_restart_required),
  };
};
