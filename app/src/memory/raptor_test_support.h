// Test doubles behind the two calls of the summary tree: a deterministic bag-of-words embedder
// (384 floats, unit length, so texts sharing words are near) and a scripted language model.
#pragma once

#include <cmath>
#include <deque>
#include <string>
#include <vector>

#include "memory/raptor.h"
#include "memory/sentence_index.h"
#include "text/text.h"

namespace memory::testing {

// Each lower-cased alphanumeric word adds 1 to one of 384 buckets (FNV-1a of the word); the
// sum is scaled to unit length. An empty text embeds to 384 zeros.
inline raptor::Vector bag_of_words(std::string_view s) {
  raptor::Vector v(raptor::kEmbeddingDim, 0.0f);
  std::string word;
  auto flush = [&] {
    if (word.empty()) return;
    std::uint32_t h = 2166136261u;
    for (unsigned char c : word) h = (h ^ c) * 16777619u;
    v[h % raptor::kEmbeddingDim] += 1.0f;
    word.clear();
  };
  for (char32_t cp : text::code_points(text::to_lower(s))) {
    if (text::is_alphanumeric(cp))
      text::append_utf8(word, cp);
    else
      flush();
  }
  flush();
  float n = 0;
  for (float x : v) n += x * x;
  if (n > 0)
    for (float& x : v) x /= std::sqrt(n);
  return v;
}

struct CountingEmbedder {
  int calls = 0;
  std::size_t texts = 0;
  raptor::EmbedFn fn() {
    return [this](const std::vector<std::string>& in) -> std::expected<std::vector<raptor::Vector>, std::string> {
      ++calls;
      texts += in.size();
      std::vector<raptor::Vector> out;
      for (const auto& t : in) {
        // "query: " marks a question for the model; it carries no meaning of its own.
        std::string_view s = t;
        if (s.starts_with("query: ")) s.remove_prefix(7);
        out.push_back(bag_of_words(s));
      }
      return out;
    };
  }
};

// Answers each summarisation task with the first sentence of its passages, after the scripted
// failures (display texts) have been given out one per call.
struct ScriptedSummariser {
  std::deque<std::string> failures;
  std::vector<std::string> tasks;
  raptor::LlmFn fn() {
    return [this](const std::string& task) -> std::expected<std::string, std::string> {
      tasks.push_back(task);
      if (!failures.empty()) {
        std::string e = failures.front();
        failures.pop_front();
        return std::unexpected(e);
      }
      auto v = json::parse(task);
      std::string passages = v ? v->find("passages")->as_string() : "";
      const auto cut = passages.find("\n\n");
      return R"({"summary":)" + json::write(json::Value(passages.substr(0, cut))) + "}";
    };
  }
};

}  // namespace memory::testing
