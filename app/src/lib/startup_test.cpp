#include <gtest/gtest.h>
#include <httplib.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "commands/library/import.h"
#include "commands/app/menu.h"
#include "pipeline/daemon_supervisor.h"
#include "fs/fs.h"
#include "lib/setup_internal.h"
#include "lib/startup.h"
#include "log/log.h"
#include "proc/proc.h"
#include "runtime/thread_set.h"
#include "testing/shell/test_app.h"
#include "shell_config/context.h"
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
    // The model hub probe of the launch meets a closed loopback port, never the outside network.
    ::unsetenv("HF_ENDPOINT");
    proc::unset_child_env("HF_ENDPOINT");
    proc::set_child_env("QUORVANE_MODEL_HUB_URL", "http://127.0.0.1:9");
    proc::set_child_env("QUORVANE_MODEL_MIRROR_URL", "http://127.0.0.1:9/mirror");
    storage::user_config::reset_cache_for_testing();
  }
  void TearDown() override {
    ::unsetenv("QUORVANE_GATE_OVERRIDE");
    storage::user_config::reset_cache_for_testing();
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
  }

  // lib::start with the speech daemons left out; returns once the start-up task has reached them,
  // so nothing of the launch still writes into the home when the test ends.
  static std::expected<lib::Started, std::string> start_quietly(std::function<void(int)> on_exit, std::function<void()> on_restart) {
    auto reached = std::make_shared<std::promise<void>>();
    auto future = reached->get_future();
    lib::Launch launch;
    launch.run_daemons = [reached] { reached->set_value(); };
    launch.start_embedding_model = [] {};  // no model download from a test
    auto started = lib::start(std::move(on_exit), std::move(on_restart), std::move(launch));
    if (started) future.wait_for(30s);
    return started;
  }

  static shell::Reply call(const shell::AppHandle& app, std::string command, std::string args = "{}",
                           shell::Caller caller = {}) {
    auto f = shell::invoke_async(app, std::move(command), args, std::move(caller));
    EXPECT_EQ(f.wait_for(30s), std::future_status::ready);
    return f.get();
  }
};

TEST_F(Startup, SpeakerModelsAreProvisionedFromTheIndexInTheBackground) {
  // The shipped index names a diarizer model file; a loopback server holds it.
  const std::string body(20000, 'm');
  std::filesystem::create_directories(home / "sum");
  std::ofstream(home / "sum" / "f", std::ios::binary) << body;
  const std::string sha = *commands::import::sha256_file(home / "sum" / "f");
  std::atomic<int> served{0};
  httplib::Server server;
  server.Get("/speaker-models/benquil-coreml/seg.onnx", [&](const httplib::Request&, httplib::Response& res) {
    ++served;
    res.set_content(body, "application/octet-stream");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(1ms);
  const auto resources = home / "Resources";
  std::filesystem::create_directories(resources / "models");
  std::ofstream(resources / "models" / "speaker-models.index.json")
      << R"({"dirs":{"benquil-coreml":[{"path":"benquil-coreml/seg.onnx","size":20000,"sha256":")" << sha << R"("}]}})";
  ::setenv("QUORVANE_RESOURCES_DIR", resources.c_str(), 1);
  ::setenv("QUORVANE_SPEAKER_MODELS_URL", fmt::format("http://127.0.0.1:{}/speaker-models", port).c_str(), 1);
  ::unsetenv("QUORVANE_BENQUIL_MODEL_DIR");
  proc::unset_child_env("QUORVANE_BENQUIL_MODEL_DIR");

  auto started = start_quietly([](int) {}, [] {});
  ASSERT_TRUE(started) << started.error();
  ASSERT_TRUE(runtime::background_threads().wait_idle(std::chrono::seconds(60)));
  const auto models = home / "Library" / "Application Support" / "Quorvane" / "models";
  std::ifstream in(models / "benquil-coreml" / "seg.onnx", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), body);
  EXPECT_EQ(served.load(), 1);
  // The sidecars are pointed at the folder the download fills.
  EXPECT_EQ(proc::child_env("QUORVANE_BENQUIL_MODEL_DIR"), (models / "benquil-coreml").string());

  proc::unset_child_env("QUORVANE_BENQUIL_MODEL_DIR");
  proc::unset_child_env("QUORVANE_WESPEAKER_MODEL");
  ::unsetenv("QUORVANE_RESOURCES_DIR");
  ::unsetenv("QUORVANE_SPEAKER_MODELS_URL");
  server.stop();
  serving.join();
}

TEST_F(Startup, StepsRunInOrderAndCommandsFindTheirState) {
  logging::CaptureSink logs;
  int exit_code = -1;
  std::promise<void> daemons_started;
  lib::Launch launch;
  launch.run_daemons = [&] { daemons_started.set_value(); };
  launch.start_embedding_model = [] {};
  auto started = lib::start([&](int c) { exit_code = c; }, [] {}, std::move(launch));
  ASSERT_TRUE(started) << started.error();
  ASSERT_EQ(daemons_started.get_future().wait_for(30s), std::future_status::ready);
  auto lib_lines = [&] {
    std::vector<std::string> order;
    for (const auto& e : logs.events())
      if (e.target == "quorvane::lib" || e.target == "quorvane::livenote::capture") order.push_back(e.message);
    return order;
  };
  std::vector<std::string> order = lib_lines();
  for (int i = 0; i < 100 && std::ranges::find(order, "startup: start-up task done") == order.end(); ++i) {
    std::this_thread::sleep_for(20ms);
    order = lib_lines();
  }
  // The launch in its order. The start-up task runs beside the end of the setup step, so each
  // keeps its own order.
  const std::vector<std::string> setup_steps = {
      "startup: begin",
      "startup: data migrations done",
      "startup: hardware gate",
      "startup: memory initialised",
      "startup: memory handle registered",
      "startup: account runtime registered",
      "startup: live-note state and source cache registered",
      "startup: recorder daemon state registered",
      "startup: recorder preview state registered",
      "startup: k7audio scheme registered",
      "startup: menu installed",
      "startup: live-note recovery pass done",
      "livenote::capture: prewarm deferred — onboarding owns the first                      microphone prompt",
      "startup: analytics service started",
      "startup: speaker models checked",
      "startup: model env exported, hub probed, missing models healing in the background",
      "startup: failed whisper notes re-queued",
      "startup: USB hot-plug watcher and recorder auto-connect loop started",
      "startup: setup step done",
  };
  const std::vector<std::string> task_steps = {
      "startup: zombie-meeting and remote-GPU marker sweeps done",
      "startup: cluster-colour and orphaned person-book sweeps done",
      "startup voiceprint-enroll sweep: spawn failed",
      "startup: pending-encode reconcile done",
      "startup: pending-index thread started",
      "startup: embedding-model thread started",
      "startup: remote GPU prewarm thread started",
      "startup: start-up task done",
  };
  std::vector<std::string> in_setup, in_task;
  for (const auto& line : order) (std::ranges::find(task_steps, line) != task_steps.end() ? in_task : in_setup).push_back(line);
  EXPECT_EQ(in_setup, setup_steps);
  EXPECT_EQ(in_task, task_steps);
  // The hub did not answer: children started from now on fetch through the mirror.
  EXPECT_EQ(proc::child_env("MODEL_REGISTRY_URL"), "http://127.0.0.1:9/mirror");
  ASSERT_TRUE(lib::app_handle());
  const auto& h = started->app->handle();

  EXPECT_EQ(call(h, "get_gate_result").json, "\"unsupported_mac_os\"");
  // The Vessik state is there: the command reaches its own not-connected answer.
  EXPECT_EQ(call(h, "vessik_set_state", R"({"state":{}})").json, "\"vessik_set_state: not connected — call vessik_connect first\"");
  auto specs = call(h, "get_hardware_specs");
  ASSERT_TRUE(specs.ok) << specs.json;
  EXPECT_NE(specs.json.find("\"meets_min_spec\":false"), std::string::npos);  // not a Mac
  // The first run stored its analytics install id; reading the settings saves nothing more.
  const auto saved = fs::read_file(storage::user_config::config_path());
  ASSERT_TRUE(saved);
  auto cfg = call(h, "get_user_config");
  ASSERT_TRUE(cfg.ok);
  EXPECT_NE(cfg.json.find("\"ui_language\":\"en\""), std::string::npos);
  EXPECT_EQ(fs::read_file(storage::user_config::config_path()), saved);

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
  EXPECT_EQ(call(h, "pipeline_daemon_status").json, R"({"asr":"down","diarizer":"down","asr_alt":"down"})");
  EXPECT_EQ(call(h, "open_external_url", R"({"url":"ftp://x"})").json, "\"refusing to open non-http(s) URL: ftp://x\"");
  EXPECT_TRUE(call(h, "quit_app").ok);
  EXPECT_EQ(exit_code, 0);
}

// The Help items act through the registered menu listener; restart_app never replies.
// A memory store that cannot be initialised is a warning, not an error; the app starts anyway.
TEST_F(Startup, AFailedMemoryInitialisationIsAWarning) {
  { std::ofstream(home / "Quorvane") << "a file where the memory folder's parent should be"; }
  logging::CaptureSink logs;
  auto started = start_quietly([](int) {}, [] {});
  ASSERT_TRUE(started) << started.error();
  const auto events = logs.events();
  auto line = std::ranges::find_if(events, [](const logging::Event& e) {
    return e.message == "memory init failed on launch — memory subsystem may be unavailable";
  });
  ASSERT_NE(line, events.end());
  EXPECT_EQ(line->level, logging::Level::warn);
  EXPECT_EQ(line->target, "quorvane::lib");
}

// Every plugin command the front end is granted answers: as the platform would where it means
// something without a window, with "not available without a window" where it does not, and never
// "not found". Exit, restart and the updater's network calls are left out: they act.
TEST_F(Startup, EveryGrantedPluginCommandAnswers) {
  auto started = start_quietly([](int) {}, [] {});
  ASSERT_TRUE(started) << started.error();
  const auto& h = started->app->handle();
  const auto context = shell_config::build_context();
  std::size_t asked = 0;
  for (const auto& [key, grants] : context.permissions.allowed()) {
    if (key.starts_with("plugin:process|") || key.starts_with("plugin:updater|")) continue;
    ++asked;
    const shell::Reply r = call(h, key);
    EXPECT_NE(r.error, shell::ErrorClass::NotFound) << key << " " << r.json;
    EXPECT_EQ(r.json.find("not found"), std::string::npos) << key << " " << r.json;
  }
  EXPECT_GT(asked, 100u);

  auto ok = [&](const std::string& key, const std::string& args) {
    const shell::Reply r = call(h, key, args);
    EXPECT_TRUE(r.ok) << key << " " << r.json;
    return r.json;
  };
  EXPECT_EQ(ok("plugin:app|version", "{}"), "\"0.21.1\"");
  EXPECT_EQ(ok("plugin:app|name", "{}"), "\"Tovrin App\"");
  EXPECT_EQ(ok("plugin:path|join", R"({"paths":["/a","b/../c","d.txt"]})"), "\"/a/c/d.txt\"");
  EXPECT_EQ(ok("plugin:path|basename", R"({"path":"/a/c/d.txt","ext":".txt"})"), "\"d\"");
  EXPECT_EQ(ok("plugin:path|extname", R"({"path":"/a/c/d.txt"})"), "\"txt\"");
  EXPECT_EQ(ok("plugin:path|dirname", R"({"path":"/a/c/d.txt"})"), "\"/a/c\"");
  EXPECT_EQ(ok("plugin:path|is_absolute", R"({"path":"a/b"})"), "false");
  EXPECT_EQ(ok("plugin:path|resolve_directory", R"({"directory":21,"path":"x"})"), "\"" + (home / "x").string() + "\"");
  EXPECT_EQ(ok("plugin:path|resolve_directory", R"({"directory":13})"),
            "\"" + storage::user_config::config_dir().string() + "\"");
  EXPECT_EQ(ok("plugin:window|get_all_windows", "{}"), "[]");
  const shell::Reply sized = call(h, "plugin:window|inner_size");
  EXPECT_FALSE(sized.ok);
  EXPECT_EQ(sized.json, "\"plugin:window|inner_size is not available without a window\"");
  // Events the front end emits reach the app's own listeners.
  std::promise<std::string> heard;
  const auto id = h.listen("jot:saved", [&](const shell::Event& e) { heard.set_value(e.payload); });
  ok("plugin:event|emit", R"({"event":"jot:saved","payload":{"n":1}})");
  auto f = heard.get_future();
  ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(f.get(), R"({"n":1})");
  h.unlisten(id);
}

TEST_F(Startup, MenuListenerActsAndRestartSendsNoReply) {
  bool restarted = false;
  auto started = start_quietly([](int) {}, [&] { restarted = true; });
  ASSERT_TRUE(started) << started.error();
  const auto& h = started->app->handle();
  std::promise<std::string> opened;
  commands::menu::set_openers(
      [&](std::string_view url) -> std::expected<void, std::string> {
        opened.set_value(std::string(url));
        return {};
      },
      nullptr);
  h.menu_event(std::string(commands::menu::kHelpCenterId));
  auto url = opened.get_future();
  ASSERT_EQ(url.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(url.get(), commands::menu::kHelpCenterUrl);
  commands::menu::set_openers(nullptr, nullptr);

  auto restart_future = shell::invoke_async(h, "restart_app");
  // Invocations run in order on the main thread: once a later one has replied, restart_app has
  // long finished, and it sent nothing.
  EXPECT_EQ(call(h, "get_gate_result").json, "\"unsupported_mac_os\"");
  EXPECT_TRUE(restarted);
  EXPECT_EQ(restart_future.wait_for(0s), std::future_status::timeout);
}

// Start-up removes what writers killed mid-save left: our temporary names only, and only once
// their writer is gone and they are a few minutes old.
TEST_F(Startup, StaleTemporaryFilesAreRemovedAtStart) {
  const auto cfg = storage::user_config::config_dir();
  std::filesystem::create_directories(cfg);
  auto make = [&](const std::string& name, bool old) {
    std::ofstream(cfg / name) << "x";
    if (old) std::filesystem::last_write_time(cfg / name, std::filesystem::file_time_type::clock::now() - 1h);
  };
  // A pid that cannot be running: beyond the kernel's limit.
  make("user.json.99999999.1700000000000000000.3.tmp", true);
  make("user.json.99999999.1700000000000000001.4.tmp", false);                              // too new
  make(fmt::format("user.json.{}.1700000000000000000.5.tmp", ::getpid()), true);            // writer alive
  make("notes.tmp", true);                                                                   // not our pattern
  make("user.json", true);
  auto started = start_quietly([](int) {}, [] {});
  ASSERT_TRUE(started) << started.error();
  std::set<std::string> left;
  // The first run's analytics id is saved over the unreadable user.json, which is kept aside.
  for (const auto& e : std::filesystem::directory_iterator(cfg))
    if (!e.path().filename().string().starts_with("user.json.corrupt-")) left.insert(e.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"user.json.99999999.1700000000000000001.4.tmp",
                                         fmt::format("user.json.{}.1700000000000000000.5.tmp", ::getpid()), "notes.tmp",
                                         "user.json", "user.json.lock"}));  // the lock every save takes
}

TEST_F(Startup, HelpPrintsUsageAndUnknownOptionsFail) {
  const std::filesystem::path exe = std::filesystem::path(QUORVANE_TEST_BIN_DIR) / "quorvane";
  for (const char* flag : {"--help", "-h"}) {
    auto r = proc::run(exe, {flag}, proc::Options{.env = {{"HOME", home.string()}}, .timeout = 60s});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->exit_code, 0) << flag;
    EXPECT_EQ(r->out.rfind("usage: quorvane", 0), 0u) << r->out;
    EXPECT_NE(r->out.find("invoke"), std::string::npos);
    EXPECT_NE(r->out.find("QUORVANE_MEETING_ROOT"), std::string::npos);
  }
  auto bad = proc::run(exe, {"--frobnicate"}, proc::Options{.env = {{"HOME", home.string()}}, .timeout = 60s});
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->exit_code, 2);
  EXPECT_EQ(bad->out, "");
  EXPECT_NE(bad->err.find("--frobnicate"), std::string::npos);
  EXPECT_NE(bad->err.find("usage: quorvane"), std::string::npos);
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
  // The memory step ran for real between the gate and readiness: the engram store exists.
  auto memory_at = std::find_if(lines.begin(), lines.end(), [](auto& l) { return l.find("startup: memory initialised") != std::string::npos; });
  EXPECT_TRUE(gate_at < memory_at && memory_at < ready_at);
  EXPECT_TRUE(std::filesystem::exists(home / "Quorvane/memory/SCHEMA.md"));
  EXPECT_TRUE(std::filesystem::exists(home / "Quorvane/memory/.git"));

  auto r = proc::run(exe, {"invoke", "--running", "get_gate_result"},
                     proc::Options{.env = {{"HOME", home.string()}}, .timeout = 60s});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exit_code, 0) << r->err;
  EXPECT_EQ(r->out.substr(0, 20), "\"unsupported_mac_os\"");

  // Stopped once the start-up task is through, so no launch step is cut off half-way.
  if (std::none_of(lines.begin(), lines.end(), [](auto& l) { return l.find("startup: start-up task done") != std::string::npos; }))
    while (auto line = child->read_line(60s))
      if (line->find("startup: start-up task done") != std::string::npos) break;
  ::kill(child->pid(), SIGINT);
  EXPECT_EQ(child->wait(), 0) << child->drain_stderr();
  EXPECT_FALSE(std::filesystem::exists(home / "Library/Application Support/Quorvane/bridge.json"));
}

// Started as a user would: the speech daemons run warm next to the app, the status command shows
// them, and after SIGTERM and a new launch none of the first launch's daemons is left.
TEST_F(Startup, ProgramKeepsTheSpeechDaemonsWarmAndLeavesNoneBehind) {
  const std::filesystem::path exe = std::filesystem::path(QUORVANE_TEST_BIN_DIR) / "quorvane";
  const std::filesystem::path pid_file = home / "Library/Caches/quorvane/daemon-pids.json";
  auto alive = [](std::uint32_t pid) { return pid > 1 && ::kill(static_cast<pid_t>(pid), 0) == 0; };
  const std::filesystem::path daemon_log = home / "Library/Logs/quorvane/daemon.log";
  // Waits for the supervisor's launch to finish (its log says so), then asks the app.
  auto launch_until_warm = [&](proc::Child& child, std::string_view want_status) -> std::optional<daemon_supervisor::DaemonPids> {
    auto inits = [&] {
      auto text = fs::read_file(daemon_log);
      std::size_t n = 0;
      for (std::size_t at = 0; text && (at = text->find("supervisor init complete", at)) != std::string::npos; ++at) ++n;
      return n;
    };
    const std::size_t before = inits();
    for (int i = 0; i < 1200 && inits() == before; ++i) {
      while (child.read_line(std::chrono::milliseconds(0))) {  // keep its stdout flowing
      }
      std::this_thread::sleep_for(50ms);
    }
    auto r = proc::run(exe, {"invoke", "--running", "pipeline_daemon_status"},
                       proc::Options{.env = {{"HOME", home.string()}}, .timeout = 60s});
    if (!r || r->exit_code != 0) return std::nullopt;
    EXPECT_TRUE(r->out.starts_with(want_status)) << r->out;
    return daemon_supervisor::read_pid_file(pid_file);
  };
  proc::Options o;
  o.env = {{"HOME", home.string()}, {"QUORVANE_LOG", "info"}};
  std::vector<std::uint32_t> first_pids;
  {
    auto child = proc::Child::spawn(exe, {}, o);
    ASSERT_TRUE(child) << child.error();
    auto pids = launch_until_warm(*child, R"({"asr":"ready","diarizer":"ready","asr_alt":"down"})");
    ASSERT_TRUE(pids) << child->drain_stderr();
    EXPECT_EQ(pids->rastik_path, (exe.parent_path() / "rastik").string());
    EXPECT_TRUE(alive(pids->rastik_pid));
    EXPECT_TRUE(alive(pids->benquil_pid));
    first_pids = {pids->rastik_pid, pids->benquil_pid};
    ::kill(child->pid(), SIGTERM);
    while (child->read_line(60s)) {
    }
    EXPECT_EQ(child->wait(), 0);
  }
  // The next launch clears them away in its first steps (or finds them gone with their input).
  types::UserConfig korean;  // and keeps the Whisper stand-in warm instead, which starts at once
  korean.primary_language = "ko";
  ASSERT_TRUE(storage::user_config::save(korean));
  auto second = proc::Child::spawn(exe, {}, o);
  ASSERT_TRUE(second);
  auto orphan_pass_done = [&] {
    auto text = fs::read_file(daemon_log);
    return text && text->find("daemon: ASR pre-warm target = Whisper") != std::string::npos;
  };
  bool second_task_done = false;
  for (int i = 0; i < 1200 && !(orphan_pass_done() && second_task_done); ++i) {
    while (auto line = second->read_line(std::chrono::milliseconds(0)))
      second_task_done = second_task_done || line->find("startup: start-up task done") != std::string::npos;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(orphan_pass_done());
  for (auto pid : first_pids) {
    for (int i = 0; i < 100 && alive(pid); ++i) std::this_thread::sleep_for(50ms);  // reaped by init
    EXPECT_FALSE(alive(pid)) << pid;
  }
  ::kill(second->pid(), SIGTERM);
  while (second->read_line(60s)) {
  }
  EXPECT_EQ(second->wait(), 0);
}

// SIGTERM ends the app promptly while a calendar child hangs: the child is waited for on the
// blocking pool, so neither the main thread nor the shut-down waits for its time limit.
TEST_F(Startup, SigtermEndsTheAppWhileACalendarChildHangs) {
  const std::filesystem::path exe = std::filesystem::path(QUORVANE_TEST_BIN_DIR) / "quorvane";
  const std::filesystem::path marker = home / "calendar-started";
  const std::filesystem::path script = home / "hung-almanor";
  {
    std::ofstream(script) << "#!/bin/sh\necho $$ > '" << marker.string() << "'\nexec sleep 600\n";
  }
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  proc::Options o;
  o.env = {{"HOME", home.string()}, {"QUORVANE_LOG", "info"}, {"QUORVANE_CALENDAR_CLI", script.string()}};
  auto app = proc::Child::spawn(exe, {}, o);
  ASSERT_TRUE(app) << app.error();
  bool started = false;
  while (auto line = app->read_line(120s))
    if (line->find("startup: start-up task done") != std::string::npos) {
      started = true;
      break;
    }
  ASSERT_TRUE(started) << app->drain_stderr();
  auto caller = proc::Child::spawn(exe, {"invoke", "--running", "list_calendars"}, o);
  ASSERT_TRUE(caller) << caller.error();
  for (int i = 0; i < 1200 && !std::filesystem::exists(marker); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(std::filesystem::exists(marker));
  // A synchronous command still answers while the child hangs.
  auto quick = proc::run(exe, {"invoke", "--running", "get_gate_result"}, proc::Options{.env = o.env, .timeout = 60s});
  ASSERT_TRUE(quick);
  EXPECT_EQ(quick->exit_code, 0) << quick->err;
  const auto before = std::chrono::steady_clock::now();
  ::kill(app->pid(), SIGTERM);
  while (app->read_line(60s)) {
  }
  EXPECT_EQ(app->wait(), 0);
  // Far below the sidecar's 30 s limit, which the shut-down would otherwise have waited out.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 20s);
  ::kill(caller->pid(), SIGKILL);  // its call cannot be answered any more
  caller->wait();
  std::ifstream in(marker);
  pid_t hung = 0;
  in >> hung;
  if (hung > 1) ::kill(hung, SIGKILL);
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
  EXPECT_EQ(bad->out, "");
  EXPECT_NE(bad->err.find("quorvane invoke: invalid args `config` for command `set_user_config`: command set_user_config missing required key config\n"),
            std::string::npos) << bad->err;
}

}  // namespace
