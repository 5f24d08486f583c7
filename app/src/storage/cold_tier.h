// The manifest of a month's cold-tier archive (its _manifest.json entry): the meetings archived
// into it, oldest archiving first.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.h"

namespace storage::cold_tier {

inline constexpr std::string_view MANIFEST_ENTRY = "_manifest.json";

struct ArchiveManifestEntry {
  std::string id;
  std::string title;
  std::string archived_at;  // YYYY-MM-DDTHH:MM:SSZ, UTC
  std::uint64_t bytes = 0;
  friend bool operator==(const ArchiveManifestEntry&, const ArchiveManifestEntry&) = default;
};

struct ArchiveManifest {
  std::vector<ArchiveManifestEntry> archived_meetings;
  friend bool operator==(const ArchiveManifest&, const ArchiveManifest&) = default;
};

// Reads the bytes of the _manifest.json entry; only white space may follow the record.
std::expected<ArchiveManifest, json::Error> read_manifest(std::string_view bytes);
// The pretty form stored as the archive's last entry.
std::string write_manifest(const ArchiveManifest& manifest);

// The listed entry of a meeting, when the archive already holds it (ids occur at most once).
const ArchiveManifestEntry* find_meeting(const ArchiveManifest& manifest, std::string_view id);


// ---- tiers and archiving ----

enum class StorageTier { hot, warm, cold };

struct TierSummary {
  std::uint32_t hot_count = 0;
  std::uint32_t warm_count = 0;
  std::uint32_t cold_count = 0;
  std::uint32_t archived_count = 0;
  std::uint64_t hot_bytes = 0;
  std::uint64_t warm_bytes = 0;
  std::uint64_t cold_eligible_bytes = 0;
  std::uint64_t archive_bytes = 0;
  friend bool operator==(const TierSummary&, const TierSummary&) = default;
};

struct ArchiveOutcome {
  std::string meeting_id;
  std::string archive_path;
  std::uint64_t bytes_archived = 0;
  bool already_archived = false;
};

struct WarmupOutcome {
  std::string meeting_id;
  std::string source_archive;
  bool already_hot = false;
};

// <data root>/archive, and <archive folder>/<YYYY>-<MM>.zip in it.
std::filesystem::path archive_dir();
std::filesystem::path archive_zip_path(std::uint32_t year, std::uint32_t month);

// <data root>/access_log.json when QUORVANE_DATA_ROOT is set, else beside user.json under the
// real home folder. The log maps meeting ids to the last access in whole seconds since 1970.
std::filesystem::path access_log_path();
// Anything but an object of non-negative integers reads as an empty log.
std::map<std::string, std::uint64_t> read_access_log();

// Hot below 30 days old or opened within 7 days; cold from 180 days old unless opened within
// 90 days; warm otherwise. Fails only with "meeting directory not found: <path>".
std::expected<StorageTier, std::string> classify_meeting(std::string_view id,
                                                         std::chrono::system_clock::time_point now);

// Counts and sizes per tier, and the archived meetings and archive files. Never fails.
TierSummary tier_summary();
// The live meetings classified cold at `now`, in listing order.
std::vector<std::string> archive_eligible_ids(std::chrono::system_clock::time_point now);
// The total folder size of the meetings classified cold now.
std::uint64_t archive_eligible_bytes();
// Everything below a folder; links to files count their target, links to folders are not entered.
std::uint64_t dir_size(const std::filesystem::path& folder);

// The manifest of a monthly archive: "open zip: <error>", "ZIP missing _manifest.json: <path>",
// "manifest parse: <error>", or the operating system's text when the file cannot be opened.
std::expected<ArchiveManifest, std::string> read_zip_manifest(const std::filesystem::path& zip_path);

// Moves a meeting folder into the archive of its month. The archive is rewritten to a temporary
// file under a lock held per archive, re-opened and read back whole (every CRC checked) and only
// then renamed into place; the live files are deleted last. A meeting the archive already lists
// (warmed up since) answers already_archived with the bytes of its first archiving, and both the
// archive and the live folder stay as they are. An archive whose manifest cannot be read is never
// rewritten.
std::expected<ArchiveOutcome, std::string> archive_meeting(std::string_view id);

// Brings an archived meeting back into the meetings root (the archive keeps it).
std::expected<WarmupOutcome, std::string> warmup_meeting(std::string_view id);

}  // namespace storage::cold_tier

template <>
struct json::Record<storage::cold_tier::ArchiveManifestEntry> {
  using T = storage::cold_tier::ArchiveManifestEntry;
  static constexpr std::string_view name = "ArchiveManifestEntry";
  static constexpr auto fields = std::tuple{
      json::required("id", &T::id),
      json::required("title", &T::title),
      json::required("archived_at", &T::archived_at),
      json::required("bytes", &T::bytes),
  };
};

template <>
struct json::Record<storage::cold_tier::ArchiveManifest> {
  using T = storage::cold_tier::ArchiveManifest;
  static constexpr std::string_view name = "ArchiveManifest";
  static constexpr auto fields = std::tuple{json::required("archived_meetings", &T::archived_meetings)};
};

template <>
struct json::Record<storage::cold_tier::TierSummary> {
  using T = storage::cold_tier::TierSummary;
  static constexpr std::string_view name = "TierSummary";
  static constexpr auto fields = std::tuple{
      json::required("hot_count", &T::hot_count),
      json::required("warm_count", &T::warm_count),
      json::required("cold_count", &T::cold_count),
      json::required("archived_count", &T::archived_count),
      json::required("hot_bytes", &T::hot_bytes),
      json::required("warm_bytes", &T::warm_bytes),
      json::required("cold_eligible_bytes", &T::cold_eligible_bytes),
      json::required("archive_bytes", &T::archive_bytes),
  };
};

template <>
struct json::Record<storage::cold_tier::ArchiveOutcome> {
  using T = storage::cold_tier::ArchiveOutcome;
  static constexpr std::string_view name = "ArchiveOutcome";
  static constexpr auto fields = std::tuple{
      json::required("meeting_id", &T::meeting_id),
      json::required("archive_path", &T::archive_path),
      json::required("bytes_archived", &T::bytes_archived),
      json::required("already_archived", &T::already_archived),
  };
};

template <>
struct json::Record<storage::cold_tier::WarmupOutcome> {
  using T = storage::cold_tier::WarmupOutcome;
  static constexpr std::string_view name = "WarmupOutcome";
  static constexpr auto fields = std::tuple{
      json::required("meeting_id", &T::meeting_id),
      json::required("source_archive", &T::source_archive),
      json::required("already_hot", &T::already_hot),
  };
};
