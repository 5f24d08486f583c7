// The real program as the end-to-end tests run it: a fresh home with a simulated K7 whose card is
// a folder, the app started in it, commands through its bridge, and recordings of flite voices.
#pragma once

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "json/reader.h"
#include "json/writer.h"
#include "proc/proc.h"

namespace running_app {

using namespace std::chrono_literals;
namespace fsys = std::filesystem;

// A short meeting in which flite voices take turns (voice, words), written as one WAV file.
inline void speak(const fsys::path& out, const fsys::path& scratch, const std::vector<std::pair<std::string, std::string>>& turns) {
  std::vector<std::string> pieces;
  for (std::size_t i = 0; i < turns.size(); ++i) {
    const auto turn = (scratch / ("turn" + std::to_string(i) + ".wav")).string();
    const auto padded = (scratch / ("padded" + std::to_string(i) + ".wav")).string();
    auto f = proc::run("flite", {"-voice", turns[i].first, "-t", turns[i].second, "-o", turn}, {.timeout = 60s});
    ASSERT_TRUE(f && f->ok()) << (f ? f->err : f.error().text);
    auto p = proc::run("sox", {turn, padded, "pad", "0", "0.6"}, {.timeout = 60s});
    ASSERT_TRUE(p && p->ok()) << (p ? p->err : p.error().text);
    pieces.push_back(padded);
  }
  pieces.push_back(out.string());
  auto s = proc::run("sox", pieces, {.timeout = 60s});
  ASSERT_TRUE(s && s->ok()) << (s ? s->err : s.error().text);
}

// Reads the app's standard output until its line saying the bridge is up; true when it came.
inline bool until_running(proc::Child& app, std::chrono::seconds wait = 120s) {
  while (auto line = app.read_line(wait))
    if (line->find("is running; bridge on 127.0.0.1:") != std::string::npos) return true;
  return false;
}

class RunningApp : public ::testing::Test {
 protected:
  explicit RunningApp(std::string home_prefix) : prefix_(std::move(home_prefix)) {}
  void SetUp() override {
    home = fsys::path(::testing::TempDir()) / (prefix_ + std::to_string(::getpid()));
    fsys::remove_all(home);
    card = home / "card";
    fsys::create_directories(card);
    fsys::create_directories(home / "scratch");
  }
  void TearDown() override {
    if (app) {
      ::kill(app->pid(), SIGKILL);
      app->wait();
    }
    fsys::remove_all(home);
  }

  proc::Options env() const {
    proc::Options o;
    o.env = {{"HOME", home.string()}, {"QUORVANE_LOG", "info"}, {"QUORVANE_SIMULATED_K7", card.string()}};
    o.unset_env = {"QUORVANE_MEETING_ROOT", "QUORVANE_USER_HOME", "QUORVANE_DATA_ROOT", "QUORVANE_MORDANE_CLI",
                   "QUORVANE_IMPORT_NO_SPAWN", "QUORVANE_SIMULATED_K7_BLE", "QUORVANE_SIMULATED_Q9",
                   "QUORVANE_MEMORY_ROOT"};
    o.env.insert(o.env.end(), extra_env.begin(), extra_env.end());
    return o;
  }
  // Keeps the app's standard output flowing, and keeps it.
  void pump() {
    while (app)
      if (auto line = app->read_line(1ms)) log.push_back(*line);  // a zero wait never reads the pipe
      else break;
  }
  bool logged(std::string_view text, std::size_t from = 0) const {
    return std::any_of(log.begin() + static_cast<std::ptrdiff_t>(std::min(from, log.size())), log.end(),
                       [&](const std::string& l) { return l.find(text) != std::string::npos; });
  }
  // Every wait on the app is bounded: an app that keeps logging but never gets where it should
  // fails the test with what it was waiting for and where the app's threads were.
  void start(std::chrono::seconds limit = 120s) {
    auto child = proc::Child::spawn(exe, {}, env());
    ASSERT_TRUE(child) << child.error();
    app.emplace(std::move(*child));
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      auto line = app->read_line(left(end));
      if (!line) break;
      log.push_back(*line);
      if (line->find("is running; bridge on 127.0.0.1:") != std::string::npos) return;
    }
    FAIL() << "the app never said it was running within " << limit.count() << " s\n"
           << where_stuck() << app->drain_stderr();
  }
  void stop(std::chrono::seconds limit = 120s) {
    ::kill(app->pid(), SIGINT);
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      auto line = app->read_line(left(end));
      if (!line) break;
      log.push_back(*line);
    }
    std::optional<int> code;
    while (!(code = app->try_wait()) && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
    if (!code) {
      const std::string stacks = where_stuck();
      ADD_FAILURE() << "the app did not end within " << limit.count() << " s of SIGINT\n" << stacks
                    << "last lines:\n" << tail_of_log() << app->drain_stderr();
      ::kill(app->pid(), SIGKILL);
      app->wait();
      app.reset();
      return;
    }
    EXPECT_EQ(*code, 0) << app->drain_stderr();
    app.reset();
  }
  static std::chrono::milliseconds left(std::chrono::steady_clock::time_point end) {
    const auto now = std::chrono::steady_clock::now();
    return end <= now ? 1ms : std::chrono::duration_cast<std::chrono::milliseconds>(end - now) + 1ms;
  }
  // Where the app's threads are (gdb when it is installed), for a failure's message.
  std::string where_stuck() const {
    if (!app) return {};
    auto r = proc::run("gdb", {"-p", std::to_string(app->pid()), "-batch", "-nx", "-ex", "thread apply all bt"}, {.timeout = 60s});
    if (r && !r->out.empty()) return "the app's threads:\n" + r->out + "\n";
    return "(no stacks: gdb " + (r ? r->err : r.error().text) + ")\n";
  }
  std::string tail_of_log(std::size_t n = 40) const {
    std::string out;
    for (std::size_t i = log.size() > n ? log.size() - n : 0; i < log.size(); ++i) out += log[i] + "\n";
    return out;
  }
  // One command through the running app's bridge: its reply, or the error text when it fails;
  // with `events`, what the command's channels said (stderr, one message a line).
  std::string invoke(const std::string& command, const std::string& args = "{}", std::string* events = nullptr) {
    pump();
    auto r = proc::run(exe, {"invoke", "--running", command, args}, {.env = {{"HOME", home.string()}}, .timeout = 300s});
    if (!r) return "spawn failed: " + r.error().text;
    if (events) *events = r->err;
    if (r->exit_code != 0) return "error: " + r->out + r->err;
    return r->out;
  }
  // Asks until `done` holds for the reply, for at most `limit` (each ask pumps the log).
  json::Value until(const std::string& command, const std::string& args, const std::function<bool(const json::Value&)>& done,
                    std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    json::Value last;
    std::string raw;
    do {
      raw = invoke(command, args);
      auto v = json::parse(raw);
      if (v) {
        last = std::move(*v);
        if (done(last)) return last;
      }
      std::this_thread::sleep_for(250ms);
    } while (std::chrono::steady_clock::now() < end);
    ADD_FAILURE() << command << " never got there; last reply " << raw;
    return last;
  }
  std::string status_of(const std::string& id) {
    const auto reply = invoke("get_meeting_status", json::write(json::Object{{"id", id}}));
    auto v = json::parse(reply);
    return v && v->is_string() ? v->as_string() : reply;
  }

  const fsys::path exe = fsys::path(QUORVANE_TEST_BIN_DIR) / "quorvane";
  fsys::path home, card;
  std::optional<proc::Child> app;
  std::vector<std::string> log;
  std::vector<std::pair<std::string, std::string>> extra_env;  // more of the app's environment

 private:
  std::string prefix_;
};

}  // namespace running_app
