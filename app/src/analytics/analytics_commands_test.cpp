// The analytics commands as the front end calls them: through the dispatcher and the bridge, with
// the service's handle as their managed state and a loopback ingestion endpoint.
#include <fmt/format.h>
#include <httplib.h>

#include <mutex>
#include <thread>

#include "analytics/service.h"
#include "testing/commands/test_library.h"

namespace {

using namespace std::chrono_literals;
namespace ev = analytics::event;

// Loopback server that keeps the body of each post and answers 204. Handlers run on the server's
// threads, so the list is guarded by a mutex and handed out as a copy.
class Ingest {
 public:
  Ingest() {
    server_.Post("/v1/events", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      bodies_.push_back(req.body);
      res.status = 204;
    });
    // Binding before the thread starts fixes the port, so url() is right from then on. The loop
    // below waits until the server runs, so that neither a request nor stop() can come ahead of
    // it.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~Ingest() {
    // Ends listen_after_bind; without it the join would not return.
    server_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> bodies() {
    std::lock_guard lock(mu_);
    return bodies_;
  }

 private:
  httplib::Server server_;
  std::mutex mu_;
  std::vector<std::string> bodies_;
  int port_ = 0;
  std::thread thread_;
};

// Each test calls start() itself instead of getting it from SetUp, so that a test can also run the
// commands with no service behind them.
class AnalyticsCommands : public commands::testing::Library {
 protected:
  Ingest ingest;
  std::optional<analytics::AnalyticsHandle> handle;
  commands::testing::fsys::path queue;

  // The app manages a copy of the handle. Both copies reach the same service, which is why the
  // fixture's own one can wait for and inspect what the commands set off.
  void start(bool enabled) {
    queue = storage::user_config::config_dir() / "analytics-queue.jsonl";
    analytics::sender::Sender s(analytics::sender::Settings{ingest.url() + "/v1/events", std::string(48, 'b')});
    handle = analytics::AnalyticsHandle::spawn(queue, enabled, "install-at-start", std::move(s));
    the_app().handle().manage(std::make_shared<analytics::AnalyticsHandle>(*handle));
  }
  // Events are sent in the background, so tests wait here before looking at the bodies or the
  // queue. A failed ASSERT leaves only this helper; the test body goes on.
  void idle() { ASSERT_TRUE(handle->wait_idle(20s)); }
};

const std::string kProps =
    R"({"app_version":"1.0","os_version":"26.0","mac_model":"Mac14,2","ram_gb_bucket":"twenty_four","locale":"de"})";

TEST_F(AnalyticsCommands, TrackAcceptsOnlyAppLaunchedWithItsProps) {
  start(true);
  EXPECT_EQ(call("analytics_track", R"({"name":"app_launched","props":)" + kProps + "}").json, "null");
  idle();
  ASSERT_EQ(ingest.bodies().size(), 1u);
  // The whole text is compared, which pins the key order as well: locale comes first here although
  // kProps has it last.
  EXPECT_EQ(ingest.bodies()[0],
            R"({"events":[{"install_id":"install-at-start","name":"app_launched","props":{"locale":"de","app_version":"1.0",)"
            R"("os_version":"26.0","mac_model":"Mac14,2","ram_gb_bucket":"twenty_four"}}]})");

  const std::string unsupported = "analytics_track: unsupported event name '{}' — Wave 1 only accepts 'app_launched'";
  // The leading space and the capitals show that the name is matched exactly, with no trimming or
  // case folding.
  for (const char* name : {"ask_used", " app_launched", "APP_LAUNCHED"})
    EXPECT_EQ(error_of("analytics_track", json::write(json::Value(json::Object{{"name", json::Value(name)},
                                                                               {"props", *json::parse(kProps)}}))),
              fmt::format(fmt::runtime(unsupported), name));
  // Each case has a single fault, so the whole message can be compared. The last one puts 300
  // characters against the limit of 256 bytes.
  struct Case {
    std::string props, error;
  } cases[] = {
      {R"({"app_version":"1","os_version":"2","mac_model":"m","ram_gb_bucket":"sixteen"})", "missing field `locale`"},
      {R"({"app_version":"1","os_version":"2","mac_model":"m","ram_gb_bucket":16,"locale":"en"})",
       "invalid type: integer `16`, expected variant identifier"},
      {R"({"app_version":"1","os_version":"2","mac_model":"m","ram_gb_bucket":"sixteen","locale":"en","x":0})",
       "unknown field `x`, expected one of `app_version`, `os_version`, `mac_model`, `ram_gb_bucket`, `locale`"},
      {R"("app")", "invalid type: string \"app\", expected struct AppLaunchedProps"},
      {R"(7)", "invalid type: integer `7`, expected struct AppLaunchedProps"},
      {R"({"app_version":"1","os_version":"2","mac_model":")" + std::string(300, 'm') +
           R"(","ram_gb_bucket":"sixteen","locale":"en"})",
       "`mac_model` is longer than 256 bytes"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(error_of("analytics_track", R"({"name":"app_launched","props":)" + c.props + "}"),
              "analytics_track: invalid props for 'app_launched': " + c.error);
  // Through the bridge as well.
  auto [status, body] = bridge_call("analytics_track", R"({"name":"ask_used","props":{}})");
  // The bridge answers with JSON, so the error text arrives between quotes.
  EXPECT_EQ(body, "\"" + fmt::format(fmt::runtime(unsupported), "ask_used") + "\"");
  EXPECT_NE(status, 200);
  idle();
  // Still the one body from the first call: no refused call reached the endpoint.
  EXPECT_EQ(ingest.bodies().size(), 1u);
}

TEST_F(AnalyticsCommands, ConsentIsSavedFirstAndWithdrawalEmptiesTheQueue) {
  start(true);
  EXPECT_EQ(call("get_analytics_enabled").json, "false");  // user.json holds no consent yet
  EXPECT_EQ(bridge_call("set_analytics_enabled", R"({"enabled":true})"), (std::pair<int, std::string>{200, "null"}));
  EXPECT_EQ(call("get_analytics_enabled").json, "true");
  // Planted straight in the file so that the withdrawal has something to remove.
  commands::testing::put(queue, ev::write_queued_event({1, ev::AskUsed{}}) + "\n");
  EXPECT_EQ(call("set_analytics_enabled", R"({"enabled":false})").json, "null");
  idle();
  EXPECT_EQ(commands::testing::slurp(queue), "");
  EXPECT_FALSE(handle->enabled());
  // Tracking while switched off still succeeds with null; the checks below show that the event was
  // neither sent nor queued.
  EXPECT_EQ(call("analytics_track", R"({"name":"app_launched","props":)" + kProps + "}").json, "null");
  idle();
  EXPECT_TRUE(ingest.bodies().empty());
  EXPECT_EQ(commands::testing::slurp(queue), "");
  // Switched on again, events flow again.
  EXPECT_EQ(call("set_analytics_enabled", R"({"enabled":true})").json, "null");
  EXPECT_EQ(call("analytics_track", R"({"name":"app_launched","props":)" + kProps + "}").json, "null");
  idle();
  // One body only: the planted event and the one tracked while switched off did not come back.
  EXPECT_EQ(ingest.bodies().size(), 1u);

  // When user.json cannot be saved, the flag and the queue stay as they were.
  commands::testing::fsys::remove(storage::user_config::config_path());
  // Makes user.json itself a directory with an entry in it, which can be neither written as a file
  // nor replaced by one, so the save has to fail.
  commands::testing::fsys::create_directories(storage::user_config::config_path() / "blocked");
  commands::testing::put(queue, ev::write_queued_event({2, ev::AskUsed{}}) + "\n");
  auto r = call("set_analytics_enabled", R"({"enabled":false})");
  EXPECT_FALSE(r.ok) << r.json;
  EXPECT_NE(r.json.find("user.json"), std::string::npos) << r.json;
  idle();
  // Had the service been told before the save, the flag would be off and the queue empty by now.
  EXPECT_TRUE(handle->enabled());
  EXPECT_NE(commands::testing::slurp(queue), "");
}

// The id goes to the service once, at spawn, so a reset changes user.json while events from the
// running service still carry the old one.
TEST_F(AnalyticsCommands, ResetGivesANewIdTheServiceKeepsItsOwn) {
  start(true);
  auto first = call("reset_analytics_install_id");
  auto second = bridge_call("reset_analytics_install_id", "{}");
  ASSERT_TRUE(first.ok);
  ASSERT_EQ(second.first, 200);
  EXPECT_NE(first.json, second.second);
  EXPECT_EQ(second.second.size(), 38u);  // 36 characters between quotes
  // Makes load() go back to the file, so the check covers what was saved and not just what was
  // held in memory.
  storage::user_config::reset_cache_for_testing();
  EXPECT_EQ("\"" + storage::user_config::load().analytics_install_id.value_or("") + "\"", second.second);
  EXPECT_EQ(call("analytics_track", R"({"name":"app_launched","props":)" + kProps + "}").json, "null");
  idle();
  ASSERT_EQ(ingest.bodies().size(), 1u);
  EXPECT_NE(ingest.bodies()[0].find("\"install_id\":\"install-at-start\""), std::string::npos);
}

// There is no start() here, so the app manages no analytics handle and the command has to fail.
TEST_F(AnalyticsCommands, WithoutTheServiceTheCommandsFailBeforeTheirBody) {
  auto r = call("set_analytics_enabled", R"({"enabled":false})");
  EXPECT_FALSE(r.ok);
  storage::user_config::reset_cache_for_testing();
  EXPECT_FALSE(storage::user_config::load().analytics_enabled);
}

}  // namespace
