#include "memory/raptor.h"

#include <algorithm>
#include <map>
#include <span>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

#include "json/reader.h"
#include "json/writer.h"
#include "log/log.h"
#include "sqlite/sqlite.h"
#include "text/ascii.h"
#include "text/text.h"

namespace memory::raptor {
namespace {

constexpr std::string_view kRaptorTarget = "quorvane::memory::raptor";

std::string err_text(const sqlite::Error& e) { return e.text(); }

}  // namespace

void real_sleep(std::chrono::seconds s) { std::this_thread::sleep_for(s); }

// ---- summaries ----

namespace {

bool retryable(const std::string& error) {
  constexpr std::string_view kTransport = "TransportError: ";
  if (!error.starts_with(kTransport)) return false;
  const std::string low = text::ascii_lower(std::string_view(error).substr(kTransport.size()));
  return low.find("cold-boot wedge") != std::string::npos || low.find("retryable") != std::string::npos ||
         low.find("in_queue") != std::string::npos;
}

std::string summary_of_reply(const std::string& reply) {
  if (auto v = json::parse(reply); v && v->is_object())
    if (const json::Value* s = v->find("summary"); s && s->is_string()) return s->as_string();
  return text::trim(reply);
}

std::string join_parts(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

}  // namespace

namespace {

std::string summarize_task(const std::vector<std::string>& texts) {
  json::Writer w;
  w.begin_object();
  w.key("task");
  w.string("raptor_summarize");
  w.key("passages");
  w.string(join_parts(texts, "\n\n"));
  w.end_object();
  return w.take();
}

// The summary from the first attempt's reply: a retryable failure is tried again (twice at most,
// 5 seconds apart) through `llm`.
MemoryResult<std::string> settle_summary(const std::string& task, std::expected<std::string, std::string> reply,
                                                       const LlmFn& llm, const SleepFn& sleep) {
  for (int retries = 0;; ++retries) {
    if (reply) return summary_of_reply(*reply);
    if (retries < 2 && retryable(reply.error())) {
      logging::warn(kRaptorTarget, "raptor summarize_cluster: retryable LLM error (cold-boot-wedge-shaped) — retrying",
                    {{"attempt", retries + 1}, {"max_attempts", 3}, {"error", reply.error()}, {"sleep_secs", 5}});
      sleep(std::chrono::seconds(5));
      reply = llm(task);
      continue;
    }
    return memory_error(MemoryFailure::EngineFailed, "summarize_cluster: LLM call: " + reply.error());
  }
}

}  // namespace

MemoryResult<std::string> summarize_cluster(const std::vector<std::string>& texts, const LlmFn& llm,
                                                          const SleepFn& sleep) {
  if (texts.empty()) return std::string();
  const std::string task = summarize_task(texts);
  return settle_summary(task, llm(task), llm, sleep);
}

namespace {

// The most summaries one embedding request carries.
constexpr std::size_t kSummaryEmbedBatch = 2048;

// The nodes' summary embeddings, many summaries to a request: a sidecar start per summary was
// most of a large tree's time. A request that fails or does not answer one vector per summary
// is made again one summary at a time, where a summary that embeds to nothing gets 384 zeros and
// the first error ends the build. A text's vector does not depend on the others in its request.
MemoryResult<void> embed_node_summaries(std::vector<RaptorNode>& nodes, const EmbedFn& embed) {
  for (std::size_t from = 0; from < nodes.size(); from += kSummaryEmbedBatch) {
    const std::size_t to = std::min(nodes.size(), from + kSummaryEmbedBatch);
    if (to - from > 1) {
      std::vector<std::string> texts;
      texts.reserve(to - from);
      for (std::size_t i = from; i < to; ++i) texts.push_back(nodes[i].summary);
      if (auto e = embed(texts); e && e->size() == texts.size()) {
        for (std::size_t i = from; i < to; ++i) nodes[i].embedding = std::move((*e)[i - from]);
        continue;
      }
    }
    for (std::size_t i = from; i < to; ++i) {
      auto e = embed({nodes[i].summary});
      if (!e) return memory_error(MemoryFailure::EmbedderFailed, e.error());
      nodes[i].embedding = e->empty() ? Vector(kEmbeddingDim, 0.0f) : std::move(e->front());
    }
  }
  return {};
}

// Clusters the given vectors and makes one node per non-empty cluster, in cluster order.
MemoryResult<std::vector<RaptorNode>> build_level(
    std::span<const Vector* const> vectors, const std::vector<std::string>& texts, const std::vector<std::string>& ids,
    std::int64_t level, const LlmFn& llm, const EmbedFn& embed, const SleepFn& sleep, std::string_view embed_error) {
  const auto assign = kmeans(vectors, cluster_count(vectors.size()));
  std::map<std::size_t, std::vector<std::size_t>> groups;
  for (std::size_t i = 0; i < assign.size(); ++i) groups[assign[i]].push_back(i);
  std::vector<RaptorNode> nodes;
  nodes.reserve(groups.size());
  for (const auto& [cluster, members] : groups) {
    std::vector<std::string> member_texts;
    RaptorNode node;
    for (std::size_t i : members) {
      member_texts.push_back(texts[i]);
      node.child_ids.push_back(ids[i]);
    }
    auto summary = summarize_cluster(member_texts, llm, sleep);
    if (!summary) return std::unexpected(summary.error());
    node.id = fmt::format("raptor_l{}_root_{:04}", level, nodes.size());
    node.summary = std::move(*summary);
    node.level = level;
    nodes.push_back(std::move(node));
  }
  if (auto e = embed_node_summaries(nodes, embed); !e) return memory_error(fmt::format("{}: ", embed_error), e.error());
  return nodes;
}

}  // namespace

MemoryResult<std::vector<RaptorNode>> cluster_and_summarize(const std::vector<SentenceRow>& rows,
                                                                          const LlmFn& llm, const EmbedFn& embed,
                                                                          const SleepFn& sleep) {
  // A stored vector of another width can only come from a damaged file: it takes no part.
  std::vector<const Vector*> vecs;
  std::vector<std::string> texts, ids;
  std::size_t skipped = 0;
  for (const auto& r : rows) {
    if (r.embedding.size() != kEmbeddingDim) {
      ++skipped;
      continue;
    }
    vecs.push_back(&r.embedding);
    texts.push_back(r.text);
    ids.push_back(r.id);
  }
  if (skipped)
    logging::warn(kRaptorTarget, "raptor: skipping sentence rows whose embedding is not 384 wide",
                  {{"skipped", skipped}, {"rows", rows.size()}});
  if (vecs.empty()) return std::vector<RaptorNode>{};
  return build_level(vecs, texts, ids, 1, llm, embed, sleep, "cluster_and_summarize: embed summary");
}

MemoryResult<std::vector<RaptorNode>> cluster_and_summarize_raptor(const std::vector<RaptorNode>& nodes,
                                                                                 std::int64_t level, const LlmFn& llm,
                                                                                 const EmbedFn& embed,
                                                                                 const SleepFn& sleep) {
  if (nodes.empty()) return std::vector<RaptorNode>{};
  std::vector<const Vector*> vecs;
  std::vector<std::string> texts, ids;
  for (const auto& n : nodes) {
    vecs.push_back(&n.embedding);
    texts.push_back(n.summary);
    ids.push_back(n.id);
  }
  return build_level(vecs, texts, ids, level, llm, embed, sleep, "cluster_and_summarize_raptor: embed");
}

void link_parents(std::vector<RaptorNode>& children, const std::vector<RaptorNode>& parents) {
  std::unordered_map<std::string, std::string> parent_of;
  for (const auto& p : parents)
    for (const auto& c : p.child_ids) parent_of[c] = p.id;
  for (auto& c : children)
    if (auto it = parent_of.find(c.id); it != parent_of.end()) c.parent_id = it->second;
}

MemoryResult<void> write_raptor_nodes(sqlite::Db& db, const std::vector<RaptorNode>& nodes) {
  auto tx = sqlite::Transaction::begin(db);
  if (!tx) return memory_error(MemoryFailure::IndexFailed, "write_raptor_nodes: begin tx: " + err_text(tx.error()));
  if (auto d = db.exec("DELETE FROM raptor_nodes"); !d)
    return memory_error(MemoryFailure::IndexFailed, "write_raptor_nodes: delete raptor_nodes: " + err_text(d.error()));
  {
    auto st = db.prepare(
        "INSERT OR REPLACE INTO raptor_nodes (id, parent_id, level, summary, embedding, child_ids) VALUES (?1, ?2, ?3, "
        "?4, ?5, ?6)");
    for (const auto& n : nodes) {
      if (!st) return memory_error(MemoryFailure::IndexFailed, fmt::format("write_raptor_nodes: INSERT {}: {}", n.id, err_text(st.error())));
      const auto blob = floats_to_blob(n.embedding);
      st->reset();
      auto r = st->bind_all(n.id, n.parent_id, n.level, n.summary, sqlite::Blob{std::span<const std::uint8_t>(blob)},
                            string_list_json(n.child_ids));
      if (r) r = st->run();
      if (!r) return memory_error(MemoryFailure::IndexFailed, fmt::format("write_raptor_nodes: INSERT {}: {}", n.id, err_text(r.error())));
    }
  }
  if (auto c = tx->commit(); !c) return memory_error(MemoryFailure::IndexFailed, "write_raptor_nodes: commit: " + err_text(c.error()));
  return {};
}

namespace {

// Where one level's items live: the sentence rows (level 1) or the themes of the level below,
// made by this build and waiting in its temporary table. Items are named by their rowid.
struct LevelSource {
  std::string table;   // "main.sentence_index" or "temp.raptor_build"
  std::string filter;  // the rows of this level, an SQL condition
  std::string text;    // the column summarised: "text" or "summary"
};

// Themes summarised together, and embedded, per call of the sidecar.
constexpr std::size_t kThemeBatch = 512;
// Rows read per step when every vector of a large level is passed once.
constexpr std::size_t kScanChunk = 8192;

std::string tree_sql_err(std::string_view op, const sqlite::Error& e) { return fmt::format("{}: {}", op, err_text(e)); }

// The rowids of the level's items, in rowid order; at level 1 only rows whose embedding is
// 384 wide take part (another width can only come from a damaged file).
MemoryResult<std::vector<std::int64_t>> level_keys(sqlite::Db& db, const LevelSource& src, bool only_full) {
  auto st = db.prepare(fmt::format("SELECT rowid, length(embedding), typeof(embedding) FROM {} WHERE {} ORDER BY rowid",
                                   src.table, src.filter));
  if (!st) return memory_error(MemoryFailure::IndexFailed, tree_sql_err("load_all_sentence_chunks: prepare", st.error()));
  std::vector<std::int64_t> keys;
  std::size_t skipped = 0;
  for (;;) {
    auto row = st->step();
    if (!row) return memory_error(MemoryFailure::IndexFailed, tree_sql_err("load_all_sentence_chunks: query", row.error()));
    if (!*row) break;
    const std::int64_t key = sqlite3_column_int64(st->raw(), 0);
    const std::int64_t bytes = sqlite3_column_int64(st->raw(), 1);
    const bool blob = sqlite3_column_type(st->raw(), 2) == SQLITE_TEXT &&
                      std::string_view(reinterpret_cast<const char*>(sqlite3_column_text(st->raw(), 2))) == "blob";
    if (only_full && (!blob || bytes != static_cast<std::int64_t>(kEmbeddingDim * 4))) {
      ++skipped;
      continue;
    }
    keys.push_back(key);
  }
  if (skipped)
    logging::warn(kRaptorTarget, "raptor: skipping sentence rows whose embedding is not 384 wide",
                  {{"skipped", skipped}, {"rows", keys.size() + skipped}});
  return keys;
}

Vector column_vector(sqlite::Statement& st, int col) {
  if (sqlite3_column_type(st.raw(), col) != SQLITE_BLOB) {
    auto b = st.blob(col);
    return b ? blob_to_floats(*b) : Vector{};
  }
  const void* p = sqlite3_column_blob(st.raw(), col);
  const int n = sqlite3_column_bytes(st.raw(), col);
  return blob_to_floats(std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(p), static_cast<std::size_t>(n)));
}

// Reads items of a level by rowid: their vectors, or their ids and texts.
class LevelReader {
 public:
  static MemoryResult<LevelReader> open(sqlite::Db& db, const LevelSource& src) {
    auto v = db.prepare(fmt::format("SELECT embedding FROM {} WHERE rowid = ?1", src.table));
    if (!v) return memory_error(MemoryFailure::IndexFailed, tree_sql_err("load_all_sentence_chunks: prepare", v.error()));
    auto t = db.prepare(fmt::format("SELECT id, {} FROM {} WHERE rowid = ?1", src.text, src.table));
    if (!t) return memory_error(MemoryFailure::IndexFailed, tree_sql_err("load_all_sentence_chunks: prepare", t.error()));
    return LevelReader(std::move(*v), std::move(*t));
  }
  MemoryResult<Vector> vector(std::int64_t key) {
    vec_.reset();
    if (auto b = vec_.bind(1, key); !b) return memory_error(MemoryFailure::IndexFailed, tree_sql_err("load_all_sentence_chunks: query", b.error()));
    auto row = vec_.step();
    if (!row) return memory_error(MemoryFailure::IndexFailed, tree_sql_err("load_all_sentence_chunks: query", row.error()));
    if (!*row) return memory_error(MemoryFailure::IndexFailed, fmt::format("load_all_sentence_chunks: row {} went away during the build", key));
    return column_vector(vec_, 0);
  }
  MemoryResult<std::pair<std::string, std::string>> id_and_text(std::int64_t key) {
    text_.reset();
    if (auto b = text_.bind(1, key); !b) return memory_error(MemoryFailure::IndexFailed, tree_sql_err("load_all_sentence_chunks: query", b.error()));
    auto row = text_.step();
    if (!row) return memory_error(MemoryFailure::IndexFailed, tree_sql_err("load_all_sentence_chunks: query", row.error()));
    if (!*row) return memory_error(MemoryFailure::IndexFailed, fmt::format("load_all_sentence_chunks: row {} went away during the build", key));
    auto id = text_.text(0);
    auto t = text_.text(1);
    if (!id || !t) return memory_error(MemoryFailure::IndexFailed, tree_sql_err("load_all_sentence_chunks: row", !id ? id.error() : t.error()));
    return std::pair{std::move(*id), std::move(*t)};
  }

 private:
  LevelReader(sqlite::Statement v, sqlite::Statement t) : vec_(std::move(v)), text_(std::move(t)) {}
  sqlite::Statement vec_, text_;
};

// Takes the clusters of a level as they are found, summarises and embeds them a batch at a time
// and stores each made theme in the build's temporary table; links the level below to it.
class LevelWriter {
 public:
  LevelWriter(sqlite::Db& db, LevelReader& reader, const TreeBuild& build, std::int64_t level, std::size_t total,
              std::string_view embed_error)
      : db_(db), reader_(reader), build_(build), level_(level), total_(total), embed_error_(embed_error) {}

  MemoryResult<void> add(std::vector<std::int64_t> members) {
    pending_.push_back(std::move(members));
    if (pending_.size() >= kThemeBatch) return flush();
    return {};
  }

  MemoryResult<void> flush() {
    if (pending_.empty()) return {};
    std::vector<RaptorNode> nodes(pending_.size());
    std::vector<std::string> tasks(pending_.size());
    for (std::size_t c = 0; c < pending_.size(); ++c) {
      std::vector<std::string> texts;
      for (std::int64_t key : pending_[c]) {
        auto it = reader_.id_and_text(key);
        if (!it) return std::unexpected(it.error());
        nodes[c].child_ids.push_back(std::move(it->first));
        texts.push_back(std::move(it->second));
      }
      if (!texts.empty()) tasks[c] = summarize_task(texts);
    }
    std::vector<std::size_t> asked;  // clusters with members, whose tasks go out
    std::vector<std::string> out_tasks;
    for (std::size_t c = 0; c < tasks.size(); ++c)
      if (!tasks[c].empty()) {
        asked.push_back(c);
        out_tasks.push_back(tasks[c]);
      }
    std::vector<std::expected<std::string, std::string>> replies;
    if (build_.llm_many && out_tasks.size() > 1) replies = build_.llm_many(out_tasks);
    if (replies.size() != out_tasks.size()) {
      replies.clear();
      for (const auto& t : out_tasks) replies.push_back(build_.llm(t));
    }
    for (std::size_t a = 0; a < asked.size(); ++a) {
      auto summary = settle_summary(out_tasks[a], std::move(replies[a]), build_.llm, build_.sleep);
      if (!summary) return std::unexpected(summary.error());
      nodes[asked[a]].summary = std::move(*summary);
    }
    for (auto& n : nodes) {
      n.id = fmt::format("raptor_l{}_root_{:04}", level_, made_++);
      n.level = level_;
    }
    if (auto e = embed_node_summaries(nodes, build_.embed); !e)
      return memory_error(fmt::format("{}: ", embed_error_), e.error());
    if (auto w = store(nodes); !w) return w;
    pending_.clear();
    if (build_.progress) build_.progress(TreeProgress{level_, made_, std::max(total_, made_)});
    return {};
  }

  std::size_t made() const { return made_; }

 private:
  MemoryResult<void> store(const std::vector<RaptorNode>& nodes) {
    auto ins = db_.prepare(
        "INSERT INTO temp.raptor_build (id, level, summary, embedding, child_ids) VALUES (?1, ?2, ?3, ?4, ?5)");
    auto link = db_.prepare("UPDATE temp.raptor_build SET parent_id = ?1 WHERE id = ?2 AND level = ?3");
    if (!ins || !link) return memory_error(MemoryFailure::IndexFailed, tree_sql_err("raptor build: stage", !ins ? ins.error() : link.error()));
    for (const auto& n : nodes) {
      const auto blob = floats_to_blob(n.embedding);
      ins->reset();
      auto r = ins->bind_all(n.id, n.level, n.summary, sqlite::Blob{std::span<const std::uint8_t>(blob)},
                             string_list_json(n.child_ids));
      if (r) r = ins->run();
      if (!r) return memory_error(MemoryFailure::IndexFailed, tree_sql_err("raptor build: stage " + n.id, r.error()));
      // The level below learns its parent; a later parent of the same child wins.
      if (level_ > 1)
        for (const auto& child : n.child_ids) {
          link->reset();
          auto l = link->bind_all(n.id, child, level_ - 1);
          if (l) l = link->run();
          if (!l) return memory_error(MemoryFailure::IndexFailed, tree_sql_err("raptor build: link " + child, l.error()));
        }
    }
    return {};
  }

  sqlite::Db& db_;
  LevelReader& reader_;
  const TreeBuild& build_;
  std::int64_t level_;
  std::size_t total_;
  std::string embed_error_;
  std::vector<std::vector<std::int64_t>> pending_;
  std::size_t made_ = 0;
};

// Hands the clusters of an assignment (cluster indices from `first`) to the writer in cluster
// order, members in the given order.
MemoryResult<void> emit_clusters(const std::vector<std::size_t>& assign, const std::vector<std::int64_t>& keys,
                                               LevelWriter& out) {
  std::map<std::size_t, std::vector<std::int64_t>> groups;
  for (std::size_t i = 0; i < assign.size(); ++i) groups[assign[i]].push_back(keys[i]);
  for (auto& [cluster, members] : groups)
    if (auto a = out.add(std::move(members)); !a) return a;
  return {};
}

MemoryResult<std::vector<Vector>> read_vectors(LevelReader& reader, const std::vector<std::int64_t>& keys) {
  std::vector<Vector> out;
  out.reserve(keys.size());
  for (std::int64_t key : keys) {
    auto v = reader.vector(key);
    if (!v) return std::unexpected(v.error());
    out.push_back(std::move(*v));
  }
  return out;
}

std::vector<const Vector*> pointers(const std::vector<Vector>& v) {
  std::vector<const Vector*> out;
  out.reserve(v.size());
  for (const auto& x : v) out.push_back(&x);
  return out;
}

Vector at_width(Vector v, std::size_t dim) {
  v.resize(dim, 0.0f);
  return v;
}

// One level of the tree from its items: the number of themes made.
MemoryResult<std::size_t> build_level_streamed(sqlite::Db& db, const LevelSource& src, std::int64_t level,
                                                             const TreeBuild& build, std::string_view embed_error) {
  auto keys = level_keys(db, src, level == 1);
  if (!keys) return std::unexpected(keys.error());
  const std::size_t n = keys->size();
  if (n == 0) return 0;
  auto reader = LevelReader::open(db, src);
  if (!reader) return std::unexpected(reader.error());
  const std::size_t k = cluster_count(n);
  LevelWriter out(db, *reader, build, level, k, embed_error);

  if (n <= build.held_vectors) {
    // Small enough to hold: the very clustering of `kmeans` over every vector at once.
    auto vecs = read_vectors(*reader, *keys);
    if (!vecs) return std::unexpected(vecs.error());
    const auto assign = kmeans(std::span<const Vector* const>(pointers(*vecs)), k);
    vecs->clear();
    vecs->shrink_to_fit();
    if (auto e = emit_clusters(assign, *keys, out); !e) return std::unexpected(e.error());
  } else {
    // Groups of about kGroupSize: centroids from k-means over an even sample of the level, then
    // every vector, read once in chunks, goes to its nearest group centroid.
    const std::size_t groups = (n + build.group_size - 1) / build.group_size;
    const std::size_t samples = std::min(n, std::max<std::size_t>(std::min<std::size_t>(32768, build.held_vectors), groups * 16));
    std::vector<std::int64_t> sample_keys(samples);
    for (std::size_t i = 0; i < samples; ++i) sample_keys[i] = (*keys)[i * n / samples];
    auto sample = read_vectors(*reader, sample_keys);
    if (!sample) return std::unexpected(sample.error());
    const std::size_t dim = sample->front().size();
    if (dim == 0) return memory_error(MemoryFailure::IndexFailed, std::string("raptor build: the level's first vector is empty"));
    for (auto& v : *sample) v = at_width(std::move(v), dim);
    std::vector<float> centroids;
    (void)kmeans_direct(std::span<const Vector* const>(pointers(*sample)), groups, &centroids);
    if (centroids.size() != groups * dim)
      return memory_error(MemoryFailure::IndexFailed, fmt::format("raptor build: no {} group centroids from {} samples", groups, samples));
    sample->clear();
    sample->shrink_to_fit();
    std::vector<std::vector<std::int64_t>> members(groups);
    {
      // One pass over the level in rowid order, the items among its rows taken as they come.
      auto scan = db.prepare(fmt::format("SELECT rowid, embedding FROM {} WHERE {} ORDER BY rowid", src.table, src.filter));
      if (!scan) return memory_error(MemoryFailure::IndexFailed, tree_sql_err("load_all_sentence_chunks: prepare", scan.error()));
      std::vector<Vector> chunk;
      std::vector<std::size_t> near;
      std::size_t next = 0;
      for (std::size_t from = 0; from < n; from += kScanChunk) {
        const std::size_t to = std::min(n, from + kScanChunk);
        chunk.clear();
        while (next < to) {
          auto row = scan->step();
          if (!row) return memory_error(MemoryFailure::IndexFailed, tree_sql_err("load_all_sentence_chunks: query", row.error()));
          if (!*row) return memory_error(MemoryFailure::IndexFailed, std::string("load_all_sentence_chunks: rows went away during the build"));
          if (sqlite3_column_int64(scan->raw(), 0) != (*keys)[next]) continue;  // not an item of this level
          chunk.push_back(at_width(column_vector(*scan, 1), dim));
          ++next;
        }
        assign_nearest(pointers(chunk), centroids, groups, dim, near);
        for (std::size_t i = from; i < to; ++i) members[near[i - from]].push_back((*keys)[i]);
      }
    }
    // A group too large to hold (vectors that k-means cannot tell apart) is cut in row order.
    std::vector<std::vector<std::int64_t>> parts;
    for (auto& m : members) {
      if (m.empty()) continue;
      for (std::size_t from = 0; from < m.size(); from += build.held_vectors)
        parts.emplace_back(m.begin() + static_cast<std::ptrdiff_t>(from),
                           m.begin() + static_cast<std::ptrdiff_t>(std::min(m.size(), from + build.held_vectors)));
      std::vector<std::int64_t>().swap(m);
    }
    std::vector<std::size_t> sizes;
    for (const auto& p : parts) sizes.push_back(p.size());
    const auto share = group_shares(sizes, k);
    for (std::size_t g = 0; g < parts.size(); ++g) {
      auto vecs = read_vectors(*reader, parts[g]);
      if (!vecs) return std::unexpected(vecs.error());
      for (auto& v : *vecs) v = at_width(std::move(v), dim);
      const auto inner = kmeans(std::span<const Vector* const>(pointers(*vecs)), share[g]);
      vecs->clear();
      if (auto e = emit_clusters(inner, parts[g], out); !e) return std::unexpected(e.error());
      std::vector<std::int64_t>().swap(parts[g]);
    }
  }
  if (auto f = out.flush(); !f) return std::unexpected(f.error());
  return out.made();
}

// Ends the build's read snapshot and drops its temporary table, whatever happened.
struct BuildScope {
  sqlite::Db& db;
  bool open = false;
  ~BuildScope() {
    if (open) (void)db.exec("ROLLBACK");
    (void)db.exec("DROP TABLE IF EXISTS temp.raptor_build");
  }
};

}  // namespace

MemoryResult<std::size_t> raptor_rebuild(sqlite::Db& db, const TreeBuild& build) {
  BuildScope scope{db};
  (void)db.exec("DROP TABLE IF EXISTS temp.raptor_build");
  // One snapshot of sentence_index for the whole build, as one read of all rows would give.
  if (auto b = db.exec("BEGIN"); !b) return memory_error(MemoryFailure::IndexFailed, tree_sql_err("load_all_sentence_chunks: query", b.error()));
  scope.open = true;
  if (auto c = db.exec("CREATE TEMP TABLE raptor_build (ord INTEGER PRIMARY KEY, id TEXT NOT NULL, level INTEGER NOT NULL, "
                       "summary TEXT NOT NULL, embedding BLOB NOT NULL, child_ids TEXT NOT NULL, parent_id TEXT);\n"
                       "CREATE INDEX temp.raptor_build_id ON raptor_build (id, level);");
      !c)
    return memory_error(MemoryFailure::IndexFailed, tree_sql_err("raptor build: stage", c.error()));
  std::size_t below = 0;
  {
    auto l1 = build_level_streamed(db, {"main.sentence_index", "1", "text"}, 1, build, "cluster_and_summarize: embed summary");
    if (!l1) return std::unexpected(l1.error());
    below = *l1;
  }
  for (std::int64_t level = 2; level <= 3 && below >= 8; ++level) {
    auto made = build_level_streamed(db, {"temp.raptor_build", fmt::format("level = {}", level - 1), "summary"}, level, build,
                                     "cluster_and_summarize_raptor: embed");
    if (!made) return std::unexpected(made.error());
    below = *made;
  }
  if (auto c = db.exec("COMMIT"); !c) return memory_error(MemoryFailure::IndexFailed, tree_sql_err("raptor build: end read", c.error()));
  scope.open = false;

  // Every node exists: raptor_nodes is replaced in one transaction, level by level in the
  // order the nodes were made.
  auto tx = sqlite::Transaction::begin(db);
  if (!tx) return memory_error(MemoryFailure::IndexFailed, "write_raptor_nodes: begin tx: " + err_text(tx.error()));
  if (auto d = db.exec("DELETE FROM raptor_nodes"); !d)
    return memory_error(MemoryFailure::IndexFailed, "write_raptor_nodes: delete raptor_nodes: " + err_text(d.error()));
  std::size_t written = 0;
  {
    auto from = db.prepare("SELECT id, parent_id, level, summary, embedding, child_ids FROM temp.raptor_build ORDER BY level, ord");
    auto st = db.prepare(
        "INSERT OR REPLACE INTO raptor_nodes (id, parent_id, level, summary, embedding, child_ids) VALUES (?1, ?2, ?3, "
        "?4, ?5, ?6)");
    if (!from) return memory_error(MemoryFailure::IndexFailed, "write_raptor_nodes: read staged nodes: " + err_text(from.error()));
    for (;;) {
      auto row = from->step();
      if (!row) return memory_error(MemoryFailure::IndexFailed, "write_raptor_nodes: read staged nodes: " + err_text(row.error()));
      if (!*row) break;
      const std::string id = from->text(0).value_or("");
      if (!st) return memory_error(MemoryFailure::IndexFailed, fmt::format("write_raptor_nodes: INSERT {}: {}", id, err_text(st.error())));
      auto parent = from->optional_text(1);
      auto level = from->int64(2);
      auto summary = from->text(3);
      auto blob = from->blob(4);
      auto kids = from->text(5);
      if (!parent || !level || !summary || !blob || !kids)
        return memory_error(MemoryFailure::IndexFailed, fmt::format("write_raptor_nodes: INSERT {}: staged row unreadable", id));
      st->reset();
      auto r = st->bind_all(id, *parent, *level, *summary, sqlite::Blob{std::span<const std::uint8_t>(*blob)}, *kids);
      if (r) r = st->run();
      if (!r) return memory_error(MemoryFailure::IndexFailed, fmt::format("write_raptor_nodes: INSERT {}: {}", id, err_text(r.error())));
      ++written;
    }
  }
  if (auto c = tx->commit(); !c) return memory_error(MemoryFailure::IndexFailed, "write_raptor_nodes: commit: " + err_text(c.error()));
  return written;
}

MemoryResult<std::size_t> raptor_rebuild(sqlite::Db& db, const EmbedFn& embed, const LlmFn& llm,
                                                       const SleepFn& sleep) {
  TreeBuild build;
  build.embed = embed;
  build.llm = llm;
  build.sleep = sleep;
  return raptor_rebuild(db, build);
}

// ---- tree query ----

namespace {

// A node of the walk: what is needed to go on from it.
struct WalkNode {
  std::string id;
  std::string child_ids;  // JSON text, parsed only for the two nodes whose sentences are read
  float score = 0;
};

// The two best nodes of a set read in order: a node displaces a kept one only by scoring strictly
// higher, so among equal scores the earlier stays first (as a stable sort keeps them).
struct BestTwo {
  std::vector<WalkNode> kept;
  void offer(WalkNode&& n) {
    if (kept.size() < 2) {
      const bool front = !kept.empty() && n.score > kept[0].score;
      kept.insert(front ? kept.begin() : kept.end(), std::move(n));
      return;
    }
    if (!(n.score > kept[1].score)) return;
    if (n.score > kept[0].score) {
      kept[1] = std::move(kept[0]);
      kept[0] = std::move(n);
    } else {
      kept[1] = std::move(n);
    }
  }
};

// Reads the statement's rows (id, level, summary, embedding, child_ids and, for children, parent_id),
// scoring each against the question as it comes and offering it to the set `pick` names for it;
// the highest level seen goes to `max_level`.
template <class Pick>
MemoryResult<void> walk_rows(sqlite::Statement& st, std::string_view op, std::span<const float> q,
                                           const Pick& pick, std::int64_t& max_level) {
  for (;;) {
    auto row = st.step();
    if (!row) return memory_error(MemoryFailure::IndexFailed, fmt::format("{}: query: {}", op, err_text(row.error())));
    if (!*row) break;
    auto id = st.text(0);
    auto level = st.int64(1);
    auto kids = st.text(4);
    const bool blob = sqlite3_column_type(st.raw(), 3) == SQLITE_BLOB;
    if (!id || !level || !blob || !kids) {
      const sqlite::Error e = !id ? id.error() : !level ? level.error() : !blob ? st.blob(3).error() : kids.error();
      return memory_error(MemoryFailure::IndexFailed, fmt::format("{}: row: {}", op, err_text(e)));
    }
    auto set = pick(st);
    if (!set) return memory_error(MemoryFailure::IndexFailed, fmt::format("{}: row: {}", op, err_text(set.error())));
    max_level = std::max(max_level, *level);
    const float score = dot_with_blob(q, sqlite3_column_blob(st.raw(), 3),
                                      static_cast<std::size_t>(sqlite3_column_bytes(st.raw(), 3)));
    (*set)->offer(WalkNode{std::move(*id), std::move(*kids), score});
  }
  return {};
}

}  // namespace

MemoryResult<std::vector<RaptorCandidate>> raptor_query(sqlite::Db& db, std::span<const float> question) {
  // Each set of nodes is scored as its rows are read, and only its two best are kept: the walk
  // follows no other node, so nothing else of the set is decoded or held.
  BestTwo current;
  std::int64_t level = 0;
  {
    auto st = db.prepare("SELECT id, level, summary, embedding, child_ids FROM raptor_nodes WHERE parent_id IS NULL");
    if (!st) return memory_error(MemoryFailure::IndexFailed, "load_raptor_nodes: prepare: " + err_text(st.error()));
    const auto all = [&](const sqlite::Statement&) -> sqlite::Result<BestTwo*> { return &current; };
    if (auto r = walk_rows(*st, "load_raptor_nodes", question, all, level); !r) return std::unexpected(r.error());
  }
  if (current.kept.empty()) return std::vector<RaptorCandidate>{};
  if (level >= 2) {
    // The children of both kept nodes come from one statement, so a table without an index on
    // parent_id is scanned once a level rather than twice. Each child joins its own parent's
    // set, read in the database's order as a statement of its own would give it; the first
    // parent's set comes before the second's, so its two best are offered first.
    auto kids = db.prepare(
        "SELECT id, level, summary, embedding, child_ids, parent_id FROM raptor_nodes WHERE parent_id IN (?1, ?2)");
    if (!kids) return memory_error(MemoryFailure::IndexFailed, "load_raptor_children: prepare: " + err_text(kids.error()));
    for (; level >= 2; --level) {
      BestTwo of_first, of_second;
      const std::string first = current.kept[0].id;
      const std::string second = current.kept.size() > 1 ? current.kept[1].id : first;
      kids->reset();
      if (auto b = kids->bind_all(first, second); !b)
        return memory_error(MemoryFailure::IndexFailed, "load_raptor_children: query: " + err_text(b.error()));
      const auto parent_set = [&](const sqlite::Statement& st) -> sqlite::Result<BestTwo*> {
        auto parent = st.text(5);
        if (!parent) return std::unexpected(parent.error());
        return *parent == first ? &of_first : &of_second;
      };
      std::int64_t ignored = 0;
      if (auto r = walk_rows(*kids, "load_raptor_children", question, parent_set, ignored); !r)
        return std::unexpected(r.error());
      BestTwo next;
      for (auto* set : {&of_first, &of_second})
        for (auto& n : set->kept) next.offer(std::move(n));
      current = std::move(next);
    }
  }
  std::vector<std::string> ids;
  for (const auto& n : current.kept)
    for (auto& id : parse_string_list(n.child_ids))
      if (ids.size() < 20) ids.push_back(std::move(id));
  std::vector<RaptorCandidate> out;
  if (ids.empty()) return out;
  auto st = db.prepare(
      "SELECT meeting_id, ts_start, ts_end, speaker_id, text, embedding, entity_refs FROM sentence_index WHERE id = ?1");
  if (!st) return memory_error(MemoryFailure::IndexFailed, fmt::format("load_sentence_chunks_by_ids: {}: {}", ids.front(), err_text(st.error())));
  for (const auto& id : ids) {
    auto c = sqlite::query_row(
        *st,
        [&](const sqlite::Statement& s) -> sqlite::Result<RaptorCandidate> {
          RaptorCandidate c;
          auto m = s.text(0);
          auto a = s.real(1);
          auto b = s.real(2);
          auto sp = s.optional_text(3);
          auto t = s.text(4);
          const bool blob = sqlite3_column_type(s.raw(), 5) == SQLITE_BLOB;
          auto refs = s.optional_text(6);
          if (!m || !a || !b || !sp || !t || !blob || !refs)
            return std::unexpected(!m ? m.error() : !a ? a.error() : !b ? b.error() : !sp ? sp.error()
                                   : !t ? t.error() : !blob ? s.blob(5).error() : refs.error());
          c.id = id;
          c.meeting_id = std::move(*m);
          c.ts_start = *a;
          c.ts_end = *b;
          c.speaker_id = std::move(*sp);
          c.text = std::move(*t);
          c.score = dot_with_blob(question, sqlite3_column_blob(s.raw(), 5),
                                  static_cast<std::size_t>(sqlite3_column_bytes(s.raw(), 5)));
          c.entity_refs = parse_string_list(*refs ? std::optional<std::string_view>(**refs) : std::nullopt);
          return c;
        },
        id);
    if (!c) {
      if (c.error().no_rows()) continue;  // deleted since the tree was built
      return memory_error(MemoryFailure::IndexFailed, fmt::format("load_sentence_chunks_by_ids: {}: {}", id, err_text(c.error())));
    }
    out.push_back(std::move(*c));
  }
  std::stable_sort(out.begin(), out.end(), [](const RaptorCandidate& a, const RaptorCandidate& b) { return a.score > b.score; });
  return out;
}
}  // namespace memory::raptor
