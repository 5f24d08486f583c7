/*
 * Exercises the whisper store against real files in a temporary directory, which the fixture makes
 * the whisper root through the environment variable. The rendering tests compare the whole text of
 * meta.md. The reading tests write small front matter bodies and check either the resulting fields
 * or the error text. The remaining tests cover the folder listing and the conversions to summary
 * and full record.
 */
#include "storage/whispers.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <fstream>

#include "log/log.h"

namespace storage::whispers {
namespace {

namespace fsys = std::filesystem;

class WhisperStore : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so the template has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/whispers-test-XXXXXX";
    root_ = mkdtemp(tmpl);
    // whisper_root reads the variable on each call, so setting it here is enough to redirect the
    // store.
    setenv("QUORVANE_WHISPER_ROOT", root_.c_str(), 1);
  }
  void TearDown() override {
    // The environment belongs to the whole process, so the setting is withdrawn before a later
    // test can pick up a deleted root.
    unsetenv("QUORVANE_WHISPER_ROOT");
    fsys::remove_all(root_);
  }
  fsys::path folder(const std::string& id) {
    auto p = root_ / id;
    fsys::create_directories(p);
    return p;
  }
  fsys::path with_meta(const std::string& id, const std::string& body) {
    auto p = folder(id);
    // Binary mode writes the bytes as given, which the cases with CRLF and invalid UTF-8 depend
    // on.
    std::ofstream(p / "meta.md", std::ios::binary) << body;
    return p;
  }
  fsys::path root_;
};

WhisperMeta full_meta() {
  WhisperMeta m;
  m.whisper_id = "w-20250301-101500";
  m.date = "2025-03-01";
  m.start_time = "10:15:00";
  m.duration_seconds = 42;
  m.status = WhisperStatus::ready;
  m.source = "tovrin_k7";
  m.transcript = "Buy milk";
  m.todos = {"call \"Bob\"", "back\\slash"};
  m.labels = {"l1", "say \"hi\""};
  m.combined_into = "w-other";
  return m;
}

// Status and source come from the struct's defaults. The missing transcript still gets its line,
// as an empty string, while labels and combined_into get none.
TEST_F(WhisperStore, RendersTheMinimalRecordInTenLines) {
  WhisperMeta m;
  m.whisper_id = "w1";
  m.date = "2025-03-01";
  m.start_time = "10:15:00";
  m.duration_seconds = 7;
  EXPECT_EQ(render_meta(m),
            "---\n"
            "whisper_id: w1\n"
            "date: 2025-03-01\n"
            "start_time: \"10:15:00\"\n"
            "duration_seconds: 7\n"
            "status: importing\n"
            "source: tovrin_k7\n"
            "transcript: \"\"\n"
            "todos: []\n"
            "---\n");
}

// The line feed in the transcript turns into a blank, quotes are escaped, and combined_into comes
// before labels whatever order the fields were set in.
TEST_F(WhisperStore, RendersListsLabelsAndCombinedInto) {
  auto m = full_meta();
  m.transcript = "line one\nline \"two\"";
  m.todos = {"a \"b\"", "c"};
  EXPECT_EQ(render_meta(m),
            "---\n"
            "whisper_id: w-20250301-101500\n"
            "date: 2025-03-01\n"
            "start_time: \"10:15:00\"\n"
            "duration_seconds: 42\n"
            "status: ready\n"
            "source: tovrin_k7\n"
            "transcript: \"line one line \\\"two\\\"\"\n"
            "todos: \n"
            "  - \"a \\\"b\\\"\"\n"
            "  - \"c\"\n"
            "combined_into: w-other\n"
            "labels: [\"l1\", \"say \\\"hi\\\"\"]\n"
            "---\n");
}

TEST_F(WhisperStore, WriteThenReadGivesTheRecordBack) {
  auto m = full_meta();
  // Holds a bare line feed and a CRLF. Only the line feeds turn into blanks; the carriage return
  // is escaped and comes back, which leaves "\r third" at the end.
  m.transcript = "first\nsecond \"quoted\" back\\slash\r\nthird";
  auto dir = folder(m.whisper_id);
  ASSERT_TRUE(write_meta(dir, m).has_value());
  auto back = read_meta(dir);
  ASSERT_TRUE(back.has_value()) << back.error();
  auto expected = m;
  expected.transcript = "first second \"quoted\" back\\slash\r third";  // line feeds became blanks
  EXPECT_EQ(*back, expected);
}

TEST_F(WhisperStore, WriteIntoAMissingFolderFails) {
  auto missing = root_ / "nope";
  auto r = write_meta(missing, full_meta());
  ASSERT_FALSE(r.has_value());
  // Only the prefix is compared, because the rest of the message comes from the failed write.
  EXPECT_TRUE(r.error().starts_with("write_meta " + missing.string() + ": ")) << r.error();
}

TEST_F(WhisperStore, ReadsFieldsByTheirLenientRules) {
  struct Case {
    const char* yaml;
    // A plain function pointer is enough here, since lambdas that capture nothing convert to one.
    void (*check)(const WhisperMeta&);
  };
  const Case cases[] = {
      {"whisper_id: a\n",
       [](const WhisperMeta& m) {
         // With only the id given, every other field must fall back to its default without an
         // error.
         EXPECT_EQ(m.status, WhisperStatus::importing);
         EXPECT_EQ(m.source, "tovrin_k7");
         EXPECT_EQ(m.date, "");
         EXPECT_EQ(m.duration_seconds, 0u);
         EXPECT_FALSE(m.transcript);
         EXPECT_TRUE(m.todos.empty());
       }},
      {"whisper_id: a\nstatus: bogus\n", [](const WhisperMeta& m) { EXPECT_EQ(m.status, WhisperStatus::failed); }},
      {"whisper_id: a\nstatus: 3\n", [](const WhisperMeta& m) { EXPECT_EQ(m.status, WhisperStatus::importing); }},
      {"whisper_id: a\nstatus: transcribing\n",
       [](const WhisperMeta& m) { EXPECT_EQ(m.status, WhisperStatus::transcribing); }},
      {"whisper_id: a\nduration_seconds: -5\n", [](const WhisperMeta& m) { EXPECT_EQ(m.duration_seconds, 0u); }},
      {"whisper_id: a\nduration_seconds: 12.5\n", [](const WhisperMeta& m) { EXPECT_EQ(m.duration_seconds, 0u); }},
      {"whisper_id: a\nduration_seconds: \"9\"\n", [](const WhisperMeta& m) { EXPECT_EQ(m.duration_seconds, 0u); }},
      {"whisper_id: a\nduration_seconds: 4294967301\n",
       [](const WhisperMeta& m) { EXPECT_EQ(m.duration_seconds, 5u); }},
      {"whisper_id: a\ntodos: [1, \"x\", \"y\"]\n",
       [](const WhisperMeta& m) { EXPECT_EQ(m.todos, (std::vector<std::string>{"x", "y"})); }},
      {"whisper_id: a\ntodos: nope\nlabels:\n  - !tag l1\n",
       [](const WhisperMeta& m) {
         // A plain word where a list belongs gives an empty list and does not make the file
         // unreadable.
         EXPECT_TRUE(m.todos.empty());
         // The tag on the item is looked through, so it still counts as a string.
         EXPECT_EQ(m.labels, std::vector<std::string>{"l1"});
       }},
      {"whisper_id: a\ntranscript: \"\"\ncombined_into: \"\"\n",
       [](const WhisperMeta& m) {
         // Empty strings in the file read back as no value, not as present but empty.
         EXPECT_FALSE(m.transcript);
         EXPECT_FALSE(m.combined_into);
       }},
      {"whisper_id: !custom a\ndate: 2025-03-01\nsource: 12\nunknown: 1\n",
       [](const WhisperMeta& m) {
         // The id carries a custom tag and must still be found as a string. The unknown key in the
         // same input is ignored.
         EXPECT_EQ(m.whisper_id, "a");
         EXPECT_EQ(m.date, "2025-03-01");
         // A number is not accepted as a source, so the default stands.
         EXPECT_EQ(m.source, "tovrin_k7");
       }},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    // Each case gets a folder of its own, c0, c1 and so on, and its lines are wrapped in the two
    // delimiters here.
    auto dir = with_meta("c" + std::to_string(i++), std::string("---\n") + c.yaml + "---\n");
    auto m = read_meta(dir);
    ASSERT_TRUE(m.has_value()) << m.error();
    c.check(*m);
  }
}

TEST_F(WhisperStore, FrontMatterDelimitersAndErrors) {
  // All the failing bodies are written to the same folder, each replacing the one before, so the
  // expected path can be built once.
  const std::string path_of_b = (root_ / "b" / "meta.md").string();
  // Text before the opener is ignored, CRLF and padded delimiters are accepted.
  auto ok = read_meta(with_meta("a", "junk line\r\n  ---  \r\nwhisper_id: a\r\n---\r\n"));
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_EQ(ok->whisper_id, "a");

  struct Case {
    std::string body;
    std::string error;
  };
  // In the second and third bodies the front matter is never opened or never closed: with no
  // delimiter nothing starts, and a single `---` after the id line counts as the opener. Nothing
  // between two delimiters is not a mapping, and an unquoted 12 is a number, so the id counts as
  // missing.
  const Case cases[] = {
      {"---\nwhisper_id: b\n", path_of_b + ": frontmatter never closed"},
      {"whisper_id: b\n", path_of_b + ": frontmatter never closed"},
      {"\xEF\xBB\xBFwhisper_id: b\n---\n", path_of_b + ": frontmatter never closed"},
      {"---\n- a\n- b\n---\n", path_of_b + ": yaml parse: not a mapping"},
      {"---\n---\n", path_of_b + ": yaml parse: not a mapping"},
      {"---\nwhisper_id: 12\n---\n", path_of_b + ": yaml parse: missing whisper_id"},
      {"---\ndate: x\n---\n", path_of_b + ": yaml parse: missing whisper_id"},
      {"---\nbad\xFF\n---\n", "open " + path_of_b + ": stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = read_meta(with_meta("b", c.body));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.error);
  }
  auto bad_yaml = read_meta(with_meta("b", "---\nwhisper_id: [unclosed\n---\n"));
  ASSERT_FALSE(bad_yaml.has_value());
  // The first "yaml: " marks an error from the parser itself, as opposed to a wrong shape; the
  // parser's own wording is not pinned down.
  EXPECT_TRUE(bad_yaml.error().starts_with(path_of_b + ": yaml parse: yaml: ")) << bad_yaml.error();

  auto missing = read_meta(folder("empty"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "meta.md not found: " + (root_ / "empty" / "meta.md").string());
}

TEST_F(WhisperStore, ListsFoldersHoldingAMetaFile) {
  with_meta("w1", "---\nwhisper_id: w1\n---\n");
  with_meta(".hidden", "---\nwhisper_id: h\n---\n");
  folder("no-meta");
  // A directory named meta.md must not count, because the listing asks for a regular file.
  fsys::create_directories(root_ / "meta-is-dir" / "meta.md");
  std::ofstream(root_ / "plain-file") << "x";
  // A link to a whisper folder is followed and listed under the link's own name, so w1 appears
  // twice under two names.
  fsys::create_directory_symlink(root_ / "w1", root_ / "linked");

  auto dirs = list_whisper_dirs();
  std::vector<std::string> names;
  for (const auto& d : dirs) names.push_back(d.filename().string());
  // Directory order is unspecified, so the names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".hidden", "linked", "w1"}));
}

TEST_F(WhisperStore, AnUnreadableRootListsNothing) {
  // Points the root at a folder that was never created; TearDown removes the variable again.
  setenv("QUORVANE_WHISPER_ROOT", (root_ / "missing").c_str(), 1);
  // The message is logged at debug level, so the filter has to let that through before the listing
  // runs.
  logging::set_filter("debug");
  logging::CaptureSink logs;
  EXPECT_TRUE(list_whisper_dirs().empty());
  EXPECT_TRUE(logs.contains("whisper_root not readable"));
  // The filter is shared by the process, so the default is put back for the tests that follow.
  logging::set_filter(logging::default_filter);
}

TEST_F(WhisperStore, SummaryPreviewIsTrimmedAndCutAtACharacterBoundary) {
  WhisperMeta m = full_meta();
  // U+3000 is the ideographic space, so trimming has to know Unicode white space and not just
  // ASCII blanks.
  m.transcript = "  \n hello \u3000";
  auto s = meta_to_summary(m);
  EXPECT_EQ(s.id, m.whisper_id);
  EXPECT_EQ(s.transcript_preview, "hello");
  EXPECT_EQ(s.todo_count, 2u);
  EXPECT_EQ(s.labels, m.labels);
  EXPECT_EQ(s.combined_into, "w-other");

  // White space alone gives no preview, the same as a transcript that is absent.
  m.transcript = " \t\n ";
  EXPECT_FALSE(meta_to_summary(m).transcript_preview);
  m.transcript.reset();
  EXPECT_FALSE(meta_to_summary(m).transcript_preview);

  m.transcript = std::string(300, 'a');
  EXPECT_EQ(meta_to_summary(m).transcript_preview, std::string(240, 'a') + "\u2026");
  // Exactly 240 bytes still fit, so nothing is cut and no ellipsis is added.
  m.transcript = std::string(240, 'a');
  EXPECT_EQ(meta_to_summary(m).transcript_preview, std::string(240, 'a'));

  // "é" is two bytes; byte 240 is its second byte, so the cut falls before it.
  m.transcript = std::string(239, 'a') + "\u00e9" + "tail";
  EXPECT_EQ(meta_to_summary(m).transcript_preview, std::string(239, 'a') + "\u2026");
}

TEST_F(WhisperStore, RecordCarriesTheAudioPathAndDropsCombinedInto) {
  auto m = full_meta();
  auto r = meta_to_whisper(m, root_ / "w1");
  EXPECT_EQ(r.whisper_id, m.whisper_id);
  EXPECT_EQ(r.todos, m.todos);
  EXPECT_EQ(r.source, "tovrin_k7");
  EXPECT_EQ(r.audio_path, (root_ / "w1" / "audio.mp3").string());

  // Byte 0xFF cannot occur in UTF-8. It becomes the three bytes of U+FFFD, and the text after it
  // is kept.
  auto odd = meta_to_whisper(m, fsys::path("/tmp/bad\xFFname"));
  EXPECT_EQ(odd.audio_path, "/tmp/bad\xEF\xBF\xBDname/audio.mp3");
}

}  // namespace
}  // namespace storage::whispers
