// The memory status and the catch-up rebuild of brain.db that the launch starts: whether the
// index needs one, and one catch-up at a time, never while the processing queue is busy.
#include "commands/ask/memory.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "json/value.h"
#include "json/writer.h"
#include "log/log.h"
#include "memory/storage.h"
#include "memory/test_support.h"

namespace {

using memory::testing::EnvVar;
using memory::testing::TempDir;
using memory::testing::write_file;

// Two speakers with two short sentences each, in the transcript's line format, so that a rebuild
// has sentences to index.
const std::string kCatchUpBudget =
    "[00:00:05] **Ana Lima**: The Berlin office budget is forty thousand euros. We sign the lease in June.\n"
    "[00:00:40] **Bo**: Facilities will move the servers. Ana owns the vendor list.\n";

class BrainCatchUp : public ::testing::Test {
 protected:
  // Declared first because members are initialised in order and the variables below build their
  // values from its path. They are also destroyed before the folder is.
  TempDir home;
  EnvVar user_home{"QUORVANE_USER_HOME", home.path.string()};
  EnvVar memory_root{"QUORVANE_MEMORY_ROOT", (home.path / "memory").string()};
  EnvVar meeting_root{"QUORVANE_MEETING_ROOT", (home.path / "meetings").string()};
  EnvVar cli{"QUORVANE_MORDANE_CLI", MORDANE_STANDIN};

  // Writes both halves of a meeting. For "m1" the page memory/meeting/2024-05-01-m1.md makes the
  // store count as having pages, and meetings/m1/transcript.md holds the spoken text.
  void add_meeting(const std::string& id, const std::string& transcript) {
    write_file(home.path / "memory/meeting" / ("2024-05-01-" + id + ".md"),
               fmt::format("---\nmeeting_id: {}\ndate: '2024-05-01'\nduration_seconds: 90\n---\n", id));
    write_file(home.path / "meetings" / id / "transcript.md", transcript);
  }
};

// Follows one store from empty, through pages without an index, to a finished catch-up, so each
// step relies on the state that the one before it left.
TEST_F(BrainCatchUp, StatusNeedsRebuildAndCatchUp) {
  // The whole text is compared, which also fixes the order of the keys and null, not an empty
  // string, for a log that does not exist.
  auto status = json::write(commands::memory::memory_status());
  EXPECT_EQ(status,
            R"({"person_count":0,"topic_count":0,"meeting_count":0,"last_encoding_ts":null,"last_encode_result":null,)"
            R"("sentence_rows":0,"raptor_rows":0,"entity_rows":0,"brain_db_present":false})");
  EXPECT_FALSE(commands::memory::brain_db_needs_rebuild());  // no page folders

  add_meeting("m1", kCatchUpBudget);
  // The newest line is a START, which is no result, so the status below has to reach back to the
  // PASS line of m1.
  write_file(home.path / "memory/log.md",
             "# Encoding Log\n\n2024-05-01T10:00:00Z  m1  PASS  3 pages\n2024-05-01T11:00:00Z  m2  START\n");
  EXPECT_TRUE(commands::memory::brain_db_needs_rebuild());
  commands::memory::run_brain_db_catch_up([] { return true; });  // the queue is busy: nothing happens
  EXPECT_FALSE(std::filesystem::exists(::memory::storage::brain_db_path()));
  {
    logging::CaptureSink logs;
    commands::memory::run_brain_db_catch_up([] { return false; });
    bool reported = false;
    for (const auto& e : logs.events())
      if (e.message == "REQ-515: brain.db catch-up complete") {
        ASSERT_EQ(e.fields.size(), 1u);
        EXPECT_EQ(e.fields[0].key, "report");
        reported = e.fields[0].value.starts_with(R"({"sentence_rows":)");
      }
    EXPECT_TRUE(reported);
  }
  EXPECT_FALSE(commands::memory::brain_db_needs_rebuild());

  auto after = commands::memory::memory_status();
  EXPECT_EQ(json::write(*after.find("last_encoding_ts")), R"("2024-05-01T10:00:00Z")");
  EXPECT_EQ(json::write(*after.find("last_encode_result")), R"("PASS")");
  EXPECT_EQ(json::write(*after.find("meeting_count")), "1");
  EXPECT_EQ(json::write(*after.find("brain_db_present")), "true");
  EXPECT_GT(after.find("sentence_rows")->as_uint(), 0u);
}

TEST_F(BrainCatchUp, ASecondCatchUpGivesUpAtOnceWhileOneRuns) {
  add_meeting("m1", kCatchUpBudget);
  ASSERT_TRUE(commands::memory::brain_db_needs_rebuild());
  logging::CaptureSink logs;
  // The first catch-up holds its lock while it asks whether the queue is busy.
  std::promise<void> asked, answer;
  // The first catch-up stops inside its callback, after taking the lock, until the test answers.
  std::thread first([&] {
    commands::memory::run_brain_db_catch_up([&] {
      asked.set_value();
      answer.get_future().wait();
      return true;
    });
  });
  // Waits until the lock is surely held; otherwise the second call could win it and start a
  // rebuild.
  asked.get_future().wait();
  commands::memory::run_brain_db_catch_up([] { return false; });
  // EXPECT and not ASSERT while the thread runs: an early return would destroy a joinable
  // std::thread and end the process.
  EXPECT_TRUE(logs.contains("REQ-515: brain.db catch-up skipped (already running)"));
  EXPECT_FALSE(std::filesystem::exists(::memory::storage::brain_db_path()));
  // Lets the first catch-up go on with the answer "busy", so it skips too and neither call
  // rebuilds.
  answer.set_value();
  first.join();
  EXPECT_TRUE(logs.contains("REQ-515: brain.db catch-up skipped (pipeline active)"));
  EXPECT_FALSE(logs.contains("REQ-515: brain.db catch-up starting"));
}

}  // namespace
