// The passes of the nightly consolidation (consolidation_passes.cpp), and the page, log and
// transcript readers they share with its run (consolidation.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/value.h"
#include "sqlite/sqlite.h"

namespace memory::consolidation {

// ---- what the run and its passes share (consolidation.cpp) ----
inline constexpr std::string_view kConsolidationTarget = "quorvane::memory::consolidation";

// The UTF-8 file stems of the folder's readable entries (any extension); empty when it cannot be
// listed.
std::set<std::string> list_file_stems(const std::filesystem::path& folder);

std::string ymd_minus_days(std::string_view ymd, std::uint64_t n);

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

}  // namespace memory::consolidation
