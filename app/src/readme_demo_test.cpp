// The README's first road, exactly as a newcomer runs it: tools/demo-import on an empty home makes
// a two-voice recording, imports it with `quorvane invoke import_audio`, waits while the processing
// sidecar runs detached, and prints the meeting's transcript and summary.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "proc/proc.h"

namespace {

TEST(ReadmeDemo, ARecordingBecomesATranscriptWithSpeakersAndASummary) {
  const char* src_env = std::getenv("QUORVANE_SOURCE_DIR");
  const std::filesystem::path src = src_env ? src_env : QUORVANE_SOURCE_TREE;
  // This test program is built beside `quorvane`.
  const std::filesystem::path quorvane = proc::self_exe().parent_path() / "quorvane";
  ASSERT_TRUE(std::filesystem::exists(quorvane)) << quorvane;
  const std::filesystem::path home = std::filesystem::path(::testing::TempDir()) / ("readme-home-" + std::to_string(::getpid()));
  std::filesystem::remove_all(home);
  std::filesystem::create_directories(home);

  proc::Options o;
  o.env = {{"QUORVANE_DEMO_HOME", home.string()}};
  // Nothing of the test's own settings may leak into the newcomer's run.
  o.unset_env = {"QUORVANE_MEETING_ROOT", "QUORVANE_USER_HOME", "QUORVANE_DATA_ROOT", "QUORVANE_MORDANE_CLI",
                 "QUORVANE_IMPORT_NO_SPAWN", "MORDANE_STANDIN_STATUSES", "MORDANE_STANDIN_HANG_AT",
                 "MORDANE_STANDIN_RASTIK", "MORDANE_STANDIN_MODELS", "MORDANE_STANDIN_TIME_LIMIT_S"};
  o.timeout = std::chrono::seconds(300);
  auto r = proc::run(src / "tools" / "demo-import", {quorvane.string()}, o);
  ASSERT_TRUE(r.has_value()) << r.error();
  ASSERT_TRUE(r->ok()) << r->out << r->err;

  EXPECT_TRUE(r->out.starts_with(R"({"meeting_id":"mtg-imp-)")) << r->out;
  EXPECT_NE(r->out.find(R"(-standup","deduped":false})"), std::string::npos) << r->out;
  EXPECT_NE(r->out.find("status: \"complete\"\n"), std::string::npos) << r->out;
  // The transcript: the two voices told apart, taking turns, in the recording's own words.
  const auto transcript = r->out.find("# Transcript\n\n[00:00:00] **Speaker 1**: ");
  ASSERT_NE(transcript, std::string::npos) << r->out;
  const auto second = r->out.find("] **Speaker 2**: ", transcript);
  EXPECT_NE(second, std::string::npos) << r->out;
  EXPECT_NE(r->out.find("] **Speaker 1**: ", second), std::string::npos) << r->out;
  EXPECT_EQ(r->out.find("**Speaker 3**"), std::string::npos) << r->out;
  for (const char* word : {"budget", "quarter", "friday", "tuesday", "product"})
    EXPECT_NE(r->out.find(word), std::string::npos) << word << "\n" << r->out;
  // The summary: sentences of the transcript.
  const auto summary = r->out.find("# Summary\n\n- ");
  ASSERT_NE(summary, std::string::npos) << r->out;
  const std::string first = r->out.substr(summary + 13, r->out.find('\n', summary + 13) - summary - 13);
  EXPECT_LT(r->out.find(first, transcript), summary) << first;
  EXPECT_TRUE(std::filesystem::exists(home / "Library" / "Logs" / "quorvane"));
  std::filesystem::remove_all(home);
}

}  // namespace
