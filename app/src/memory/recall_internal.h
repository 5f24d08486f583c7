// Recall's own stages, for recall.cpp and its tests: the coarse filter and the ranking (the pivot
// and the synthesis have headers of their own).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "memory/raptor.h"
#include "memory/recall.h"
#include "memory/recall_pivot.h"
#include "memory/recall_synthesis.h"
#include "memory/sentence_index.h"
#include "sqlite/sqlite.h"
#include "text/text.h"

namespace memory::recall {

// ---- ranking ----

std::vector<std::string> coarse_filter(const Pivot& pivot, std::string_view question, sqlite::Db& db,
                                       const std::filesystem::path& root);
std::vector<std::string> manifest_ranking(const std::vector<std::string>& candidates, const Pivot& pivot,
                                          std::string_view question, sqlite::Db& db, const std::filesystem::path& root,
                                          std::string_view anchor);

}  // namespace memory::recall
