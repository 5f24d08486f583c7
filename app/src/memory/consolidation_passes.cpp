// The passes of the nightly consolidation: reconciliation, age banding, the lint, the theme
// roll-up and de-duplication of the summary tree, and the retiring of empty generic-label person
// pages. run_consolidation (consolidation.cpp) runs them in that order.
#include "memory/consolidation_passes.h"

#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <unordered_set>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "fs/fs.h"
#include "json/reader.h"
#include "json/writer.h"
#include "log/log.h"
#include "memory/brain_schema.h"
#include "memory/consolidation.h"
#include "memory/embedder.h"
#include "memory/extract.h"
#include "memory/frontmatter.h"
#include "memory/git.h"
#include "memory/names.h"
#include "memory/proposals.h"
#include "memory/raptor.h"
#include "memory/raptor_clients.h"
#include "memory/storage.h"
#include "pipeline/pipeline_queue.h"
#include "storage/meetings.h"
#include "text/civil_time.h"
#include "text/text.h"

namespace memory::consolidation {
namespace {
namespace fsys = std::filesystem;
}  // namespace

// Takes the span from the first '[' to the last ']', so prose or a code fence around the array
// does no harm: "Here: [1, 2] done" gives "1" and "2". Brackets in the prose itself widen the
// span, and if it then does not parse the result is empty. Each element is written back as JSON
// text.
std::vector<std::string> extract_json_array_items(std::string_view text) {
  std::vector<std::string> out;
  auto first = text.find('[');
  auto last = text.rfind(']');
  if (first == std::string_view::npos || last == std::string_view::npos || last < first) return out;
  auto v = json::parse(text.substr(first, last - first + 1));
  if (!v || !v->is_array()) return out;
  for (const auto& e : v->as_array()) out.push_back(json::write(e));
  return out;
}

namespace {

// Tries the whole reply as an array first, then the array found inside it. An object such as
// {"items":[{"field":"role"}]} is valid JSON but no array, so the second way applies and yields
// the inner element. A reply of [] gives no items.
std::vector<json::Value> reply_items(std::string_view reply) {
  std::vector<json::Value> items;
  if (auto v = json::parse(reply); v && v->is_array()) {
    for (const auto& e : v->as_array()) items.push_back(e);
    return items;
  }
  for (const auto& s : extract_json_array_items(reply))
    if (auto v = json::parse(s)) items.push_back(std::move(*v));
  return items;
}

}  // namespace

// For each page seen in the last 7 days, asks the language model for contradictions between the
// page and its two last listed meetings, and queues the answers that pass the validator. It
// changes no page. Trouble with a client, a transcript or a reply skips that page, so the result
// is a count and not an error.
std::size_t reconciliation_pass(const fsys::path& root, const fsys::path& meetings_root, sqlite::Db& db,
                                std::string_view today) {
  const std::string cutoff = ymd_minus_days(today, 7);
  std::size_t count = 0;
  for (const auto& e : read_engrams(root)) {
    const std::string last_seen = str_member(e.fm, "last_seen");
    // Dates compare as text, and the cutoff day itself is kept: on 2026-03-12 the cutoff is
    // 2026-03-05. A page without last_seen gives an empty string, which sorts before every date,
    // so it is skipped.
    if (last_seen < cutoff) continue;
    auto client = extract::SubprocessLlmClient::create();
    if (!client) continue;
    const json::Value* sm = e.fm.find("source_meetings");
    // Two listed meetings are the minimum, which also keeps the index below from running past the
    // front of the list.
    if (!sm || !sm->is_array() || sm->as_array().size() < 2) continue;
    const auto& list = sm->as_array();
    std::vector<std::string> excerpts;
    for (std::size_t k = 0; k < 2; ++k) {
      // Counts back from the end: of [m1, m2, m3] it takes m3 and then m2.
      const json::Value& item = list[list.size() - 1 - k];
      const std::string id = item.is_string() ? item.as_string() : "";
      // An item that is not a string becomes an empty id, which read_transcript refuses. One
      // missing transcript still leaves the other to compare with. The cut to 800 characters, like
      // the 1200 for the page body, bounds the size of the request.
      if (auto t = read_transcript(meetings_root, id)) excerpts.push_back("[" + id + "]: " + embedder::first_chars(*t, 800));
    }
    if (excerpts.empty()) continue;
    std::string joined;
    for (const auto& x : excerpts) joined += (joined.empty() ? "" : "\n\n") + x;
    json::Value task = json::Value::object();
    task.set("task", "reconcile");
    task.set("engram_name", e.name);
    task.set("engram_body", embedder::first_chars(e.body, 1200));
    task.set("transcripts", joined);
    task.set("instruction",
             "Identify any factual contradictions between the engram body and the meeting transcripts. For each "
             "contradiction output a JSON object: {\"field\": \"<field_or_section>\", \"current\": \"<current_claim>\", "
             "\"proposed\": \"<new_claim>\", \"why_quote\": \"<verbatim_transcript_sentence>\", \"meeting_id\": "
             "\"<source_meeting_id>\"}. Respond with a JSON array of such objects, or [] if none.");
    auto reply = client->call(json::write(task));
    if (!reply) continue;
    for (const auto& item : reply_items(*reply)) {
      if (!item.is_object()) continue;
      const std::string field = str_member(item, "field"), proposed = str_member(item, "proposed"),
                        quote = str_member(item, "why_quote"), mid = str_member(item, "meeting_id");
      // Without a field, a new claim and a quote there is nothing to propose, so an incomplete
      // item is dropped before the validator sees it.
      if (field.empty() || proposed.empty() || quote.empty()) continue;
      // The model names the meeting itself, so the full transcript of that meeting is read here
      // and passed on with the quote, not the shortened excerpt. An id without a readable
      // transcript leaves the source text empty.
      const std::string cited = read_transcript(meetings_root, mid).value_or("");
      hippocampus::ProposalInput in;
      in.engram_path = e.rel;
      in.display_name = e.name;
      in.field = field;
      // The old value is taken from the front matter, not from the model's "current" claim. It
      // stays unset when the field is no string there, for example when it names a section of the
      // body.
      if (const std::string* old = hippocampus::string_member(e.fm, field)) in.was = *old;
      in.now = proposed;
      in.confidence = 0.7;
      in.why_meeting_id = mid;
      in.why_meeting_title = mid;
      in.why_quote = quote;
      in.source_text = cited;
      auto row = hippocampus::new_validated(in);
      if (!row) {
        logging::debug(kConsolidationTarget, "consolidation reconciliation: proposal rejected by validator",
                       {{"engram", e.rel}, {"field", field}, {"error", row.error()}});
        continue;
      }
      // Two conditions: the insert worked, and it added a row. A proposal that is already known
      // gives false and is not counted.
      if (auto ins = hippocampus::insert_proposed_update(db, *row); ins && *ins) ++count;
    }
  }
  return count;
}

// Proposes the "background" age band for pages not seen for more than 90 days; the page itself is
// not edited. On 2026-06-30 the 90-day cutoff is 2026-04-01, so a last_seen of 2026-03-31 is
// proposed and one of 2026-04-01 is not.
std::size_t age_banding_pass(const fsys::path& root, sqlite::Db* db, std::string_view today) {
  const std::string c90 = ymd_minus_days(today, 90), c30 = ymd_minus_days(today, 30);
  std::size_t count = 0;
  for (const auto& e : read_engrams(root)) {
    const std::string last_seen = str_member(e.fm, "last_seen");
    // An empty last_seen is excluded by name, because it sorts before every date and would pass
    // for the oldest page. c90 is never later than c30, so the 90-day test is the one that
    // decides.
    if (last_seen.empty() || !(last_seen < c30) || !(last_seen < c90)) continue;
    // A null database is allowed: the pass then queues nothing and returns 0.
    if (!db) continue;
    hippocampus::ProposalInput in;
    in.engram_path = e.rel;
    in.display_name = e.name;
    in.field = "age_band";
    in.was = "current";
    in.now = "background";
    in.confidence = 0.5;
    in.why_meeting_id = "consolidation";
    in.why_meeting_title = "Age-banding consolidation pass";
    // No meeting stands behind this proposal, so the quote is a sentence made here from last_seen,
    // and the meeting id and title name the pass.
    in.why_quote = "No corroboration since " + last_seen + " (>90 days old)";
    auto row = hippocampus::new_validated(in);
    if (!row) continue;
    if (auto ins = hippocampus::insert_proposed_update(*db, *row); ins && *ins) ++count;
  }
  return count;
}

// The meeting ids that the meeting pages name in their front matter. A page is named by the
// meeting's date and title, not its id, so the ids are what tells that a cited meeting has a page.
std::set<std::string> meeting_ids_of_pages(const fsys::path& folder) {
  std::set<std::string> out;
  std::error_code ec;
  fsys::directory_iterator it(folder, ec), end;
  if (ec) return out;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    if (it->path().extension() != ".md") continue;
    auto t = read_text(it->path());
    if (!t || !text::valid_utf8(*t)) continue;
    auto split = memory::storage::parse_frontmatter_and_body(*t);
    if (!split) continue;
    auto fm = hippocampus::parse_frontmatter_yaml(split->first);
    if (!fm || !fm->is_object()) continue;
    // A page without a usable id adds nothing here; lint_pass can still match it by its file name.
    if (const std::string* id = hippocampus::string_member(*fm, "meeting_id"); id && !id->empty()) out.insert(*id);
  }
  return out;
}

// Makes two checks. A cited meeting without a page is only logged, which fits the schema script,
// where pending "broken_citation" proposals are set to rejected. A person page with a generic name
// gets a retire proposal, and only newly queued ones are counted in the result.
std::size_t lint_pass(const fsys::path& root, sqlite::Db& db) {
  const std::set<std::string> known = list_file_stems(root / "meeting");
  const std::set<std::string> paged = meeting_ids_of_pages(root / "meeting");
  for (const auto& e : read_engrams(root)) {
    const json::Value* sm = e.fm.find("source_meetings");
    if (!sm || !sm->is_array()) continue;
    for (const auto& item : sm->as_array()) {
      const std::string id = item.is_string() ? item.as_string() : "";
      if (id.empty()) continue;
      // A citation holds if a meeting page carries the id in its front matter or has it anywhere
      // in its file name: id "m42" is found in "2026-03-05-m42".
      const bool resolved =
          paged.contains(id) ||
          std::any_of(known.begin(), known.end(), [&](const std::string& stem) { return stem.find(id) != std::string::npos; });
      if (resolved) continue;
      // Nothing marks a citation as already reported, so the same line is logged in each run until
      // the page or the meeting changes.
      log_line(root, "LINT WARN  " + e.rel + "  source_meetings reference '" + id +
                         "' has no meeting engram on disk — no proposal emitted (broken citation)");
      logging::warn(kConsolidationTarget, "lint: broken source_meetings citation — logged WARN, no proposal",
                    {{"engram", e.rel}, {"mtg_id", id}});
    }
  }
  std::size_t count = 0;
  std::error_code ec;
  fsys::directory_iterator it(root / "person", ec), end;
  // The citations are already checked by now, so a missing person folder only ends the pass with
  // 0.
  if (ec) return count;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    const fsys::path p = it->path();
    if (p.extension() != ".md") continue;
    const std::string slug = p.stem().string();
    // Any page with such a name qualifies here, whether or not it has content. Only the empty ones
    // are moved by cleanup_generic_empty_person_scaffolds afterwards.
    if (!text::valid_utf8(slug) || !is_denied_slug_consolidation(slug)) continue;
    const std::string rel = "person/" + slug + ".md";
    hippocampus::ProposalInput in;
    in.engram_path = rel;
    in.display_name = slug;
    in.field = "page";
    in.was = "exists";
    in.now = "retire";
    in.confidence = 0.95;
    in.why_meeting_title = "consolidation lint";
    in.why_quote = "identity-unresolvable: slug '" + slug + "' matches deny pattern (speaker-N / unknown / generic word)";
    auto row = hippocampus::new_validated(in);
    if (!row) {
      logging::warn(kConsolidationTarget, "lint: could not build retire proposal for junk page", {{"slug", slug}, {"error", row.error()}});
      continue;
    }
    auto ins = hippocampus::insert_proposed_update(db, *row);
    // Three outcomes are kept apart: an error is warned about, a new row is logged and counted,
    // and a proposal that was already there is noted at debug level only.
    if (!ins) {
      logging::warn(kConsolidationTarget, "lint: insert retire proposal failed", {{"engram", rel}, {"error", ins.error()}});
    } else if (*ins) {
      log_line(root, "LINT RETIRE_PROPOSAL  " + rel + "  identity-unresolvable slug");
      logging::info(kConsolidationTarget, "lint: queued retire proposal for junk person page", {{"engram", rel}});
      ++count;
    } else {
      logging::debug(kConsolidationTarget, "lint: retire proposal already pending/rejected (evidence_key dedup)", {{"engram", rel}});
    }
  }
  return count;
}

// Both the embedder and the language model client must be created before raptor_rebuild is called,
// so a missing helper fails the pass before the database is touched. On success the count from the
// rebuild is returned.
std::expected<std::size_t, std::string> theme_rollup_pass(sqlite::Db& db) {
  auto emb = embedder::SubprocessEmbedder::create();
  if (!emb) return std::unexpected("theme_rollup: embedder init: " + emb.error().display());
  auto llm = extract::SubprocessLlmClient::create();
  if (!llm) return std::unexpected("theme_rollup: LLM client init: " + llm.error().display());
  auto n = raptor::raptor_rebuild(db, raptor::tree_build(std::make_shared<embedder::SubprocessEmbedder>(std::move(*emb)),
                                                         std::make_shared<extract::SubprocessLlmClient>(std::move(*llm))));
  if (!n) return std::unexpected("theme_rollup: raptor_rebuild: " + n.error().message);
  return *n;
}

namespace {

// A node as read at the start of theme_dedup_pass. Its child list is not kept here because merges
// change it in the table; child_ids_of reads the current one.
struct DedupNode {
  std::string id;
  std::int64_t level;
  std::string summary;
  raptor::Vector embedding;
};

// Reads the list at the time of the merge, so a survivor that has already absorbed one node brings
// those children along to the next merge. No row or a NULL list gives an empty result.
std::vector<std::string> child_ids_of(sqlite::Db& db, const std::string& id) {
  auto st = db.prepare("SELECT child_ids FROM raptor_nodes WHERE id = ?1");
  if (!st || !st->bind(1, id)) return {};
  auto row = st->step();
  if (!row || !*row) return {};
  auto t = st->optional_text(0);
  if (!t || !*t) return {};
  return raptor::parse_string_list(std::string_view(**t));
}

std::string sql_err(const sqlite::Error& e) { return e.text(); }

// One merge as one transaction: the survivor takes the members and the summary, the duplicate's
// children point at the survivor, the duplicate's parent forgets it, and only then is it deleted,
// so the tree stays walkable whatever statement fails.
bool merge_into(sqlite::Db& db, const DedupNode& survivor, const DedupNode& dup, const std::string& members,
                const std::string& summary, const std::optional<std::vector<std::uint8_t>>& blob) {
  // Takes the write lock at the start, so a database that is busy makes the merge give up before
  // it has changed anything.
  if (!db.exec("BEGIN IMMEDIATE")) return false;
  // Each failure after BEGIN must leave through here; a plain return would keep the transaction
  // open and the next merge could not begin its own.
  auto fail = [&] {
    (void)db.exec("ROLLBACK");
    return false;
  };
  // Without a new vector the embedding column is left out of the update, so the survivor keeps the
  // one it has.
  if (blob) {
    auto st = db.prepare("UPDATE raptor_nodes SET child_ids = ?1, summary = ?2, embedding = ?3 WHERE id = ?4");
    if (!st || !st->bind(1, members) || !st->bind(2, summary) || !st->bind(3, sqlite::Blob{std::span<const std::uint8_t>(*blob)}) || !st->bind(4, survivor.id))
      return fail();
    if (auto r = st->step(); !r) return fail();
  } else if (!db.execute("UPDATE raptor_nodes SET child_ids = ?1, summary = ?2 WHERE id = ?3", members, summary, survivor.id)) {
    return fail();
  }
  // The children are found by the duplicate's id in parent_id, so this must come before the row is
  // deleted, or they would point at a node that is gone.
  if (!db.execute("UPDATE raptor_nodes SET parent_id = ?1 WHERE parent_id = ?2", survivor.id, dup.id)) return fail();
  // The node one level up lists the duplicate among its children.
  std::optional<std::pair<std::string, std::string>> parent_update;
  {
    // The parent is looked up through the duplicate's own row, which therefore must still exist. A
    // node without a parent gives no row, and parent_update stays unset.
    auto st = db.prepare("SELECT id, child_ids FROM raptor_nodes WHERE id = (SELECT parent_id FROM raptor_nodes WHERE id = ?1)");
    if (!st || !st->bind(1, dup.id)) return fail();
    auto row = st->step();
    if (!row) return fail();
    if (*row) {
      auto pid = st->text(0);
      auto kids = st->optional_text(1);
      if (!pid || !kids) return fail();
      auto list = raptor::parse_string_list(*kids ? std::optional<std::string_view>(**kids) : std::nullopt);
      std::vector<std::string> kept;
      bool has_survivor = false;
      for (auto& k : list) has_survivor |= k == survivor.id;
      for (auto& k : list)
        if (k != dup.id) kept.push_back(k);
      // If the survivor hangs under another parent, it takes the duplicate's place here, so a walk
      // down from this parent still reaches the merged members. Merging b into a turns [a, b, c]
      // into [a, c], and [b, c] into [c, a]. The size test adds the survivor only if the duplicate
      // was really listed.
      if (!has_survivor && list.size() != kept.size()) kept.push_back(survivor.id);
      parent_update.emplace(*pid, raptor::string_list_json(kept));
    }
  }
  if (parent_update &&
      !db.execute("UPDATE raptor_nodes SET child_ids = ?1 WHERE id = ?2", parent_update->second, parent_update->first))
    return fail();
  if (!db.execute("DELETE FROM raptor_nodes WHERE id = ?1", dup.id)) return fail();
  // A failed commit is rolled back as well, so the connection is ready for the next pair.
  if (!db.exec("COMMIT")) return fail();
  return true;
}

}  // namespace

// Groups the positions by level and compares only within a group. pairs_at_least answers with
// positions in the group, which members maps back: for levels [1, 2, 1], level 1 holds {0, 2}, and
// its pair (0, 1) becomes (0, 2).
std::vector<std::pair<std::size_t, std::size_t>> theme_dedup_candidates(std::span<const std::vector<float>* const> embeddings,
                                                                        std::span<const std::int64_t> levels) {
  std::map<std::int64_t, std::vector<std::size_t>> by_level;
  // Stops at the shorter of the two spans, so a difference in length cannot read past either end.
  for (std::size_t i = 0; i < embeddings.size() && i < levels.size(); ++i) by_level[levels[i]].push_back(i);
  std::vector<std::pair<std::size_t, std::size_t>> out;
  std::vector<const raptor::Vector*> group;
  for (const auto& [level, members] : by_level) {
    group.clear();
    for (std::size_t i : members) group.push_back(embeddings[i]);
    for (auto [a, b] : raptor::pairs_at_least(group, kThemeDedupThreshold)) out.emplace_back(members[a], members[b]);
  }
  // The pairs come out level by level; sorting puts them in order of position. That order matters
  // because the first node of a pair survives and earlier merges rule out later pairs.
  std::sort(out.begin(), out.end());
  return out;
}

// Merges near-identical nodes of the summary tree, pair by pair, and returns the number of merges.
// A failed read of the table fails the pass, while a failed merge only skips its pair. The
// language model and the embedder are both optional: without them summaries are joined and
// embeddings kept.
std::expected<std::size_t, std::string> theme_dedup_pass(sqlite::Db& db) {
  std::vector<DedupNode> nodes;
  {
    // The enclosing braces end this statement's life before the first merge starts to write.
    auto st = db.prepare("SELECT id, level, summary, embedding FROM raptor_nodes");
    if (!st) return std::unexpected("theme_dedup: prepare: " + sql_err(st.error()));
    for (;;) {
      auto row = st->step();
      if (!row) return std::unexpected("theme_dedup: query: " + sql_err(row.error()));
      if (!*row) break;
      auto id = st->text(0);
      auto level = st->int64(1);
      auto summary = st->text(2);
      auto blob = st->blob(3);
      if (!id || !level || !summary || !blob)
        return std::unexpected("theme_dedup: row: " + sql_err(!id ? id.error() : !level ? level.error() : !summary ? summary.error() : blob.error()));
      // The blob holds 4-byte floats: 12 bytes make three values, while 10 bytes cannot be read as
      // whole ones. Such a node is left out of the comparison and its row stays untouched.
      if (blob->empty() || blob->size() % 4 != 0) continue;
      nodes.push_back(DedupNode{std::move(*id), *level, std::move(*summary), raptor::blob_to_floats(*blob)});
    }
  }
  // With fewer than two nodes there is no pair, so the pass ends before it creates a client or an
  // embedder.
  if (nodes.size() < 2) return std::size_t{0};
  std::optional<extract::SubprocessLlmClient> llm;
  if (auto c = extract::SubprocessLlmClient::create()) llm.emplace(std::move(*c));
  std::unique_ptr<embedder::Embedder> emb;
  // The embedder server is tried first and the subprocess embedder only if that fails. If neither
  // can be created, emb stays null.
  if (auto s = embedder::EmbedderServer::create()) emb = std::make_unique<embedder::EmbedderServer>(std::move(*s));
  else if (auto o = embedder::SubprocessEmbedder::create()) emb = std::make_unique<embedder::SubprocessEmbedder>(std::move(*o));
  std::vector<const std::vector<float>*> embeddings;
  std::vector<std::int64_t> levels;
  for (const auto& n : nodes) {
    // These pointers refer into nodes, so the vector must not grow or be reordered from here on.
    embeddings.push_back(&n.embedding);
    levels.push_back(n.level);
  }
  std::unordered_set<std::string> merged;
  std::size_t merges = 0;
  // The similarities come from the embeddings as loaded, so the pairs can be found up front; a
  // node merged away is then passed over as survivor and as duplicate alike.
  for (const auto& [i, j] : theme_dedup_candidates(embeddings, levels)) {
    // Only the node merged away is recorded, so a survivor can absorb more. With pairs (0,1),
    // (0,2) and (1,3), node 1 goes into 0, then 2 goes into 0, and (1,3) is passed over.
    if (merged.contains(nodes[i].id) || merged.contains(nodes[j].id)) continue;
    {
      // Computed again for the log line only; theme_dedup_candidates has already applied the
      // threshold.
      const float sim = raptor::dot(nodes[i].embedding, nodes[j].embedding);
      const auto& a = nodes[i];
      const auto& b = nodes[j];
      auto dup_kids = child_ids_of(db, b.id);
      auto members = child_ids_of(db, a.id);
      // The survivor's own children come first, followed by the duplicate's.
      members.insert(members.end(), dup_kids.begin(), dup_kids.end());
      std::string summary;
      if (llm) {
        json::Value task = json::Value::object();
        task.set("task", "theme_dedup_reconcile");
        task.set("summary_a", a.summary);
        task.set("summary_b", b.summary);
        auto r = llm->call(json::write(task));
        // A reply of nothing but white space counts as no summary and leads to the joined text
        // below, just as a failed call does.
        if (r && !text::trim(*r).empty()) {
          summary = text::trim(*r);
          logging::debug(kConsolidationTarget, "theme_dedup: LLM reconcile produced merged summary", {{"survivor", a.id}, {"duplicate", b.id}});
        } else if (!r) {
          logging::debug(kConsolidationTarget, "theme_dedup: LLM reconcile failed, concatenating summaries", {{"error", r.error().display()}});
        }
      }
      if (summary.empty()) summary = a.summary + " " + b.summary;
      std::optional<std::vector<std::uint8_t>> blob;
      if (emb) {
        // The merged summary gets a vector of its own, so that the stored embedding describes the
        // new text. On an error or an empty answer blob stays unset and merge_into leaves the old
        // vector in place.
        auto v = emb->embed({"passage: " + summary});
        if (!v) logging::debug(kConsolidationTarget, "theme_dedup: re-embed failed, keeping survivor embedding", {{"error", v.error().display()}});
        else if (!v->empty() && !v->front().empty()) blob = raptor::floats_to_blob(v->front());
      }
      // A failed merge marks nothing as merged, so both nodes stay available to later pairs.
      if (!merge_into(db, a, b, raptor::string_list_json(members), summary, blob)) continue;
      merged.insert(b.id);
      logging::debug(kConsolidationTarget, "consolidation: theme_dedup merged (M5c)",
                     {{"survivor", a.id}, {"duplicate", b.id}, {"sim", fmt::format("{}", sim)}, {"llm_reconcile", llm ? "true" : "false"}});
      ++merges;
    }
  }
  return merges;
}

// Moves a person page to _retired only if its name is a generic label, it lists no source meetings
// and its body is blank. A page that cannot be read or parsed stays where it is. Each finished
// move is added to moved, which run_consolidation uses to undo them if its commit fails.
std::expected<std::size_t, std::string> cleanup_generic_empty_person_scaffolds(
    const fsys::path& root, std::vector<std::pair<fsys::path, fsys::path>>* moved) {
  std::error_code ec;
  // A store without a person folder has nothing to clean, so this is a success with 0 and not an
  // error.
  if (!fsys::is_directory(root / "person", ec)) return std::size_t{0};
  fsys::directory_iterator it(root / "person", ec), end;
  if (ec) return std::unexpected("cleanup_generic_empty_person_scaffolds: read_dir: " + ec.message());
  std::size_t count = 0;
  bool made_dir = false;
  // The paths are collected before anything moves, because a directory iterator gives no promise
  // about entries removed while it runs.
  std::vector<fsys::path> pages;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    pages.push_back(it->path());
  }
  for (const auto& p : pages) {
    if (p.extension() != ".md") continue;
    const std::string slug = p.stem().string();
    if (!text::valid_utf8(slug) || !is_denied_slug_consolidation(slug)) continue;
    auto t = read_text(p);
    if (!t || !text::valid_utf8(*t)) continue;
    auto split = memory::storage::parse_frontmatter_and_body(*t);
    if (!split) continue;
    auto fm = hippocampus::parse_frontmatter_yaml(split->first);
    if (!fm) continue;
    // A source_meetings entry that is missing or is not an array counts as no meetings; only a
    // filled array protects the page.
    const json::Value* sm = fm->is_object() ? fm->find("source_meetings") : nullptr;
    if (sm && sm->is_array() && !sm->as_array().empty()) continue;
    if (!text::trim(split->second).empty()) continue;
    const fsys::path dir = root / "_retired";
    // The folder is made when the first page qualifies, so a run that retires nothing leaves no
    // empty _retired behind.
    if (!made_dir) {
      fsys::create_directories(dir, ec);
      if (ec) return std::unexpected("cleanup_generic_empty_person_scaffolds: create _retired dir: " + ec.message());
      made_dir = true;
    }
    fsys::path dest = dir / p.filename();
    // symlink_status does not follow links, so a dangling link also counts as a taken name. The
    // page then gets a UTC time in its name, such as "speaker-2-20260305021500.md"; the 14 digits
    // and the terminator fit in buf.
    if (fsys::exists(fsys::symlink_status(dest, ec))) {
      const auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
      std::tm tm{};
      gmtime_r(&now, &tm);
      char buf[16];
      std::strftime(buf, sizeof buf, "%Y%m%d%H%M%S", &tm);
      dest = dir / (slug + "-" + buf + ".md");
    }
    // link + unlink never replaces a page another move put there in the meantime.
    {
      // Covers both steps of the move, so that a commit does not read the tree while the page has
      // two names.
      const git::TreeWrite moving;
      fsys::create_hard_link(p, dest, ec);
      // The old name goes only after the new link exists, so a failed link leaves the page where
      // it was.
      if (!ec) fsys::remove(p, ec);
    }
    if (ec) {
      logging::warn(kConsolidationTarget, "cleanup_generic_empty_person_scaffolds: rename failed (continuing)",
                    {{"path", p.string()}, {"error", ec.message()}});
      continue;
    }
    ++count;
    // Recorded only after both steps have worked, so the undo list holds finished moves alone.
    // Callers that need no undo may pass null.
    if (moved) moved->emplace_back(p, dest);
    logging::info(kConsolidationTarget, "REQ-547 I-017: retired empty generic-label person scaffold", {{"slug", slug}, {"dest", dest.string()}});
  }
  return count;
}

}  // namespace memory::consolidation
