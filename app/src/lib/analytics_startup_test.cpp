// Usage analytics as the launch wires it: the first run's consent from the region, the launch
// event, and the commands on the registered handle, against a loopback ingestion endpoint.
#include <gtest/gtest.h>
#include <httplib.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>
#include <condition_variable>
#include <mutex>

#include "analytics/service.h"
#include "fs/fs.h"
#include "lib/startup.h"
#include "proc/proc.h"
#include "testing/shell/test_app.h"
#include "storage/user_config.h"

namespace {

using namespace std::chrono_literals;

class AnalyticsLaunch : public ::testing::Test {
 protected:
  std::filesystem::path home;
  httplib::Server endpoint;
  std::atomic<int> requests{0};
  std::string last_body;
  std::thread server_thread;

  void SetUp() override {
    std::string t = (std::filesystem::temp_directory_path() / "analytics_launch.XXXXXX").string();
    home = ::mkdtemp(t.data());
    ::setenv("HOME", home.c_str(), 1);
    ::unsetenv("QUORVANE_USER_HOME");
    ::unsetenv("QUORVANE_MEETING_ROOT");
    ::setenv("QUORVANE_GATE_OVERRIDE", "unsupported_mac_os", 1);
    ::setenv("QUORVANE_HW_OVERRIDE",
             R"({"chip":"Test","memory_gb":24,"macos_version":"26.0","meets_min_spec":true})", 1);
    endpoint.Post("/v1/events", [this](const httplib::Request& req, httplib::Response& res) {
      last_body = req.body;
      ++requests;
      res.status = 204;
    });
    const int port = endpoint.bind_to_any_port("127.0.0.1");
    server_thread = std::thread([this] { endpoint.listen_after_bind(); });
    while (!endpoint.is_running()) std::this_thread::sleep_for(1ms);
    ::setenv("QUORVANE_ANALYTICS_ENDPOINT", ("http://127.0.0.1:" + std::to_string(port)).c_str(), 1);
    ::setenv("QUORVANE_ANALYTICS_TOKEN", std::string(48, 'c').c_str(), 1);
    // The launch's model-hub probe meets a closed loopback port, never the outside network.
    ::setenv("QUORVANE_MODEL_HUB_URL", "http://127.0.0.1:9", 1);
    storage::user_config::reset_cache_for_testing();
  }
  void TearDown() override {
    endpoint.stop();
    server_thread.join();
    for (const char* v : {"QUORVANE_GATE_OVERRIDE", "QUORVANE_HW_OVERRIDE", "QUORVANE_ANALYTICS_ENDPOINT",
                          "QUORVANE_ANALYTICS_TOKEN", "QUORVANE_MODEL_HUB_URL", "LC_ALL"})
      ::unsetenv(v);
    storage::user_config::reset_cache_for_testing();
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
  }

  std::expected<lib::Started, std::string> start() {
    auto reached = std::make_shared<std::promise<void>>();
    auto future = reached->get_future();
    lib::Launch launch;
    launch.run_daemons = [reached] { reached->set_value(); };
    // No model download from a test: one still under way when the test program ends would be
    // cut off there, TLS state and all.
    launch.start_embedding_model = [] {};
    auto started = lib::start([](int) {}, [] {}, std::move(launch));
    if (started) future.wait_for(30s);
    return started;
  }
  static void idle(const lib::Started& s) {
    auto h = s.app->handle().state<analytics::AnalyticsHandle>();
    ASSERT_TRUE(h);
    ASSERT_TRUE(h->wait_idle(20s));
  }
  std::filesystem::path queue() const { return storage::user_config::config_dir() / "analytics-queue.jsonl"; }
  // The user said yes before: the settings a one-shot process of this home runs on.
  static bool save_consent() {
    types::UserConfig consenting;
    consenting.analytics_enabled = true;
    consenting.analytics_install_id = "7b0c2b3e-2f4e-4c1a-9d55-0f3e1b2a4c6d";
    return storage::user_config::save(consenting).has_value();
  }
  const std::filesystem::path exe = std::filesystem::path(QUORVANE_TEST_BIN_DIR) / "quorvane";
};

const std::string kTrack =
    R"({"name":"app_launched","props":{"app_version":"1","os_version":"2","mac_model":"m","ram_gb_bucket":"sixteen","locale":"en"}})";

TEST_F(AnalyticsLaunch, ARegionWithoutConsentSendsAndQueuesNothing) {
  ::setenv("LC_ALL", "de_DE.UTF-8", 1);
  auto started = start();
  ASSERT_TRUE(started) << started.error();
  const auto& h = started->app->handle();
  for (int i = 0; i < 20; ++i) EXPECT_EQ(shell::invoke(h, "analytics_track", kTrack).json, "null");
  idle(*started);
  EXPECT_EQ(requests, 0);
  EXPECT_FALSE(std::filesystem::exists(queue()));
  storage::user_config::reset_cache_for_testing();
  const auto config = storage::user_config::load();
  EXPECT_FALSE(config.analytics_enabled);
  ASSERT_TRUE(config.analytics_install_id);
  EXPECT_EQ(config.analytics_install_id->size(), 36u);
  EXPECT_EQ(shell::invoke(h, "get_analytics_enabled").json, "false");
}

TEST_F(AnalyticsLaunch, WithConsentTheLaunchEventGoesOutWithItsFacts) {
  ::setenv("LC_ALL", "en_US.UTF-8", 1);
  auto started = start();
  ASSERT_TRUE(started) << started.error();
  idle(*started);
  ASSERT_EQ(requests, 1);
  storage::user_config::reset_cache_for_testing();
  const std::string id = storage::user_config::load().analytics_install_id.value_or("?");
  EXPECT_NE(last_body.find(R"("install_id":")" + id + R"(","name":"app_launched","props":{"locale":"en",)"),
            std::string::npos)
      << last_body;
  EXPECT_NE(last_body.find(R"("os_version":"26.0")"), std::string::npos) << last_body;
  EXPECT_NE(last_body.find(R"("ram_gb_bucket":"twenty_four")"), std::string::npos) << last_body;
  EXPECT_EQ(std::filesystem::file_size(queue()), 0u);  // accepted, so emptied
}

// Consent switched off from the command line before the first start is the user's choice: the
// first start keeps it (and sends nothing) where the region's default would have been on.
TEST_F(AnalyticsLaunch, ConsentSetBeforeTheFirstStartIsKept) {
  ::setenv("LC_ALL", "en_US.UTF-8", 1);
  auto r = proc::run(exe, {"invoke", "set_analytics_enabled", R"({"enabled":false})"},
                     proc::Options{.env = {{"HOME", home.string()}}, .timeout = 120s});
  ASSERT_TRUE(r);
  ASSERT_EQ(r->exit_code, 0) << r->err;
  storage::user_config::reset_cache_for_testing();
  auto started = start();
  ASSERT_TRUE(started) << started.error();
  const auto& h = started->app->handle();
  EXPECT_EQ(shell::invoke(h, "analytics_track", kTrack).json, "null");
  idle(*started);
  EXPECT_EQ(requests, 0);
  storage::user_config::reset_cache_for_testing();
  const auto config = storage::user_config::load();
  EXPECT_FALSE(config.analytics_enabled);
  EXPECT_TRUE(config.analytics_install_id);  // the first run was resolved all the same
  EXPECT_EQ(shell::invoke(h, "get_analytics_enabled").json, "false");
}

// A one-shot process that tracks an event waits for its upload: the endpoint has it when the
// process is gone; an endpoint that does not answer holds the process at most 10 s.
TEST_F(AnalyticsLaunch, AOneShotProcessWaitsForItsUploadAtMostTenSeconds) {
  ASSERT_TRUE(save_consent());
  const proc::Options o{.env = {{"HOME", home.string()}}, .timeout = 120s};
  auto r = proc::run(exe, {"invoke", "analytics_track", kTrack}, o);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->exit_code, 0) << r->err;
  EXPECT_EQ(requests, 1) << r->err;
  EXPECT_NE(last_body.find(R"("name":"app_launched")"), std::string::npos) << last_body;

  // An endpoint that holds every request until the test lets go.
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  httplib::Server slow;
  slow.Post("/v1/events", [&](const httplib::Request&, httplib::Response& res) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, 60s, [&] { return release; });
    res.status = 204;
  });
  const int port = slow.bind_to_any_port("127.0.0.1");
  std::thread t([&] { slow.listen_after_bind(); });
  while (!slow.is_running()) std::this_thread::sleep_for(1ms);
  proc::Options held = o;
  held.env.emplace_back("QUORVANE_ANALYTICS_ENDPOINT", "http://127.0.0.1:" + std::to_string(port));
  auto waited = proc::run(exe, {"invoke", "analytics_track", kTrack}, held);
  bool answered;
  {
    std::lock_guard lock(mu);
    answered = release;
    release = true;
  }
  cv.notify_all();
  slow.stop();
  t.join();
  ASSERT_TRUE(waited);
  EXPECT_FALSE(answered);  // it ended on its own bound, with the request still held
  EXPECT_EQ(waited->exit_code, 0) << waited->err;
  EXPECT_NE(waited->err.find("waiting (at most 10 s) for the analytics upload"), std::string::npos) << waited->err;
}

// A queue left by an earlier writer that stored enumerations as their indices: the lines are
// events all the same and go out with their values' names.
TEST_F(AnalyticsLaunch, QueuedLinesWithIndicesGoOutByName) {
  ASSERT_TRUE(save_consent());
  std::filesystem::create_directories(queue().parent_path());
  {
    std::ofstream q(queue());
    q << R"({"ts_ms":1700000000000,"event_name":5,"family":0,"model":"K7 mini","transport":1})" << "\n"
      << R"({"ts_ms":1700000000001,"event_name":"device_connected","family":"K7","model":"m","transport":2})" << "\n";
  }
  auto r = proc::run(exe, {"invoke", "analytics_track", kTrack}, {.env = {{"HOME", home.string()}}, .timeout = 120s});
  ASSERT_TRUE(r);
  ASSERT_EQ(r->exit_code, 0) << r->err;
  ASSERT_EQ(requests, 1) << r->err;
  EXPECT_NE(last_body.find(R"("name":"device_connected")"), std::string::npos) << last_body;
  for (const char* prop : {R"("family":"K7")", R"("model":"K7 mini")", R"("transport":"BLE")"})
    EXPECT_NE(last_body.find(prop), std::string::npos) << prop << " in " << last_body;
  EXPECT_EQ(last_body.find(R"("model":"m")"), std::string::npos) << last_body;  // index 2 is out of range
  EXPECT_NE(last_body.find(R"("name":"app_launched")"), std::string::npos) << last_body;
}

// Consent withdrawn by another process while a one-shot process is still uploading: the attempt
// under way ends, no further attempt leaves, and what waited is dropped.
TEST_F(AnalyticsLaunch, ANoFromAnotherProcessStopsAnUploadUnderWay) {
  ASSERT_TRUE(save_consent());
  // The first attempt is held until the "no" has been said; every attempt is answered 503.
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  int attempts = 0;
  httplib::Server busy;
  busy.Post("/v1/events", [&](const httplib::Request&, httplib::Response& res) {
    std::unique_lock lock(mu);
    if (++attempts == 1) cv.notify_all();
    cv.wait_for(lock, 60s, [&] { return release; });
    res.status = 503;
  });
  const int port = busy.bind_to_any_port("127.0.0.1");
  std::thread t([&] { busy.listen_after_bind(); });
  while (!busy.is_running()) std::this_thread::sleep_for(1ms);
  proc::Options o{.env = {{"HOME", home.string()}, {"QUORVANE_ANALYTICS_ENDPOINT", "http://127.0.0.1:" + std::to_string(port)}},
                  .timeout = 120s};
  auto tracking = proc::Child::spawn(exe, {"invoke", "analytics_track", kTrack}, o);
  ASSERT_TRUE(tracking) << tracking.error();
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 60s, [&] { return attempts == 1; }));
  }
  auto no = proc::run(exe, {"invoke", "set_analytics_enabled", R"({"enabled":false})"}, o);
  ASSERT_TRUE(no);
  EXPECT_EQ(no->exit_code, 0) << no->err;
  int before_no = 0;  // attempts under way when the "no" was said (one, unless it ran out of time)
  {
    std::lock_guard lock(mu);
    before_no = attempts;
    release = true;
  }
  cv.notify_all();
  EXPECT_EQ(tracking->wait(), 0) << tracking->drain_stderr();
  busy.stop();
  t.join();
  EXPECT_EQ(attempts, before_no);  // none after it
  EXPECT_TRUE(!std::filesystem::exists(queue()) || std::filesystem::file_size(queue()) == 0u);
}

}  // namespace
