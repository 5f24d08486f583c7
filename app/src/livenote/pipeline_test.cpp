/*
 * Runs the ink stage on a real meeting folder with its hooks replaced: a shell script plays the
 * sidecar, and lambdas record events and summary starts. The tests follow a note from its files
 * through run_placing_ink or reanchor_if_stale, then read back the saved block, the status and the
 * events. They cover placement by words, loose results with and without the semantic pass, failing
 * saves, a missing summary hook and re-anchoring. The hooks are global to the process, so the
 * fixture installs them before each test and clears them afterwards.
 */
#include "livenote/pipeline.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "livenote/storage.h"
#include "log/log.h"
#include "storage/meetings.h"

namespace livenote::pipeline {
namespace {

namespace fsys = std::filesystem;
using types::LiveNoteMeta;

struct InkStage : ::testing::Test {
  fsys::path root = fsys::temp_directory_path() / ("i35-ink-" + std::to_string(::getpid()) + "-" +
                                                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
  fsys::path dir = root / "note-1";
  std::vector<std::string> events, summaries;
  int lookups = 0;
  // Read by the hook at each call, so a test can change it, like mordane, after SetUp.
  bool model = true;
  std::optional<fsys::path> mordane;

  void SetUp() override {
    fsys::remove_all(root);
    fsys::create_directories(dir);
    ::setenv("QUORVANE_MEETING_ROOT", root.c_str(), 1);
    // A sidecar that answers every embed request with nothing close to anything.
    mordane = root / "mordane";
    // The script reads all its input before it answers, so the writing side does not meet a closed
    // pipe; the answer is an error, which places nothing.
    put(*mordane, "#!/bin/sh\ncat >/dev/null\necho '{\"error\":\"no model here\"}'\n");
    fsys::permissions(*mordane, fsys::perms::owner_all);
    Hooks h;
    h.find_mordane = [this] {
      ++lookups;
      return mordane;
    };
    h.embedding_model_installed = [this] { return model; };
    h.start_summary = [this](const std::string& id) -> std::expected<void, std::string> {
      summaries.push_back(id);
      return {};
    };
    h.emit = [this](std::string_view name, std::string payload) { events.push_back(std::string(name) + " " + payload); };
    set_hooks(h);
  }
  void TearDown() override {
    // The hooks hold this, so they must go before the fixture is destroyed.
    set_hooks({});
    ::unsetenv("QUORVANE_MEETING_ROOT");
    fsys::remove_all(root);
  }
  static void put(const fsys::path& p, std::string_view s) { std::ofstream(p, std::ios::binary) << s; }
  // Writes meta.md afresh, which puts the status back to placing_ink; a later "summarizing"
  // therefore comes from the run under test. The block goes in through storage directly, not
  // through the save hook.
  void note(const LiveNoteMeta& m, std::string_view transcript) {
    put(dir / "meta.md",
        "---\nmeeting_id: note-1\ntitle: T\ndate: 2026-01-01\nstart_time: 2026-01-01T00:00:00Z\nduration_seconds: 60\n"
        "duration_human: 1m\nspeakers: []\nclusters: []\nsource: live_note\nstatus: placing_ink\n---\n# Notes\n");
    ASSERT_TRUE(storage::write_live_note(dir, m));
    put(dir / "transcript.md", transcript);
  }
  std::string status() { return std::string(types::status_name(::storage::meetings::read_meta(dir)->status)); }
};

const char* kTranscript =
    "[00:00:00] **Ana**: The budget is approved for Q3.\n"
    "[00:00:20] **Bo**: We hire two engineers.\n";

TEST_F(InkStage, LexicalPlacementSavesCompleteAnchorsEmitsAndMovesOn) {
  LiveNoteMeta m;
  // The first jot is at 25 s, after the second turn began at 20 s, yet it is expected on turn 0,
  // whose words it shares.
  m.jots = {{25'000, "budget approved Q3"}, {45'000, "hire engineers"}};
  // Set to false to show that the value is carried into the rebuilt block.
  m.ink_visible = false;
  note(m, kTranscript);
  ASSERT_TRUE(run_placing_ink("note-1"));
  auto b = storage::read_live_note(dir);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->jots, m.jots);
  EXPECT_FALSE(b->ink_visible);
  EXPECT_EQ(b->anchor_version, 3u);
  ASSERT_EQ(b->anchors.size(), 2u);
  EXPECT_EQ(b->anchors[0].turn_idx, 0u);
  // The turn's text is 30 characters long; the span 0 to 29 leaves out the closing full stop. In
  // the same way the second turn's 22 characters give 0 to 21.
  EXPECT_EQ(b->anchors[0].span, (std::pair<std::uint64_t, std::uint64_t>{0, 29}));
  EXPECT_EQ(b->anchors[1].turn_idx, 1u);
  EXPECT_EQ(lookups, 0);  // nothing loose: the sidecar is not looked up
  EXPECT_EQ(events, (std::vector<std::string>{
                        "livenote:ink-placed {\"meetingId\":\"note-1\",\"jotIdx\":0,\"anchored\":true,\"turnIdx\":0,\"span\":[0,29]}",
                        "livenote:ink-placed {\"meetingId\":\"note-1\",\"jotIdx\":1,\"anchored\":true,\"turnIdx\":1,\"span\":[0,21]}"}));
  EXPECT_EQ(status(), "summarizing");
  EXPECT_EQ(summaries, std::vector<std::string>{"note-1"});
}

TEST_F(InkStage, EmptyTranscriptSavesLooseWithVersionOnlyWhenTheSemanticPassRan) {
  LiveNoteMeta m;
  m.jots = {{25'000, "a"}, {30'000, "b"}};
  // Both rounds end with loose jots. With the model the sidecar is asked, and although it answers
  // with an error the result counts as complete and gets version 3; without the model the pass is
  // skipped and no version is saved.
  for (bool installed : {true, false}) {
    SCOPED_TRACE(installed);
    model = installed;
    // events gathers over the whole test, so the count of two below needs a fresh start in each
    // round.
    events.clear();
    note(m, "");
    ASSERT_TRUE(run_placing_ink("note-1"));
    auto b = storage::read_live_note(dir);
    EXPECT_EQ(b->anchor_version, installed ? std::optional<std::uint32_t>(3) : std::nullopt);
    ASSERT_EQ(b->anchors.size(), 2u);
    EXPECT_TRUE(b->anchors[0].loose && b->anchors[1].loose);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1], "livenote:ink-placed {\"meetingId\":\"note-1\",\"jotIdx\":1,\"anchored\":false,\"turnIdx\":null,\"span\":null}");
    EXPECT_EQ(status(), "summarizing");
  }
  // The missing version also shows that a jot stayed loose against this transcript: had both been
  // placed by words, the sidecar would not matter and the version would be 3.
  mordane.reset();  // no sidecar at all: lexical result, no version
  note(m, kTranscript);
  ASSERT_TRUE(run_placing_ink("note-1"));
  EXPECT_FALSE(storage::read_live_note(dir)->anchor_version);
}

TEST_F(InkStage, ZeroJotsAndFailedSavesAndFailedStarts) {
  note(LiveNoteMeta{}, kTranscript);
  // The sink has to exist before the run whose warning it is to catch.
  logging::CaptureSink logs;
  ASSERT_TRUE(run_placing_ink("note-1"));
  EXPECT_TRUE(logs.contains("livenote::pipeline::run_placing_ink: called with zero jots — advancing without anchoring"));
  EXPECT_TRUE(storage::read_live_note(dir)->anchors.empty());
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(status(), "summarizing");

  // The first save fails: the retry saves every jot loose, without a version.
  LiveNoteMeta m;
  m.jots = {{25'000, "budget approved Q3"}};
  note(m, kTranscript);
  // Starts from the installed set, so the sidecar, event and summary hooks stay in place and just
  // the save changes.
  Hooks h = hooks();
  int saves = 0;
  h.save = [&](const fsys::path& f, const LiveNoteMeta& b) -> std::expected<void, std::string> {
    // The first call sees 0 and fails; the second, the loose retry, sees 1 and writes.
    if (saves++ == 0) return std::unexpected(std::string("disk full"));
    return storage::write_live_note(f, b);
  };
  set_hooks(h);
  ASSERT_TRUE(run_placing_ink("note-1"));
  auto b = storage::read_live_note(dir);
  EXPECT_TRUE(b->anchors.at(0).loose);
  EXPECT_FALSE(b->anchor_version);
  EXPECT_EQ(b->jots, m.jots);
  // The event has to match the loose block that was saved, not the placement computed before the
  // first save failed.
  EXPECT_NE(events.back().find("\"anchored\":false"), std::string::npos);

  // Both saves fail: no events, the jots stay, the meeting still moves on.
  events.clear();
  h.save = [](const fsys::path&, const LiveNoteMeta&) -> std::expected<void, std::string> { return std::unexpected(std::string("no")); };
  h.start_summary = nullptr;
  set_hooks(h);
  // Written after the failing hook is installed, which does no harm because note() does not use
  // it; it also resets the status for the check below.
  note(m, kTranscript);
  auto r = run_placing_ink("note-1");
  ASSERT_FALSE(r);  // the summary run is not there
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(storage::read_live_note(dir)->jots, m.jots);
  EXPECT_EQ(status(), "summarizing");

  EXPECT_FALSE(run_placing_ink("../escape"));
}

TEST_F(InkStage, ReanchorRecomputesAndDropsLabels) {
  put(dir / "meta.md", "---\nmeeting_id: note-1\n---\n");
  EXPECT_EQ(reanchor_if_stale("note-1"), LiveNoteMeta{});  // no readable block: empty, nothing written

  LiveNoteMeta m;
  m.jots = {{25'000, "budget approved Q3"}};
  // A deliberately misplaced anchor, on turn 1 with a label of its own. Recomputing must move it
  // to turn 0, where the words are, and drop the label.
  m.anchors = {types::LiveNoteAnchor{0, 1, std::pair<std::uint64_t, std::uint64_t>{0, 3}, false, std::string("mine")}};
  note(m, "  \n");
  EXPECT_EQ(reanchor_if_stale("note-1"), m);  // blank transcript: unchanged
  put(dir / "transcript.md", kTranscript);
  auto r = reanchor_if_stale("note-1");
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->anchors.at(0).label_override);
  EXPECT_EQ(r->anchors[0].turn_idx, 0u);
  // What is returned is also what was saved, so a caller need not read the note again.
  EXPECT_EQ(storage::read_live_note(dir), *r);
  EXPECT_TRUE(events.empty());
}

TEST_F(InkStage, NoAppHandleMeansNoEvents) {
  Hooks h = hooks();
  h.emit = nullptr;
  set_hooks(h);
  logging::CaptureSink logs;
  // One anchor is enough: the warning is logged once per call, before the loop over the anchors.
  emit_ink_placed_events("x", {types::LiveNoteAnchor{}});
  EXPECT_TRUE(logs.contains("livenote::pipeline: APP_HANDLE not registered"));
}

}  // namespace
}  // namespace livenote::pipeline
