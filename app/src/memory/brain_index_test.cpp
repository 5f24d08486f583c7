#include <gtest/gtest.h>

#include <fmt/format.h>

#include "log/log.h"
#include "memory/brain_schema.h"
#include "memory/hippocampus.h"
#include "memory/sentence_index.h"
#include "memory/storage.h"
#include "testing/memory/test_support.h"
#include "text/text.h"

namespace memory::hippocampus {
namespace {

using memory::testing::EnvVar;
using memory::testing::TempDir;
using memory::testing::write_file;

// "Berlin" occurs only in this transcript, and "offline" and "sync" only in the next one, so a
// full-text hit on one of these words shows which meeting's rows are present.
const std::string kBudget =
    "[00:00:05] **Ana Lima**: The Berlin office budget is forty thousand euros. We sign the lease in June.\n"
    "[00:00:40] **Bo**: Facilities will move the servers. Ana owns the vendor list.\n";
const std::string kMobile =
    "[00:00:02] **Chen**: The mobile app needs offline sync. Dark mode ships next sprint.\n"
    "[00:00:30] **Dee**: Push notifications slipped to July.\n";

class BrainIndexTest : public ::testing::Test {
 protected:
  // Must stay the first member: the EnvVar members below read home.path in their initialisers, and
  // members are constructed in declaration order and destroyed in reverse.
  TempDir home;
  EnvVar user_home{"QUORVANE_USER_HOME", home.path.string()};
  EnvVar memory_root{"QUORVANE_MEMORY_ROOT", (home.path / "memory").string()};
  EnvVar meeting_root{"QUORVANE_MEETING_ROOT", (home.path / "meetings").string()};
  EnvVar cli{"QUORVANE_MORDANE_CLI", MORDANE_STANDIN};
  const HippocampusFs fs{};

  // Each call opens its own connection, so it sees only what the code under test has committed. A
  // query without a row gives -1, which no COUNT(*) can return.
  std::int64_t scalar(const std::string& sql) {
    auto db = storage::open_brain_db(storage::brain_db_path());
    EXPECT_TRUE(db);
    auto st = db->prepare(sql);
    EXPECT_TRUE(st) << sql;
    auto n = sqlite::query_row(*st, [](const sqlite::Statement& s) { return s.int64(0); });
    return n ? *n : -1;
  }
  std::string text_of(const std::string& sql) {
    auto db = storage::open_brain_db(storage::brain_db_path());
    auto st = db->prepare(sql);
    auto t = sqlite::query_row(*st, [](const sqlite::Statement& s) { return s.text(0); });
    return t ? *t : std::string();
  }
  // The double quotes make the word an FTS string rather than query syntax: "Berlin" becomes MATCH
  // '"Berlin"'. The word is pasted in unescaped, so pass plain words without quotes. The result
  // counts matching rows, not occurrences.
  std::int64_t fts_hits(const std::string& word) {
    return scalar(fmt::format("SELECT COUNT(*) FROM meeting_fts WHERE meeting_fts MATCH '\"{}\"'", word));
  }
  // Writes the two files a rebuild joins through the id: the memory page whose front matter names
  // the meeting, and the transcript in that meeting's directory. The page fixes the duration at 90
  // seconds, so comparisons with direct indexing must pass 90 too.
  void add_meeting(const std::string& id, const std::string& transcript) {
    write_file(home.path / "memory/meeting" / ("2024-05-01-" + id + ".md"),
               fmt::format("---\nmeeting_id: {}\ndate: '2024-05-01'\nduration_seconds: 90\n---\n", id));
    write_file(home.path / "meetings" / id / "transcript.md", transcript);
  }
};

TEST_F(BrainIndexTest, ReindexingReplacesTheMeetingsRowsAndFullText) {
  ASSERT_TRUE(fs.index_meeting_in_brain_db("m1", kBudget, 90));  // creates brain.db with the schema
  ASSERT_TRUE(fs.index_meeting_in_brain_db("m2", kMobile, 60));
  const auto first = scalar("SELECT COUNT(*) FROM sentence_index WHERE meeting_id = 'm1'");
  EXPECT_GT(first, 0);
  EXPECT_GT(fts_hits("Berlin"), 0);

  ASSERT_TRUE(fs.index_meeting_in_brain_db("m1", "[00:00:01] **Bo**: Quarterly numbers look fine.\n", 30));
  // The expected count comes from the chunker itself, with the same text, id and duration, so this
  // test holds whatever the splitting rules are.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM sentence_index WHERE meeting_id = 'm1'"),
            static_cast<std::int64_t>(raptor::sentence_chunk("[00:00:01] **Bo**: Quarterly numbers look fine.\n", "m1", 30).size()));
  EXPECT_EQ(fts_hits("Berlin"), 0);  // no stale full-text entry of the earlier set
  EXPECT_EQ(fts_hits("Quarterly"), 1);
  EXPECT_GT(fts_hits("offline"), 0);  // the other meeting is untouched
  // An embedding is stored as 384 four-byte values, so each blob must be 1536 bytes long.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM sentence_index WHERE length(embedding) != 384 * 4"), 0);
  EXPECT_EQ(text_of("PRAGMA integrity_check"), "ok");
}

TEST_F(BrainIndexTest, EmptyTranscriptClearsRowsWithoutTheSidecar) {
  ASSERT_TRUE(fs.index_meeting_in_brain_db("m1", kBudget, 90));
  // Overrides the fixture's variable with a path that does not exist. Indexing can then succeed
  // only if clearing a meeting does not depend on the embedder.
  EnvVar gone("QUORVANE_MORDANE_CLI", (home.path / "no-such-mordane").string());
  ASSERT_TRUE(fs.index_meeting_in_brain_db("m1", "", 0));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM sentence_index"), 0);
  EXPECT_EQ(fts_hits("Berlin"), 0);
}

TEST_F(BrainIndexTest, FailuresKeepTheOldRows) {
  ASSERT_TRUE(fs.index_meeting_in_brain_db("m1", kBudget, 90));
  const auto before = scalar("SELECT COUNT(*) FROM sentence_index");
  {
    EnvVar gone("QUORVANE_MORDANE_CLI", (home.path / "no-such-mordane").string());
    auto r = fs.index_meeting_in_brain_db("m1", kMobile, 60);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), (MemoryError{MemoryFailure::EmbedderUnavailable,
                                      "index_meeting: embedder init: ScriptMissing: mordane binary not found (checked "
                                      "dev build + bundled sidecar)"}));
  }
  // Replies that must not be stored: wrong dimension, too few vectors, NaN, garbage.
  std::string nan_row = "[" + std::string("NaN");
  // Adds 383 zeros after the NaN, which makes 384 entries, so this row is not refused for its
  // width.
  for (int i = 1; i < 384; ++i) nan_row += ",0";
  nan_row += "]";
  for (const std::string& reply : {std::string(R"({"embeddings":[[0.1,0.2]]})"), std::string(R"({"embeddings":[]})"),
                                  R"({"embeddings":[)" + nan_row + "]}", std::string("not json at all")}) {
    // Here the embedder does start but its answer is unusable, hence EmbedderFailed below instead
    // of the EmbedderUnavailable seen above.
    EnvVar canned("MORDANE_STANDIN_EMBED_STDOUT", reply);
    auto r = fs.index_meeting_in_brain_db("m1", kMobile, 60);
    EXPECT_FALSE(r) << reply;
    EXPECT_EQ(r.error().kind, MemoryFailure::EmbedderFailed) << r.error();
    EXPECT_TRUE(r.error().message.starts_with("index_meeting: insert chunks: ")) << r.error();
  }
  // An equal count alone could also come from a full replacement with as many rows; the "Berlin"
  // hit on the next line shows the old text itself survived.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM sentence_index"), before);
  EXPECT_GT(fts_hits("Berlin"), 0);
}

TEST_F(BrainIndexTest, RebuildKeepsTheReviewQueueAndFindsTheMeetings) {
  add_meeting("m1", kBudget);
  add_meeting("m2", kMobile);
  // Neither this page nor the next may add rows: this one has no transcript, and the other's id
  // would lead out of the meetings directory if joined to it as a path. The row total checked
  // below counts m1 and m2 alone.
  write_file(home.path / "memory/meeting/2024-05-02-no-transcript.md", "---\nmeeting_id: m3\n---\n");
  write_file(home.path / "memory/meeting/2024-05-02-bad-id.md", "---\nmeeting_id: ../m1\n---\n");
  {
    // SQLite can create a missing database file but not its parent directory, so this comes before
    // the open.
    std::filesystem::create_directories(storage::app_support_dir());
    auto db = storage::open_brain_db(storage::brain_db_path());
    ASSERT_TRUE(db && enable_wal(*db) && apply_schema(*db));
    // No meeting file holds this row, so a rebuild that dropped it could not bring it back.
    ASSERT_TRUE(db->exec(
        "INSERT INTO proposed_updates (id, engram_path, display_name, field, now, why_meeting_id, why_meeting_title, "
        "why_quote, created_at, status, evidence_key) VALUES ('p1','person/a.md','A','role','lead','m1','t','q',"
        "'2024-05-01T00:00:00Z','rejected','k')"));
  }
  {
    // Without the sidecar nothing is cleared.
    ASSERT_TRUE(fs.index_meeting_in_brain_db("m1", kBudget, 90));
    EnvVar gone("QUORVANE_MORDANE_CLI", (home.path / "no-such-mordane").string());
    auto r = fs.rebuild_brain_db();
    ASSERT_TRUE(r) << r.error();
    // A missing embedder is reported as success with a default report, not as an error, and the
    // existing rows stay.
    EXPECT_EQ(*r, types::RebuildReport{});
    EXPECT_GT(scalar("SELECT COUNT(*) FROM sentence_index"), 0);
  }
  auto r = fs.rebuild_brain_db();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->sentence_rows, raptor::sentence_chunk(kBudget, "m1", 90).size() + raptor::sentence_chunk(kMobile, "m2", 90).size());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM sentence_index"), static_cast<std::int64_t>(r->sentence_rows));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM proposed_updates WHERE id = 'p1' AND status = 'rejected'"), 1);
  EXPECT_EQ(text_of("PRAGMA integrity_check"), "ok");

  // With the tree emptied the full-text fallback answers, and it keeps to the scope.
  {
    auto db = storage::open_brain_db(storage::brain_db_path());
    ASSERT_TRUE(db->exec("DELETE FROM raptor_nodes"));
  }
  auto all = fs.query_impl("Berlin budget", types::ScopeAll{});
  ASSERT_TRUE(all) << all.error();
  ASSERT_FALSE(all->empty());
  // The fallback builds this path from the meeting id; the page on disk is named 2024-05-01-m1.md.
  // Its hits carry a score of exactly zero.
  EXPECT_EQ(all->front().path, "meeting/m1.md");
  EXPECT_EQ(all->front().score, 0.0f);
  // The same words match m1 in the query above, so an empty answer here shows that the scope
  // filters the hits.
  auto other = fs.query_impl("Berlin budget", types::ScopeMeeting{"m2"});
  ASSERT_TRUE(other) << other.error();
  EXPECT_TRUE(other->empty());
  auto blank = fs.query_impl("   ", types::ScopeAll{});
  ASSERT_TRUE(blank);
  EXPECT_TRUE(blank->empty());
}

// Every stored sentence row, embedding and entity names included, in id order.
std::vector<std::string> all_rows() {
  auto db = storage::open_brain_db(storage::brain_db_path());
  EXPECT_TRUE(db);
  // In SQL, joining with NULL makes the whole string NULL, so a missing speaker is spelled out.
  // hex() turns the embedding blob into comparable text. Since ids are included, two equal lists
  // also mean that the ids were reproduced.
  auto st = db->prepare(
      "SELECT id || '|' || meeting_id || '|' || ts_start || '|' || ts_end || '|' || COALESCE(speaker_id, 'NULL') || "
      "'|' || text || '|' || hex(embedding) || '|' || entity_refs FROM sentence_index ORDER BY id");
  EXPECT_TRUE(st);
  std::vector<std::string> out;
  while (st && *st->step()) out.push_back(*st->text(0));
  return out;
}

TEST_F(BrainIndexTest, RebuildEmbedsManyMeetingsPerRequestAndStoresWhatIndexingEachStores) {
  add_meeting("m1", kBudget);
  add_meeting("m2", kMobile);
  write_file(home.path / "memory/person/ana-lima.md", "---\nkind: person\nname: Ana Lima\naliases: [Ana]\n---\n");
  // The stand-in behind a wrapper that notes each start's subcommand and refuses any request
  // naming the word "poison", as a sidecar does that cannot embed a text.
  const auto calls = home.path / "calls.log";
  const auto wrapper = home.path / "mordane-wrapper";
  write_file(wrapper, fmt::format("#!/bin/sh\necho \"$1\" >> '{}'\nin=$(cat)\ncase \"$in\" in *poison*) "
                                  "echo '{{\"error\":\"cannot embed\"}}'; exit 1;; esac\n"
                                  "printf '%s' \"$in\" | exec '{}' \"$@\"\n",
                                  calls.string(), MORDANE_STANDIN));
  std::filesystem::permissions(wrapper, std::filesystem::perms::owner_all);
  EnvVar cli_wrapped("QUORVANE_MORDANE_CLI", wrapper.string());
  // Counts the "embed" starts logged since the previous call, then deletes the log so that the
  // next count begins at zero. Starts with other subcommands are not counted.
  auto embed_starts = [&] {
    int n = 0;
    const std::string log = memory::testing::read_file(calls);
    for (auto word : text::split_whitespace(log)) n += word == "embed";
    std::filesystem::remove(calls);
    return n;
  };

  // Indexed one meeting at a time, as encoding does.
  ASSERT_TRUE(fs.index_meeting_in_brain_db("m1", kBudget, 90));
  // Passes 90, as the page written by add_meeting says, because the rebuild below must reproduce
  // these rows exactly.
  ASSERT_TRUE(fs.index_meeting_in_brain_db("m2", kMobile, 90));
  const auto each = all_rows();
  ASSERT_FALSE(each.empty());
  EXPECT_EQ(embed_starts(), 2);

  auto r = fs.rebuild_brain_db();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(all_rows(), each);
  EXPECT_EQ(r->sentence_rows, each.size());
  EXPECT_EQ(embed_starts(), 1);  // both meetings' sentences in one request

  // A second page naming a meeting already stored replaces that meeting's rows and full-text
  // entries, as indexing it again does: nothing is stored twice.
  const auto sync_hits = fts_hits("sync");
  ASSERT_GT(sync_hits, 0);
  write_file(home.path / "memory/meeting/2024-05-02-m2-copy.md", "---\nmeeting_id: m2\ndate: '2024-05-02'\nduration_seconds: 90\n---\n");
  r = fs.rebuild_brain_db();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(all_rows(), each);
  EXPECT_EQ(fts_hits("sync"), sync_hits);
  // Removed so that the last rebuild again finds one page for m2; the call after it discards the
  // starts logged so far.
  std::filesystem::remove(home.path / "memory/meeting/2024-05-02-m2-copy.md");
  (void)embed_starts();

  // A meeting the sidecar cannot embed is left out and named; the others still come in.
  add_meeting("m3", "[00:00:01] **Eve**: The poison pill clause stays in.\n");
  // Must exist before the rebuild runs in order to capture its events.
  logging::CaptureSink logs;
  r = fs.rebuild_brain_db();
  ASSERT_TRUE(r) << r.error();
  // The wrapper refuses a whole request if m3's text is in it, so m1 and m2 can only be embedded
  // by a request that leaves m3 out.
  EXPECT_EQ(all_rows(), each);
  bool named = false;
  for (const auto& e : logs.events())
    if (e.message == "rebuild_brain_db: embed failed for meeting")
      for (const auto& f : e.fields) named |= f.key == "meeting_id" && f.value == "m3";
  EXPECT_TRUE(named);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM sentence_index WHERE meeting_id = 'm3'"), 0);
}

TEST_F(BrainIndexTest, QueryWithoutBrainDbAnswersNothingAndCreatesNothing) {
  auto r = fs.query_impl("anything", types::ScopeAll{});
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->empty());
  // Opening the database could create the file, so the query has to notice its absence and still
  // answer with an empty success.
  EXPECT_FALSE(std::filesystem::exists(storage::brain_db_path()));
}

}  // namespace
}  // namespace memory::hippocampus
