/*
 * Adapts the sidecar's embedder and language-model clients to the plain calls that tree builds and
 * recall take. Each wrapper captures a shared pointer, so the client lives as long as some copy of
 * the call does, and a client's error becomes its display text. sidecar_deps hands out factories
 * instead: a client is created when a factory is called, and a failed creation comes back as text
 * too.
 */
#include "memory/raptor_clients.h"

#include "memory/recall.h"

namespace memory::raptor {

EmbedFn embed_fn(std::shared_ptr<const embedder::Embedder> embedder) {
  return [embedder](const std::vector<std::string>& texts) -> std::expected<std::vector<Vector>, std::string> {
    auto v = embedder->embed(texts);
    if (!v) return std::unexpected(v.error().display());
    return std::move(*v);
  };
}

LlmFn llm_fn(std::shared_ptr<const extract::LlmClient> client) {
  return [client](const std::string& task) -> std::expected<std::string, std::string> {
    auto reply = client->call(task);
    if (!reply) return std::unexpected(reply.error().display());
    return std::move(*reply);
  };
}

LlmBatchFn llm_batch_fn(std::shared_ptr<const extract::LlmClient> client) {
  return [client](const std::vector<std::string>& tasks) {
    std::vector<std::expected<std::string, std::string>> out;
    out.reserve(tasks.size());
    // The loop keeps the returned list alive, so replies can be moved out of it. A failed task
    // leaves an error in its own place, which keeps the later replies in line with their tasks.
    for (auto& reply : client->call_many(tasks)) {
      if (reply) out.emplace_back(std::move(*reply));
      else out.emplace_back(std::unexpected(reply.error().display()));
    }
    return out;
  };
}

TreeBuild tree_build(std::shared_ptr<const embedder::Embedder> embedder, std::shared_ptr<const extract::LlmClient> client) {
  TreeBuild b;
  b.embed = embed_fn(std::move(embedder));
  // The pointer is copied here and moved on the next line. In the other order this wrapper would
  // capture a null client.
  b.llm = llm_fn(client);
  b.llm_many = llm_batch_fn(std::move(client));
  return b;
}

}  // namespace memory::raptor

namespace memory::recall {

RecallDeps sidecar_deps() {
  RecallDeps d;
  // The pre-warmed server first, then a one-shot child; the first failure's text is not kept.
  d.make_embedder = []() -> std::expected<raptor::EmbedFn, std::string> {
    if (auto server = embedder::EmbedderServer::create())
      return raptor::embed_fn(std::make_shared<embedder::EmbedderServer>(std::move(*server)));
    auto child = embedder::SubprocessEmbedder::create();
    if (!child) return std::unexpected(child.error().display());
    return raptor::embed_fn(std::make_shared<embedder::SubprocessEmbedder>(std::move(*child)));
  };
  d.make_llm = []() -> std::expected<raptor::LlmFn, std::string> {
    auto client = extract::SubprocessLlmClient::create();
    if (!client) return std::unexpected(client.error().display());
    return raptor::llm_fn(std::make_shared<extract::SubprocessLlmClient>(std::move(*client)));
  };
  return d;
}

}  // namespace memory::recall
