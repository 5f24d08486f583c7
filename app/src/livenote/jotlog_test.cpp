/*
 * Checks the jot log against real files in a temporary folder: the mode of a new log, the exact
 * bytes appended, and what replay makes of whole, cut and malformed content. Failures are provoked
 * with paths that cannot be opened or created. The last test covers the draft file kept beside the
 * log and how it is folded into the jot list. Each test starts from an empty folder that the
 * fixture makes and removes.
 */
#include "livenote/jotlog.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "livenote/storage.h"

namespace livenote {
namespace {

namespace fsys = std::filesystem;
using types::LiveNoteJot;

struct JotFiles : ::testing::Test {
  // Process id and test name together keep runs that go on at the same time out of each other's
  // folder.
  fsys::path dir = fsys::temp_directory_path() / ("i35-jot-" + std::to_string(::getpid()) + "-" +
                                                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
  fsys::path log = dir / "live_note_jots.jsonl";
  void SetUp() override {
    // Clears what an aborted run with the same process id may have left.
    fsys::remove_all(dir);
    fsys::create_directories(dir);
  }
  void TearDown() override { fsys::remove_all(dir); }
  void put(const fsys::path& p, std::string_view bytes) { std::ofstream(p, std::ios::binary) << bytes; }
  std::string slurp(const fsys::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
};

// A new jot log is the user's, as the meeting's other files: 0666 less the user's umask, though
// the app itself runs under a private one; appends keep the mode it has.
TEST_F(JotFiles, ANewLogFollowsTheUsersUmask) {
  ::setenv("QUORVANE_USER_UMASK", "0002", 1);
  // The process umask 077 differs from the user's 0002 on purpose: a log made under the wrong one
  // would come out as 0600 instead of 0664.
  const mode_t before = ::umask(077);
  auto first = jotlog::append(log, types::JotLogRecord{1, "a", std::nullopt});
  // Narrows the mode to 0600 so that the second append would show if it set the mode again on an
  // existing file.
  fsys::permissions(log, fsys::perms::owner_read | fsys::perms::owner_write);
  auto second = jotlog::append(log, types::JotLogRecord{2, "b", std::nullopt});
  ::umask(before);
  ::unsetenv("QUORVANE_USER_UMASK");
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(second) << second.error();
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  // The first log's mode was changed by hand above, so the mode of a new file has to be read from
  // another one.
  const fsys::path fresh = dir / "fresh.jsonl";
  ::setenv("QUORVANE_USER_UMASK", "0002", 1);
  ::umask(077);
  auto third = jotlog::append(fresh, types::JotLogRecord{3, "c", std::nullopt});
  ::umask(before);
  ::unsetenv("QUORVANE_USER_UMASK");
  ASSERT_TRUE(third) << third.error();
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  // 0666 less 0002 leaves 0664; fchmod sets this exactly, whatever the process umask took away at
  // creation.
  EXPECT_EQ(st.st_mode & 07777, 0664u);
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);  // the mode the file had
}

TEST_F(JotFiles, AppendWritesCompactLinesAndReplayAppliesEdits) {
  // The folder "deeper" does not exist yet, so the first append has to create it.
  const fsys::path nested = dir / "deeper" / "live_note_jots.jsonl";
  ASSERT_TRUE(jotlog::append(nested, {1500, "Budget \"ok\" é", std::nullopt}));
  ASSERT_TRUE(jotlog::append(nested, {9000, "second", std::nullopt}));
  ASSERT_TRUE(jotlog::append_edit(nested, 0, 1500, "first, edited"));
  ASSERT_TRUE(jotlog::append_edit(nested, 0, 1500, "first, edited again"));  // the later edit wins
  // Four appends give four lines: edits leave the original line in place, and edit_of is left out
  // of a new jot rather than written as null.
  EXPECT_EQ(slurp(nested),
            "{\"t_ms\":1500,\"text\":\"Budget \\\"ok\\\" é\"}\n{\"t_ms\":9000,\"text\":\"second\"}\n"
            "{\"t_ms\":1500,\"text\":\"first, edited\",\"edit_of\":0}\n"
            "{\"t_ms\":1500,\"text\":\"first, edited again\",\"edit_of\":0}\n");
  auto r = jotlog::replay(nested);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->jots, (std::vector<LiveNoteJot>{{1500, "first, edited again"}, {9000, "second"}}));
  EXPECT_FALSE(r->torn);
}

TEST_F(JotFiles, ReplayTellsTornTailFromMalformedLines) {
  struct Case {
    std::string name, content;
    std::vector<LiveNoteJot> jots;
    bool torn;
  };
  // One whole record and one cut inside a key; the cases differ mostly in what follows them.
  const std::string a = "{\"t_ms\":1,\"text\":\"a\"}";
  const std::string cut = "{\"t_ms\":2,\"te";
  // torn is expected in a single case, an unparseable last line with no line feed. Malformed lines
  // elsewhere are dropped while their neighbours survive, blank lines count for nothing, and an
  // invalid byte turns into U+FFFD without costing the line.
  const std::vector<Case> cases = {
      {"missing file", "", {}, false},
      {"two lines", a + "\n{\"t_ms\":2,\"text\":\"b\"}\n", {{1, "a"}, {2, "b"}}, false},
      {"torn tail", a + "\n" + cut, {{1, "a"}}, true},
      {"cut line then LF is malformed, not torn", a + "\n" + cut + "\n", {{1, "a"}}, false},
      {"valid last line without LF", a + "\n{\"t_ms\":2,\"text\":\"b\"}", {{1, "a"}, {2, "b"}}, false},
      {"garbage in the middle", a + "\nnot json\n\n   \n{\"t_ms\":3,\"text\":\"c\"}\n", {{1, "a"}, {3, "c"}}, false},
      {"CR LF", a + "\r\n{\"t_ms\":2,\"text\":\"b\"}\r\n", {{1, "a"}, {2, "b"}}, false},
      {"edit past the end", a + "\n{\"t_ms\":1,\"text\":\"x\",\"edit_of\":1}\n", {{1, "a"}}, false},
      {"edit_of null is a new jot", a + "\n{\"t_ms\":5,\"text\":\"n\",\"edit_of\":null}\n", {{1, "a"}, {5, "n"}}, false},
      {"key twice", "{\"t_ms\":1,\"text\":\"a\",\"text\":\"b\"}\n", {}, false},
      {"trailing garbage after object", a + " x\n", {}, false},
      {"missing text", "{\"t_ms\":1}\n", {}, false},
      {"invalid UTF-8", "{\"t_ms\":1,\"text\":\"a\xff" "b\"}\n", {{1, "a\xEF\xBF\xBD" "b"}}, false},
      {"huge line", "{\"t_ms\":1,\"text\":\"" + std::string(1 << 20, 'z') + "\"}\n", {{1, std::string(1 << 20, 'z')}}, false},
  };
  for (const auto& c : cases) {
    // The log of the case before must go, or "missing file" would read it.
    fsys::remove(log);
    if (c.name != "missing file") put(log, c.content);
    auto r = jotlog::replay(log);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->jots, c.jots) << c.name;
    EXPECT_EQ(r->torn, c.torn) << c.name;
  }
}

TEST_F(JotFiles, AppendAfterATornTailDoesNotSwallowTheNextJot) {
  put(log, "{\"t_ms\":1,\"text\":\"a\"}\n{\"t_ms\":2,\"te");
  // The append first ends the cut line, so the file holds three lines and replay skips the middle
  // one. Without that line feed the new record would be glued to the cut text and lost with it.
  ASSERT_TRUE(jotlog::append(log, {3, "c", std::nullopt}));
  auto r = jotlog::replay(log);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->jots, (std::vector<LiveNoteJot>{{1, "a"}, {3, "c"}}));
}

TEST_F(JotFiles, AppendAndReplayReportFailures) {
  // A regular file stands where the parent folder should be, so create_directories fails before
  // the log is opened.
  put(dir / "file", "x");
  auto bad_parent = jotlog::append(dir / "file" / "log.jsonl", {1, "a", std::nullopt});
  ASSERT_FALSE(bad_parent);
  EXPECT_TRUE(bad_parent.error().starts_with("create jot log parent dir ")) << bad_parent.error();
  // A folder stands at the log's own path: the exclusive create finds it there, and opening it for
  // writing fails.
  fsys::create_directories(dir / "dir.jsonl");
  auto open = jotlog::append(dir / "dir.jsonl", {1, "a", std::nullopt});
  ASSERT_FALSE(open);
  EXPECT_TRUE(open.error().starts_with("open jot log ")) << open.error();
  // A folder is not a regular file: replay reads it as no log.
  EXPECT_TRUE(jotlog::replay(dir / "dir.jsonl")->jots.empty());
}

TEST_F(JotFiles, DraftSaveClearAndFold) {
  const fsys::path draft = dir / "live_note_draft.json";
  ASSERT_TRUE(storage::clear_draft(dir));  // nothing there: success
  // Spaces are kept as a draft; the empty text further down removes the file instead.
  ASSERT_TRUE(storage::save_draft(dir, 4000, "  "));
  EXPECT_EQ(slurp(draft), "{\"t_ms\":4000,\"text\":\"  \"}");
  ASSERT_TRUE(storage::save_draft(dir, 4000, ""));
  EXPECT_FALSE(fsys::exists(draft));

  const std::vector<LiveNoteJot> jots = {{1, "a"}, {2, "b"}};
  // A draft equal to the last jot, time and text, is taken as already entered: the list stays as
  // it was and the draft is removed.
  ASSERT_TRUE(storage::save_draft(dir, 2, "b"));  // repeats the last jot
  EXPECT_EQ(storage::fold_draft_into_jots(dir, jots), jots);
  EXPECT_FALSE(fsys::exists(draft));
  // Comparison stops at the last jot, so a repeat of an earlier one is added again at the end.
  ASSERT_TRUE(storage::save_draft(dir, 1, "a"));  // repeats an earlier jot only
  EXPECT_EQ(storage::fold_draft_into_jots(dir, jots), (std::vector<LiveNoteJot>{{1, "a"}, {2, "b"}, {1, "a"}}));
  // A draft cut short adds nothing, and its file is removed too.
  put(draft, "{\"t_ms\":1");
  EXPECT_EQ(storage::fold_draft_into_jots(dir, jots), jots);
  EXPECT_FALSE(fsys::exists(draft));
  EXPECT_EQ(storage::fold_draft_into_jots(dir, jots), jots);  // no draft at all
}

}  // namespace
}  // namespace livenote
