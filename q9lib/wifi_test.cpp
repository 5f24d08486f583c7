/*
 * Drives the Wi-Fi side path against a WifiEndpoint on loopback, so probes and uploads cross real
 * sockets without a device. The endpoint's mode picks how it treats a connection, and the tests
 * read back the query fields, body and request heads it recorded. Socket cases run on the real
 * clock with the limits from fast(), while the deadline case steps a FakeClock on the test thread
 * as the wait runs on another. The remaining cases cover URL encoding, the environment settings
 * and joining through the in-memory Wi-Fi layer.
 */
#include "q9lib/wifi.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include "q9lib/names.h"
#include "q9lib/testing/wifi_endpoint.h"
#include "runtime/clock.h"

namespace {

using namespace std::chrono_literals;
using q9lib::testing::WifiEndpoint;
using Mode = WifiEndpoint::Mode;

// Short limits so failures come quickly; the device's own values are checked below.
q9lib::Timing fast() {
  // endpoint_limit keeps its 30 s default, because the waits below pass their own limit as an
  // argument.
  q9lib::Timing t;
  t.probe_connect = t.probe_write = 500ms;
  t.endpoint_retry = 10ms;
  t.upload_connect = t.upload_read = t.upload_write = 2s;
  t.after_reset = 5ms;
  return t;
}

const std::vector<platform::wifi::Subnet> kLoopback = {{"127.0.0.1", 8}};

std::uint16_t closed_port() {
  // The address leaves the port at 0, so bind lets the kernel pick a free one and getsockname
  // reads it back. The socket never listens, which is why a later connect is refused.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);  // nothing listens there now
  return ntohs(a.sin_port);
}

std::vector<std::uint8_t> body_of(std::string_view s) { return {s.begin(), s.end()}; }

// The sum is computed over the same bytes that are sent, so the endpoint's check passes. A case
// that needs a wrong sum calls wifi_upload directly.
std::expected<std::uint64_t, std::string> upload(WifiEndpoint& ep, std::string_view body, std::string_view name = "rec-a.opus") {
  const auto b = body_of(body);
  return q9lib::wifi_upload("127.0.0.1", ep.port(), "wifi-1", name, b, q9lib::fnv1a(b), runtime::real_clock(), fast());
}

TEST(WifiTiming, ProductionValuesAreTheDevices) {
  // fast() overrides nearly all of these, so a changed default would go unnoticed by the other
  // cases.
  const q9lib::Timing t;
  EXPECT_EQ(t.probe_connect, 2s);
  EXPECT_EQ(t.probe_write, 2s);
  EXPECT_EQ(t.endpoint_limit, 30s);
  EXPECT_EQ(t.endpoint_retry, 500ms);
  EXPECT_EQ(t.upload_connect, 10s);
  EXPECT_EQ(t.upload_read, 30s);
  EXPECT_EQ(t.upload_write, 30s);
  EXPECT_EQ(t.after_reset, 1800ms);
}

TEST(WifiProbe, ReachableRefusedAndSilent) {
  WifiEndpoint ep;
  const auto addr = q9lib::SocketAddress::parse("127.0.0.1", ep.port()).value();
  ASSERT_TRUE(q9lib::probe_http(addr, "127.0.0.1", fast()));
  ep.set_mode(Mode::Stall);  // accepts and never answers: still reachable
  EXPECT_TRUE(q9lib::probe_http(addr, "127.0.0.1", fast()));
  const auto refused = q9lib::probe_http(q9lib::SocketAddress::parse("127.0.0.1", closed_port()).value(), "h", fast());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("connect: ")) << refused.error();
}

TEST(WifiEndpointWait, NumericAddressOnTheJoinedNetworkOnly) {
  WifiEndpoint ep;
  auto& clock = runtime::real_clock();
  EXPECT_TRUE(q9lib::wait_for_wifi_endpoint("127.0.0.1", ep.port(), 1s, kLoopback, clock, fast()));
  EXPECT_GE(ep.pings(), 0u);
  // "localhost" and the short form "127.1" could both lead to the running endpoint, so their
  // refusal shows that neither name lookup nor abbreviated addresses are accepted.
  for (const char* host : {"q9.local", "localhost", "127.1", ""}) {
    auto r = q9lib::wait_for_wifi_endpoint(host, ep.port(), 1s, kLoopback, clock, fast());
    ASSERT_FALSE(r) << host;
    EXPECT_TRUE(r.error().starts_with("wifi endpoint: ")) << r.error();
  }
  // The device's default address is not on the network the fake joined: refused before any probe.
  auto far = q9lib::wait_for_wifi_endpoint("192.168.4.1", 80, 1s, kLoopback, clock, fast());
  ASSERT_FALSE(far);
  EXPECT_TRUE(far.error().starts_with("wifi endpoint: 192.168.4.1 is not on the joined")) << far.error();
  // The bracketed address passes both the numeric check and the ::1/128 check, so the error comes
  // from the probe. With a limit of 0 s that single probe settles the result.
  EXPECT_TRUE(q9lib::wait_for_wifi_endpoint("[::1]", ep.port(), 0s, {{"::1", 128}}, clock, fast()).error().starts_with(
      "Q9 Wi-Fi endpoint unavailable: connect: "));  // the endpoint listens on IPv4 only
}

TEST(WifiEndpointWait, GivesUpAtTheDeadlineWithTheLastProbeError) {
  const auto port = closed_port();
  runtime::FakeClock clock;
  std::expected<void, std::string> result;
  // The waiter thread writes result, so the test reads it only after join.
  std::jthread waiter([&] { result = q9lib::wait_for_wifi_endpoint("127.0.0.1", port, 2s, kLoopback, clock, fast()); });
  for (int round = 0; round < 3; ++round) {  // three sleeps of 700 ms pass the 2 s deadline
    // Waiting for the sleeper first makes sure each advance wakes a wait already under way. The
    // clock goes to 700, 1400 and then 2100 ms; only the last is past 2000, so the waiter probes
    // again after the first two.
    ASSERT_TRUE(clock.wait_for_sleepers(1, 10s));
    clock.advance(700ms);
  }
  waiter.join();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("Q9 Wi-Fi endpoint unavailable: connect: ")) << result.error();
  // A limit of 0 still makes one probe.
  runtime::FakeClock zero;
  // Nothing advances this clock, so a wait that went to sleep before giving up would not return.
  EXPECT_FALSE(q9lib::wait_for_wifi_endpoint("127.0.0.1", port, 0s, kLoopback, zero, fast()));
}

TEST(WifiUpload, TheEndpointReceivesTheQueryAndBody) {
  WifiEndpoint ep;
  // At the default chunk size of 16384, 70000 bytes take four full chunks and one of 4464. The
  // pattern i * 7, cut to a byte, runs through all 256 values, so zeros and line breaks must pass
  // unchanged.
  std::string body(70000, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7);
  auto r = upload(ep, body, "Team Sync é.opus");
  ASSERT_TRUE(r) << r.error();
  EXPECT_GE(*r, 1u);
  ASSERT_EQ(ep.uploads().size(), 1u);
  const auto got = ep.uploads()[0];
  EXPECT_EQ(got.id, "wifi-1");
  EXPECT_EQ(got.name, "Team Sync é.opus");
  EXPECT_EQ(got.body, body);
  // A space must become %20 and the two UTF-8 bytes of the accented letter one escape each.
  EXPECT_NE(ep.heads()[0].find("PUT /put?id=wifi-1&name=Team%20Sync%20%C3%A9.opus&size=70000&sum="), std::string::npos);
  EXPECT_NE(ep.heads()[0].find("Content-Length: 70000\r\nConnection: close"), std::string::npos);
  // An empty body is sent as such.
  ASSERT_TRUE(upload(ep, ""));
  EXPECT_EQ(ep.uploads().back().size, 0u);
}

TEST(WifiUpload, ReplyRules) {
  WifiEndpoint ep;
  // Status and body must both agree: 200 with "ok":false fails, and so does 500 with "ok":true. A
  // 2xx head with no body is enough, and so is a connection that ends without a reply.
  const struct {
    Mode mode;
    std::string reply;
    bool ok;
  } cases[] = {
      {Mode::Custom, "HTTP/1.1 200 OK\r\n\r\n{\"ok\":false,\"error\":\"disk\"}", false},
      {Mode::Custom, "HTTP/1.1 500 Internal Server Error\r\n\r\n{\"ok\":true}", false},  // only 2xx succeeds
      {Mode::Custom, "HTTP/1.1 404 Not Found\r\n\r\nnope", false},
      {Mode::Custom, "\"ok\":false", false},
      {Mode::Custom, "{\"ok\":true}", false},  // no status line
      {Mode::Custom, "HTTP/1.0 200 OK\r\n\r\n", true},
      {Mode::Custom, "HTTP/1.1 204 No Content\r\n\r\n", true},
      {Mode::Custom, "HTTP/1.1 200 OK\r\n\r\n" + std::string(300000, 'z'), true},  // oversized: cut off, judged by its head
      {Mode::Silent, "", true},  // the BLE end-of-upload acknowledgement is the real check
      {Mode::Reset, "", true},
  };
  for (const auto& c : cases) {
    ep.set_mode(c.mode, c.reply);
    auto r = upload(ep, "abc");
    EXPECT_EQ(r.has_value(), c.ok) << c.reply.substr(0, 40) << " -> " << (r ? "ok" : r.error());
    if (!r && c.mode == Mode::Custom) {
      // The error quotes the whole reply, status line included.
      EXPECT_EQ(r.error(), "wifi upload rejected: " + c.reply);
    }
  }
  ep.set_mode(Mode::Serve);
  // The sum of "abc" is not 1, so the upload must fail and its error must name the mismatch.
  auto bad = q9lib::wifi_upload("127.0.0.1", ep.port(), "wifi-1", "a.opus", body_of("abc"), 1, runtime::real_clock(), fast());
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().find("sum mismatch"), std::string::npos);
}

TEST(WifiUpload, ConnectionAndReadFailures) {
  auto refused = q9lib::wifi_upload("127.0.0.1", closed_port(), "i", "a.opus", {}, 0, runtime::real_clock(), fast());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("wifi connect: ")) << refused.error();
  // A host that is not numeric fails under "wifi endpoint: " and not "wifi connect: ", which tells
  // the two causes apart.
  EXPECT_TRUE(q9lib::wifi_upload("host", 1, "i", "a.opus", {}, 0, runtime::real_clock(), fast()).error().starts_with("wifi endpoint: "));
  WifiEndpoint ep;
  ep.set_mode(Mode::Stall);
  auto t = fast();
  // Stall accepts and never answers, so the read limit decides how long this takes. Running into
  // it is an error, unlike the Silent and Reset endings above, which count as success.
  t.upload_read = 100ms;
  auto stalled = q9lib::wifi_upload("127.0.0.1", ep.port(), "i", "a.opus", body_of("abc"), 0, runtime::real_clock(), t);
  ASSERT_FALSE(stalled);
  EXPECT_TRUE(stalled.error().starts_with("wifi response: ")) << stalled.error();
}

TEST(WifiText, UrlEncode) {
  EXPECT_EQ(q9lib::url_encode("a b/c"), "a%20b%2Fc");
  EXPECT_EQ(q9lib::url_encode("\xc3\xa9"), "%C3%A9");
  EXPECT_EQ(q9lib::url_encode("x_1-2.opus~"), "x_1-2.opus~");
  // Left as they are, these characters would split or change the query string.
  EXPECT_EQ(q9lib::url_encode("&=?%+"), "%26%3D%3F%25%2B");
}

TEST(WifiSettings, ChunkSizeAndPositiveNumbers) {
  // "0" is a valid number and is raised to the minimum of 4096, while text that does not parse
  // falls back to 16384. The twenty nines exceed 64 bits and count as invalid, not as a large
  // value to clamp.
  const struct {
    const char* value;
    std::size_t chunk;
  } cases[] = {{nullptr, 16384}, {"100", 4096}, {"0", 4096}, {"1000000", 262144}, {"+8192", 8192},
               {"-1", 16384}, {"abc", 16384}, {"", 16384}, {"+", 16384}, {" 8192", 16384},
               {"99999999999999999999", 16384}, {"\xff", 16384}};
  for (const auto& c : cases) {
    if (c.value) setenv("Q9_WIFI_CHUNK_BYTES", c.value, 1);
    else unsetenv("Q9_WIFI_CHUNK_BYTES");
    EXPECT_EQ(q9lib::wifi_write_chunk_bytes(), c.chunk) << (c.value ? c.value : "(unset)");
  }
  unsetenv("Q9_WIFI_CHUNK_BYTES");
  setenv("Q9_TEST_USIZE", "0", 1);
  // Zero is not positive, so env_usize gives the fallback here, where the chunk setting above
  // clamps it.
  EXPECT_EQ(q9lib::env_usize("Q9_TEST_USIZE", 32768), 32768u);
  setenv("Q9_TEST_USIZE", "+7", 1);
  EXPECT_EQ(q9lib::env_usize("Q9_TEST_USIZE", 32768), 7u);
  setenv("Q9_TEST_USIZE", "1000000000", 1);
  EXPECT_EQ(q9lib::env_usize("Q9_TEST_USIZE", 1), 1000000000u);  // no clamping
  unsetenv("Q9_TEST_USIZE");
  EXPECT_EQ(q9lib::env_usize("Q9_TEST_USIZE", 5), 5u);
}

TEST(WifiNetwork, JoinGoesThroughTheWifiLayer) {
  platform::wifi::memory::Wifi wifi;
  EXPECT_EQ(q9lib::wifi_device(wifi).value(), "wlan0");
  EXPECT_FALSE(q9lib::current_wifi_ssid(wifi, "wlan0"));
  ASSERT_TRUE(q9lib::join_wifi(wifi, "wlan0", "Q9DEMO-AP", std::string("s3cret")));
  ASSERT_TRUE(q9lib::join_wifi(wifi, "wlan0", "Open", std::nullopt));
  EXPECT_EQ(q9lib::current_wifi_ssid(wifi, "wlan0").value(), "Open");
  ASSERT_EQ(wifi.joins().size(), 2u);
  EXPECT_EQ(wifi.joins()[0].password, "s3cret");
  // An absent password reaches the Wi-Fi layer as an empty string.
  EXPECT_EQ(wifi.joins()[1].password, "");
}

}  // namespace
