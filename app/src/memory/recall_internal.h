// Recall's own stages, for recall.cpp and its tests: the pivot, the coarse filter and the
// ranking, and the synthesis with its grounding guard.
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
#include "memory/sentence_index.h"
#include "sqlite/sqlite.h"
#include "text/text.h"

namespace memory::recall {

inline constexpr std::string_view kRecallTarget = "quorvane::memory::recall";

inline std::string lower(std::string_view s) { return text::to_lower(s); }

// ---- records ----

struct Synthesis {
  std::vector<RecallTheme> themes;
  DossierCard card;
  float grounding_rate = 0;
};

enum class PivotKind : std::uint8_t { Name = 0, Date = 1, Concept = 2, Unknown = 3 };
// "name", "date", "concept", "unknown".
std::string_view pivot_kind_text(PivotKind k);

struct Pivot {
  std::optional<std::string> name;
  std::optional<std::string> engram_path;
  float confidence = 0;
  PivotKind kind = PivotKind::Concept;
};

// ---- pivot and ranking ----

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
std::vector<std::string> coarse_filter(const Pivot& pivot, std::string_view question, sqlite::Db& db,
                                       const std::filesystem::path& root);
std::vector<std::string> manifest_ranking(const std::vector<std::string>& candidates, const Pivot& pivot,
                                          std::string_view question, sqlite::Db& db, const std::filesystem::path& root,
                                          std::string_view anchor);

// ---- synthesis ----

// The JSON text of a model reply: a ```json fence, a fence holding an object, or the first
// object found by scanning; none when there is none. Linear in the reply's length.
std::optional<std::string> extract_json_text(std::string_view reply);
// The 3-character windows of a text, each packed as three 21-bit code points.
std::unordered_set<std::uint64_t> trigram_set(std::string_view text);
std::pair<std::vector<RecallTheme>, float> apply_grounding_guard(std::vector<RecallTheme> themes,
                                                                 std::string_view evidence);
// The excerpt line of one hit in the model's prompt.
std::string excerpt_line(const QueryHit& hit);
// `anchor`, the day asked on, goes into the prompt when it is given.
MemoryResult<Synthesis> synthesize(std::string_view question, const Pivot& pivot, const std::vector<QueryHit>& hits,
                                   const raptor::LlmFn& llm, std::string_view anchor = {});

}  // namespace memory::recall
