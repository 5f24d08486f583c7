// The searchable half of brain.db: transcript sentence chunks with their embeddings and their
// full-text entries, keyword search over them, and the summary tree ("RAPTOR" tree) that k-means
// clustering and the language model build over the chunks and that questions walk down.
//
// The embedder and the language model are reached through two plain calls (EmbedFn, LlmFn), so
// the same code runs against the processing sidecar, the stand-ins and in-process doubles.
// Every function works on the caller's connection and thread; nothing is cached between calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sqlite/sqlite.h"
#include "types/memory_types.h"

namespace memory::raptor {

using Vector = std::vector<float>;
// The embeddings of the texts, in order (possibly fewer than asked for); the error is the
// embedder's display text.
using EmbedFn = std::function<std::expected<std::vector<Vector>, std::string>(const std::vector<std::string>& texts)>;
// One language-model task (compact JSON) to the sidecar's reply text; the error is the client's
// display text, its variant name first ("TransportError: …").
using LlmFn = std::function<std::expected<std::string, std::string>(const std::string& task)>;
// Many tasks at once: one reply (or error, as LlmFn gives it) per task, in order.
using LlmBatchFn = std::function<std::vector<std::expected<std::string, std::string>>(const std::vector<std::string>& tasks)>;
// The wait between summarisation attempts; tests pass a fake clock.
using SleepFn = std::function<void(std::chrono::seconds)>;
void real_sleep(std::chrono::seconds s);

inline constexpr std::size_t kEmbeddingDim = 384;

// ---- column forms ----

// The floats in order, 4 little-endian bytes each, no header.
std::vector<std::uint8_t> floats_to_blob(std::span<const float> v);
// A blob whose length is not a multiple of 4 decodes to an empty vector.
Vector blob_to_floats(std::span<const std::uint8_t> blob);
// The dot product over the shorter of the two vectors, summed as dot::product sums.
float dot(std::span<const float> a, std::span<const float> b);
// A compact JSON array of strings ("[]" should the list not serialise).
std::string string_list_json(const std::vector<std::string>& items);
// The strings of a JSON array text; anything unparsable (or none) gives an empty list, and
// elements that are not strings are left out.
std::vector<std::string> parse_string_list(std::optional<std::string_view> text);

// ---- sentence index ----

struct SentenceChunk {
  std::string id{};
  std::string meeting_id{};
  std::string text{};
  std::vector<std::string> entity_refs{};
  std::optional<std::string> speaker_id{};
  double ts_start = 0;
  double ts_end = 0;
  bool operator==(const SentenceChunk&) const = default;
};

struct RaptorCandidate {
  std::string id;
  std::string meeting_id;
  std::string text;
  std::vector<std::string> entity_refs;
  std::optional<std::string> speaker_id;
  double ts_start = 0;
  double ts_end = 0;
  float score = 0;
};

// One row as the tree build reads it.
struct SentenceRow {
  std::string id;
  std::string text;
  Vector embedding;
};

// Canonical name and its aliases, in entity_index order.
using EntityLookup = std::vector<std::pair<std::string, std::vector<std::string>>>;

extern const std::vector<std::string_view> STOPWORDS;  // 107 English words keyword search ignores

// The spoken words of a transcript text: HTML comments (the speaker-id markers "<!--sid:…-->")
// taken out and the rest trimmed; empty when nothing else is there.
std::string spoken_text(std::string_view text);
// A turn line's speaker label as a display name: "**Ana Lima**" reads "Ana Lima".
std::string plain_speaker(std::string_view label);

// The transcript cut into chunks of up to three sentences; never fails. Headings ("# Transcript")
// are no speech, the speaker-id markers are no words, and a speaker is stored by its name.
std::vector<SentenceChunk> sentence_chunk(std::string_view transcript, std::string_view meeting_id,
                                          double duration_seconds);
// The canonical names whose name or an alias occurs (lower-cased, as a plain substring) in the text.
std::vector<std::string> scan_entity_refs(std::string_view text, const EntityLookup& lookup);
std::expected<EntityLookup, std::string> load_entity_lookup(sqlite::Db& db);
// Tags, embeds (one call, before the transaction) and stores the chunks with their full-text
// entries in one transaction (the caller's, when one is open); a replaced row's old full-text
// entry is deleted first. Answers the number of chunks passed in.
std::expected<std::size_t, std::string> insert_sentence_chunks(sqlite::Db& db, std::vector<SentenceChunk>& chunks,
                                                               const EmbedFn& embed);
// Deletes a meeting's sentence rows and, first, their full-text entries (the full-text table
// keeps only an index of sentence_index's text, so it must be told the old values).
std::expected<void, std::string> delete_meeting_sentences(sqlite::Db& db, std::string_view meeting_id);
// Rebuilds the full-text index from sentence_index as a whole (end of a full rebuild).
std::expected<void, std::string> rebuild_fts(sqlite::Db& db);
std::expected<std::vector<SentenceRow>, std::string> load_all_sentence_chunks(sqlite::Db& db);
// The FTS5 match expression of a query: its alphanumeric terms in double quotes, OR-joined when
// any is not a stop word, else all of them required; empty when no term is 2 bytes long.
std::string fts5_match_expression(std::string_view query);
// At most 10 keyword hits, score 0.0, in the database's order.
std::expected<std::vector<RaptorCandidate>, std::string> fts5_search(sqlite::Db& db, std::string_view query);

// ---- summary tree ----

struct RaptorNode {
  std::string id;
  std::string summary;
  Vector embedding;
  std::vector<std::string> child_ids;
  std::optional<std::string> parent_id;
  std::int64_t level = 1;
};

// 1 below 9 items, else min(ceil(n / 8), n / 2).
std::size_t cluster_count(std::size_t n);
// Deterministic k-means over unit vectors by dot product (farthest-point start, at most 20
// rounds); the cluster of each vector in input order. Vectors are taken by reference.
std::vector<std::size_t> kmeans(std::span<const Vector* const> vectors, std::size_t k);
std::vector<std::size_t> kmeans(const std::vector<Vector>& vectors, std::size_t k);
// kmeans's clustering of one set (no groups) with every pass comparing every vector with every
// centroid. kmeans skips the comparisons its bounds show cannot change a vector's cluster and
// must reach the very same clusters; exposed for the tests and the benchmark.
std::vector<std::size_t> kmeans_plain(std::span<const Vector* const> vectors, std::size_t k);
// kmeans's farthest-point start: the index of the vector each of the first k centroids copies,
// vector 0 first (every vector taken at the width of the first). The plain form compares every
// vector with every new centroid; the other reaches the same picks comparing blocks of vectors
// only while one of them could be the farthest. Both exposed for the tests and the benchmark.
std::vector<std::size_t> farthest_point_picks(std::span<const Vector* const> vectors, std::size_t k);
std::vector<std::size_t> farthest_point_picks_plain(std::span<const Vector* const> vectors, std::size_t k);
// The best (largest dot product, ties to the higher centroid) centroid of every vector: the
// assignment step of kmeans, exposed for the benchmark.
void assign_nearest(std::span<const Vector* const> vectors, const std::vector<float>& centroids, std::size_t k,
                    std::size_t dim, std::vector<std::size_t>& out);
// Every pair (i, j), i < j, of the vectors whose dot product is at least `threshold`, ordered by
// i, then j. Blocked through the same kernels as the assignment, so a scan of all pairs of a
// level costs a fraction of one dot product per pair; vectors of unequal length fall back to dot().
std::vector<std::pair<std::size_t, std::size_t>> pairs_at_least(std::span<const Vector* const> vectors, float threshold);
std::expected<std::string, std::string> summarize_cluster(const std::vector<std::string>& texts, const LlmFn& llm,
                                                          const SleepFn& sleep = real_sleep);
std::expected<std::vector<RaptorNode>, std::string> cluster_and_summarize(const std::vector<SentenceRow>& rows,
                                                                          const LlmFn& llm, const EmbedFn& embed,
                                                                          const SleepFn& sleep = real_sleep);
std::expected<std::vector<RaptorNode>, std::string> cluster_and_summarize_raptor(const std::vector<RaptorNode>& nodes,
                                                                                 std::int64_t level, const LlmFn& llm,
                                                                                 const EmbedFn& embed,
                                                                                 const SleepFn& sleep = real_sleep);
void link_parents(std::vector<RaptorNode>& children, const std::vector<RaptorNode>& parents);
// Replaces raptor_nodes with the nodes in one transaction.
std::expected<void, std::string> write_raptor_nodes(sqlite::Db& db, const std::vector<RaptorNode>& nodes);
// The whole tree rebuilt from sentence_index; the number of nodes written. Nothing is written
// unless every summary and embedding was made.
std::expected<std::size_t, std::string> raptor_rebuild(sqlite::Db& db, const EmbedFn& embed, const LlmFn& llm,
                                                       const SleepFn& sleep = real_sleep);

// How far a tree build is: the themes of `level` summarised so far, of about `total`.
struct TreeProgress {
  std::int64_t level = 1;
  std::size_t done = 0;
  std::size_t total = 0;
};
struct TreeBuild {
  EmbedFn embed;
  LlmFn llm;                 // one task; the retries go through it
  LlmBatchFn llm_many;       // many summaries to a call when set, else `llm` one at a time
  SleepFn sleep = real_sleep;
  std::function<void(const TreeProgress&)> progress;  // after each batch of themes, when set
  // A level of this many vectors or fewer is clustered at once (768 MiB of vectors at most).
  std::size_t held_vectors = 524288;
  std::size_t group_size = 4096;      // the size of a group of a larger level
};
// The same tree, built with bounded memory: the vectors are read from brain.db as each stage
// needs them, and a level's made themes wait in a temporary table of this connection (never in
// raptor_nodes) until the whole tree exists. Up to `held_vectors` vectors a level are clustered
// all at once, as `kmeans` does (the same tree as ever, about 13,000 meetings' sentences); a
// larger level is first parted into groups of about 4,096 by k-means over an even sample of its
// vectors, each vector then going to its nearest group, and every group is clustered on its own.
std::expected<std::size_t, std::string> raptor_rebuild(sqlite::Db& db, const TreeBuild& build);

// ---- tree query ----

// At most 20 sentences under the two best themes of each level, best first.
std::expected<std::vector<RaptorCandidate>, std::string> raptor_query(sqlite::Db& db, std::span<const float> question);
types::QueryHit candidate_to_query_hit_pub(const RaptorCandidate& c);
// The candidates as search hits: spoken text and plain speaker names (rows indexed before the
// transcript's markup was left out read the same), and a row with no spoken word is no hit.
// Every sentence of the given meetings (at most 500 of them), each scored by its dot product
// with `question`, in the database's order; a row that cannot be read is skipped.
std::expected<std::vector<RaptorCandidate>, std::string> meeting_sentences(sqlite::Db& db,
                                                                           const std::vector<std::string>& meeting_ids,
                                                                           std::span<const float> question);
std::vector<types::QueryHit> spoken_hits(const std::vector<RaptorCandidate>& candidates, std::size_t limit);

}  // namespace memory::raptor
