// The searchable sentences of brain.db: transcript sentence chunks with their embeddings, the
// people and topics they name, and their full-text entries; keyword search over them, the
// sentences of given meetings, and the candidates as search hits.
//
// The embedder is reached through a plain call (EmbedFn), so the same code runs against the
// processing sidecar, the stand-ins and in-process doubles. Every function works on the caller's
// connection and thread; nothing is cached between calls.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "memory/kmeans.h"
#include "memory/memory_error.h"
#include "sqlite/sqlite.h"
#include "types/memory_types.h"

namespace memory::raptor {

// The embeddings of the texts, in order (possibly fewer than asked for); the error is the
// embedder's display text.
using EmbedFn = std::function<std::expected<std::vector<Vector>, std::string>(const std::vector<std::string>& texts)>;

inline constexpr std::size_t kEmbeddingDim = 384;

// ---- column forms ----

// The floats in order, 4 little-endian bytes each, no header.
std::vector<std::uint8_t> floats_to_blob(std::span<const float> v);
// A blob whose length is not a multiple of 4 decodes to an empty vector.
Vector blob_to_floats(std::span<const std::uint8_t> blob);
// A compact JSON array of strings ("[]" should the list not serialise).
std::string string_list_json(const std::vector<std::string>& items);
// The strings of a JSON array text; anything unparsable (or none) gives an empty list, and
// elements that are not strings are left out.
std::vector<std::string> parse_string_list(std::optional<std::string_view> text);
// The similarity of the question and a stored blob (its bytes copied as they are, no decoding); a
// blob whose length is not a multiple of 4 is an empty vector and scores 0.
float dot_with_blob(std::span<const float> q, const void* blob, std::size_t bytes);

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
MemoryResult<EntityLookup> load_entity_lookup(sqlite::Db& db);
// Tags, embeds (one call, before the transaction) and stores the chunks with their full-text
// entries in one transaction (the caller's, when one is open); a replaced row's old full-text
// entry is deleted first. Answers the number of chunks passed in.
MemoryResult<std::size_t> insert_sentence_chunks(sqlite::Db& db, std::vector<SentenceChunk>& chunks,
                                                               const EmbedFn& embed);
// Deletes a meeting's sentence rows and, first, their full-text entries (the full-text table
// keeps only an index of sentence_index's text, so it must be told the old values).
MemoryResult<void> delete_meeting_sentences(sqlite::Db& db, std::string_view meeting_id);
// Rebuilds the full-text index from sentence_index as a whole (end of a full rebuild).
MemoryResult<void> rebuild_fts(sqlite::Db& db);
MemoryResult<std::vector<SentenceRow>> load_all_sentence_chunks(sqlite::Db& db);
// The FTS5 match expression of a query: its alphanumeric terms in double quotes, OR-joined when
// any is not a stop word, else all of them required; empty when no term is 2 bytes long.
std::string fts5_match_expression(std::string_view query);
// At most 10 keyword hits, score 0.0, in the database's order.
MemoryResult<std::vector<RaptorCandidate>> fts5_search(sqlite::Db& db, std::string_view query);

types::QueryHit candidate_to_query_hit_pub(const RaptorCandidate& c);
// The candidates as search hits: spoken text and plain speaker names (rows indexed before the
// transcript's markup was left out read the same), and a row with no spoken word is no hit.
// Every sentence of the given meetings (at most 500 of them), each scored by its dot product
// with `question`, in the database's order; a row that cannot be read is skipped.
MemoryResult<std::vector<RaptorCandidate>> meeting_sentences(sqlite::Db& db,
                                                                           const std::vector<std::string>& meeting_ids,
                                                                           std::span<const float> question);
std::vector<types::QueryHit> spoken_hits(const std::vector<RaptorCandidate>& candidates, std::size_t limit);

}  // namespace memory::raptor
