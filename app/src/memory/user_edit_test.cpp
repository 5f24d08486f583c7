/*
 * Tests user edits of engram pages and the narrowing of query hits by scope, both against a
 * temporary memory root. The edit tests start from a git store with two committed pages, change
 * one front-matter field at a time, and check the returned page, its lock entries and the commit
 * history. The scope test fills brain.db and the meeting pages by hand, because entity names come
 * from the database while meeting dates come from the pages.
 */
#include "memory/hippocampus.h"

#include <gtest/gtest.h>

#include "memory/frontmatter.h"
#include "memory/git.h"
#include "memory/scope.h"
#include "memory/brain_schema.h"
#include "memory/storage.h"
#include "testing/memory/test_support.h"

namespace {

namespace h = memory::hippocampus;
using memory::testing::expect_fsck_clean;
using memory::testing::git;
using memory::testing::MemoryRoot;
using memory::testing::read_file;
using memory::testing::write_file;

struct EditStore {
  MemoryRoot m;
  h::HippocampusFs fs;
  EditStore() {
    EXPECT_TRUE(fs.init());
    write_file(m.root / "person/ada.md", "---\nname: Ada\naliases:\n- A\n- B\n---\nBody stays.\n");
    write_file(m.root / "person/bo.md", "---\nname: Bo\nhuman_locked_fields:\n- name\n---\n");
    // The baseline commit gives HEAD a value, which the refusal test later compares against.
    EXPECT_TRUE(memory::git::commit_with_message(*memory::git::init_if_absent(m.root), "encode: m0"));
  }
};

TEST(UserEdit, LocksTheFieldAndCommits) {
  EditStore s;
  auto e = s.fs.user_edit_engram_impl("person/ada.md", "name", "Ada Lovelace");
  ASSERT_TRUE(e) << e.error();
  EXPECT_EQ(e->frontmatter.find("name")->as_string(), "Ada Lovelace");
  const auto& members = e->frontmatter.as_object();
  // With no locks on the page, the first edit appends the field at the end, as a map keyed by the
  // name of the edited field.
  EXPECT_EQ(members.back().first, "human_locked_fields");
  EXPECT_TRUE(members.back().second.find("name"));
  EXPECT_EQ(e->body, "\nBody stays.");  // one blank line under the fence, as every writer leaves it
  EXPECT_EQ(git(s.m.root, {"log", "-1", "--format=%s"}), "edit(person/ada.md): name — user edit\n");

  // A list becomes a text; editing again keeps one lock entry in place.
  e = s.fs.user_edit_engram_impl("person/ada.md", "aliases", "Countess");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->frontmatter.find("aliases")->as_string(), "Countess");
  e = s.fs.user_edit_engram_impl("person/ada.md", "name", "Ada");
  ASSERT_TRUE(e);
  const auto& locks = e->frontmatter.find("human_locked_fields")->as_object();
  // Three edits touched two fields, so there are two entries; the second edit of name reuses its
  // entry and leaves it ahead of aliases.
  ASSERT_EQ(locks.size(), 2u);
  EXPECT_EQ(e->body, "\nBody stays.");  // edits do not add blank lines
  EXPECT_EQ(locks[0].first, "name");
  // Same value in the same second: nothing to commit, still a success.
  EXPECT_TRUE(s.fs.user_edit_engram_impl("person/ada.md", "name", "Ada"));

  // A locks list stays a list; the edit still lands.
  e = s.fs.user_edit_engram_impl("person/bo.md", "name", "Bob");
  ASSERT_TRUE(e);
  // The name was already in the list, so it is neither added twice nor turned into a map entry.
  EXPECT_EQ(json::write(*e->frontmatter.find("human_locked_fields")), R"(["name"])");
  expect_fsck_clean(s.m.root);
}

TEST(UserEdit, HostileInputKeepsThePageReadable) {
  EditStore s;
  // Written unescaped, this value would close the front matter at its "---" line and push the rest
  // into the body; it also carries control bytes that must survive the round trip.
  const std::string value = "x\n---\nkind: evil\n\x01\x7f end";
  // The colon, quotes and hash all have meaning in YAML, so the key needs quoting just as the
  // value does.
  const std::string field = "weird key: \"q\" #";
  auto e = s.fs.user_edit_engram_impl("person/ada.md", field, value);
  ASSERT_TRUE(e) << e.error();
  // Reads the page back from disk, since the edit's own return value would not prove that the
  // written text parses to the same thing.
  auto again = s.fs.read_engram("person/ada.md");
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->frontmatter.find(field)->as_string(), value);
  EXPECT_EQ(again->frontmatter.find("kind"), nullptr);
  EXPECT_EQ(again->body, "\nBody stays.");
}

TEST(UserEdit, RefusesBeforeWriting) {
  EditStore s;
  const std::string head = git(s.m.root, {"rev-parse", "HEAD"});
  write_file(s.m.root / "person/open.md", "---\nname: x\n");
  write_file(s.m.root / "notes.md", "---\nname: x\n---\n");
  struct Case {
    std::string path;
    std::string error;
  };
  // The paths fail on separate grounds: leaving the root or holding a NUL byte, having no known
  // kind prefix, or an invalid name, where person/Ada.md differs from the accepted person/ada.md
  // only by its capital. The explicit length 12 keeps the bytes after the NUL, which a plain
  // literal would cut at "person/a".
  const Case cases[] = {
      {"person/missing.md", "user_edit_engram: engram not found: person/missing.md"},
      {"person/open.md", "frontmatter not closed (missing trailing '---')"},
      {"../x", "user_edit_engram: path must be relative to the memory root: ../x"},
      {"index.md", "parse_engram: unknown kind prefix in path: index.md"},
      {".git/config", "parse_engram: unknown kind prefix in path: .git/config"},
      {"person/../../x.md", "user_edit_engram: path must be relative to the memory root: person/../../x.md"},
      {"person/Ada.md", "user_edit_engram: invalid engram path: person/Ada.md"},
      {std::string("person/a\0.md", 12),
       "user_edit_engram: path must be relative to the memory root: " + std::string("person/a\0.md", 12)},
  };
  for (const auto& c : cases) {
    auto r = s.fs.user_edit_engram_impl(c.path, "name", "v");
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error(), c.error);
  }
  EXPECT_FALSE(s.fs.user_edit_engram_impl("person/ada.md", "", "v"));
  EXPECT_FALSE(std::filesystem::exists(s.m.root / "person/missing.md"));
  EXPECT_EQ(read_file(s.m.root / "notes.md"), "---\nname: x\n---\n");
  // An unchanged HEAD shows that no refused edit made a commit.
  EXPECT_EQ(git(s.m.root, {"rev-parse", "HEAD"}), head);
}

TEST(QueryScope, NarrowsHits) {
  MemoryRoot m;
  memory::testing::TempDir tmp;
  auto db = *memory::storage::open_brain_db(tmp.path / "brain.db");
  ASSERT_TRUE(h::enable_wal(db) && h::apply_schema(db));
  // Embeddings are empty blobs because narrowing works on meeting ids and entity names, not on
  // vectors.
  ASSERT_TRUE(db.exec(
      "INSERT INTO entity_index VALUES ('Ada Lovelace','[]','person/ada.md',''),('Budget','[]','topic/budget.md','');"
      "INSERT INTO sentence_index (id, meeting_id, ts_start, ts_end, text, embedding) VALUES "
      "('a','m1',0,1,'t',x''),('b','m2',0,1,'t',x''),('c','m3',0,1,'t',x''),('d','m4',0,1,'t',x'');"));
  write_file(m.root / "meeting/2024-06-15-a.md", "---\nmeeting_id: \"m1\"\ndate: '2024-06-15'\n---\n");
  write_file(m.root / "meeting/2024-6-15-b.md", "---\nmeeting_id: \"m2\"\ndate: '2024-6-15'\n---\n");
  write_file(m.root / "meeting/2024-01-01-c.md", "---\nmeeting_id: m3\ndate: '2024-01-01'\n---\n");

  // A local type shows that narrowing accepts any hit with these two fields; n merely numbers the
  // hits so that results are easy to compare.
  struct Hit {
    std::string meeting_id;
    std::vector<std::string> entity_refs;
    int n;
  };
  const std::vector<Hit> hits{{"m1", {"Ada Lovelace"}, 1}, {"m2", {"Budget"}, 2}, {"m3", {}, 3}, {"m4", {"Ada Lovelace", "Budget"}, 4}};
  namespace mt = memory::types;
  // Keeps the numbers in the order returned, so each expectation checks the order of the hits as
  // well as the selection.
  auto numbers = [&](memory::types::QueryScope scope) {
    auto r = h::apply_query_scope(hits, scope, db);
    EXPECT_TRUE(r) << r.error();
    std::vector<int> out;
    for (const auto& h : *r) out.push_back(h.n);
    return out;
  };
  EXPECT_EQ(numbers(mt::ScopeAll{}), (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(numbers(mt::ScopeMeeting{"m3"}), (std::vector<int>{3}));
  // The slug is resolved through entity_index: person/ada.md leads to the canonical name, and that
  // name is what entity_refs holds, in hits 1 and 4.
  EXPECT_EQ(numbers(mt::ScopePerson{"ada"}), (std::vector<int>{1, 4}));
  EXPECT_EQ(numbers(mt::ScopeTopic{"budget"}), (std::vector<int>{2, 4}));
  // An unknown slug narrows to nothing; it is neither an error nor a fallback to all hits.
  EXPECT_EQ(numbers(mt::ScopePerson{"nobody"}), std::vector<int>{});
  // Only m1 passes. The month in m2's date is not zero-padded, and as text "2024-6-15" sorts after
  // "2024-12-31". The date on m3's page equals the lower bound, but it is not picked up.
  EXPECT_EQ(numbers(mt::ScopeDateRange{"2024-01-01", "2024-12-31"}), (std::vector<int>{1}));
  EXPECT_EQ(numbers(mt::ScopeDateRange{"2024-12-31", "2024-01-01"}), std::vector<int>{});
  auto dates = h::load_meeting_dates(db);
  ASSERT_TRUE(dates);
  EXPECT_EQ(dates->size(), 2u);  // m3's page names its id without quotes; m4 has no page
  // The date comes back exactly as the page writes it, without padding.
  EXPECT_EQ(dates->at("m2"), "2024-6-15");

  // No schema is applied here, so the tables are absent and both lookups must return an error
  // naming the function instead of an empty result.
  auto bare = *memory::storage::open_brain_db(tmp.path / "bare.db");
  EXPECT_TRUE(h::load_meeting_dates(bare).error().starts_with("load_meeting_dates: prepare: "));
  EXPECT_TRUE(h::canonical_name_for_slug(bare, "person", "ada").error().starts_with("canonical_name_for_slug person/ada: "));
}

}  // namespace
