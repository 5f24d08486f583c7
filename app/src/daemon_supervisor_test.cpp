#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "daemon_supervisor.h"
#include "fs/fs.h"

namespace {

struct TempHome {
  std::filesystem::path path;
  TempHome() {
    std::string t = (std::filesystem::temp_directory_path() / "pids_test.XXXXXX").string();
    path = ::mkdtemp(t.data());
    ::setenv("QUORVANE_USER_HOME", path.c_str(), 1);
  }
  ~TempHome() {
    ::unsetenv("QUORVANE_USER_HOME");
    std::filesystem::remove_all(path);
  }
};

TEST(DaemonPids, WritesCompactRecordWithAllKeysAndReadsItBack) {
  TempHome home;
  const auto file = daemon_supervisor::pid_file_path();
  EXPECT_EQ(file, home.path / "Library/Caches/quorvane/daemon-pids.json");
  daemon_supervisor::DaemonPids only_rastik{4242, 0, 0, "/opt/q/rastik", "/opt/q/benquil", "/opt/q/ostrel"};
  ASSERT_TRUE(daemon_supervisor::write_pid_file(file, only_rastik));
  EXPECT_EQ(*fs::read_file(file),
            R"({"rastik_pid":4242,"benquil_pid":0,"whisper_pid":0,"rastik_path":"/opt/q/rastik","benquil_path":"/opt/q/benquil","whisper_path":"/opt/q/ostrel"})");
  EXPECT_EQ(daemon_supervisor::read_pid_file(file), only_rastik);
}

TEST(DaemonPids, OlderAndInvalidFiles) {
  TempHome home;
  const auto file = home.path / "daemon-pids.json";
  struct Case {
    const char* text;
    bool valid;
  } cases[] = {
      {R"({"rastik_pid":1,"benquil_pid":2})", true},
      {R"([1,2])", true},
      {R"({"rastik_pid":1})", false},
      {R"({"rastik_pid":-1,"benquil_pid":2})", false},
      {R"({"rastik_pid":4294967296,"benquil_pid":2})", false},
      {R"({"rastik_pid":1,"benquil_pid":2,"rastik_pid":3})", false},
      {R"({"rastik_pid":1,"benquil_pid":2} {})", false},
      {"", false},
  };
  for (const auto& c : cases) {
    std::ofstream(file, std::ios::trunc) << c.text;
    auto r = daemon_supervisor::read_pid_file(file);
    EXPECT_EQ(r.has_value(), c.valid) << c.text;
    if (r) {
      EXPECT_EQ(r->whisper_pid, 0u);
      EXPECT_EQ(r->rastik_path, "");
    }
  }
  EXPECT_FALSE(daemon_supervisor::read_pid_file(home.path / "missing.json"));
}

TEST(DaemonPids, PathTextReplacesInvalidBytes) {
  EXPECT_EQ(daemon_supervisor::path_text("/opt/caf\xe9/r"), "/opt/caf\xEF\xBF\xBD/r");
  EXPECT_EQ(daemon_supervisor::path_text("/opt/\xc3\xa9"), "/opt/\xc3\xa9");
}

}  // namespace
