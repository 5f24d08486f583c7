// The processing sidecar's embedder and language-model client behind the two plain calls the
// sentence index, the summary tree and recall take. The error texts are the clients' display
// texts ("TransportError: …"), which the summary tree's retry rule reads.
#pragma once

#include <memory>

#include "memory/embedder.h"
#include "memory/extract.h"
#include "memory/raptor.h"

namespace memory::raptor {

EmbedFn embed_fn(std::shared_ptr<const embedder::Embedder> embedder);
LlmFn llm_fn(std::shared_ptr<const extract::LlmClient> client);
// Many tasks through the client's `call_many` (one sidecar start for all of them).
LlmBatchFn llm_batch_fn(std::shared_ptr<const extract::LlmClient> client);
// A tree build on these two: summaries many to a call, retries one at a time.
TreeBuild tree_build(std::shared_ptr<const embedder::Embedder> embedder, std::shared_ptr<const extract::LlmClient> client);

}  // namespace memory::raptor
