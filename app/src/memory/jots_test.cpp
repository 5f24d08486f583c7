/*
 * Builds meetings under a temporary root, named to the code through QUORVANE_MEETING_ROOT, and
 * checks which ids and meta.md contents count as having jots.
 */
#include "memory/jots.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

namespace fsys = std::filesystem;

// Leaves out the --- lines, so each case can add its own live_note block and choose whether to
// close it.
const std::string kKeys =
    "meeting_id: m1\ntitle: T\ndate: 2026-01-01\nstart_time: 2026-01-01T00:00:00Z\nduration_seconds: 0\n"
    "duration_human: 0s\nspeakers: []\nclusters: []\nsource: live_note\nstatus: processed\n";

TEST(MeetingHasJots, OnlyALiveNoteBlockWithJotsCounts) {
  std::string t = (fsys::temp_directory_path() / "quorvane-jots.XXXXXX").string();
  // mkdtemp writes the final name over the X's in t, hence the mutable string.
  const fsys::path root = ::mkdtemp(t.data());
  ::setenv("QUORVANE_MEETING_ROOT", root.c_str(), 1);
  const auto meeting = [&](const std::string& id, const std::string& meta) {
    fsys::create_directories(root / id);
    std::ofstream(root / id / "meta.md") << meta;
  };
  meeting("with", "---\n" + kKeys + "live_note:\n  jots:\n  - t_ms: 5\n    text: call Ann\n---\n");
  meeting("empty", "---\n" + kKeys + "live_note:\n  jots: []\n---\n");
  meeting("plain", "---\n" + kKeys + "---\n");
  meeting("broken", "---\n" + kKeys + "live_note:\n  jots:\n  - t_ms: 5\n    text: x\n");  // never closed
  fsys::create_directories(root / "x");
  std::ofstream(root / "x" / "meta.md") << "---\n" + kKeys + "live_note:\n  jots:\n  - t_ms: 1\n    text: y\n---\n";
  EXPECT_TRUE(memory::meeting_has_jots("with"));
  for (const char* id : {"empty", "plain", "broken", "missing", "", ".", "..", "../x", "a/with"}) EXPECT_FALSE(memory::meeting_has_jots(id)) << id;
  // The length of 5 keeps the NUL in the id; cut there, it would read "with", which has jots.
  EXPECT_FALSE(memory::meeting_has_jots(std::string("with\0", 5)));
  ::unsetenv("QUORVANE_MEETING_ROOT");
  fsys::remove_all(root);
}

}  // namespace
