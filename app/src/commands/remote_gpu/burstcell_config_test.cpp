// Which Burstcell endpoint resolves, and the signed remote copy: two configuration bases on
// loopback serve the configuration and a signature made at test time with the test's own key.
#include "commands/remote_gpu/burstcell_config.h"

#include <chrono>
#include <gtest/gtest.h>
#include <httplib.h>

#include <string>
#include <thread>

#include "testing/commands/test_library.h"
#include "json/reader.h"
#include "platform/keychain.h"
#include "testing/shell/test_minisign.h"
#include "storage/user_config.h"

namespace {

namespace bc = commands::burstcell;
using commands::testing::put;
using commands::testing::slurp;

std::string url_of(std::string_view text) {
  auto v = json::parse(text);
  auto u = v ? bc::endpoint_url(*v) : std::nullopt;
  return u.value_or("none");
}

TEST(BurstcellConfig, EndpointUrl) {
  EXPECT_EQ(url_of(R"({"endpoints":{"us":"https://api.runpod.ai/v2/abc/openai/v1"}})"), "https://api.runpod.ai/v2/abc");
  EXPECT_EQ(url_of(R"({"endpoints":{"us":{"url":"https://x/v2/e1/openai/v1/"}}})"), "https://x/v2/e1/openai/v1");
  // Each suffix goes only where it ends the text, in order: the slashes last.
  EXPECT_EQ(url_of(R"({"endpoints":{"us":"https://x/v2/e1/openai///"}})"), "https://x/v2/e1/openai");
  EXPECT_EQ(url_of(R"({"default_region":"eu","endpoints":{"eu":"https://eu/v2/e2","us":"https://us/v2/e3"}})"), "https://eu/v2/e2");
  EXPECT_EQ(url_of(R"({"default_region":"jp","endpoints":{"us":"https://us/v2/e3"}})"), "none");
  EXPECT_EQ(url_of(R"({"default_region":7,"endpoints":{"us":"https://us/v2/e3"}})"), "https://us/v2/e3");
  EXPECT_EQ(url_of(R"({"endpoints":{"us":{"url":5}}})"), "none");
  EXPECT_EQ(url_of(R"({"endpoints":{"us":"/"}})"), "none");
  EXPECT_EQ(url_of(R"([1,2])"), "none");
}

class BurstcellFiles : public commands::testing::Library {
 protected:
  void SetUp() override {
    Library::SetUp();
    ::setenv("QUORVANE_KEYCHAIN", "memory", 1);
    (void)platform::keychain::remove("quorvane-runpod", "default");
    dir = storage::user_config::config_dir();
    for (auto* s : {&a, &b}) {
      s->server.Get("/app/burstcell-config.json", [s](const httplib::Request&, httplib::Response& r) {
        if (s->config.empty()) r.status = 404;
        r.set_content(s->config, "application/json");
      });
      s->server.Get("/app/burstcell-config.json.sig", [s](const httplib::Request&, httplib::Response& r) {
        if (s->sig.empty()) r.status = 404;
        r.set_content(s->sig, "text/plain");
      });
      // Bound and listening before the thread serves: callers may connect at once.
      s->port = s->server.bind_to_any_port("127.0.0.1");
      s->thread = std::thread([s] { s->server.listen_after_bind(); });
      // A stop() that comes before the loop runs is lost and the join would wait for ever: a quick
      // test on a loaded machine can end before the thread has started.
      while (!s->server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ::setenv("QUORVANE_BURSTCELL_CONFIG_BASE_1", ("http://127.0.0.1:" + std::to_string(a.port) + "/app").c_str(), 1);
    ::setenv("QUORVANE_BURSTCELL_CONFIG_BASE_2", ("http://127.0.0.1:" + std::to_string(b.port) + "/app").c_str(), 1);
    ::setenv("QUORVANE_BURSTCELL_CONFIG_PUBKEY", key.public_base64().c_str(), 1);
  }
  void TearDown() override {
    for (auto* s : {&a, &b}) {
      s->server.stop();
      s->thread.join();
    }
    (void)platform::keychain::remove("quorvane-runpod", "default");
    for (const char* v : {"QUORVANE_KEYCHAIN", "QUORVANE_BURSTCELL_CONFIG_BASE_1", "QUORVANE_BURSTCELL_CONFIG_BASE_2",
                          "QUORVANE_BURSTCELL_CONFIG_PUBKEY"})
      ::unsetenv(v);
    Library::TearDown();
  }
  struct Base {
    httplib::Server server;
    std::thread thread;
    int port = 0;
    std::string config, sig;
  };
  Base a, b;
  shell::test_sign::TestKey key;
  std::filesystem::path dir;
};

TEST_F(BurstcellFiles, ResolvesLayerByLayerWithTheUsersKeyOnly) {
  EXPECT_FALSE(bc::resolve_config().has_value());
  // A remote cache that carries a key of its own: the key is not taken from it.
  put(dir / "burstcell-endpoints.remote.json", R"({"endpoints":{"us":"https://remote/v2/r1"},"api_key":"shipped"})");
  EXPECT_FALSE(bc::resolve_config().has_value());
  ASSERT_TRUE(platform::keychain::set("quorvane-runpod", "default", " kc-key \n"));
  auto r = bc::resolve_config();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->url, "https://remote/v2/r1");
  EXPECT_EQ(r->api_key, "kc-key");
  // The user's file wins, with its own key or the keychain's.
  put(dir / "burstcell-endpoints.json", R"({"endpoints":{"us":"https://mine/v2/u1/openai/v1"}})");
  EXPECT_EQ(bc::resolve_config()->url, "https://mine/v2/u1");
  EXPECT_EQ(bc::resolve_config()->api_key, "kc-key");
  put(dir / "burstcell-endpoints.json", R"({"endpoints":{"us":"https://mine/v2/u1"},"api_key":" own "})");
  EXPECT_EQ(bc::resolve_config()->api_key, "own");
  // A user file without a usable URL: the next layer, with the user's key still.
  put(dir / "burstcell-endpoints.json", R"({"default_region":"jp","endpoints":{"us":"https://mine/v2/u1"},"api_key":"own"})");
  EXPECT_EQ(bc::resolve_config()->url, "https://remote/v2/r1");
  EXPECT_EQ(bc::resolve_config()->api_key, "own");
}

TEST_F(BurstcellFiles, RemoteCopyInstalledOnlyWhenItsSignatureVerifies) {
  const std::string good = R"({"endpoints":{"us":"https://signed/v2/s1"}})";
  const auto cache = dir / "burstcell-endpoints.remote.json";
  put(cache, R"({"endpoints":{"us":"https://old/v2/o1"}})");

  // Both bases down or empty: false, the old cache kept.
  EXPECT_EQ(call("refresh_burstcell_remote_config").json, "false");
  EXPECT_EQ(slurp(cache), R"({"endpoints":{"us":"https://old/v2/o1"}})");

  // The first base's signature is of other bytes, a legacy one, or garbage; the second's is good.
  a.config = good;
  a.sig = key.signature_base64(R"({"endpoints":{"us":"https://evil/v2/x"}})");
  b.config = good;
  b.sig = key.signature_base64(good, {.prehashed = false});
  EXPECT_EQ(call("refresh_burstcell_remote_config").json, "false");
  b.sig = "@@@";
  EXPECT_EQ(call("refresh_burstcell_remote_config").json, "false");
  EXPECT_EQ(slurp(cache), R"({"endpoints":{"us":"https://old/v2/o1"}})");

  // Verified but no URL for its region: passed over.
  const std::string no_url = R"({"default_region":"eu","endpoints":{"us":"https://signed/v2/s1"}})";
  b.config = no_url;
  b.sig = key.signature_base64(no_url);
  EXPECT_EQ(call("refresh_burstcell_remote_config").json, "false");

  b.config = good;
  b.sig = key.signature_base64(good);
  EXPECT_EQ(call("refresh_burstcell_remote_config").json, "true");
  EXPECT_EQ(slurp(cache), good);

  // Another key's signature is refused.
  shell::test_sign::TestKey other;
  const std::string next = R"({"endpoints":{"us":"https://next/v2/n1"}})";
  a.config = b.config = next;
  a.sig = b.sig = other.signature_base64(next);
  EXPECT_EQ(call("refresh_burstcell_remote_config").json, "false");
  EXPECT_EQ(slurp(cache), good);
  // No temporary file is left beside it.
  for (const auto& e : std::filesystem::directory_iterator(dir))
    EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
}

}  // namespace
