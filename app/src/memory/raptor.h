// The summary tree ("RAPTOR" tree) of brain.db: themes that k-means clustering and the language
// model build over the sentence index's chunks, level above level, and that questions walk down.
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
#include <vector>

#include "memory/kmeans.h"
#include "memory/memory_error.h"
#include "memory/sentence_index.h"
#include "sqlite/sqlite.h"

namespace memory::raptor {

// One language-model task (compact JSON) to the sidecar's reply text; the error is the client's
// display text, its variant name first ("TransportError: …").
using LlmFn = std::function<std::expected<std::string, std::string>(const std::string& task)>;
// Many tasks at once: one reply (or error, as LlmFn gives it) per task, in order.
using LlmBatchFn = std::function<std::vector<std::expected<std::string, std::string>>(const std::vector<std::string>& tasks)>;
// The wait between summarisation attempts; tests pass a fake clock.
using SleepFn = std::function<void(std::chrono::seconds)>;
void real_sleep(std::chrono::seconds s);

// ---- summary tree ----

struct RaptorNode {
  std::string id;
  std::string summary;
  Vector embedding;
  std::vector<std::string> child_ids;
  std::optional<std::string> parent_id;
  std::int64_t level = 1;
};
MemoryResult<std::string> summarize_cluster(const std::vector<std::string>& texts, const LlmFn& llm,
                                                          const SleepFn& sleep = real_sleep);
MemoryResult<std::vector<RaptorNode>> cluster_and_summarize(const std::vector<SentenceRow>& rows,
                                                                          const LlmFn& llm, const EmbedFn& embed,
                                                                          const SleepFn& sleep = real_sleep);
MemoryResult<std::vector<RaptorNode>> cluster_and_summarize_raptor(const std::vector<RaptorNode>& nodes,
                                                                                 std::int64_t level, const LlmFn& llm,
                                                                                 const EmbedFn& embed,
                                                                                 const SleepFn& sleep = real_sleep);
void link_parents(std::vector<RaptorNode>& children, const std::vector<RaptorNode>& parents);
// Replaces raptor_nodes with the nodes in one transaction.
MemoryResult<void> write_raptor_nodes(sqlite::Db& db, const std::vector<RaptorNode>& nodes);
// The whole tree rebuilt from sentence_index; the number of nodes written. Nothing is written
// unless every summary and embedding was made.
MemoryResult<std::size_t> raptor_rebuild(sqlite::Db& db, const EmbedFn& embed, const LlmFn& llm,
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
MemoryResult<std::size_t> raptor_rebuild(sqlite::Db& db, const TreeBuild& build);

// ---- tree query ----

// At most 20 sentences under the two best themes of each level, best first.
MemoryResult<std::vector<RaptorCandidate>> raptor_query(sqlite::Db& db, std::span<const float> question);

}  // namespace memory::raptor
