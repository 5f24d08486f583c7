// The generic-label rule shared by the whole memory: speaker placeholders such as speaker-2,
// "host" or "unknown" are voices, not people, and never become person pages. And the nightly
// consolidation of the memory: when it is due, the run, and the theme pairs it merges.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "memory/memory_error.h"

namespace memory::consolidation {

bool is_denied_slug_consolidation(std::string_view slug);

// ---- scheduling: day stamps ("YYYY-MM-DD", UTC), compared as text ----
std::string utc_today_ymd();
bool consolidation_is_due(const std::filesystem::path& root, std::string_view today);
bool consolidation_is_due(const std::string& today);  // in memory::storage::memory_root()

// The pairs theme de-duplication weighs: two nodes of the same level whose embeddings' dot
// product is at least 0.92, in the order the merges take them (by the first node's position,
// then the second's). Positions index `embeddings` and `levels`, which have the same length.
inline constexpr float kThemeDedupThreshold = 0.92f;
std::vector<std::pair<std::size_t, std::size_t>> theme_dedup_candidates(std::span<const std::vector<float>* const> embeddings,
                                                                        std::span<const std::int64_t> levels);

// ---- the run ----
// With the app's memory root, meetings root and processing queue. A pass that fails is logged and
// fails nothing; the run fails (StoreWriteFailed) when its commit or its stamp cannot be written.
MemoryResult<void> run_consolidation(const std::string& today_ymd);

}  // namespace memory::consolidation
