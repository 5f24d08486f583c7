// The semantic pass: jots the lexical pass left loose are compared by meaning with the
// sentences of their time window, through two `mordane embed` runs (sentences, then jots).
// Only a clear, strong match places a jot, never on a sentence a lexical anchor holds.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "livenote/anchor.h"

namespace livenote::semantic_anchor {

using anchor::LexicalAnchor;
using transcript::TranscriptTurn;

using Embedding = std::vector<float>;
using SpanKey = std::tuple<std::uint64_t, std::size_t, std::size_t>;  // turn_idx, span start, span end

struct Candidate {
  std::uint64_t turn_idx = 0;
  std::size_t span_start = 0, span_end = 0;
  double time_weight = 0;
};

// Every run of the sidecar is limited to this long, then killed with its group: a hung sidecar
// must not hold a note at placing_ink.
inline constexpr std::chrono::seconds kEmbedLimit{120};

// One vector of 384 numbers per text, in order. Errors begin with "semantic_anchor: ".
std::expected<std::vector<Embedding>, std::string> embed_via_sidecar(const std::filesystem::path& mordane,
                                                                    const std::vector<std::string>& texts,
                                                                    std::string_view mode,
                                                                    std::chrono::milliseconds limit = kEmbedLimit);

std::optional<std::string> turn_span_text(const std::map<std::uint64_t, const TranscriptTurn*>& turns, const SpanKey& key);
std::optional<double> cosine_with_cached_embedding(const std::map<SpanKey, Embedding>& spans, const Embedding& jot,
                                                   const Candidate& c);

// One anchor per jot: the lexical anchors with some loose ones placed. Never fails: any problem
// gives the lexical anchors back unchanged.
std::vector<LexicalAnchor> anchor_loose_jots(const std::vector<types::LiveNoteJot>& jots,
                                             const std::vector<TranscriptTurn>& turns,
                                             const std::vector<LexicalAnchor>& lexical,
                                             const std::filesystem::path& mordane,
                                             std::chrono::milliseconds limit = kEmbedLimit);

}  // namespace livenote::semantic_anchor
