// Who owns a home, through the real program: one app per home (a second launch tells the first
// and leaves), a command line that talks only to that app (a token file or a listener that is not
// the app's gets neither token nor command, and never holds the client), and settings saves that
// give up quickly while another process holds their lock.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "fs/fs.h"
#include "net/test_loopback.h"
#include "proc/proc.h"

namespace {

using namespace std::chrono_literals;
namespace fsys = std::filesystem;

std::size_t lines_with(const std::string& text, std::string_view what) {
  std::size_t n = 0, start = 0;
  while (start < text.size()) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    if (std::string_view(text).substr(start, end - start).find(what) != std::string_view::npos) ++n;
    start = end + 1;
  }
  return n;
}

class HomeOwner : public ::testing::Test {
 protected:
  fsys::path home;
  fsys::path exe = fsys::path(QUORVANE_TEST_BIN_DIR) / "quorvane";
  fsys::path config;
  std::vector<proc::Child> apps;

  void SetUp() override {
    std::string t = (fsys::temp_directory_path() / "home_owner.XXXXXX").string();
    home = ::mkdtemp(t.data());
    config = home / "Library/Application Support/Quorvane";
    apps.reserve(4);  // references to its elements stay good
    ASSERT_TRUE(fsys::exists(exe)) << exe;
  }
  void TearDown() override {
    for (auto& a : apps) {
      a.kill(SIGKILL);
      a.wait();
    }
    std::error_code ec;
    fsys::remove_all(home, ec);
  }
  proc::Options options() const {
    proc::Options o;
    o.env = {{"HOME", home.string()}, {"QUORVANE_GATE_OVERRIDE", "unsupported_mac_os"}, {"QUORVANE_LOG", "error"},
             {"QUORVANE_MODEL_HUB_URL", "http://127.0.0.1:9"}, {"QUORVANE_MODEL_MIRROR_URL", "http://127.0.0.1:9/m"}};
    o.unset_env = {"QUORVANE_USER_HOME", "QUORVANE_MEETING_ROOT", "QUORVANE_DATA_ROOT", "HF_ENDPOINT"};
    o.timeout = 120s;
    return o;
  }
  proc::Child& spawn_app() {
    proc::Options o = options();
    o.env.emplace_back("QUORVANE_LOG", "info");
    auto app = proc::Child::spawn(exe, {}, o);
    EXPECT_TRUE(app) << app.error();
    apps.push_back(std::move(*app));
    return apps.back();
  }
  // Reads the app's output until a line holds `what`; false at its end or after `limit`.
  static bool until_line(proc::Child& app, std::string_view what, std::chrono::seconds limit = 120s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end)
      if (auto line = app.read_line(1s)) {
        if (line->find(what) != std::string::npos) return true;
      } else if (app.at_eof()) {
        return false;
      }
    return false;
  }
  proc::Child& start_app() {
    proc::Child& app = spawn_app();
    EXPECT_TRUE(until_line(app, "is running; bridge on 127.0.0.1:")) << app.drain_stderr();
    return app;
  }
  proc::Result invoke(std::vector<std::string> args, std::vector<std::pair<std::string, std::string>> env = {}) {
    proc::Options o = options();
    o.timeout = 60s;
    for (auto& e : env) o.env.push_back(std::move(e));
    args.insert(args.begin(), "invoke");
    auto r = proc::run(exe, args, o);
    EXPECT_TRUE(r) << r.error();
    return r ? *r : proc::Result{};
  }
};

TEST_F(HomeOwner, ASecondLaunchTellsTheRunningAppAndStartsNothing) {
  proc::Child& first = start_app();
  const auto bridge_before = fs::read_file(config / "bridge.json");
  ASSERT_TRUE(bridge_before);

  auto second = proc::run(exe, {}, options());
  ASSERT_TRUE(second);
  EXPECT_EQ(second->exit_code, 0) << second->err;
  EXPECT_EQ(second->out, fmt::format("quorvane is already running for this home (pid {}); it was told of this launch\n",
                                     first.pid()));
  EXPECT_TRUE(until_line(first, "another launch of quorvane for this home found the app running", 60s));
  // The first app's bridge is untouched and still serves this home.
  EXPECT_EQ(fs::read_file(config / "bridge.json"), bridge_before);
  auto served = invoke({"--running", "get_watch_folder"});
  EXPECT_EQ(served.exit_code, 0) << served.err;
  EXPECT_EQ(served.out, "null\n");

  ::kill(first.pid(), SIGINT);
  EXPECT_EQ(first.wait(), 0);
  apps.clear();
  EXPECT_FALSE(fsys::exists(config / "bridge.json")) << "the app that wrote it removes it";
}

// Two launches at once on a fresh home: one app starts, the other says it runs and leaves.
TEST_F(HomeOwner, TwoLaunchesAtOnceMakeOneApp) {
  proc::Child& a = spawn_app();
  proc::Child& b = spawn_app();
  int running = 0, told = 0;
  const auto end = std::chrono::steady_clock::now() + 120s;
  std::vector<bool> settled(2, false);
  while ((running + told) < 2 && std::chrono::steady_clock::now() < end) {
    for (int i = 0; i < 2; ++i) {
      if (settled[i]) continue;
      proc::Child& c = i == 0 ? a : b;
      auto line = c.read_line(100ms);
      if (!line) continue;
      if (line->find("is running; bridge on") != std::string::npos) {
        ++running;
        settled[i] = true;
      } else if (line->starts_with("quorvane is already running for this home")) {
        ++told;
        settled[i] = true;
        EXPECT_EQ(c.wait(), 0);
      }
    }
  }
  EXPECT_EQ(running, 1);
  EXPECT_EQ(told, 1);
}

using net::testing::connect_to_loopback;
using net::testing::listen_on_loopback;

// A listener on a port of 127.0.0.1 the system chose that takes its connections one at a time,
// keeping what clients send it; what it does with each connection is its kind's own.
class LoopbackServer {
 public:
  LoopbackServer() { fd_ = listen_on_loopback(port_); }
  virtual ~LoopbackServer() = default;
  std::uint16_t port() const { return port_; }
  std::string received() {
    std::lock_guard lock(mu_);
    return received_;
  }

 protected:
  // From the kind's constructor, and its destructor.
  void start() {
    thread_ = std::thread([this] { serve(); });
  }
  void stop() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  void keep(const char* data, std::size_t n) {
    std::lock_guard lock(mu_);
    received_.append(data, n);
  }
  virtual void handle(int c) = 0;
  std::atomic<bool> stop_{false};

 private:
  void serve() {
    for (;;) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0 || stop_) {
        if (c >= 0) ::close(c);
        return;
      }
      handle(c);
      ::close(c);
    }
  }
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::mutex mu_;
  std::string received_;
  std::thread thread_;
};

// A loopback listener that is not the app: it records what it is sent and answers in one of
// several unhelpful ways.
class FakeListener : public LoopbackServer {
 public:
  enum class Mode { silent, trickle, flood };
  explicit FakeListener(Mode mode) : mode_(mode) { start(); }
  ~FakeListener() override { stop(); }

 private:
  void handle(int c) override {
    timeval tv{0, 200'000};
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[65536];
    for (ssize_t n; (n = ::recv(c, buf, sizeof buf, 0)) > 0;) keep(buf, static_cast<std::size_t>(n));
    if (mode_ == Mode::trickle) {
      const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n";
      ::send(c, head.data(), head.size(), MSG_NOSIGNAL);
      while (!stop_ && ::send(c, "x", 1, MSG_NOSIGNAL) == 1) std::this_thread::sleep_for(100ms);
    } else if (mode_ == Mode::flood) {
      const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 1073741824\r\n\r\n";
      ::send(c, head.data(), head.size(), MSG_NOSIGNAL);
      const std::string chunk(65536, '{');
      for (std::size_t sent = 0; !stop_ && sent < (std::size_t{1} << 30); sent += chunk.size())
        if (::send(c, chunk.data(), chunk.size(), MSG_NOSIGNAL) <= 0) break;
    } else {
      while (!stop_ && ::recv(c, buf, sizeof buf, 0) != 0) {
      }
    }
  }
  Mode mode_;
};

const std::string kToken(64, 'a');

// A stranger's listener on loopback that passes every connection on to another port, both ways,
// and keeps what the clients sent it.
class Relay : public LoopbackServer {
 public:
  explicit Relay(std::uint16_t to) : to_(to) { start(); }
  ~Relay() override { stop(); }

 private:
  void handle(int c) override {
    const int up = connect_to_loopback(to_);
    if (up < 0) return;
    {
      pollfd fds[2] = {{c, POLLIN, 0}, {up, POLLIN, 0}};
      char buf[65536];
      for (bool open = true; open && !stop_;) {
        if (::poll(fds, 2, 100) <= 0) continue;
        for (int i = 0; i < 2 && open; ++i) {
          if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
          const ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
          if (n <= 0) {
            open = false;
            break;
          }
          if (i == 0) keep(buf, static_cast<std::size_t>(n));
          ::send(fds[1 - i].fd, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL);
        }
      }
    }
    ::close(up);
  }
  std::uint16_t to_;
};

std::uint16_t port_in(const std::string& bridge_json) {
  const auto at = bridge_json.find("\"port\":");
  return at == std::string::npos ? 0 : static_cast<std::uint16_t>(std::stoul(bridge_json.substr(at + 7)));
}

// Every bridge.json that is not the running app's own: the command runs in the invoke process,
// the reason is said once, and the listener on its port is sent nothing at all.
TEST_F(HomeOwner, ATokenFileThatIsNotTheRunningAppsRunsTheCommandHere) {
  FakeListener listener(FakeListener::Mode::silent);
  const fsys::path file = config / "bridge.json";
  const fsys::path good = home / "good.json";
  auto content = [&](const std::string& pid_member) {
    return fmt::format(R"({{"port":{},"token":"{}"{}}})", listener.port(), kToken, pid_member);
  };
  const std::string self = fmt::format(R"(,"pid":{})", ::getpid());  // alive, listening, not the app
  struct Case {
    std::string what, want;
    std::function<void()> make;
  };
  auto write = [&](const std::string& text, mode_t mode) {
    ASSERT_TRUE(fs::atomic_write(file, text));
    ::chmod(file.c_str(), mode);
  };
  const std::vector<Case> cases = {
      {"a link to a good file", "is a symbolic link",
       [&] {
         ASSERT_TRUE(fs::atomic_write(good, content(self)));
         fsys::create_symlink(good, file);
       }},
      {"a FIFO", "is not a regular file", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }},
      {"a link to a device", "is a symbolic link", [&] { fsys::create_symlink("/dev/zero", file); }},
      {"1 GiB", "is larger than 4096 bytes",
       [&] {
         write(content(self), 0600);
         fsys::resize_file(file, std::uintmax_t{1} << 30);
       }},
      {"another user's", "belongs to another user",
       [&] {
         write(content(self), 0600);
         if (::geteuid() == 0) {
           ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
         }
       }},
      {"mode 0644", "has mode 0644, not 0600", [&] { write(content(self), 0644); }},
      {"a live process that is not the app", "which is not the app running for this home",
       [&] { write(content(self), 0600); }},
      {"pid 0", "names no process", [&] { write(content(R"(,"pid":0)"), 0600); }},
      {"no pid", "names no process", [&] { write(content(""), 0600); }},
      {"no token", "missing field `token`",
       [&] { write(fmt::format(R"({{"port":{},"pid":{}}})", listener.port(), ::getpid()), 0600); }},
  };
  fsys::create_directories(config);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.what == "another user's" && ::geteuid() != 0) continue;  // only root can give a file away
    std::error_code ec;
    fsys::remove(file, ec);
    c.make();
    auto r = invoke({"get_watch_folder"});
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "null\n");
    EXPECT_EQ(lines_with(r.err, "running the command in this process"), 1u) << r.err;
    EXPECT_EQ(lines_with(r.err, c.want), 1u) << r.err;
  }
  EXPECT_EQ(listener.received(), "");
}

// A listener reached with --url that is not the app: asked for its proof, it never gets the token
// or the command's arguments, and however it answers (never, a byte at a time, without end) the
// client gives up within its limits.
TEST_F(HomeOwner, AListenerThatIsNotTheAppGetsNeitherTokenNorArguments) {
  fsys::create_directories(config);
  const fsys::path file = config / "bridge.json";
  for (auto mode : {FakeListener::Mode::silent, FakeListener::Mode::trickle, FakeListener::Mode::flood}) {
    FakeListener listener(mode);
    SCOPED_TRACE(static_cast<int>(mode));
    // The file names the listener's own process (this one), so that the proof is what is asked.
    ASSERT_TRUE(fs::atomic_write(file, fmt::format(R"({{"port":{},"token":"{}","pid":{}}})", listener.port(), kToken, ::getpid())));
    const std::string url = fmt::format("http://127.0.0.1:{}", listener.port());
    auto r = invoke({"--url", url, "--token-file", file.string(), "set_provider_key",
                     R"({"provider":"openai","key":"sk-never-sent"})"},
                    {{"QUORVANE_INVOKE_CONNECT_TIMEOUT_S", "2"}});
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 2) << r.err;
    EXPECT_NE(r.err.find("no running app found: " + url), std::string::npos) << r.err;
    const std::string got = listener.received();
    EXPECT_TRUE(got.starts_with("GET /proof?challenge=")) << got;
    EXPECT_EQ(got.find(kToken), std::string::npos) << got;
    EXPECT_EQ(got.find("Authorization"), std::string::npos) << got;
    EXPECT_EQ(got.find("sk-never-sent"), std::string::npos) << got;
  }
}

// A stranger who relays everything to the real app, reached with --url: the app's own token file
// names a process that does not listen there, and a file naming the stranger's process gets a
// proof made for another port and process. Either way neither token nor arguments go out.
TEST_F(HomeOwner, ARelayToTheRealAppGetsNeitherTokenNorArguments) {
  start_app();
  const auto real = fs::read_file(config / "bridge.json");
  ASSERT_TRUE(real);
  Relay relay(port_in(*real));
  const std::string url = fmt::format("http://127.0.0.1:{}", relay.port());
  const fsys::path strangers = home / "strangers-bridge.json";
  std::string theirs = *real;
  theirs.replace(theirs.find("\"pid\":"), std::string::npos, fmt::format("\"pid\":{}}}", ::getpid()));
  ASSERT_TRUE(fs::atomic_write(strangers, theirs));
  struct Case {
    fsys::path file;
    std::string why;
  } cases[] = {{config / "bridge.json", "which does not listen on 127.0.0.1:" + std::to_string(relay.port())},
               {strangers, "is not the app that wrote the token file (wrong or no proof)"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file.string());
    auto r = invoke({"--url", url, "--token-file", c.file.string(), "set_provider_key",
                     R"({"provider":"openai","key":"sk-never-sent"})"});
    EXPECT_EQ(r.exit_code, 2) << r.err;
    EXPECT_NE(r.err.find(c.why), std::string::npos) << r.err;
  }
  const std::string got = relay.received();
  EXPECT_EQ(got.find("Authorization"), std::string::npos) << got;
  EXPECT_EQ(got.find("sk-never-sent"), std::string::npos) << got;
  // The app itself, reached where it listens, still answers.
  auto direct = invoke({"--running", "get_watch_folder"});
  EXPECT_EQ(direct.exit_code, 0) << direct.err;
}

// Anyone on the machine can open connections to the bridge without the token: 300 that each send
// one byte of a head fill its slots, yet the token's holders are served at once.
TEST_F(HomeOwner, StrangersHoldingEverySlotDoNotLockOutTheApp) {
  start_app();
  const auto real = fs::read_file(config / "bridge.json");
  ASSERT_TRUE(real);
  const std::uint16_t port = port_in(*real);
  std::vector<int> strangers;
  for (int i = 0; i < 300; ++i) {
    const int fd = connect_to_loopback(port);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::send(fd, "G", 1, MSG_NOSIGNAL), 1);
    strangers.push_back(fd);
  }
  for (int i = 0; i < 10; ++i) {
    auto r = invoke({"--running", "get_watch_folder"});
    EXPECT_EQ(r.exit_code, 0) << i << ": " << r.err;
    EXPECT_EQ(r.out, "null\n") << i;
  }
  for (int fd : strangers) ::close(fd);
}

// An app.lock that cannot be locked (a FIFO, a folder, a link, another user's file) stops the
// start with the file's name: without the lock two apps could run on one home.
TEST_F(HomeOwner, AnAppLockThatCannotBeTakenStopsTheStart) {
  const fsys::path lock = config / "app.lock";
  struct Case {
    std::string what;
    std::function<void()> make;
  } cases[] = {
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0); }},
      {"a folder", [&] { fsys::create_directory(lock); }},
      {"a link", [&] {
         ASSERT_TRUE(fs::atomic_write(home / "elsewhere", ""));
         fsys::create_symlink(home / "elsewhere", lock);
       }},
      {"another user's", [&] {
         ASSERT_TRUE(fs::atomic_write(lock, ""));
         ASSERT_EQ(::chown(lock.c_str(), 65534, 65534), 0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.what == "another user's" && ::geteuid() != 0) continue;  // only root can give a file away
    std::error_code ec;
    fsys::remove_all(config, ec);
    fsys::create_directories(config);
    c.make();
    auto r = proc::run(exe, {}, options());
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(r->timed_out);
    EXPECT_EQ(r->exit_code, 1) << r->out << r->err;
    EXPECT_NE(r->err.find("the one-app lock could not be taken: "), std::string::npos) << r->err;
    EXPECT_NE(r->err.find(lock.string()), std::string::npos) << r->err;
    EXPECT_FALSE(fsys::exists(config / "bridge.json"));
  }
}

// While another process holds the settings lock, a setter answers at once that the settings are
// in use and by whom (the kernel's word: the holder writes nothing into the file); every other
// call goes on, and the setter works once the lock is free.
TEST_F(HomeOwner, ASetterGivesUpQuicklyWhileAnotherProcessHoldsTheSettingsLock) {
  proc::Child& app = start_app();
  (void)app;
  // -o: the lock is flock's alone, not its sleep's, so ending flock frees it.
  auto holder = proc::Child::spawn("flock", {"-x", "-o", (config / "user.json.lock").string(), "sleep", "60"});
  ASSERT_TRUE(holder) << holder.error();
  // Held once flock has it: a non-blocking try fails.
  for (int i = 0; i < 200; ++i) {
    auto probe = proc::run("flock", {"-n", "-x", (config / "user.json.lock").string(), "true"});
    if (probe && probe->exit_code != 0) break;
    std::this_thread::sleep_for(20ms);
  }
  auto set = invoke({"set_calendar_enabled", R"({"enabled":true})"});
  EXPECT_EQ(set.exit_code, 1) << set.out << set.err;
  EXPECT_NE(set.err.find("the settings are in use by another process"), std::string::npos) << set.err;
  EXPECT_NE(set.err.find(fmt::format("is held by process {} (flock)", holder->pid())), std::string::npos) << set.err;
  auto other = invoke({"get_watch_folder"});
  EXPECT_EQ(other.exit_code, 0) << other.err;
  EXPECT_EQ(other.err, "") << "served by the app";
  holder->kill(SIGKILL);
  holder->wait();
  set = invoke({"set_calendar_enabled", R"({"enabled":true})"});
  EXPECT_EQ(set.exit_code, 0) << set.out << set.err;
}

}  // namespace
