// The account commands against a loopback stand-in of the account service that speaks its form
// posts and envelopes, with the keychain held in memory and a stub of the recorder daemon's map.
#include <httplib.h>
#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "account/commands.h"
#include "account/gateway_config.h"
#include "testing/commands/test_library.h"
#include "log/log.h"
#include "net/test_ca.h"
#include "platform/keychain.h"
#include "testing/platform/test_keyring.h"
#include "proc/proc.h"

namespace {

using namespace std::chrono_literals;
namespace fsys = std::filesystem;
using account::AccountError;
using account::AccountState;

constexpr const char* kToken = "tok-S3CRET-4f1e9a";

// The account service as the app relies on it: envelopes in HTTP 200, business codes inside.
class FakeCaprell {
 public:
  using Cert = net::testing::TestCa::Cert;
  // Guards the request log and the redirect lookup, which run on server threads while the test
  // reads through paths() and last().
  std::mutex mu;
  std::vector<std::pair<std::string, httplib::Params>> calls;  // path, form fields
  // Values of the accesstoken header in order of arrival. A request without the header adds
  // nothing, so this list can be shorter than calls.
  std::vector<std::string> tokens_seen;
  // Compared with the header at request time, so changing it in mid-test makes the service forget
  // a token it handed out earlier.
  std::string valid_token = kToken;
  int profile_status = 200;
  std::string ownership = "new";
  std::string device_list = R"([])";
  // Atomic because a handler thread reads it while the test or the destructor may clear it. The
  // delay it causes is 1.5 s, well past the 500 ms total limit the offline test gives its
  // provider.
  std::atomic<bool> hang{false};
  std::function<void()> on_profile;  // runs while a profile request is in flight
  std::optional<std::pair<int, std::string>> signin_raw;  // status and body the sign-in answers with
  std::map<std::string, std::string> redirects;            // path -> where a 302 sends the client

  // Plain HTTP on 127.0.0.1, or HTTPS with the given certificate.
  explicit FakeCaprell(const Cert* cert = nullptr)
      : server(cert ? std::make_unique<httplib::SSLServer>(cert->cert.c_str(), cert->key.c_str())
                    : std::make_unique<httplib::Server>()),
        scheme(cert ? "https" : "http") {
    // Registers one reply function for a path under both POST and GET. The reply gets the request
    // and a status it may overwrite, and returns the body.
    auto route = [this](const std::string& path, auto reply) {
      // Captures path and reply by value, because the handler runs long after route() has
      // returned.
      auto h = [this, path, reply](const httplib::Request& req, httplib::Response& res) {
        if (hang) std::this_thread::sleep_for(1500ms);
        {
          // The lock ends with this block, before reply() runs. The on_profile hook depends on
          // that: it signs out from inside a profile request, and the logout it causes must take
          // the same mutex on another server thread.
          std::lock_guard lock(mu);
          // Recorded before any redirect or reply is chosen, so a refused or redirected request
          // still counts in paths().
          calls.emplace_back(path, req.params);
          if (req.has_header("accesstoken")) tokens_seen.push_back(req.get_header_value("accesstoken"));
          if (auto to = redirects.find(path); to != redirects.end()) {
            res.set_redirect(url() + to->second, 302);
            return;
          }
        }
        // Stays 200 unless the reply changes it, since business errors travel inside the envelope
        // and not in the HTTP status.
        int status = 200;
        std::string body = reply(req, status);
        res.status = status;
        res.set_content(body, "application/json");
      };
      // The form is read here, not by the server library, which refuses form bodies over 8 KiB.
      server->Post(path, [h](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& read) {
        std::string body;
        read([&](const char* data, std::size_t n) {
          body.append(data, n);
          return true;
        });
        // The request arrives const, so the decoded form fields go into a copy, which then passes
        // through the same handler a GET uses.
        httplib::Request form = req;
        httplib::detail::parse_query_text(body, form.params);
        h(form, res);
      });
      server->Get(path, h);
    };
    // A missing header reads as an empty string, so a request without a token fails this test just
    // as a wrong token does.
    auto authed = [this](const httplib::Request& req) { return req.get_header_value("accesstoken") == valid_token; };
    route("/v2/user/signin", [this](const httplib::Request& req, int& status) {
      // A canned answer wins over the password check, so even "right" gets the raw status and
      // body.
      if (signin_raw) {
        status = signin_raw->first;
        return signin_raw->second;
      }
      // 10001 is the code the client turns into bad_credentials, with this message passed on to
      // the user.
      if (req.get_param_value("password") != "right") return std::string(R"({"error":10001,"message":"wrong password"})");
      return std::string(R"({"error":0,"data":{"accessToken":")") + kToken + R"("}})";
    });
    route("/v2/user/register", [](const httplib::Request& req, int&) {
      return req.get_param_value("activateCode") == "1234" ? std::string(R"({"error":0})")
                                                           : std::string(R"({"error":7,"message":"bad activation code"})");
    });
    // The mixed case of "Too Many" matters: code 5 says nothing by itself, and the client has to
    // find the phrase in the message whatever its case.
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
    // The status is copied before the hook runs and the token is checked after it. A sign-out made
    // inside the hook therefore leaves this answer a successful profile, which is what a late
    // reply looks like.
    route("/v1/user/profile", [this, authed](const httplib::Request& req, int& status) {
      status = profile_status;
      if (on_profile) on_profile();
      if (!authed(req)) return std::string(R"({"error":10000,"message":"expired"})");
      return std::string(R"({"error":0,"data":{"email":"ada@example.org","avatarUrl":"https://pics.example/ada.png"}})");
    });
    // The test's text is spliced in unparsed, so device_list must itself be a valid JSON value for
    // the envelope to parse.
    route("/v1/user/device/list", [this, authed](const httplib::Request& req, int&) {
      if (!authed(req)) return std::string(R"({"error":10000})");
      return R"({"error":0,"data":)" + device_list + "}";
    });
    // Any text in ownership is sent as it stands, except "malformed", which gives data without the
    // ownership field.
    route("/v1/user/device/status", [this](const httplib::Request&, int&) {
      if (ownership == "malformed") return std::string(R"({"error":0,"data":{"owner":"x"}})");
      return R"({"error":0,"data":{"ownership":")" + ownership + R"(","owner":"j***@mail.test"}})";
    });
    route("/v1/user/device/bind", [](const httplib::Request&, int&) { return std::string(R"({"error":0})"); });
    // Where a redirect would lead: the token must never arrive here.
    route("/elsewhere", [](const httplib::Request&, int&) { return std::string(R"({"error":0,"data":"stolen"})"); });
    // The system picks a free port, so several services can run side by side. Binding before the
    // thread starts means url() is already right when the constructor returns.
    port = server->bind_to_any_port("127.0.0.1");
    // Listening blocks, hence the thread. The loop that follows holds the constructor until the
    // server runs, so a test's first request can't come too early.
    thread = std::thread([this] { server->listen_after_bind(); });
    while (!server->is_running()) std::this_thread::sleep_for(1ms);
  }
  // stop() makes the listening call return, and only then can join() finish. A joinable thread
  // left to its own destructor would end the process.
  ~FakeCaprell() {
    hang = false;
    server->stop();
    thread.join();
  }
  std::string url() const { return scheme + "://127.0.0.1:" + std::to_string(port); }
  // Returns a copy taken under the lock, in order of arrival, so a test can count or compare it
  // while the server goes on running.
  std::vector<std::string> paths() {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (auto& c : calls) out.push_back(c.first);
    return out;
  }
  // Searches from the newest call back and returns a copy of its fields. A path that was not
  // requested gives an empty map, so callers that dereference find() rely on the request having
  // been made.
  httplib::Params last(const std::string& path) {
    std::lock_guard lock(mu);
    for (auto it = calls.rbegin(); it != calls.rend(); ++it)
      if (it->first == path) return it->second;
    return {};
  }

  // Held through the base type so that the plain and the TLS server share the code above. One test
  // stops it directly to make the service vanish.
  std::unique_ptr<httplib::Server> server;
  std::string scheme;
  int port = 0;
  std::thread thread;
};

// A sleep the test releases by hand, so the delayed refresh runs when the test says.
struct ManualSleep {
  std::mutex mu;
  std::condition_variable cv;
  // Both flags go one way. Once released, later sleeps return at once, and wait_asleep() stays
  // satisfied after the first sleep.
  bool asleep = false, released = false;
  // Ignores the requested duration: it reports that a sleep has begun, then blocks until
  // release(). The wait gives up the mutex, which lets wait_asleep() and release() in.
  bool operator()(std::chrono::milliseconds) {
    std::unique_lock lock(mu);
    asleep = true;
    cv.notify_all();
    cv.wait(lock, [&] { return released; });
    return true;
  }
  // Returns once a task has entered the sleep, even if that happened before this call. Without it
  // a test could sign out before the delayed task had got as far as its delay.
  void wait_asleep() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return asleep; });
  }
  // Works before, during or after the sleep because the flag is kept, so TearDown can call it
  // without knowing whether a task is waiting.
  void release() {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }
};

// Common fixture. The service member is built along with the fixture, so its port is known when
// SetUp() asks runtime_url() where the runtime should point.
class Account : public commands::testing::Library {
 protected:
  FakeCaprell service;
  logging::CaptureSink captured;
  std::shared_ptr<account::AccountRuntime> rt;
  // Shared with the app, which reads the recorders from it. Tests add entries under its mutex.
  std::shared_ptr<k7::daemon::K7DaemonState> daemon = std::make_shared<k7::daemon::K7DaemonState>();
  // Events can be announced from a delayed task as well as from a command, so the list is guarded
  // against the test's own reads.
  std::mutex events_mu;
  std::vector<std::string> events;
  // Shared with the runtime's sleep function, so it stays alive for a task that is still blocked
  // in it.
  std::shared_ptr<ManualSleep> sleep = std::make_shared<ManualSleep>();

  // The order matters: the environment is set before the keychain is touched, so the in-memory
  // store and the test's service name are the ones used. Any token from an earlier test is then
  // removed, and the runtime is built last.
  void SetUp() override {
    Library::SetUp();
    ::setenv("QUORVANE_KEYCHAIN", "memory", 1);
    ::setenv("QUORVANE_CAPRELL_TEST_SERVICE", "quorvane-caprell-test", 1);
    ::setenv("QUORVANE_CAPRELL_PROFILE_PATH", "/v1/user/profile", 1);
    ::setenv("QUORVANE_BURSTCELL_ACCOUNT_GATEWAY_URL", "https://gateway.example", 1);
    (void)platform::keychain::remove("quorvane-caprell-test", "default");
    start(runtime_url());
  }
  // Virtual so that AccountTls can send the same runtime to its HTTPS service without repeating
  // SetUp().
  virtual std::string runtime_url() { return service.url(); }
  // Releases the sleep first, since a task still blocked there could never finish. The check on rt
  // covers a derived SetUp() that failed before start() ran.
  void TearDown() override {
    if (rt) sleep->release();
    Library::TearDown();
    rt.reset();
  }
  // Builds the runtime in the signed_out state instead of reading the keychain as create() does,
  // then hands it and the daemon stub to the app and begins to collect events.
  void start(const std::string& url, account::caprell::Limits limits = {}) {
    // The lambda below takes this local copy of the pointer, so the sleep function owns a share
    // and does not depend on the fixture's member.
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
  // Runs a command, checks that it succeeded or failed as expected, and makes sure the token does
  // not appear in the reply. A reply that isn't JSON comes back as a null value, so is_null()
  // should be read together with the success check.
  json::Value reply(const std::string& name, const std::string& args = "{}", bool ok = true) {
    auto r = call(name, args);
    EXPECT_EQ(r.ok, ok) << name << " " << r.json;
    EXPECT_EQ(r.json.find(kToken), std::string::npos) << r.json;
    auto v = json::parse(r.json);
    return v ? *v : json::Value();
  }
  // Falls back to the whole JSON text when there is no kind, so a failed comparison shows what
  // came back.
  std::string kind(const json::Value& v) {
    auto k = v.find("kind");
    return k && k->is_string() ? k->as_string() : json::write(v);
  }
  // Checks the formatted line, not just the message, so a token placed in a field of the event is
  // found too. Called last, it covers everything logged during the test.
  void no_token_in_log() {
    for (const auto& e : captured.events()) EXPECT_EQ(logging::format_event(e).find(kToken), std::string::npos);
  }
  // Reads the keychain directly, without the trimming that account::session::read_token() does. A
  // keychain error and a missing item both come back as empty here.
  std::optional<std::string> stored_token() {
    auto t = platform::keychain::get("quorvane-caprell-test", "default");
    return t ? *t : std::nullopt;
  }
};

// The number alone decides 10000 and 10001. For code 5 the message decides: "too many" in any case
// gives too_many_retries, DEVICE_ALREADY_BOUND gives already_bound, and anything else stays a
// server error with its code.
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
  // One rule broken per entry: the code must be a number, a message that is present must be a
  // string and not null, keys may not repeat, nothing may follow the object, and error is
  // required.
  for (const char* bad : {R"({"error":"0"})", R"({"error":0,"message":null})", R"({"error":0,"error":1})",
                          R"({"error":0} x)", R"({"message":"m"})", R"({"error":0,"message":5})"}) {
    auto env = cap::parse_envelope(bad);
    ASSERT_FALSE(env) << bad;
    // A reply that can't be parsed has no business code of its own, so it is reported as -1.
    EXPECT_EQ(env.error().code, -1);
    EXPECT_TRUE(env.error().message.starts_with("malformed envelope: ")) << env.error().message;
  }
  EXPECT_EQ(json::write(account::to_value(AccountError::server(500, "unexpected HTTP status"))),
            R"({"kind":"server","code":500,"message":"unexpected HTTP status"})");
  EXPECT_EQ(json::write(account::to_value(AccountError::keychain())), R"({"kind":"keychain"})");
}

// A profile is stale when its age is more than 900 seconds, or when its time is missing or
// unreadable. A fixed "now" keeps the edges exact.
TEST(AccountPayload, StaleAfterNineHundredSeconds) {
  using account::commands::build_payload;
  const auto now = std::chrono::sys_days{std::chrono::year{2026} / 1 / 2} + 0s;  // 2026-01-02T00:00:00Z
  // Sets the profile's fourth field alone, the fetch time, so nothing else can affect the result.
  auto stale = [&](std::optional<std::string> at) { return build_payload(AccountState::signed_in, {{}, {}, {}, at}, now).stale; };
  // 23:45:00 to midnight is 15 × 60 = 900 s, and the limit itself still counts as fresh.
  EXPECT_FALSE(stale("2026-01-01T23:45:00Z"));           // exactly 900 s
  EXPECT_TRUE(stale("2026-01-01T23:44:59Z"));            // 901 s
  EXPECT_TRUE(stale("2026-01-01T23:44:59.999999999Z"));  // 900 s and one nanosecond
  // 01:00 at +01:00 is 00:00 UTC, so the age is 0. Ignoring the offset would put the stamp an hour
  // into the future and hide the mistake only because future times are fresh as well.
  EXPECT_FALSE(stale("2026-01-02T01:00:00+01:00"));      // the same instant in another zone
  EXPECT_FALSE(stale("2027-01-01T00:00:00Z"));           // future
  EXPECT_TRUE(stale("yesterday"));
  EXPECT_TRUE(stale("2026-02-29T00:00:00Z"));            // no such day
  // Signed 64-bit nanoseconds since 1970 run out in the year 2262. This date is treated as
  // unreadable and so stale, unlike the future date in 2027 above.
  EXPECT_TRUE(stale("9999-12-31T23:59:59Z"));            // past 64-bit nanoseconds: not a stamp
  EXPECT_TRUE(stale(std::nullopt));
  // An empty profile is written with explicit nulls, and with stale true because there is no fetch
  // time.
  EXPECT_EQ(json::to_text(build_payload(AccountState::signed_out, {}, now)),
            R"({"state":"signed_out","provider":null,"email":null,"fetchedAt":null,"stale":true,"avatarUrl":null})");
}

// Follows one session from a refused password through sign-in to two sign-outs, checking after
// each step what is stored and what was announced.
TEST_F(Account, SignInStoresTheSessionAndSignOutUndoesIt) {
  auto wrong = reply("account_sign_in", R"({"email":"ada@example.org","password":"nope"})", false);
  EXPECT_EQ(json::write(wrong), R"({"kind":"bad_credentials","message":"wrong password"})");
  // A refusal must leave no token and send no event, or the interface would show a session that
  // doesn't exist.
  EXPECT_FALSE(stored_token());
  EXPECT_TRUE(changed().empty());

  auto [status, body] = bridge_call("account_sign_in", R"({"email":"ada@example.org","password":"right"})");
  ASSERT_EQ(status, 200) << body;
  auto signed_in = json::parse(body);
  ASSERT_TRUE(signed_in);
  EXPECT_EQ(signed_in->find("state")->as_string(), "signed_in");
  EXPECT_EQ(signed_in->find("email")->as_string(), "ada@example.org");
  // Fresh, because the sign-in fetched the profile as part of the same command.
  EXPECT_FALSE(signed_in->find("stale")->as_bool());
  EXPECT_EQ(stored_token(), kToken);
  // The platform field is the string that start() gave the provider, passed on unchanged.
  EXPECT_EQ(service.last("/v2/user/signin").find("platform")->second, "macos-0badc0de");
  auto cfg = storage::user_config::load();
  EXPECT_EQ(cfg.account_provider, "caprell");
  EXPECT_EQ(cfg.account_email, "ada@example.org");
  ASSERT_EQ(changed().size(), 1u);
  // The event carries the same payload as the command's answer, so a listener needs no further
  // status call.
  EXPECT_EQ(changed()[0], json::write(*signed_in));

  const auto layer = account::gateway_config::layer_path();
  struct stat st{};
  ASSERT_EQ(::stat(layer.c_str(), &st), 0);
  // The layer file contains the token, so no one but its owner may read or write it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string text = commands::testing::slurp(layer);
  // Fixes the key order and the two-space indent of the written file.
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
  // With no token there is no session to end at the service, so the request count must not move.
  EXPECT_EQ(service.paths().size(), before);
  EXPECT_EQ(changed().size(), 3u);
  no_token_in_log();
}

// A failed profile request does not fail the sign-in; it leaves a delayed refresh behind. This
// test signs out while that refresh is still in its delay.
TEST_F(Account, DelayedRefreshNeverUndoesASignOut) {
  service.profile_status = 500;
  EXPECT_EQ(reply("account_sign_in", R"({"email":"a@b","password":"right"})").find("state")->as_string(), "signed_in");
  sleep->wait_asleep();
  // The service works again before the release, so a refresh that ignored the sign-out would
  // succeed and show up as a third event. With the service still failing, the test would prove
  // nothing.
  service.profile_status = 200;
  EXPECT_TRUE(reply("account_sign_out").is_null());
  sleep->release();
  // Waits for the delayed task to end. Checking earlier could pass simply because the task had not
  // run yet.
  rt->join_tasks();
  EXPECT_EQ(rt->state(), AccountState::signed_out);
  EXPECT_EQ(changed().size(), 2u);  // sign-in and sign-out only
}

// The harder order: the refresh has already seen a signed-in state and sent its request, so it
// must look again once the answer is in.
TEST_F(Account, SignOutJustAfterTheDelayedCheckWins) {
  service.profile_status = 500;
  reply("account_sign_in", R"({"email":"a@b","password":"right"})");
  sleep->wait_asleep();
  service.profile_status = 200;
  // The delayed task is past its state check and waiting for the service when the user signs out.
  std::atomic<int> profile_requests{0};
  // Runs on a server thread while the client waits for its profile. The whole sign-out finishes
  // before the profile answer goes back, which fixes the order without any timing.
  service.on_profile = [this, &profile_requests] {
    // Signs out on the first profile request only, so a further one would be answered in the plain
    // way.
    if (profile_requests++ == 0) {
      EXPECT_TRUE(call("account_sign_out").ok);
    }
  };
  sleep->release();
  rt->join_tasks();
  // Cleared after the join, since the hook refers to a counter local to this test.
  service.on_profile = nullptr;
  EXPECT_EQ(rt->state(), AccountState::signed_out);
  EXPECT_EQ(changed().size(), 2u);  // sign-in and sign-out only
  // Its late answer is not kept either: the signed-out account shows no profile.
  EXPECT_EQ(account::session::read_profile(), account::AccountProfile{});
  EXPECT_EQ(json::write(reply("account_status")),
            R"({"state":"signed_out","provider":null,"email":null,"fetchedAt":null,"stale":true,"avatarUrl":null})");
  EXPECT_FALSE(stored_token());
}

// Covers the two other ends of a refresh: success, which announces the profile, and a token the
// service no longer accepts.
TEST_F(Account, DelayedRefreshSignsInOrExpires) {
  service.profile_status = 500;
  reply("account_sign_in", R"({"email":"a@b","password":"right"})");
  sleep->wait_asleep();
  service.profile_status = 200;
  sleep->release();
  rt->join_tasks();
  ASSERT_EQ(changed().size(), 2u);
  // The sign-in used "a@b", so finding the profile's address in the second event shows that the
  // payload came from the refreshed profile.
  EXPECT_NE(changed()[1].find("\"email\":\"ada@example.org\""), std::string::npos);

  // The service forgets the token: the refresh command expires the session and drops the layer.
  service.valid_token = "another";
  EXPECT_EQ(kind(reply("account_refresh", "{}", false)), "session_expired");
  // An expired session is a state of its own, distinct from signed_out.
  EXPECT_EQ(rt->state(), AccountState::expired);
  EXPECT_FALSE(fsys::exists(account::gateway_config::layer_path()));
  // The expiry comes back as the command's error and is not announced, so the count stays at the
  // sign-in and the delayed refresh.
  EXPECT_EQ(changed().size(), 2u);
  no_token_in_log();
}

// Covers the commands that need no session: sending codes, resetting a password, and registering,
// which goes on to sign in.
TEST_F(Account, CodeCommandsAndRegistration) {
  EXPECT_TRUE(reply("account_send_activate_code", R"({"email":"a@b"})").is_null());
  EXPECT_EQ(kind(reply("account_send_activate_code", R"({"email":"slow@x"})", false)), "too_many_retries");
  EXPECT_EQ(json::write(reply("account_send_reset_code", R"({"email":"who@x"})", false)),
            R"({"kind":"server","code":20,"message":"no such user"})");

  EXPECT_EQ(kind(reply("account_reset_password", R"({"email":"a@b","code":"bad","newPassword":"n"})", false)), "server");
  // A reset takes two requests, check and then save. A refused check must end the command before
  // the new password is sent.
  EXPECT_EQ(std::ranges::count(service.paths(), "/v1/user/reset/save"), 0);
  EXPECT_TRUE(reply("account_reset_password", R"({"email":"a@b","code":"good","newPassword":"n3w"})").is_null());
  auto save = service.last("/v1/user/reset/save");
  // The save request names the code authcode, while the check sends it as code. The one new
  // password fills both password fields.
  EXPECT_EQ(save.find("authcode")->second, "good");
  EXPECT_EQ(save.find("password")->second, "n3w");
  EXPECT_EQ(save.find("password2")->second, "n3w");

  EXPECT_EQ(kind(reply("account_register", R"({"email":"a@b","password":"right","password2":"other","activateCode":"0"})", false)),
            "server");
  // The second password is sent as typed even when it differs from the first; comparing them is
  // left to the service.
  EXPECT_EQ(service.last("/v2/user/register").find("password2")->second, "other");
  // Registered, but the sign-in that follows is refused: that refusal is the answer.
  EXPECT_EQ(json::write(reply("account_register", R"({"email":"a@b","password":"nope","password2":"nope","activateCode":"1234"})", false)),
            R"({"kind":"bad_credentials","message":"wrong password"})");
  EXPECT_FALSE(stored_token());
  EXPECT_EQ(reply("account_register", R"({"email":"a@b","password":"right","password2":"right","activateCode":"1234"})")
                .find("state")->as_string(),
            "signed_in");
  // Registration ends with a stored session, just as a direct sign-in does.
  EXPECT_EQ(stored_token(), kToken);
}

// Different ways of not reaching a service all become the same offline error, which callers can
// handle without knowing the cause.
TEST_F(Account, OfflineWhenTheServiceIsSilentOrUnset) {
  the_app();  // keeps the managed runtime of SetUp; a second runtime gets its own app below
  // The service waits 1500 ms before answering and the provider allows 500 ms in total, so the
  // client gives up first.
  account::caprell::CaprellProvider slow(service.url(), "macos-x", {.connect = 300ms, .total = 500ms});
  service.hang = true;
  EXPECT_EQ(slow.sign_in("a@b", "right").error(), AccountError::offline());
  service.hang = false;
  account::caprell::CaprellProvider unset("", "macos-x");
  EXPECT_EQ(unset.sign_in("a@b", "right").error(), AccountError::offline());
  // Nothing is expected to listen on port 1, so the connection is refused.
  account::caprell::CaprellProvider closed("http://127.0.0.1:1", "macos-x");
  EXPECT_EQ(closed.sign_in("a@b", "right").error(), AccountError::offline());
  account::caprell::CaprellProvider plain("http://example.invalid", "macos-x");  // plain http off loopback
  EXPECT_EQ(plain.sign_in("a@b", "right").error(), AccountError::offline());
  // The providers above were made on their own, so their failures leave the app's runtime as it
  // was.
  EXPECT_EQ(rt->state(), AccountState::signed_out);
}

// Lists recorders while signed out and signed in, then tries to bind them under each ownership
// answer the service can give.
TEST_F(Account, DevicesAndBinding) {
  {
    std::lock_guard lock(daemon->mutex);
    // SN-A gets no device info and SN-B gets a firmware version, so the bind requests below cover
    // both cases.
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
    // Binding needs a session, so no row is offered for it while signed out. Names fall back to
    // the model because there is no list from the service yet.
    EXPECT_FALSE(r.find("bindable")->as_bool());
    EXPECT_EQ(r.find("name")->as_string(), r.find("model")->as_string());
  }
  EXPECT_EQ(kind(reply("account_bind_device", R"({"serial":"SN-A"})", false)), "session_expired");
  // Also signed out, yet the error is about the connection: the serial is looked up among the
  // known recorders before the token is needed. Text like this therefore never gets into a
  // request.
  EXPECT_EQ(json::write(reply("account_bind_device", R"({"serial":"../SN-Z"})", false)),
            R"({"kind":"server","code":-1,"message":"device is not currently connected"})");

  reply("account_sign_in", R"({"email":"a@b","password":"right"})");
  // SN-B appears twice to show that the later entry wins, so its name becomes "Desk". CLOUD-1 is
  // bound to the account but not connected here.
  service.device_list = R"([{"deviceSn":"SN-B","name":"old"},{"deviceSn":"CLOUD-1"},{"deviceSn":"SN-B","name":"Desk"}])";
  auto [status, body] = bridge_call("account_devices", "{}");
  ASSERT_EQ(status, 200);
  auto v = json::parse(body);
  ASSERT_TRUE(v && v->is_array());
  // The two lists are joined by serial: two connected recorders plus one known to the service
  // alone make three rows, and the repeated SN-B adds none.
  ASSERT_EQ(v->as_array().size(), 3u);
  std::map<std::string, std::string> by_serial;
  for (const auto& r : v->as_array()) by_serial[r.find("serial")->as_string()] = json::write(r);
  EXPECT_EQ(by_serial["SN-B"], R"({"serial":"SN-B","name":"Desk","model":"Tovrin R5","boundToMe":true,"connected":true,"bindable":false,"ownerMasked":null})");
  EXPECT_EQ(by_serial["SN-A"], R"({"serial":"SN-A","name":"Tovrin K7 mini","model":"Tovrin K7 mini","boundToMe":false,"connected":true,"bindable":true,"ownerMasked":null})");
  // Rows known only from the service come after the connected ones. With no name given, the row
  // shows a default name and an empty model.
  EXPECT_EQ(json::write(v->as_array()[2]), R"({"serial":"CLOUD-1","name":"Tovrin","model":"","boundToMe":true,"connected":false,"bindable":false,"ownerMasked":null})");

  // The ownership text is matched exactly. "NEW" is not "new", so it counts as bound to someone
  // else and the masked owner is reported.
  for (auto [ownership, want] : {std::pair{"mine", R"({"kind":"server","code":-1,"message":"device is already bound to this account"})"},
                                 std::pair{"NEW", R"({"kind":"device_already_bound","owner_masked":"j***@mail.test"})"}}) {
    service.ownership = ownership;
    EXPECT_EQ(json::write(reply("account_bind_device", R"({"serial":"SN-A"})", false)), want);
  }
  service.ownership = "malformed";
  EXPECT_TRUE(json::write(reply("account_bind_device", R"({"serial":"SN-A"})", false)).find("malformed device status body: ") !=
              std::string::npos);
  // The status request comes first, and each of the three refusals above ends the command before
  // the bind request.
  EXPECT_EQ(std::ranges::count(service.paths(), "/v1/user/device/bind"), 0);

  service.ownership = "new";
  const auto events_before = changed().size();
  EXPECT_EQ(reply("account_bind_device", R"({"serial":"SN-A"})").find("state")->as_string(), "signed_in");
  auto bind = service.last("/v1/user/device/bind");
  EXPECT_EQ(bind.find("deviceType")->second, "perin");
  // A recorder without device info sends an empty firmware field; it doesn't leave the field out.
  EXPECT_EQ(bind.find("firmwareVersion")->second, "");
  EXPECT_EQ(bind.find("accessibility")->second, "private");
  reply("account_bind_device", R"({"serial":"SN-B"})");
  bind = service.last("/v1/user/device/bind");
  EXPECT_EQ(bind.find("deviceType")->second, "kalvor");
  EXPECT_EQ(bind.find("firmwareVersion")->second, "2.1.0");
  // One event for each of the two successful binds.
  EXPECT_EQ(changed().size(), events_before + 2);
  // Bound, then the profile refresh fails: its error is the answer, and no event follows.
  service.profile_status = 500;
  EXPECT_EQ(json::write(reply("account_bind_device", R"({"serial":"SN-A"})", false)),
            R"j({"kind":"server","code":500,"message":"unexpected HTTP status (business errors are HTTP 200)"})j");
  // The two earlier binds plus this one: the request had gone out before the profile refresh
  // failed, so the device is bound although the command reports an error.
  EXPECT_EQ(std::ranges::count(service.paths(), "/v1/user/device/bind"), 3);
  EXPECT_EQ(changed().size(), events_before + 2);
  no_token_in_log();
}

// create() takes the starting state from the keychain: signed_in if a token can be read,
// signed_out if not. It sends nothing to the service to find out.
TEST_F(Account, RuntimeStartsSignedInWithATokenInTheKeychain) {
  EXPECT_EQ(account::AccountRuntime::create()->state(), AccountState::signed_out);
  ASSERT_TRUE(platform::keychain::set("quorvane-caprell-test", "default", "abc\n\n"));
  // Newlines at the end are dropped when reading, so a token stored with them still works as a
  // header value.
  EXPECT_EQ(account::session::read_token().value(), "abc");
  EXPECT_EQ(account::AccountRuntime::create()->state(), AccountState::signed_in);
  // The suffix was made and saved while the runtime was created, since the test never sets one.
  const auto suffix = storage::user_config::load().account_platform_suffix;
  ASSERT_TRUE(suffix);
  EXPECT_EQ(suffix->size(), 8u);
  EXPECT_EQ(account::session::resolve_platform_suffix(), *suffix);  // kept for good
  EXPECT_TRUE(account::session::delete_token());
  EXPECT_TRUE(account::session::delete_token());  // nothing there: still success
}

// Bad replies to a sign-in: each is the Part's error, and nothing of a session is left behind.
TEST_F(Account, MalformedHugeOrRedirectedRepliesLeaveNothingStored) {
  // 2 << 20 is 2,097,152 bytes, twice the cap, so the reply is cut off whichever field carries the
  // padding.
  const std::string huge(2 << 20, 'x');  // over the 1 MiB cap on a reply
  const std::string missing = R"({"kind":"server","code":-1,"message":"signin response missing accessToken"})";
  // Parse errors are compared by their start when the rest of the text depends on the parser's
  // wording. Oversized replies count as offline, not as malformed.
  struct Case {
    int status;
    std::string body;
    std::string want;  // the whole error, or (not starting with '{') the start of a server -1 message
  } cases[] = {
      {200, R"({"error":0,"error":0,"data":"t"})", "malformed envelope: duplicate field `error`"},
      {200, R"({"error":0,"data":"t"} {})", "malformed envelope: trailing characters"},
      {200, R"({"error":3,"message":7})", "malformed envelope: invalid type: integer `7`, expected a string"},
      {200, R"({"error":0,"message":null,"data":"t"})", "malformed envelope: invalid type: null, expected a string"},
      {200, R"({"error":"0","data":"t"})", "malformed envelope: "},
      {200, R"({"error":1.5})", "malformed envelope: "},
      {200, R"({"data":"t"})", "malformed envelope: missing field `error`"},
      {200, "<html>oops</html>", "malformed envelope: "},
      {200, "", "malformed envelope: "},
      {200, R"(["error",0])", "malformed envelope: "},
      {200, R"({"error":0,"data":{"accessToken":42}})", missing},
      {200, R"({"error":0,"data":{"token":"t"}})", missing},
      {200, R"({"error":0,"data":null})", missing},
      {200, R"({"error":0})", missing},
      {200, R"({"error":0,"data":"t","pad":")" + huge + R"("})", R"({"kind":"offline"})"},
      {200, R"({"error":0,"data":")" + huge + R"("})", R"({"kind":"offline"})"},
      {500, R"({"error":0,"data":"t"})",
       R"j({"kind":"server","code":500,"message":"unexpected HTTP status (business errors are HTTP 200)"})j"},
      {404, "", R"j({"kind":"server","code":404,"message":"unexpected HTTP status (business errors are HTTP 200)"})j"},
  };
  for (const auto& c : cases) {
    // Shortened so that a failing oversized case doesn't print two megabytes.
    const std::string label = std::to_string(c.status) + " " + c.body.substr(0, 60);
    service.signin_raw = {c.status, c.body};
    const auto error = reply("account_sign_in", R"({"email":"a@b","password":"right"})", false);
    if (c.want.starts_with("{")) {
      EXPECT_EQ(json::write(error), c.want) << label;
    } else {
      EXPECT_EQ(kind(error), "server") << label;
      // An absent code reads as 0, which fails the comparison instead of dereferencing null.
      EXPECT_EQ(error.find("code") ? error.find("code")->as_int() : 0, -1) << label;
      const json::Value* m = error.find("message");
      EXPECT_TRUE(m && m->as_string().starts_with(c.want)) << label << " -> " << json::write(error);
    }
  }
  // A redirect is not followed: the reply is an unexpected status and the other place sees nothing.
  service.signin_raw.reset();
  // The target would answer with a valid envelope whose data is a string, a form that sign-in
  // accepts. Following the redirect would thus look like a success and store the wrong token.
  service.redirects["/v2/user/signin"] = "/elsewhere";
  EXPECT_EQ(json::write(reply("account_sign_in", R"({"email":"a@b","password":"right"})", false)),
            R"j({"kind":"server","code":302,"message":"unexpected HTTP status (business errors are HTTP 200)"})j");
  EXPECT_EQ(std::ranges::count(service.paths(), "/elsewhere"), 0);

  // Checked once after all the bad replies, so a trace left by any one of them would show here.
  EXPECT_FALSE(stored_token());
  EXPECT_TRUE(changed().empty());
  EXPECT_EQ(rt->state(), AccountState::signed_out);
  EXPECT_FALSE(storage::user_config::load().account_provider);
  EXPECT_FALSE(fsys::exists(account::gateway_config::layer_path()));

  // Just under the cap a reply is read whole.
  service.redirects.clear();
  // 900 << 10 is 921,600 bytes, below the cap of 1,048,576. The token is given directly as the
  // data string, which is accepted just like an object with accessToken.
  service.signin_raw = {200, R"({"error":0,"data":")" + std::string(kToken) + R"(","pad":")" + std::string(900 << 10, 'x') + R"("})"};
  EXPECT_EQ(reply("account_sign_in", R"({"email":"a@b","password":"right"})").find("state")->as_string(), "signed_in");
  EXPECT_EQ(stored_token(), kToken);
}

// The commands do not judge their texts; each reaches the service as one form field, byte for
// byte, whatever it holds. Bad argument types stop in the dispatcher, before any request.
TEST_F(Account, TextsReachTheServiceExactlyAsGiven) {
  // Each text attacks one step of the encoding: a form over 8 KiB, line breaks, a NUL byte,
  // control characters, separators that would add fields if left unescaped, and percent and plus
  // signs that must not be decoded twice.
  const std::string texts[] = {
      "",
      std::string(10000, 'e') + "@example.org",
      "a\r\nX-Injected: 1\r\n@x",
      std::string("nul\0byte@x", 10),
      "\t\x01\x1f\x7f@x",
      "a@b&password=right&platform=evil",
      "\xF0\x9F\x98\x80 %41+%2B@x",
  };
  // Builds the arguments with the JSON writer, so control characters and quotes are escaped
  // properly and reach the command unchanged.
  auto args = [](std::initializer_list<std::pair<const char*, std::string>> kv) {
    json::Object o;
    for (const auto& [k, v] : kv) o.emplace_back(k, json::Value(v));
    return json::write(json::Value(std::move(o)));
  };
  // Returns the fields as a list in key order. Comparing whole lists also catches a field too
  // many, such as a second password split out of the email text.
  auto fields = [&](const std::string& path) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& [k, v] : service.last(path)) out.emplace_back(k, v);
    return out;
  };
  using Fields = std::vector<std::pair<std::string, std::string>>;
  for (const auto& t : texts) {
    const std::string label = t.substr(0, 24);
    EXPECT_TRUE(reply("account_send_activate_code", args({{"email", t}})).is_null()) << label;
    EXPECT_EQ(fields("/v2/user/activateCode/send"), (Fields{{"email", t}})) << label;
    // The same text serves as email, code and new password. None of the texts is "good", so the
    // check refuses and nothing is saved.
    EXPECT_EQ(json::write(reply("account_reset_password", args({{"email", t}, {"code", t}, {"newPassword", t}}), false)),
              R"({"kind":"server","code":21,"message":"wrong code"})")
        << label;
    EXPECT_EQ(fields("/v1/user/reset/check"), (Fields{{"code", t}, {"email", t}})) << label;
    EXPECT_EQ(kind(reply("account_sign_in", args({{"email", t}, {"password", t}}), false)), "bad_credentials") << label;
    // The platform is still the runtime's own, even for the text that contains "&platform=evil".
    EXPECT_EQ(fields("/v2/user/signin"), (Fields{{"email", t}, {"password", t}, {"platform", "macos-0badc0de"}})) << label;
    // A serial is looked up among the known recorders only; none of these is one.
    EXPECT_EQ(json::write(reply("account_bind_device", args({{"serial", t}}), false)),
              R"({"kind":"server","code":-1,"message":"device is not currently connected"})")
        << label;
  }
  EXPECT_EQ(std::ranges::count(service.paths(), "/v1/user/reset/save"), 0);
  EXPECT_EQ(std::ranges::count(service.paths(), "/v1/user/device/status"), 0);

  // Counted before the ill-typed calls, so the comparison after the loop proves that none of them
  // reached the service.
  const auto sent = service.paths().size();
  // A missing field, a number, a null, an array, an object and a boolean, each standing where a
  // string is required.
  for (const auto& [name, payload] : std::vector<std::pair<std::string, std::string>>{
           {"account_sign_in", R"({"email":"a@b"})"},
           {"account_sign_in", R"({"email":5,"password":"right"})"},
           {"account_send_reset_code", R"({"email":null})"},
           {"account_register", R"({"email":"a@b","password":"p","password2":["p"],"activateCode":"1"})"},
           {"account_bind_device", R"({"serial":{"s":1}})"},
           {"account_reset_password", R"({"email":"a@b","code":true,"newPassword":"n"})"},
       }) {
    const std::string e = error_of(name, payload);
    EXPECT_TRUE(e.starts_with("invalid args `")) << name << " " << payload << " -> " << e;
  }
  EXPECT_EQ(service.paths().size(), sent);
  EXPECT_FALSE(stored_token());
  EXPECT_TRUE(changed().empty());
}

// The service over HTTPS, with a certificate authority made for this test and trusted by it alone.
class AccountTls : public Account {
 protected:
  const net::testing::TestCa& ca = net::testing::TestCa::shared();
  // A second service beside the plain one the base class holds. It is made in SetUp() because it
  // needs the certificate first.
  std::unique_ptr<FakeCaprell> tls;

  // The CA file must be named and the HTTPS service running before Account::SetUp() builds the
  // runtime, which asks for the address. The error is checked again after loopback(), since
  // issuing the certificate can fail too.
  void SetUp() override {
    ASSERT_TRUE(ca.error().empty()) << ca.error();
    tls = std::make_unique<FakeCaprell>(&ca.loopback());
    ASSERT_TRUE(ca.error().empty()) << ca.error();
    ::setenv("QUORVANE_CA_FILE", ca.ca_file().c_str(), 1);
    Account::SetUp();
  }
  // The setting is removed last, so it holds until the runtime is gone and does not reach later
  // tests.
  void TearDown() override {
    Account::TearDown();
    ::unsetenv("QUORVANE_CA_FILE");
  }
  std::string runtime_url() override { return tls->url(); }
};

TEST_F(AccountTls, SessionOverHttpsAndNoOtherCertificateIsTrusted) {
  ASSERT_TRUE(tls->url().starts_with("https://127.0.0.1:"));
  auto in = reply("account_sign_in", R"({"email":"ada@example.org","password":"right"})");
  EXPECT_EQ(in.find("state")->as_string(), "signed_in");
  EXPECT_EQ(in.find("email")->as_string(), "ada@example.org");  // the profile came over TLS as well
  EXPECT_EQ(stored_token(), kToken);
  EXPECT_TRUE(reply("account_sign_out").is_null());
  // The exact list also shows that the plain service's address was not used and that no request
  // was repeated.
  EXPECT_EQ(tls->paths(), (std::vector<std::string>{"/v2/user/signin", "/v1/user/profile", "/v2/user/logout"}));
  // Two entries for three requests: the profile and the logout carry the token, while the sign-in
  // has none yet.
  EXPECT_EQ(tls->tokens_seen, (std::vector<std::string>{kToken, kToken}));

  // A certificate of another authority, and one of ours naming another host: refused in the
  // handshake, so neither the password nor the token is ever sent.
  net::testing::TestCa other("Someone Else's CA");
  // The names fit the loopback address, so the unknown issuer is the one reason to refuse. The
  // next certificate is the reverse, a trusted issuer with the wrong name, so each check is tested
  // alone.
  const auto stranger = other.issue("stranger", {"DNS:localhost", "IP:127.0.0.1"});
  const auto misnamed = ca.issue("misnamed", {"DNS:caprell.example"});
  ASSERT_TRUE(other.error().empty() && ca.error().empty()) << other.error() << ca.error();
  FakeCaprell untrusted(&stranger), wrong_host(&misnamed);
  for (FakeCaprell* f : {&untrusted, &wrong_host}) {
    account::caprell::CaprellProvider p(f->url(), "macos-x");
    EXPECT_EQ(p.sign_in("a@b", "right").error(), AccountError::offline()) << f->url();
    EXPECT_EQ(p.sign_out(kToken).error(), AccountError::offline()) << f->url();
    // An empty log means that no request reached a handler, which places the refusal before any
    // form or header was sent.
    EXPECT_TRUE(f->paths().empty()) << f->url();
  }
  // Without the setting only the system's authorities count, and they do not know the test's.
  ::unsetenv("QUORVANE_CA_FILE");
  // The same runtime worked a moment ago, so this also shows that the setting is read again and
  // not fixed when the provider is built.
  EXPECT_EQ(json::write(reply("account_sign_in", R"({"email":"a@b","password":"right"})", false)), R"({"kind":"offline"})");
  EXPECT_EQ(tls->paths().size(), 3u);
  EXPECT_FALSE(stored_token());
  EXPECT_EQ(changed().size(), 2u);
  no_token_in_log();
}

// The token in a real Secret Service: gnome-keyring on a private bus, unlocked by the test.
class AccountKeyring : public Account {
 protected:
  std::unique_ptr<platform::testing::Keyring> keyring;

  // The base class selects the in-memory keychain, so that choice can be undone only after it has
  // run.
  void SetUp() override {
    Account::SetUp();
    ::unsetenv("QUORVANE_KEYCHAIN");  // the libsecret keychain from here on
  }
  // Tasks may still use the keychain, so they are joined before the keyring goes away. The join
  // comes before the release in Account::TearDown(), so a test here that leaves a refresh asleep
  // has to release it itself.
  void TearDown() override {
    if (rt) rt->join_tasks();
    keyring.reset();
    Account::TearDown();
  }
  // Returns a bool because gtest's ASSERT macros work only in functions returning void. The EXPECT
  // records the failure, and the caller then leaves the test.
  bool start_keyring() {
    keyring = std::make_unique<platform::testing::Keyring>(base / "keyring");
    EXPECT_TRUE(keyring->ok()) << keyring->error();
    return keyring->ok();
  }
  // What another program sees under the item's service and account.
  std::optional<std::string> seen_by_secret_tool() {
    // The tool is pointed at the private bus, so it looks into the test's keyring and not the
    // user's.
    auto r = proc::run("secret-tool", {"lookup", "service", "quorvane-caprell-test", "account", "default"},
                       proc::Options{.env = {{"DBUS_SESSION_BUS_ADDRESS", keyring->address()}}, .timeout = 20s});
    // A failed run and a missing item both give an empty result, since the tool signals a missing
    // item through its exit status.
    if (!r || !r->ok()) return std::nullopt;
    return r->out;
  }
};

TEST_F(AccountKeyring, TokenStoredReadAndDeletedThenTheKeyringLocks) {
  if (!start_keyring()) return;
  {
    std::lock_guard lock(daemon->mutex);
    daemon->devices.emplace("SN-A", k7::contract::DeviceEntry::make("SN-A", "Tovrin K7"));
  }
  // A missing item is a success holding an empty optional. Once the keyring is locked the same
  // call returns an error, and the rest of the test rests on that difference.
  EXPECT_EQ(account::session::read_token().value(), std::nullopt);
  EXPECT_TRUE(account::session::delete_token());  // nothing there: success
  EXPECT_EQ(reply("account_sign_in", R"({"email":"a@b","password":"right"})").find("state")->as_string(), "signed_in");
  EXPECT_EQ(seen_by_secret_tool(), kToken);
  EXPECT_EQ(account::session::read_token().value(), kToken);
  EXPECT_EQ(account::AccountRuntime::create()->state(), AccountState::signed_in);
  EXPECT_TRUE(reply("account_sign_out").is_null());
  EXPECT_EQ(seen_by_secret_tool(), std::nullopt);
  EXPECT_EQ(account::session::read_token().value(), std::nullopt);

  // Signs in again so that the keyring holds a token when it is locked.
  reply("account_sign_in", R"({"email":"a@b","password":"right"})");
  ASSERT_TRUE(keyring->lock_default_collection());
  // Locked, with no way to ask the user: every step that needs the token fails as "keychain",
  // none takes the locked item for a missing one, and nothing of the session changes.
  const auto events_before = changed().size();
  const auto profile_before = account::session::read_profile();
  EXPECT_EQ(account::session::read_token().error(), AccountError::keychain());
  EXPECT_EQ(account::AccountRuntime::create()->state(), AccountState::signed_out);  // as at a start-up
  // Sign-out is in the list on purpose: if it took an unreadable token for no token, it would
  // clear the session here while the real token stayed in the keyring.
  for (const auto& [name, payload] : std::vector<std::pair<std::string, std::string>>{
           {"account_sign_out", "{}"},
           {"account_refresh", "{}"},
           {"account_bind_device", R"({"serial":"SN-A"})"},
           {"account_sign_in", R"({"email":"a@b","password":"right"})"},
       })
    EXPECT_EQ(json::write(reply(name, payload, false)), R"({"kind":"keychain"})") << name;
  // The device list takes an unreadable keychain for signed out.
  EXPECT_EQ(json::write(reply("account_devices")),
            R"([{"serial":"SN-A","name":"Tovrin K7","model":"Tovrin K7","boundToMe":false,"connected":true,"bindable":false,"ownerMasked":null}])");
  EXPECT_EQ(rt->state(), AccountState::signed_in);
  // The layer file and the config survive because each command stops at the keychain error before
  // it changes them.
  EXPECT_TRUE(fsys::exists(account::gateway_config::layer_path()));
  EXPECT_EQ(account::session::read_profile(), profile_before);
  EXPECT_EQ(storage::user_config::load().account_provider, "caprell");
  EXPECT_EQ(changed().size(), events_before);
  EXPECT_EQ(std::ranges::count(service.paths(), "/v2/user/logout"), 1);  // the first sign-out's only
  no_token_in_log();
}

TEST_F(AccountKeyring, NoSecretServiceIsAKeychainFailure) {
  const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // Copied into a string, because the pointer from getenv may no longer be valid after the setenv
  // below.
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (base / "no-bus").string()).c_str(), 1);
  EXPECT_EQ(account::session::read_token().error(), AccountError::keychain());
  EXPECT_EQ(account::AccountRuntime::create()->state(), AccountState::signed_out);
  // The service accepts this password, so the failure comes from storing the token. Without a
  // stored token the sign-in must not count, and the checks below find no provider, layer or
  // event.
  EXPECT_EQ(json::write(reply("account_sign_in", R"({"email":"a@b","password":"right"})", false)), R"({"kind":"keychain"})");
  EXPECT_EQ(json::write(reply("account_sign_out", "{}", false)), R"({"kind":"keychain"})");
  // The list still succeeds; it is empty because no recorder was added to the daemon stub.
  EXPECT_EQ(json::write(reply("account_devices")), "[]");
  EXPECT_EQ(rt->state(), AccountState::signed_out);
  EXPECT_FALSE(storage::user_config::load().account_provider);
  EXPECT_FALSE(fsys::exists(account::gateway_config::layer_path()));
  EXPECT_TRUE(changed().empty());
  if (saved) ::setenv("DBUS_SESSION_BUS_ADDRESS", saved->c_str(), 1);
  else ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

// Compares how the two commands treat an unreachable service: refresh reports it and keeps the
// session, while sign-out goes ahead locally.
TEST_F(Account, OfflineSignOutIsLocalAndOfflineRefreshChangesNothing) {
  reply("account_sign_in", R"({"email":"a@b","password":"right"})");
  service.server->stop();  // the service is gone from here on
  EXPECT_EQ(json::write(reply("account_refresh", "{}", false)), R"({"kind":"offline"})");
  // Being offline says nothing about whether the token is valid, so the session must not expire.
  EXPECT_EQ(rt->state(), AccountState::signed_in);
  EXPECT_TRUE(fsys::exists(account::gateway_config::layer_path()));
  EXPECT_EQ(changed().size(), 1u);
  // The logout can't be delivered, yet the user still gets signed out, with the token, state and
  // layer removed and one more event sent.
  EXPECT_TRUE(reply("account_sign_out").is_null());
  EXPECT_FALSE(stored_token());
  EXPECT_EQ(rt->state(), AccountState::signed_out);
  EXPECT_FALSE(fsys::exists(account::gateway_config::layer_path()));
  EXPECT_EQ(changed().size(), 2u);
}

TEST_F(Account, GatewayLayerIsPrivateAndReplacedWhole) {
  namespace gw = account::gateway_config;
  // With no mask, a file created with default permissions would be open to everyone, so the 0600
  // below must come from the code itself.
  const mode_t old_mask = ::umask(0);  // whatever the mask, the layer is the owner's only
  ASSERT_TRUE(gw::write_gateway_layer("first"));
  // The second write must replace the first completely, and the quote in the token must come out
  // escaped in the JSON.
  ASSERT_TRUE(gw::write_gateway_layer("se\"cond"));
  ::umask(old_mask);
  const auto path = gw::layer_path();
  EXPECT_EQ(commands::testing::slurp(path), R"j({
  "default_region": "us",
  "endpoints": {
    "us": {
      "url": "https://gateway.example",
      "label": "Burstcell gateway (account)"
    }
  },
  "api_key": "se\"cond"
})j");
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Looks for leftovers named after the layer file with a further dot and suffix, so the directory
  // must hold no half-written copy after the two writes.
  for (const auto& e : fsys::directory_iterator(path.parent_path()))
    EXPECT_FALSE(e.path().filename().string().starts_with("burstcell-endpoints.account.json.")) << e.path();
  EXPECT_TRUE(gw::clear_gateway_layer());
  EXPECT_TRUE(gw::clear_gateway_layer());  // nothing there: still success
  EXPECT_FALSE(fsys::exists(path));
  ::unsetenv("QUORVANE_BURSTCELL_ACCOUNT_GATEWAY_URL");  // no gateway address set: no layer
  // Without an address the layer would point nowhere, so writing reports failure and creates no
  // file.
  EXPECT_FALSE(gw::write_gateway_layer("t"));
  EXPECT_FALSE(fsys::exists(path));
}

TEST_F(Account, KeychainNameEndpointChoiceAndAccountSettings) {
  namespace s = account::session;
  ::setenv("QUORVANE_CAPRELL_TEST_SERVICE", "", 1);
  EXPECT_EQ(s::keychain_service(), "");
  ::setenv("QUORVANE_CAPRELL_TEST_SERVICE", "bad\xff", 1);
  // The byte 0xFF can't occur in UTF-8, so the value is treated as if it were not set and the
  // default name is used.
  EXPECT_EQ(s::keychain_service(), "quorvane-caprell");
  ::unsetenv("QUORVANE_CAPRELL_TEST_SERVICE");
  EXPECT_EQ(s::keychain_service(), "quorvane-caprell");
  ::setenv("QUORVANE_CAPRELL_TEST_SERVICE", "quorvane-caprell-test", 1);
  // Only newlines are trimmed, so the carriage return stays. A token of nothing but newlines
  // counts as none, and an invalid byte becomes U+FFFD. The third literal is split because "\xffb"
  // would be read as one longer hex escape.
  for (auto [stored, want] : {std::pair{"abc\r\n", "abc\r"}, std::pair{"\n\n", ""}, std::pair{"a\xff" "b\n", "a\xEF\xBF\xBD" "b"}}) {
    ASSERT_TRUE(platform::keychain::set("quorvane-caprell-test", "default", stored));
    auto t = s::read_token();
    ASSERT_TRUE(t);
    EXPECT_EQ(t->value_or(""), want);
    EXPECT_EQ(t->has_value(), *want != '\0');
  }

  // account-endpoint.json picks one of the three address settings, exactly and case-sensitively.
  ::setenv("QUORVANE_CAPRELL_URL", "https://prod.example/", 1);
  ::setenv("QUORVANE_CAPRELL_URL_D3V", "https://dev.example", 1);
  ::setenv("QUORVANE_CAPRELL_URL_MARROWLUNE", "https://third.example", 1);
  const auto file = storage::user_config::config_dir() / "account-endpoint.json";
  // Unknown members are ignored, but a wrong case, a null or text after the object each fall back
  // to the first address. That address is set with a slash at the end, which is dropped so that
  // paths can be appended.
  for (auto [text, want] : {std::pair{R"({"env":"d3v","other":[1]})", "https://dev.example"},
                            std::pair{R"({"env":"marrowlune"})", "https://third.example"},
                            std::pair{R"({"env":"D3V"})", "https://prod.example"},
                            std::pair{R"({"env":null})", "https://prod.example"},
                            std::pair{R"({"env":"d3v"} x)", "https://prod.example"},
                            std::pair{"not json", "https://prod.example"}}) {
    commands::testing::put(file, text);
    EXPECT_EQ(account::caprell::resolve_base_url(), want) << text;
  }
  fsys::remove(file);
  EXPECT_EQ(account::caprell::resolve_base_url(), "https://prod.example");
  ::unsetenv("QUORVANE_CAPRELL_URL");
  EXPECT_EQ(account::caprell::resolve_base_url(), "");  // none ships: the commands answer offline
  for (const char* v : {"QUORVANE_CAPRELL_URL_D3V", "QUORVANE_CAPRELL_URL_MARROWLUNE"}) ::unsetenv(v);

  // A blank suffix is replaced; one with text is kept as stored.
  auto with_suffix = [](std::string v) {
    // Loads the whole config and changes one field, so the other settings survive the save.
    auto c = storage::user_config::load();
    c.account_platform_suffix = std::move(v);
    ASSERT_TRUE(storage::user_config::save(c));
  };
  with_suffix("   ");
  const std::string fresh = s::resolve_platform_suffix();
  EXPECT_EQ(fresh.size(), 8u);
  EXPECT_EQ(fresh.find_first_not_of("0123456789abcdef"), std::string::npos) << fresh;
  // The new suffix must also be saved, or the next call would make another one and the platform
  // name would change.
  EXPECT_EQ(storage::user_config::load().account_platform_suffix, fresh);
  with_suffix(" ab");
  EXPECT_EQ(s::resolve_platform_suffix(), " ab");

  // Updates of different keys from two tasks at once all land.
  std::thread a([] {
    // Each call updates one key of a shared config. If the load and save of one thread could
    // overlap the other's, a save would bring back an old value of the other key.
    for (int i = 0; i < 20; ++i) s::persist_account_email("e" + std::to_string(i));
  });
  std::thread b([] {
    for (int i = 0; i < 20; ++i) s::persist_account_provider("p" + std::to_string(i));
  });
  a.join();
  b.join();
  const auto c = storage::user_config::load();
  // Both loops end at i = 19, so the last value of each must be there, and the suffix that neither
  // thread touched must be unchanged.
  EXPECT_EQ(c.account_email, "e19");
  EXPECT_EQ(c.account_provider, "p19");
  EXPECT_EQ(c.account_platform_suffix, " ab");
}

}  // namespace
