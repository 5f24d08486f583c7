// Two meetings as a user makes them, through the real program and its stand-in sidecars: a silent
// recording, which processing finishes with no speech, is in the memory as a page saying so (no
// failure to retry at every launch, no log line left uncommitted), and a spoken one that the user
// deletes leaves the memory: its page, its index.md line and its sentences go with its folder.
#include "lib/running_app_test_support.h"

#include "fs/fs.h"

namespace {

using namespace running_app;

class QuietAndDeleted : public RunningApp {
 protected:
  QuietAndDeleted() : RunningApp("quiet_deleted.") {}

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
  // Until the meeting's encoding has committed its PASS entry and the tree is clean again (the
  // log line after it and the dossiers settle too), for at most four minutes.
  bool wait_encoded(const std::string& id) {
    const auto deadline = std::chrono::steady_clock::now() + 240s;
    auto done = [&] {
      return fs::read_file(memory() / "log.md").value_or("").find(id + "  PASS  ") != std::string::npos && page_of(id) &&
             git({"status", "--porcelain"}).empty();
    };
    // Later writers (the entity stubs, the log line after them) may stir the tree again after
    // one clean look; the first clean look after the PASS entry is the encoding's end.
    while (std::chrono::steady_clock::now() < deadline) {
      if (done()) return true;
      pump();
      std::this_thread::sleep_for(200ms);
    }
    return false;
  }
  // Until the launch's consolidation catch-up has ended (ran, was skipped, failed, or had nothing
  // to do): its passes write log.md and commit, so the tree is only settled after it.
  bool launch_settled(std::size_t from) {
    const auto deadline = std::chrono::steady_clock::now() + 240s;
    auto ended = [&] {
      return logged("consolidation current at startup", from) || logged("consolidation: complete", from) ||
             logged("consolidation: skipped", from) || logged("on_app_start consolidation failed", from);
    };
    while (!ended() && std::chrono::steady_clock::now() < deadline) {
      pump();
      std::this_thread::sleep_for(50ms);
    }
    return ended();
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
  const fsys::path silent = home / "silent.wav", talk = home / "talk.wav";
  auto s = proc::run("sox", {"-n", "-r", "16000", "-c", "1", silent.string(), "trim", "0", "8"}, {.timeout = 60s});
  ASSERT_TRUE(s && s->ok()) << (s ? s->err : s.error().text);
  speak(talk, home / "scratch",
        {{"slt", "The Denver warehouse opens in March. Ana signs the lease on Friday, and Bo moves the servers before the "
                 "summer."}});

  start();
  const std::string quiet = import(silent);
  ASSERT_FALSE(quiet.empty()) << tail_of_log();
  ASSERT_TRUE(wait_encoded(quiet)) << tail_of_log();
  const std::string talked = import(talk);
  ASSERT_FALSE(talked.empty()) << tail_of_log();
  ASSERT_TRUE(wait_encoded(talked)) << tail_of_log();
  EXPECT_NE(fs::read_file(*page_of(quiet)).value_or("").find("No speech was heard in this meeting."), std::string::npos);
  stop();

  // Two launches later: nothing fired again, no FAIL anywhere, and nothing left to commit.
  for (int launch = 0; launch < 2; ++launch) {
    const std::size_t from = log.size();
    start();
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!logged("reconcile_pending_encodes", from) && std::chrono::steady_clock::now() < deadline) {
      pump();
      std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(logged("reconcile_pending_encodes", from)) << tail_of_log();
    ASSERT_TRUE(launch_settled(from)) << tail_of_log();
    EXPECT_FALSE(logged("fired encode for orphan-complete meeting", from)) << tail_of_log();
    const std::string status = invoke("memory_status");
    EXPECT_EQ(status.find("FAIL"), std::string::npos) << status;
    // Nothing of log.md is left to commit once the launch's work is done.
    std::string dirty = git({"status", "--porcelain"});
    for (int i = 0; i < 100 && !dirty.empty(); ++i) {
      std::this_thread::sleep_for(200ms);
      pump();
      dirty = git({"status", "--porcelain"});
    }
    EXPECT_EQ(dirty, "") << git({"diff"}) << tail_of_log();
    stop();
  }
  const std::string log_md = fs::read_file(memory() / "log.md").value_or("");
  EXPECT_EQ(log_md.find(quiet + "  FAIL"), std::string::npos) << log_md;
  EXPECT_NE(log_md.find(quiet + "  PASS  meeting/"), std::string::npos) << log_md;
  // log.md's lines came in under their own names: the one init commit is the store's first.
  const std::string log_commits = git({"log", "--format=%s", "--", "log.md"});
  EXPECT_EQ(log_commits.find("init: SCHEMA.md"), log_commits.rfind("init: SCHEMA.md")) << log_commits;

  // The spoken meeting, deleted: its page, index line and sentences go, in one commit.
  const std::size_t last_launch = log.size();
  start();
  ASSERT_TRUE(launch_settled(last_launch)) << tail_of_log();
  const auto page = page_of(talked);
  ASSERT_TRUE(page);
  ASSERT_GT(sentences_of(talked), 0);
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
  const std::string status = invoke("memory_status");
  EXPECT_NE(status.find("\"meeting_count\":1"), std::string::npos) << status;
  EXPECT_TRUE(page_of(quiet));
  stop();
}

}  // namespace
