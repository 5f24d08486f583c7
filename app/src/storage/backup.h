// The manifest of a backup archive (its MANIFEST.json entry) and the values a reader can check
// against the archive: the checksum over every other entry, the audit-log line count, the time
// stamp and which meeting files count as audio.
#pragma once

#include <cstdint>
#include <expected>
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
