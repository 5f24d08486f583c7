// The connection test through the command table: the processing stand-in calls loopback fakes of
// the providers, each checking the key in its own header, with the keys in a real Secret Service
// (a private session bus with gnome-keyring, unlocked by the test).
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "testing/commands/test_library.h"
#include "json/reader.h"
#include "testing/platform/test_keyring.h"
#include "proc/proc.h"

namespace {

namespace fsys = std::filesystem;
using commands::testing::put;
using commands::testing::slurp;

constexpr const char* kKey = "sk-live-7f3a91c2e0";

// One fake server for every provider's wire format, counting calls and keeping what it saw.
class Providers {
 public:
  Providers() {
    auto check = [this](const httplib::Request& req, httplib::Response& res, const std::string& header,
                        const std::string& want, const std::string& reply) {
      ++calls;
      seen += req.method + " " + req.path + " " + header + "=" + req.get_header_value(header) + "\n";
      // The key comes in its own header and nowhere else.
      for (const auto& [name, value] : req.headers)
        if (name != header && value.find(kKey) != std::string::npos) leaked = true;
      if (req.body.find(kKey) != std::string::npos || req.target.find(kKey) != std::string::npos) leaked = true;
      if (req.get_header_value(header) != want) {
        res.status = 401;
        res.set_content(R"({"error":"bad key"})", "application/json");
        return;
      }
      res.set_content(reply, "application/json");
    };
    server.Post("/v1/chat/completions", [=](const httplib::Request& q, httplib::Response& s) {
      check(q, s, "Authorization", std::string("Bearer ") + kKey, R"({"model":"gpt-test-1","choices":[]})");
    });
    server.Post("/v1/messages", [=](const httplib::Request& q, httplib::Response& s) {
      check(q, s, "x-api-key", kKey, R"({"model":"claude-test","content":[]})");
    });
    server.Post(R"(/v1beta/models/([^/:]+):generateContent)", [=](const httplib::Request& q, httplib::Response& s) {
      check(q, s, "x-goog-api-key", kKey, R"({"modelVersion":"gemini-test","candidates":[]})");
    });
    server.Get("/health", [this](const httplib::Request& q, httplib::Response& s) {
      ++calls;
      s.set_content(health, "application/json");
      seen += "GET /health " + q.get_header_value("Authorization") + "\n";
    });
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
    // A stop() that comes before the loop runs is lost and the join would wait for ever.
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~Providers() {
    server.stop();
    thread.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port); }

  httplib::Server server;
  std::thread thread;
  int port = 0;
  std::atomic<int> calls{0};
  std::atomic<bool> leaked{false};
  std::string seen;
  std::string health = R"({"workers":{"ready":1,"idle":0}})";
};

class TestConnection : public commands::testing::Library {
 protected:
  void SetUp() override {
    Library::SetUp();
    ::setenv("QUORVANE_MORDANE_CLI", MORDANE_STANDIN, 1);
    ::setenv("QUORVANE_PROVIDER_KEY_TEST_PREFIX", "tc", 1);
    for (const char* v : {"QUORVANE_OPENAI_BASE_URL", "QUORVANE_ANTHROPIC_BASE_URL", "QUORVANE_GEMINI_BASE_URL"})
      ::setenv(v, fake.url().c_str(), 1);
  }
  void TearDown() override {
    for (const char* v : {"QUORVANE_MORDANE_CLI", "QUORVANE_PROVIDER_KEY_TEST_PREFIX", "QUORVANE_OPENAI_BASE_URL",
                          "QUORVANE_ANTHROPIC_BASE_URL", "QUORVANE_GEMINI_BASE_URL", "QUORVANE_BURSTCELL_URL",
                          "QUORVANE_TEST_CONNECTION_TIMEOUT_SECS"})
      ::unsetenv(v);
    keyring.reset();
    Library::TearDown();
  }
  // A private Secret Service for this test and the children it starts.
  void start_keyring() {
    keyring = std::make_unique<platform::testing::Keyring>(base / "keyring");
    ASSERT_TRUE(keyring->ok()) << keyring->error();
  }
  std::string test(const std::string& payload) { return call("test_connection", payload).json; }
  std::string kind_of(const std::string& payload) {
    auto v = json::parse(test(payload));
    if (!v || !v->is_object()) return "?";
    if (v->find("ok")->as_bool()) return "ok " + v->find("detectedModel")->as_string();
    return v->find("errorKind")->as_string();
  }

  Providers fake;
  std::unique_ptr<platform::testing::Keyring> keyring;
};

TEST_F(TestConnection, RefusedBeforeAnySidecarRuns) {
  EXPECT_EQ(test(R"({"engine":"BYOK_OPENAI"})"),
            R"({"ok":false,"errorKind":"unknown_engine","message":"Unknown engine: \"BYOK_OPENAI\". Expected self_hosted|byok_openai|byok_anthropic|byok_gemini|burstcell"})");
  EXPECT_EQ(kind_of(R"({"engine":"self_hosted","url":"http://user:pw@127.0.0.1:1"})"), "credentials_not_allowed");
  EXPECT_EQ(kind_of(R"({"engine":"self_hosted","url":"http://8.8.8.8/v1"})"), "insecure_url");
  EXPECT_EQ(kind_of(R"({"engine":"self_hosted","url":"ftp://x"})"), "invalid_url");
  EXPECT_EQ(fake.calls.load(), 0);
}

TEST_F(TestConnection, EachProviderInItsOwnWireFormatWithTheStoredKey) {
  start_keyring();
  if (HasFatalFailure()) return;
  // No key stored yet: told so, nothing sent.
  EXPECT_EQ(kind_of(R"({"engine":"byok_anthropic"})"), "auth");
  EXPECT_EQ(fake.calls.load(), 0);

  for (const char* p : {"openai", "anthropic", "gemini"})
    ASSERT_EQ(call("set_provider_key", std::string(R"({"provider":")") + p + R"(","key":")" + kKey + R"("})").json,
              R"("default")");
  EXPECT_EQ(kind_of(R"({"engine":"byok_openai"})"), "ok gpt-test-1");
  EXPECT_EQ(kind_of(R"({"engine":"byok_anthropic"})"), "ok claude-test");
  EXPECT_EQ(kind_of(R"({"engine":"byok_gemini","model":" gemini-x "})"), "ok gemini-test");
  EXPECT_NE(fake.seen.find("POST /v1beta/models/gemini-x:generateContent"), std::string::npos) << fake.seen;

  // A wrong key: the provider's 401 is an auth failure.
  ASSERT_EQ(call("set_provider_key", R"({"provider":"anthropic","key":"sk-wrong"})").json, R"("default")");
  EXPECT_EQ(kind_of(R"({"engine":"byok_anthropic"})"), "auth");

  // The self-hosted server on this machine, with no key of its own.
  EXPECT_EQ(kind_of(R"({"engine":"self_hosted","url":")" + fake.url() + R"("})"), "auth");  // the fake wants the key
  ASSERT_EQ(call("set_provider_key", R"({"provider":"selfhosted","key":")" + std::string(kKey) + R"("})").json,
            R"("default")");
  EXPECT_EQ(kind_of(R"({"engine":"self_hosted","url":")" + fake.url() + R"("})"), "ok gpt-test-1");

  // Burstcell: the endpoint's health and its workers.
  EXPECT_EQ(kind_of(R"({"engine":"burstcell","url":")" + fake.url() + R"("})"), "ok burstcell");
  fake.health = R"({"workers":{"ready":0,"idle":0}})";
  EXPECT_EQ(kind_of(R"({"engine":"burstcell","url":")" + fake.url() + R"("})"), "no_workers");
  fake.health = "not json";
  EXPECT_EQ(kind_of(R"({"engine":"burstcell","url":")" + fake.url() + R"("})"), "bad_response");

  EXPECT_FALSE(fake.leaked.load()) << fake.seen;
  // The key is in no file under the test's home and in no log.
  for (const auto& e : fsys::recursive_directory_iterator(home))
    if (e.is_regular_file()) { EXPECT_EQ(slurp(e.path()).find(kKey), std::string::npos) << e.path(); }
}

TEST_F(TestConnection, ReadsTheSidecarsAnswerLine) {
  // A sidecar of the test's own, printing what each case needs.
  const auto script = base / "mordane";
  put(script, "#!/bin/sh\nprintf '%s' \"$ANSWER\"\n[ -n \"$SLEEP\" ] && sleep \"$SLEEP\"\necho \"stderr text\" >&2\n");
  fsys::permissions(script, fsys::perms::owner_all);
  ::setenv("QUORVANE_MORDANE_CLI", script.c_str(), 1);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{\"ok\":true,\"detectedModel\":\"m\"}\n", R"({"ok":true,"detectedModel":"m","latencyMs":0})"},
      {"{\"ok\":true,\"latencyMs\":12}\r\nmore", R"({"ok":true,"detectedModel":"","latencyMs":12})"},
      {"{\"ok\":true,\"latencyMs\":-3}", R"({"ok":true,"detectedModel":"","latencyMs":0})"},
      {"{\"ok\":false}", R"({"ok":false,"errorKind":"unknown","message":"Unknown error"})"},
      {"{\"ok\":\"yes\",\"errorKind\":\"auth\",\"message\":\"no\"}", R"({"ok":false,"errorKind":"auth","message":"no"})"},
      {"  \n{\"ok\":true}\n", R"({"ok":false,"errorKind":"network","message":"mordane test-connection produced no output. stderr: stderr text\n"})"},
  };
  for (const auto& [answer, want] : cases) {
    ::setenv("ANSWER", answer.c_str(), 1);
    EXPECT_EQ(test(R"({"engine":"byok_openai"})"), want) << answer;
  }
  ::setenv("ANSWER", "garbage", 1);
  EXPECT_TRUE(test(R"({"engine":"byok_openai"})").starts_with(R"({"ok":false,"errorKind":"network","message":"Failed to parse mordane output ()"));
  // A sidecar that never answers meets the time limit.
  ::setenv("ANSWER", "", 1);
  ::setenv("SLEEP", "30", 1);
  ::setenv("QUORVANE_TEST_CONNECTION_TIMEOUT_SECS", "1", 1);
  EXPECT_EQ(kind_of(R"({"engine":"burstcell"})"), "network");
  for (const char* v : {"ANSWER", "SLEEP"}) ::unsetenv(v);
}

}  // namespace
