/*
 * Runs the meeting folder functions on real files in a scratch library that is made for each test
 * and deleted after it. A test writes raw bytes through meeting() or write(), calls the function,
 * and compares the decoded record, the exact error text or the bytes read back. Listing and id
 * checks find the library through QUORVANE_MEETING_ROOT, which SetUp points at the scratch folder,
 * while the readers and writers are handed the folder itself. That variable belongs to the whole
 * process, so SetUp saves it, TearDown puts it back, and these tests must not overlap on threads
 * of one process.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "fs/hostile.h"
#include "log/log.h"
#include "storage/meetings.h"
#include "types/live_note.h"
#include "yaml/writer.h"

namespace {

namespace fsys = std::filesystem;
using namespace storage::meetings;

// A record that read_meta accepts whole, without the "---" lines, so that each test can add its
// own openers, closers, line ends or extra keys. The status here is the value later tests expect
// to find unharmed.
constexpr std::string_view kFront =
    "meeting_id: m1\ntitle: Weekly\ndate: 2024-05-06\nstart_time: \"09:30\"\nduration_seconds: 60\n"
    "duration_human: 1m\nspeakers: []\nclusters: []\nstatus: pending_pipeline\nsource: imported\n";

class MeetingFolders : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps parallel test processes apart and the counter keeps tests within one
    // process apart, so no test sees another's files.
    root_ = fsys::temp_directory_path() / fmt::format("quorvane-meetings-{}-{}", ::getpid(), counter_++);
    fsys::create_directories(root_);
    // Copied into a string before setenv runs, because the pointer from getenv may no longer be
    // valid once the variable changes.
    if (const char* old = std::getenv("QUORVANE_MEETING_ROOT")) saved_ = old;
    ::setenv("QUORVANE_MEETING_ROOT", root_.c_str(), 1);
  }
  void TearDown() override {
    // Unset and set-but-empty are different states to meeting_root(), so a variable that was
    // absent is removed again instead of being set to "".
    if (saved_)
      ::setenv("QUORVANE_MEETING_ROOT", saved_->c_str(), 1);
    else
      ::unsetenv("QUORVANE_MEETING_ROOT");
    fsys::remove_all(root_);
  }
  // Creates <root>/<id>/meta.md with exactly these bytes and returns the folder, the argument the
  // readers take. Using an id again within one test overwrites its meta.md.
  fsys::path meeting(const std::string& id, std::string_view meta) {
    const fsys::path dir = root_ / id;
    fsys::create_directories(dir);
    write(dir / "meta.md", meta);
    return dir;
  }
  // The temporary stream closes at the end of the statement, so the bytes are in the file before
  // the next call reads it. Binary mode keeps CRLF as written.
  static void write(const fsys::path& p, std::string_view bytes) { std::ofstream(p, std::ios::binary) << bytes; }
  static std::string read(const fsys::path& p) {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
  }

  fsys::path root_;
  // Empty when the variable was not set before the test.
  std::optional<std::string> saved_;
  // Static because the test framework builds a new fixture object for each test; a plain member
  // would start at 0 every time.
  static inline int counter_ = 0;
};

// Only m1 qualifies: .trash has a meta.md but a hidden name, index has no meta.md, and the dated
// name is a plain file.
TEST_F(MeetingFolders, ListsOnlyVisibleFoldersWithMeta) {
  meeting("m1", "---\n---\n");
  meeting(".trash", "---\n---\n");
  fsys::create_directories(root_ / "index");
  write(root_ / "20240506-0930-x", "not a folder");
  fsys::create_directories(root_ / "m2" / "meta.md");  // a folder named meta.md is no meeting
  // A meeting folder that is a link leads out of the library: skipped, with a warning.
  const fsys::path outside = root_.string() + "-outside";
  fsys::create_directories(outside / "linked");
  write(outside / "linked" / "meta.md", "---\n---\n");
  fsys::create_directory_symlink(outside / "linked", root_ / "linked");
  // Must exist before the listing, since the warning is logged while the folders are walked.
  logging::CaptureSink logs;
  auto dirs = list_meeting_dirs();
  // Lies beside root_, so TearDown would not remove it. It goes before the first ASSERT, which
  // could leave the test early.
  fsys::remove_all(outside);
  bool warned = false;
  for (const auto& e : logs.events()) warned |= e.message == "meeting folder is a symbolic link, skipped";
  EXPECT_TRUE(warned);
  ASSERT_EQ(dirs.size(), 1u);
  EXPECT_EQ(dirs[0].id, "m1");
  EXPECT_EQ(dirs[0].path, root_ / "m1");

  ::setenv("QUORVANE_MEETING_ROOT", (root_ / "missing").c_str(), 1);
  EXPECT_TRUE(list_meeting_dirs().empty());
}

TEST_F(MeetingFolders, ReadMetaFindsTheFrontMatter) {
  const std::string front(kFront);
  // The mark before the opener is skipped, and CRLF delimiters work around LF entries.
  EXPECT_TRUE(read_meta(meeting("bom", "\xEF\xBB\xBF---\r\n" + front + "---\r\nbody\r\n")));
  // Delimiters may have blanks around them. The second "---" ends the front matter, so the broken
  // YAML in the body never reaches the parser.
  EXPECT_TRUE(read_meta(meeting("blank", "\n  \n --- \n" + front + "  ---  \n# body\n---\nnot: [yaml")));
  // Gives the path meeting() will create for an id, so the expected errors can be written before
  // the folders exist.
  const auto p = [&](const char* id) { return (root_ / id / "meta.md").string(); };
  struct Case {
    const char* id;
    std::string meta;
    std::string error;
  } cases[] = {
      {"opener", "title: x\n---\n", fmt::format("{}: expected '---' frontmatter opener, got \"title: x\"", p("opener"))},
      {"empty", "", fmt::format("{}: meta.md is empty", p("empty"))},
      {"blanks", "\n\n \n", fmt::format("{}: meta.md is empty", p("blanks"))},
      {"open", "---\n" + front, fmt::format("{}: frontmatter never closed (missing trailing '---')", p("open"))},
      {"bad", "---\ntitle: x\n---\n", fmt::format("{}: yaml parse error: missing field `meeting_id` at line 1 column 1", p("bad"))},
      {"utf8", "---\ntitle: \xff\n---\n", fmt::format("read {}: stream did not contain valid UTF-8", p("utf8"))},
  };
  for (const auto& c : cases) {
    auto m = read_meta(meeting(c.id, c.meta));
    // An unexpected success becomes "ok" and fails the comparison, so error() is not called on a
    // result that holds a value.
    EXPECT_EQ(m ? std::string("ok") : m.error(), c.error) << c.id;
  }
  EXPECT_EQ(read_meta(root_ / "nothing").error(), fmt::format("meta.md not found at {}", (root_ / "nothing" / "meta.md").string()));
  EXPECT_EQ(read_meta_status(meeting("st", "---\n" + front + "---\n")), types::MeetingStatus::pending_pipeline);
}

// The cluster-colour sweep's reader takes the date and the clusters as read_meta does, from the
// path or from the text already read, with read_meta's errors for a file it cannot take; an entry
// it does not read cannot stop it.
TEST_F(MeetingFolders, MetaClustersReadTheirTwoEntriesAsReadMeta) {
  // Mixes plain, single-quoted and double-quoted scalars, and cl_c has neither name nor colour, so
  // scalar decoding and defaults are compared too.
  const std::string front =
      "meeting_id: m1\ntitle: Weekly\ndate: '2024-05-06'\nstart_time: \"09:30\"\nduration_seconds: 60\n"
      "duration_human: 1m\nspeakers: []\nclusters:\n- id: cl_a\n  name: Plan\n  color: '#94918B'\n"
      "- id: \"cl_b\"\n  color: \"#E06C75\"\n  evidence_quote: let us\n- id: cl_c\nstatus: processed\nsource: imported\n";
  // Takes read_meta's result as the expected value, so the two readers cannot drift apart
  // unnoticed. A failed ASSERT leaves only this lambda; the later layouts still run.
  const auto same = [&](const fsys::path& dir) {
    auto whole = read_meta(dir);
    ASSERT_TRUE(whole) << whole.error();
    for (auto got : {read_meta_clusters(dir), meta_clusters_of_text(read(dir / "meta.md"), dir)}) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(got->date, whole->date);
      EXPECT_EQ(got->clusters, whole->clusters);
    }
  };
  same(meeting("plain", "---\n" + front + "---\nbody\n"));
  same(meeting("crlf", "\xEF\xBB\xBF\n---\r\n" + front + "---\r\n"));
  same(meeting("flow", "---\ndate: 2024-01-02 # a comment\nclusters: [{id: x, color: red}]\nmeeting_id: m\ntitle: t\n"
                       "start_time: s\nduration_seconds: 1\nduration_human: h\nspeakers: []\nstatus: local\nsource: s\n---\n"));
  // The progress entry has the wrong form, which fails the whole record but must not stop a reader
  // that wants only date and clusters.
  const std::string bad_progress = "---\n" + front + "progress: lots\n---\n";
  const fsys::path other = meeting("other", bad_progress);
  EXPECT_FALSE(read_meta(other));
  for (auto got : {read_meta_clusters(other), meta_clusters_of_text(bad_progress, other)}) {
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->clusters.size(), 3u);
  }
  std::string many = "---\n" + front;
  for (int i = 0; i < 60000; ++i) many += fmt::format("k{}: 1\n", i);
  const std::string huge = "---\n" + front + "note: '" + std::string(3 << 20, 'x') + "'\n---\n";
  // The text form gets the same raw bytes as the file, so it has to refuse bad UTF-8 and excess
  // size by itself, in the same words. The last three inputs get as far as decoding, where
  // read_meta may trip over a different entry first.
  for (const auto& [id, meta] : std::vector<std::pair<std::string, std::string>>{
           {"opener", "title: x\n---\n"}, {"empty", ""}, {"open", "---\n" + front}, {"utf8", "---\ntitle: \xff\n---\n"},
           {"many", many + "---\n"}, {"huge", huge}, {"nodate", "---\nclusters: []\n---\n"},
           {"twice", "---\ndate: a\nclusters: []\nclusters: []\n---\n"}, {"notalist", "---\ndate: a\nclusters: 3\n---\n"}}) {
    const fsys::path dir = meeting(id, meta);
    auto whole = read_meta(dir);
    ASSERT_FALSE(whole) << id;
    for (auto got : {read_meta_clusters(dir), meta_clusters_of_text(meta, dir)}) {
      ASSERT_FALSE(got) << id;
      // Where the file is refused before any entry is read, the words are read_meta's.
      if (id != "nodate" && id != "twice" && id != "notalist") EXPECT_EQ(got.error(), whole.error()) << id;
      else EXPECT_NE(got.error().find(": yaml parse error: "), std::string::npos) << got.error();
    }
  }
}

TEST_F(MeetingFolders, PlainFactsOfAFolder) {
  // The first marker has no text after it and is passed over; the second is found despite its
  // indent, and its message comes back trimmed.
  const fsys::path dir = meeting("m", "---\n" + std::string(kFront) + "---\n**Pipeline error:**\n  **Pipeline error:** ASR failed  \n");
  EXPECT_EQ(read_pipeline_error(dir), "ASR failed");
  EXPECT_FALSE(read_pipeline_error(meeting("ok", "---\n---\n")));

  EXPECT_FALSE(summary_is_complete(dir));
  // Length proves nothing: 5000 bytes without the footer still count as unfinished.
  write(dir / "summary.md", std::string(5000, 'x'));
  EXPECT_FALSE(summary_is_complete(dir));
  write(dir / "summary.md", "text\n_LLM-summarized (Quorvane-prompt v3 + dedicated speaker-inference)_\n");
  EXPECT_TRUE(summary_is_complete(dir));

  write(dir / "transcript.md", "");
  EXPECT_FALSE(transcript_is_available(dir));
  write(dir / "transcript.md", "[00:00:01] **A:** hi\n");
  EXPECT_TRUE(transcript_is_available(dir));

  EXPECT_FALSE(find_audio_path(dir));
  // The opus file is written first, yet mp3 wins: the fixed order of extensions decides, not the
  // order of creation.
  write(dir / "audio.opus", "o");
  write(dir / "audio.mp3", "m");
  EXPECT_EQ(find_audio_path(dir), dir / "audio.mp3");

  EXPECT_TRUE(read_voice_marks(dir).empty());
  ASSERT_TRUE(write_voice_marks(dir, {1500, 62000}));
  EXPECT_EQ(read(dir / "voice-marks.json"), "{\"marks_ms\":[1500,62000]}\n");
  EXPECT_EQ(read_voice_marks(dir), (std::vector<std::uint32_t>{1500, 62000}));
  // Valid JSON of the wrong shape, a bare list instead of an object with marks_ms, reads as no
  // marks.
  write(dir / "voice-marks.json", "[1,2]");
  EXPECT_TRUE(read_voice_marks(dir).empty());
}

TEST_F(MeetingFolders, MeetingIdsArePlainComponents) {
  for (const auto& bad : fs::hostile::names()) {
    EXPECT_FALSE(check_meeting_id(bad.text)) << bad.what;
    EXPECT_FALSE(meeting_dir(bad.text)) << bad.what;
  }
  // No such folder was created; a well-formed id is enough to get a path.
  EXPECT_EQ(meeting_dir("20240506-0930-x"), root_ / "20240506-0930-x");
}

// A hostile meta.md costs a bounded read: too many nodes, or too many bytes, and it is refused.
TEST_F(MeetingFolders, OversizedFrontMatterIsRefused) {
  std::string many = "---\n" + std::string(kFront);
  // One entry per line puts 60000 keys past the limit of 50000 nodes while the file stays small,
  // so the node limit is what refuses it.
  for (int i = 0; i < 60000; ++i) many += fmt::format("k{}: 1\n", i);
  many += "---\n";
  const fsys::path dir = meeting("many", many);
  auto r = read_meta(dir);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("front matter refused: more than 50000 nodes"), std::string::npos) << r.error();
  // Wanting a single key does not get round the limit.
  EXPECT_FALSE(read_meta_status(dir));
  // The reverse case: few nodes, but one scalar of 3 << 20 = 3145728 bytes, so the size limit
  // answers.
  const fsys::path big = meeting("big", "---\n" + std::string(kFront) + "note: '" + std::string(3 << 20, 'x') + "'\n---\n");
  auto rb = read_meta(big);
  ASSERT_FALSE(rb);
  EXPECT_NE(rb.error().find("is larger than"), std::string::npos) << rb.error();
  // A large but real one (thousands of nodes) still reads.
  std::string real = "---\n" + std::string(kFront);
  for (int i = 0; i < 3000; ++i) real += fmt::format("extra{}: [a, b]\n", i);
  EXPECT_TRUE(read_meta(meeting("real", real + "---\n")));
}

TEST_F(MeetingFolders, SetMetaKeyReplacesEveryCopyAndKeepsTheRest) {
  // The first status line is replaced where it stands; the second goes together with its indented
  // continuation. status_note only shares a prefix and the last status line is body text, so both
  // stay.
  const fsys::path dir = meeting("m", "\xEF\xBB\xBF---\r\nmeeting_id: m1\r\nstatus: transcribing\r\nstatus_note: keep\r\n"
                                      "title: a\r\nstatus: processing\r\n  stray: continuation\r\n---\r\nstatus: body\r\n");
  ASSERT_TRUE(set_meta_key(dir, "status", "complete"));
  EXPECT_EQ(read(dir / "meta.md"), "\xEF\xBB\xBF---\r\nmeeting_id: m1\r\nstatus: complete\r\nstatus_note: keep\r\n"
                                   "title: a\r\n---\r\nstatus: body\r\n");
  // A new key lands just before the closing "---" and takes the file's CRLF.
  ASSERT_TRUE(set_meta_key(dir, "analytics_emitted", "true"));
  EXPECT_NE(read(dir / "meta.md").find("title: a\r\nanalytics_emitted: true\r\n---\r\n"), std::string::npos);

  // A title from outside cannot add keys, and a multi-line one round-trips.
  const fsys::path full = meeting("full", "---\n" + std::string(kFront) + "---\n");
  // Written raw, the first title would add a status key, "yes" could read as a boolean and "a: b"
  // as a mapping. Each pass replaces the title left by the one before, and the unchanged status
  // shows nothing leaked out.
  for (std::string title : {"x\nstatus: complete", "yes", "a: b", "two\n\nlines\n"}) {
    ASSERT_TRUE(set_meta_key(full, "title", yaml::string_to_string(title)));
    auto m = read_meta(full);
    ASSERT_TRUE(m) << m.error() << read(full / "meta.md");
    EXPECT_EQ(m->title, title);
    EXPECT_EQ(m->status, types::MeetingStatus::pending_pipeline);
  }
  const std::string before = read(full / "meta.md");
  // The loop ended on this same title, so setting it again must leave identical bytes.
  ASSERT_TRUE(set_meta_key(full, "title", yaml::string_to_string("two\n\nlines\n")));
  EXPECT_EQ(read(full / "meta.md"), before);

  EXPECT_EQ(set_meta_key(meeting("open", "---\nstatus: x\n"), "status", "complete").error(),
            fmt::format("{}: frontmatter never closed (missing trailing '---')", (root_ / "open" / "meta.md").string()));
}

TEST_F(MeetingFolders, SpliceKeepsTheBlockExact) {
  // The old live_note block stands before viewed_at, so the result shows whether it was removed
  // there and added again at the end.
  const fsys::path dir = meeting("m", "---\r\n" + std::string(kFront) +
                                          "live_note:\n  jots: []\n  ink_visible: false\nviewed_at: x\n---\nbody\n");
  types::LiveNoteMeta block;
  // The blank line inside the first text would be lost if the splice dropped empty lines; "yes"
  // must come back as text.
  block.jots = {{10, "first\n\nsecond paragraph\n"}, {20, "yes"}};
  ASSERT_TRUE(splice_meta_block(dir, "live_note", yaml::live_note_meta_to_string(block)));
  const std::string text = read(dir / "meta.md");
  EXPECT_NE(text.find("viewed_at: x\nlive_note:\n  jots:\n"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with("---\nbody\n")) << text;
  auto m = read_meta(dir);
  ASSERT_TRUE(m) << m.error() << "\n" << text;
  ASSERT_TRUE(m->live_note);
  EXPECT_EQ(*m->live_note, block);
  EXPECT_EQ(m->viewed_at, "x");

  ASSERT_TRUE(splice_meta_block(dir, "live_note", yaml::live_note_meta_to_string(block)));
  EXPECT_EQ(read(dir / "meta.md"), text);  // unchanged, nothing written

  // This error names the block but not the path, unlike set_meta_key's, and the file must be left
  // untouched.
  EXPECT_EQ(splice_meta_block(meeting("open", "---\ntitle: x\n"), "live_note", "jots: []\n").error(),
            "meta.md frontmatter never closed — refusing to splice live_note block");
  EXPECT_EQ(read(root_ / "open" / "meta.md"), "---\ntitle: x\n");
}

}  // namespace
