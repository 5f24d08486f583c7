/*
 * Checks that the system proxy command answers over the bridge and through a direct call, with a
 * fake desktop listing and a real local listener.
 */
#include "commands/base/net_proxy.h"

#include <gtest/gtest.h>

#include <string>

#include "testing/commands/test_library.h"
#include "net/test_proxy.h"

namespace {

namespace np = commands::net_proxy;
using net::proxy::testing::CleanEnv;
using net::proxy::testing::Listener;
using net::proxy::testing::listing;

class SystemProxyCommand : public commands::testing::Library {};

TEST_F(SystemProxyCommand, AnswersThroughTheBridge) {
  CleanEnv env;
  Listener proxy;
  // The listing names the listener's own port, so the proxy can be reached while it is open.
  np::set_proxy_source([&] { return listing("0", "", "", "1", "127.0.0.1", std::to_string(proxy.port)); });
  auto [status, body] = bridge_call("system_proxy_url_cmd", "{}");
  EXPECT_EQ(status, 200);
  EXPECT_NE(body.find("\"http://127.0.0.1:" + std::to_string(proxy.port) + "\""), std::string::npos) << body;
  // The listing stays the same; only the closed port turns the answer into null.
  proxy.close();
  const auto reply = call("system_proxy_url_cmd");
  EXPECT_TRUE(reply.ok);
  EXPECT_EQ(reply.json, "null");
}

}  // namespace
