/*
 * Runs the two inotify watches against real files in a temporary folder and asks them straight
 * after each change, with no waiting in between. The path tests go through arm, confirm, ask,
 * change and ask again; without the confirm step the first answer would already be "changed". The
 * folder test works through successive take() calls on one watch, and since each call uses up the
 * reports queued so far, the order of changes and calls matters there.
 */
#include "fs/change_watch.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>

namespace {

namespace fsys = std::filesystem;

// A private folder tree per test. The file lies three folders below the root, so that a test can
// rename or replace a folder well above it.
struct Tree {
  fsys::path root;
  Tree() {
    // mkdtemp writes the final name over the X's, so it needs a writable string and not a literal.
    std::string t = (fsys::temp_directory_path() / "change_watch.XXXXXX").string();
    root = ::mkdtemp(t.data());
    fsys::create_directories(dir());
    write(file(), "{\"a\":1}");
  }
  ~Tree() {
    // The error_code overloads keep a file system failure from throwing out of the destructor.
    std::error_code ec;
    fsys::permissions(root, fsys::perms::owner_all, ec);
    fsys::remove_all(root, ec);
  }
  fsys::path dir() const { return root / "home" / "Library" / "cfg"; }
  fsys::path file() const { return dir() / "user.json"; }
  // Truncates and rewrites the same file instead of replacing it. The stream is a temporary, so it
  // is flushed and closed before write() returns and the change is complete when the watch is next
  // asked.
  static void write(const fsys::path& p, const std::string& text) { std::ofstream(p, std::ios::trunc) << text; }
};

// Arms, confirms, and answers whether the watch still says "unchanged" after `change`.
bool unchanged_after(Tree& t, const std::function<void()>& change) {
  fs::ChangeWatch w;
  EXPECT_TRUE(w.arm(t.file()));
  w.confirm();
  // Asking once before the change shows that the watch was on, so a later "changed" comes from the
  // change itself.
  EXPECT_TRUE(w.unchanged(t.file()));
  change();
  return w.unchanged(t.file());
}

TEST(ChangeWatch, EveryChangeThatCanPutOtherBytesAtThePathIsReported) {
  struct Case {
    const char* what;
    std::function<void(Tree&)> change;
  };
  const std::vector<Case> cases = {
      {"written in place, same size", [](Tree& t) { Tree::write(t.file(), "{\"a\":2}"); }},
      {"replaced by a rename",
       [](Tree& t) {
         // The temporary name is not the watched one; the rename onto user.json is what has to be
         // noticed.
         Tree::write(t.dir() / "user.json.tmp", "{\"b\":1}");
         fsys::rename(t.dir() / "user.json.tmp", t.file());
       }},
      {"removed", [](Tree& t) { fsys::remove(t.file()); }},
      {"made unreadable", [](Tree& t) { fsys::permissions(t.file(), fsys::perms::none); }},
      {"its folder renamed away and made anew",
       [](Tree& t) {
         fsys::rename(t.dir(), t.dir().parent_path() / "old");
         fsys::create_directories(t.dir());
         // The bytes are the same as before, so comparing contents would find no difference
         // although the path now names another file.
         Tree::write(t.file(), "{\"a\":1}");
       }},
      {"a folder above renamed away and made anew",
       [](Tree& t) {
         // This folder is two levels above the file's own, so a watch on the file's folder alone
         // would hear nothing of the rename.
         fsys::rename(t.root / "home", t.root / "home.old");
         fsys::create_directories(t.dir());
         Tree::write(t.file(), "{\"a\":1}");
       }},
      {"its folder made unreadable", [](Tree& t) { fsys::permissions(t.dir(), fsys::perms::none); }},
      {"written by another process",
       [](Tree& t) {
         // The child leaves by _exit, so it neither runs the tree's destructor nor returns into
         // the test run; waitpid makes the parent ask only after the write is done.
         const pid_t pid = ::fork();
         if (pid == 0) {
           Tree::write(t.file(), "{\"a\":3}");
           ::_exit(0);
         }
         ::waitpid(pid, nullptr, 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new tree for each case, since a change may leave the file or its folders gone or
    // unreadable.
    Tree t;
    EXPECT_FALSE(unchanged_after(t, [&] { c.change(t); }));
  }
}

TEST(ChangeWatch, ReadsAndNeighboursAreNotChanges) {
  Tree t;
  EXPECT_TRUE(unchanged_after(t, [&] {
    std::ifstream in(t.file());
    std::string s;
    in >> s;
    // Neighbours are changed at several levels: a name that merely begins with user.json, another
    // file beside it, and new entries in the folders above.
    Tree::write(t.dir() / "user.json.lock", "x");
    Tree::write(t.dir() / "bridge.json", "{}");
    Tree::write(t.root / "home" / "other", "x");
    fsys::create_directories(t.root / "home" / "Library" / "Caches");
  }));
}

TEST(ChangeWatch, OnlyAConfirmedArmedPathCountsAsUnchanged) {
  Tree t;
  fs::ChangeWatch w;
  EXPECT_FALSE(w.unchanged(t.file()));  // never armed
  ASSERT_TRUE(w.arm(t.file()));
  EXPECT_FALSE(w.unchanged(t.file()));  // armed, not yet confirmed
  w.confirm();
  EXPECT_FALSE(w.unchanged(t.dir() / "other.json"));
  // Asking about another path just before must not have cost this one its confirmation.
  EXPECT_TRUE(w.unchanged(t.file()));
  w.forget();
  EXPECT_FALSE(w.unchanged(t.file()));
  // A watch whose folder went is armed afresh and works again.
  fsys::remove_all(t.root / "home");
  EXPECT_FALSE(w.unchanged(t.file()));
  fsys::create_directories(t.dir());
  Tree::write(t.file(), "{}");
  ASSERT_TRUE(w.arm(t.file()));
  w.confirm();
  EXPECT_TRUE(w.unchanged(t.file()));
  // The second arming has to report changes too, not just answer "unchanged".
  Tree::write(t.file(), "{\"c\":1}");
  EXPECT_FALSE(w.unchanged(t.file()));
}

TEST(ChangeWatch, LinksOnTheWayLeaveTheWatchOff) {
  Tree t;
  // Both names lead to the same existing file, so only the link on the way can be the reason for
  // the refusal.
  fsys::create_directory_symlink(t.dir(), t.root / "linked");
  fs::ChangeWatch w;
  EXPECT_FALSE(w.arm(t.root / "linked" / "user.json"));
  // Confirming after a failed arm() must not turn the watch on.
  w.confirm();
  EXPECT_FALSE(w.unchanged(t.root / "linked" / "user.json"));
  fsys::create_symlink(t.file(), t.dir() / "user-link.json");
  EXPECT_FALSE(w.arm(t.dir() / "user-link.json"));
  EXPECT_FALSE(w.arm(fsys::path("relative/user.json")));
}

}  // namespace

namespace {

// The folder watch names each entry written, replaced, removed or renamed in a watched folder,
// answers "everything" when a watched folder appears or goes, and keeps watching after that.
TEST(FolderWatch, NamesChangedEntriesAndTellsOfFoldersMadeOrGone) {
  Tree t;
  const fsys::path root = t.root / "memory";
  fsys::create_directories(root / "meeting");
  fs::FolderWatch w;
  // "person" does not exist yet and arming still succeeds. Its place in the list is its index in
  // the answers: meeting is 0, person is 1.
  ASSERT_TRUE(w.arm(root, {"meeting", "person"}));
  auto c = w.take();
  EXPECT_FALSE(c.everything);
  EXPECT_TRUE(c.entries.empty());
  Tree::write(root / "meeting" / "a.md", "x");
  Tree::write(root / "meeting" / "b.md.tmp", "y");
  fsys::rename(root / "meeting" / "b.md.tmp", root / "meeting" / "b.md");
  Tree::write(root / "other.md", "not watched");
  c = w.take();
  EXPECT_FALSE(c.everything);
  // Gathered in a set because one write can be reported several times; b.md.tmp may be named as
  // well, so the test looks for single names instead of comparing the whole set.
  std::set<std::pair<std::size_t, std::string>> named(c.entries.begin(), c.entries.end());
  EXPECT_TRUE(named.count({0, "a.md"}));
  EXPECT_TRUE(named.count({0, "b.md"}));
  EXPECT_FALSE(named.count({0, "other.md"}));
  EXPECT_TRUE(w.take().entries.empty());  // reported once
  // A folder made later: everything, and its entries are watched from then on.
  fsys::create_directories(root / "person");
  // This call has to come before p.md is written: it uses up the report of the new folder, so that
  // the next answer can name the entry alone.
  EXPECT_TRUE(w.take().everything);
  Tree::write(root / "person" / "p.md", "p");
  c = w.take();
  ASSERT_FALSE(c.everything);
  EXPECT_EQ(std::set(c.entries.begin(), c.entries.end()), (std::set<std::pair<std::size_t, std::string>>{{1, "p.md"}}));
  // A watched folder removed: everything.
  fsys::remove_all(root / "meeting");
  EXPECT_TRUE(w.take().everything);
  // Off (a root that is not a folder): always everything.
  fs::FolderWatch off;
  EXPECT_FALSE(off.arm(t.root / "missing", {"meeting"}));
  EXPECT_TRUE(off.take().everything);
}

}  // namespace
