#include "memory/consolidation.h"
#include "memory/consolidation_internal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <future>
#include <iterator>
#include <set>
#include <thread>

#include "json/reader.h"
#include "memory/brain_schema.h"
#include "memory/proposals.h"
#include "memory/raptor.h"
#include "memory/sentence_index.h"
#include "memory/storage.h"
#include "testing/memory/test_support.h"
#include "testing/memory/recall_test_corpus.h"
#include "testing/memory/raptor_test_support.h"

namespace {

namespace c = memory::consolidation;
namespace fsys = std::filesystem;
using memory::testing::EnvVar;
using memory::testing::read_file;
using memory::testing::TempDir;
using memory::testing::write_file;

TEST(ConsolidationDates, DayArithmeticAndDueTest) {
  const std::tuple<const char*, std::uint64_t, const char*> cases[] = {
      {"2026-03-02", 7, "2026-02-23"}, {"2024-03-01", 1, "2024-02-29"}, {"1970-01-05", 10, "1970-01-01"},
      {"2026-03", 1, "1970-01-01"},    {"x-03-02", 0, "2026-03-02"},    {"+2025-12-31", 365, "2024-12-31"},
      {"2026-01-01", 0, "2026-01-01"},
  };
  for (auto [in, n, want] : cases) EXPECT_EQ(c::ymd_minus_days(in, n), want) << in << " " << n;
  const std::string today = c::utc_today_ymd();
  EXPECT_EQ(today.size(), 10u);
  EXPECT_EQ(c::ymd_minus_days(today, 0), today);

  TempDir t;
  const auto& root = t.path;
  EXPECT_FALSE(c::consolidation_is_due(root, "2026-03-02"));  // no pages yet
  fsys::create_directories(root / "topic");
  EXPECT_FALSE(c::consolidation_is_due(root, "2026-03-02"));  // an empty folder is no page
  write_file(root / "meeting/m1.md", "x");
  EXPECT_TRUE(c::consolidation_is_due(root, "2026-03-02"));
  const std::pair<const char*, bool> stamps[] = {{"2026-03-01\n  ", true}, {"2026-03-02", false}, {"2026-03-03", false},
                                                  {"zzzz", true}, {"2026-3-1", true}, {"", true}};
  for (auto [stamp, due] : stamps) {
    write_file(root / ".consolidation_due", stamp);
    EXPECT_EQ(c::consolidation_is_due(root, "2026-03-02"), due) << stamp;
  }
  write_file(root / ".consolidation_due", "2026-03-01\n ");
  EXPECT_EQ(c::read_consolidation_stamp(root), "2026-03-01");
  ASSERT_TRUE(c::write_consolidation_stamp(root, "2026-03-02"));
  EXPECT_EQ(read_file(root / ".consolidation_due"), "2026-03-02");
}

TEST(ConsolidationScaffolds, OnlyEmptyGenericPagesMove) {
  TempDir t;
  const auto& root = t.path;
  EXPECT_EQ(c::cleanup_generic_empty_person_scaffolds(root), 0u);  // no person/ folder
  write_file(root / "person/speaker-2.md", "---\nname: speaker-2\nsource_meetings: []\n---\n  \n");
  write_file(root / "person/host.md", "---\nname: Host\n---\n");
  write_file(root / "person/unknown.md", "---\nsource_meetings: [m1]\n---\n");
  write_file(root / "person/guest.md", "---\nname: Guest\n---\nAsked about pricing.\n");
  write_file(root / "person/ada.md", "---\nname: Ada\n---\n");
  write_file(root / "person/speaker-9.md", "---\nname: [broken\n---\n");
  write_file(root / "_retired/speaker-2.md", "an earlier retiree");
  std::vector<std::pair<fsys::path, fsys::path>> moved;
  auto n = c::cleanup_generic_empty_person_scaffolds(root, &moved);
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(*n, 2u);
  EXPECT_FALSE(fsys::exists(root / "person/speaker-2.md"));
  EXPECT_TRUE(fsys::exists(root / "_retired/host.md"));
  EXPECT_EQ(read_file(root / "_retired/speaker-2.md"), "an earlier retiree");
  bool stamped = false;
  for (const auto& e : fsys::directory_iterator(root / "_retired")) {
    const std::string f = e.path().filename().string();
    if (f.starts_with("speaker-2-") && f.size() == std::string("speaker-2-20260302101010.md").size()) stamped = true;
  }
  EXPECT_TRUE(stamped);
  for (const char* kept : {"unknown.md", "guest.md", "ada.md", "speaker-9.md"}) EXPECT_TRUE(fsys::exists(root / "person" / kept)) << kept;
  EXPECT_EQ(moved.size(), 2u);
}

struct Store {
  TempDir tmp;
  fsys::path home = tmp.path / "home", root = tmp.path / "memory", meetings = tmp.path / "meetings",
             db_path = tmp.path / "support/brain.db";
  EnvVar env_home{"HOME", home.string()};
  EnvVar env_user{"QUORVANE_USER_HOME", home.string()};
  EnvVar env_root{"QUORVANE_MEMORY_ROOT", root.string()};
  EnvVar cli{"QUORVANE_MORDANE_CLI", MORDANE_STANDIN};
  bool busy = false;

  c::RunOptions options() {
    return c::RunOptions{root, meetings, db_path, [this] { return busy; }};
  }
  std::optional<sqlite::Db> db() {
    auto d = memory::storage::open_brain_db(db_path);
    if (!d) return std::nullopt;
    return std::move(*d);
  }
  std::vector<memory::hippocampus::ProposedUpdateRow> pending() {
    auto d = db();
    if (!d) return {};
    auto rows = memory::hippocampus::list_pending_proposed_updates(*d);
    return rows ? *rows : std::vector<memory::hippocampus::ProposedUpdateRow>{};
  }
  std::vector<std::string> log_lines() {
    std::vector<std::string> out;
    std::string all = read_file(root / "log.md"), line;
    for (char ch : all) {
      if (ch == '\n') {
        out.push_back(line.size() > 22 ? line.substr(22) : line);  // without the time and its two blanks
        line.clear();
      } else {
        line += ch;
      }
    }
    return out;
  }
};

void write_pages(Store& s) {
  write_file(s.root / "person/ana-lima.md",
             "---\nname: Ana Lima\nrole: engineer\nlast_seen: '2026-03-01'\nsource_meetings: [m1, m2, m3]\n---\n"
             "Ana Lima works as an engineer on the Berlin office move.\n");
  write_file(s.root / "topic/old-plans.md",
             "---\nname: Old plans\nlast_seen: '2025-11-01'\nsource_meetings: [m1, '']\n---\nPlans.\n");
  write_file(s.root / "person/speaker-3.md", "---\nname: speaker-3\n---\n");
  write_file(s.root / "person/speaker-4.md", "---\nname: speaker-4\n---\nSaid hello.\n");
  write_file(s.root / "meeting/2026-02-20-m1.md", "---\nmeeting_id: m1\n---\n");
  // A page is named by the meeting's date and title: the id in its front matter is what cites it.
  write_file(s.root / "meeting/2026-03-01-platform-sync.md", "---\nmeeting_id: \"m3\"\n---\n");
  write_file(s.meetings / "m1/transcript.md", "[00:00:01] **Ana Lima**: First meeting about the office.\n");
  write_file(s.meetings / "m2/transcript.md", "[00:00:01] **Ana Lima**: The office move is on track.\n");
  write_file(s.meetings / "m3/transcript.md",
             "[00:00:01] **Ana Lima**: Quick update for everyone. My role is now head of platform engineering.\n");
}

TEST(ConsolidationRun, FullRunThroughTheStandInsAndARepeat) {
  Store s;
  memory::testing::EngineStandIn engine;
  engine.start();
  write_pages(s);
  // brain.db with an indexed meeting, built by the recall functions through the stand-ins.
  {
    fsys::create_directories(s.db_path.parent_path());
    auto db = memory::storage::open_brain_db(s.db_path);
    ASSERT_TRUE(db && memory::hippocampus::enable_wal(*db) && memory::hippocampus::apply_schema(*db));
    memory::testing::CountingEmbedder emb;
    auto chunks = memory::raptor::sentence_chunk(read_file(s.meetings / "m3/transcript.md"), "m3", 60);
    ASSERT_TRUE(memory::raptor::insert_sentence_chunks(*db, chunks, emb.fn()));
  }
  ASSERT_TRUE(c::run_consolidation(s.options(), "2026-03-02"));

  auto rows = s.pending();
  std::map<std::string, memory::hippocampus::ProposedUpdateRow> by_field;
  for (const auto& r : rows) by_field[r.field] = r;
  ASSERT_TRUE(by_field.contains("role")) << rows.size();
  EXPECT_EQ(by_field["role"].engram_path, "person/ana-lima.md");
  EXPECT_EQ(by_field["role"].was, "engineer");
  EXPECT_EQ(by_field["role"].now, "head of platform engineering");
  EXPECT_EQ(by_field["role"].why_meeting_id, "m3");
  EXPECT_EQ(by_field["role"].why_quote, "My role is now head of platform engineering.");
  ASSERT_TRUE(by_field.contains("age_band"));
  EXPECT_EQ(by_field["age_band"].engram_path, "topic/old-plans.md");
  // Both generic pages are put up for retirement, the one with content too.
  EXPECT_EQ(std::count_if(rows.begin(), rows.end(), [](const auto& r) { return r.field == "page"; }), 2);
  EXPECT_EQ(rows.size(), 4u) << [&] { std::string f; for (const auto& r : rows) f += r.field + "=" + r.now + " @" + r.engram_path + "; "; return f; }();

  // speaker-3 was an empty scaffold: retired; speaker-4 has content and stays.
  EXPECT_TRUE(fsys::exists(s.root / "_retired/speaker-3.md"));
  EXPECT_TRUE(fsys::exists(s.root / "person/speaker-4.md"));
  EXPECT_EQ(read_file(s.root / ".consolidation_due"), "2026-03-02");

  const std::string summary =
      "reconciliation:PASS age_banding:PASS theme_rollup:PASS theme_dedup:PASS lint:PASS person_scaffold_cleanup:PASS";
  // The pass's commit, then its closing log line's: the tree is left clean.
  EXPECT_EQ(memory::testing::git(s.root, {"log", "-2", "--format=%s"}),
            "consolidate: 2026-03-02 — done\nconsolidate: 2026-03-02 — " + summary + "\n");
  EXPECT_EQ(memory::testing::git(s.root, {"status", "--porcelain", "--untracked-files=no"}), "");
  memory::testing::expect_fsck_clean(s.root);
  auto lines = s.log_lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "CONSOLIDATE reconciliation PASS  1 proposals queued");
  EXPECT_EQ(lines[1], "CONSOLIDATE age_banding PASS  1 proposals queued");
  EXPECT_TRUE(lines[2].starts_with("CONSOLIDATE theme_rollup PASS  ")) << lines[2];
  EXPECT_TRUE(lines[3].starts_with("CONSOLIDATE theme_dedup PASS  ")) << lines[3];
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "LINT WARN  person/ana-lima.md  source_meetings reference 'm2' has no meeting engram on disk — no "
                      "proposal emitted (broken citation)"),
            lines.end());
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.find("reference 'm3'") != std::string::npos; }), 0);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "LINT RETIRE_PROPOSAL  person/speaker-3.md  identity-unresolvable slug"),
            lines.end());
  EXPECT_TRUE(lines.back().starts_with("CONSOLIDATE done  2026-03-02  commit=Some(\"")) << lines.back();
  EXPECT_TRUE(lines.back().ends_with("  " + summary)) << lines.back();

  // The same day again: nothing happens at all.
  const std::size_t before = lines.size();
  ASSERT_TRUE(c::run_consolidation(s.options(), "2026-03-02"));
  EXPECT_EQ(s.log_lines().size(), before);

  // The next day over unchanged data: no second copy, and a rejected proposal stays rejected.
  {
    auto db = s.db();
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->execute("UPDATE proposed_updates SET status = 'rejected' WHERE field = 'role'"));
  }
  ASSERT_TRUE(c::run_consolidation(s.options(), "2026-03-03"));
  rows = s.pending();
  EXPECT_EQ(rows.size(), 3u);
  for (const auto& r : rows) EXPECT_NE(r.field, "role");
  lines = s.log_lines();
  EXPECT_TRUE(lines.back().starts_with("CONSOLIDATE done  2026-03-03  commit=")) << lines.back();
}

TEST(ConsolidationRun, GateMissingIndexUnchangedTreeAndFailedCommit) {
  Store s;
  EnvVar no_sidecar{"QUORVANE_MORDANE_CLI", "/nonexistent/mordane"};
  write_pages(s);
  // A busy pipeline skips the run.
  s.busy = true;
  ASSERT_TRUE(c::run_consolidation(s.options(), "2026-03-02"));
  EXPECT_FALSE(fsys::exists(s.root / "log.md"));
  s.busy = false;

  // Two runs together: one waits in the pipeline test while the other comes and goes.
  std::promise<void> entered, release;
  auto gate = release.get_future().share();
  c::RunOptions slow = s.options();
  slow.pipeline_busy = [&] {
    entered.set_value();
    gate.wait();
    return true;
  };
  auto first = std::async(std::launch::async, [&] { return c::run_consolidation(slow, "2026-03-02"); });
  entered.get_future().wait();
  ASSERT_TRUE(c::run_consolidation(s.options(), "2026-03-02"));  // skipped: already running
  EXPECT_FALSE(fsys::exists(s.root / "log.md"));
  release.set_value();
  ASSERT_TRUE(first.get());

  // No brain.db: every index pass records 0, the clean-up still runs, commit and stamp follow.
  ASSERT_TRUE(c::run_consolidation(s.options(), "2026-03-02"));
  EXPECT_FALSE(fsys::exists(s.db_path));  // never created
  auto lines = s.log_lines();
  ASSERT_GE(lines.size(), 7u);
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 6),
            (std::vector<std::string>{"CONSOLIDATE reconciliation PASS  0 proposals queued",
                                      "CONSOLIDATE age_banding PASS  0 proposals queued",
                                      "CONSOLIDATE theme_rollup PASS  0 raptor_nodes rebuilt",
                                      "CONSOLIDATE theme_dedup PASS  0 duplicates merged",
                                      "CONSOLIDATE lint PASS  0 proposals queued",
                                      "CONSOLIDATE person_scaffold_cleanup PASS  1 retired"}));
  EXPECT_TRUE(lines[6].starts_with("CONSOLIDATE done  2026-03-02  commit=Some(")) << lines[6];
  EXPECT_EQ(memory::testing::git(s.root, {"rev-list", "--count", "HEAD"}), "2\n");  // the pass, its closing line

  // A brain.db now, but no sidecar: the roll-up fails and says so; the run goes on.
  {
    fsys::create_directories(s.db_path.parent_path());
    auto db = s.db();
    ASSERT_TRUE(db && memory::hippocampus::enable_wal(*db) && memory::hippocampus::apply_schema(*db));
  }
  ASSERT_TRUE(c::run_consolidation(s.options(), "2026-03-03"));
  lines = s.log_lines();
  EXPECT_TRUE(lines.back().starts_with("CONSOLIDATE done  2026-03-03  commit=Some(")) << lines.back();
  EXPECT_NE(lines.back().find("age_banding:PASS theme_rollup:FAIL theme_dedup:PASS"), std::string::npos) << lines.back();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "CONSOLIDATE theme_rollup FAIL  theme_rollup: embedder init: ScriptMissing: mordane binary not "
                      "found (checked dev build + bundled sidecar)"),
            lines.end());
  EXPECT_NE(memory::testing::git(s.root, {"log", "-1", "--skip=1", "--format=%s"}).find("theme_rollup:FAIL"), std::string::npos);
  EXPECT_EQ(read_file(s.root / ".consolidation_due"), "2026-03-03");

  // Nothing changed since the last commit (log.md cannot be written): commit=None, stamp moves on.
  fsys::remove(s.root / "log.md");
  fsys::create_directory(s.root / "log.md");
  memory::testing::git(s.root, {"add", "-A"});
  memory::testing::git(s.root, {"-c", "user.name=t", "-c", "user.email=t@t", "commit", "-qm", "by hand"});
  const std::string head = memory::testing::git(s.root, {"rev-parse", "HEAD"});
  ASSERT_TRUE(c::run_consolidation(s.options(), "2026-03-04"));
  EXPECT_EQ(memory::testing::git(s.root, {"rev-parse", "HEAD"}), head);
  EXPECT_EQ(read_file(s.root / ".consolidation_due"), "2026-03-04");
  fsys::remove(s.root / "log.md");

  // A failed commit: this run's own moves go back, other files stay, no stamp.
  write_file(s.root / "person/speaker-7.md", "---\nname: speaker-7\n---\n");
  write_file(s.root / "person/new-page.md", "---\nname: New\n---\nwritten by encoding meanwhile\n");
  write_file(s.root / ".git/index.lock", "");  // another git process holds the index
  auto r = c::run_consolidation(s.options(), "2026-03-05");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, memory::MemoryFailure::StoreWriteFailed);
  EXPECT_TRUE(r.error().message.starts_with("consolidation git commit failed (own moves undone): ")) << r.error();
  EXPECT_TRUE(fsys::exists(s.root / "person/speaker-7.md"));
  EXPECT_FALSE(fsys::exists(s.root / "_retired/speaker-7.md"));
  EXPECT_TRUE(fsys::exists(s.root / "person/new-page.md"));
  EXPECT_EQ(read_file(s.root / ".consolidation_due"), "2026-03-04");
  EXPECT_TRUE(s.log_lines().back().starts_with("CONSOLIDATE git_commit FAIL  ")) << s.log_lines().back();
  fsys::remove(s.root / ".git/index.lock");
  ASSERT_TRUE(c::run_consolidation(s.options(), "2026-03-05"));  // still due: runs again
  EXPECT_EQ(read_file(s.root / ".consolidation_due"), "2026-03-05");
  memory::testing::expect_fsck_clean(s.root);
}

}  // namespace

// ---- theme de-duplication ----

namespace {

namespace raptor = memory::raptor;

// A unit vector of the summary tree's width pointing mostly along `axis`, with `cos` of it there
// and the rest along axis + 1, so two vectors of the same axis have a dot product of exactly
// cos_a * cos_b + sin_a * sin_b.
raptor::Vector axis_unit(std::size_t axis, float cos = 1.0f) {
  raptor::Vector v(raptor::kEmbeddingDim, 0.0f);
  v[axis] = cos;
  v[axis + 1] = std::sqrt(std::max(0.0f, 1.0f - cos * cos));
  return v;
}

struct ConsolidationTree {
  TempDir dir;
  sqlite::Db db = [this] {
    auto d = memory::storage::open_brain_db(dir.path / "brain.db");
    EXPECT_TRUE(d);
    EXPECT_TRUE(memory::hippocampus::enable_wal(*d) && memory::hippocampus::apply_schema(*d));
    return std::move(*d);
  }();
  void node(const std::string& id, std::int64_t level, const raptor::Vector& e, const std::vector<std::string>& kids,
            std::optional<std::string> parent = std::nullopt) {
    const auto blob = raptor::floats_to_blob(e);
    auto st = db.prepare(
        "INSERT INTO raptor_nodes (id, parent_id, level, summary, embedding, child_ids) VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
    ASSERT_TRUE(st);
    ASSERT_TRUE(st->bind(1, id) && st->bind(3, level) && st->bind(4, "summary of " + id) &&
                st->bind(5, sqlite::Blob{std::span<const std::uint8_t>(blob)}) && st->bind(6, raptor::string_list_json(kids)));
    if (parent) { ASSERT_TRUE(st->bind(2, *parent)); }
    ASSERT_TRUE(st->step());
  }
  // One sentence per id, its embedding that of `near`.
  void sentences(const std::vector<std::string>& ids, const raptor::Vector& near) {
    std::vector<raptor::SentenceChunk> chunks;
    for (const auto& id : ids) chunks.push_back(raptor::SentenceChunk{.id = id, .meeting_id = "m-" + id, .text = "sentence " + id});
    auto n = raptor::insert_sentence_chunks(db, chunks, [&](const std::vector<std::string>& texts) {
      return std::expected<std::vector<raptor::Vector>, std::string>(std::vector<raptor::Vector>(texts.size(), near));
    });
    ASSERT_TRUE(n) << n.error();
  }
  std::optional<std::string> text_of(const std::string& sql, const std::string& id) {
    auto st = db.prepare(sql);
    if (!st || !st->bind(1, id)) return std::nullopt;
    auto row = st->step();
    if (!row || !*row) return std::nullopt;
    auto t = st->optional_text(0);
    return t && *t ? std::optional<std::string>(**t) : std::nullopt;
  }
  std::optional<std::string> kids(const std::string& id) { return text_of("SELECT child_ids FROM raptor_nodes WHERE id = ?1", id); }
  std::optional<std::string> parent(const std::string& id) { return text_of("SELECT parent_id FROM raptor_nodes WHERE id = ?1", id); }
  std::optional<std::string> summary(const std::string& id) { return text_of("SELECT summary FROM raptor_nodes WHERE id = ?1", id); }
  std::set<std::string> reached(const raptor::Vector& question) {
    auto hits = raptor::raptor_query(db, question);
    EXPECT_TRUE(hits) << hits.error();
    std::set<std::string> ids;
    if (hits)
      for (const auto& h : *hits) ids.insert(h.id);
    return ids;
  }
};

}  // namespace

// Duplicates on both levels of a two-level tree: after the merges every sentence of the merged
// themes is still reached by the tree walk, through the survivors.
TEST(ThemeDedup, MergesKeepTheTreeWalkable) {
  EnvVar no_sidecar{"QUORVANE_MORDANE_CLI", "/nonexistent/mordane"};
  ConsolidationTree t;
  // Level 2: P1 and P2 are duplicates; P3 is another theme. Level 1: A and B are duplicates
  // under P1, C sits under P2, D under P3.
  t.node("P1", 2, axis_unit(0), {"A", "B"});
  t.node("P2", 2, axis_unit(0), {"C"});
  t.node("P3", 2, axis_unit(100), {"D"});
  t.node("A", 1, axis_unit(10), {"s1", "s2"}, "P1");
  t.node("B", 1, axis_unit(10), {"s3", "s4"}, "P1");
  t.node("C", 1, axis_unit(20), {"s5", "s6"}, "P2");
  t.node("D", 1, axis_unit(100), {"s7"}, "P3");
  t.sentences({"s1", "s2", "s3", "s4", "s5", "s6", "s7"}, axis_unit(10));

  auto merges = c::theme_dedup_pass(t.db);
  ASSERT_TRUE(merges) << merges.error();
  EXPECT_EQ(*merges, 2u);
  EXPECT_FALSE(t.kids("P2"));
  EXPECT_FALSE(t.kids("B"));
  EXPECT_EQ(t.kids("P1"), R"(["A","C"])");  // B dropped from its parent, P2's child joined
  EXPECT_EQ(t.parent("C"), "P1");
  EXPECT_EQ(t.kids("A"), R"(["s1","s2","s3","s4"])");
  EXPECT_EQ(t.summary("A"), "summary of A summary of B");  // no sidecar: the summaries joined

  // A question between P1's, A's and C's themes: the walk goes from the top through P1 (P3 is
  // the second best) to A and C, which hold every sentence of the merged themes.
  raptor::Vector q(raptor::kEmbeddingDim, 0.0f);
  q[0] = q[10] = q[20] = 1.0f / std::sqrt(3.0f);
  EXPECT_EQ(t.reached(q), (std::set<std::string>{"s1", "s2", "s3", "s4", "s5", "s6"}));
  // Nothing left to merge.
  EXPECT_EQ(c::theme_dedup_pass(t.db).value_or(99), 0u);
}

TEST(ThemeDedup, ThresholdLevelsChainsAndBadBlobs) {
  EnvVar no_sidecar{"QUORVANE_MORDANE_CLI", "/nonexistent/mordane"};
  ConsolidationTree t;
  t.node("X", 1, axis_unit(0), {"x"});
  t.node("at", 1, axis_unit(0, 0.92f), {"at1"});      // exactly 0.92 against X
  t.node("below", 1, axis_unit(0, 0.9199f), {"b1"});  // 0.9199: kept
  t.node("up", 2, axis_unit(0), {});                  // the same vector one level up: never compared with X
  t.node("Y", 1, axis_unit(50), {"y1"});
  t.node("Y2", 1, axis_unit(50), {"y2"});
  t.node("Y3", 1, axis_unit(50), {"y3"});
  // A blob that is no list of floats is passed over.
  ASSERT_TRUE(t.db.execute("INSERT INTO raptor_nodes (id, level, summary, embedding, child_ids) VALUES ('bad', 1, 's', X'000000', '[]')"));
  auto merges = c::theme_dedup_pass(t.db);
  ASSERT_TRUE(merges) << merges.error();
  // X takes "at"; "below" is 0.9199 from X and stays. It is close to "at", but "at" is merged
  // away by then, and a merged node is weighed no more.
  EXPECT_FALSE(t.kids("at"));
  EXPECT_TRUE(t.kids("below"));
  EXPECT_TRUE(t.kids("up"));
  EXPECT_TRUE(t.kids("bad"));
  // Three alike: two merges into the first, the members in order.
  EXPECT_EQ(t.kids("Y"), R"(["y1","y2","y3"])");
  EXPECT_EQ(*merges, 3u);
}

TEST(ThemeDedup, AFailedStatementRollsTheMergeBackAndIsNotCounted) {
  EnvVar no_sidecar{"QUORVANE_MORDANE_CLI", "/nonexistent/mordane"};
  ConsolidationTree t;
  t.node("P", 2, axis_unit(100), {"A", "B"});
  t.node("A", 1, axis_unit(0), {"a1"}, "P");
  t.node("B", 1, axis_unit(0), {"b1"}, "P");
  ASSERT_TRUE(t.db.exec("CREATE TRIGGER keep_b BEFORE DELETE ON raptor_nodes WHEN old.id = 'B' BEGIN SELECT RAISE(ABORT, 'kept'); END"));
  auto merges = c::theme_dedup_pass(t.db);
  ASSERT_TRUE(merges) << merges.error();
  EXPECT_EQ(*merges, 0u);
  EXPECT_EQ(t.kids("A"), R"(["a1"])");
  EXPECT_EQ(t.summary("A"), "summary of A");
  EXPECT_EQ(t.kids("P"), R"(["A","B"])");
  EXPECT_EQ(t.kids("B"), R"(["b1"])");
}

// The candidate scan against the plain all-pairs loop it replaces, on vectors near the threshold.
TEST(ThemeDedup, CandidateScanMatchesThePlainLoop) {
  std::vector<raptor::Vector> vectors;
  std::vector<std::int64_t> levels;
  std::uint32_t seed = 7;
  auto next = [&] { return (seed = seed * 1664525u + 1013904223u) / 4294967296.0f; };
  for (int i = 0; i < 203; ++i) {
    vectors.push_back(axis_unit(static_cast<std::size_t>(i % 5) * 2, 0.85f + 0.15f * next()));
    levels.push_back(1 + i % 3);
  }
  std::vector<const raptor::Vector*> ptrs;
  for (const auto& v : vectors) ptrs.push_back(&v);
  std::vector<std::pair<std::size_t, std::size_t>> plain;
  for (std::size_t i = 0; i < vectors.size(); ++i)
    for (std::size_t j = i + 1; j < vectors.size(); ++j)
      if (levels[i] == levels[j] && raptor::dot(vectors[i], vectors[j]) >= c::kThemeDedupThreshold) plain.emplace_back(i, j);
  auto fast = c::theme_dedup_candidates(ptrs, levels);
  // Sums in another order may differ in the last bit; no pair may be far from the threshold.
  std::vector<std::pair<std::size_t, std::size_t>> only_one;
  std::set_symmetric_difference(plain.begin(), plain.end(), fast.begin(), fast.end(), std::back_inserter(only_one));
  for (auto [i, j] : only_one) EXPECT_NEAR(raptor::dot(vectors[i], vectors[j]), c::kThemeDedupThreshold, 1e-5f);
  EXPECT_GT(plain.size(), 100u);
  EXPECT_LT(only_one.size(), 3u);
}
