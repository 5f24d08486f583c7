// Two meetings as a user makes them, through the real program and its stand-in sidecars: a silent
// recording, which processing finishes with no speech, is in the memory as a page saying so (no
// failure to retry at every launch, no log line left uncommitted), and a spoken one that the user
// deletes leaves the memory: its page, its index.md line and its sentences go with its folder.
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

class QuietAndDeleted : public ::testing::Test {
 protected:
  fsys::path home;
  const fsys::path exe = fsys::path(QUORVANE_TEST_BIN_DIR) / "quorvane";
  std::optional<proc::Child> app;
  std::string road;

  void SetUp() override {
    std::string t = (fsys::temp_directory_path() / "quiet_deleted.XXXXXX").string();
    home = ::mkdtemp(t.data());
  }
  void TearDown() override {
    stop();
    std::error_code ec;
    fsys::remove_all(home, ec);
  }
  proc::Options env() const {
    proc::Options o;
    o.env = {{"HOME", home.string()}, {"QUORVANE_LOG", "info"}, {"QUORVANE_GATE_OVERRIDE", "unsupported_mac_os"}};
    o.unset_env = {"QUORVANE_MEETING_ROOT", "QUORVANE_USER_HOME", "QUORVANE_DATA_ROOT", "QUORVANE_MORDANE_CLI",
                   "QUORVANE_IMPORT_NO_SPAWN", "QUORVANE_MEMORY_ROOT", "MORDANE_STANDIN_STEP_MS", "QUORVANE_BRAIN_ROOT"};
    return o;
  }
  void start() {
    auto child = proc::Child::spawn(exe, {}, env());
    ASSERT_TRUE(child) << child.error();
    app.emplace(std::move(*child));
    while (auto line = app->read_line(120s)) {
      road += *line + "\n";
      if (line->find("is running; bridge on 127.0.0.1:") != std::string::npos) return;
    }
    FAIL() << app->drain_stderr();
  }
  // Until the launch's sweeps have run: the encode repair's closing line.
  void wait_for_sweeps() {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline && road.find("reconcile_pending_encodes") == std::string::npos) {
      pump();
      std::this_thread::sleep_for(50ms);
    }
    ASSERT_NE(road.find("reconcile_pending_encodes"), std::string::npos) << road;
  }
  void stop() {
    if (!app) return;
    app->kill(SIGTERM);
    app->wait();
    app.reset();
  }
  void pump() {
    while (app)
      if (auto line = app->read_line(1ms)) road += *line + "\n";
      else break;
  }
  std::string invoke(const std::string& command, const std::string& args) {
    pump();
    auto r = proc::run(exe, {"invoke", "--running", command, args}, {.env = {{"HOME", home.string()}}, .timeout = 120s});
    if (!r) return "spawn failed: " + r.error().text;
    return r->out + r->err;
  }
  fsys::path memory() const { return home / "Quorvane/memory"; }
  std::string git(std::vector<std::string> args) {
    std::vector<std::string> all{"-C", memory().string()};
    all.insert(all.end(), args.begin(), args.end());
    auto r = proc::run("git", all, {.env = {{"GIT_CONFIG_NOSYSTEM", "1"}}, .timeout = 60s});
    return r && r->ok() ? r->out : "git failed";
  }
  // The memory's page of the meeting, once written.
  std::optional<fsys::path> page_of(const std::string& id) {
    std::error_code ec;
    for (fsys::directory_iterator it(memory() / "meeting", ec), end; !ec && it != end; it.increment(ec))
      if (fs::read_file(it->path()).value_or("").find("meeting_id: \"" + id + "\"") != std::string::npos) return it->path();
    return std::nullopt;
  }
  std::string import(const fsys::path& wav) {
    const auto reply = json::parse(invoke("import_audio", json::write(json::Object{{"path", wav.string()}})));
    if (!reply || !reply->find("meeting_id")) return {};
    return reply->find("meeting_id")->as_string();
  }
  bool wait_encoded(const std::string& id) {
    const auto deadline = std::chrono::steady_clock::now() + 240s;
    while (!page_of(id) && std::chrono::steady_clock::now() < deadline) {
      pump();
      std::this_thread::sleep_for(200ms);
    }
    // The log line after the page's commit, and the dossiers after that, settle too.
    for (int i = 0; i < 100 && git({"status", "--porcelain"}) != ""; ++i) std::this_thread::sleep_for(100ms);
    return page_of(id).has_value();
  }
  std::int64_t sentences_of(const std::string& id) {
    const auto db = home / "Library/Application Support/Quorvane/brain.db";
    auto r = proc::run("sqlite3", {db.string(), "SELECT COUNT(*) FROM sentence_index WHERE meeting_id = '" + id + "'"},
                       {.timeout = 30s});
    return r && r->ok() && !r->out.empty() ? std::stoll(r->out) : -1;
  }
};

TEST_F(QuietAndDeleted, ASilentMeetingIsNoFailureAndADeletedOneLeavesTheMemory) {
  ASSERT_TRUE(fsys::exists(exe)) << exe;
  const fsys::path silent = home / "silent.wav", spoken = home / "spoken.wav", talk = home / "talk.wav";
  auto s = proc::run("sox", {"-n", "-r", "16000", "-c", "1", silent.string(), "trim", "0", "8"}, {.timeout = 60s});
  ASSERT_TRUE(s && s->ok()) << (s ? s->err : s.error().text);
  auto f = proc::run("flite", {"-voice", "slt", "-t",
                               "The Denver warehouse opens in March. Ana signs the lease on Friday, and Bo moves the "
                               "servers before the summer.",
                               "-o", spoken.string()},
                     {.timeout = 60s});
  ASSERT_TRUE(f && f->ok()) << (f ? f->err : f.error().text);
  auto padded = proc::run("sox", {spoken.string(), talk.string(), "pad", "0", "2"}, {.timeout = 60s});
  ASSERT_TRUE(padded && padded->ok()) << (padded ? padded->err : padded.error().text);

  start();
  const std::string quiet = import(silent);
  ASSERT_FALSE(quiet.empty()) << road;
  ASSERT_TRUE(wait_encoded(quiet)) << road;
  const std::string talked = import(talk);
  ASSERT_FALSE(talked.empty()) << road;
  ASSERT_TRUE(wait_encoded(talked)) << road;
  EXPECT_NE(fs::read_file(*page_of(quiet)).value_or("").find("No speech was heard in this meeting."), std::string::npos);
  stop();

  // Two launches later: nothing fired again, no FAIL anywhere, and nothing left to commit.
  for (int launch = 0; launch < 2; ++launch) {
    road.clear();
    start();
    wait_for_sweeps();
    const std::string status = invoke("memory_status", "{}");
    EXPECT_EQ(status.find("FAIL"), std::string::npos) << status;
    stop();
  }
  EXPECT_EQ(road.find("fired encode for orphan-complete meeting"), std::string::npos) << road;
  const std::string log = fs::read_file(memory() / "log.md").value_or("");
  EXPECT_EQ(log.find(quiet + "  FAIL"), std::string::npos) << log;
  EXPECT_NE(log.find(quiet + "  PASS  meeting/"), std::string::npos) << log;
  EXPECT_EQ(git({"status", "--porcelain"}), "");

  // The spoken meeting, deleted: its page, index line and sentences go, in one commit.
  start();
  const auto page = page_of(talked);
  ASSERT_TRUE(page);
  ASSERT_GT(sentences_of(talked), 0);
  const std::string page_name = page->filename().string();
  const std::string index_before = fs::read_file(memory() / "index.md").value_or("");
  ASSERT_NE(index_before.find(page->stem().string()), std::string::npos) << index_before;
  const std::string head = git({"rev-parse", "HEAD"});
  EXPECT_EQ(invoke("delete_meeting", json::write(json::Object{{"id", talked}})), "null\n");
  EXPECT_FALSE(fsys::exists(home / "Tovrin/meetings" / talked));
  EXPECT_FALSE(page_of(talked));
  EXPECT_EQ(fs::read_file(memory() / "index.md").value_or("").find(page->stem().string()), std::string::npos);
  EXPECT_EQ(sentences_of(talked), 0);
  EXPECT_EQ(git({"log", "--format=%s", head.substr(0, 40) + "..HEAD"}), "forget: " + talked + "\n");
  EXPECT_EQ(git({"status", "--porcelain"}), "");
  const std::string status = invoke("memory_status", "{}");
  EXPECT_NE(status.find("\"meeting_count\":1"), std::string::npos) << status;
  EXPECT_TRUE(page_of(quiet));
}

}  // namespace
