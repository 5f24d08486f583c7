/*
 * Tests a single meeting folder for a cluster's backfill. A folder whose meta cannot be read is
 * simply no candidate, so one bad folder gives no error to handle.
 */
#include "commands/cluster_ops.h"

#include <algorithm>

#include "storage/meetings.h"

namespace commands::cluster_ops {

std::optional<std::pair<std::filesystem::path, std::string>> backfill_candidate(std::string_view cluster_id,
                                                                                const std::filesystem::path& folder) {
  auto meta = storage::meetings::read_meta(folder);
  if (!meta) return std::nullopt;
  // Leaving out meetings that already list the cluster keeps a repeated backfill from adding it
  // twice.
  if (std::any_of(meta->clusters.begin(), meta->clusters.end(), [&](const auto& c) { return c.id == cluster_id; }))
    return std::nullopt;
  using S = types::MeetingStatus;
  if (meta->status != S::processed && meta->status != S::failed && meta->status != S::complete) return std::nullopt;
  return std::pair{folder, meta->meeting_id};
}

}  // namespace commands::cluster_ops
