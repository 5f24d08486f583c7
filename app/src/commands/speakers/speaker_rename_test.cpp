// Speaker rename: the text operations, single and bulk mode on real meeting folders, and the
// rollback when a write fails part way.
#include "commands/speakers/speaker_rename.h"
#include "pipeline/pipeline_queue.h"

#include <gtest/gtest.h>

#include <map>

#include "testing/commands/test_library.h"
#include "yaml/writer.h"

namespace {

namespace sr = commands::speaker_rename;
using commands::testing::put;
using commands::testing::slurp;
namespace fsys = std::filesystem;

// Letters, digits and the underscore all extend a word, so Annabel, Ann_2 and Ann7 stay while
// "Ann." matches, its full stop being a boundary. In the last row the É of the second Éric is a
// letter joined to the first, which leaves the free-standing name as the one hit. The returned
// count is checked beside the text because the rename reports such counts to its caller.
TEST(ReplaceWholeWord, WordBoundariesCaseAndCjk) {
  struct Case {
    const char* text;
    const char* from;
    const char* to;
    const char* want;
    std::uint64_t count;
  };
  const Case cases[] = {
      {"Annabel, Ann_2, Ann. and Ann", "Ann", "Eve", "Annabel, Ann_2, Eve. and Eve", 2},
      {"会议由Ann主持", "Ann", "Eve", "会议由Eve主持", 1},
      {"Anna and Ann7 and ann", "Ann", "Eve", "Anna and Ann7 and ann", 0},
      {"a.b (a.b) axb", "a.b", "Z", "Z (Z) axb", 2},  // literal, no pattern meaning
      {"Bob$1", "Bob", "$1x", "$1x$1", 1},             // the new name goes in literally
      {"ÉricÉric Éric", "Éric", "Al", "ÉricÉric Al", 1},
  };
  for (const Case& c : cases) {
    auto [out, n] = sr::replace_whole_word(c.text, c.from, c.to);
    EXPECT_EQ(out, c.want) << c.text;
    EXPECT_EQ(n, c.count) << c.text;
  }
}

// Outer blanks go first, then one pair of matching quotes. Double quotes resolve backslash
// escapes, single quotes turn a doubled quote into one. A lone quote character has no partner, so
// it comes back unchanged instead of becoming an empty name.
TEST(UnquoteYamlScalar, Forms) {
  EXPECT_EQ(sr::unquote_yaml_scalar(R"(  "Ann \"A\" Lee"  )"), "Ann \"A\" Lee");
  EXPECT_EQ(sr::unquote_yaml_scalar("'O''Brien'"), "O'Brien");
  EXPECT_EQ(sr::unquote_yaml_scalar("\""), "\"");
  EXPECT_EQ(sr::unquote_yaml_scalar("'"), "'");
  EXPECT_EQ(sr::unquote_yaml_scalar(" plain name "), "plain name");
}

// A drifted name is accepted only when a single roster word fits it. Jan is one edit from both Jon
// (a to o) and Joan (o added), so it is dropped. Jonh against John is a swap of two letters, which
// takes two substitutions and so is not one edit. Alex qualifies as a prefix of Alexander, but Bo
// is too short to count.
TEST(FindDriftedNames, Cases) {
  using D = sr::DriftList;
  struct Case {
    // The roster holds full display names, yet matching is per word: "Alexander Berg" yields the
    // pair Alex to Alexander, without the surname. The same owner on two items still gives one
    // pair, as the last row shows.
    std::vector<std::string> roster;
    const char* summary;
    D want;
  };
  const Case cases[] = {
      {{"Speaker 1", "Speaker 12"}, "- [ ] Spaeker: x\n- [ ] Jon: y\n", {}},
      {{"Alexander Berg"}, "- [ ] **Alex**: send the deck\n", {{"Alex", "Alexander"}}},
      {{"John Smith"}, "* [x] Jon: call back\r\n", {{"Jon", "John"}}},
      {{"John Smith"}, "- [ ] Jonh: call back\n", {}},
      {{"Jon", "Joan"}, "- [ ] Jan: ambiguous\n", {}},
      {{"Bobby"}, "- [ ] bobb: small\n- [ ] Bo: short\n- [ ] Bob Lee: space\n- [ ] Bob2: digit\n- [ ] Bo-b: hyphen\n",
       {}},
      {{"Speaker Bob"}, "- [ ] Bobb: x\n", {{"Bobb", "Bob"}}},
      {{"Bobby"}, "- Bobb: no brackets\n- [-] Bobb: other mark\n", {}},
      {{"Bobby"}, "- [ ] SPEAKER: x\n- [ ] BOBBY: same word\n", {}},
      {{"Bobby"}, "- [ ] Bobb and a very long description that pushes the first colon past sixty: x\n", {}},
      {{"Bobby"}, "- [ ] Bobb: one\n- [x] Bobb: twice\n", {{"Bobb", "Bobby"}}},
  };
  for (const Case& c : cases) EXPECT_EQ(sr::find_drifted_names(c.summary, c.roster), c.want) << c.summary;
}

// Fixture for one meeting folder named m1 under the library root, the place where a request with
// meeting_id "m1" is looked up. Tests fill the folder first, then send requests through the
// command layer, so argument reading and the JSON reply are covered too.
class Rename : public commands::testing::Library {
 protected:
  fsys::path folder;
  void SetUp() override {
    Library::SetUp();
    folder = root / "m1";
  }
  // The write fault is set through a free function and outlives the test that set it, while the
  // test lambdas capture locals by reference. Clearing it here, which also happens after a failed
  // ASSERT, keeps a later test from calling into a dead stack frame.
  void TearDown() override {
    sr::set_write_fault_for_testing(nullptr);
    Library::TearDown();
  }
  // The reply of rename_speaker for the request object given as JSON.
  shell::Reply rename(const std::string& req) { return call("rename_speaker", "{\"req\":" + req + "}"); }
  // Maps each file name to its full contents, so comparing two snapshots shows a file added or
  // removed as well as a changed byte. The folder must already exist, since the directory iterator
  // throws otherwise.
  std::map<std::string, std::string> snapshot() {
    std::map<std::string, std::string> m;
    for (const auto& e : fsys::directory_iterator(folder)) m[e.path().filename().string()] = slurp(e.path());
    return m;
  }
};

// Five tagged lines, counted from 0: Speaker 1, Ann, Speaker 1, speaker 1, Speaker 1. The heading,
// the blank line and the note take no index. Line endings are mixed and the last line has none, so
// code that normalizes endings would fail the comparisons.
const char* kRenameTranscript =
    "# Transcript\r\n\r\n"
    "[00:00:01.250] **Speaker 1**: Hello there <!-- spk_1 -->\r\n"
    "[00:00:05] **Ann**: Hi, Speaker 1.\n"
    "[00:00:09] **Speaker 1**: Again\r\n"
    "A note line\n"
    "[00:00:12] **speaker 1**: other case\n"
    "[00:00:15] **Speaker 1**: last";

TEST_F(Rename, SingleModeRelabelsOneRunKeepingEndings) {
  put(folder / "transcript.md", kRenameTranscript);
  put(folder / "meta.md", "---\nmeeting_id: m1\n---\n");
  // line_index 2 without a count: the third tagged line only.
  auto r = rename(R"({"meeting_id":"m1","from":" Speaker 1 ","to":"Bob","mode":"single","line_index":2})");
  ASSERT_TRUE(r.ok) << r.json;
  EXPECT_EQ(r.json, R"({"transcript":1,"summary":0,"meta":0})");
  std::string want = kRenameTranscript;
  // The 13 characters replaced are the nine of the name plus four asterisks. Searching with ":
  // Again" picks the third tagged line instead of the first, and comparing the whole file proves
  // that the other lines, including the spoken "Hi, Speaker 1.", are untouched.
  want.replace(want.find("**Speaker 1**: Again"), 13, "**Bob**");
  EXPECT_EQ(slurp(folder / "transcript.md"), want);

  // line_count 0 means 1; the time with its fraction and the id comment stay.
  ASSERT_TRUE(rename(R"({"meeting_id":"m1","from":"Speaker 1","to":"Bob","mode":"single","line_index":0,"line_count":0})").ok);
  EXPECT_NE(slurp(folder / "transcript.md").find("[00:00:01.250] **Bob**: Hello there <!-- spk_1 -->\r\n"),
            std::string::npos);
}

// The whole run has to be checked before anything is written. In the first case index 0 does match
// and the mismatch shows up at index 1, so relabelling line by line would already have changed the
// file.
TEST_F(Rename, SingleModeRefusalsWriteNothing) {
  put(folder / "transcript.md", kRenameTranscript);
  put(folder / "meta.md", "---\nmeeting_id: m1\n---\n");
  const auto before = snapshot();
  struct Case {
    const char* req;
    const char* error;
  };
  // Runs are half-open: index 4 with count 2 is [4, 6), and of five tagged lines just index 4
  // matches, hence "matched 1". The huge index is the largest 64-bit value, so adding 2 would wrap
  // round to 1 and look valid. A name of one tab is reported as empty, not as a control character,
  // because trimming comes first.
  const Case cases[] = {
      {R"({"meeting_id":"m1","from":"Speaker 1","to":"Bob","mode":"single","line_index":0,"line_count":2})",
       R"(speaker mismatch at line_index 1: expected "Speaker 1", found "Ann")"},
      {R"({"meeting_id":"m1","from":"Speaker 1","to":"Bob","mode":"single","line_index":4,"line_count":2})",
       "line run [4, 6) out of range (only 5 tagged transcript lines, matched 1)"},
      {R"({"meeting_id":"m1","from":"Speaker 1","to":"Bob","mode":"single","line_index":18446744073709551615,"line_count":2})",
       "line_index + line_count overflows"},
      {R"({"meeting_id":"m1","from":"Speaker 1","to":"Bob","mode":"single"})", "single mode requires line_index"},
      {R"({"meeting_id":"m1","from":"  ","to":"Bob","mode":"bulk"})", "`from` must be non-empty"},
      {R"({"meeting_id":"m1","from":"Ann","to":"\t","mode":"bulk"})", "`to` must be non-empty"},
      {R"({"meeting_id":"m1","from":"Ann","to":"Bo\u0007b","mode":"bulk"})", "`to` must not contain control characters"},
      {R"({"meeting_id":"..","from":"Ann","to":"Bob","mode":"bulk"})", R"(invalid meeting_id: "..")"},
      {R"({"meeting_id":".","from":"Ann","to":"Bob","mode":"bulk"})", R"(invalid meeting_id: ".")"},
      {R"({"meeting_id":"a/b","from":"Ann","to":"Bob","mode":"bulk"})", R"(invalid meeting_id: "a/b")"},
      {R"({"meeting_id":"x..y","from":"Ann","to":"Bob","mode":"bulk"})", R"(invalid meeting_id: "x..y")"},
      {R"({"meeting_id":"","from":"Ann","to":"Bob","mode":"bulk"})", R"(invalid meeting_id: "")"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of("rename_speaker", std::string("{\"req\":") + c.req + "}"), c.error) << c.req;
  EXPECT_EQ(snapshot(), before);
  // Kept out of the table because the message contains the library root, which is known only at
  // run time. The id itself is well formed here, so the refusal comes from the folder lookup.
  EXPECT_EQ(error_of("rename_speaker", R"({"req":{"meeting_id":"nope","from":"Ann","to":"Bob","mode":"bulk"}})"),
            "meeting dir not found: " + (root / "nope").string());
  // Equal names after trimming: zeros, without looking at the meeting at all.
  auto r = rename(R"({"meeting_id":"../../etc","from":" Ann","to":"Ann ","mode":"bulk"})");
  ASSERT_TRUE(r.ok) << r.json;
  EXPECT_EQ(r.json, R"({"transcript":0,"summary":0,"meta":0})");
  // A malformed request is refused by the argument reader.
  EXPECT_FALSE(rename(R"({"meeting_id":"m1","from":"Ann","to":"Bob","mode":"sideways"})").ok);
}

// Offers the name in three places: quoted with trailing blanks on its own line, unquoted directly
// after a list dash, and below the closing marker. Only the first is rewritten, which gives a meta
// count of 1. Alexander Berg is there to supply the roster word for the drifted Alex in the
// summary.
const char* kRenameMeta =
    "---\r\n"
    "meeting_id: m1\r\n"
    "speakers:\r\n"
    "  - id: spk_1\r\n"
    "    display_name: 'Speaker 1'   \r\n"
    "  - display_name: Speaker 1\r\n"
    "  - id: spk_2\r\n"
    "    display_name: \"Alexander Berg\"\r\n"
    "---\r\n"
    "display_name: Speaker 1\r\n";

const char* kRenameSummary = "Speaker 1 opened.\n- [ ] **Alex**: send the deck\n- [ ] Speaker 1: book the room\n";

// Takes the expected quoting from the YAML writer, so the tests do not fix a quoting style of
// their own. Trailing newlines are cut because the result is placed in the middle of a line,
// before its own CRLF.
std::string yaml_name(std::string_view name) {
  std::string s = yaml::display_name_to_string(name);
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// Puts back the starting contents of all five files, so loops can call it before each round
// whatever the last one left. Speaker 12 in the brief guards against matching a mere prefix, and
// Alex in the to-dos shows that drift found in the summary is applied there too.
void put_rename_meeting(const fsys::path& folder) {
  put(folder / "transcript.md", kRenameTranscript);
  put(folder / "meta.md", kRenameMeta);
  put(folder / "summary.md", kRenameSummary);
  put(folder / "todos.md", "---\nitems: []\n---\n- Speaker 1 will call Alex\n");
  put(folder / "folder_brief.md", "Speaker 1 leads; Speaker 12 listens.\r\n");
}

TEST_F(Rename, BulkModeRenamesEveryFileKeepingTheRest) {
  put_rename_meeting(folder);
  auto r = rename(R"({"meeting_id":"m1","from":"Speaker 1","to":"Bob #1","mode":"bulk"})");
  ASSERT_TRUE(r.ok) << r.json;
  // Three turns, and in the summary two names plus the drifted Alex.
  EXPECT_EQ(r.json, R"({"transcript":3,"summary":3,"meta":1})");
  const std::string t = slurp(folder / "transcript.md");
  EXPECT_NE(t.find("[00:00:01.250] **Bob #1**: Hello there <!-- spk_1 -->\r\n"), std::string::npos);
  EXPECT_NE(t.find("**speaker 1**: other case\n"), std::string::npos);
  EXPECT_TRUE(t.ends_with("[00:00:15] **Bob #1**: last"));
  // Only the front-matter display_name line with that value; its indent kept, trailing blanks dropped.
  const std::string quoted = yaml_name("Bob #1");
  // A "#" after a space starts a comment in a plain YAML scalar, so this name needs quotes.
  // Without this check the comparison below would also pass if the writer and the rename both left
  // it bare.
  EXPECT_NE(quoted, "Bob #1");
  EXPECT_EQ(slurp(folder / "meta.md"),
            "---\r\nmeeting_id: m1\r\nspeakers:\r\n  - id: spk_1\r\n    display_name: " + quoted + "\r\n"
            "  - display_name: Speaker 1\r\n  - id: spk_2\r\n    display_name: \"Alexander Berg\"\r\n---\r\n"
            "display_name: Speaker 1\r\n");
  EXPECT_EQ(slurp(folder / "summary.md"),
            "Bob #1 opened.\n- [ ] **Alexander**: send the deck\n- [ ] Bob #1: book the room\n");
  // The to-dos and the folder brief are rewritten as well, but the reply has no field for them, so
  // their contents are the only evidence of the change.
  EXPECT_NE(slurp(folder / "todos.md").find("- Bob #1 will call Alexander\n"), std::string::npos);
  EXPECT_EQ(slurp(folder / "folder_brief.md"), "Bob #1 leads; Speaker 12 listens.\r\n");
}

// Missing summary, to-do and brief files are no error: the summary count is simply 0. The call
// goes through the bridge, whose body is searched for the reply instead of being compared whole.
TEST_F(Rename, BulkModeWithoutSideFilesAndThroughTheBridge) {
  put(folder / "transcript.md", "[00:00:01] **Ann**: hi\n");
  put(folder / "meta.md", "---\nspeakers:\n  - id: spk_1\n    display_name: Ann\n---\n");
  auto [status, body] = bridge_call("rename_speaker", R"({"req":{"meeting_id":"m1","from":"Ann","to":"Eve","mode":"bulk"}})");
  EXPECT_EQ(status, 200);
  EXPECT_NE(body.find(R"({"transcript":1,"summary":0,"meta":1})"), std::string::npos) << body;
  EXPECT_EQ(slurp(folder / "transcript.md"), "[00:00:01] **Eve**: hi\n");
}

// meta.md comes last in the write order, so its front matter has to be examined before the first
// write; otherwise the other four files would already be changed when the error appeared. The two
// cases are a missing opening marker and a missing closing one.
TEST_F(Rename, BrokenMetaFailsBeforeAnyWrite) {
  for (const auto& [meta, error] : std::vector<std::pair<std::string, std::string>>{
           {"meeting_id: m1\ndisplay_name: Speaker 1\n", "meta.md: no frontmatter opener `---` found"},
           {"---\nspeakers:\n  - display_name: Speaker 1\n", "meta.md: frontmatter never closed"}}) {
    put_rename_meeting(folder);
    put(folder / "meta.md", meta);
    const auto before = snapshot();
    EXPECT_EQ(error_of("rename_speaker", R"({"req":{"meeting_id":"m1","from":"Speaker 1","to":"Bob","mode":"bulk"}})"),
              error);
    EXPECT_EQ(snapshot(), before);
  }
}

// Each file in turn is the one that cannot be written, so the rollback is tried with zero to four
// files already changed. Every round must end with the folder as it began.
TEST_F(Rename, FailedWriteRestoresEveryFileWritten) {
  const char* req = R"({"req":{"meeting_id":"m1","from":"Speaker 1","to":"Bob","mode":"bulk"}})";
  for (const char* failing : {"transcript.md", "summary.md", "todos.md", "folder_brief.md", "meta.md"}) {
    put_rename_meeting(folder);
    const auto before = snapshot();
    std::vector<std::string> written;
    // The hook runs before the write, so the list records attempts: the failing file appears in it
    // although nothing was written. Restores are let through, or the rollback would fail as well.
    sr::set_write_fault_for_testing([&](const fsys::path& p, bool restore) -> std::optional<std::string> {
      written.push_back((restore ? "restore " : "") + p.filename().string());
      if (!restore && p.filename() == failing) return "disk full";
      return std::nullopt;
    });
    // Dropping the three characters of ".md" gives the name used in the error, for example "write
    // folder_brief: disk full".
    std::string what = std::string(failing).substr(0, std::string(failing).size() - 3);
    EXPECT_EQ(error_of("rename_speaker", req), "write " + what + ": disk full");
    EXPECT_EQ(snapshot(), before) << failing;
    // Restores run first written first.
    if (std::string(failing) == "meta.md") {
      // Only a failure at meta.md has all four other files to restore, so this round shows the
      // full order. There is no restore entry for meta.md, since its own write never happened.
      EXPECT_EQ(written, (std::vector<std::string>{"transcript.md", "summary.md", "todos.md", "folder_brief.md", "meta.md",
                                                   "restore transcript.md", "restore summary.md", "restore todos.md",
                                                   "restore folder_brief.md"}));
    }
  }
}

TEST_F(Rename, FailedRestoreIsNamedAndAnEditMadeMeanwhileIsKept) {
  const char* req = R"({"req":{"meeting_id":"m1","from":"Speaker 1","to":"Bob","mode":"bulk"}})";
  put_rename_meeting(folder);
  auto before = snapshot();
  sr::set_write_fault_for_testing([&](const fsys::path& p, bool restore) -> std::optional<std::string> {
    if (!restore && p.filename() == "meta.md") return "disk full";
    if (restore && p.filename() == "summary.md") return "read-only";
    return std::nullopt;
  });
  // A failed restore does not stop the rollback: the to-dos and the brief come after the summary
  // and are still put back. The error keeps the original cause first and then adds the path that
  // was left changed.
  EXPECT_EQ(error_of("rename_speaker", req),
            "write meta: disk full; rollback incomplete: " + (folder / "summary.md").string());
  auto after = snapshot();
  EXPECT_NE(after["summary.md"], before["summary.md"]);
  after.erase("summary.md");
  before.erase("summary.md");
  EXPECT_EQ(after, before);

  // Another writer changes the transcript after the rename wrote it: the restore leaves it.
  put_rename_meeting(folder);
  // The hook plays the other writer: it edits the transcript just before the summary write, when
  // the rename has already written the transcript. No restore is made to fail here, so the path in
  // the error comes from the rollback finding text other than what the rename wrote.
  sr::set_write_fault_for_testing([&](const fsys::path& p, bool restore) -> std::optional<std::string> {
    if (!restore && p.filename() == "summary.md") {
      put(folder / "transcript.md", "edited meanwhile\n");
      return "disk full";
    }
    return std::nullopt;
  });
  EXPECT_EQ(error_of("rename_speaker", req),
            "write summary: disk full; rollback incomplete: " + (folder / "transcript.md").string());
  EXPECT_EQ(slurp(folder / "transcript.md"), "edited meanwhile\n");
}

TEST_F(Rename, LargeTranscriptBulkRename) {
  std::string big;
  for (int i = 0; i < 60000; ++i) big += "[00:00:01] **Ann**: a fairly ordinary line of talk, number " + std::to_string(i) + "\n";
  put(folder / "transcript.md", big);
  put(folder / "meta.md", "---\nspeakers:\n  - id: spk_1\n    display_name: Ann\n---\n");
  auto r = rename(R"({"meeting_id":"m1","from":"Ann","to":"Eve","mode":"bulk"})");
  ASSERT_TRUE(r.ok) << r.json;
  EXPECT_EQ(r.json, R"({"transcript":60000,"summary":0,"meta":1})");
  // Ann and Eve have the same length, so an unchanged size shows that no line was lost or doubled
  // without building a second large string.
  EXPECT_EQ(slurp(folder / "transcript.md").size(), big.size());
}

// A bulk rename of a finished meeting marks it for encoding again (the memory holds the old
// name); one still processing is left to the encode at its completion; a single-run relabel or a
// rename that changes nothing marks nothing.
TEST_F(Rename, BulkRenameOfAFinishedMeetingMarksItForEncodingAgain) {
  const fsys::path mark = folder / std::string(pipeline_queue::REENCODE_MARK);
  struct Case {
    std::string status, req;
    bool marked;
  };
  // Each of the first three cases lacks one condition for the mark: a finished status, a name that
  // occurs, bulk mode. The last one meets them all.
  const std::vector<Case> cases = {
      {"transcribing", R"({"meeting_id":"m1","from":"Ann","to":"Eve","mode":"bulk"})", false},
      {"complete", R"({"meeting_id":"m1","from":"Nobody","to":"Eve","mode":"bulk"})", false},
      {"complete", R"({"meeting_id":"m1","from":"Ann","to":"Eve","mode":"single","line_index":0,"line_count":1})", false},
      {"complete", R"({"meeting_id":"m1","from":"Ann","to":"Eve","mode":"bulk"})", true},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    // Removes the mark of an earlier case so that each result stands alone. The error code form
    // does not throw, and an absent file is the usual state here.
    fsys::remove(mark, ec);
    // Both files are written afresh each round because a successful case has already turned Ann
    // into Eve. Between rounds only the status in the front matter differs.
    put(folder / "transcript.md", "[00:00:01] **Ann**: hi\n");
    put(folder / "meta.md", "---\nmeeting_id: m1\ntitle: \"m1\"\ndate: 2026-12-14\nstart_time: \"10:00\"\nduration_seconds: 5\n"
                            "duration_human: \"5s\"\naudio_hash: \"\"\nspeakers:\n  - id: spk_1\n    display_name: Ann\n    color: \"#4A90D9\"\n"
                            "clusters: []\nstatus: " + c.status + "\nsource: imported\nprogress: 100\n---\n");
    auto r = rename(c.req);
    ASSERT_TRUE(r.ok) << r.json;
    EXPECT_EQ(fsys::exists(mark), c.marked) << c.status << " " << c.req;
  }
}

}  // namespace
