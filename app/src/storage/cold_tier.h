// The manifest of a month's cold-tier archive (its _manifest.json entry): the meetings archived
// into it, oldest archiving first.
#pragma once

#include <cstdint>
#include <expected>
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
