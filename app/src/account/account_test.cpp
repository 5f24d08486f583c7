// The account commands against a loopback stand-in of the account service that speaks its form
// posts and envelopes, with the keychain held in memory and a stub of the recorder daemon's map.
#include <httplib.h>
#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "account/commands.h"
#include "account/gateway_config.h"
#include "commands/test_library.h"
#include "log/log.h"
#include "platform/keychain.h"

namespace {

using namespace std::chrono_literals;
namespace fsys = std::filesystem;
using account::AccountError;
using account::AccountState;

constexpr const char* kToken = "tok-S3CRET-4f1e9a";

// The account service as the app relies on it: envelopes in HTTP 200, business codes inside.
class FakeCaprell {
 public:
  std::mutex mu;
  std::vector<std::pair<std::string, httplib::Params>> calls;  // path, form fields
  std::vector<std::string> tokens_seen;
  std::string valid_token = kToken;
  int profile_status = 200;
  std::string ownership = "new";
  std::string device_list = R"([])";
  std::atomic<bool> hang{false};
  std::function<void()> on_profile;  // runs while a profile request is in flight

  FakeCaprell() {
    auto route = [this](const std::string& path, auto reply) {
      auto h = [this, path, reply](const httplib::Request& req, httplib::Response& res) {
        if (hang) std::this_thread::sleep_for(1500ms);
        {
          std::lock_guard lock(mu);
          calls.emplace_back(path, req.params);
          if (req.has_header("accesstoken")) tokens_seen.push_back(req.get_header_value("accesstoken"));
        }
        int status = 200;
        std::string body = reply(req, status);
        res.status = status;
        res.set_content(body, "application/json");
      };
      server.Post(path, h);
      server.Get(path, h);
    };
    auto authed = [this](const httplib::Request& req) { return req.get_header_value("accesstoken") == valid_token; };
    route("/v2/user/signin", [](const httplib::Request& req, int&) {
      if (req.get_param_value("password") != "right") return std::string(R"({"error":10001,"message":"wrong password"})");
      return std::string(R"({"error":0,"data":{"accessToken":")") + kToken + R"("}})";
    });
    route("/v2/user/register", [](const httplib::Request& req, int&) {
      return req.get_param_value("activateCode") == "1234" ? std::string(R"({"error":0})")
                                                           : std::string(R"({"error":7,"message":"bad activation code"})");
    });
    route("/v2/user/activateCode/send", [](const httplib::Request& req, int&) {
      return req.get_param_value("email") == "slow@x" ? std::string(R"({"error":5,"message":"Too Many requests"})")
                                                      : std::string(R"({"error":0,"message":"sent"})");
    });
    route("/v1/user/reset/authcode/send", [](const httplib::Request&, int&) { return std::string(R"({"error":20,"message":"no such user"})"); });
    route("/v1/user/reset/check", [](const httplib::Request& req, int&) {
      return req.get_param_value("code") == "good" ? std::string(R"({"error":0})") : std::string(R"({"error":21,"message":"wrong code"})");
    });
    route("/v1/user/reset/save", [](const httplib::Request&, int&) { return std::string(R"({"error":0})"); });
    route("/v2/user/logout", [](const httplib::Request&, int&) { return std::string(R"({"error":0})"); });
    route("/v1/user/profile", [this, authed](const httplib::Request& req, int& status) {
      status = profile_status;
      if (on_profile) on_profile();
      if (!authed(req)) return std::string(R"({"error":10000,"message":"expired"})");
      return std::string(R"({"error":0,"data":{"email":"ada@example.org","avatarUrl":"https://pics.example/ada.png"}})");
    });
    route("/v1/user/device/list", [this, authed](const httplib::Request& req, int&) {
      if (!authed(req)) return std::string(R"({"error":10000})");
      return R"({"error":0,"data":)" + device_list + "}";
    });
    route("/v1/user/device/status", [this](const httplib::Request&, int&) {
      if (ownership == "malformed") return std::string(R"({"error":0,"data":{"owner":"x"}})");
      return R"({"error":0,"data":{"ownership":")" + ownership + R"(","owner":"j***@mail.test"}})";
    });
    route("/v1/user/device/bind", [](const httplib::Request&, int&) { return std::string(R"({"error":0})"); });
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~FakeCaprell() {
    hang = false;
    server.stop();
    thread.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port); }
  std::vector<std::string> paths() {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (auto& c : calls) out.push_back(c.first);
    return out;
  }
  httplib::Params last(const std::string& path) {
    std::lock_guard lock(mu);
    for (auto it = calls.rbegin(); it != calls.rend(); ++it)
      if (it->first == path) return it->second;
    return {};
  }

  httplib::Server server;
  int port = 0;
  std::thread thread;
};

// A sleep the test releases by hand, so the delayed refresh runs when the test says.
struct ManualSleep {
  std::mutex mu;
  std::condition_variable cv;
  bool asleep = false, released = false;
  bool operator()(std::chrono::milliseconds) {
    std::unique_lock lock(mu);
    asleep = true;
    cv.notify_all();
    cv.wait(lock, [&] { return released; });
    return true;
  }
  void wait_asleep() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return asleep; });
  }
  void release() {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }
};

class Account : public commands::testing::Library {
 protected:
  FakeCaprell service;
  logging::CaptureSink captured;
  std::shared_ptr<account::AccountRuntime> rt;
  std::shared_ptr<k7::daemon::K7DaemonState> daemon = std::make_shared<k7::daemon::K7DaemonState>();
  std::mutex events_mu;
  std::vector<std::string> events;
  std::shared_ptr<ManualSleep> sleep = std::make_shared<ManualSleep>();

  void SetUp() override {
    Library::SetUp();
    ::setenv("QUORVANE_KEYCHAIN", "memory", 1);
    ::setenv("QUORVANE_CAPRELL_TEST_SERVICE", "quorvane-caprell-test", 1);
    ::setenv("QUORVANE_CAPRELL_PROFILE_PATH", "/v1/user/profile", 1);
    ::setenv("QUORVANE_BURSTCELL_ACCOUNT_GATEWAY_URL", "https://gateway.example", 1);
    (void)platform::keychain::remove("quorvane-caprell-test", "default");
    start(service.url());
  }
  void TearDown() override {
    if (rt) sleep->release();
    Library::TearDown();
    rt.reset();
  }
  void start(const std::string& url, account::caprell::Limits limits = {}) {
    auto s = sleep;
    rt = std::make_shared<account::AccountRuntime>(account::caprell::CaprellProvider(url, "macos-0badc0de", limits),
                                                   AccountState::signed_out, [s](auto d) { return (*s)(d); });
    the_app().handle().manage(rt);
    the_app().handle().manage(daemon);
    the_app().handle().listen("account://changed", [this](const shell::Event& e) {
      std::lock_guard lock(events_mu);
      events.push_back(e.payload);
    });
  }
  std::vector<std::string> changed() {
    std::lock_guard lock(events_mu);
    return events;
  }
  json::Value reply(const std::string& name, const std::string& args = "{}", bool ok = true) {
    auto r = call(name, args);
    EXPECT_EQ(r.ok, ok) << name << " " << r.json;
    EXPECT_EQ(r.json.find(kToken), std::string::npos) << r.json;
    auto v = json::parse(r.json);
    return v ? *v : json::Value();
  }
  std::string kind(const json::Value& v) {
    auto k = v.find("kind");
    return k && k->is_string() ? k->as_string() : json::write(v);
  }
  void no_token_in_log() {
    for (const auto& e : captured.events()) EXPECT_EQ(logging::format_event(e).find(kToken), std::string::npos);
  }
  std::optional<std::string> stored_token() {
    auto t = platform::keychain::get("quorvane-caprell-test", "default");
    return t ? *t : std::nullopt;
  }
};

TEST(CaprellEnvelope, ParsingAndMapping) {
  namespace cap = account::caprell;
  struct Case {
    const char* body;
    AccountError want;
  } cases[] = {
      {R"({"error":10000,"message":"whatever"})", AccountError::session_expired()},
      {R"({"error":10001,"message":"Wrong"})", AccountError::bad_credentials("Wrong")},
      {R"({"error":5,"message":"TOO MANY tries"})", AccountError::too_many_retries()},
      {R"({"error":5,"message":"DEVICE_ALREADY_BOUND to a***@b"})", AccountError::already_bound("DEVICE_ALREADY_BOUND to a***@b")},
      {R"({"error":5})", AccountError::server(5, "")},
  };
  for (const auto& c : cases) {
    auto env = cap::parse_envelope(c.body);
    ASSERT_TRUE(env) << c.body;
    EXPECT_EQ(cap::map_envelope_error(env->error, env->message), c.want) << c.body;
  }
  for (const char* bad : {R"({"error":"0"})", R"({"error":0,"message":null})", R"({"error":0,"error":1})",
                          R"({"error":0} x)", R"({"message":"m"})", R"({"error":0,"message":5})"}) {
    auto env = cap::parse_envelope(bad);
    ASSERT_FALSE(env) << bad;
    EXPECT_EQ(env.error().code, -1);
    EXPECT_TRUE(env.error().message.starts_with("malformed envelope: ")) << env.error().message;
  }
  EXPECT_EQ(json::write(account::to_value(AccountError::server(500, "unexpected HTTP status"))),
            R"({"kind":"server","code":500,"message":"unexpected HTTP status"})");
  EXPECT_EQ(json::write(account::to_value(AccountError::keychain())), R"({"kind":"keychain"})");
}

TEST(AccountPayload, StaleAfterNineHundredSeconds) {
  using account::commands::build_payload;
  const auto now = std::chrono::sys_days{std::chrono::year{2026} / 1 / 2} + 0s;  // 2026-01-02T00:00:00Z
  auto stale = [&](std::optional<std::string> at) { return build_payload(AccountState::signed_in, {{}, {}, {}, at}, now).stale; };
  EXPECT_FALSE(stale("2026-01-01T23:45:00Z"));           // exactly 900 s
  EXPECT_TRUE(stale("2026-01-01T23:44:59Z"));            // 901 s
  EXPECT_TRUE(stale("2026-01-01T23:44:59.999999999Z"));  // 900 s and one nanosecond
  EXPECT_FALSE(stale("2026-01-02T01:00:00+01:00"));      // the same instant in another zone
  EXPECT_FALSE(stale("2027-01-01T00:00:00Z"));           // future
  EXPECT_TRUE(stale("yesterday"));
  EXPECT_TRUE(stale(std::nullopt));
  EXPECT_EQ(json::to_text(build_payload(AccountState::signed_out, {}, now)),
            R"({"state":"signed_out","provider":null,"email":null,"fetchedAt":null,"stale":true,"avatarUrl":null})");
}

TEST_F(Account, SignInStoresTheSessionAndSignOutUndoesIt) {
  auto wrong = reply("account_sign_in", R"({"email":"ada@example.org","password":"nope"})", false);
  EXPECT_EQ(json::write(wrong), R"({"kind":"bad_credentials","message":"wrong password"})");
  EXPECT_FALSE(stored_token());
  EXPECT_TRUE(changed().empty());

  auto [status, body] = bridge_call("account_sign_in", R"({"email":"ada@example.org","password":"right"})");
  ASSERT_EQ(status, 200) << body;
  auto signed_in = json::parse(body);
  ASSERT_TRUE(signed_in);
  EXPECT_EQ(signed_in->find("state")->as_string(), "signed_in");
  EXPECT_EQ(signed_in->find("email")->as_string(), "ada@example.org");
  EXPECT_FALSE(signed_in->find("stale")->as_bool());
  EXPECT_EQ(stored_token(), kToken);
  EXPECT_EQ(service.last("/v2/user/signin").find("platform")->second, "macos-0badc0de");
  auto cfg = storage::user_config::load();
  EXPECT_EQ(cfg.account_provider, "caprell");
  EXPECT_EQ(cfg.account_email, "ada@example.org");
  ASSERT_EQ(changed().size(), 1u);
  EXPECT_EQ(changed()[0], json::write(*signed_in));

  const auto layer = account::gateway_config::layer_path();
  struct stat st{};
  ASSERT_EQ(::stat(layer.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string text = commands::testing::slurp(layer);
  EXPECT_TRUE(text.starts_with("{\n  \"default_region\"")) << text;
  EXPECT_NE(text.find(kToken), std::string::npos);
  EXPECT_EQ(reply("account_status").find("state")->as_string(), "signed_in");

  EXPECT_TRUE(reply("account_sign_out").is_null());
  EXPECT_FALSE(stored_token());
  EXPECT_FALSE(fsys::exists(layer));
  EXPECT_EQ(service.tokens_seen.back(), kToken);  // the logout carried the session's token
  cfg = storage::user_config::load();
  EXPECT_FALSE(cfg.account_provider || cfg.account_email);
  EXPECT_EQ(rt->state(), AccountState::signed_out);
  ASSERT_EQ(changed().size(), 2u);
  EXPECT_EQ(changed()[1], R"({"state":"signed_out","provider":null,"email":null,"fetchedAt":null,"stale":true,"avatarUrl":null})");

  // Signed out already: nothing to send, still announced.
  const auto before = service.paths().size();
  EXPECT_TRUE(reply("account_sign_out").is_null());
  EXPECT_EQ(service.paths().size(), before);
  EXPECT_EQ(changed().size(), 3u);
  no_token_in_log();
}

TEST_F(Account, DelayedRefreshNeverUndoesASignOut) {
  service.profile_status = 500;
  EXPECT_EQ(reply("account_sign_in", R"({"email":"a@b","password":"right"})").find("state")->as_string(), "signed_in");
  sleep->wait_asleep();
  service.profile_status = 200;
  EXPECT_TRUE(reply("account_sign_out").is_null());
  sleep->release();
  rt->join_tasks();
  EXPECT_EQ(rt->state(), AccountState::signed_out);
  EXPECT_EQ(changed().size(), 2u);  // sign-in and sign-out only
}

TEST_F(Account, SignOutJustAfterTheDelayedCheckWins) {
  service.profile_status = 500;
  reply("account_sign_in", R"({"email":"a@b","password":"right"})");
  sleep->wait_asleep();
  service.profile_status = 200;
  // The delayed task is past its state check and waiting for the service when the user signs out.
  service.on_profile = [this] { rt->set_state(AccountState::signed_out); };
  sleep->release();
  rt->join_tasks();
  service.on_profile = nullptr;
  EXPECT_EQ(rt->state(), AccountState::signed_out);
  EXPECT_EQ(changed().size(), 1u);
}

TEST_F(Account, DelayedRefreshSignsInOrExpires) {
  service.profile_status = 500;
  reply("account_sign_in", R"({"email":"a@b","password":"right"})");
  sleep->wait_asleep();
  service.profile_status = 200;
  sleep->release();
  rt->join_tasks();
  ASSERT_EQ(changed().size(), 2u);
  EXPECT_NE(changed()[1].find("\"email\":\"ada@example.org\""), std::string::npos);

  // The service forgets the token: the refresh command expires the session and drops the layer.
  service.valid_token = "another";
  EXPECT_EQ(kind(reply("account_refresh", "{}", false)), "session_expired");
  EXPECT_EQ(rt->state(), AccountState::expired);
  EXPECT_FALSE(fsys::exists(account::gateway_config::layer_path()));
  EXPECT_EQ(changed().size(), 2u);
  no_token_in_log();
}

TEST_F(Account, CodeCommandsAndRegistration) {
  EXPECT_TRUE(reply("account_send_activate_code", R"({"email":"a@b"})").is_null());
  EXPECT_EQ(kind(reply("account_send_activate_code", R"({"email":"slow@x"})", false)), "too_many_retries");
  EXPECT_EQ(json::write(reply("account_send_reset_code", R"({"email":"who@x"})", false)),
            R"({"kind":"server","code":20,"message":"no such user"})");

  EXPECT_EQ(kind(reply("account_reset_password", R"({"email":"a@b","code":"bad","newPassword":"n"})", false)), "server");
  EXPECT_EQ(std::ranges::count(service.paths(), "/v1/user/reset/save"), 0);
  EXPECT_TRUE(reply("account_reset_password", R"({"email":"a@b","code":"good","newPassword":"n3w"})").is_null());
  auto save = service.last("/v1/user/reset/save");
  EXPECT_EQ(save.find("authcode")->second, "good");
  EXPECT_EQ(save.find("password")->second, "n3w");
  EXPECT_EQ(save.find("password2")->second, "n3w");

  EXPECT_EQ(kind(reply("account_register", R"({"email":"a@b","password":"right","password2":"other","activateCode":"0"})", false)),
            "server");
  EXPECT_EQ(service.last("/v2/user/register").find("password2")->second, "other");
  EXPECT_EQ(reply("account_register", R"({"email":"a@b","password":"right","password2":"right","activateCode":"1234"})")
                .find("state")->as_string(),
            "signed_in");
  EXPECT_EQ(stored_token(), kToken);
}

TEST_F(Account, OfflineWhenTheServiceIsSilentOrUnset) {
  the_app();  // keeps the managed runtime of SetUp; a second runtime gets its own app below
  account::caprell::CaprellProvider slow(service.url(), "macos-x", {.connect = 300ms, .total = 500ms});
  service.hang = true;
  EXPECT_EQ(slow.sign_in("a@b", "right").error(), AccountError::offline());
  service.hang = false;
  account::caprell::CaprellProvider unset("", "macos-x");
  EXPECT_EQ(unset.sign_in("a@b", "right").error(), AccountError::offline());
  account::caprell::CaprellProvider closed("http://127.0.0.1:1", "macos-x");
  EXPECT_EQ(closed.sign_in("a@b", "right").error(), AccountError::offline());
  account::caprell::CaprellProvider plain("http://example.invalid", "macos-x");  // plain http off loopback
  EXPECT_EQ(plain.sign_in("a@b", "right").error(), AccountError::offline());
  EXPECT_EQ(rt->state(), AccountState::signed_out);
}

TEST_F(Account, DevicesAndBinding) {
  {
    std::lock_guard lock(daemon->mutex);
    daemon->devices.emplace("SN-A", k7::contract::DeviceEntry::make("SN-A", "Tovrin K7 mini"));
    auto r5 = k7::contract::DeviceEntry::make("SN-B", "Tovrin R5");
    k7::contract::K7DeviceInfo info;
    info.fw_version = "2.1.0";
    r5.device_info = info;
    daemon->devices.emplace("SN-B", std::move(r5));
  }
  auto rows = reply("account_devices");
  ASSERT_TRUE(rows.is_array());
  ASSERT_EQ(rows.as_array().size(), 2u);
  for (const auto& r : rows.as_array()) {
    EXPECT_FALSE(r.find("bindable")->as_bool());
    EXPECT_EQ(r.find("name")->as_string(), r.find("model")->as_string());
  }
  EXPECT_EQ(kind(reply("account_bind_device", R"({"serial":"SN-A"})", false)), "session_expired");
  EXPECT_EQ(json::write(reply("account_bind_device", R"({"serial":"../SN-Z"})", false)),
            R"({"kind":"server","code":-1,"message":"device is not currently connected"})");

  reply("account_sign_in", R"({"email":"a@b","password":"right"})");
  service.device_list = R"([{"deviceSn":"SN-B","name":"old"},{"deviceSn":"CLOUD-1"},{"deviceSn":"SN-B","name":"Desk"}])";
  auto [status, body] = bridge_call("account_devices", "{}");
  ASSERT_EQ(status, 200);
  auto v = json::parse(body);
  ASSERT_TRUE(v && v->is_array());
  ASSERT_EQ(v->as_array().size(), 3u);
  std::map<std::string, std::string> by_serial;
  for (const auto& r : v->as_array()) by_serial[r.find("serial")->as_string()] = json::write(r);
  EXPECT_EQ(by_serial["SN-B"], R"({"serial":"SN-B","name":"Desk","model":"Tovrin R5","boundToMe":true,"connected":true,"bindable":false,"ownerMasked":null})");
  EXPECT_EQ(by_serial["SN-A"], R"({"serial":"SN-A","name":"Tovrin K7 mini","model":"Tovrin K7 mini","boundToMe":false,"connected":true,"bindable":true,"ownerMasked":null})");
  EXPECT_EQ(json::write(v->as_array()[2]), R"({"serial":"CLOUD-1","name":"Tovrin","model":"","boundToMe":true,"connected":false,"bindable":false,"ownerMasked":null})");

  for (auto [ownership, want] : {std::pair{"mine", R"({"kind":"server","code":-1,"message":"device is already bound to this account"})"},
                                 std::pair{"NEW", R"({"kind":"device_already_bound","owner_masked":"j***@mail.test"})"}}) {
    service.ownership = ownership;
    EXPECT_EQ(json::write(reply("account_bind_device", R"({"serial":"SN-A"})", false)), want);
  }
  service.ownership = "malformed";
  EXPECT_TRUE(json::write(reply("account_bind_device", R"({"serial":"SN-A"})", false)).find("malformed device status body: ") !=
              std::string::npos);
  EXPECT_EQ(std::ranges::count(service.paths(), "/v1/user/device/bind"), 0);

  service.ownership = "new";
  const auto events_before = changed().size();
  EXPECT_EQ(reply("account_bind_device", R"({"serial":"SN-A"})").find("state")->as_string(), "signed_in");
  auto bind = service.last("/v1/user/device/bind");
  EXPECT_EQ(bind.find("deviceType")->second, "perin");
  EXPECT_EQ(bind.find("firmwareVersion")->second, "");
  EXPECT_EQ(bind.find("accessibility")->second, "private");
  reply("account_bind_device", R"({"serial":"SN-B"})");
  bind = service.last("/v1/user/device/bind");
  EXPECT_EQ(bind.find("deviceType")->second, "kalvor");
  EXPECT_EQ(bind.find("firmwareVersion")->second, "2.1.0");
  EXPECT_EQ(changed().size(), events_before + 2);
  no_token_in_log();
}

TEST_F(Account, RuntimeStartsSignedInWithATokenInTheKeychain) {
  EXPECT_EQ(account::AccountRuntime::create()->state(), AccountState::signed_out);
  ASSERT_TRUE(platform::keychain::set("quorvane-caprell-test", "default", "abc\n\n"));
  EXPECT_EQ(account::session::read_token().value(), "abc");
  EXPECT_EQ(account::AccountRuntime::create()->state(), AccountState::signed_in);
  const auto suffix = storage::user_config::load().account_platform_suffix;
  ASSERT_TRUE(suffix);
  EXPECT_EQ(suffix->size(), 8u);
  EXPECT_EQ(account::session::resolve_platform_suffix(), *suffix);  // kept for good
  EXPECT_TRUE(account::session::delete_token());
  EXPECT_TRUE(account::session::delete_token());  // nothing there: still success
}

}  // namespace
