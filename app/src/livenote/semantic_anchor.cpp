/*
 * Gives jots that word matching left loose a second chance, by comparing meaning through
 * embeddings from the mordane process. anchor_loose_jots drives it: it gathers the sentences near
 * each loose jot in time, embeds sentences and jots in two calls, and keeps a match that is both
 * close and clearly ahead of the next. A failed or incomplete embedding call returns the lexical
 * anchors unchanged. Anchors that are already placed are not moved, and their sentences are not
 * given to another jot.
 */
#include "livenote/semantic_anchor.h"

#include <algorithm>
#include <cmath>
#include <set>

#include <fmt/format.h>

#include "json/reader.h"
#include "json/value.h"
#include "json/writer.h"
#include "proc/proc.h"
#include "pipeline/sidecars.h"
#include "text/text.h"

namespace livenote::semantic_anchor {
namespace {

// A reply with a row of any other length is rejected whole.
constexpr std::size_t kDim = 384;
// Both the lowest cosine accepted and the zero point of the strength scale, so a match exactly at
// this value scores 0 and is dropped by kMinScore.
constexpr double kMinCosine = 0.84;
constexpr double kMinMargin = 0.03;
// Applies to strength times time weight. At a time weight of 1 the cosine must reach 0.84 + 0.12 *
// 0.16 = 0.8592.
constexpr double kMinScore = 0.12;

}  // namespace

// Sends all texts in one request and returns the rows in the order of the reply. One bad row fails
// the whole call, but the number of rows is not compared with the number of texts: callers pair
// them by position and must check that themselves.
std::expected<std::vector<Embedding>, std::string> embed_via_sidecar(const std::filesystem::path& mordane,
                                                                    const std::vector<std::string>& texts,
                                                                    std::string_view mode, std::chrono::milliseconds limit) {
  using R = std::expected<std::vector<Embedding>, std::string>;
  if (texts.empty()) return R(std::unexpect, "semantic_anchor: embed call with zero texts");
  json::Value req = json::Value::object();
  json::Value arr = json::Value::array();
  // Invalid UTF-8 is replaced rather than refused, so one damaged text cannot spoil the JSON
  // request for the others.
  for (const auto& t : texts) arr.push(json::Value(text::lossy_utf8(t)));
  req.set("texts", std::move(arr));
  req.set("mode", json::Value(mode));
  auto run = ::storage::sidecars::run_mordane({.args = {"embed"}, .input = json::write(req), .limit = limit, .program = mordane});
  if (!run) return R(std::unexpect, "semantic_anchor: spawn mordane embed: " + run.error().text);
  // Checked before parsing, because the output of a run that was stopped may be incomplete.
  if (run->timed_out) return R(std::unexpect, fmt::format("semantic_anchor: wait: mordane embed timed out after {} ms", limit.count()));
  auto doc = json::parse(text::lossy_utf8(run->out));
  if (!doc) return R(std::unexpect, "semantic_anchor: parse JSON: " + doc.error().text());
  if (doc->is_object()) {
    if (const auto* e = doc->find("error"); e && e->is_string())
      return R(std::unexpect, "semantic_anchor: mordane embed error: " + e->as_string());
  }
  // A reply that is valid JSON but not an object ends in the same error as one without the array.
  const json::Value* rows = doc->is_object() ? doc->find("embeddings") : nullptr;
  if (!rows || !rows->is_array()) return R(std::unexpect, "semantic_anchor: missing embeddings array");
  std::vector<Embedding> out;
  out.reserve(rows->as_array().size());
  for (const auto& row : rows->as_array()) {
    if (!row.is_array()) return R(std::unexpect, "semantic_anchor: embedding row not an array");
    if (row.as_array().size() != kDim)
      return R(std::unexpect, fmt::format("semantic_anchor: expected {}-dim vector, got {} dims", kDim, row.as_array().size()));
    Embedding v;
    v.reserve(kDim);
    for (const auto& x : row.as_array()) {
      if (!x.is_number()) return R(std::unexpect, "semantic_anchor: embedding element not a number");
      v.push_back(static_cast<float>(x.number()));
    }
    out.push_back(std::move(v));
  }
  return out;
}

// Offsets are bytes into the turn's text. An unknown turn, a reversed range or an end past the
// text gives none, so substr is never called out of range.
std::optional<std::string> turn_span_text(const std::map<std::uint64_t, const TranscriptTurn*>& turns, const SpanKey& key) {
  auto it = turns.find(std::get<0>(key));
  if (it == turns.end()) return std::nullopt;
  const std::string& t = it->second->text;
  const std::size_t b = std::get<1>(key), e = std::get<2>(key);
  if (b > e || e > t.size()) return std::nullopt;
  return t.substr(b, e - b);
}

// None means there is nothing to compare: the span has no vector, or the lengths differ. The
// vectors need not be normalised: (3,4) and (4,3) give 24 / (5 * 5) = 0.96.
std::optional<double> cosine_with_cached_embedding(const std::map<SpanKey, Embedding>& spans, const Embedding& jot,
                                                   const Candidate& c) {
  auto it = spans.find({c.turn_idx, c.span_start, c.span_end});
  if (it == spans.end() || it->second.size() != jot.size()) return std::nullopt;
  double dot = 0, na = 0, nb = 0;
  for (std::size_t i = 0; i < jot.size(); ++i) {
    dot += static_cast<double>(jot[i]) * it->second[i];
    na += static_cast<double>(jot[i]) * jot[i];
    nb += static_cast<double>(it->second[i]) * it->second[i];
  }
  // A zero vector has no direction: it matches nothing (0/0 would be NaN).
  if (na == 0 || nb == 0) return 0.0;
  return dot / (std::sqrt(na) * std::sqrt(nb));
}

std::vector<LexicalAnchor> anchor_loose_jots(const std::vector<types::LiveNoteJot>& jots,
                                             const std::vector<TranscriptTurn>& turns,
                                             const std::vector<LexicalAnchor>& lexical,
                                             const std::filesystem::path& mordane, std::chrono::milliseconds limit) {
  // lexical[j] must belong to jots[j], so lists of different length are handed back untouched.
  // With no loose jot, no process is started.
  if (lexical.size() != jots.size() || std::none_of(lexical.begin(), lexical.end(), [](const auto& a) { return a.loose; }))
    return lexical;
  // Holds pointers into `turns`, which must outlive it. If an index occurs twice, the first turn
  // is kept.
  std::map<std::uint64_t, const TranscriptTurn*> by_idx;
  for (const auto& t : turns) by_idx.emplace(t.turn_idx, &t);

  // Sentences that hold a lexical anchor: the first span of its turn that contains it.
  std::set<std::pair<std::uint64_t, std::size_t>> reserved;
  for (const auto& a : lexical) {
    if (a.loose) continue;
    auto it = by_idx.find(a.turn_idx);
    if (it == by_idx.end()) continue;
    for (const auto& sp : anchor::split_spans(*it->second))
      if (sp.first <= a.span.first && sp.second >= a.span.second) {
        // The start is enough to name a sentence, because these starts and those of the candidates
        // below both come from split_spans.
        reserved.insert({a.turn_idx, sp.first});
        break;
      }
  }

  std::vector<std::size_t> loose;
  std::map<std::size_t, std::vector<Candidate>> candidates;
  std::vector<SpanKey> keys;
  std::set<SpanKey> seen;
  for (std::size_t j = 0; j < jots.size(); ++j) {
    if (!lexical[j].loose) continue;
    loose.push_back(j);
    for (const auto& t : turns) {
      if (!anchor::is_candidate(jots[j].t_ms, t)) continue;
      const double w = anchor::time_weight(jots[j].t_ms, t);
      for (const auto& sp : anchor::split_spans(t)) {
        candidates[j].push_back({t.turn_idx, sp.first, sp.second, w});
        SpanKey k{t.turn_idx, sp.first, sp.second};
        // A sentence near several jots is a candidate for each of them but is embedded once. The
        // position in `keys` later pairs it with its vector.
        if (seen.insert(k).second) keys.push_back(k);
      }
    }
  }
  if (keys.empty()) return lexical;
  std::vector<std::string> span_texts;
  for (const auto& k : keys) {
    auto t = turn_span_text(by_idx, k);
    if (!t) return lexical;
    span_texts.push_back(std::move(*t));
  }
  // Sentences are embedded as "passage" and jots as "query"; the two calls must keep these modes
  // apart.
  auto span_vecs = embed_via_sidecar(mordane, span_texts, "passage", limit);
  if (!span_vecs || span_vecs->size() != keys.size()) return lexical;
  std::vector<std::string> jot_texts;
  for (auto j : loose) jot_texts.push_back(jots[j].text);
  auto jot_vecs = embed_via_sidecar(mordane, jot_texts, "query", limit);
  if (!jot_vecs || jot_vecs->size() != loose.size()) return lexical;

  std::map<SpanKey, Embedding> span_cache;
  for (std::size_t i = 0; i < keys.size(); ++i) span_cache.emplace(keys[i], std::move((*span_vecs)[i]));
  std::map<std::size_t, Embedding> jot_cache;
  for (std::size_t i = 0; i < loose.size(); ++i) jot_cache.emplace(loose[i], std::move((*jot_vecs)[i]));

  std::vector<anchor::ScoredTriple> triples;
  for (auto j : loose) {
    auto cands = candidates.find(j);
    auto vec = jot_cache.find(j);
    if (cands == candidates.end() || vec == jot_cache.end()) continue;
    std::vector<std::pair<double, const Candidate*>> strong;
    for (const auto& c : cands->second) {
      auto cos = cosine_with_cached_embedding(span_cache, vec->second, c);
      if (cos && *cos >= kMinCosine) strong.push_back({*cos, &c});
    }
    if (strong.empty()) continue;
    std::stable_sort(strong.begin(), strong.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    // With 0.91 and 0.89 the lead is 0.02 and the jot stays loose; with 0.91 and 0.87 it is 0.04
    // and the first is taken.
    if (strong.size() >= 2 && strong[0].first - strong[1].first < kMinMargin) continue;  // ambiguous
    // Stretches the range from 0.84 to 1 over 0 to 1. A cosine of 0.92 has strength 0.5; a time
    // weight of 0.5 makes the score 0.25, which is kept, while 0.2 makes it 0.1, which is dropped.
    const double strength = std::clamp((strong[0].first - kMinCosine) / (1 - kMinCosine), 0.0, 1.0);
    const double score = strength * strong[0].second->time_weight;
    if (score >= kMinScore)
      triples.push_back({j, strong[0].second->turn_idx, strong[0].second->span_start, strong[0].second->span_end, score});
  }
  // The order decides who gets a sentence that two jots want. Each jot has one triple at most, so
  // the loser stays loose instead of taking its second choice.
  anchor::sort_triples(triples);
  std::vector<LexicalAnchor> out = lexical;
  std::set<std::pair<std::uint64_t, std::size_t>> given;
  for (const auto& tr : triples) {
    const std::pair key{tr.turn_idx, tr.span_start};
    if (reserved.contains(key) || given.contains(key)) continue;
    given.insert(key);
    auto text = turn_span_text(by_idx, {tr.turn_idx, tr.span_start, tr.span_end});
    if (!text) continue;
    const auto d = anchor::display_span(*text);
    // display_span counts from the start of the sentence, so its offsets are moved to the turn's:
    // in a sentence at 40, (3, 18) becomes (43, 58).
    out[tr.jot_idx] = LexicalAnchor{false, tr.turn_idx, {tr.span_start + d.first, tr.span_start + d.second}};
  }
  return out;
}

}  // namespace livenote::semantic_anchor
