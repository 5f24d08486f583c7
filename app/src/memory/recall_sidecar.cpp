// The production makers of recall's embedder and language-model client.
#include "memory/recall.h"

namespace memory::recall {

// Bound to the processing sidecar's embedder and language-model client once those clients are
// part of the build; until then both stages report that no client can be made.
RecallDeps sidecar_deps() {
  RecallDeps d;
  d.make_embedder = []() -> std::expected<raptor::EmbedFn, std::string> {
    return std::unexpected(std::string("embedder: no sidecar client in this build"));
  };
  d.make_llm = []() -> std::expected<raptor::LlmFn, std::string> {
    return std::unexpected(std::string("no sidecar client in this build"));
  };
  return d;
}

}  // namespace memory::recall
