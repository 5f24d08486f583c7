#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

#include "commands/menu.h"
#include "lib/startup.h"
#include "log/log.h"
#include "proc/proc.h"
#include "storage/user_config.h"

namespace {

using namespace std::chrono_literals;

class Startup : public ::testing::Test {
 protected:
  std::filesystem::path home;
  void SetUp() override {
    std::string t = (std::filesystem::temp_directory_path() / "startup_test.XXXXXX").string();
    home = ::mkdtemp(t.data());
    ::setenv("HOME", home.c_str(), 1);
    ::unsetenv("QUORVANE_USER_HOME");
    ::unsetenv("QUORVANE_MEETING_ROOT");
    ::setenv("QUORVANE_GATE_OVERRIDE", "unsupported_mac_os", 1);
    storage::user_config::reset_cache_for_testing();
  }
  void TearDown() override {
    ::unsetenv("QUORVANE_GATE_OVERRIDE");
    storage::user_config::reset_cache_for_testing();
    std::filesystem::remove_all(home);
  }

  static shell::Reply call(const shell::AppHandle& app, std::string command, std::string args = "{}",
                           shell::Caller caller = {}) {
    std::promise<shell::Reply> done;
    auto f = done.get_future();
    shell::InvokeMessage m;
    m.command = std::move(command);
    m.payload = *json::parse(args);
    m.caller = std::move(caller);
    m.reply = shell::Responder([&done](shell::Reply r) { done.set_value(std::move(r)); });
    app.invoke(std::move(m));
    EXPECT_EQ(f.wait_for(30s), std::future_status::ready);
    return f.get();
  }
};

TEST_F(Startup, StepsRunInOrderAndCommandsFindTheirState) {
  logging::CaptureSink logs;
  int exit_code = -1;
  auto started = lib::start([&](int c) { exit_code = c; }, [] {});
  ASSERT_TRUE(started) << started.error();
  std::vector<std::string> order;
  for (const auto& e : logs.events())
    if (e.target == "quorvane::lib") order.push_back(e.message);
  ASSERT_GE(order.size(), 4u);
  EXPECT_EQ(order.front(), "startup: begin");
  EXPECT_EQ(order[1], "startup: data migrations done");
  EXPECT_EQ(order[2], "startup: hardware gate");
  const auto& h = started->app->handle();

  EXPECT_EQ(call(h, "get_gate_result").json, "\"unsupported_mac_os\"");
  // The Vessik state is there: the command reaches its own not-connected answer.
  EXPECT_EQ(call(h, "vessik_set_state", R"({"state":{}})").json, "\"vessik_set_state: not connected — call vessik_connect first\"");
  auto specs = call(h, "get_hardware_specs");
  ASSERT_TRUE(specs.ok) << specs.json;
  EXPECT_NE(specs.json.find("\"meets_min_spec\":false"), std::string::npos);  // not a Mac
  auto cfg = call(h, "get_user_config");
  ASSERT_TRUE(cfg.ok);
  EXPECT_NE(cfg.json.find("\"ui_language\":\"en\""), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(storage::user_config::config_path()));  // reading saves nothing

  // The menu starts in English; labels from the front end replace it on the main thread.
  EXPECT_EQ(commands::menu::installed_menu().submenus.size(), 6u);
  auto labels = call(h, "set_menu_labels", R"({"labels":{"quit":"Beenden"}})");
  ASSERT_TRUE(labels.ok) << labels.json;
  EXPECT_EQ(commands::menu::installed_menu().submenus[0].items.back().label, "Beenden");
  EXPECT_FALSE(call(h, "set_menu_labels", R"({"labels":[1]})").ok);

  // The permission set guards plugin commands.
  EXPECT_TRUE(call(h, "plugin:dialog|open").ok);
  auto refused = call(h, "plugin:opener|open_url", R"({"url":"https://x"})");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.json, "\"Command plugin:opener|open_url not allowed by ACL\"");
  EXPECT_FALSE(call(h, "plugin:dialog|open", "{}", {"settings", true}).ok);

  EXPECT_EQ(call(h, "get_profile_name").json, "null");
  EXPECT_TRUE(call(h, "set_profile_name", R"({"name":"  Ada Lovelace "})").ok);
  EXPECT_EQ(call(h, "get_profile_name").json, "\"Ada Lovelace\"");
  EXPECT_EQ(call(h, "get_pipeline_queue").json, R"({"running":null,"pending":[]})");
  EXPECT_EQ(call(h, "open_external_url", R"({"url":"ftp://x"})").json, "\"refusing to open non-http(s) URL: ftp://x\"");
  EXPECT_TRUE(call(h, "quit_app").ok);
  EXPECT_EQ(exit_code, 0);
}

TEST_F(Startup, ContextIsBuiltOnItsOwnThread) {
  auto ctx = lib::build_context_on_thread();
  EXPECT_EQ(ctx.identity.version, "0.21.1");
  EXPECT_EQ(ctx.permissions.grant_count(), 114u);
}

// The real program: starts, logs its steps to standard output, serves the bridge, answers
// `quorvane invoke --running`, and stops cleanly on SIGINT.
TEST_F(Startup, ProgramRunsAndStopsOnSignal) {
  const std::filesystem::path exe = std::filesystem::path(QUORVANE_TEST_BIN_DIR) / "quorvane";
  ASSERT_TRUE(std::filesystem::exists(exe)) << exe;
  proc::Options o;
  o.env = {{"HOME", home.string()}, {"QUORVANE_LOG", "info"}};
  auto child = proc::Child::spawn(exe, {}, o);
  ASSERT_TRUE(child) << child.error();
  std::vector<std::string> lines;
  bool ready = false;
  while (auto line = child->read_line(60s)) {
    lines.push_back(*line);
    if (line->find("is running; bridge on 127.0.0.1:") != std::string::npos) {
      ready = true;
      break;
    }
  }
  ASSERT_TRUE(ready) << child->drain_stderr();
  auto gate_at = std::find_if(lines.begin(), lines.end(), [](auto& l) { return l.find("startup: hardware gate") != std::string::npos; });
  auto ready_at = std::find_if(lines.begin(), lines.end(), [](auto& l) { return l.find("startup: ready") != std::string::npos; });
  ASSERT_NE(gate_at, lines.end());
  ASSERT_NE(ready_at, lines.end());
  EXPECT_LT(gate_at, ready_at);

  auto r = proc::run(exe, {"invoke", "--running", "get_gate_result"},
                     proc::Options{.env = {{"HOME", home.string()}}, .timeout = 60s});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exit_code, 0) << r->err;
  EXPECT_EQ(r->out.substr(0, 20), "\"unsupported_mac_os\"");

  ::kill(child->pid(), SIGINT);
  EXPECT_EQ(child->wait(), 0);
  EXPECT_FALSE(std::filesystem::exists(home / "Library/Application Support/Quorvane/bridge.json"));
}

TEST_F(Startup, InvokeInProcess) {
  const std::filesystem::path exe = std::filesystem::path(QUORVANE_TEST_BIN_DIR) / "quorvane";
  auto r = proc::run(exe, {"invoke", "get_gate_result"}, proc::Options{.env = {{"HOME", home.string()}}, .timeout = 60s});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exit_code, 0) << r->err;
  EXPECT_EQ(r->out.substr(0, 20), "\"unsupported_mac_os\"");
  auto bad = proc::run(exe, {"invoke", "set_user_config", "{}"}, proc::Options{.env = {{"HOME", home.string()}}, .timeout = 60s});
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->exit_code, 1);
  EXPECT_NE(bad->out.find("command set_user_config missing required key config"), std::string::npos) << bad->out;
}

}  // namespace
