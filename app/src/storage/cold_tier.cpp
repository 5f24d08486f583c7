#include "storage/cold_tier.h"

namespace storage::cold_tier {

std::expected<ArchiveManifest, json::Error> read_manifest(std::string_view bytes) {
  return json::from_text<ArchiveManifest>(bytes);
}

std::string write_manifest(const ArchiveManifest& manifest) { return json::to_pretty(manifest); }

const ArchiveManifestEntry* find_meeting(const ArchiveManifest& manifest, std::string_view id) {
  for (const auto& e : manifest.archived_meetings)
    if (e.id == id) return &e;
  return nullptr;
}

}  // namespace storage::cold_tier
