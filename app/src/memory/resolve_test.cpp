/*
 * Runs verdicts against a real memory root, git repository and SQLite database, then checks all
 * three for the effects. Each test builds its own Queue, which commits one page as a baseline, and
 * puts proposals into the database either by diffing a model update against that page or by
 * inserting a row directly. The verdict is then given through resolve_proposed_update_impl, and
 * the results are read back from disk, from git and from the proposal lists.
 */
#include "memory/resolve.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "json/reader.h"
#include "memory/brain_schema.h"
#include "memory/frontmatter.h"
#include "memory/git.h"
#include "memory/hippocampus.h"
#include "memory/merge.h"
#include "memory/proposals.h"
#include "memory/storage.h"
#include "testing/memory/test_support.h"

namespace {

namespace h = memory::hippocampus;
using memory::testing::expect_fsck_clean;
using memory::testing::git;
using memory::testing::MemoryRoot;
using memory::testing::read_file;
using memory::testing::sqlite3_cli;
using memory::testing::write_file;

// Serves as evidence for the first proposals and again for the repeated one in the reject test,
// which depends on the text being the same.
const std::string kResolveTranscript = "Anna: we finally moved the archive to the new cluster last week.\n";

// Members initialise in declaration order: db_path is built from m, and db opens db_path, so they
// must stay in this sequence.
struct Queue {
  MemoryRoot m;
  std::filesystem::path db_path = m.tmp.path / "brain.db";
  sqlite::Db db = [&] {
    auto d = memory::storage::open_brain_db(db_path);
    EXPECT_TRUE(d && h::enable_wal(*d) && h::apply_schema(*d));
    return std::move(*d);
  }();

  Queue() {
    EXPECT_TRUE(h::HippocampusFs{}.init());
    // The extra blank lines and the indent before the body are deliberate: the accept test checks
    // that they are trimmed when the page is rewritten.
    write_file(m.root / "person/anna.md",
               "---\nname: Anna\naliases:\n- A\nrole: archivist\n---\n\n\n  Body line.\n");
    auto repo = memory::git::init_if_absent(m.root);
    // Puts the page into HEAD, so that a later retire has a tracked file whose removal can be
    // seen.
    EXPECT_TRUE(memory::git::commit_with_message(*repo, "encode: m0"));
  }

  // Proposals made from the page and model output, as encoding makes them.
  void propose(std::string_view frontmatter_json) {
    auto u = memory::types::read_engram_update(*json::parse(
        fmt::format(R"({{"path": "person/anna.md", "frontmatter": {}, "body": ""}})", frontmatter_json)));
    auto r = h::diff_and_propose(*u, read_file(m.root / "person/anna.md"), "m1", "Archive", "2024-05-01", kResolveTranscript, &db);
    ASSERT_GT(r.proposals, 0u);
  }
  // When nothing matches, the test is marked failed but goes on with an empty row, since a
  // function returning a value cannot use the ASSERT macros.
  memory::types::ProposedUpdateRow pending(std::string_view field) {
    auto rows = h::list_pending_proposed_updates(db);
    for (auto& r : *rows)
      if (r.field == field) return r;
    ADD_FAILURE() << "no pending proposal for " << field;
    return {};
  }
};

// Parses the page from disk on each call, so a value obtained before a verdict does not show later
// changes.
json::Value frontmatter(const std::filesystem::path& p) {
  auto split = memory::storage::parse_frontmatter_and_body(read_file(p));
  return *h::parse_frontmatter_yaml(split->first);
}

TEST(Resolve, RejectOnlyMarksTheRow) {
  Queue q;
  q.propose(R"({"role": "cluster admin"})");
  const auto row = q.pending("role");
  // HEAD is recorded first; finding it unchanged afterwards shows that a reject makes no commit.
  const std::string head = git(q.m.root, {"rev-parse", "HEAD"});
  auto r = h::resolve_proposed_update_impl(q.db, row.id, "reject");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, "rejected");
  // A UTC time such as 2024-05-01T00:00:00Z has 20 characters: ten for the date, one for the T,
  // eight for the time and one for the Z.
  EXPECT_EQ(r->resolved_at->size(), 20u);
  EXPECT_EQ(git(q.m.root, {"rev-parse", "HEAD"}), head);
  EXPECT_EQ(frontmatter(q.m.root / "person/anna.md").find("role")->as_string(), "archivist");
  EXPECT_EQ(h::resolve_proposed_update_impl(q.db, row.id, "accept").error(),
            "resolve_proposed_update: proposal " + row.id + " is already rejected");
  // The tombstone keeps the same evidence out.
  auto u = memory::types::read_engram_update(*json::parse(R"({"path": "person/anna.md", "frontmatter": {"role": "cluster admin"}})"));
  EXPECT_EQ(h::diff_and_propose(*u, read_file(q.m.root / "person/anna.md"), "m1", "Archive", "", kResolveTranscript, &q.db).proposals, 0u);
}

TEST(Resolve, AcceptWritesConfirmsAndCommits) {
  Queue q;
  // aliases equals what the page already holds and yields no proposal, so just role and desk wait
  // here. The counts at the end of the test rely on that.
  q.propose(R"({"aliases": ["A"], "role": "cluster admin", "desk": "north"})");
  const auto role = q.pending("role");
  // Verdicts match exactly, including case. These failures must leave the row pending, or the real
  // accept below would be refused.
  for (const char* bad : {"Accept", "accepted", "rejected", ""})
    EXPECT_EQ(h::resolve_proposed_update_impl(q.db, role.id, bad).error(),
              fmt::format("resolve_proposed_update: unknown verdict '{}'", bad));
  // Both the id and the verdict are wrong here; the error names the row because the lookup comes
  // before the verdict is examined.
  EXPECT_TRUE(h::resolve_proposed_update_impl(q.db, "no-such-id", "bogus")
                  .error()
                  .starts_with("resolve_proposed_update: row not found (id=no-such-id): "));

  auto r = h::resolve_proposed_update_impl(q.db, role.id, "accept");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, "accepted");
  const std::string page = read_file(q.m.root / "person/anna.md");
  // The page began with two blank lines and an indented body; after the rewrite one blank line
  // remains and the indent is gone.
  EXPECT_TRUE(page.ends_with("---\n\nBody line.")) << page;
  json::Value fm = frontmatter(q.m.root / "person/anna.md");
  EXPECT_EQ(fm.find("role")->as_string(), "cluster admin");
  ASSERT_TRUE(fm.find("confirmed_fields"));
  // A newly created key goes to the end of the front matter, so the existing keys keep their
  // places.
  EXPECT_EQ(fm.as_object().back().first, "confirmed_fields");
  EXPECT_TRUE(fm.find("confirmed_fields")->find("role"));
  // The format prints the author name and then the full message, so one prefix check covers the
  // author, the subject and the first trailer lines.
  const std::string log = git(q.m.root, {"log", "-1", "--format=%an%n%B", "--name-status"});
  EXPECT_TRUE(log.starts_with("Quorvane\nconfirm(person/anna.md): role — via Brain Inbox\n\nhuman_confirmed: true\nfield: role\n"
                              "confirmed_at: "))
      << log;

  // A second field of the same page joins the same map; the page stays readable.
  ASSERT_TRUE(h::resolve_proposed_update_impl(q.db, q.pending("desk").id, "accept"));
  fm = frontmatter(q.m.root / "person/anna.md");
  // One entry each for role and desk: the second accept extended the map instead of replacing it.
  EXPECT_EQ(fm.find("confirmed_fields")->as_object().size(), 2u);
  EXPECT_TRUE(h::list_pending_proposed_updates(q.db)->empty());
  EXPECT_EQ(h::list_resolved_proposed_updates(q.db, 20)->size(), 2u);
  expect_fsck_clean(q.m.root);
  EXPECT_EQ(sqlite3_cli(q.db_path, "PRAGMA integrity_check"), "ok\n");
}

TEST(Resolve, RetireMovesThePageAndRecordsTheRemoval) {
  Queue q;
  // Occupies the plain name in _retired, which forces the move to choose a stamped one.
  write_file(q.m.root / "_retired/anna.md", "an older retired page\n");
  auto row = *h::new_validated(h::ProposalInput{.engram_path = "person/anna.md", .display_name = "Anna", .field = "page",
                                                .was = "exists", .now = "retire", .confidence = 0.95,
                                                .why_meeting_title = "consolidation lint", .why_quote = "generic label"});
  ASSERT_TRUE(*h::insert_proposed_update(q.db, row));
  auto r = h::resolve_proposed_update_impl(q.db, row.id, "accept");
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(std::filesystem::exists(q.m.root / "person/anna.md"));
  std::string moved;
  // Skips the older page, so what remains is the name given to the page just moved.
  for (auto& e : std::filesystem::directory_iterator(q.m.root / "_retired"))
    if (e.path().filename() != "anna.md") moved = e.path().filename().string();
  // The stamp changes from run to run, so just the length is compared: 4 for anna, 1 for the dash,
  // 14 digits and 3 for .md make 22.
  EXPECT_EQ(moved.size(), std::string("anna-20240101000000.md").size()) << moved;
  // The baseline page was the one file under person, so an empty listing shows the commit recorded
  // the removal as well as the new file.
  EXPECT_EQ(git(q.m.root, {"ls-tree", "-r", "--name-only", "HEAD", "person"}), "");
  EXPECT_NE(git(q.m.root, {"log", "-1", "--format=%s"}).find("retire(person/anna.md): identity-unresolvable"),
            std::string::npos);
  expect_fsck_clean(q.m.root);
  // The refusal comes from the stored status, before the missing page is ever looked at.
  EXPECT_EQ(h::resolve_proposed_update_impl(q.db, row.id, "accept").error(),
            "resolve_proposed_update: proposal " + row.id + " is already accepted");

  // A page already gone: the row is marked without a commit.
  auto again = *h::new_validated(h::ProposalInput{.engram_path = "person/anna.md", .display_name = "Anna", .field = "page",
                                                  .now = "retire", .why_quote = "second lint"});
  ASSERT_TRUE(*h::insert_proposed_update(q.db, again));
  const std::string head = git(q.m.root, {"rev-parse", "HEAD"});
  EXPECT_EQ(h::resolve_proposed_update_impl(q.db, again.id, "accept")->status, "accepted");
  EXPECT_EQ(git(q.m.root, {"rev-parse", "HEAD"}), head);
}

TEST(Resolve, StoredPathsAreCheckedBeforeAnythingMoves) {
  Queue q;
  write_file(q.m.tmp.path / "outside.md", "---\nname: x\n---\n");
  // Covers a climb out of the root, a file inside the root that is not an allowed page, git's own
  // directory, a climb hidden behind a valid folder, and an absolute path. The last matters
  // because joining an absolute path to the root with operator/ discards the root.
  for (const char* path : {"../outside.md", "index.md", ".git/config", "person/../../outside.md", "/etc/passwd"}) {
    auto row = *h::new_validated(h::ProposalInput{.engram_path = path, .display_name = "x", .field = "name",
                                                  .now = "pwned", .why_quote = std::string("q ") + path});
    ASSERT_TRUE(*h::insert_proposed_update(q.db, row));
    auto r = h::resolve_proposed_update_impl(q.db, row.id, "accept");
    ASSERT_FALSE(r) << path;
    // The exact text shows that the path check stopped the call, not a later failure to find or
    // read the file.
    EXPECT_EQ(r.error(), fmt::format("accept_proposed_update: invalid engram path: {}", path));
    // Rows refused in earlier rounds stay pending too, so the list grows and the newest row is its
    // last entry.
    EXPECT_EQ(h::list_pending_proposed_updates(q.db)->back().id, row.id);  // still pending
  }
  EXPECT_EQ(read_file(q.m.tmp.path / "outside.md"), "---\nname: x\n---\n");
  // Retiring would move the file rather than edit it, so the same path is tried on that branch as
  // well; the check runs before the two branches part.
  auto retire = *h::new_validated(h::ProposalInput{.engram_path = "../outside.md", .display_name = "x", .field = "page",
                                                   .now = "retire", .why_quote = "retire outside"});
  ASSERT_TRUE(*h::insert_proposed_update(q.db, retire));
  EXPECT_FALSE(h::resolve_proposed_update_impl(q.db, retire.id, "accept"));
  EXPECT_TRUE(std::filesystem::exists(q.m.tmp.path / "outside.md"));
}

}  // namespace
