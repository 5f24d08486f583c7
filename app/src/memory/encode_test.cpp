// Meeting encoding and the dossier projection against the real stand-ins: `mordane engrams` and
// `mordane embed` answering through the engine stand-in, a real git repository and brain.db.
#include "memory/encode.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include <fmt/format.h>

#include "fs/fs.h"
#include "json/reader.h"
#include "memory/dossier.h"
#include "memory/extract.h"
#include "memory/projection.h"
#include "memory/storage.h"
#include "testing/memory/test_support.h"
#include "runtime/pool.h"
#include "storage/user_config.h"

namespace memory::hippocampus {
namespace {

using memory::testing::EnvVar;
using memory::testing::expect_fsck_clean;
using memory::testing::git;
using memory::testing::read_file;
using memory::testing::sqlite3_cli;
using memory::testing::TempDir;
using memory::testing::write_file;
namespace fsys = std::filesystem;

// The tests lean on single phrases here. "Lease" occurs in two turns and "Berlin office" in one,
// "vendor list" is promised by Ana while naming Bo, and "Facilities will move the servers" is the
// phrase looked for in Bo's page. A change of wording moves expected topic pages, search hits and
// dossier checks further down.
const std::string kEncodeTranscript =
    "# Transcript\n\n"
    "[00:00:05] **Ana Lima**: The Berlin office budget is forty thousand euros and we sign the lease in June.\n"
    "[00:00:40] **Bo**: Facilities will move the servers before the lease starts next summer.\n"
    "[00:01:10] **Ana Lima**: I will send the vendor list to Bo by Friday so we can compare the offers.\n";

// Builds the meta.md of a finished meeting. `extra` is pasted between the clusters and the status,
// so it has to be whole YAML lines ending in a newline. The second cluster has an empty id, and
// the expected page lists Budget alone. Title and date are the same for any id, so two meetings
// built from this would share the page name 2024-05-01-office-planning.md; a test with two
// meetings has to change the title.
std::string meta(const std::string& id, const std::string& extra = "") {
  return fmt::format(
      "---\nmeeting_id: {}\ntitle: Office planning\ndate: '2024-05-01'\nduration_seconds: 90\n"
      "speakers:\n  - id: SPEAKER_00\n    display_name: Ana Lima\n  - id: SPEAKER_01\n    display_name: Bo\n"
      "clusters:\n  - Budget\n  - id: ''\n    name: dropped\n{}status: complete\n---\n\n# Notes\n",
      id, extra);
}

// Gives a test its own home directory, with the store, the brain and the meetings below it, and
// points the environment there. Member order matters: the variables are built from `home`, and the
// handle holds a pointer to the pool. Destruction runs in reverse, so the handle goes before the
// pool, and the directory goes last.
class Encoding : public ::testing::Test {
 protected:
  TempDir home;
  fsys::path root = home.path / "memory";
  fsys::path meetings = home.path / "meetings";
  EnvVar user_home{"QUORVANE_USER_HOME", home.path.string()};
  EnvVar env_home{"HOME", home.path.string()};
  EnvVar memory_root{"QUORVANE_MEMORY_ROOT", root.string()};
  EnvVar brain_root{"QUORVANE_BRAIN_ROOT", (home.path / "brain").string()};
  EnvVar meeting_root{"QUORVANE_MEETING_ROOT", meetings.string()};
  EnvVar cli{"QUORVANE_MORDANE_CLI", MORDANE_STANDIN};
  // Starts without a canned engine reply. A test that wants one declares an EnvVar of its own for
  // the same name, for as long as that reply should hold.
  EnvVar canned{"MORDANE_STANDIN_ENGRAMS_STDOUT", std::nullopt};
  runtime::WorkerPool projections{1, "dossier-test"};
  HippocampusHandle handle{&projections};

  // The cached user config may come from an earlier test's home, so it is dropped before the store
  // is opened. After init() the store is a git repository with a commit, which is why tests can
  // ask for HEAD straight away.
  void SetUp() override {
    ::storage::user_config::reset_cache_for_testing();
    ASSERT_TRUE(handle.store().init());
  }
  // The pool stops first, while the variables and the temporary directory still exist, so no
  // projection runs against a home that is gone. Tests that have already shut the pool down reach
  // this as a second call. The config cache is then cleared for whatever test follows.
  void TearDown() override {
    projections.shutdown();
    ::storage::user_config::reset_cache_for_testing();
  }
  // Writes the files an encoding reads and returns the meeting's folder. An empty `transcript`
  // means no transcript.md at all, which differs from a file holding just its heading: the first
  // counts as not ready, the second as a meeting without speech.
  fsys::path meeting(const std::string& id, const std::string& transcript = kEncodeTranscript) {
    write_file(meetings / id / "meta.md", meta(id));
    if (!transcript.empty()) write_file(meetings / id / "transcript.md", transcript);
    write_file(meetings / id / "summary.md", "# Summary\n\nThe office budget.\n");
    return meetings / id;
  }
  std::string log_md() { return read_file(root / "log.md"); }
  // Counts the meeting's rows through the sqlite3 command line, so the answer comes from the
  // database file and not from the handle under test. The id goes into the SQL as it is, so it
  // must hold no quote. std::stoll throws if the query prints no number, for instance when the
  // table does not exist.
  std::int64_t sentences(const std::string& id) {
    return std::stoll(sqlite3_cli(storage::brain_db_path(),
                                  "SELECT COUNT(*) FROM sentence_index WHERE meeting_id = '" + id + "'"));
  }
};

// Takes one meeting through its life in order: first encoding, dossiers, an unchanged repeat, a
// changed summary, a forced encoding, and a forced one with the engine gone. Each stage starts
// from what the one before left in the store, so the blocks cannot be reordered or run alone.
TEST_F(Encoding, AMeetingBecomesPagesCommitsSentencesAndDossiers) {
  memory::testing::StandinEngine engine(LUMARIS_STANDIN);
  ASSERT_TRUE(engine.child);
  ASSERT_TRUE(engine.configure());
  meeting("m1");

  auto r = encode_with_lock(handle, "m1", false);
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(r->was_no_op);
  // Checked with ASSERT, since the lines below index the vector and a shorter one would be read
  // past its end.
  ASSERT_GE(r->files_written.size(), 4u);
  EXPECT_EQ(r->files_written[0], "meeting/2024-05-01-office-planning.md");
  EXPECT_EQ(r->files_written[1], "person/ana-lima.md");
  EXPECT_EQ(r->files_written[2], "person/bo.md");
  EXPECT_EQ(r->files_written[3], "topic/budget.md");
  // The lease comes up twice, and the office the title names is said once: subjects of their own.
  ASSERT_GE(r->files_written.size(), 6u) << ::testing::PrintToString(r->files_written);
  EXPECT_EQ(r->files_written[4], "topic/berlin-office.md");
  EXPECT_EQ(r->files_written[5], "topic/lease.md");
  // "The Berlin office" names a place: no person page for it.
  EXPECT_FALSE(fsys::exists(root / "person/berlin.md"));
  ASSERT_TRUE(r->commit_oid);
  EXPECT_GT(r->llm_tokens, 0u);
  // Keys are matched together with their punctuation, so this pins the order at the start of the
  // object as well as the names.
  const std::string json = json::write(json::to_value(*r));
  EXPECT_TRUE(json.starts_with(R"({"meeting_id":"m1","was_no_op":false,"files_written":[)")) << json;
  EXPECT_NE(json.find(R"(],"commit_oid":")"), std::string::npos);
  EXPECT_NE(json.find(R"(,"warnings":[)"), std::string::npos);
  EXPECT_NE(json.find(R"(,"llm_tokens":)"), std::string::npos);

  const std::string page = read_file(root / "meeting/2024-05-01-office-planning.md");
  // The hash covers meta.md and summary.md and takes no transcript. The same call must give the
  // value stored in the page, because that value decides below whether a repeated encoding is a
  // no-op.
  const std::string hash = meta_hash(read_file(meetings / "m1/meta.md"), read_file(meetings / "m1/summary.md"));
  // The whole front matter is compared in order, up to the start of the body. Speakers appear by
  // display name, the cluster with the empty id is missing, and the excerpt is the summary without
  // its heading.
  EXPECT_TRUE(page.starts_with(
      "---\nkind: meeting\nmeeting_id: \"m1\"\ntitle: \"Office planning\"\ndate: \"2024-05-01\"\n"
      "duration_seconds: 90\nspeakers:\n  - \"Ana Lima\"\n  - \"Bo\"\nclusters:\n  - \"Budget\"\n"
      "summary_excerpt: \"The office budget.\"\nencoding_version: 1\nsource_path: \"meetings/m1/\"\nmeta_hash: \"" + hash +
      "\"\n---\n\n## Summary\nThe office budget.\n"))
      << page;
  const std::string ana = read_file(root / "person/ana-lima.md");
  EXPECT_NE(ana.find("source_meetings:\n- m1\n"), std::string::npos) << ana;
  EXPECT_NE(ana.find("<!-- meeting: m1 -->"), std::string::npos) << ana;
  // %H%n%B prints the commit id, a newline and the full message. The counts follow from the files
  // above: ana-lima and bo make 2 persons; budget, berlin-office and lease make 3 topics; the
  // meeting page is the 1.
  EXPECT_EQ(git(root, {"log", "-1", "--format=%H%n%B", *r->commit_oid}),
            *r->commit_oid + "\nencode: m1 (2024-05-01 Office planning)\n\ntouched: 2 person, 3 topic, 1 meeting\n"
                             "warnings: 0\n");
  // The PASS entry names the pages in the same order as `files_written`, separated by single
  // spaces.
  EXPECT_NE(log_md().find("  m1  PASS  meeting/2024-05-01-office-planning.md person/ana-lima.md person/bo.md topic/budget.md topic/berlin-office.md topic/lease.md"),
            std::string::npos)
      << log_md();
  // The entry is in the commit it reports: nothing is left for the next launch to commit.
  EXPECT_EQ(git(root, {"status", "--porcelain", "--untracked-files=all"}), "");
  // Reads log.md as stored in the commit, not from the working tree: an entry appended after the
  // commit would show in the file but not here.
  EXPECT_NE(git(root, {"show", *r->commit_oid + ":log.md"}).find("  m1  PASS  meeting/2024-05-01-office-planning.md"),
            std::string::npos);
  EXPECT_NE(read_file(root / "index.md").find("ana-lima"), std::string::npos);

  // The sentences are searchable at once.
  EXPECT_GT(sentences("m1"), 0);
  // Limits the search to this meeting, and works right after the encoding returns with no separate
  // indexing call.
  auto hits = handle.store().query_impl("Berlin office budget", types::ScopeMeeting{"m1"});
  ASSERT_TRUE(hits) << hits.error();
  ASSERT_FALSE(hits->empty());
  EXPECT_EQ((*hits)[0].meeting_id, "m1");

  // The dossiers of both persons, written after the encoding returned.
  projections.shutdown();
  // The dossier files can be read because the pool has been shut down, which lets the queued
  // projections finish. The later encodings in this test therefore run with a stopped pool and
  // must succeed all the same.
  for (const char* slug : {"ana-lima", "bo"}) {
    auto bytes = ::fs::read_file(home.path / "brain/cortex/person" / (std::string(slug) + ".dossier.json"));
    ASSERT_TRUE(bytes) << slug;
    auto d = memory::dossier::read_dossier(*bytes);
    ASSERT_TRUE(d) << *bytes;
    EXPECT_EQ(d->v, 1u);
    EXPECT_EQ(d->person_slug, slug);
    EXPECT_EQ(d->source_meeting_ids, std::vector<std::string>{"m1"});
    // Ties the dossier to the commit of the encoding that caused it, so it can be told which state
    // of the person page it was made from.
    EXPECT_EQ(d->engram_commit, *r->commit_oid);
    EXPECT_TRUE(d->generated_at.ends_with("+00:00")) << d->generated_at;
    EXPECT_TRUE(d->throughline && !d->throughline->empty()) << *bytes;
    // Sentences said, each once: no check-list mark or due note, no to-do twice.
    if (d->throughline) {
      EXPECT_EQ(d->throughline->find(" — due "), std::string::npos) << *d->throughline;
      EXPECT_EQ(d->throughline->find("- [ ]"), std::string::npos) << *d->throughline;
      const auto once = d->throughline->find("vendor list");
      EXPECT_TRUE(once == std::string::npos || d->throughline->find("vendor list", once + 1) == std::string::npos)
          << *d->throughline;
    }
    // Position 1 means that byte 0 is the opening brace and the newline follows at once: "v" is
    // the first key, indented by two spaces. Together with the next check this fixes the layout of
    // the file, which has no newline at its end.
    EXPECT_EQ(bytes->find("\n  \"v\": 1,\n"), 1u) << *bytes;
    EXPECT_FALSE(bytes->ends_with("\n"));
    // Only the person's own items are in flight: Ana's promise to send Bo the list is not Bo's.
    bool sends_list = false;
    // Parsed a second time as plain JSON, so the cards are checked as they are written in the file
    // and not as read_dossier returns them.
    auto whole = json::parse(*bytes);
    ASSERT_TRUE(whole);
    const json::Value* stand = whole->find("stand");
    const json::Value* in_flight = stand ? stand->find("in_flight") : nullptr;
    ASSERT_TRUE(in_flight && in_flight->is_array()) << *bytes;
    for (const auto& card : in_flight->as_array())
      if (const json::Value* t = card.find("text"); t && t->is_string())
        sends_list = sends_list || t->as_string().find("vendor list") != std::string::npos;
    // One comparison covers both persons: the flag has to be true for ana-lima and false for bo.
    EXPECT_EQ(sends_list, std::string(slug) == "ana-lima") << *bytes;
  }

  // Unchanged: a no-op that writes nothing, log.md included; a new summary is a new encoding.
  const std::string log_before = log_md();
  // Nothing changed in meta.md or summary.md, so the hash in the stored page still matches and the
  // encoding stops there, without a commit.
  auto again = encode_with_lock(handle, "m1", false);
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(again->was_no_op);
  EXPECT_TRUE(again->files_written.empty());
  EXPECT_FALSE(again->commit_oid);
  EXPECT_EQ(log_md(), log_before);
  write_file(meetings / "m1/summary.md", "# Summary\n\nThe office budget and the lease.\n");
  // The new summary text changes the hash, and that alone is enough to have the meeting encoded
  // again; meta.md and the transcript are as before.
  auto changed = encode_with_lock(handle, "m1", false);
  ASSERT_TRUE(changed) << changed.error();
  EXPECT_FALSE(changed->was_no_op);

  // Forced: the meeting pages are deleted and written again; a page of another meeting stays.
  write_file(root / "meeting/2024-05-02-other.md", "---\nkind: meeting\nmeeting_id: \"m10\"\n---\n\nOther.\n");
  // The other page's id, m10, begins with m1. Matching the id as a prefix would delete that page
  // too, so the comparison has to cover the whole value.
  auto forced = force_reencode_meeting(handle, "m1");
  ASSERT_TRUE(forced) << forced.error();
  EXPECT_FALSE(forced->was_no_op);
  EXPECT_TRUE(fsys::exists(root / "meeting/2024-05-02-other.md"));
  EXPECT_TRUE(fsys::exists(root / "meeting/2024-05-01-office-planning.md"));
  EXPECT_GT(sentences("m1"), 0);

  // Forced with the engine down: it fails and the meeting's pages stay as they were committed.
  {
    const std::string head = git(root, {"rev-parse", "HEAD"});
    // Holds for this block; the working engine path comes back when `down` goes out of scope.
    EnvVar down{"QUORVANE_MORDANE_CLI", "/nonexistent/mordane"};
    auto failed = force_reencode_meeting(handle, "m1");
    ASSERT_FALSE(failed);
    EXPECT_TRUE(fsys::exists(root / "meeting/2024-05-01-office-planning.md"));
    // An empty status shows the page is back with its committed content: a deleted or altered page
    // would be listed here, even though the existence check above might pass.
    EXPECT_EQ(git(root, {"status", "--porcelain", "--untracked-files=all"}), "");
    // Only the FAIL entry went into the history, under its own name.
    EXPECT_EQ(git(root, {"diff", "--name-only", head.substr(0, 40), "HEAD"}), "log.md\n");
    EXPECT_EQ(git(root, {"log", "-1", "--format=%s"}), "log: m1 FAIL\n");
  }
  expect_fsck_clean(root);
  EXPECT_EQ(sqlite3_cli(storage::brain_db_path(), "PRAGMA integrity_check"), "ok\n");
}

// Runs four encodings that fail before any page is written, one after another in the same store.
// The order of the table matters, because the commit subjects are compared as one text at the end.
TEST_F(Encoding, EarlyFailuresOnlyWriteTheirLogLine) {
  const std::string head = git(root, {"rev-parse", "HEAD"});
  // `prepare` is a function so that a case's files are written just before its own run. The prefix
  // of the returned error and the detail in log.md are kept apart because they differ for notx and
  // nocli.
  struct Case {
    std::string id;
    std::function<void()> prepare;
    std::string error_prefix, log_detail;
    MemoryFailure kind;
  };
  // "gone" prepares nothing, so its directory is missing. "badyaml" has a front matter that does
  // not parse. "notx" is marked complete but has no transcript.md. "nocli" has all its files and
  // fails at creating the engine client, the last of the four obstacles.
  const Case cases[] = {
      {"gone", [] {}, "encode_meeting: meeting directory not found: ", "encode_meeting: meeting directory not found: ",
       MemoryFailure::NotFound},
      {"badyaml", [&] { write_file(meetings / "badyaml/meta.md", "---\ntitle: [unclosed\n---\n"); },
       "meta.md yaml: ", "meta.md yaml: ", MemoryFailure::StoreUnreadable},
      {"notx", [&] { meeting("notx", ""); }, "encode_meeting notx: transcript empty — retry on next pipeline-complete",
       "EmptyTranscript — transcript.md not ready", MemoryFailure::TranscriptNotReady},
      {"nocli", [&] { meeting("nocli"); },
       "encode_meeting: LLM client init failed: ScriptMissing: mordane binary not found (checked dev build + bundled "
       "sidecar)",
       "SubprocessLlmClient: ScriptMissing: mordane binary not found (checked dev build + bundled sidecar)",
       MemoryFailure::EngineUnavailable},
  };
  for (const auto& c : cases) {
    // The optional sits inside the loop body, so the broken engine path is set for nocli alone and
    // is put back at the end of that pass.
    std::optional<EnvVar> no_cli;
    if (c.id == "nocli") no_cli.emplace("QUORVANE_MORDANE_CLI", "/nonexistent/mordane");
    c.prepare();
    auto r = encode_with_lock(handle, c.id, false);
    ASSERT_FALSE(r) << c.id;
    EXPECT_EQ(r.error().kind, c.kind) << r.error();
    EXPECT_TRUE(r.error().message.starts_with(c.error_prefix)) << r.error();
    // The id and FAIL are searched together with the detail, so an entry left by an earlier case
    // cannot satisfy the check.
    EXPECT_NE(log_md().find(fmt::format("  {}  FAIL  {}", c.id, c.log_detail)), std::string::npos) << log_md();
  }
  // Each FAIL entry is committed on its own (never swept into a later init commit) and nothing
  // else changed: the tree is clean.
  EXPECT_EQ(git(root, {"diff", "--name-only", head.substr(0, 40), "HEAD"}), "log.md\n");
  // git log lists the newest commit first, so the expected subjects are the table's cases from
  // last to first: four failures, four commits.
  EXPECT_EQ(git(root, {"log", "--format=%s", head.substr(0, 40) + "..HEAD"}),
            "log: nocli FAIL\nlog: notx FAIL\nlog: badyaml FAIL\nlog: gone FAIL\n");
  EXPECT_EQ(git(root, {"status", "--porcelain", "--untracked-files=all"}), "");
  ASSERT_TRUE(handle.store().init());
  // Opening the store again commits what it finds uncommitted. The latest subject being unchanged
  // shows there was nothing to pick up.
  EXPECT_EQ(git(root, {"log", "-1", "--format=%s"}), "log: nocli FAIL\n");
  EXPECT_FALSE(fsys::exists(root / "meeting/2024-05-01-office-planning.md"));
}

// A finished meeting in which nobody spoke is no failure: its page says so, with the meeting's
// hash, so the next trigger or launch finds it encoded; no engine is asked (none is reachable
// here). A meeting whose transcript is not written yet still fails and is retried.
TEST_F(Encoding, AMeetingWithNoSpeechGetsItsPageAndIsNotRetried) {
  EnvVar no_cli{"QUORVANE_MORDANE_CLI", "/nonexistent/mordane"};
  // The file exists and holds its heading without a single turn, and meta.md says the meeting is
  // complete. Those two facts together make this a silent meeting instead of a failure.
  meeting("quiet", "# Transcript\n\n");
  auto r = encode_with_lock(handle, "quiet", false);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->files_written, std::vector<std::string>{"meeting/2024-05-01-office-planning.md"});
  const std::string page = read_file(root / "meeting/2024-05-01-office-planning.md");
  // The fixed text follows the front matter directly, so the page has no part that would have
  // needed a reply from the engine.
  EXPECT_TRUE(page.ends_with("---\n\n" + std::string(kNoSpeechBody))) << page;
  EXPECT_NE(log_md().find("  quiet  PASS  meeting/2024-05-01-office-planning.md"), std::string::npos) << log_md();
  EXPECT_EQ(log_md().find("FAIL"), std::string::npos) << log_md();
  EXPECT_EQ(git(root, {"status", "--porcelain", "--untracked-files=all"}), "");
  auto again = encode_with_lock(handle, "quiet", false);
  ASSERT_TRUE(again) << again.error();
  // The page carries the hash like an ordinary one, so the second call returns before the
  // transcript is judged again.
  EXPECT_TRUE(again->was_no_op);

  // Still being processed: the transcript is not done, so it waits for the next trigger.
  write_file(meetings / "busy/meta.md", meta("busy").replace(meta("busy").find("status: complete"), 16, "status: transcribing"));
  // The same text as in the quiet meeting, so the status is what separates the two results. The
  // line above swaps the 16 characters of "status: complete" for "status: transcribing".
  write_file(meetings / "busy/transcript.md", "# Transcript\n\n");
  auto busy = encode_with_lock(handle, "busy", false);
  ASSERT_FALSE(busy);
  EXPECT_NE(log_md().find("  busy  FAIL  "), std::string::npos) << log_md();
  EXPECT_EQ(git(root, {"status", "--porcelain", "--untracked-files=all"}), "");
}

// A deleted meeting leaves the memory in one commit: its page and index line, then its sentences
// and page rows in brain.db; another meeting's stay.
TEST_F(Encoding, AForgottenMeetingLeavesPagesIndexAndSentences) {
  memory::testing::StandinEngine engine(LUMARIS_STANDIN);
  ASSERT_TRUE(engine.child);
  ASSERT_TRUE(engine.configure());
  meeting("m1");
  // Replaces the 15 characters of "Office planning", so that m2 gets a page name of its own,
  // 2024-05-01-lease-review.md, instead of landing on m1's page. m2 has no summary.md, and its
  // encoding still has to succeed.
  write_file(meetings / "m2/meta.md", meta("m2").replace(meta("m2").find("Office planning"), 15, "Lease review"));
  write_file(meetings / "m2/transcript.md", kEncodeTranscript);
  ASSERT_TRUE(encode_with_lock(handle, "m1", false));
  ASSERT_TRUE(encode_with_lock(handle, "m2", false));
  projections.shutdown();
  // Makes the later count of zero meaningful: there were rows to remove.
  ASSERT_GT(sentences("m1"), 0);
  const std::string db = storage::brain_db_path().string();
  // The page rows are put in by hand, one for each meeting, and the table is created if nothing
  // has made it yet. The two rows differ in name and meeting_id, so the check below can tell which
  // one was deleted.
  sqlite3_cli(db, "CREATE TABLE IF NOT EXISTS engram_pages (folder INTEGER NOT NULL, name TEXT NOT NULL, ident TEXT NOT NULL, "
                  "usable INTEGER NOT NULL, meeting_id TEXT, date TEXT, confirmed INTEGER NOT NULL, day INTEGER NOT NULL, "
                  "bytes INTEGER NOT NULL, PRIMARY KEY (folder, name)); "
                  "INSERT INTO engram_pages VALUES (0, '2024-05-01-office-planning.md', 'x', 1, 'm1', '2024-05-01', 0, 1, 1), "
                  "(0, '2024-05-01-lease-review.md', 'x', 1, 'm2', '2024-05-01', 0, 1, 1);");
  // Taken after both encodings, so the range read below holds just what forgetting adds to the
  // history.
  const std::string head = git(root, {"rev-parse", "HEAD"});

  // Takes no handle: the store and the database are found through the roots the fixture put in the
  // environment.
  auto gone = forget_meeting("m1");
  ASSERT_TRUE(gone) << gone.error();
  EXPECT_EQ(*gone, std::vector<std::string>{"meeting/2024-05-01-office-planning.md"});
  EXPECT_FALSE(fsys::exists(root / "meeting/2024-05-01-office-planning.md"));
  EXPECT_EQ(read_file(root / "index.md").find("office-planning"), std::string::npos) << read_file(root / "index.md");
  EXPECT_NE(read_file(root / "index.md").find("lease-review"), std::string::npos);
  // A single subject in the range means that the deleted page, the new index.md and the FORGET
  // entry share one commit.
  EXPECT_EQ(git(root, {"log", "--format=%s", head.substr(0, 40) + "..HEAD"}), "forget: m1\n");
  EXPECT_EQ(git(root, {"status", "--porcelain", "--untracked-files=all"}), "");
  EXPECT_NE(log_md().find("  m1  FORGET  meeting/2024-05-01-office-planning.md"), std::string::npos);
  EXPECT_TRUE(fsys::exists(root / "person/ana-lima.md"));  // left to the next rebuild
  EXPECT_EQ(sentences("m1"), 0);
  EXPECT_GT(sentences("m2"), 0);
  EXPECT_EQ(sqlite3_cli(db, "SELECT meeting_id FROM engram_pages"), "m2\n");
  // The full-text table is checked on its own, apart from sentence_index. "Berlin" occurs in one
  // sentence of the shared transcript, so a leftover of m1 would make this 2.
  EXPECT_EQ(sqlite3_cli(db, "SELECT COUNT(*) FROM meeting_fts WHERE meeting_fts MATCH 'Berlin'"),
            "1\n");  // m2's sentence alone
  // Forgetting what the memory does not hold changes nothing.
  auto none = forget_meeting("m9");
  ASSERT_TRUE(none) << none.error();
  EXPECT_TRUE(none->empty());
  // An unknown id succeeds with an empty list, while an id that contains a path step is refused
  // with an error, although a meeting m2 does exist.
  EXPECT_FALSE(forget_meeting("../m2"));
  EXPECT_EQ(sqlite3_cli(db, "PRAGMA integrity_check"), "ok\n");
}

// A page that cannot be written part-way through takes back what the encoding already wrote (the
// meeting page with its meta hash, the first person's page): no later commit of the store sweeps a
// half-written meeting in, and the next try encodes it in full instead of taking it as done.
TEST_F(Encoding, AFailedWriteLeavesNothingAndTheRetryEncodes) {
  memory::testing::StandinEngine engine(LUMARIS_STANDIN);
  ASSERT_TRUE(engine.child);
  ASSERT_TRUE(engine.configure());
  meeting("m1");
  // A directory under the page's name makes writing it fail. Pages are written in the order
  // meeting, Ana, Bo, so two of them are already on disk when this one fails. git does not track
  // empty directories, so it does not show in the status check either.
  fsys::create_directories(root / "person/bo.md");  // a page path that is no file
  auto failed = encode_with_lock(handle, "m1", false);
  ASSERT_FALSE(failed);
  // The kind tells a store that could not be written from an engine that failed, and the message
  // names the step and the page.
  EXPECT_EQ(failed.error().kind, MemoryFailure::StoreWriteFailed);
  EXPECT_NE(failed.error().message.find("write person person/bo.md"), std::string::npos) << failed.error();
  EXPECT_FALSE(fsys::exists(root / "meeting/2024-05-01-office-planning.md"));
  EXPECT_FALSE(fsys::exists(root / "person/ana-lima.md"));
  EXPECT_EQ(git(root, {"status", "--porcelain", "--untracked-files=all"}), "");
  ASSERT_TRUE(handle.store().init());  // the start-up commit of whatever the store holds
  // --name-only with an empty format prints just the paths touched by the commits of all refs. No
  // person page among them means the partial encoding was never committed, not even by the init()
  // above.
  EXPECT_EQ(git(root, {"log", "--all", "--name-only", "--format="}).find("person/"), std::string::npos);

  // std::filesystem::remove deletes a directory only if it is empty, so this also shows that the
  // failed write put nothing inside.
  fsys::remove(root / "person/bo.md");
  auto retried = encode_with_lock(handle, "m1", false);
  ASSERT_TRUE(retried) << retried.error();
  // Had the first meeting page stayed behind, its hash would match and this call would return as a
  // no-op without writing Bo's page.
  EXPECT_FALSE(retried->was_no_op);
  ASSERT_TRUE(retried->commit_oid);
  EXPECT_NE(read_file(root / "person/bo.md").find("Facilities will move the servers"), std::string::npos);
  EXPECT_NE(git(root, {"show", "--name-only", "--format=", *retried->commit_oid}).find("meeting/2024-05-01-office-planning.md"),
            std::string::npos);
  projections.shutdown();  // while the engine still answers
}

// A commit that fails takes back the pages and the PASS entry it was to carry; log.md says why in
// one FAIL entry, and the next try, with the index free again, encodes the meeting.
TEST_F(Encoding, AFailedCommitTakesBackItsPagesAndItsPassEntry) {
  // The reply is fixed to one person page, cy.md, so the test needs no running engine.
  EnvVar reply("MORDANE_STANDIN_ENGRAMS_STDOUT", R"({"meeting_engram": {"frontmatter": {}, "body": "Body.\n"},
    "person_updates": [{"path": "person/cy.md", "frontmatter": {"name": "Cy"}, "body": "Cy notes."}],
    "topic_updates": [], "warnings": [], "total_tokens": 1})");
  ::types::UserConfig config;
  // Without the entity step an encoding makes a single commit, so the failure below is the commit
  // of the pages themselves.
  config.entity_extraction = false;
  ASSERT_TRUE(::storage::user_config::save(config));
  meeting("m3");
  const std::string head = git(root, {"rev-parse", "HEAD"});
  // Kept so that the entries added by the failed run can be cut out and counted exactly.
  const std::string before = log_md();
  // git creates this file to lock the index and refuses to stage or commit while it exists.
  // Writing the pages is not hindered by it, so the run gets as far as the commit.
  write_file(root / ".git/index.lock", "");  // another git process holds the index
  auto failed = encode_with_lock(handle, "m3", false);
  fsys::remove(root / ".git/index.lock");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, MemoryFailure::StoreWriteFailed);
  EXPECT_TRUE(failed.error().message.starts_with("encode_meeting git commit failed: ")) << failed.error();
  const std::string log = log_md();
  ASSERT_TRUE(log.starts_with(before)) << log;
  // The log must still begin with its old text, and what follows is a single line. The PASS entry
  // written for the commit has therefore been taken out, not just followed by a FAIL entry.
  const std::string added = log.substr(before.size());
  EXPECT_NE(added.find("  m3  FAIL  git commit error: "), std::string::npos) << added;
  EXPECT_EQ(std::count(added.begin(), added.end(), '\n'), 1) << added;
  EXPECT_FALSE(fsys::exists(root / "meeting/2024-05-01-office-planning.md"));
  EXPECT_FALSE(fsys::exists(root / "person/cy.md"));
  // No commit was made at all, not even one for the FAIL entry, because the lock was still in
  // place.
  EXPECT_EQ(git(root, {"rev-parse", "HEAD"}), head);
  const std::string status = git(root, {"status", "--porcelain", "--untracked-files=all"});
  EXPECT_EQ(status.find("??"), std::string::npos) << status;  // no page of the encoding is left over
  // and no page HEAD has is left as the encoding wrote it (index.md would list the page that is gone)
  EXPECT_TRUE(status.empty() || status == " M log.md\n") << status;

  auto retried = encode_with_lock(handle, "m3", false);
  ASSERT_TRUE(retried) << retried.error();
  ASSERT_TRUE(retried->commit_oid);
  EXPECT_NE(git(root, {"show", "--name-only", "--format=", *retried->commit_oid}).find("person/cy.md"), std::string::npos);
}

// Feeds a fixed reply in which one of five page updates has an acceptable path. The others climb
// out of the store, name the topic folder from a person update, reach index.md through "..", or
// are absolute. They are passed over and the encoding still succeeds.
TEST_F(Encoding, ModelOutputCannotWriteOutsideItsFolders) {
  // A model reply naming pages outside the store, in another kind's folder or in bookkeeping files.
  EnvVar reply("MORDANE_STANDIN_ENGRAMS_STDOUT", R"({
    "meeting_engram": {"frontmatter": {"summary_excerpt": "Budget \"talk\""}, "body": "---\nx: 1\n---\nBody.\n"},
    "person_updates": [
      {"path": "../escape.md", "frontmatter": {"name": "X"}, "body": "x"},
      {"path": "topic/wrong-kind.md", "frontmatter": {"name": "X"}, "body": "x"},
      {"path": "person/../index.md", "frontmatter": {"name": "X"}, "body": "x"},
      {"path": "person/cy.md", "frontmatter": {"name": "Cy", "important_dates": [{"date": "2024-06-01", "label": "launch"}, {"date": "soon", "label": "x"}]}, "body": "Cy notes."}],
    "topic_updates": [{"path": "/etc/passwd", "frontmatter": {}, "body": "x"}],
    "warnings": ["model warning"], "total_tokens": 5})");
  ::types::UserConfig config;
  // Keeps the entity step from adding pages or warnings of its own, so the exact comparisons below
  // depend on the reply alone.
  config.entity_extraction = false;
  ASSERT_TRUE(::storage::user_config::save(config));
  meeting("m2");
  auto r = encode_with_lock(handle, "m2", false);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->files_written, (std::vector<std::string>{"meeting/2024-05-01-office-planning.md", "person/cy.md"}));
  EXPECT_FALSE(fsys::exists(home.path / "escape.md"));
  EXPECT_FALSE(fsys::exists(root / "topic/wrong-kind.md"));
  EXPECT_EQ(r->warnings.front(), "model warning");
  // The two are the reply's own "model warning" and the one for the date "soon". The refused paths
  // add none.
  EXPECT_EQ(r->warnings.size(), 2u);  // and the dropped date
  const std::string page = read_file(root / "meeting/2024-05-01-office-planning.md");
  // The quotes in the model's text are escaped, so the value stays one YAML string and cannot end
  // early and add fields of its own.
  EXPECT_NE(page.find("summary_excerpt: \"Budget \\\"talk\\\"\"\n"), std::string::npos) << page;
  // The body came with a front matter block of its own, "x: 1" between dashes. It is cut off, and
  // what remains follows the page's own closing dashes.
  EXPECT_TRUE(page.ends_with("---\n\nBody.\n")) << page;
  const std::string cy = read_file(root / "person/cy.md");
  // Of the two dates in the reply, 2024-06-01 is kept with its label, and "soon" is dropped
  // without losing the page.
  EXPECT_NE(cy.find("important_dates:\n- date: "), std::string::npos) << cy;
  EXPECT_EQ(cy.find("soon"), std::string::npos) << cy;
  EXPECT_NE(cy.find("<!-- meeting: m2 -->"), std::string::npos) << cy;
  expect_fsck_clean(root);
}

TEST_F(Encoding, EntityStubsRespectExistingPagesAndGenericLabels) {
  memory::testing::StandinEngine engine(LUMARIS_STANDIN);
  ASSERT_TRUE(engine.child);
  ASSERT_TRUE(engine.configure());
  // Dana's page is long enough to be kept (even though it is not text); Acme's stub-sized page
  // is replaced.
  const std::string dana = std::string(100, 'd') + "\xff";
  // Dana's page is 101 bytes, 100 letters and one byte that is not valid UTF-8; Acme's is exactly
  // 100 bytes. The two lie on either side of the size up to which a page is treated as a stub, so
  // a shift of that limit by one shows here.
  write_file(root / "person/dana.md", dana);
  write_file(root / "topic/acme-labs.md", std::string(100, 'a'));
  meeting("m3", "[00:00:02] **Bo**: Dana from Acme Labs will book the venue for the Berlin launch.\n");
  auto r = encode_with_lock(handle, "m3", false);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(read_file(root / "person/dana.md"), dana);
  const std::string acme = read_file(root / "topic/acme-labs.md");
  // The stub is compared from its first byte. "Acme Labs" gives the slug acme-labs, which is also
  // used as the cluster id, and the first and last dates are both the meeting's, as this is the
  // first mention.
  EXPECT_TRUE(acme.starts_with("---\nkind: topic\nname: \"Acme Labs\"\nslug: \"acme-labs\"\nentity_kind: \"organization\"\n"
                               "first_mentioned_meeting: \"m3\"\nfirst_mentioned_date: \"2024-05-01\"\n"
                               "encoding_version: 1\nsource: entity_extract\ncluster_id: \"acme-labs\"\nrelated_people: []\n"
                               "first_seen: \"2024-05-01\"\nlast_seen: \"2024-05-01\"\nsource_meetings:\n  - \"m3\"\n"
                               "decision_timeline: []\n---\n\nFirst mentioned in Office planning on 2024-05-01.\n"))
      << acme;
  EXPECT_NE(std::find(r->files_written.begin(), r->files_written.end(), "topic/acme-labs.md"), r->files_written.end());
  // The stubs have a commit of their own, made after the "encode:" one, so it is the one found at
  // HEAD.
  EXPECT_NE(git(root, {"log", "-1", "--format=%B"}).find("entity_extract: m3 (2024-05-01 Office planning)\n\nstaged: "),
            std::string::npos);
  // The two pages this test wrote by hand are committed as well; neither remains untracked.
  EXPECT_EQ(git(root, {"status", "--porcelain"}), "");
  projections.shutdown();  // while the engine still answers
}

// A first name the memory gave a stub while the meeting's speakers were unnamed is the person
// once they are named: the untouched stub folds into their page; one someone wrote in stays.
TEST_F(Encoding, AFirstNameStubFoldsIntoThePersonOnceTheSpeakerIsNamed) {
  memory::testing::StandinEngine engine(LUMARIS_STANDIN);
  ASSERT_TRUE(engine.child);
  ASSERT_TRUE(engine.configure());
  const std::string said =
      "[00:00:02] **Speaker 1**: Marco, can you send the hiring plan? Lena, can you book the room?\n"
      "[00:00:06] **Speaker 2**: Yes, I will send the hiring plan by Friday.\n"
      "[00:00:09] **Speaker 3**: I will book the room on Monday.\n";
  // Builds meta.md with the first speaker left unnamed. The arguments go to SPEAKER_01 and
  // SPEAKER_02, so naming them later changes just this file.
  auto speakers_meta = [](const std::string& second, const std::string& third) {
    return "---\nmeeting_id: m5\ntitle: Hiring\ndate: '2024-05-02'\nduration_seconds: 12\nspeakers:\n"
           "  - id: SPEAKER_00\n    display_name: Speaker 1\n  - id: SPEAKER_01\n    display_name: " + second +
           "\n  - id: SPEAKER_02\n    display_name: " + third + "\nstatus: complete\n---\n";
  };
  write_file(meetings / "m5/meta.md", speakers_meta("Speaker 2", "Speaker 3"));
  write_file(meetings / "m5/transcript.md", said);
  ASSERT_TRUE(encode_with_lock(handle, "m5", false));
  ASSERT_TRUE(fsys::exists(root / "person/marco.md"));
  ASSERT_TRUE(fsys::exists(root / "person/lena.md"));
  // One added sentence makes the page differ from a generated stub, and that is what has to
  // protect it.
  const std::string lena = read_file(root / "person/lena.md") + "Lena runs the office.\n";
  write_file(root / "person/lena.md", lena);
  // lena.md is already tracked, so -a picks up the change. Once it is committed the tree is clean,
  // and the edit has to be recognised from the page's content, not from an uncommitted change. The
  // identity is given with -c for this one command.
  git(root, {"-c", "user.name=User", "-c", "user.email=user@example.com", "commit", "-qam", "a note of the user's"});

  write_file(meetings / "m5/meta.md", speakers_meta("Marco Diaz", "Lena Ortiz"));
  // The transcript still says "Speaker 2" and "Speaker 3". The changed meta.md alone triggers the
  // encoding and supplies the names.
  ASSERT_TRUE(encode_with_lock(handle, "m5", false));
  EXPECT_FALSE(fsys::exists(root / "person/marco.md")) << read_file(root / "person/marco.md");
  EXPECT_TRUE(fsys::exists(root / "person/marco-diaz.md"));
  EXPECT_EQ(read_file(root / "person/lena.md"), lena);
  // Recall is no longer led to the page gone.
  EXPECT_EQ(std::stoll(sqlite3_cli(storage::brain_db_path(), "SELECT COUNT(*) FROM entity_index WHERE engram_path = 'person/marco.md'")), 0);
  // The kept page keeps its row, so the clean-up goes by page and not by meeting.
  EXPECT_EQ(std::stoll(sqlite3_cli(storage::brain_db_path(), "SELECT COUNT(*) FROM entity_index WHERE engram_path = 'person/lena.md'")), 1);
  EXPECT_EQ(read_file(root / "index.md").find("marco.md"), std::string::npos) << read_file(root / "index.md");
  // Marco's page is the one counted; Lena's was a candidate too but is not folded.
  EXPECT_NE(git(root, {"log", "-1", "--format=%B"}).find("folded: 1 first-name stub(s)"), std::string::npos)
      << git(root, {"log", "-1", "--format=%B"});
  EXPECT_EQ(git(root, {"status", "--porcelain"}), "");

  // A name the recogniser misheard ("Preya" for Priya) given a stub while the speakers were
  // unnamed folds the same way once Priya Shah speaks in the meeting.
  const std::string heard =
      "[00:00:02] **Speaker 1**: Preya will order the new chairs on the 22nd.\n"
      "[00:00:06] **Speaker 2**: The board meeting is on January twelfth.\n";
  // Here the first speaker has a real name from the start, and just the second changes between the
  // two encodings.
  auto two_speakers = [](const std::string& second) {
    return "---\nmeeting_id: m6\ntitle: Report\ndate: '2024-05-03'\nduration_seconds: 9\nspeakers:\n"
           "  - id: SPEAKER_00\n    display_name: Tom Becker\n  - id: SPEAKER_01\n    display_name: " + second +
           "\nstatus: complete\n---\n";
  };
  write_file(meetings / "m6/meta.md", two_speakers("Speaker 2"));
  write_file(meetings / "m6/transcript.md", heard);
  ASSERT_TRUE(encode_with_lock(handle, "m6", false));
  ASSERT_TRUE(fsys::exists(root / "person/preya.md"));
  write_file(meetings / "m6/meta.md", two_speakers("Priya Shah"));
  write_file(meetings / "m6/transcript.md",
             "[00:00:02] **Tom Becker**: Preya will order the new chairs on the 22nd.\n"
             "[00:00:06] **Priya Shah**: The board meeting is on January twelfth.\n");
  ASSERT_TRUE(encode_with_lock(handle, "m6", false));
  // "Preya" is not the beginning of "Priya Shah", so comparing first names letter by letter would
  // leave this page in place. The match has to allow for a near spelling.
  EXPECT_FALSE(fsys::exists(root / "person/preya.md")) << read_file(root / "person/preya.md");
  EXPECT_TRUE(fsys::exists(root / "person/priya-shah.md"));
  EXPECT_EQ(git(root, {"status", "--porcelain"}), "");
  projections.shutdown();  // while the engine still answers
}

TEST(DossierQuotes, Smoothing) {
  const std::pair<std::string, std::string> cases[] = {
      {"um I I think we we should ship it", "I think we should ship it"},
      {"we need to re- reconsider", "we need to reconsider"},
      {"you know you know it works", "you know it works"},
      {"we need to we need to go", "we need to go"},
      {"Uh. uh-huh right", "uh-huh right"},
      {"we went home", "went home"},
      {"  ", ""},
      {"Ünïcode ünïcode words", "Ünïcode words"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(smooth_golden_quote(in), want) << in;
}

// Checks the two steps before the engine is asked: collecting what is known about a person, and
// picking quotes from the transcripts of those meetings. The second takes the result of the first
// as its input.
TEST_F(Encoding, DossierInputsAndCandidates) {
  std::string sources;
  // 25 meetings, more than the 20 the input may list. Just mm0 gets files below, so the others
  // have to be passed over without an error. The entry added after them, 7, is a YAML number and
  // not a string.
  for (int i = 0; i < 25; ++i) sources += fmt::format("  - mm{}\n", i);
  write_file(root / "person/person-one.md",
             "---\nkind: person\nname: Person One\nsource_meetings:\n" + sources + "  - 7\n---\n\nBody of one.\n");
  write_file(meetings / "mm0/meta.md", "---\ntitle: Kickoff\ndate: '2024-01-02'\n---\n");
  write_file(root / "meeting/2024-01-02-kickoff.md",
             "---\ntitle: Kickoff\ndate: '2024-01-02'\n---\n\n## Key decisions\nShip it.\n\n## Action items\n- [ ] Plan\n");
  // Four lines, each for its own rule: a full time stamp, no time stamp with a trailing comment,
  // another speaker, and the person named by slug but with too few words. The first two qualify as
  // quotes.
  std::string transcript = "# Transcript\n[01:02:03] **Person One**: one two three four five six seven eight\n"
                           "**Person One**: no time but eight words are here for sure <!-- c -->\n"
                           "[00:05] **Someone**: one two three four five six seven eight\n"
                           "[00:06] **person-one**: too short\n";
  // Each of these has exactly eight words. With the two above, 22 lines qualify, more than the 15
  // that are kept.
  for (int i = 0; i < 20; ++i) transcript += fmt::format("[{}] **Person One**: utterance {} has enough words to count here\n", i, i);
  write_file(meetings / "mm0/transcript.md", transcript);

  auto input = load_dossier_main_input("person-one");
  ASSERT_TRUE(input);
  EXPECT_EQ(input->find("source_meeting_ids")->as_array().size(), 20u);
  EXPECT_EQ(input->find("meeting_summaries_text")->as_string(),
            "=== Meeting: mm0 — Kickoff (2024-01-02) ===\n\n## Key decisions\nShip it.\n\n## Action items\n- [ ] Plan\n\n");
  // The blank line after the front matter stays as a leading newline, while the newline at the end
  // of the page is trimmed.
  EXPECT_EQ(input->find("person_engram_body")->as_string(), "\nBody of one.");
  EXPECT_TRUE(input->find("previous_dossier")->is_null());
  EXPECT_TRUE(json::write(*input).starts_with(R"({"task":"project_dossier_main","person_slug":"person-one","source_meeting_ids":["mm0",)"));

  auto candidates = build_golden_candidates_from_transcripts("person-one", *input);
  ASSERT_EQ(candidates.size(), 15u);
  // The stamp 01:02:03 becomes 1 × 3600 + 2 × 60 + 3 = 3723 seconds, written as a floating-point
  // number.
  EXPECT_EQ(json::write(candidates[0]),
            R"({"candidate_id":"gc_0","verbatim_text":"one two three four five six seven eight","meeting_id":"mm0",)"
            R"("meeting_title":"Kickoff","ts_start":3723.0,"salience_score":0.5})");
  // The HTML comment at the end of the line is removed from the quote, and the missing time stamp
  // gives 0 instead of dropping the line.
  EXPECT_EQ(candidates[1].find("verbatim_text")->as_string(), "no time but eight words are here for sure");
  EXPECT_EQ(candidates[1].find("ts_start")->number(), 0);
  // Ids count from 0 in transcript order, so the fifteenth candidate is gc_14.
  EXPECT_EQ(candidates[14].find("candidate_id")->as_string(), "gc_14");

  // Nothing for a page without meetings, or a missing page.
  write_file(root / "person/nobody.md", "---\nname: Nobody\nsource_meetings: []\n---\n");
  EXPECT_FALSE(load_dossier_main_input("nobody"));
  EXPECT_FALSE(load_dossier_main_input("missing"));
}

// Calls the dossier step directly with fixed replies, and looks at the file it leaves. The blocks
// share ana.dossier.json: the first creates it, and the next group has to leave it alone.
TEST_F(Encoding, DossierRepliesAndRefusals) {
  write_file(root / "person/ana.md", "---\nname: Ana\nsource_meetings:\n  - m1\n---\n\nAna.\n");
  write_file(root / "person/a.b.md", "---\nname: A B\nsource_meetings:\n  - m1\n---\n\nAB.\n");
  const fsys::path cortex = home.path / "brain/cortex/person";
  // Created once and passed by pointer, so it has to outlive the calls. The canned reply is
  // changed between calls, and the same client has to pick up the new one.
  auto client = extract::SubprocessLlmClient::create();
  ASSERT_TRUE(client);

  {  // A reply without result still makes a dossier, with the defaults.
    EnvVar reply("MORDANE_STANDIN_ENGRAMS_STDOUT", R"({"lint_warnings":[]})");
    // No commit is given, which the dossier stores as an empty string.
    dispatch_dossier_for_person("m1", "ana", std::nullopt, &*client);
    auto d = memory::dossier::read_dossier(read_file(cortex / "ana.dossier.json"));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->model, "unknown");
    EXPECT_FALSE(d->throughline);
    EXPECT_EQ(d->engram_commit, "");
    EXPECT_EQ(d->stand, memory::dossier::Stand{});
    EXPECT_TRUE(d->golden_lines.empty());
  }
  const std::string last_good = read_file(cortex / "ana.dossier.json");
  // A null result, an error object and text that is not JSON are three ways to have no usable
  // answer. After each, the file must be byte for byte the last good one.
  for (const char* reply : {R"({"result":null,"lint_warnings":["a","b"]})", R"({"error":"not ready"})", "not json"}) {
    EnvVar r("MORDANE_STANDIN_ENGRAMS_STDOUT", reply);
    dispatch_dossier_for_person("m1", "ana", "abc", &*client);
    EXPECT_EQ(read_file(cortex / "ana.dossier.json"), last_good) << reply;
  }
  // The reply is usable here, so the slug is the one reason to refuse. The list has both kinds of
  // slash and a bare "..".
  for (const char* slug : {"../ana", "a/b", "a\\b", ".."}) {
    EnvVar r("MORDANE_STANDIN_ENGRAMS_STDOUT", R"({"result":{"throughline":"x"}})");
    dispatch_dossier_for_person("m1", slug, "abc", &*client);
  }
  // This is where "../ana" would end up when joined to the person folder: one level higher.
  EXPECT_FALSE(fsys::exists(home.path / "brain/cortex/ana.dossier.json"));
  {
    // A dot inside a slug is allowed. The suffix has to be appended to the full slug; replacing an
    // extension instead would turn "a.b" into a.dossier.json.
    EnvVar r("MORDANE_STANDIN_ENGRAMS_STDOUT", R"({"result":{"throughline":"Leads."},"model":"m"})");
    dispatch_dossier_for_person("m1", "a.b", "abc", &*client);
    auto d = memory::dossier::read_dossier(read_file(cortex / "a.b.dossier.json"));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->throughline, "Leads.");
    EXPECT_EQ(d->model, "m");
    EXPECT_EQ(d->engram_commit, "abc");
  }
}

}  // namespace
}  // namespace memory::hippocampus

namespace memory::hippocampus {
namespace {

// A loopback server that answers every connection the same way: with `reply` (nothing: it reads
// and never answers), until it is dropped.
class CannedServer {
 public:
  // Port 0 is left in the address, so the kernel picks a free one, and getsockname reads it back
  // for url(). The socket is listening before the thread starts, so a client can connect as soon
  // as the constructor returns.
  explicit CannedServer(std::optional<std::string> reply) : reply_(std::move(reply)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    ::listen(fd_, 16);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        // Blocks until a client connects. When the destructor shuts the socket down, accept fails
        // and the loop ends.
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        if (stop_) {
          ::close(c);
          return;
        }
        // One read of at most 65536 bytes. The content is ignored, since the reply does not depend
        // on it.
        char buf[65536];
        (void)!::read(c, buf, sizeof buf);  // the request head and body
        if (reply_) {
          (void)!::write(c, reply_->data(), reply_->size());
          ::close(c);
        } else {
          // Keeping the descriptor open is what makes the client wait: closing it would end the
          // request at once, as a broken connection and not a time-out.
          held_.push_back(c);  // answers nothing; closed when the server goes
        }
      }
    });
  }
  ~CannedServer() {
    // The flag is set before the shutdown, so a connection accepted at that moment is closed and
    // not answered. held_ is used without a lock; it is read here only after join(), when the
    // thread can no longer add to it.
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    for (int c : held_) ::close(c);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  std::optional<std::string> reply_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::vector<int> held_;
  std::thread thread_;
};

// Continues one character after each hit, so overlapping matches count as well: "aa" is found
// twice in "aaa".
std::size_t count_of(std::string_view text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A self-hosted engine that refuses, answers an error, answers garbage or hangs: the encode fails
// naming the kind once, within the time limit, and the memory is left as it was but for the log.
TEST_F(Encoding, ASelfHostedEngineThatFailsLeavesTheMemoryUntouched) {
  meeting("m1");
  const std::string head = git(root, {"rev-parse", "HEAD"});
  // A port with no listener, so the connection is refused; 7 is curl's code for failing to
  // connect.
  const int closed = memory::testing::free_port();
  // Content-Length has to equal the body's size, here 38 bytes. With a larger value the client
  // would wait for the rest and report a different error.
  CannedServer error500(std::string("HTTP/1.1 500 Internal Server Error\r\nContent-Type: application/json\r\n"
                                    "Content-Length: 38\r\nConnection: close\r\n\r\n{\"error\":{\"message\":\"out of memory!\"}}"));
  CannedServer garbage(std::string("HTTP/1.1 200 OK\r\nContent-Length: 9\r\nConnection: close\r\n\r\nnot json!"));
  CannedServer hang(std::nullopt);
  struct Case {
    std::string url, want;
  };
  const Case cases[] = {
      {"http://127.0.0.1:" + std::to_string(closed), "TransportError: engine request failed (curl 7)"},
      {error500.url(), "TransportError: engine answered HTTP 500: out of memory!"},
      {garbage.url(), "ParseFailed: engine reply is not JSON"},
      {hang.url(), "TransportError: wait mordane engrams: no reply within the time limit"},
  };
  // Bounds the hanging case, which would otherwise wait for the full limit. The other three are
  // expected to fail without reaching it.
  memory::extract::set_child_time_limit(std::chrono::seconds(3));
  for (const auto& c : cases) {
    ::types::UserConfig config;
    // Sends the encoding to the URL of this case. The config is saved again in each pass, so the
    // four runs differ in the URL alone.
    config.burstcell_backend = ::types::BurstcellBackend::self_hosted;
    config.self_hosted_url = c.url;
    ASSERT_TRUE(::storage::user_config::save(config));
    auto r = encode_with_lock(handle, "m1", false);
    ASSERT_FALSE(r) << c.url;
    EXPECT_EQ(r.error().kind, MemoryFailure::EngineFailed) << r.error();
    EXPECT_NE(r.error().message.find(c.want), std::string::npos) << r.error();
    // The kinds are added up because an error passed through several layers could collect a prefix
    // at each one. For the 500 reply, "TransportError" has to occur once and "ParseFailed" not at
    // all.
    EXPECT_EQ(count_of(r.error().message, "TransportError") + count_of(r.error().message, "ParseFailed"), 1u) << r.error();
    // log.md keeps the entries of the earlier cases. The four texts differ, so one hit means that
    // this failure was logged, and logged once.
    EXPECT_EQ(count_of(log_md(), c.want), 1u) << log_md();
  }
  // The limit applies beyond this test, so it is raised again for those that run later in the same
  // process.
  memory::extract::set_child_time_limit(std::chrono::minutes(30));
  // Only the FAIL entries went into the history.
  EXPECT_EQ(git(root, {"diff", "--name-only", head.substr(0, 40), "HEAD"}), "log.md\n");
  EXPECT_EQ(git(root, {"status", "--porcelain", "--untracked-files=all"}), "");
  EXPECT_FALSE(fsys::exists(root / "meeting/2024-05-01-office-planning.md"));
  // The database need not exist when nothing was ever indexed. If it does, it must hold no
  // sentence of this meeting.
  if (fsys::exists(storage::brain_db_path())) { EXPECT_EQ(sentences("m1"), 0); }
}

}  // namespace
}  // namespace memory::hippocampus
