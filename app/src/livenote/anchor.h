// Lexical anchoring of jots to transcript sentences: the tokenizer (words, numbers, CJK
// bigrams), the sentence spans of a turn, the time weight of a turn for a jot and the greedy
// assignment of the best-scoring sentences. Pure computation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "livenote/transcript.h"
#include "types/live_note.h"

namespace livenote::anchor {

using transcript::TranscriptTurn;

struct WeightedToken {
  std::string text;  // "w:", "num:" or "cj:" and the token
  double weight = 0;
  bool operator==(const WeightedToken&) const = default;
};

using Span = std::pair<std::size_t, std::size_t>;  // byte range [start, end) of a turn's text

struct ScoredTriple {
  std::uint64_t jot_idx = 0;
  std::uint64_t turn_idx = 0;
  std::size_t span_start = 0;
  std::size_t span_end = 0;
  double score = 0;
};

struct LexicalAnchor {
  bool loose = true;
  std::uint64_t turn_idx = 0;
  Span span{0, 0};  // meaningful only when not loose
  bool operator==(const LexicalAnchor&) const = default;
};

std::vector<WeightedToken> tokenize(std::string_view text);
std::vector<Span> split_spans(const TranscriptTurn& turn);
// The part of a span's text shown for a jot: without trailing terminators and white space, and
// cut to about the last 45 characters at a clause or word boundary.
Span display_span(std::string_view span_text);

// The jot's window [max(0, t-45 s), max(0, t-3 s)): whether the turn overlaps it, and its weight.
bool is_candidate(std::uint64_t t_ms, const TranscriptTurn& turn);
double time_weight(std::uint64_t t_ms, const TranscriptTurn& turn);

// Score highest first; ties by jot_idx, turn_idx, span_start ascending (stable).
void sort_triples(std::vector<ScoredTriple>& triples);

std::vector<LexicalAnchor> compute_lexical(const std::vector<types::LiveNoteJot>& jots,
                                           const std::vector<TranscriptTurn>& turns);

}  // namespace livenote::anchor
