/*
 * Checks the proxy lookup from text parsing up to the final transfer arguments. The first three
 * tests pass listings and settings text straight to the parser and renderer. The last two install
 * a desktop source with set_proxy_source and let a real loopback listener decide whether that
 * proxy is reachable. The source and the environment are shared by the whole process, so both of
 * those tests hold a CleanEnv, which clears the variables first and restores them and the source
 * when it goes out of scope.
 */
#include "net/proxy.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "net/test_proxy.h"
#include "proc/proc.h"

namespace {

namespace np = net::proxy;
using net::proxy::testing::CleanEnv;
using net::proxy::testing::Listener;
using net::proxy::testing::listing;

TEST(SystemProxy, ValueLookup) {
  // HTTPSProxyX begins with the wanted key, so a prefix match would wrongly return its value. The
  // next line adds blanks and a carriage return to strip, and the last repeats the key.
  const std::string text = "  HTTPSProxyX : wrong\n  HTTPSProxy  :  proxy.example  \r\nHTTPSProxy : second\n";
  EXPECT_EQ(np::scutil_value(text, "HTTPSProxy"), "proxy.example");
  EXPECT_EQ(np::scutil_value(text, "HTTPProxy"), std::nullopt);
  // A key present with nothing after the colon gives an empty string, which differs from the
  // nullopt of an absent key.
  EXPECT_EQ(np::scutil_value("HTTPSEnable : \n", "HTTPSEnable"), "");
}

TEST(SystemProxy, Parsing) {
  // 70000 does not fit in 16 bits, so that HTTPS entry falls through to HTTP. "+8080" is read as
  // 8080, but "80a" is rejected whole. "true" does not enable an entry, or that row would give
  // secure.example.
  struct Case {
    std::string text;
    std::optional<np::ProxyEndpoint> want;
  } cases[] = {
      {listing("1", "secure.example", "3129", "1", "plain.example", "3128"), np::ProxyEndpoint{"secure.example", 3129}},
      {listing("1", "secure.example", "70000", "1", "plain.example", "3128"), np::ProxyEndpoint{"plain.example", 3128}},
      {listing("1", "secure.example", "+8080", "0", "", ""), np::ProxyEndpoint{"secure.example", 8080}},
      {listing("1", "secure.example", "80a", "0", "plain.example", "3128"), std::nullopt},
      {listing("0", "secure.example", "3129", "0", "plain.example", "3128"), std::nullopt},
      {listing("1", "", "3129", "0", "", ""), std::nullopt},
      {listing("true", "secure.example", "3129", "1", "plain.example", "-1"), std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(np::parse_scutil_proxy(c.text), c.want) << c.text;
  EXPECT_EQ(np::ProxyEndpoint("secure.example", 3129).url(), "http://secure.example:3129");
}

TEST(SystemProxy, GnomeSettingsRenderIntoTheListing) {
  // gsettings prints strings as GVariant text; "manual" enables both entries.
  auto text = np::render_gnome_proxy("'manual'\n", "'secure.example'\n", "3129\n", "'plain.example'\n", "3128\n");
  EXPECT_EQ(np::parse_scutil_proxy(text), (np::ProxyEndpoint{"secure.example", 3129}));
  // The quoted empty string leaves the HTTPS entry without a host, so HTTP is taken although
  // "manual" enables both.
  text = np::render_gnome_proxy("'manual'", "''", "0", "'plain.example'", "3128");
  EXPECT_EQ(np::parse_scutil_proxy(text), (np::ProxyEndpoint{"plain.example", 3128}));
  EXPECT_EQ(np::parse_scutil_proxy(np::render_gnome_proxy("'none'", "'s.example'", "1", "'p.example'", "2")),
            std::nullopt);
  // A host that would smuggle a second line is no host.
  text = np::render_gnome_proxy("'manual'", "'evil\\nHTTPSPort : 1'", "9", "''", "0");
  EXPECT_EQ(np::parse_scutil_proxy(text), std::nullopt);
}

TEST(SystemProxy, EnvironmentWinsAndEmptyDoesNotCount) {
  CleanEnv env;
  Listener proxy;
  // The lambda reads the listener by reference, so the source is usable only while the listener
  // lives.
  np::set_proxy_source([&] { return listing("1", "127.0.0.1", std::to_string(proxy.port), "0", "", ""); });
  ::setenv("https_proxy", "", 1);
  EXPECT_FALSE(np::proxy_env_set());
  EXPECT_EQ(np::download_proxy_args("https://models.example/m.bin"),
            (std::vector<std::string>{"-x", "http://127.0.0.1:" + std::to_string(proxy.port)}));
  EXPECT_EQ(np::system_proxy_url_cmd(), "http://127.0.0.1:" + std::to_string(proxy.port));
  ::setenv("ALL_PROXY", "http://env.example:1", 1);
  EXPECT_TRUE(np::proxy_env_set());
  EXPECT_EQ(np::download_proxy_args("https://models.example/m.bin"),
            (std::vector<std::string>{"-x", "http://env.example:1"}));
  // The listener still accepts connections, so this nullopt comes from the environment check.
  EXPECT_EQ(np::system_proxy_url_cmd(), std::nullopt);
  // The app's child-environment additions count like the process's own.
  ::unsetenv("ALL_PROXY");
  proc::set_child_env("HTTP_PROXY", "http://added.example:2");
  EXPECT_TRUE(np::proxy_env_set());
  // Must be undone by hand: CleanEnv restores only the process's own variables, not these
  // additions.
  proc::unset_child_env("HTTP_PROXY");
  EXPECT_FALSE(np::proxy_env_set());
}

TEST(SystemProxy, UnreachableOrMissingMeansDirect) {
  CleanEnv env;
  Listener proxy;
  const std::uint16_t port = proxy.port;
  EXPECT_TRUE(np::proxy_reachable("127.0.0.1", port));
  EXPECT_TRUE(np::proxy_reachable("localhost", port));
  proxy.close();
  EXPECT_FALSE(np::proxy_reachable("127.0.0.1", port));
  // The .invalid domain is reserved and never resolves, so this covers failed name resolution.
  EXPECT_FALSE(np::proxy_reachable("no-such-host.invalid", port));
  np::set_proxy_source([&] { return listing("1", "127.0.0.1", std::to_string(port), "0", "", ""); });
  EXPECT_EQ(np::download_proxy_args("https://models.example/m.bin"), std::vector<std::string>{});
  EXPECT_EQ(np::system_proxy_url_cmd(), std::nullopt);
  np::set_proxy_source([] { return std::nullopt; });  // no desktop settings at all
  EXPECT_EQ(np::download_proxy_args("https://models.example/m.bin"), std::vector<std::string>{});
  // Loopback downloads never take the system proxy.
  Listener live;
  np::set_proxy_source([&] { return listing("1", "127.0.0.1", std::to_string(live.port), "0", "", ""); });
  // This source names a live listener, so the empty result comes from the URL's loopback host.
  EXPECT_EQ(np::download_proxy_args("http://127.0.0.1:9/m.bin"), std::vector<std::string>{});
}

}  // namespace
