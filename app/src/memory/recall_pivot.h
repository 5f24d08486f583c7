// The pivot of a question (recall_pivot.cpp): whom or what it is about, a person or topic of the
// memory, a day, or a concept. With recall's log target, which its three files share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sqlite/sqlite.h"
#include "text/text.h"

namespace memory::recall {

inline constexpr std::string_view kRecallTarget = "quorvane::memory::recall";

inline std::string lower(std::string_view s) { return text::to_lower(s); }

enum class PivotKind : std::uint8_t { Name = 0, Date = 1, Concept = 2, Unknown = 3 };
// "name", "date", "concept", "unknown".
std::string_view pivot_kind_text(PivotKind k);

struct Pivot {
  std::optional<std::string> name;
  std::optional<std::string> engram_path;
  float confidence = 0;
  PivotKind kind = PivotKind::Concept;
};

extern const std::vector<std::string_view> DATE_WORDS;
extern const std::vector<std::string_view> DATE_WORDS_ZH;

// Levenshtein distance over characters, capped at limit + 1.
std::size_t unicode_edit_distance(std::string_view a, std::string_view b, std::size_t limit);
// The letters and digits of a name, lower-cased, without what stands between its words.
std::string joined_name(std::string_view name);
// Whether `said` names `name`: holds it (any case), or spells it joined or split ("North Wind"
// for "Northwind").
bool names_variant(std::string_view said, std::string_view name);
Pivot resolve_pivot(std::string_view question, sqlite::Db& db);

}  // namespace memory::recall
