// A meeting's processing run outlives the app that started it (the app is killed mid-run); the
// next app finds the run still at work at its launch, watches it, and encodes the meeting into the
// memory when it completes, without waiting for a launch after that. Through the real program,
// with a spoken recording (flite) and the stand-in sidecars.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "fs/fs.h"
#include "json/reader.h"
#include "json/writer.h"
#include "proc/proc.h"

namespace {

using namespace std::chrono_literals;
namespace fsys = std::filesystem;

class EarlierRun : public ::testing::Test {
 protected:
  fsys::path home;
  const fsys::path exe = fsys::path(QUORVANE_TEST_BIN_DIR) / "quorvane";
  std::optional<proc::Child> app;

  void SetUp() override {
    std::string t = (fsys::temp_directory_path() / "earlier_run.XXXXXX").string();
    home = ::mkdtemp(t.data());
  }
  void TearDown() override {
    if (app) {
      app->kill(SIGKILL);
      app->wait();
    }
    std::error_code ec;
    fsys::remove_all(home, ec);
  }
  proc::Options env() const {
    proc::Options o;
    o.env = {{"HOME", home.string()}, {"QUORVANE_LOG", "info"}, {"QUORVANE_GATE_OVERRIDE", "unsupported_mac_os"}};
    o.unset_env = {"QUORVANE_MEETING_ROOT", "QUORVANE_USER_HOME", "QUORVANE_DATA_ROOT", "QUORVANE_MORDANE_CLI",
                   "QUORVANE_IMPORT_NO_SPAWN", "QUORVANE_MEMORY_ROOT", "MORDANE_STANDIN_STEP_MS"};
    return o;
  }
  void start(proc::Options o) {
    auto child = proc::Child::spawn(exe, {}, o);
    ASSERT_TRUE(child) << child.error();
    app.emplace(std::move(*child));
    while (auto line = app->read_line(120s)) {
      if (line->find("sweep_zombie") != std::string::npos) road += *line + "\n";
      if (line->find("is running; bridge on 127.0.0.1:") != std::string::npos) return;
    }
    FAIL() << app->drain_stderr();
  }
  // Keeps the app's output flowing, and its lines on the memory's road for a failure's message.
  void pump() {
    while (app)
      if (auto line = app->read_line(1ms)) {
        if (line->find("pipeline_queue") != std::string::npos || line->find("encode") != std::string::npos ||
            line->find("sweep_zombie") != std::string::npos)
          road += *line + "\n";
      } else {
        break;
      }
  }
  std::string road;
  std::string invoke(const std::string& command, const std::string& args) {
    pump();
    auto r = proc::run(exe, {"invoke", "--running", command, args}, {.env = {{"HOME", home.string()}}, .timeout = 120s});
    if (!r) return "spawn failed: " + r.error().text;
    return r->out;
  }
  std::string meta(const std::string& id) {
    return fs::read_file(home / "Tovrin/meetings" / id / "meta.md").value_or("");
  }
  // The memory's page of the meeting, once written.
  bool encoded(const std::string& id) {
    std::error_code ec;
    for (fsys::directory_iterator it(home / "Quorvane/memory/meeting", ec), end; !ec && it != end; it.increment(ec))
      if (fs::read_file(it->path()).value_or("").find("meeting_id: \"" + id + "\"") != std::string::npos) return true;
    return false;
  }
};

TEST_F(EarlierRun, ARunThatOutlivesItsAppIsEncodedWhenItCompletesUnderTheNext) {
  ASSERT_TRUE(fsys::exists(exe)) << exe;
  const fsys::path spoken = home / "spoken.wav", wav = home / "talk.wav";
  auto f = proc::run("flite", {"-voice", "slt", "-t",
                               "The Denver warehouse opens in March. Ana signs the lease on Friday, and Bo moves the "
                               "servers before the summer.",
                               "-o", spoken.string()},
                     {.timeout = 60s});
  ASSERT_TRUE(f && f->ok()) << (f ? f->err : f.error().text);
  auto padded = proc::run("sox", {spoken.string(), wav.string(), "pad", "0", "2"}, {.timeout = 60s});
  ASSERT_TRUE(padded && padded->ok()) << (padded ? padded->err : padded.error().text);

  // The first app starts a slow run (each step of the stand-in waits), then dies mid-run.
  proc::Options slow = env();
  slow.env.emplace_back("MORDANE_STANDIN_STEP_MS", "2500");
  start(slow);
  const auto reply = json::parse(invoke("import_audio", json::write(json::Object{{"path", wav.string()}})));
  ASSERT_TRUE(reply && reply->find("meeting_id")) << invoke("list_meetings", "{}");
  const std::string id = reply->find("meeting_id")->as_string();
  const auto folder = home / "Tovrin/meetings" / id;
  for (int i = 0; i < 600 && !fsys::exists(folder / ".sidecar-run"); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(fsys::exists(folder / ".sidecar-run"));
  app->kill(SIGKILL);
  app->wait();
  app.reset();
  ASSERT_EQ(meta(id).find("status: complete"), std::string::npos) << "the run must still be at work";

  // The next app: the run completes under it, and it encodes the meeting.
  start(env());
  const auto deadline = std::chrono::steady_clock::now() + 180s;
  while (!encoded(id) && meta(id).find("status: failed") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    pump();
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_NE(meta(id).find("status: complete"), std::string::npos) << meta(id);
  EXPECT_TRUE(encoded(id)) << road;
}

}  // namespace
