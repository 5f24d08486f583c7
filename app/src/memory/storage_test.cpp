/*
 * Checks the path functions, the file write, the front-matter split and the opening of brain.db by
 * their results. The path cases steer the functions through environment variables held in scoped
 * objects, which works because each path is computed anew at every call. The write and database
 * cases use real files under a temporary folder, and the split runs over a table of texts with the
 * YAML and body expected from each.
 */
#include "memory/storage.h"

#include <gtest/gtest.h>

#include "testing/memory/test_support.h"

namespace {

using memory::testing::EnvVar;
using memory::testing::TempDir;
namespace st = memory::storage;

TEST(MemoryStorage, PathsFollowTheirVariables) {
  EnvVar home("HOME", "/home/u");
  {
    EnvVar root("QUORVANE_MEMORY_ROOT", "/tmp/m");
    EnvVar user("QUORVANE_USER_HOME", "/tmp/h");
    EnvVar brain("QUORVANE_BRAIN_ROOT", "/tmp/b");
    EXPECT_EQ(st::memory_root(), "/tmp/m");
    // The index hangs off the parent of the memory root, not the root itself: /tmp/m gives /tmp,
    // hence /tmp/index/people.
    EXPECT_EQ(st::phase2b_people_index_root(), "/tmp/index/people");
    EXPECT_EQ(st::brain_db_path(), "/tmp/h/Library/Application Support/Quorvane/brain.db");
    EXPECT_EQ(st::brain_cortex_root(), "/tmp/b/cortex");
  }
  EnvVar root("QUORVANE_MEMORY_ROOT", std::nullopt);
  EnvVar user("QUORVANE_USER_HOME", std::nullopt);
  EnvVar brain("QUORVANE_BRAIN_ROOT", std::nullopt);
  EXPECT_EQ(st::memory_root(), "/home/u/Quorvane/memory");
  EXPECT_EQ(st::phase2b_people_index_root(), "/home/u/Quorvane/index/people");
  EXPECT_EQ(st::app_support_dir(), "/home/u/Library/Application Support/Quorvane");
  EXPECT_EQ(st::brain_cortex_root(), "/home/u/Quorvane/brain/cortex");
  {
    // std::filesystem gives "/" as its own parent, so a plain parent lookup would yield
    // /index/people; the filesystem root has to count as having no parent.
    EnvVar fs_root("QUORVANE_MEMORY_ROOT", "/");
    EXPECT_EQ(st::phase2b_people_index_root(), "/home/u/Quorvane/index/people");
  }
  // An empty root is kept as given, and refused where it would be used.
  EnvVar empty("QUORVANE_MEMORY_ROOT", "");
  EXPECT_EQ(st::memory_root(), "");
  EXPECT_FALSE(st::checked_memory_root());
}

TEST(MemoryStorage, AtomicWriteCreatesFoldersAndLeavesNoTemporaryFile) {
  TempDir tmp;
  const auto dest = tmp.path / "a" / "b" / "notes.md";
  ASSERT_TRUE(st::atomic_write(dest, "one"));
  ASSERT_TRUE(st::atomic_write(dest, "two"));
  EXPECT_EQ(memory::testing::read_file(dest), "two");
  // Counts after two writes to one name: a temporary file left behind by either would push this
  // past 1.
  std::size_t files = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dest.parent_path())) ++files;
  EXPECT_EQ(files, 1u);
  // A bare file name has an empty parent path, so the write is refused instead of landing in the
  // current folder.
  EXPECT_EQ(st::atomic_write("notes.md", "x").error(), "dest has no parent dir");
}

TEST(MemoryStorage, FrontMatterSplit) {
  struct Case {
    std::string text;
    std::string yaml;
    std::string body;
  };
  // Fences match after trimming, while YAML lines keep their indent. The first closing fence wins,
  // so a later "---" is body text, and "----" is no fence at all.
  const Case ok[] = {
      {"\n  \n---\nname: a\n---\nbody\n", "name: a\n", "body"},
      {"---\r\nname: a\r\n---\r\nbody\r\n", "name: a\n", "body"},
      {"  ---  \n  k: v\n --- \nb", "  k: v\n", "b"},
      {"---\n---\n", "", ""},
      {"---\na: 1\n---\nbody\n---\nmore\n\n", "a: 1\n", "body\n---\nmore\n"},
      {"---\na: 1\n----\n---\n", "a: 1\n----\n", ""},
  };
  for (const auto& c : ok) {
    auto r = st::parse_frontmatter_and_body(c.text);
    ASSERT_TRUE(r) << c.text << r.error();
    EXPECT_EQ(r->first, c.yaml) << c.text;
    EXPECT_EQ(r->second, c.body) << c.text;
  }
  const std::string not_closed = "frontmatter not closed (missing trailing '---')";
  // Empty or blank input never reaches an opener, yet reports the unclosed error, not the opener
  // one.
  EXPECT_EQ(st::parse_frontmatter_and_body("").error(), not_closed);
  EXPECT_EQ(st::parse_frontmatter_and_body("  \n\n").error(), not_closed);
  EXPECT_EQ(st::parse_frontmatter_and_body("---\na: 1\n").error(), not_closed);
  EXPECT_EQ(st::parse_frontmatter_and_body("----\na\n---\n").error(),
            "expected '---' frontmatter opener, got: \"----\"");
  EXPECT_EQ(st::parse_frontmatter_and_body("# \"T\\\"\n").error(),
            "expected '---' frontmatter opener, got: \"# \\\"T\\\\\\\"\"");
}

TEST(MemoryStorage, OpenBrainDbCreatesTheFileWithoutSchema) {
  TempDir tmp;
  auto db = st::open_brain_db(tmp.path / "brain.db");
  ASSERT_TRUE(db) << db.error().text();
  EXPECT_TRUE(std::filesystem::exists(tmp.path / "brain.db"));
  auto n = db->prepare("SELECT COUNT(*) FROM sqlite_master");
  EXPECT_EQ(*sqlite::query_row(*n, [](const sqlite::Statement& s) { return s.int64(0); }), 0);
  // Only the file is created, not its folder, unlike atomic_write.
  EXPECT_FALSE(st::open_brain_db(tmp.path / "missing" / "brain.db"));
}

}  // namespace
