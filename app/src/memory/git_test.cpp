/*
 * Runs the git layer on repositories in temporary folders and judges the outcome from outside, by
 * command-line git, file text and file modes. A typical case opens a repository with
 * init_if_absent, writes pages straight to disk, commits the tree and compares history, page text
 * or errors. Failure cases plant a lock file, a plain .git file or a missing object, then expect a
 * known error prefix or a finished clean-up. Cases with a single thread do without GIT_MUTEX; the
 * last one, with a writer thread beside a commit loop, holds it around each open and commit.
 */
#include "memory/git.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include <fmt/format.h>

#include "memory/names.h"
#include "memory/storage.h"
#include "testing/memory/test_support.h"

namespace {

using memory::testing::expect_fsck_clean;
using memory::testing::git;
using memory::testing::read_file;
using memory::testing::TempDir;
using memory::testing::write_file;
namespace mg = memory::git;

TEST(MemoryGit, CommitsStageAdditionsChangesAndDeletions) {
  TempDir tmp;
  // Set before the first commit, because the author address in the log output further down is
  // compared with this value.
  memory::testing::EnvVar email("QUORVANE_MEMORY_GIT_EMAIL", "mem@example.invalid");
  auto repo = mg::init_if_absent(tmp.path);
  ASSERT_TRUE(repo) << repo.error();
  EXPECT_TRUE(std::filesystem::exists(tmp.path / ".git"));

  write_file(tmp.path / "person/a.md", "a1");
  write_file(tmp.path / "person/b.md", "b1");
  auto first = mg::commit_with_message(*repo, "init: first");
  // Two layers are tested: the expected says that git worked, the optional inside it that a commit
  // was made. A tree equal to HEAD's gives a value holding none, as the next commit shows.
  ASSERT_TRUE(first && *first) << (first ? "" : first.error());
  // A SHA-1 id written in hexadecimal has 40 digits.
  EXPECT_EQ((*first)->size(), 40u);
  auto again = mg::commit_with_message(*repo, "nothing");
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);  // nothing changed: no commit

  write_file(tmp.path / "person/a.md", "a2");
  std::filesystem::remove(tmp.path / "person/b.md");
  // One rewritten and one deleted page go into a single commit. The message has a body after the
  // blank line; the log format below prints the subject alone, so "body line" must not show up
  // there.
  ASSERT_TRUE(mg::commit_with_message(*repo, "edit(person/a.md): name\n\nbody line"));

  // Checked from outside: the deletion is recorded, the identity is ours.
  EXPECT_EQ(git(tmp.path, {"ls-tree", "-r", "--name-only", "HEAD"}), "person/a.md\n");
  // git log lists the newest commit first, so the edit with its M and D lines comes before the
  // commit that added both pages.
  EXPECT_EQ(git(tmp.path, {"log", "--format=%an <%ae>|%cn|%s", "--name-status"}),
            "Quorvane <mem@example.invalid>|Quorvane|edit(person/a.md): name\n\nM\tperson/a.md\nD\tperson/b.md\n"
            "Quorvane <mem@example.invalid>|Quorvane|init: first\n\nA\tperson/a.md\nA\tperson/b.md\n");
  expect_fsck_clean(tmp.path);
}

TEST(MemoryGit, LogAndReadAtCommit) {
  TempDir tmp;
  auto repo = mg::init_if_absent(tmp.path);
  ASSERT_TRUE(repo);
  write_file(tmp.path / "topic/t.md", "v1");
  auto c1 = mg::commit_with_message(*repo, "encode: one");
  // This commit lies between the two that touch topic/t.md and leaves that page alone, so the
  // page's log must skip it: two entries out of three commits.
  write_file(tmp.path / "other.md", "x");
  ASSERT_TRUE(mg::commit_with_message(*repo, "encode: two"));
  write_file(tmp.path / "topic/t.md", "v2");
  auto c3 = mg::commit_with_message(*repo, "encode: three\nsecond line");

  auto log = mg::log_for_path(*repo, "topic/t.md");
  ASSERT_TRUE(log) << log.error();
  ASSERT_EQ(log->size(), 2u);
  EXPECT_EQ((*log)[0].oid, **c3);
  EXPECT_EQ((*log)[0].summary, "encode: three");
  EXPECT_EQ((*log)[0].message, "encode: three\nsecond line");
  EXPECT_EQ((*log)[1].oid, **c1);
  // The form 1970-01-01T00:00:00Z is 10 characters of date, the T, 8 of time and the Z, 20 in all.
  EXPECT_EQ((*log)[1].timestamp.size(), 20u);
  EXPECT_TRUE(mg::log_for_path(*repo, "topic/never.md")->empty());

  EXPECT_EQ(*mg::read_at_commit(*repo, "topic/t.md", **c1), "v1");
  EXPECT_EQ(*mg::read_at_commit(*repo, "topic/t.md", **c3), "v2");
  // The error prefixes tell the stages apart: an id that does not parse, a path the commit lacks,
  // a path that names a folder, and a well-formed id for which no commit exists.
  EXPECT_TRUE(mg::read_at_commit(*repo, "topic/t.md", "abc123").error().starts_with("invalid OID abc123: "));
  EXPECT_TRUE(mg::read_at_commit(*repo, "topic/none.md", **c1).error().starts_with("path topic/none.md not in commit "));
  EXPECT_EQ(mg::read_at_commit(*repo, "topic", **c1).error(), "topic@" + **c1 + " is not a blob");
  EXPECT_TRUE(mg::read_at_commit(*repo, "topic/t.md", std::string(40, '0')).error().starts_with("git find_commit "));
}

TEST(MemoryGit, ResetRestoresOnlyTheGivenPaths) {
  TempDir tmp;
  auto repo = mg::init_if_absent(tmp.path);
  write_file(tmp.path / "person/mine.md", "committed");
  write_file(tmp.path / "person/theirs.md", "committed");
  ASSERT_TRUE(mg::commit_with_message(*repo, "init"));
  write_file(tmp.path / "person/mine.md", "half-written");
  write_file(tmp.path / "person/new.md", "new page");
  write_file(tmp.path / "person/theirs.md", "another writer's edit");
  // One path is known to HEAD and one is new. theirs.md is changed too but not listed, so it must
  // keep the other writer's text.
  mg::reset_hard_head(*repo, {"person/mine.md", "person/new.md"});
  EXPECT_EQ(read_file(tmp.path / "person/mine.md"), "committed");
  EXPECT_EQ(read_file(tmp.path / "person/theirs.md"), "another writer's edit");
  EXPECT_EQ(read_file(tmp.path / "person/new.md"), "new page");  // untracked pages stay on disk
  expect_fsck_clean(tmp.path);
}

// What an encoding that failed wrote is taken back even while another git process holds the
// index: pages HEAD has get HEAD's text again, pages it has not are removed.
TEST(MemoryGit, DiscardTakesBackPagesWhileTheIndexIsLocked) {
  // Both rounds have the same expectations: the lock may stop the index from being written, but
  // not the pages on disk from being put back.
  for (const bool locked : {false, true}) {
    SCOPED_TRACE(locked ? "index locked" : "index free");
    TempDir tmp;
    auto repo = mg::init_if_absent(tmp.path);
    write_file(tmp.path / "index.md", "committed index");
    write_file(tmp.path / "person/theirs.md", "committed");
    ASSERT_TRUE(mg::commit_with_message(*repo, "init"));
    write_file(tmp.path / "index.md", "index listing a page that is gone");
    write_file(tmp.path / "person/new.md", "new page");
    write_file(tmp.path / "person/theirs.md", "another writer's edit");
    // Git takes the existence of index.lock, even an empty one, as a sign that another process is
    // writing the index.
    if (locked) write_file(tmp.path / ".git/index.lock", "");
    mg::discard_uncommitted(*repo, tmp.path, {"index.md", "person/new.md"});
    EXPECT_EQ(read_file(tmp.path / "index.md"), "committed index");
    EXPECT_FALSE(std::filesystem::exists(tmp.path / "person/new.md"));
    EXPECT_EQ(read_file(tmp.path / "person/theirs.md"), "another writer's edit");
    // In the round without a lock there is no such file, and remove then returns false instead of
    // throwing.
    std::filesystem::remove(tmp.path / ".git/index.lock");
    write_file(tmp.path / "person/theirs.md", "committed");
    expect_fsck_clean(tmp.path);
  }
}

TEST(MemoryGit, BrokenRepositoriesGiveClearErrors) {
  TempDir tmp;
  // Not a repository: .git is a plain file.
  write_file(tmp.path / "plain/.git", "garbage");
  // Since .git exists, init_if_absent opens instead of creating, and it is the opening that fails.
  EXPECT_TRUE(mg::init_if_absent(tmp.path / "plain").error().starts_with("git open "));

  // A locked index: the commit fails and the page stays as written.
  auto repo = mg::init_if_absent(tmp.path / "locked");
  ASSERT_TRUE(repo);
  write_file(tmp.path / "locked/person/a.md", "a");
  // Planted after the repository was opened, so the failure comes from writing the index and not
  // from init_if_absent.
  write_file(tmp.path / "locked/.git/index.lock", "");
  auto c = mg::commit_with_message(*repo, "x");
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().starts_with("git index write: ")) << c.error();
  EXPECT_EQ(read_file(tmp.path / "locked/person/a.md"), "a");

  // A corrupted object store: HEAD names a commit that is not there.
  auto good = mg::init_if_absent(tmp.path / "corrupt");
  write_file(tmp.path / "corrupt/a.md", "a");
  auto id = mg::commit_with_message(*good, "one");
  ASSERT_TRUE(id && *id);
  // Loose objects lie in a folder named by the first two digits of their id, so a commit ab12...
  // is under objects/ab. Removing that folder loses the commit while the branch still names it.
  std::filesystem::remove_all(tmp.path / "corrupt/.git/objects" / (*id)->substr(0, 2));
  write_file(tmp.path / "corrupt/a.md", "b");
  auto reopened = mg::init_if_absent(tmp.path / "corrupt");  // a fresh handle, without cached objects
  ASSERT_TRUE(reopened);
  auto broken = mg::commit_with_message(*reopened, "two");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().starts_with("git find HEAD commit: ")) << broken.error();
}

TEST(MemoryGit, Iso8601) {
  EXPECT_EQ(mg::unix_secs_to_iso8601(0), "1970-01-01T00:00:00Z");
  // Times before the epoch are clamped to zero, not turned into a date in 1969.
  EXPECT_EQ(mg::unix_secs_to_iso8601(-5), "1970-01-01T00:00:00Z");
  // The year 2000 divides by 400 and has a leap day; 2100 divides by 100 but not by 400, so its
  // February ends on the 28th, one second after the last value here.
  EXPECT_EQ(mg::unix_secs_to_iso8601(951782400), "2000-02-29T00:00:00Z");
  EXPECT_EQ(mg::unix_secs_to_iso8601(4107542399), "2100-02-28T23:59:59Z");
}

// The repository holds every page's text: after libgit2's init, commits and a hard reset, and
// after command-line git writes into it (which follows the repository's shared mode), nothing in
// it is open to the group or others, even under a permissive umask.
TEST(MemoryGit, TheRepositoryStaysPrivateWhoeverWritesIt) {
  TempDir tmp;
  // With umask 002 a file created as 0666 ends up 0664, so private modes must come from the
  // repository code and not from the environment. The mask belongs to the whole process and is put
  // back before the modes are examined.
  const mode_t old_mask = ::umask(002);
  auto repo = mg::init_if_absent(tmp.path / "memory");
  ASSERT_TRUE(repo) << repo.error();
  write_file(tmp.path / "memory/person/a.md", "a1");
  ASSERT_TRUE(mg::commit_with_message(*repo, "one"));
  write_file(tmp.path / "memory/person/a.md", "a2");
  mg::reset_hard_head(*repo, {"person/a.md"});
  write_file(tmp.path / "memory/topic/t.md", "t");
  ASSERT_TRUE(mg::commit_with_message(*repo, "two"));
  // Command-line git reads this setting when it creates files, which is what keeps its own writes
  // below private.
  EXPECT_EQ(git(tmp.path / "memory", {"config", "core.sharedRepository"}), "0600\n");
  write_file(tmp.path / "memory/topic/u.md", "u");
  git(tmp.path / "memory", {"add", "topic/u.md"});
  git(tmp.path / "memory", {"-c", "user.name=x", "-c", "user.email=x@x.invalid", "commit", "-q", "-m", "cli"});
  ::umask(old_mask);
  auto open_below = [](const std::filesystem::path& dir) {
    std::vector<std::string> open;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
      struct stat st {};
      // lstat looks at the entry itself, and links are passed over because their own mode bits say
      // nothing about access. The mask 077 picks the group and other bits: 0644 gives 044 and is
      // reported, 0600 gives 0.
      if (::lstat(e.path().c_str(), &st) == 0 && !S_ISLNK(st.st_mode) && (st.st_mode & 077) != 0) open.push_back(e.path().string());
    }
    return open;
  };
  // Command-line git wrote its objects privately (its commit-message scratch file it does not
  // narrow; the next opening does).
  auto open = open_below(tmp.path / "memory" / ".git" / "objects");
  EXPECT_TRUE(open.empty()) << open.size() << " open, first " << (open.empty() ? "" : open.front());
  ASSERT_TRUE(mg::init_if_absent(tmp.path / "memory"));
  // The first scan covered the objects alone; after another opening the whole .git folder must be
  // narrow.
  open = open_below(tmp.path / "memory" / ".git");
  EXPECT_TRUE(open.empty()) << open.size() << " open, first " << (open.empty() ? "" : open.front());
  struct stat root {};
  ASSERT_EQ(::stat((tmp.path / "memory").c_str(), &root), 0);
  EXPECT_EQ(root.st_mode & 077, 0u);

  // A repository from before (objects readable by all) is narrowed when it is opened.
  ::chmod((tmp.path / "memory/.git/HEAD").c_str(), 0644);
  // Without the setting and with HEAD at 0644 the repository looks like one that was never
  // narrowed, so the next opening has to do both the noticing and the chmod.
  git(tmp.path / "memory", {"config", "--unset", "core.sharedRepository"});
  auto reopened = mg::init_if_absent(tmp.path / "memory");
  ASSERT_TRUE(reopened) << reopened.error();
  struct stat head {};
  ASSERT_EQ(::stat((tmp.path / "memory/.git/HEAD").c_str(), &head), 0);
  EXPECT_EQ(head.st_mode & 077, 0u);
}

}  // namespace

// Commits made while other writers replace pages, append to log.md and move pages never fail:
// what a commit stages is every file as a writer left it, and the last commit holds the last
// writes.
TEST(MemoryGit, CommitsNeverMeetAFileBeingWritten) {
  TempDir tmp;
  memory::testing::EnvVar email("QUORVANE_MEMORY_GIT_EMAIL", "mem@example.invalid");
  const auto root = tmp.path;
  write_file(root / "log.md", "# Encoding Log\n\n");
  {
    // The lock lives in its own block, so the commit loop below can take the mutex again; a
    // std::mutex must not be locked twice by one thread.
    std::lock_guard lock(mg::GIT_MUTEX);
    auto repo = mg::init_if_absent(root);
    ASSERT_TRUE(repo && mg::commit_with_message(*repo, "init"));
  }
  std::atomic<bool> stop{false};
  // The writer never takes GIT_MUTEX, so its writes really overlap with the commits and TREE_MUTEX
  // alone keeps them apart. Seven names in rotation make the same pages get replaced and moved
  // over and over.
  std::thread writer([&] {
    for (int i = 0; !stop.load(); ++i) {
      (void)memory::storage::atomic_write(root / "meeting" / fmt::format("m{}.md", i % 7), std::string(4000 + i % 900, 'a' + i % 26));
      (void)memory::hippocampus::append_log_line(root, fmt::format("2024-01-01T00:00:00Z  m{}  START  encode dispatched\n", i));
      // A bare rename goes past the storage functions and must hold the shared side itself. It is
      // taken after the two calls above, since a thread may not lock a shared_mutex it already
      // holds.
      const memory::git::TreeWrite moving;
      std::error_code ec;
      std::filesystem::rename(root / "meeting" / fmt::format("m{}.md", i % 7), root / "meeting" / fmt::format("n{}.md", i % 7), ec);
    }
  });
  int failed = 0;
  std::string first_error;
  for (int c = 0; c < 60; ++c) {
    std::lock_guard lock(mg::GIT_MUTEX);
    auto repo = mg::init_if_absent(root);
    auto made = repo ? mg::commit_with_message(*repo, fmt::format("encode: {}", c))
                     : std::expected<std::optional<std::string>, std::string>(std::unexpected(repo.error()));
    // failed++ runs for each failed commit but compares the old count, so the first error is the
    // one kept: 0 stores the text, 1 and above just count.
    if (!made && failed++ == 0) first_error = made.error();
  }
  // Must come before join, or the writer's loop would never end. The repository is examined once
  // no thread writes any more.
  stop = true;
  writer.join();
  EXPECT_EQ(failed, 0) << first_error;
  expect_fsck_clean(root);
}
