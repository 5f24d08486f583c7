// The generic-label rule shared by the whole memory: speaker placeholders such as speaker-2,
// "host" or "unknown" are voices, not people, and never become person pages.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <vector>
#include <set>
#include <string>
#include <string_view>

namespace memory::consolidation {

bool is_denied_slug_consolidation(std::string_view slug);

// The UTF-8 file stems of the folder's readable entries (any extension); empty when it cannot be
// listed.
std::set<std::string> list_file_stems(const std::filesystem::path& folder);

}  // namespace memory::consolidation

#include <expected>
#include <optional>
#include <span>
#include <utility>

#include "sqlite/sqlite.h"

namespace memory::consolidation {

// ---- scheduling: day stamps ("YYYY-MM-DD", UTC), compared as text ----
std::string utc_today_ymd();
std::string ymd_minus_days(std::string_view ymd, std::uint64_t n);
// The stamp of the last run that reached its stamp step; a file that does not hold a well-formed
// day stamp counts as none, so a damaged file cannot keep the store from ever being due again.
std::optional<std::string> read_consolidation_stamp(const std::filesystem::path& root);
std::expected<void, std::string> write_consolidation_stamp(const std::filesystem::path& root, std::string_view stamp);
std::expected<void, std::string> append_log(const std::filesystem::path& root, std::string_view line);
bool consolidation_is_due(const std::filesystem::path& root, std::string_view today);
bool consolidation_is_due(const std::string& today);  // in memory::storage::memory_root()

// ---- passes ----
std::vector<std::string> extract_json_array_items(std::string_view text);  // compact JSON of each element
std::size_t reconciliation_pass(const std::filesystem::path& root, const std::filesystem::path& meetings_root,
                                sqlite::Db& db, std::string_view today);
std::size_t age_banding_pass(const std::filesystem::path& root, sqlite::Db* db, std::string_view today);
std::size_t lint_pass(const std::filesystem::path& root, sqlite::Db& db);
std::expected<std::size_t, std::string> theme_rollup_pass(sqlite::Db& db);
std::expected<std::size_t, std::string> theme_dedup_pass(sqlite::Db& db);
// The pairs theme de-duplication weighs: two nodes of the same level whose embeddings' dot
// product is at least 0.92, in the order the merges take them (by the first node's position,
// then the second's). Positions index `embeddings` and `levels`, which have the same length.
inline constexpr float kThemeDedupThreshold = 0.92f;
std::vector<std::pair<std::size_t, std::size_t>> theme_dedup_candidates(std::span<const std::vector<float>* const> embeddings,
                                                                        std::span<const std::int64_t> levels);
// Pages moved to _retired; `moved` receives (from, to) of every move, so a caller can undo them.
std::expected<std::size_t, std::string> cleanup_generic_empty_person_scaffolds(
    const std::filesystem::path& root, std::vector<std::pair<std::filesystem::path, std::filesystem::path>>* moved = nullptr);

// ---- the run ----
struct RunOptions {
  std::filesystem::path memory_root;
  std::filesystem::path meetings_root;
  std::filesystem::path brain_db;  // empty: brain.db in the memory root
  std::function<bool()> pipeline_busy;
};
std::expected<void, std::string> run_consolidation(const RunOptions& options, const std::string& today_ymd);
// With the app's memory root, meetings root and processing queue.
std::expected<void, std::string> run_consolidation(const std::string& today_ymd);

}  // namespace memory::consolidation
