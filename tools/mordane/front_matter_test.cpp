// The line edits of meta.md: owned keys replaced or added, blocks replaced whole, every other
// byte kept, and the error line put in and taken out of the body.
#include <gtest/gtest.h>

#include "front_matter.h"

namespace {

using mordane::front_matter_entry;
using mordane::with_front_matter_entries;
using mordane::with_pipeline_error;

// The text holds near misses on purpose: `status_note` begins with the same letters as `status`,
// `clusters` and `title` run over indented lines, and the body has its own `status:` line after
// the closing `---`.
const std::string kMeta =
    "---\nmeeting_id: m\nstatus_note: keep\nstatus: pending_pipeline\nspeakers: []\nclusters:\n  - id: cl_unsorted\n"
    "    name: unsorted\ntitle: |\n  two\n  lines\n---\n\n# m\n\nstatus: not front matter\n";

TEST(FrontMatter, EntriesAreReplacedInPlaceOrAddedAtTheEnd) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> entries;
    std::string expected;
  };
  // The first case changes only the exact key `status`. The second edits two keys in one call,
  // growing `speakers` from one line to three and shrinking `clusters` from three to one. In the
  // third, `title` loses both its indented lines, and the absent `asr_rtf` lands just before the
  // closing `---`.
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
  // An entry is read back with its key line, its indented lines and the last line feed, the same
  // form the edits take.
  EXPECT_EQ(front_matter_entry(kMeta, "clusters"), "clusters:\n  - id: cl_unsorted\n    name: unsorted\n");
  EXPECT_EQ(front_matter_entry(kMeta, "status"), "status: pending_pipeline\n");
  EXPECT_EQ(front_matter_entry(kMeta, "missing"), std::nullopt);
  // Front matter needs both its fences: the edit fails without an opening `---`, and also without
  // a closing one, even when the key is there.
  EXPECT_FALSE(with_front_matter_entries("no front matter\n", {{"status", "status: x\n"}}));
  EXPECT_FALSE(with_front_matter_entries("---\nstatus: open\n", {{"status", "status: x\n"}}));
}

TEST(FrontMatter, TheErrorLineComesAndGoes) {
  // The line feed in the message becomes a space, so the error stays on one line.
  const std::string failed = with_pipeline_error(kMeta, "S0: audio\nunreadable");
  EXPECT_EQ(failed, kMeta + "\n**Pipeline error:** S0: audio unreadable\n");
  // A second error takes the first one's place instead of adding another line.
  EXPECT_EQ(with_pipeline_error(failed, "again"), kMeta + "\n**Pipeline error:** again\n");
  // Clearing also takes out the blank line put before the error, giving back the original bytes.
  EXPECT_EQ(with_pipeline_error(failed, std::nullopt), kMeta);
  // A line of that form inside the front matter is the meeting's own.
  const std::string own = "---\nnote: |\n  **Pipeline error:** quoted\n---\nbody\n";
  EXPECT_EQ(with_pipeline_error(own, std::nullopt), own);
}

}  // namespace
