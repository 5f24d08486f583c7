// How many pages an engine's answer can make, through the real program: a self-hosted engine (a
// loopback server) names a hundred thousand people and organizations; the encoder writes no more
// new pages than its limits, says once what it dropped, and commits a clean store. An encoding
// killed while it writes leaves nothing that the next start would commit.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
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
      {
        std::unique_lock lock(mu_);
        ++requests_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return !held_; });
      }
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
    release();
    server_.stop();
    thread_.join();
  }
  // Requests are taken and held unanswered until release().
  void hold() {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  void release() {
    std::lock_guard lock(mu_);
    held_ = false;
    changed_.notify_all();
  }
  // Waits (at most `limit`) until a request has come.
  bool wait_for_request(std::chrono::seconds limit) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, limit, [&] { return requests_ > 0; });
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
  std::condition_variable changed_;
  bool held_ = false;
  int requests_ = 0;
  std::string entities_ = R"({"entities":[]})";
};

// One connection to the running app's bridge, spoken to by hand: requests one after another on
// it (as a front end keeps its connection), each answer read whole by its length.
class BridgeConnection {
 public:
  explicit BridgeConnection(const fsys::path& home) {
    auto text = fs::read_file_bounded(home / "Library/Application Support/Quorvane/bridge.json", 4096);
    auto file = text ? json::parse(*text) : std::unexpected(json::Error{"no bridge.json"});
    if (!file || !file->find("port") || !file->find("token")) return;
    port_ = static_cast<std::uint16_t>(file->find("port")->as_uint());
    token_ = file->find("token")->as_string();
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port_);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) close();
  }
  ~BridgeConnection() { close(); }
  bool open() const { return fd_ >= 0; }
  // Sends one request and leaves the connection open.
  bool send(std::string_view path, std::string_view body) {
    const std::string req = fmt::format("POST {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: Bearer {}\r\n"
                                        "Content-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
                                        path, port_, token_, body.size(), body);
    for (std::size_t sent = 0; sent < req.size();) {
      const ssize_t n = ::send(fd_, req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }
  // The next answer's status and body; status 0 when the connection ended first.
  std::pair<int, std::string> answer() {
    std::size_t end;
    while ((end = in_.find("\r\n\r\n")) == std::string::npos)
      if (!more()) return {0, in_};
    const std::string head = in_.substr(0, end);
    std::size_t length = 0;
    if (auto at = head.find("Content-Length: "); at != std::string::npos) length = std::stoul(head.substr(at + 16));
    while (in_.size() < end + 4 + length)
      if (!more()) return {0, in_};
    std::pair<int, std::string> out{std::stoi(head.substr(9, 3)), in_.substr(end + 4, length)};
    in_.erase(0, end + 4 + length);
    return out;
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  bool more() {
    char buf[4096];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    in_.append(buf, static_cast<std::size_t>(n));
    return true;
  }
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::string token_, in_;
};

// An engine that takes every request and never answers: it keeps each connection's bytes and
// says when its client has closed it.
class SilentEngine {
 public:
  SilentEngine() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 64) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0 || ::pipe2(wake_, O_CLOEXEC) != 0)
      return;
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~SilentEngine() {
    if (thread_.joinable()) {
      (void)!::write(wake_[1], "x", 1);
      thread_.join();
    }
    for (int fd : {listener_, wake_[0], wake_[1]})
      if (fd >= 0) ::close(fd);
  }
  std::string url() const { return fmt::format("http://127.0.0.1:{}", port_); }
  // Waits (at most `limit`) for a connection whose request holds `text`; its number, or none.
  std::optional<std::size_t> wait_for_request(std::string_view text, std::chrono::seconds limit) {
    std::unique_lock lock(mu_);
    std::optional<std::size_t> found;
    changed_.wait_for(lock, limit, [&] {
      for (std::size_t i = 0; i < conns_.size(); ++i)
        if (conns_[i].bytes.find(text) != std::string::npos) found = i;
      return found.has_value();
    });
    return found;
  }
  // The start of every request seen, for a failure's message.
  std::string seen() {
    std::lock_guard lock(mu_);
    std::string out;
    for (const auto& c : conns_) out += c.bytes.substr(0, 1200) + (c.closed ? " [closed]\n" : " [open]\n");
    return out;
  }
  bool closed(std::size_t conn) {
    std::lock_guard lock(mu_);
    return conns_[conn].closed;
  }
  // Waits (at most `limit`) for the client to close connection `conn`.
  bool wait_for_close(std::size_t conn, std::chrono::seconds limit) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, limit, [&] { return conns_[conn].closed; });
  }

 private:
  struct Conn {
    int fd = -1;
    std::string bytes;
    bool closed = false;
  };
  void serve() {
    for (;;) {
      std::vector<pollfd> fds{{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
      std::vector<std::size_t> which;
      {
        std::lock_guard lock(mu_);
        for (std::size_t i = 0; i < conns_.size(); ++i)
          if (!conns_[i].closed) {
            fds.push_back({conns_[i].fd, POLLIN, 0});
            which.push_back(i);
          }
      }
      if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) break;
      if (fds[0].revents != 0) break;
      std::lock_guard lock(mu_);
      if (fds[1].revents & POLLIN)
        if (const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC); fd >= 0) conns_.push_back({fd, {}, false});
      for (std::size_t k = 0; k < which.size(); ++k) {
        if (fds[k + 2].revents == 0) continue;
        Conn& c = conns_[which[k]];
        char buf[65536];
        const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
        if (n > 0) {
          c.bytes.append(buf, static_cast<std::size_t>(n));
        } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
          c.closed = true;
          ::close(c.fd);
        }
      }
      changed_.notify_all();
    }
    std::lock_guard lock(mu_);
    for (auto& c : conns_)
      if (!c.closed) ::close(c.fd);
  }
  int listener_ = -1;
  int wake_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<Conn> conns_;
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
  void use_engine(const Engine& engine) { use_engine_at(engine.url()); }
  void use_engine_at(const std::string& url) {
    auto current = local("get_user_config", "{}", options());
    auto config = json::parse(current.out);
    ASSERT_TRUE(config && config->is_object()) << current.out << current.err;
    config->set("burstcell_backend", "self_hosted");
    config->set("self_hosted_url", url);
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
  // An engine whose every run never answers; each run says its pid under its subcommand's name.
  fsys::path silent_mordane() const {
    const fsys::path bin = home / "slow-mordane";
    EXPECT_TRUE(fs::atomic_write(bin, fmt::format("#!/bin/sh\necho $$ > {0}/$1.pid.tmp && mv {0}/$1.pid.tmp {0}/$1.pid\n"
                                                  "exec sleep 300\n",
                                                  home.string())));
    fsys::permissions(bin, fsys::perms::owner_all);
    return bin;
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

// Whether the pid ended within 30 s; one that did not is killed, so no test leaves it behind.
bool ends_soon(pid_t pid) {
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (still_runs(pid) && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
  if (!still_runs(pid)) return true;
  ::kill(pid, SIGKILL);
  return false;
}

// Whether `file` appears within 120 s while the running app's stdout is kept flowing; a call that
// ends first ends the wait.
bool appears_while_serving(proc::Child& app, const fsys::path& file, proc::Child* call = nullptr) {
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (!fsys::exists(file) && !(call && call->try_wait()) && std::chrono::steady_clock::now() < deadline) {
    while (app.read_line(std::chrono::milliseconds(0))) {
    }
    std::this_thread::sleep_for(10ms);
  }
  return fsys::exists(file);
}

// Ctrl-C of the running app: it drains its output and exits 0.
void stop_app(proc::Child& app) {
  ::kill(app.pid(), SIGINT);
  while (app.read_line(60s)) {
  }
  EXPECT_EQ(app.wait(), 0);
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
  EXPECT_TRUE(ends_soon(child)) << "the engine run outlived the call";
}

// Ctrl-C or SIGTERM of a call that the running app serves ends what the app started for it: the
// call's connection closes, the app ends the question's engine run, the caller exits with 128 plus
// the signal, and the app goes on serving.
TEST_F(EnginePages, ACtrlCOfACallThroughTheAppEndsTheAppsChild) {
  ASSERT_TRUE(fsys::exists(exe)) << exe;
  Engine engine;
  use_engine(engine);
  const fsys::path engine_bin = silent_mordane();
  auto app = proc::Child::spawn(exe, {}, options({{"QUORVANE_MORDANE_CLI", engine_bin.string()}}));
  ASSERT_TRUE(app) << app.error();
  ASSERT_TRUE(running_app::until_running(*app)) << app->drain_stderr();

  const fsys::path pid_file = home / "ask.pid";
  for (const auto& [sig, code] : {std::pair{SIGINT, 130}, std::pair{SIGTERM, 143}}) {
    SCOPED_TRACE(sig);
    std::error_code ec;
    fsys::remove(pid_file, ec);
    auto call = proc::Child::spawn(exe, {"invoke", "ask_meeting", R"({"scope":"general","prompt":"What did we decide?"})"},
                                   options({{"QUORVANE_MORDANE_CLI", engine_bin.string()}}));
    ASSERT_TRUE(call) << call.error();
    ASSERT_TRUE(appears_while_serving(*app, pid_file, &*call)) << "the question's engine run never started\n" << call->drain_stderr();
    const pid_t child = static_cast<pid_t>(std::stol(*fs::read_file(pid_file)));
    ::kill(call->pid(), sig);
    EXPECT_EQ(call->wait(), code) << call->drain_stderr();
    EXPECT_TRUE(ends_soon(child)) << "the app's engine run outlived the call";
  }
  // The app goes on serving, and its answer comes from the app itself.
  auto listed = proc::run(exe, {"invoke", "list_meetings"}, options());
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->exit_code, 0) << listed->err;
  EXPECT_EQ(listed->err, "");
  stop_app(*app);
}

// Every request on a connection is watched for its caller: a front end that keeps its connection
// for one call after another and closes it while a question runs ends the question's engine run,
// whether the question is the first request on the connection or comes after others.
TEST_F(EnginePages, ACallerLeavingEndsItsCallWhicheverRequestOnTheConnectionItWas) {
  ASSERT_TRUE(fsys::exists(exe)) << exe;
  Engine engine;
  use_engine(engine);
  const fsys::path engine_bin = silent_mordane();
  auto app = proc::Child::spawn(exe, {}, options({{"QUORVANE_MORDANE_CLI", engine_bin.string()}}));
  ASSERT_TRUE(app) << app.error();
  ASSERT_TRUE(running_app::until_running(*app)) << app->drain_stderr();
  const fsys::path pid_file = home / "ask.pid";
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> before;  // requests answered on the connection first
    bool next_sent = false;  // the next request sent while the question runs, before the caller leaves
  };
  const Case cases[] = {
      {"first on its connection", {}},
      {"after an answer given on the bridge's loop", {{"/invoke/get_gate_result", "{}"}}},
      {"after a call that was itself watched", {{"/invoke/list_meetings", "{}"}, {"/invoke/list_meetings", "{}"}}},
      {"with the next request already sent", {}, true},
      {"after a watched call, with the next request already sent", {{"/invoke/list_meetings", "{}"}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fsys::remove(pid_file, ec);
    BridgeConnection conn(home);
    ASSERT_TRUE(conn.open());
    for (const auto& [path, body] : c.before) {
      ASSERT_TRUE(conn.send(path, body));
      EXPECT_EQ(conn.answer().first, 200) << path;
    }
    // The question's stream goes to a channel of its own, made on the same connection.
    ASSERT_TRUE(conn.send("/channels", ""));
    auto [made, channel] = conn.answer();
    ASSERT_EQ(made, 200) << channel;
    auto ref = json::parse(channel);
    ASSERT_TRUE(ref && ref->find("channel")) << channel;
    ASSERT_TRUE(conn.send("/invoke/ask_meeting", fmt::format(R"({{"scope":"general","prompt":"What did we decide?","onEvent":"{}"}})",
                                                             ref->find("channel")->as_string())));
    ASSERT_TRUE(appears_while_serving(*app, pid_file)) << "the question's engine run never started";
    const pid_t child = static_cast<pid_t>(std::stol(*fs::read_file(pid_file)));
    if (c.next_sent) {
      ASSERT_TRUE(conn.send("/invoke/get_gate_result", "{}"));
    }
    conn.close();
    EXPECT_TRUE(ends_soon(child)) << "the app's engine run outlived its caller";
  }
  stop_app(*app);
}

// Ctrl-C of a question to the memory whose engine never answers ends the engine's request at once:
// the call is cancelled, its engine run ends, and the engine sees its connection closed.
TEST_F(EnginePages, ACtrlCOfARecallEndsTheEnginesRequest) {
  ASSERT_TRUE(fsys::exists(exe)) << exe;
  meeting("m1");
  {
    Engine engine;
    use_engine(engine);
    auto r = local("force_reencode_meeting", R"({"meetingId":"m1"})", options());
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err.substr(0, 2000);
  }
  SilentEngine silent;
  use_engine_at(silent.url());
  proc::Options app_options = options();
  app_options.env.emplace_back("QUORVANE_LOG", "info");
  auto app = proc::Child::spawn(exe, {}, app_options);
  ASSERT_TRUE(app) << app.error();
  ASSERT_TRUE(running_app::until_running(*app)) << app->drain_stderr();
  std::atomic<bool> reading{true};
  std::jthread drain([&] {  // keeps the app's stdout flowing
    while (reading && app->read_line(100ms).has_value()) {
    }
  });
  struct StopReading {
    std::atomic<bool>& reading;
    ~StopReading() { reading = false; }
  } stop_reading{reading};

  auto call = proc::Child::spawn(exe, {"invoke", "recall_memory", R"({"query":"What is the Berlin office budget?","anchorDate":""})"},
                                 options());
  ASSERT_TRUE(call) << call.error();
  const auto conn = silent.wait_for_request("Question: What is the Berlin office budget?", 120s);
  ASSERT_TRUE(conn.has_value()) << "the question never reached the engine; it saw:\n" << silent.seen();
  EXPECT_FALSE(silent.closed(*conn)) << "the engine's request ended before the caller left";
  ::kill(call->pid(), SIGINT);
  EXPECT_EQ(call->wait(), 130) << call->drain_stderr();
  EXPECT_TRUE(silent.wait_for_close(*conn, 30s)) << "the engine's request outlived the call";

  // The app goes on serving.
  auto listed = proc::run(exe, {"invoke", "list_meetings"}, options());
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->exit_code, 0) << listed->err;
  reading = false;
  drain.join();
  stop_app(*app);
}

// A stop that comes while the memory encodes a meeting lets that encode finish: its children are
// not ended under it, so it passes and writes no FAIL line, and the meeting is in the memory.
TEST_F(EnginePages, AStopWhileAMeetingIsEncodedLetsTheEncodeFinish) {
  ASSERT_TRUE(fsys::exists(exe)) << exe;
  Engine engine;
  use_engine(engine);
  meeting("m1");  // finished and not in the memory: the launch encodes it
  engine.hold();
  proc::Options app_options = options();
  for (auto& [name, value] : app_options.env)
    if (name == "QUORVANE_LOG") value = "info";  // the shutdown's lines are waited for
  auto app = proc::Child::spawn(exe, {}, app_options);
  ASSERT_TRUE(app) << app.error();
  ASSERT_TRUE(running_app::until_running(*app)) << app->drain_stderr();
  ASSERT_TRUE(engine.wait_for_request(120s)) << "the launch's encode never asked the engine\n" << app->drain_stderr();
  ::kill(app->pid(), SIGINT);
  std::string said;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (said.find("shutdown: stopping") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    while (auto line = app->read_line(std::chrono::milliseconds(0))) said += *line + "\n";
    said += app->drain_stderr();
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_NE(said.find("shutdown: stopping"), std::string::npos) << said.substr(0, 4000);
  engine.release();
  while (auto line = app->read_line(60s)) said += *line + "\n";
  EXPECT_EQ(app->wait(), 0);
  said += app->drain_stderr();
  const auto journal = fs::read_file(memory / "log.md");
  ASSERT_TRUE(journal) << said;
  EXPECT_NE(journal->find("  m1  PASS"), std::string::npos) << *journal;
  EXPECT_EQ(journal->find("  m1  FAIL"), std::string::npos) << *journal;
  EXPECT_EQ(pages_named("meeting", ".md"), 1u) << said.substr(0, 4000);
}

}  // namespace
