// The consolidation's own parts, for consolidation.cpp and its tests: the day stamps and the log,
// each pass, and the run over folders and a database of its own.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "memory/consolidation.h"
#include "json/value.h"
#include "sqlite/sqlite.h"

namespace memory::consolidation {

// The UTF-8 file stems of the folder's readable entries (any extension); empty when it cannot be
// listed.
std::set<std::string> list_file_stems(const std::filesystem::path& folder);

// ---- scheduling ----
std::string ymd_minus_days(std::string_view ymd, std::uint64_t n);
// The stamp of the last run that reached its stamp step; a file that does not hold a well-formed
// day stamp counts as none, so a damaged file cannot keep the store from ever being due again.
std::optional<std::string> read_consolidation_stamp(const std::filesystem::path& root);
std::expected<void, std::string> write_consolidation_stamp(const std::filesystem::path& root, std::string_view stamp);
std::expected<void, std::string> append_log(const std::filesystem::path& root, std::string_view line);

// ---- what the passes share ----
inline constexpr std::string_view kConsolidationTarget = "quorvane::memory::consolidation";

// One line "<now>  <rest>" appended to log.md; a failure to append is ignored.
void log_line(const std::filesystem::path& root, std::string_view rest);
// The file's bytes, or none when it cannot be read.
std::optional<std::string> read_text(const std::filesystem::path& p);

struct Engram {
  std::filesystem::path file;
  std::string rel;   // "person/ada.md"
  std::string name;  // display name
  json::Value fm;
  std::string body;
};

// The readable engrams of person/ then topic/; anything unreadable or unparsable is skipped.
std::vector<Engram> read_engrams(const std::filesystem::path& root);
// The member's text, or empty when it is missing or no text.
std::string str_member(const json::Value& v, std::string_view key);
// transcript.md of a meeting; a meeting id that is not one path component reads as missing.
std::optional<std::string> read_transcript(const std::filesystem::path& meetings_root, std::string_view id);

// ---- passes ----
std::vector<std::string> extract_json_array_items(std::string_view text);  // compact JSON of each element
std::size_t reconciliation_pass(const std::filesystem::path& root, const std::filesystem::path& meetings_root,
                                sqlite::Db& db, std::string_view today);
std::size_t age_banding_pass(const std::filesystem::path& root, sqlite::Db* db, std::string_view today);
std::size_t lint_pass(const std::filesystem::path& root, sqlite::Db& db);
std::expected<std::size_t, std::string> theme_rollup_pass(sqlite::Db& db);
std::expected<std::size_t, std::string> theme_dedup_pass(sqlite::Db& db);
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
MemoryResult<void> run_consolidation(const RunOptions& options, const std::string& today_ymd);

}  // namespace memory::consolidation
