// What the index books' cluster operations need of the meeting library.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace commands::cluster_ops {

// The backfill candidate test: a finished meeting (processed, failed or complete) that does not
// list the cluster yet gives its folder and the meeting_id of its front matter. Never fails.
std::optional<std::pair<std::filesystem::path, std::string>> backfill_candidate(std::string_view cluster_id,
                                                                                const std::filesystem::path& folder);

}  // namespace commands::cluster_ops
