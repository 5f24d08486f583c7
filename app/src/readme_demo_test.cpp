// The README's first road, exactly as a newcomer runs it: tools/demo-import on an empty home makes
// a spoken recording, imports it with `quorvane invoke import_audio` and lists it with
// `quorvane invoke list_meetings`, the processing sidecar having run detached in between.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>

#include "proc/proc.h"

namespace {

TEST(ReadmeDemo, ImportThenListFromAnEmptyHome) {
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
                 "QUORVANE_IMPORT_NO_SPAWN", "MORDANE_STANDIN_STATUSES", "MORDANE_STANDIN_HANG_AT"};
  o.timeout = std::chrono::seconds(90);
  auto r = proc::run(src / "tools" / "demo-import", {quorvane.string()}, o);
  ASSERT_TRUE(r.has_value()) << r.error();
  ASSERT_TRUE(r->ok()) << r->out << r->err;

  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char today[16];
  std::strftime(today, sizeof today, "%Y-%m-%d", &tm);
  EXPECT_NE(r->out.find(R"(,"deduped":false})"), std::string::npos) << r->out;
  EXPECT_NE(r->out.find(R"("title":"standup")"), std::string::npos) << r->out;
  EXPECT_NE(r->out.find(std::string(R"("date":")") + today + "\""), std::string::npos) << r->out;
  EXPECT_NE(r->out.find(R"("status":"complete")"), std::string::npos) << r->out;
  EXPECT_TRUE(std::filesystem::exists(home / "Library" / "Logs" / "quorvane"));
  std::filesystem::remove_all(home);
}

}  // namespace
