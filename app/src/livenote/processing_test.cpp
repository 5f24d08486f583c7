// A live note recorded through the live-note commands, with jots, processed by the real
// processing queue and the `mordane` stand-in: the run stops at placing_ink, the queue frees the
// slot and runs the ink placement stage, which anchors the jots to the fresh transcript, tells
// the front end and hands the meeting to the summary run, which completes it.
#include <gtest/gtest.h>

#include <algorithm>

#include <fmt/format.h>

#include "fs/fs.h"
#include "json/writer.h"
#include "lib/setup.h"
#include "testing/livenote/live_test_rig.h"
#include "livenote/pipeline.h"
#include "livenote/storage.h"
#include "livenote/transcript.h"
#include "log/log.h"
#include "lib/queue_hooks.h"
#include "pipeline/pipeline_queue.h"
#include "storage/meetings.h"

namespace livenote::testing {
namespace {

TEST_F(LiveRig, ARecordedNoteWithJotsIsProcessedThroughInkPlacementToItsSummary) {
  ::setenv("QUORVANE_MORDANE_CLI", MORDANE_STANDIN, 1);
  logging::CaptureSink log;
  // The stage with what it uses of the app, as the setup step installs it.
  lib::install_ink_placement(handle());
  handle().listen("livenote:ink-placed", [this](const shell::Event& e) {
    std::lock_guard l(mu);
    events.push_back({e.name, *json::parse(e.payload)});
  });

  // Recorded until the whole sentence and a second of the quiet room after it are in.
  use_host({mic("Desk Mic", "slt", 4.0)});
  const std::string id = ok("livenote_start").as_object()[0].second.as_string();
  const auto spoken = samples_of(speech("slt")).size();
  for (int i = 0; i < 1500 && samples_of(root / id / "segment_000.wav").size() < spoken + 16000; ++i)
    std::this_thread::sleep_for(10ms);
  ASSERT_GE(samples_of(root / id / "segment_000.wav").size(), spoken + 16000);
  // One jot about what was said, typed 20 s in; one typed in the first seconds, which nothing
  // can precede.
  ok("livenote_commit_jot", R"({"meetingId":")" + id + R"(","text":"launch in May, design screens by Friday","tMs":20000})");
  ok("livenote_commit_jot", R"({"meetingId":")" + id + R"(","text":"coffee","tMs":2500})");
  ok("livenote_stop", id_arg(id));
  ASSERT_EQ(queue(), std::vector<std::string>{id});

  {
    pipeline_queue::Services services;
    services.start = lib::queue_hooks::start_meeting_run;
    services.run_placing_ink = pipeline::run_placing_ink;
    services.tasks = &pool;
    pipeline_queue::Queue processing(std::move(services));
    processing.enqueue(id);
    std::optional<types::MeetingStatus> status;
    for (int i = 0; i < 6000; ++i) {
      status = pipeline_queue::meeting_status(id);
      if (status == types::MeetingStatus::complete || status == types::MeetingStatus::failed) break;
      std::this_thread::sleep_for(50ms);
    }
    const fsys::path logs = home / "Library" / "Logs" / "quorvane";
    ASSERT_EQ(status, types::MeetingStatus::complete)
        << slurp(root / id / "meta.md") << slurp(logs / ("import-" + id + ".log")) << slurp(logs / ("summary-" + id + ".log"));
    // The processing run stopped at placing_ink; the summary came from the run ink placement started.
    EXPECT_NE(slurp(logs / ("import-" + id + ".log")).find(": placing_ink"), std::string::npos);
    EXPECT_EQ(slurp(logs / ("import-" + id + ".log")).find(": summarizing"), std::string::npos);
    EXPECT_NE(slurp(logs / ("summary-" + id + ".log")).find(": complete"), std::string::npos);
    for (int i = 0; i < 200 && processing.is_busy(); ++i) std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(processing.is_busy());  // the slot was freed at placing_ink
    // The summary run's watcher saw it complete (and is done with the folder).
    const char* done = "regenerate_summary: firing memory encode trigger after successful summary regeneration";
    for (int i = 0; i < 1200 && !log.contains(done); ++i) std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(log.contains(done));
  }
  pipeline::set_hooks({});

  // The anchors: the jot about the launch sits on the words that were said; the early one is loose.
  auto block = livenote::storage::read_live_note(root / id);
  ASSERT_TRUE(block);
  ASSERT_EQ(block->jots.size(), 2u);
  ASSERT_EQ(block->anchors.size(), 2u);
  const auto turns = transcript::parse_turns(slurp(root / id / "transcript.md"));
  ASSERT_FALSE(turns.empty()) << slurp(root / id / "transcript.md");
  const auto& placed = block->anchors[0];
  EXPECT_EQ(placed.jot_idx, 0u);
  ASSERT_FALSE(placed.loose) << slurp(root / id / "transcript.md");
  ASSERT_TRUE(placed.turn_idx && placed.span);
  ASSERT_LT(*placed.turn_idx, turns.size());
  const std::string& said = turns[*placed.turn_idx].text;
  ASSERT_LT(placed.span->first, placed.span->second);
  ASSERT_LE(placed.span->second, said.size());
  const std::string shown = said.substr(placed.span->first, placed.span->second - placed.span->first);
  EXPECT_TRUE(shown.find("launch") != std::string::npos || shown.find("friday") != std::string::npos ||
              shown.find("design") != std::string::npos)
      << shown;
  EXPECT_EQ(block->anchors[1].jot_idx, 1u);
  EXPECT_TRUE(block->anchors[1].loose);
  EXPECT_FALSE(block->anchor_version);  // a jot stayed loose and no embedding model is installed here
  EXPECT_FALSE(slurp(root / id / "summary.md").empty());

  // The front end heard where each jot landed, in jot order.
  const auto placed_events = seen("livenote:ink-placed");
  ASSERT_EQ(placed_events.size(), 2u);
  EXPECT_EQ(json::write(placed_events[0].payload),
            fmt::format(R"({{"meetingId":"{}","jotIdx":0,"anchored":true,"turnIdx":{},"span":[{},{}]}})", id, *placed.turn_idx,
                        placed.span->first, placed.span->second));
  EXPECT_EQ(json::write(placed_events[1].payload),
            fmt::format(R"({{"meetingId":"{}","jotIdx":1,"anchored":false,"turnIdx":null,"span":null}})", id));
  ::unsetenv("QUORVANE_MORDANE_CLI");
}

}  // namespace
}  // namespace livenote::testing
