// Recall: a question answered against the whole memory in timed stages. The pivot says what the
// question is about (a person or topic of the memory, a time, or a concept); the coarse filter
// and the ranking narrow the meetings to five; the summary tree finds their best sentences; the
// language model writes themes from them, and the grounding guard keeps only the themes that
// cite the meetings found and repeat their wording. The working memory is the short briefing of
// recent engrams for an anchor date.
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

#include "json/record.h"
#include "memory/raptor.h"
#include "sqlite/sqlite.h"
#include "types/memory_types.h"

namespace memory::recall {

using types::QueryHit;

// ---- records ----

struct RecallCitation {
  std::optional<double> ts_start;
  std::optional<double> ts_end;
  std::string meeting_id;
  std::string excerpt;
  std::string side = "theirs";
  bool operator==(const RecallCitation&) const = default;
};

struct RecallTheme {
  std::string headline;
  std::string body;
  std::vector<RecallCitation> citations;
  bool operator==(const RecallTheme&) const = default;
};

struct DossierCard {
  std::optional<std::string> role_line;
  std::optional<std::string> day_headline;
  std::optional<std::string> stat_line;
  bool operator==(const DossierCard&) const = default;
};

struct Synthesis {
  std::vector<RecallTheme> themes;
  DossierCard card;
  float grounding_rate = 0;
};

using StageLatency = std::pair<std::string, std::uint64_t>;

struct RecallTelemetry {
  std::string pivot_type;
  std::vector<StageLatency> stage_latencies_ms;
  std::uint64_t candidate_count = 0;
  std::uint64_t recall_at_5 = 0;
  float pivot_confidence = 0;
  float grounding_rate = 0;
};

struct RecallResult {
  std::string pivot;
  std::string scope_description;
  std::vector<RecallTheme> themes;
  DossierCard dossier_card;
  std::vector<std::string> fragments;
  std::string synthesis;
  RecallTelemetry telemetry;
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

// An approximate day count (1970-01-01 is 1) of "Y-M-D", for differences only; not validated.
std::optional<std::int64_t> parse_ymd(std::string_view text);
// Levenshtein distance over characters, capped at limit + 1.
std::size_t unicode_edit_distance(std::string_view a, std::string_view b, std::size_t limit);
Pivot resolve_pivot(std::string_view question, sqlite::Db& db);
std::vector<std::string> coarse_filter(const Pivot& pivot, std::string_view question, sqlite::Db& db,
                                       const std::filesystem::path& root);
std::vector<std::string> manifest_ranking(const std::vector<std::string>& candidates, const Pivot& pivot,
                                          std::string_view question, sqlite::Db& db, const std::filesystem::path& root,
                                          std::string_view anchor);

// ---- restricted query and synthesis ----

// At most 10 hits from the tree walk kept to the allowed meetings (all when none are given),
// falling back to keyword search.
std::expected<std::vector<QueryHit>, std::string> raptor_query_restricted(std::string_view question,
                                                                          const std::vector<std::string>& allowed,
                                                                          sqlite::Db& db, const raptor::EmbedFn& embed);

// The JSON text of a model reply: a ```json fence, a fence holding an object, or the first
// object found by scanning; none when there is none. Linear in the reply's length.
std::optional<std::string> extract_json_text(std::string_view reply);
// The themes of a synthesis reply: elements without text headline and body are skipped, and so
// are citations without a text meeting_id; side is always "theirs".
std::vector<RecallTheme> read_recall_themes(const json::Value& themes);
// The 3-character windows of a text, each packed as three 21-bit code points.
std::unordered_set<std::uint64_t> trigram_set(std::string_view text);
std::pair<std::vector<RecallTheme>, float> apply_grounding_guard(std::vector<RecallTheme> themes,
                                                                 std::string_view evidence);
// The excerpt line of one hit in the model's prompt.
std::string excerpt_line(const QueryHit& hit);
std::expected<Synthesis, std::string> synthesize(std::string_view question, const Pivot& pivot,
                                                 const std::vector<QueryHit>& hits, const raptor::LlmFn& llm);

// ---- pipeline ----

std::string build_working_memory(const std::filesystem::path& root, std::string_view anchor);

// How recall reaches the embedder and the language model; each maker runs when its stage
// starts, and its failure ends the recall with its stage's text.
struct RecallDeps {
  // The embedder, trying the pre-warmed server first and then a one-shot child; the error is
  // reported as "recall: embedder fallback also failed".
  std::function<std::expected<raptor::EmbedFn, std::string>()> make_embedder;
  std::function<std::expected<raptor::LlmFn, std::string>()> make_llm;
};
// The makers over the processing sidecar.
RecallDeps sidecar_deps();

std::expected<RecallResult, std::string> recall(std::string_view question, std::string_view anchor);
std::expected<RecallResult, std::string> recall(std::string_view question, std::string_view anchor,
                                                const RecallDeps& deps);

}  // namespace memory::recall

template <>
struct json::Record<memory::recall::RecallCitation> {
  using R = memory::recall::RecallCitation;
  static constexpr std::string_view name = "RecallCitation";
  static constexpr auto fields =
      std::tuple{json::required("meeting_id", &R::meeting_id), json::optional("ts_start", &R::ts_start),
                 json::optional("ts_end", &R::ts_end), json::required("excerpt", &R::excerpt),
                 json::required("side", &R::side)};
};

template <>
struct json::Record<memory::recall::RecallTheme> {
  using R = memory::recall::RecallTheme;
  static constexpr std::string_view name = "RecallTheme";
  static constexpr auto fields = std::tuple{json::required("headline", &R::headline), json::required("body", &R::body),
                                            json::required("citations", &R::citations)};
};

template <>
struct json::Record<memory::recall::DossierCard> {
  using R = memory::recall::DossierCard;
  static constexpr std::string_view name = "DossierCard";
  static constexpr auto fields =
      std::tuple{json::optional("role_line", &R::role_line), json::optional("day_headline", &R::day_headline),
                 json::optional("stat_line", &R::stat_line)};
};

template <>
struct json::Record<memory::recall::RecallTelemetry> {
  using R = memory::recall::RecallTelemetry;
  static constexpr std::string_view name = "RecallTelemetry";
  static constexpr auto fields = std::tuple{
      json::required("pivot_type", &R::pivot_type),       json::required("pivot_confidence", &R::pivot_confidence),
      json::required("candidate_count", &R::candidate_count), json::required("recall_at_5", &R::recall_at_5),
      json::required("grounding_rate", &R::grounding_rate), json::required("stage_latencies_ms", &R::stage_latencies_ms),
  };
};

template <>
struct json::Record<memory::recall::RecallResult> {
  using R = memory::recall::RecallResult;
  static constexpr std::string_view name = "RecallResult";
  static constexpr auto fields = std::tuple{
      json::required("pivot", &R::pivot),
      json::required("scope_description", &R::scope_description),
      json::required("themes", &R::themes),
      json::required("dossier_card", &R::dossier_card),
      json::required("fragments", &R::fragments),
      json::required("synthesis", &R::synthesis),
      json::required("telemetry", &R::telemetry),
  };
};
