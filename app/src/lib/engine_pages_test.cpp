// How many pages an engine's answer can make, through the real program: a self-hosted engine (a
// loopback server) names a hundred thousand people and organizations; the encoder writes no more
// new pages than its limits, says once what it dropped, and commits a clean store. An encoding
// killed while it writes leaves nothing that the next start would commit.
#include <gtest/gtest.h>

#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "fs/fs.h"
#include "json/reader.h"
#include "json/writer.h"
#include "proc/proc.h"
#include "running_app_test_support.h"

namespace {

using namespace std::chrono_literals;
namespace fsys = std::filesystem;

// An OpenAI-compatible engine whose entity answer is whatever the test sets; every other
// question gets a short sentence.
class Engine {
 public:
  Engine() {
    server_.Post("/v1/chat/completions", [this](const httplib::Request& req, httplib::Response& res) {
      std::string content = "The team agreed on the plan.";
      if (req.body.find("List the named entities") != std::string::npos) {
        std::lock_guard lock(mu_);
        content = entities_;
      }
      json::Value message = json::Value::object();
      message.set("role", "assistant");
      message.set("content", content);
      json::Value choice = json::Value::object();
      choice.set("message", std::move(message));
      json::Value choices = json::Value::array();
      choices.push(std::move(choice));
      json::Value body = json::Value::object();
      body.set("model", "probe");
      body.set("choices", std::move(choices));
      res.set_content(json::write(body), "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~Engine() {
    server_.stop();
    thread_.join();
  }
  std::string url() const { return fmt::format("http://127.0.0.1:{}", port_); }
  // `n` people "<prefix> Person <i>" and `n` organizations "<prefix> Labs <i>".
  void name(const std::string& prefix, int n) {
    json::Value list = json::Value::array();
    for (int i = 0; i < n; ++i) {
      json::Value p = json::Value::object();
      p.set("name", fmt::format("{} Person {}", prefix, i));
      p.set("kind", "person");
      list.push(std::move(p));
      json::Value o = json::Value::object();
      o.set("name", fmt::format("{} Labs {}", prefix, i));
      o.set("kind", "organization");
      list.push(std::move(o));
    }
    json::Value answer = json::Value::object();
    answer.set("entities", std::move(list));
    std::lock_guard lock(mu_);
    entities_ = json::write(answer);
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::string entities_ = R"({"entities":[]})";
};

class EnginePages : public ::testing::Test {
 protected:
  fsys::path home, memory, meetings;
  const fsys::path exe = fsys::path(QUORVANE_TEST_BIN_DIR) / "quorvane";

  void SetUp() override {
    std::string t = (fsys::temp_directory_path() / "engine_pages.XXXXXX").string();
    home = ::mkdtemp(t.data());
    memory = home / "memory";
    meetings = home / "meetings";
  }
  void TearDown() override {
    std::error_code ec;
    fsys::remove_all(home, ec);
  }
  proc::Options options(std::vector<std::pair<std::string, std::string>> more = {}) const {
    proc::Options o;
    o.env = {{"HOME", home.string()}, {"QUORVANE_MEMORY_ROOT", memory.string()}, {"QUORVANE_MEETING_ROOT", meetings.string()},
             {"QUORVANE_GATE_OVERRIDE", "unsupported_mac_os"}, {"QUORVANE_LOG", "warn"},
             {"QUORVANE_MODEL_HUB_URL", "http://127.0.0.1:9"}, {"QUORVANE_MODEL_MIRROR_URL", "http://127.0.0.1:9/m"}};
    for (auto& m : more) o.env.push_back(std::move(m));
    o.unset_env = {"QUORVANE_USER_HOME", "QUORVANE_DATA_ROOT", "QUORVANE_MORDANE_CLI", "QUORVANE_BRAIN_ROOT"};
    o.timeout = 300s;
    return o;
  }
  proc::Result local(const std::string& command, const std::string& args, proc::Options o) {
    auto r = proc::run(exe, {"invoke", "--local", command, args}, o);
    EXPECT_TRUE(r) << r.error();
    return r ? *r : proc::Result{};
  }
  void use_engine(const Engine& engine) {
    auto current = local("get_user_config", "{}", options());
    auto config = json::parse(current.out);
    ASSERT_TRUE(config && config->is_object()) << current.out << current.err;
    config->set("burstcell_backend", "self_hosted");
    config->set("self_hosted_url", engine.url());
    config->set("ai_engine_configured", true);
    json::Value args = json::Value::object();
    args.set("config", std::move(*config));
    auto set = local("set_user_config", json::write(args), options());
    ASSERT_EQ(set.exit_code, 0) << set.out << set.err;
  }
  void meeting(const std::string& id) {
    ASSERT_TRUE(fs::create_private_dirs(meetings / id));
    ASSERT_TRUE(fs::atomic_write(meetings / id / "meta.md",
                                 fmt::format("---\nmeeting_id: {}\ntitle: Office planning\ndate: '2024-05-01'\n"
                                             "duration_seconds: 90\nspeakers:\n  - id: SPEAKER_00\n    display_name: Ana Lima\n"
                                             "status: complete\n---\n\n# Notes\n",
                                             id)));
    ASSERT_TRUE(fs::atomic_write(meetings / id / "transcript.md",
                                 "# Transcript\n\n[00:00:05] **Ana Lima**: The Berlin office budget is forty thousand euros "
                                 "and we sign the lease in June with everyone we named.\n"));
    ASSERT_TRUE(fs::atomic_write(meetings / id / "summary.md", "# Summary\n\nThe office budget.\n"));
  }
  std::size_t pages_named(std::string_view folder, std::string_view part) const {
    std::size_t n = 0;
    std::error_code ec;
    for (fsys::directory_iterator it(memory / folder, ec), end; !ec && it != end; it.increment(ec))
      if (it->path().filename().string().find(part) != std::string::npos) ++n;
    return n;
  }
  std::string git(std::vector<std::string> args) const {
    args.insert(args.begin(), {"-C", memory.string()});
    auto r = proc::run("git", args, {.timeout = 60s});
    return r ? r->out : r.error().text;
  }
};

// Whether the pid still runs: not gone, and not a zombie being reaped. The process may end while
// its stat is read, so a failed read means gone (a stream would throw there).
bool still_runs(pid_t pid) {
  const std::string stat = fs::read_file(fmt::format("/proc/{}/stat", pid)).value_or("");
  return !stat.empty() && stat.find(") Z ") == std::string::npos;
}

TEST_F(EnginePages, AnAnswerNamingThousandsWritesAtMostTheLimitsAndAStoppedEncodeLeavesNothing) {
  ASSERT_TRUE(fsys::exists(exe)) << exe;
  Engine engine;
  use_engine(engine);
  meeting("m1");

  // 100,000 names: at most 60 new person and 60 new topic pages, the rest dropped and said once.
  engine.name("Alpha", 50'000);
  auto r = local("force_reencode_meeting", R"({"meetingId":"m1"})", options());
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err.substr(0, 2000);
  EXPECT_EQ(pages_named("person", ".md"), 60u);  // the speaker's page and 59 of the names
  EXPECT_EQ(pages_named("topic", ".md"), 60u);
  EXPECT_NE(r.out.find("new person and"), std::string::npos) << r.out.substr(0, 2000);
  std::size_t said = 0;
  for (std::size_t at = r.err.find("past the meeting's limit dropped"); at != std::string::npos;
       at = r.err.find("past the meeting's limit dropped", at + 1))
    ++said;
  EXPECT_EQ(said, 1u) << r.err.substr(0, 2000);
  EXPECT_EQ(git({"status", "--porcelain", "--untracked-files=all"}), "");

  // An encoding killed while it writes its stubs: the next start takes them back before anything
  // commits, so none of them ever reaches the history and the store is clean.
  engine.name("Beta", 5'000);
  auto big = options({{"QUORVANE_ENCODE_MAX_NEW_PERSON_PAGES", "10000"}, {"QUORVANE_ENCODE_MAX_NEW_TOPIC_PAGES", "10000"}});
  auto encoder = proc::Child::spawn(exe, {"invoke", "--local", "force_reencode_meeting", R"({"meetingId":"m1"})"}, big);
  ASSERT_TRUE(encoder) << encoder.error();
  const auto deadline = std::chrono::steady_clock::now() + 240s;
  while (pages_named("person", "beta-person-") < 20 && !encoder->try_wait() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  encoder->kill(SIGKILL);
  encoder->wait();
  const std::size_t left = pages_named("person", "beta-person-") + pages_named("topic", "beta-labs-");
  EXPECT_GT(left, 0u) << "the stop came while stubs were being written";

  proc::Options app_options = options();
  app_options.env.emplace_back("QUORVANE_LOG", "info");
  auto app = proc::Child::spawn(exe, {}, app_options);
  ASSERT_TRUE(app) << app.error();
  const bool ready = running_app::until_running(*app);
  EXPECT_TRUE(ready) << app->drain_stderr();
  ::kill(app->pid(), SIGINT);
  while (app->read_line(60s)) {
  }
  app->wait();

  const std::string history = git({"log", "--all", "--name-only", "--format="});
  EXPECT_EQ(history.find("beta-"), std::string::npos) << "a stub of the stopped encoding was committed";
  EXPECT_EQ(pages_named("person", "beta-person-") + pages_named("topic", "beta-labs-"), 0u);
  // The launch encodes the meeting again, since its pages were taken back; a stop that comes while
  // that encode runs leaves no page over. The memory's journal keeps what it said of that encode
  // (its START entry, and the FAIL entry of an encode the stop cut short) for the next commit:
  // lines added at its end, about this meeting or the launch's consolidation passes, and nothing
  // else changed.
  std::string status = git({"status", "--porcelain", "--untracked-files=all"});
  if (status == " M log.md\n") {
    const std::string diff = git({"diff", "--unified=0", "--no-color", "log.md"});
    std::size_t added = 0;
    for (std::size_t at = 0, nl; (nl = diff.find('\n', at)) != std::string::npos; at = nl + 1) {
      const std::string line = diff.substr(at, nl - at);
      if (line.starts_with("+++") || line.starts_with("---") || line.starts_with("@@") || line.starts_with("diff ") ||
          line.starts_with("index "))
        continue;
      ASSERT_TRUE(line.starts_with("+")) << "a journal line changed or went:\n" << diff;
      EXPECT_TRUE(line.find("  m1  START  encode dispatched") != std::string::npos || line.find("  m1  FAIL  ") != std::string::npos ||
                  line.find("  CONSOLIDATE ") != std::string::npos)
          << line;
      ++added;
    }
    EXPECT_GT(added, 0u) << diff;
    status.clear();
  }
  EXPECT_EQ(status, "");
}

// Ctrl-C of a one-shot call ends what the call started: the engine run it waits on does not
// outlive it, and the exit status says which signal ended it.
TEST_F(EnginePages, ACtrlCOfALocalCallEndsTheChildItStarted) {
  ASSERT_TRUE(fsys::exists(exe)) << exe;
  meeting("m1");
  const fsys::path pid_file = home / "engine.pid", engine = home / "slow-mordane";
  ASSERT_TRUE(fs::atomic_write(engine, fmt::format("#!/bin/sh\necho $$ > {}.tmp && mv {}.tmp {}\nexec sleep 300\n",
                                                   pid_file.string(), pid_file.string(), pid_file.string())));
  fsys::permissions(engine, fsys::perms::owner_all);
  auto o = options({{"QUORVANE_MORDANE_CLI", engine.string()}});
  auto call = proc::Child::spawn(exe, {"invoke", "--local", "force_reencode_meeting", R"({"meetingId":"m1"})"}, o);
  ASSERT_TRUE(call) << call.error();
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (!fsys::exists(pid_file) && !call->try_wait() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(fsys::exists(pid_file)) << "the engine never started\n" << call->drain_stderr();
  const pid_t child = static_cast<pid_t>(std::stol(*fs::read_file(pid_file)));
  ::kill(call->pid(), SIGINT);
  EXPECT_EQ(call->wait(), 130) << call->drain_stderr();
  // Gone, not merely orphaned: nothing of that pid is left but, at most, a zombie being reaped.
  auto alive = [&] { return still_runs(child); };
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (alive() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(alive()) << "the engine run outlived the call";
  if (alive()) ::kill(child, SIGKILL);
}

// Ctrl-C or SIGTERM of a call that the running app serves ends what the app started for it: the
// call's connection closes, the app ends the question's engine run, the caller exits with 128 plus
// the signal, and the app goes on serving.
TEST_F(EnginePages, ACtrlCOfACallThroughTheAppEndsTheAppsChild) {
  ASSERT_TRUE(fsys::exists(exe)) << exe;
  Engine engine;
  use_engine(engine);
  // The engine run of a question never answers; each run says its pid under its subcommand's name.
  const fsys::path engine_bin = home / "slow-mordane";
  ASSERT_TRUE(fs::atomic_write(engine_bin, fmt::format("#!/bin/sh\necho $$ > {0}/$1.pid.tmp && mv {0}/$1.pid.tmp {0}/$1.pid\n"
                                                       "exec sleep 300\n",
                                                       home.string())));
  fsys::permissions(engine_bin, fsys::perms::owner_all);
  proc::Options app_options = options({{"QUORVANE_MORDANE_CLI", engine_bin.string()}});
  app_options.env.emplace_back("QUORVANE_LOG", "info");
  auto app = proc::Child::spawn(exe, {}, app_options);
  ASSERT_TRUE(app) << app.error();
  ASSERT_TRUE(running_app::until_running(*app)) << app->drain_stderr();

  const fsys::path pid_file = home / "ask.pid";
  // Gone, not merely orphaned: nothing of that pid is left but, at most, a zombie being reaped.
  auto alive = [](pid_t pid) { return still_runs(pid); };
  for (const auto& [sig, code] : {std::pair{SIGINT, 130}, std::pair{SIGTERM, 143}}) {
    SCOPED_TRACE(sig);
    std::error_code ec;
    fsys::remove(pid_file, ec);
    auto call = proc::Child::spawn(exe, {"invoke", "ask_meeting", R"({"scope":"general","prompt":"What did we decide?"})"},
                                   options({{"QUORVANE_MORDANE_CLI", engine_bin.string()}}));
    ASSERT_TRUE(call) << call.error();
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (!fsys::exists(pid_file) && !call->try_wait() && std::chrono::steady_clock::now() < deadline) {
      while (app->read_line(std::chrono::milliseconds(0))) {  // keep its stdout flowing
      }
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(fsys::exists(pid_file)) << "the question's engine run never started\n" << call->drain_stderr();
    const pid_t child = static_cast<pid_t>(std::stol(*fs::read_file(pid_file)));
    ::kill(call->pid(), sig);
    EXPECT_EQ(call->wait(), code) << call->drain_stderr();
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (alive(child) && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(alive(child)) << "the app's engine run outlived the call";
    if (alive(child)) ::kill(child, SIGKILL);
  }
  // The app goes on serving, and its answer comes from the app itself.
  auto listed = proc::run(exe, {"invoke", "list_meetings"}, options());
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->exit_code, 0) << listed->err;
  EXPECT_EQ(listed->err, "");
  ::kill(app->pid(), SIGINT);
  while (app->read_line(60s)) {
  }
  EXPECT_EQ(app->wait(), 0);
}

}  // namespace
