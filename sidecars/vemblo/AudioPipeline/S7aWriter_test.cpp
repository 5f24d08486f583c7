/*
 * Checks the meeting file writer at two levels. The builder tests compare against exact expected
 * strings, so a changed space, quote or line order in either file shows up. The write tests run in
 * a real temporary folder and look at what is left on disk afterwards. Their failure cases lean on
 * the order inside write: names are checked first, then the folder is made, then the transcript is
 * written before meta.md. That is why they check the untouched files as well as the returned
 * error.
 */
#include "S7aWriter.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "fs/fs.h"
#include "test_support.h"

namespace AudioPipeline {
namespace {

using rastik::testing::TempDir;

// An unreadable file gives the text "<missing>", so a comparison fails with a readable difference
// instead of stopping the test.
std::string slurp(const std::filesystem::path& p) { return fs::read_file(p).value_or("<missing>"); }

TEST(S7aWriter, TranscriptLinesTimeStampsAndNames) {
  // With no segments the heading and its blank line still come out, so the file is never empty.
  EXPECT_EQ(S7aWriter::buildTranscriptMarkdown({}, {}), "# Transcript\n\n");
  const std::vector<SpeakerDisplayEntry> display = {{"SPEAKER_00", "Speaker 1", "spk_0", "#4A90D9"}};
  // Times are in milliseconds. 3725900 is 3725 whole seconds, shown as 01:02:05 with the 900 ms
  // dropped; -500 is held at 00:00:00; 360000000 is exactly 100 hours, and the hour field grows to
  // three digits. The speakers cover the three naming paths: a display name, no speaker at all,
  // and an id without a display entry, which is printed as it stands.
  const std::vector<ReconciledSegment> segs = {
      {3725900, 3727000, "SPEAKER_00", "Hello there."},
      {-500, 0, std::nullopt, "before"},
      {360000000, 360001000, "SPEAKER_07", "late\nline"},
  };
  EXPECT_EQ(S7aWriter::buildTranscriptMarkdown(segs, display),
            "# Transcript\n\n"
            "[01:02:05] **Speaker 1**: Hello there.\n"
            "[00:00:00] **Unknown**: before\n"
            "[100:00:00] **SPEAKER_07**: late\nline\n");
}

TEST(S7aWriter, MetaIsExactWithSortedSpeakersAndEscapedFileName) {
  // The entries are deliberately out of order. The expected result puts spk_2 before spk_10, which
  // a plain text sort would reverse, and spk_x, which has no number, ahead of both.
  const std::vector<SpeakerDisplayEntry> display = {{"SPEAKER_10", "Speaker 11", "spk_10", "#E74C3C"},
                                                    {"SPEAKER_02", "Speaker 3", "spk_2", "#2ECC71"},
                                                    {"SPEAKER_99", "Speaker X", "spk_x", "#4A90D9"}};
  // 95 seconds are 1.58 minutes, shown as ~1.6. In the quoted file name both the slash and the
  // double quotes get a backslash.
  EXPECT_EQ(S7aWriter::buildMetaMarkdown("m-1", "rec/a \"b\".wav", display, 95, "1.2", "2026-12-17", "09:05"),
            "---\n"
            "meeting_id: m-1\n"
            "title: \"(pending)\"\n"
            "date: 2026-12-17\n"
            "start_time: \"09:05\"\n"
            "duration_seconds: 95\n"
            "duration_human: \"~1.6 min\"\n"
            "source_filename: \"rec\\/a \\\"b\\\".wav\"\n"
            "speakers:\n"
            "  - id: spk_x\n    display_name: Speaker X\n    color: \"#4A90D9\"\n"
            "  - id: spk_2\n    display_name: Speaker 3\n    color: \"#2ECC71\"\n"
            "  - id: spk_10\n    display_name: Speaker 11\n    color: \"#E74C3C\"\n"
            "clusters:\n  - id: unsorted\n    name: Unsorted\n    color: \"#B0B0B0\"\n"
            "status: pending_summary\n"
            "source: iphone-pipeline-1.2\n"
            "progress: 50\n"
            "---\n# (pending)\n\n"
            "Pipeline: pyannote-3.1 CoreML + Parakeet-0.6B-v3. Summary pending REQ-051 LLM wiring.\n");
  // 2.5 sits halfway on purpose: it must round up to 3, where rounding to even would give 2. As
  // minutes it is 0.04, hence ~0.0.
  const std::string empty = S7aWriter::buildMetaMarkdown("m", "a.wav", {}, 2.5, "1", "2026-01-01", "00:00");
  EXPECT_NE(empty.find("duration_seconds: 3\nduration_human: \"~0.0 min\"\n"), std::string::npos);
  // An empty speaker list is written as [], because a bare key would read as null in YAML rather
  // than as a list.
  EXPECT_NE(empty.find("speakers:\n  []\nclusters:\n"), std::string::npos);
  // A name that YAML would read as a key or another type is quoted.
  const std::string quoted = S7aWriter::buildMetaMarkdown(
      "m", "a.wav", {{"SPEAKER_00", "Ann: boss", "spk_0", "#4A90D9"}, {"SPEAKER_01", "yes", "spk_1", "#E67E22"}}, 60,
      "1", "2026-01-01", "00:00");
  EXPECT_NE(quoted.find("display_name: \"Ann: boss\"\n"), std::string::npos);
  EXPECT_NE(quoted.find("display_name: \"yes\"\n"), std::string::npos);
}

TEST(S7aWriter, WritesBothFilesAtomicallyAndCreatesParents) {
  TempDir dir;
  const auto folder = dir.path() / "a" / "b" / "meeting";
  std::filesystem::create_directories(folder);
  // Both a stale temporary file and an old meta.md are in place, so write has to replace the two
  // of them without complaint.
  fs::atomic_write(folder / "meta.md.tmp", "leftover from an earlier failure");
  fs::atomic_write(folder / "meta.md", "old");
  S7aWriter w;
  ASSERT_TRUE(w.write("m-1", "a.wav", {{0, 1000, "SPEAKER_00", "Hi"}},
                      {{"SPEAKER_00", "Speaker 1", "spk_0", "#4A90D9"}}, 60, "1", folder));
  EXPECT_EQ(slurp(folder / "transcript.md"), "# Transcript\n\n[00:00:00] **Speaker 1**: Hi\n");
  const std::string meta = slurp(folder / "meta.md");
  EXPECT_TRUE(meta.starts_with("---\nmeeting_id: m-1\n")) << meta;
  // Once the rename has happened, neither temporary name may remain.
  EXPECT_FALSE(std::filesystem::exists(folder / "meta.md.tmp"));
  EXPECT_FALSE(std::filesystem::exists(folder / "transcript.md.tmp"));

  // Neither x nor y exists yet, so this call has to create two folder levels itself.
  const auto fresh = dir.path() / "x" / "y";
  ASSERT_TRUE(w.write("m-2", "b.wav", {}, {}, 10, "1", fresh));
  EXPECT_TRUE(std::filesystem::exists(fresh / "meta.md"));
}

TEST(S7aWriter, ReadOnlyFolderFailsOnTheTranscriptAndWritesNothing) {
  // Root ignores permission bits, so the write would succeed and the test would prove nothing.
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
  TempDir dir;
  const auto folder = dir.path() / "ro";
  std::filesystem::create_directories(folder);
  ::chmod(folder.c_str(), 0555);
  S7aWriter w;
  auto r = w.write("m", "a.wav", {}, {}, 10, "1", folder);
  ::chmod(folder.c_str(), 0755);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, S7aWriteError::Case::writeFailed);
  // The error names the .tmp path, since that is the file being opened when the folder refuses it.
  EXPECT_EQ(r.error().text(),
            "S7a: write failed for " + (folder / "transcript.md.tmp").string() + ": Permission denied");
  EXPECT_TRUE(std::filesystem::is_empty(folder));
}

TEST(S7aWriter, UnwritableTemporaryFileFailsBeforeMetaIsTouched) {
  TempDir dir;
  const auto folder = dir.path() / "m";
  std::filesystem::create_directories(folder / "transcript.md.tmp");  // not openable for writing, even by root
  fs::atomic_write(folder / "meta.md", "old");
  S7aWriter w;
  auto r = w.write("m", "a.wav", {}, {}, 10, "1", folder);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "S7a: write failed for " + (folder / "transcript.md.tmp").string() + ": Is a directory");
  // The transcript goes first, so its failure must leave the previous meta.md as it was.
  EXPECT_EQ(slurp(folder / "meta.md"), "old");
  EXPECT_FALSE(std::filesystem::exists(folder / "transcript.md"));
}

TEST(S7aWriter, RefusesControlCharactersInNames) {
  TempDir dir;
  S7aWriter w;
  // Unrefused, the newline would put "status: done" on a line of its own among the meta.md fields.
  auto bad = w.write("m", "a.wav\nstatus: done", {}, {}, 10, "1", dir.path() / "m");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, S7aWriteError::Case::invalidName);
  auto badSpeaker = w.write("m", "a.wav", {}, {{"SPEAKER_00", "Ann\nstatus: x", "spk_0", "#4A90D9"}}, 10, "1",
                            dir.path() / "m");
  ASSERT_FALSE(badSpeaker);
  // The folder itself must be absent too, which shows that names are checked before it is created.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "m"));
}

}  // namespace
}  // namespace AudioPipeline
