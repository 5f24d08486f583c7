/*
 * Exercises the engram store against files and git history on disk: tests write pages straight
 * into a temporary memory root, call the store, then compare results, page bytes and commit logs
 * with literal text. The MemoryRoot has to exist before the store is called, because the store
 * looks up its root at call time. Tests that need history commit through memory::git between store
 * calls, so the number and order of commits belong to the expected result. Many expectations are
 * exact, so a reworded message or template has to be changed here too.
 */
#include "memory/hippocampus.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fmt/format.h>

#include "memory/git.h"
#include "testing/memory/test_support.h"

namespace {

namespace h = memory::hippocampus;
using memory::testing::expect_fsck_clean;
using memory::testing::git;
using memory::testing::MemoryRoot;
using memory::testing::read_file;
using memory::testing::write_file;
using memory::types::EngramKind;

// Builds a page with all the fields the lint asks of a person, so a test can vary name and date
// alone. The name goes in unquoted, so one with YAML syntax in it would change how the page
// parses; the dates are quoted to stay text.
std::string person_page(std::string_view name, std::string_view last_seen) {
  return fmt::format(
      "---\nkind: person\nname: {}\naliases: []\nfirst_seen: '2024-01-01'\nlast_seen: '{}'\nencoding_version: 1\n"
      "source_meetings: []\n---\nBody of {}.\n",
      name, last_seen, name);
}

TEST(EngramStore, InitWritesTheBookkeepingFilesOnceAndCommitsThem) {
  MemoryRoot m;
  h::HippocampusFs store;
  // The streamed init() call runs only when the assertion fails, so on success the store is
  // initialised once and the history below holds a single commit.
  ASSERT_TRUE(store.init()) << store.init().error();
  EXPECT_EQ(read_file(m.root / "SCHEMA.md").size(), 1366u);
  EXPECT_EQ(read_file(m.root / "SCHEMA.md"), std::string(h::SCHEMA_MD));
  std::size_t lines = 0;
  for (char c : h::SCHEMA_MD) lines += c == '\n';
  EXPECT_EQ(lines, 55u);
  EXPECT_EQ(read_file(m.root / "index.md"), "# Memory Index\n\n*(no engrams yet)*\n");
  EXPECT_EQ(read_file(m.root / "index.md").size(), 35u);
  EXPECT_EQ(read_file(m.root / "log.md"), "# Encoding Log\n\n");
  // The commit carries four files: .gitignore goes in with the three bookkeeping files. Author
  // name and address are compared as well, so the commit must not pick up the user's own git
  // identity.
  EXPECT_EQ(git(m.root, {"log", "--format=%an|%ae|%s", "--name-status"}),
            "Quorvane|memory@quorvane.invalid|init: SCHEMA.md + index.md + log.md\n\nA\t.gitignore\nA\tSCHEMA.md\nA\tindex.md\nA\tlog.md\n");

  // What is not memory never reaches a commit: a writer's temporary file, the consolidation
  // marker; a page beside them does.
  write_file(m.root / "person" / "ann.md.4242.17.0.tmp", "half a page");
  write_file(m.root / ".consolidation_due", "2026-12-18T00:00:00Z");
  write_file(m.root / "person" / "ann.md", person_page("Ann", "2026-12-01"));
  ASSERT_TRUE(memory::git::commit_with_message(*memory::git::init_if_absent(m.root), "encode: ann"));
  EXPECT_EQ(git(m.root, {"show", "--format=", "--name-only", "HEAD"}), "person/ann.md\n");
  std::filesystem::remove(m.root / "person" / "ann.md");
  // The removal is committed too, which leaves the tree without pages and adds the third commit to
  // the count checked below.
  ASSERT_TRUE(memory::git::commit_with_message(*memory::git::init_if_absent(m.root), "retire: ann"));

  // A second run changes nothing; a user's SCHEMA.md survives.
  write_file(m.root / "SCHEMA.md", "my schema\n");
  // The user's edit is committed first, so that any further commit could come only from the second
  // init.
  ASSERT_TRUE(memory::git::commit_with_message(*memory::git::init_if_absent(m.root), "user"));
  ASSERT_TRUE(store.init());
  EXPECT_EQ(read_file(m.root / "SCHEMA.md"), "my schema\n");
  // Four commits: init, encode, retire and user. A fifth would mean that the repeated init had
  // committed something.
  EXPECT_EQ(git(m.root, {"rev-list", "--count", "HEAD"}), "4\n");
  expect_fsck_clean(m.root);
}

TEST(EngramStore, ListingSortsByLastSeenWithFallbacks) {
  MemoryRoot m;
  h::HippocampusFs store;
  EXPECT_TRUE(store.list_engrams(EngramKind::Person)->empty());  // no folder: empty, not an error
  write_file(m.root / "person/old.md", person_page("Old", "2024-03-01"));
  write_file(m.root / "person/new.md", person_page("New", "2024-12-31"));
  // Without a name the title is shown. The version is quoted, so it is text and not a number, and
  // the summary falls back to 1 instead of 2.
  write_file(m.root / "person/undated.md", "---\ntitle: Titled\nencoding_version: '2'\n---\n");
  // Neither name nor title is given, so the file stem becomes the name, and date stands in for the
  // absent last_seen.
  write_file(m.root / "person/stem-only.md", "---\nencoding_version: 3\ndate: '2024-06-01'\n---\n");
  write_file(m.root / "person/notes.txt", person_page("Ignored", "2099-01-01"));
  // The front matter is never closed. This page and the one with bad YAML are left out of the
  // listing without making the whole call fail.
  write_file(m.root / "person/broken.md", "---\nname: x\n");
  write_file(m.root / "person/bad-yaml.md", "---\nname: [\n---\n");
  auto list = store.list_engrams(EngramKind::Person);
  ASSERT_TRUE(list) << list.error();
  // Seven files are written and four are listed: notes.txt is not Markdown, and the two unparsable
  // pages drop out.
  ASSERT_EQ(list->size(), 4u);
  EXPECT_EQ((*list)[0], (memory::types::EngramSummary{"person/new.md", EngramKind::Person, "New", "2024-12-31", 1}));
  // Newest first by the effective date: 2024-12-31, then 2024-06-01 taken from the date field,
  // then 2024-03-01, with the undated page last.
  EXPECT_EQ((*list)[1].name, "stem-only");
  EXPECT_EQ((*list)[1].last_seen, "2024-06-01");
  EXPECT_EQ((*list)[1].encoding_version, 3u);
  EXPECT_EQ((*list)[2].name, "Old");
  EXPECT_EQ((*list)[3].name, "Titled");
  EXPECT_EQ((*list)[3].encoding_version, 1u);
  EXPECT_EQ((*list)[3].last_seen, "");
}

TEST(EngramStore, ReadEngramChecksThePathFirst) {
  MemoryRoot m;
  h::HippocampusFs store;
  write_file(m.root / "person/ada.md", "---\nname: Ada\naliases: [A]\nn: 3\n---\nHello\n");
  auto e = store.read_engram("person/ada.md");
  ASSERT_TRUE(e) << e.error();
  EXPECT_EQ(e->kind, EngramKind::Person);
  // Front matter keeps the page's key order and its value types: n comes back as the number 3, not
  // as text.
  EXPECT_EQ(json::write(e->frontmatter), R"({"name":"Ada","aliases":["A"],"n":3})");
  EXPECT_EQ(e->body, "Hello");
  write_file(m.root / "notes/x.md", "---\nname: x\n---\n");
  // The page exists on disk, so this error is about its folder, which is none of the three kinds.
  EXPECT_EQ(store.read_engram("notes/x.md").error(), "parse_engram: unknown kind prefix in path: notes/x.md");
  EXPECT_TRUE(store.read_engram("person/missing.md").error().starts_with("read_engram person/missing.md: "));
  for (const char* bad : {"../x.md", "/etc/passwd", "person/../../x.md", "person/../index.md"})
    EXPECT_FALSE(store.read_engram(bad)) << bad;
  // Parse errors keep their texts.
  write_file(m.root / "topic/t.md", "---\n: [\n---\n");
  // Only the prefix is compared, as the rest of the message describes the YAML fault itself.
  EXPECT_TRUE(store.read_engram("topic/t.md").error().starts_with("parse_engram yaml at topic/t.md: "));
}

TEST(EngramStore, LintReportsEveryBadPageAndNeverFollowsOutside) {
  MemoryRoot m;
  h::HippocampusFs store;
  // Two faults in one page, a kind that contradicts the folder and no aliases field, so the lint
  // must go on after its first finding.
  write_file(m.root / "person/a.md", "---\nkind: topic\nname: A\nfirst_seen: x\nlast_seen: x\nencoding_version: 1\n"
                                     "source_meetings: []\n---\n");
  // A page that cannot be parsed yields the parse error alone, with no missing-field reports on
  // top.
  write_file(m.root / "person/b.md", "---\nkind: person\n");
  write_file(m.root / "topic/c.md", "---\nname: C\n\xff\xfe\n---\n");
  // A billion-laughs document is cut short, not expanded.
  std::string bomb = "---\na: &a [x, x, x, x, x, x, x, x, x, x]\n";
  // Each line repeats the one before it ten times: a holds 10 items, b 100, and k would hold 10^11
  // if its aliases were expanded.
  for (char c = 'b'; c <= 'k'; ++c)
    bomb += fmt::format("{}: &{} [*{}, *{}, *{}, *{}, *{}, *{}, *{}, *{}, *{}, *{}]\n", c, c, char(c - 1), char(c - 1),
                        char(c - 1), char(c - 1), char(c - 1), char(c - 1), char(c - 1), char(c - 1), char(c - 1),
                        char(c - 1));
  write_file(m.root / "topic/bomb.md", bomb + "---\n");
  // The link's target is itself a well-formed page, so the issue reported for link.md can come
  // only from where it points.
  write_file(m.tmp.path / "outside.md", person_page("Secret", "2024-01-01"));
  std::filesystem::create_directories(m.root / "meeting");
  std::filesystem::create_symlink(m.tmp.path / "outside.md", m.root / "meeting/link.md");
  // The body is 17 * 2^20 = 17825792 bytes and the front matter adds 22, which gives the 17825814
  // in the expected message, above the limit of 16 * 2^20 = 16777216.
  write_file(m.root / "meeting/huge.md", "---\nkind: meeting\n---\n" + std::string(17u << 20, 'x'));

  auto issues = store.lint();
  ASSERT_TRUE(issues) << issues.error();
  std::vector<std::string> got;
  for (const auto& i : *issues) got.push_back(i.path + " | " + i.message);
  // Sorted so that the comparison does not depend on the order in which folders are read.
  std::sort(got.begin(), got.end());
  const std::vector<std::string> want{
      "meeting/huge.md | cannot read file: file too large (17825814 bytes, limit 16777216 bytes)",
      "meeting/link.md | cannot read file: symbolic link points outside the memory root",
      "person/a.md | kind field 'topic' does not match directory 'person/'",
      "person/a.md | missing required field: aliases",
      "person/b.md | frontmatter parse error: frontmatter not closed (missing trailing '---')",
      "topic/bomb.md | YAML parse error: repetition limit exceeded",
      "topic/c.md | cannot read file: stream did not contain valid UTF-8",
  };
  EXPECT_EQ(got, want);
  // Within one page the missing field comes before the kind mismatch.
  auto a_first = std::find_if(issues->begin(), issues->end(), [](auto& i) { return i.path == "person/a.md"; });
  // Checked on the unsorted issues, because sorting the texts puts "kind field" ahead of "missing"
  // and hides the order within the page.
  EXPECT_EQ(a_first->message, "missing required field: aliases");
}

TEST(EngramStore, IndexBuildAndRebuild) {
  MemoryRoot m;
  h::HippocampusFs store;
  auto empty = h::build_index_md(m.root);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->ends_with("\n\n*(no engrams yet)*\n")) << *empty;
  write_file(m.root / "person/speaker-one.md", "---\nname: Speaker One\nlast_seen: '2024-05-01'\n---\n");
  auto one = h::build_index_md(m.root);
  ASSERT_TRUE(one);
  // "# Memory Index\n\n" is 16 characters long, so this cuts out the timestamp line, which differs
  // between runs and is put back into the expected text below.
  const std::string rebuilt = one->substr(16, one->find('\n', 16) - 16);
  EXPECT_TRUE(rebuilt.starts_with("*Last rebuilt: ") && rebuilt.ends_with("Z*")) << rebuilt;
  // Kinds without pages get no heading, and the text ends without a newline after the last entry.
  EXPECT_EQ(*one, "# Memory Index\n\n" + rebuilt + "\n\n\n## Person\n\n- [Speaker One](person/speaker-one.md) — 2024-05-01");

  // Meetings newest first, topics by name, whatever order the folder lists them in.
  write_file(m.root / "meeting/b.md", "---\ntitle: Second\ndate: '2026-12-08'\n---\n");
  // Titles run against the dates: ordering by title would put First on top, while the newest
  // meeting is Third.
  write_file(m.root / "meeting/a.md", "---\ntitle: Third\ndate: '2026-12-09'\n---\n");
  write_file(m.root / "meeting/c.md", "---\ntitle: First\ndate: '2026-12-01'\n---\n");
  write_file(m.root / "topic/wind.md", "---\nname: Wind\n---\n");
  write_file(m.root / "topic/budget.md", "---\nname: Budget\n---\n");
  auto more = h::build_index_md(m.root);
  ASSERT_TRUE(more);
  // Topics have no date here, so their lines end in the dash and a space.
  EXPECT_NE(more->find("## Topic\n\n- [Budget](topic/budget.md) — \n- [Wind](topic/wind.md) — \n"), std::string::npos) << *more;
  EXPECT_TRUE(more->ends_with("## Meeting\n\n- [Third](meeting/a.md) — 2026-12-09\n- [Second](meeting/b.md) — 2026-12-08\n"
                              "- [First](meeting/c.md) — 2026-12-01")) << *more;

  ASSERT_TRUE(store.init());
  // init has just written the placeholder index.md although pages already exist; rebuild_index
  // replaces it with the generated list and commits that.
  ASSERT_TRUE(store.rebuild_index());
  EXPECT_EQ(git(m.root, {"log", "-1", "--format=%s"}), "rebuild: index.md\n");
  EXPECT_NE(read_file(m.root / "index.md").find("[Speaker One]"), std::string::npos);
}

TEST(EngramStore, HistoryAndReadAtCommit) {
  MemoryRoot m;
  h::HippocampusFs store;
  ASSERT_TRUE(store.init());
  write_file(m.root / "person/ada.md", person_page("Ada", "2024-01-01"));
  auto repo = memory::git::init_if_absent(m.root);
  ASSERT_TRUE(memory::git::commit_with_message(*repo, "encode: m1"));
  write_file(m.root / "person/ada.md", person_page("Ada Lovelace", "2024-02-01"));
  ASSERT_TRUE(memory::git::commit_with_message(*repo, "edit(person/ada.md): name"));
  auto hist = store.history("person/ada.md");
  ASSERT_TRUE(hist) << hist.error();
  // Three commits exist, but the init commit does not touch this page and is left out. The newest
  // comes first, so index 1 is the original encoding.
  ASSERT_EQ(hist->size(), 2u);
  EXPECT_EQ((*hist)[0].summary, "edit(person/ada.md): name");
  auto old = store.read_engram_at("person/ada.md", (*hist)[1]);
  ASSERT_TRUE(old) << old.error();
  EXPECT_EQ(old->frontmatter.find("name")->as_string(), "Ada");
  EXPECT_FALSE(store.history("../x.md"));
  // A path inside the root is still refused when it is not in an engram folder, even with a valid
  // commit.
  EXPECT_FALSE(store.read_engram_at(".git/config", (*hist)[0]));
}

TEST(EngramStore, MigratesLegacyPeopleBooksOnce) {
  MemoryRoot m;
  const auto books = m.tmp.path / "index/people";
  write_file(books / "ada-lovelace.md",
             "---\nname: Ada \"The\" Lovelace\ncreated: '2023-01-01'\nlast_seen: '2024-01-01'\nmember_count: 2\n---\n"
             "# Optional notes (user-editable below)\n\nLikes engines.\n");
  // The notes hold nothing but their heading, so the migrated page gets no Background section.
  write_file(books / "grace.md", "---\nname: Grace\nmember_count: 1\n---\n# Optional notes (user-editable)\n");
  write_file(books / "zero.md", "---\nname: Zero\nmember_count: 0\n---\n");
  // Five members would pass the count rule; the generic label alone keeps this page out.
  write_file(books / "speaker-2.md", "---\nname: Speaker 2\nmember_count: 5\n---\n");
  write_file(books / "kept.md", "---\nname: New\nmember_count: 3\n---\n");
  // This page is in place before the migration runs, and the legacy page of the same stem must not
  // overwrite it.
  write_file(m.root / "person/kept.md", "mine\n");
  h::HippocampusFs store;
  ASSERT_TRUE(store.init()) << store.init().error();
  // created becomes first_seen, the notes heading gives way to Background, and the quotes inside
  // the name are escaped so that the page parses back to the same name.
  EXPECT_EQ(read_file(m.root / "person/ada-lovelace.md"),
            "---\nkind: person\nname: \"Ada \\\"The\\\" Lovelace\"\naliases: []\nfirst_seen: \"2023-01-01\"\n"
            "last_seen: \"2024-01-01\"\nencoding_version: 1\nsource_meetings: []\n---\n\n## Background\n\nLikes engines.\n");
  EXPECT_EQ(read_file(m.root / "person/grace.md").find("Background"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(m.root / "person/zero.md"));
  EXPECT_FALSE(std::filesystem::exists(m.root / "person/speaker-2.md"));
  EXPECT_EQ(read_file(m.root / "person/kept.md"), "mine\n");
  EXPECT_EQ(store.read_engram("person/ada-lovelace.md")->frontmatter.find("name")->as_string(), "Ada \"The\" Lovelace");
  EXPECT_EQ(git(m.root, {"log", "--format=%s"}),
            "migration: Phase 2B index/people/ → memory/person/\ninit: SCHEMA.md + index.md + log.md\n");
  const std::string log = read_file(m.root / "log.md");
  // Of five legacy pages two count as migrated, ada-lovelace and grace: zero and speaker-2 are
  // filtered out, and kept already had a page.
  EXPECT_TRUE(log.ends_with("  migrated: 2 people from index/people/\n")) << log;
  // The next launch migrates nothing.
  ASSERT_TRUE(store.init());
  // A second migration would add another log entry, so an unchanged log shows that none ran.
  EXPECT_EQ(read_file(m.root / "log.md"), log);
  expect_fsck_clean(m.root);
}

TEST(EngramStore, PeoplePageFilter) {
  // The quoted '3' is text and not a whole number, so it is rejected although it reads like a
  // valid count.
  for (const char* count : {"0", "-1", "2.5", "'3'", "[]"})
    EXPECT_TRUE(h::people_page_is_skippable(fmt::format("---\nmember_count: {}\n---\n", count), "ada")) << count;
  EXPECT_TRUE(h::people_page_is_skippable("---\nname: x\n---\n", "ada"));
  EXPECT_TRUE(h::people_page_is_skippable("", "ada"));
  // The count is valid here, so the stem decides: host is a generic label. The last check has the
  // same text with a personal name and is kept.
  EXPECT_TRUE(h::people_page_is_skippable("---\nmember_count: 1\n---\n", "host"));
  EXPECT_FALSE(h::people_page_is_skippable("---\nmember_count: 1\n---\n", "ada"));
}

TEST(EngramStore, FailuresLeavePagesAsTheyWere) {
  MemoryRoot m;
  h::HippocampusFs store;
  {
    // The override lasts only for this block; the steps after it need the store to be back on
    // m.root.
    memory::testing::EnvVar empty("QUORVANE_MEMORY_ROOT", "");
    EXPECT_TRUE(store.init().error().starts_with("memory init: "));
    EXPECT_FALSE(store.list_engrams(EngramKind::Person));
    // The relative path checks the working directory: with no usable root the store must not write
    // its files there.
    EXPECT_FALSE(std::filesystem::exists("SCHEMA.md"));
  }
  // A root that holds a broken .git: init reports it and changes no page.
  write_file(m.root / "person/a.md", "page\n");
  // A plain file where git expects its directory makes opening the repository fail, and the error
  // comes back from init under its git prefix.
  write_file(m.root / ".git", "not a repository");
  auto r = store.init();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("git open ")) << r.error();
  EXPECT_EQ(read_file(m.root / "person/a.md"), "page\n");

  // A read-only root: the bookkeeping files cannot be written.
  if (::geteuid() != 0) {
    // Skipped for the superuser, whom permission bits do not stop from writing.
    memory::testing::TempDir ro;
    memory::testing::EnvVar root("QUORVANE_MEMORY_ROOT", (ro.path / "mem").string());
    std::filesystem::create_directories(ro.path / "mem");
    // Read and execute without write: the folder can be opened and searched, but no file can be
    // created in it, so init stops at SCHEMA.md, the file named in the error.
    std::filesystem::permissions(ro.path / "mem", std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    auto w = store.init();
    ASSERT_FALSE(w);
    EXPECT_TRUE(w.error().starts_with("memory init: write SCHEMA.md: ")) << w.error();
  }
}

}  // namespace
