// The line edits of meta.md: owned keys replaced or added, blocks replaced whole, every other
// byte kept, and the error line put in and taken out of the body.
#include <gtest/gtest.h>

#include "front_matter.h"

namespace {

using mordane::front_matter_entry;
using mordane::with_front_matter_entries;
using mordane::with_pipeline_error;

// The text sets traps for a loose key search: "status_note" starts like "status" and stands before
// it, and the body has a "status:" line after the closing fence. "clusters" and "title" run over
// several indented lines, so replacing only their key line would leave the old ones behind.
const std::string kMeta =
    "---\nmeeting_id: m\nstatus_note: keep\nstatus: pending_pipeline\nspeakers: []\nclusters:\n  - id: cl_unsorted\n"
    "    name: unsorted\ntitle: |\n  two\n  lines\n---\n\n# m\n\nstatus: not front matter\n";

// Each case compares the whole file, so a stray change to an unowned line fails too. Between them
// the cases turn a one-line value into a block, shrink blocks to one line, and add "asr_rtf",
// which kMeta lacks, just before the closing fence.
TEST(FrontMatter, EntriesAreReplacedInPlaceOrAddedAtTheEnd) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> entries;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{{"status", "status: complete\n"}},
       "---\nmeeting_id: m\nstatus_note: keep\nstatus: complete\nspeakers: []\nclusters:\n  - id: cl_unsorted\n"
       "    name: unsorted\ntitle: |\n  two\n  lines\n---\n\n# m\n\nstatus: not front matter\n"},
      {{{"speakers", "speakers:\n  - id: spk_0\n    display_name: Speaker 1\n"}, {"clusters", "clusters: []\n"}},
       "---\nmeeting_id: m\nstatus_note: keep\nstatus: pending_pipeline\nspeakers:\n  - id: spk_0\n    display_name: "
       "Speaker 1\nclusters: []\ntitle: |\n  two\n  lines\n---\n\n# m\n\nstatus: not front matter\n"},
      {{{"title", "title: \"one\"\n"}, {"asr_rtf", "asr_rtf: 0.2\n"}},
       "---\nmeeting_id: m\nstatus_note: keep\nstatus: pending_pipeline\nspeakers: []\nclusters:\n  - id: cl_unsorted\n"
       "    name: unsorted\ntitle: \"one\"\nasr_rtf: 0.2\n---\n\n# m\n\nstatus: not front matter\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(with_front_matter_entries(kMeta, c.entries).value(), c.expected);
  // The entry ends where the unindented "title:" begins, and its last line feed belongs to it, so
  // it can be passed back as a replacement as it is.
  EXPECT_EQ(front_matter_entry(kMeta, "clusters"), "clusters:\n  - id: cl_unsorted\n    name: unsorted\n");
  EXPECT_EQ(front_matter_entry(kMeta, "status"), "status: pending_pipeline\n");
  EXPECT_EQ(front_matter_entry(kMeta, "missing"), std::nullopt);
  EXPECT_FALSE(with_front_matter_entries("no front matter\n", {{"status", "status: x\n"}}));
  // The key is there to replace, but without a closing fence the front matter has no known end, so
  // the edit is refused.
  EXPECT_FALSE(with_front_matter_entries("---\nstatus: open\n", {{"status", "status: x\n"}}));
}

TEST(FrontMatter, TheErrorLineComesAndGoes) {
  // The line feed in the message must become a space: removal works on the marked line, and a
  // second line would stay in the body.
  const std::string failed = with_pipeline_error(kMeta, "S0: audio\nunreadable");
  EXPECT_EQ(failed, kMeta + "\n**Pipeline error:** S0: audio unreadable\n");
  EXPECT_EQ(with_pipeline_error(failed, "again"), kMeta + "\n**Pipeline error:** again\n");
  // The blank line put in before the error goes with it, so adding and removing gives back the
  // same bytes.
  EXPECT_EQ(with_pipeline_error(failed, std::nullopt), kMeta);
  // A line of that form inside the front matter is the meeting's own.
  const std::string own = "---\nnote: |\n  **Pipeline error:** quoted\n---\nbody\n";
  EXPECT_EQ(with_pipeline_error(own, std::nullopt), own);
}

TEST(FrontMatter, TheBodyTellsTheStateTheRunReached) {
  const std::string queued =
      "---\nstatus: pending_pipeline\n---\n\n# standup\n\n_Pipeline pending. Imported from `/a.wav` \u2014 mordane will "
      "process in the background and rewrite this file when complete._\n\nmy own _Pipeline notes_\n";
  const std::string head = "---\nstatus: pending_pipeline\n---\n\n# standup\n\n";
  const std::string tail = "\n\nmy own _Pipeline notes_\n";
  // The "transcribing" status is quoted in the line itself, while "complete" and "failed" get
  // sentences of their own.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"transcribing", "_Pipeline running: transcribing._"},
      {"complete", "_Pipeline complete: the transcript, summary and to-dos are in this folder._"},
      {"failed", "_Pipeline failed: the error is below._"},
  };
  // The front matter in `head` still says pending_pipeline afterwards: this function rewrites the
  // body only, and edit_meta changes the key as well.
  for (const auto& [status, line] : cases)
    EXPECT_EQ(mordane::with_pipeline_state(queued, status), head + line + tail) << status;
  // Run after run, the one line follows; a body without it, or a front matter line, is left alone.
  EXPECT_EQ(mordane::with_pipeline_state(mordane::with_pipeline_state(queued, "failed"), "complete"),
            head + "_Pipeline complete: the transcript, summary and to-dos are in this folder._" + tail);
  const std::string own = "---\nnote: _Pipeline pending._\n---\n\nbody\n";
  EXPECT_EQ(mordane::with_pipeline_state(own, "complete"), own);
}

}  // namespace
