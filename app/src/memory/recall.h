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
#include <utility>
#include <vector>

#include "json/record.h"
#include "memory/memory_error.h"
#include "memory/raptor.h"
#include "memory/sentence_index.h"
#include "sqlite/sqlite.h"
#include "types/memory_types.h"

namespace memory::recall {

using types::QueryHit;

// ---- records ----

// The theme and citation records are the memory's own (types/memory_types.h), read from the
// reply by memory::readers.
using types::RecallCitation;
using types::RecallTheme;

struct DossierCard {
  std::optional<std::string> role_line;
  std::optional<std::string> day_headline;
  std::optional<std::string> stat_line;
  bool operator==(const DossierCard&) const = default;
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

// ---- dates ----

// An approximate day count (1970-01-01 is 1) of "Y-M-D", for differences only; not validated.
std::optional<std::int64_t> parse_ymd(std::string_view text);

// ---- restricted query ----

// At most 10 hits from the tree walk kept to the allowed meetings (all when none are given),
// falling back to keyword search.
MemoryResult<std::vector<QueryHit>> raptor_query_restricted(std::string_view question, const std::vector<std::string>& allowed,
                                                            sqlite::Db& db, const raptor::EmbedFn& embed);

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

// Fails with NotFound when brain.db is not there yet, IndexFailed when it cannot be opened or
// read, EmbedderUnavailable/EmbedderFailed and EngineUnavailable/EngineFailed by stage.
MemoryResult<RecallResult> recall(std::string_view question, std::string_view anchor);
MemoryResult<RecallResult> recall(std::string_view question, std::string_view anchor, const RecallDeps& deps);

}  // namespace memory::recall

template <>
struct json::Record<memory::types::RecallCitation> {
  using R = memory::types::RecallCitation;
  static constexpr std::string_view name = "RecallCitation";
  static constexpr auto fields =
      std::tuple{json::required("meeting_id", &R::meeting_id), json::optional("ts_start", &R::ts_start),
                 json::optional("ts_end", &R::ts_end), json::required("excerpt", &R::excerpt),
                 json::required("side", &R::side)};
};

template <>
struct json::Record<memory::types::RecallTheme> {
  using R = memory::types::RecallTheme;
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
