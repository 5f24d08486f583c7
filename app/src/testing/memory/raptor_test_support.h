// Test doubles behind the two calls of the summary tree: a deterministic bag-of-words embedder
// (384 floats, unit length, so texts sharing words are near) and a scripted language model; a
// fresh brain.db and unit vectors for the tests of the sentence index, k-means and the tree.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <filesystem>
#include <string>
#include <vector>

#include "memory/raptor.h"
#include "memory/brain_schema.h"
#include "memory/sentence_index.h"
#include "memory/storage.h"
#include "testing/memory/test_support.h"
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

// A fresh brain.db in a temporary folder, its schema applied, with a few reading helpers.
struct Brain {
  TempDir tmp;
  std::filesystem::path path = tmp.path / "brain.db";
  sqlite::Db db = open();

  sqlite::Db open() const {
    auto d = memory::storage::open_brain_db(path);
    EXPECT_TRUE(d);
    EXPECT_TRUE(hippocampus::enable_wal(*d));
    EXPECT_TRUE(hippocampus::apply_schema(*d));
    return std::move(*d);
  }
  std::string one(const std::string& sql) {
    auto st = db.prepare(sql);
    EXPECT_TRUE(st) << sql;
    auto row = st->step();
    EXPECT_TRUE(row && *row) << sql;
    const unsigned char* t = sqlite3_column_text(st->raw(), 0);
    return t ? reinterpret_cast<const char*>(t) : "NULL";
  }
  bool fts_ok() { return db.exec("INSERT INTO meeting_fts(meeting_fts) VALUES('integrity-check');").has_value(); }
  std::vector<std::string> hit_ids(std::string_view q) {
    auto hits = raptor::fts5_search(db, q);
    EXPECT_TRUE(hits) << hits.error();
    std::vector<std::string> ids;
    for (const auto& c : *hits) ids.push_back(c.id);
    return ids;
  }
};

// A unit vector along `axis`, tilted towards `other_axis` by `other` when that is not zero.
inline raptor::Vector unit(std::size_t axis, float other = 0, std::size_t other_axis = 0) {
  raptor::Vector v(raptor::kEmbeddingDim, 0.0f);
  v[axis] = 1;
  if (other != 0) {
    v[other_axis] = other;
    const float n = std::sqrt(1 + other * other);
    v[axis] /= n;
    v[other_axis] /= n;
  }
  return v;
}

}  // namespace memory::testing
