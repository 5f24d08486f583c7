// The consolidation's own parts, for consolidation.cpp and its tests: the day stamps and the log,
// and the run over folders and a database of its own (its passes: consolidation_passes.h).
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
#include "memory/consolidation_passes.h"
#include "json/value.h"
#include "sqlite/sqlite.h"

namespace memory::consolidation {

// ---- scheduling ----
// The stamp of the last run that reached its stamp step; a file that does not hold a well-formed
// day stamp counts as none, so a damaged file cannot keep the store from ever being due again.
std::optional<std::string> read_consolidation_stamp(const std::filesystem::path& root);
std::expected<void, std::string> write_consolidation_stamp(const std::filesystem::path& root, std::string_view stamp);
std::expected<void, std::string> append_log(const std::filesystem::path& root, std::string_view line);

// ---- the run ----
struct RunOptions {
  std::filesystem::path memory_root;
  std::filesystem::path meetings_root;
  std::filesystem::path brain_db;  // empty: brain.db in the memory root
  std::function<bool()> pipeline_busy;
};
MemoryResult<void> run_consolidation(const RunOptions& options, const std::string& today_ymd);

}  // namespace memory::consolidation
