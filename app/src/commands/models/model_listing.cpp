/*
 * Parses repository listings and turns their entries into sizes and local paths, without touching
 * the network or filtering by entry type.
 */
#include "commands/models/model_listing.h"

#include <fmt/format.h>

#include "fs/fs.h"

namespace commands::coreml_provision {

std::expected<std::vector<HfEntry>, json::Error> read_hf_listing(std::string_view body) {
  return json::from_text<std::vector<HfEntry>>(body);
}

std::expected<MsListResponse, json::Error> read_ms_listing(std::string_view body) {
  return json::from_text<MsListResponse>(body);
}

// An lfs size of 900 beats an entry size of 5, whereas an lfs size of 0 falls back to the entry's
// own.
std::uint64_t effective_size(const HfEntry& entry) {
  return entry.lfs && entry.lfs->size != 0 ? entry.lfs->size : entry.size;
}

std::expected<std::filesystem::path, std::string> local_path(const std::filesystem::path& model_dir,
                                                             std::string_view item_path) {
  // Must precede the join: appending an absolute path with "/" would discard model_dir.
  if (auto ok = fs::check_relative_path(item_path); !ok)
    return std::unexpected(fmt::format("refusing listed path: {}", ok.error()));
  return model_dir / std::filesystem::path(std::string(item_path));
}

}  // namespace commands::coreml_provision
