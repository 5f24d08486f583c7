// brain.db as the engram store keeps it: one meeting's sentences replaced after its encoding, the
// whole index rebuilt from the meeting pages, and the memory query over it.
#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <memory>
#include <optional>
#include <system_error>
#include <unordered_set>

#include <fmt/format.h>

#include "log/log.h"
#include "memory/brain_schema.h"
#include "memory/embedder.h"
#include "memory/engram_text.h"
#include "memory/extract.h"
#include "memory/frontmatter.h"
#include "memory/fsutil.h"
#include "memory/hippocampus.h"
#include "memory/raptor.h"
#include "memory/raptor_clients.h"
#include "memory/scope.h"
#include "memory/sentence_index.h"
#include "memory/storage.h"
#include "storage/meetings.h"

namespace memory::hippocampus {

namespace {

constexpr std::string_view kBrainIndexTarget = "quorvane::memory::brain_index";

std::string index_err_text(const sqlite::Error& e) { return e.text(); }

// The sidecar's reply must be one finite 384-float vector per text: a short or malformed reply
// would otherwise store rows without their embedding or with garbage scores.
std::expected<std::vector<raptor::Vector>, std::string> checked_vectors(const raptor::EmbedFn& embed,
                                                                        const std::vector<std::string>& texts) {
  auto v = embed(texts);
  if (!v) return std::unexpected(v.error());
  if (v->size() != texts.size())
    return std::unexpected(fmt::format("embedder returned {} vectors for {} texts", v->size(), texts.size()));
  for (std::size_t i = 0; i < v->size(); ++i) {
    const auto& row = (*v)[i];
    if (row.size() != embedder::kDim)
      return std::unexpected(fmt::format("embedding {} has {} dimensions, expected {}", i, row.size(), embedder::kDim));
    if (!std::all_of(row.begin(), row.end(), [](float x) { return std::isfinite(x); }))
      return std::unexpected(fmt::format("embedding {} holds a value that is not a finite number", i));
  }
  return v;
}

// Embeds the chunks now (outside any transaction) and hands insert_sentence_chunks the result,
// so the write lock is never held while the sidecar works.
std::expected<raptor::EmbedFn, std::string> precomputed(const raptor::EmbedFn& embed,
                                                        const std::vector<raptor::SentenceChunk>& chunks) {
  std::vector<std::string> texts;
  texts.reserve(chunks.size());
  for (const auto& c : chunks) texts.push_back(c.text);
  auto v = checked_vectors(embed, texts);
  if (!v) return std::unexpected(v.error());
  auto shared = std::make_shared<std::vector<raptor::Vector>>(std::move(*v));
  return raptor::EmbedFn([shared](const std::vector<std::string>&) -> std::expected<std::vector<raptor::Vector>, std::string> {
    return *shared;
  });
}

// The most sentences one embedding request of the rebuild carries: whole meetings are put
// together up to it (a longer meeting goes alone), so a memory of a thousand meetings costs a few
// dozen sidecar starts instead of one per meeting, and one reply stays a few megabytes.
constexpr std::size_t kRebuildEmbedBatch = 2048;
// Meetings read, embedded and stored together by a full rebuild: what it holds at once.
constexpr std::size_t kRebuildMeetingBatch = 250;
// The page cache of the rebuild's sentence phase, in KiB (SQLite's own default is 2,000).
constexpr std::size_t kRebuildCacheKib = 256 * 1024;

struct RebuildMeeting {
  std::string id;
  std::vector<raptor::SentenceChunk> chunks;
  std::optional<raptor::EmbedFn> vectors;  // none: its embedding failed
};

// Embeds the meetings' chunks many meetings to a request. A request that fails, or answers with
// anything but one sound vector per text, is made again one meeting at a time, so a meeting the
// sidecar cannot embed costs only itself and is named in its warning. The vectors of a text do
// not depend on its neighbours in the request, so what is stored is what a request per meeting
// gives.
void rebuild_embed_meetings(const raptor::EmbedFn& embed, std::vector<RebuildMeeting>& meetings) {
  auto one_by_one = [&](std::size_t from, std::size_t to) {
    for (std::size_t m = from; m < to; ++m) {
      auto pre = precomputed(embed, meetings[m].chunks);
      if (pre) {
        meetings[m].vectors = std::move(*pre);
      } else {
        logging::warn(kBrainIndexTarget, "rebuild_brain_db: embed failed for meeting",
                      {{"meeting_id", meetings[m].id}, {"error", pre.error()}});
      }
    }
  };
  for (std::size_t from = 0; from < meetings.size();) {
    std::size_t to = from, texts_in = 0;
    while (to < meetings.size() && (to == from || texts_in + meetings[to].chunks.size() <= kRebuildEmbedBatch))
      texts_in += meetings[to++].chunks.size();
    if (to - from == 1) {
      one_by_one(from, to);
      from = to;
      continue;
    }
    std::vector<std::string> texts;
    texts.reserve(texts_in);
    for (std::size_t m = from; m < to; ++m)
      for (const auto& c : meetings[m].chunks) texts.push_back(c.text);
    auto v = checked_vectors(embed, texts);
    if (!v) {
      logging::debug(kBrainIndexTarget, "rebuild_brain_db: batch embedding failed; one meeting at a time",
                     {{"meetings", to - from}, {"error", v.error()}});
      one_by_one(from, to);
      from = to;
      continue;
    }
    std::size_t at = 0;
    for (std::size_t m = from; m < to; ++m) {
      const std::size_t n = meetings[m].chunks.size();
      auto mine = std::make_shared<std::vector<raptor::Vector>>(std::make_move_iterator(v->begin() + at),
                                                                std::make_move_iterator(v->begin() + at + n));
      at += n;
      meetings[m].vectors = raptor::EmbedFn(
          [mine](const std::vector<std::string>&) -> std::expected<std::vector<raptor::Vector>, std::string> {
            return *mine;
          });
    }
    from = to;
  }
}

MemoryResult<sqlite::Db> open_prepared(std::string_view op, std::string_view support_err_label) {
  constexpr auto kIndex = MemoryFailure::IndexFailed;
  std::error_code ec;
  const auto dir = storage::app_support_dir();
  std::filesystem::create_directories(dir, ec);
  if (ec) return memory_error(kIndex, fmt::format("{}: {}: {}", op, support_err_label, ec.message()));
  auto db = storage::open_brain_db(storage::brain_db_path());
  if (!db) return memory_error(kIndex, fmt::format("{}: open brain.db: {}", op, index_err_text(db.error())));
  if (auto w = enable_wal(*db); !w) return memory_error(kIndex, fmt::format("{}: PRAGMA WAL: {}", op, index_err_text(w.error())));
  if (auto s = apply_schema(*db); !s)
    return memory_error(kIndex, fmt::format("{}: apply schema: {}", op, index_err_text(s.error())));
  return std::move(*db);
}

std::expected<raptor::EmbedFn, std::string> subprocess_embed_fn() {
  auto e = embedder::SubprocessEmbedder::create();
  if (!e) return std::unexpected(e.error().display());
  return raptor::embed_fn(std::make_shared<embedder::SubprocessEmbedder>(std::move(*e)));
}

}  // namespace

sqlite::Db& apply_brain_db_schema(sqlite::Db& db) {
  (void)enable_wal(db);
  (void)apply_schema(db);
  return db;
}

MemoryResult<void> HippocampusFs::index_meeting_in_brain_db(std::string_view meeting_id, std::string_view transcript,
                                                            double duration_seconds) const {
  auto db = open_prepared("index_meeting", "create app_support");
  if (!db) return std::unexpected(db.error());

  auto chunks = raptor::sentence_chunk(transcript, meeting_id, duration_seconds);
  std::optional<raptor::EmbedFn> embed;
  if (!chunks.empty()) {
    // The embedder is found and run before anything is deleted: a missing or failing sidecar
    // leaves the meeting's earlier sentences searchable.
    auto fn = subprocess_embed_fn();
    if (!fn) return memory_error(MemoryFailure::EmbedderUnavailable, "index_meeting: embedder init: " + fn.error());
    auto pre = precomputed(*fn, chunks);
    if (!pre)
      return memory_error(MemoryFailure::EmbedderFailed,
                          "index_meeting: insert chunks: insert_sentence_chunks: embed: " + pre.error());
    embed = std::move(*pre);
  }

  std::lock_guard writer(brain_db_write_lock());
  // The pages the encoding just wrote name the people and topics the sentences are tagged with,
  // so the names come in first: a person is found in the very meeting that made their page.
  if (auto r = upsert_entity_index(*db); !r)
    return memory_error(MemoryFailure::IndexFailed, fmt::format("index_meeting: entity_index refresh{}: {}",
                                                     chunks.empty() ? " (empty transcript)" : "", r.error()));
  {
    // The old rows (full-text entries first) go and the new ones arrive in one transaction.
    auto tx = sqlite::Transaction::begin_immediate(*db);
    if (!tx) return memory_error(MemoryFailure::IndexFailed, "index_meeting: delete old chunks: " + index_err_text(tx.error()));
    if (auto d = raptor::delete_meeting_sentences(*db, meeting_id); !d)
      return memory_error("index_meeting: delete old chunks: ", d.error());
    if (embed)
      if (auto n = raptor::insert_sentence_chunks(*db, chunks, *embed); !n)
        return memory_error("index_meeting: insert chunks: ", n.error());
    if (auto c = tx->commit(); !c)
      return memory_error(MemoryFailure::IndexFailed, "index_meeting: insert chunks: commit: " + index_err_text(c.error()));
  }

  if (!chunks.empty())
    logging::info(kBrainIndexTarget, "index_meeting: sentence_index updated (RAPTOR pending consolidation)",
                  {{"meeting_id", std::string(meeting_id)}, {"chunks", std::to_string(chunks.size())}});
  return {};
}

MemoryResult<void> HippocampusFs::forget_meeting_in_brain_db(std::string_view meeting_id) const {
  if (!std::filesystem::exists(storage::brain_db_path())) return {};
  auto db = open_prepared("forget_meeting", "create app_support");
  if (!db) return std::unexpected(db.error());
  std::lock_guard writer(brain_db_write_lock());
  auto tx = sqlite::Transaction::begin_immediate(*db);
  if (!tx) return memory_error(MemoryFailure::IndexFailed, "forget_meeting: begin: " + index_err_text(tx.error()));
  if (auto d = raptor::delete_meeting_sentences(*db, meeting_id); !d) return memory_error("forget_meeting: ", d.error());
  // The page rows exist once recall has looked; folder 0 is the meeting pages.
  bool has_page_rows = false;
  if (auto t = db->prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'engram_pages'"))
    has_page_rows = t->step().value_or(false);
  if (has_page_rows)
    if (auto d = db->execute("DELETE FROM engram_pages WHERE folder = 0 AND meeting_id = ?1", meeting_id); !d)
      return memory_error(MemoryFailure::IndexFailed, "forget_meeting: engram_pages: " + index_err_text(d.error()));
  if (auto c = tx->commit(); !c) return memory_error(MemoryFailure::IndexFailed, "forget_meeting: commit: " + index_err_text(c.error()));
  return {};
}

namespace {

// One meeting's chunks from its page and transcript; none when it has nothing to index.
std::optional<RebuildMeeting> read_rebuild_meeting(const std::filesystem::path& root,
                                                   const std::filesystem::path& meetings_root,
                                                   const std::filesystem::path& path) {
  auto text = fsutil::read_page_text(root, path);
  if (!text) {
    logging::warn(kBrainIndexTarget, "rebuild_brain_db: skip unreadable meeting engram",
                  {{"path", path.string()}, {"error", text.error()}});
    return std::nullopt;
  }
  auto split = storage::parse_frontmatter_and_body(*text);
  if (!split) return std::nullopt;
  auto fm = parse_frontmatter_yaml(split->first);
  if (!fm) return std::nullopt;
  const std::string* id = string_member(*fm, "meeting_id");
  if (!id) return std::nullopt;
  // An id from a page names a folder: one that is not a plain component is not followed.
  if (!::storage::meetings::check_meeting_id(*id)) return std::nullopt;
  double duration = 0;
  if (const json::Value* d = fm->find("duration_seconds"); d && d->is_number())
    duration = d->kind() == json::Kind::Float  ? d->as_float()
               : d->kind() == json::Kind::Int ? static_cast<double>(d->as_int())
                                                      : static_cast<double>(d->as_uint());
  auto transcript = fsutil::read_page_text(meetings_root, meetings_root / *id / "transcript.md");
  if (!transcript) {
    logging::debug(kBrainIndexTarget, "rebuild_brain_db: no transcript, skipping", {{"meeting_id", *id}});
    return std::nullopt;
  }
  auto chunks = raptor::sentence_chunk(*transcript, *id, duration);
  if (chunks.empty()) return std::nullopt;
  return RebuildMeeting{*id, std::move(chunks), std::nullopt};
}

// The sentences of every meeting page, a batch of meetings at a time, and the entity names, in
// one transaction that replaces the old index.
MemoryResult<void> index_rebuild_sentences(sqlite::Db& db, const raptor::EmbedFn& embed,
                                           const std::vector<std::filesystem::path>& pages,
                                           const std::filesystem::path& root, types::RebuildReport& report) {
  const auto meetings_root = ::storage::meetings::meeting_root();
  std::lock_guard writer(brain_db_write_lock());
  // The whole index is written in one transaction: with the default page cache (2 MiB) its
  // pages would go out to the log and be read back many times over. What the cache holds is
  // given back before the tree is built, which holds vectors of its own.
  (void)db.exec(fmt::format("PRAGMA cache_size = -{};", kRebuildCacheKib));
  struct CacheBack {
    sqlite::Db& db;
    ~CacheBack() { (void)db.exec("PRAGMA cache_size = -2000;"); }
  } cache_back{db};
  auto tx = sqlite::Transaction::begin_immediate(db);
  if (!tx) return memory_error(MemoryFailure::IndexFailed, "rebuild_brain_db: drop tables: " + index_err_text(tx.error()));
  // proposed_updates is kept: its pending rows and rejections exist nowhere else.
  if (auto r = db.exec(
          "INSERT INTO meeting_fts(meeting_fts) VALUES('delete-all');\n"
          "DELETE FROM sentence_index;\nDELETE FROM raptor_nodes;\nDELETE FROM entity_index;\n");
      !r)
    return memory_error(MemoryFailure::IndexFailed, "rebuild_brain_db: drop tables: " + index_err_text(r.error()));
  // The names come in before the sentences, which are tagged with them as they are stored.
  auto entities = upsert_entity_index(db);
  if (!entities) return memory_error(MemoryFailure::IndexFailed, "rebuild_brain_db: " + entities.error());
  report.entity_rows = *entities;
  std::vector<RebuildMeeting> batch;
  std::size_t read = 0;
  // The table was emptied above in this transaction: only a meeting named by an earlier page
  // can have rows to replace (a search of the whole table per meeting otherwise).
  std::unordered_set<std::string> stored;
  auto store_batch = [&]() -> MemoryResult<void> {
    rebuild_embed_meetings(embed, batch);
    for (auto& m : batch) {
      if (!m.vectors) continue;
      if (!stored.insert(m.id).second)
        if (auto d = raptor::delete_meeting_sentences(db, m.id); !d)
          return memory_error(fmt::format("rebuild_brain_db: delete old {}: ", m.id), d.error());
      auto n = raptor::insert_sentence_chunks(db, m.chunks, *m.vectors);
      if (!n) return memory_error(fmt::format("rebuild_brain_db: insert {}: ", m.id), n.error());
      report.sentence_rows += *n;
      logging::info(kBrainIndexTarget, "rebuild_brain_db: indexed", {{"meeting_id", m.id}, {"count", std::to_string(*n)}});
    }
    batch.clear();
    logging::info(kBrainIndexTarget, "rebuild_brain_db: progress",
                  {{"phase", "index"}, {"done", std::to_string(read)}, {"total", std::to_string(pages.size())}});
    return {};
  };
  for (const auto& path : pages) {
    ++read;
    if (auto m = read_rebuild_meeting(root, meetings_root, path)) batch.push_back(std::move(*m));
    if (batch.size() >= kRebuildMeetingBatch)
      if (auto s = store_batch(); !s) return std::unexpected(s.error());
  }
  if (auto s = store_batch(); !s) return std::unexpected(s.error());
  if (auto c = tx->commit(); !c) return memory_error(MemoryFailure::IndexFailed, "rebuild_brain_db: commit: " + index_err_text(c.error()));
  return {};
}

// The summary tree over the sentences just stored; without the language model, or when the build
// fails, the index stands without it (a warning).
void build_rebuild_tree(sqlite::Db& db, const raptor::EmbedFn& embed, types::RebuildReport& report) {
  auto llm = extract::SubprocessLlmClient::create();
  if (!llm) {
    logging::warn(kBrainIndexTarget, "rebuild_brain_db: LLM client unavailable; RAPTOR tree not built",
                  {{"error", llm.error().display()}});
  } else {
    raptor::TreeBuild build;
    auto client = std::make_shared<extract::SubprocessLlmClient>(std::move(*llm));
    build.embed = embed;
    build.llm = raptor::llm_fn(client);
    build.llm_many = raptor::llm_batch_fn(client);
    build.progress = [](const raptor::TreeProgress& p) {
      logging::info(kBrainIndexTarget, "rebuild_brain_db: progress",
                    {{"phase", fmt::format("summary tree level {}", p.level)}, {"done", std::to_string(p.done)},
                     {"total", std::to_string(p.total)}});
    };
    auto nodes = raptor::raptor_rebuild(db, build);
    if (nodes) {
      report.raptor_rows = *nodes;
      logging::info(kBrainIndexTarget, "rebuild_brain_db: RAPTOR tree built", {{"nodes", std::to_string(*nodes)}});
    } else {
      logging::warn(kBrainIndexTarget, "rebuild_brain_db: RAPTOR build failed", {{"error", nodes.error().message}});
    }
  }
}

}  // namespace

MemoryResult<types::RebuildReport> HippocampusFs::rebuild_brain_db() const {
  types::RebuildReport report;
  auto db = open_prepared("rebuild_brain_db", "create app_support dir");
  if (!db) return std::unexpected(db.error());

  // Without an embedder nothing could be rebuilt, so nothing is cleared either.
  auto embed = subprocess_embed_fn();
  if (!embed) {
    logging::warn(kBrainIndexTarget,
                  "rebuild_brain_db: embedder unavailable (pip install transformers tokenizers); schema created, "
                  "tables empty",
                  {{"error", embed.error()}});
    return report;
  }

  // The meeting pages are listed first; then a batch of meetings at a time is read, chunked,
  // embedded and stored, so what is held at once is one batch, whatever the memory's size. The
  // whole index changes in one transaction: readers see the old index until it commits.
  std::vector<std::filesystem::path> pages;
  const auto root = storage::memory_root();
  const auto folder = root / "meeting";
  std::error_code ec;
  if (std::filesystem::exists(folder, ec)) {
    auto entries = fsutil::read_dir(folder);
    if (!entries) return memory_error(MemoryFailure::StoreUnreadable, "rebuild_brain_db: read meeting dir: " + entries.error());
    for (auto& path : *entries)
      if (path.extension() == ".md") pages.push_back(std::move(path));
  }

  if (auto indexed = index_rebuild_sentences(*db, *embed, pages, root, report); !indexed) return std::unexpected(indexed.error());
  build_rebuild_tree(*db, *embed, report);
  logging::info(kBrainIndexTarget, "rebuild_brain_db: complete",
                {{"sentence_rows", std::to_string(report.sentence_rows)},
                 {"raptor_rows", std::to_string(report.raptor_rows)},
                 {"entity_rows", std::to_string(report.entity_rows)}});
  return report;
}

MemoryResult<std::vector<types::QueryHit>> HippocampusFs::query_impl(std::string_view query,
                                                                    const types::QueryScope& scope) const {
  std::vector<types::QueryHit> out;
  const auto first = query.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return out;
  std::error_code ec;
  const auto path = storage::brain_db_path();
  if (!std::filesystem::exists(path, ec)) return out;  // a query never creates the database
  auto db = storage::open_brain_db(path);
  if (!db) return memory_error(MemoryFailure::IndexFailed, "query_impl: open brain.db: " + index_err_text(db.error()));
  if (auto w = enable_wal(*db); !w) return memory_error(MemoryFailure::IndexFailed, "query_impl: PRAGMA WAL: " + index_err_text(w.error()));

  raptor::EmbedFn embed;
  if (auto server = embedder::EmbedderServer::create()) {
    embed = raptor::embed_fn(std::make_shared<embedder::EmbedderServer>(std::move(*server)));
  } else if (auto child = subprocess_embed_fn()) {
    embed = std::move(*child);
  } else {
    return memory_error(MemoryFailure::EmbedderUnavailable, fmt::format(
        "query_impl: embedder unavailable (server: {}; subprocess: mordane binary not found (checked dev build + "
        "bundled sidecar))",
        server.error().display()));
  }
  auto vectors = embed({"query: " + std::string(query)});
  if (!vectors) return memory_error(MemoryFailure::EmbedderFailed, "query_impl: embed query: " + vectors.error());
  if (vectors->empty()) return memory_error(MemoryFailure::EmbedderFailed, "query_impl: embed returned empty");
  const auto& q = vectors->front();
  if (q.size() != embedder::kDim || !std::all_of(q.begin(), q.end(), [](float x) { return std::isfinite(x); }))
    return memory_error(MemoryFailure::EmbedderFailed,
                        fmt::format("query_impl: embed query: a vector of {} finite numbers expected", embedder::kDim));

  auto hits = raptor::raptor_query(*db, q);
  if (!hits) return memory_error("query_impl: raptor_query: ", hits.error());
  std::vector<raptor::RaptorCandidate> picked;
  if (!hits->empty()) {
    auto scoped = apply_query_scope(std::move(*hits), scope, *db);
    if (!scoped) return memory_error(MemoryFailure::IndexFailed, scoped.error());
    picked = std::move(*scoped);
    std::stable_sort(picked.begin(), picked.end(), [](const auto& a, const auto& b) { return a.score > b.score; });
  } else {
    logging::debug(kBrainIndexTarget, "query_impl: RAPTOR empty → FTS5 fallback");
    auto fts = raptor::fts5_search(*db, query);
    if (!fts) return memory_error("query_impl: fts5_search: ", fts.error());
    // The scope holds here too: a query about one meeting or person never answers with others.
    auto scoped = apply_query_scope(std::move(*fts), scope, *db);
    if (!scoped) return memory_error(MemoryFailure::IndexFailed, scoped.error());
    picked = std::move(*scoped);
  }
  return raptor::spoken_hits(picked, 10);
}

}  // namespace memory::hippocampus
