// The bridge against hostile and careless clients: raw sockets on 127.0.0.1, each fault beside a
// normal authorised call that must still be answered.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "shell/bridge.h"
#include "testing/shell/test_app.h"

using namespace shell;
using namespace std::chrono_literals;

namespace {

// Resident memory of this process (the bridge runs in it), in KiB.
long rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return -1;
}

class Conn {
 public:
  explicit Conn(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Conn() {
    if (fd_ >= 0) ::close(fd_);
  }
  Conn(const Conn&) = delete;
  Conn(Conn&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }

  bool ok() const { return fd_ >= 0; }
  // False once the bridge has closed the connection.
  bool send(std::string_view s) {
    while (!s.empty()) {
      ssize_t n = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      s.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  void close_now() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Nothing more comes from this side (a half-close); the answer can still arrive.
  void shut_write() { ::shutdown(fd_, SHUT_WR); }
  // Everything that arrives until the bridge closes or `limit` passes.
  std::string read_all(std::chrono::milliseconds limit = 10s) { return read_until({}, limit); }
  // Reads until `wanted` (when given) has arrived, the bridge closes, or `limit` passes.
  std::string read_until(std::string_view wanted, std::chrono::milliseconds limit = 10s) {
    std::string out;
    auto end = std::chrono::steady_clock::now() + limit;
    while ((wanted.empty() || out.find(wanted) == std::string::npos) && std::chrono::steady_clock::now() < end) {
      if (!wait_readable(end)) break;
      char buf[65536];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        closed_ = true;
        break;
      }
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }
  // True when the bridge closes the connection within `limit`.
  bool closed_within(std::chrono::milliseconds limit) {
    read_all(limit);
    return closed_;
  }

 private:
  bool wait_readable(std::chrono::steady_clock::time_point end) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(std::max<long>(0, left.count()))) > 0;
  }
  int fd_ = -1;
  bool closed_ = false;
};

int status_of(const std::string& response) {
  int status = 0;
  std::sscanf(response.c_str(), "HTTP/1.1 %d", &status);
  return status;
}

class BridgeFaultTest : public ::testing::Test {
 protected:
  void start(bridge::Options o = {}) {
    o.config_dir = dir.path / "config";
    auto b = bridge::Bridge::start(t.app->handle(), std::move(o));
    ASSERT_TRUE(b.has_value()) << b.error();
    bridge = std::move(*b);
  }

  std::string head(std::string_view method, std::string_view target, std::string_view extra = "") const {
    return fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: Bearer {}\r\n{}", method, target,
                       bridge->port(), bridge->token(), extra);
  }
  std::string call(std::string_view command, std::string_view body) const {
    return head("POST", fmt::format("/invoke/{}", command), fmt::format("Content-Length: {}\r\n\r\n", body.size())) +
           std::string(body);
  }

  // An authorised call on a fresh connection, answered before long.
  void expect_normal_call_answered() {
    Conn c(bridge->port());
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(c.send(call("get_meeting", R"({"id":"ok"})")));
    std::string r = c.read_until(R"({"id":"ok"})", 20s);
    EXPECT_EQ(status_of(r), 200) << r;
    EXPECT_NE(r.find(R"({"id":"ok"})"), std::string::npos) << r;
  }

  TempDir dir;
  TestApp t;
  std::unique_ptr<bridge::Bridge> bridge;
};

TEST_F(BridgeFaultTest, LinesAndHeadsThatNeverEndAreRefusedWithoutBuffering) {
  start();
  struct Case {
    const char* what;
    std::string start;
    int status;
  };
  const std::vector<Case> cases = {
      {"request line", "GET /" + std::string(20000, 'a'), 414},
      {"header line", fmt::format("GET /events HTTP/1.1\r\nX-Long: {}", std::string(20000, 'b')), 431},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Conn conn(bridge->port());
    conn.send(c.start);
    std::string r = conn.read_all(5s);
    EXPECT_EQ(status_of(r), c.status) << r;
    EXPECT_NE(r.find("Content-Security-Policy: default-src 'none'"), std::string::npos) << r;
  }
  {
    // Many short headers that add up past the head's limit.
    Conn conn(bridge->port());
    std::string many = "GET /events HTTP/1.1\r\n";
    for (int i = 0; many.size() < bridge::kHeadersLimit + 4096; ++i) many += fmt::format("X-H{}: {}\r\n", i, std::string(100, 'c'));
    conn.send(many);
    std::string r = conn.read_all(5s);
    EXPECT_EQ(status_of(r), 431) << r;
  }
  // Four floods of 64 MiB each: the bridge closes them long before, and memory stays put.
  const long before = rss_kib();
  const std::string block(1 << 20, 'x');
  for (int k = 0; k < 4; ++k) {
    Conn conn(bridge->port());
    conn.send(k % 2 == 0 ? "GET /" : "GET / HTTP/1.1\r\nX-Flood: ");
    std::size_t sent = 0;
    while (sent < (std::size_t{64} << 20) && conn.send(block)) sent += block.size();
    EXPECT_LT(sent, std::size_t{64} << 20) << "the bridge kept reading flood " << k;
  }
  EXPECT_LT(rss_kib() - before, 100 * 1024);
  expect_normal_call_answered();
}

TEST_F(BridgeFaultTest, SlowSendersAndIdleConnectionsLeaveNormalCallsPrompt) {
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  if (lim.rlim_cur < 4096 && lim.rlim_max >= 4096) {
    lim.rlim_cur = 4096;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
  start(bridge::Options{.config_dir = {}, .header_timeout = 700ms});
  std::vector<Conn> idle;
  for (int i = 0; i < 500; ++i) idle.emplace_back(bridge->port());
  std::vector<Conn> slow;
  for (int i = 0; i < 40; ++i) {
    slow.emplace_back(bridge->port());
    slow.back().send("G");
  }
  // A byte now and then from each slow sender while the normal call goes through.
  for (int round = 0; round < 3; ++round) {
    for (auto& c : slow) c.send("E");
    expect_normal_call_answered();
  }
  // The whole head has a deadline: however slowly bytes keep coming, the sender is cut off.
  EXPECT_TRUE(slow.front().closed_within(10s));
  EXPECT_EQ(t.state->runs.load(), 3);
}

TEST_F(BridgeFaultTest, IdleKeepAliveConnectionsCloseAndTheCapClosesTheOldestIdle) {
  start(bridge::Options{.config_dir = {}, .idle_timeout = 500ms, .max_connections = 4});
  {
    Conn c(bridge->port());
    ASSERT_TRUE(c.send(call("get_meeting", R"({"id":"a"})")));
    EXPECT_EQ(status_of(c.read_until(R"({"id":"a"})")), 200);
    EXPECT_TRUE(c.closed_within(10s));  // kept alive, then idle past its timeout
  }
  std::vector<Conn> idle;
  for (int i = 0; i < 4; ++i) {
    idle.emplace_back(bridge->port());
    std::this_thread::sleep_for(10ms);  // distinct ages
  }
  expect_normal_call_answered();  // a fifth connection: the oldest idle one makes room
  EXPECT_TRUE(idle.front().closed_within(5s));
}

TEST_F(BridgeFaultTest, OversizedBodiesAreRefusedAsSoonAsTheyPassTheLimit) {
  start(bridge::Options{.config_dir = {}, .body_limit = 1 << 20});
  // Refused on the head alone, however large the length: no body is sent.
  for (const char* length : {"1000000000", "4611686018427387904", "99999999999999999999999999"}) {
    Conn c(bridge->port());
    c.send(head("POST", "/invoke/lists", fmt::format("Content-Length: {}\r\n\r\n", length)));
    std::string r = c.read_all(5s);
    EXPECT_EQ(status_of(r), 413) << length << ": " << r;
  }
  {
    // A chunked body is counted as it arrives; 400 MiB are never read.
    const long before = rss_kib();
    Conn c(bridge->port());
    c.send(head("POST", "/invoke/lists", "Transfer-Encoding: chunked\r\n\r\n"));
    const std::string chunk = fmt::format("{:x}\r\n{}\r\n", 1 << 16, std::string(1 << 16, '['));
    std::size_t sent = 0;
    while (sent < (std::size_t{400} << 20) && c.send(chunk)) sent += 1 << 16;
    EXPECT_LT(sent, std::size_t{400} << 20);
    EXPECT_LT(rss_kib() - before, 100 * 1024);
  }
  {
    // Under the limit, chunked is an ordinary body.
    Conn c(bridge->port());
    const std::string body = R"({"id":"chunked"})";
    c.send(head("POST", "/invoke/get_meeting", "Transfer-Encoding: chunked\r\n\r\n") +
           fmt::format("{:x}\r\n{}\r\n0\r\n\r\n", body.size(), body));
    EXPECT_EQ(status_of(c.read_until(body)), 200);
  }
  EXPECT_EQ(t.state->runs.load(), 1);
  expect_normal_call_answered();
}

// Bodies held at once are bounded across connections: while one connection holds most of the
// budget, another whose body would pass it gets 503 with Retry-After at once (sent with a length
// or chunked); once the first is answered, the same request goes through.
TEST_F(BridgeFaultTest, BodiesHeldAtOnceShareOneBudget) {
  start(bridge::Options{.config_dir = {}, .body_limit = 1 << 20, .body_budget = 1 << 20});
  const std::size_t size = 700000;
  std::string body = R"({"names":[],"bytes":[]})";
  body.resize(size, ' ');
  auto with_length = [&](std::string_view extra) {
    return head("POST", "/invoke/lists", fmt::format("Content-Length: {}\r\n{}\r\n", size, extra));
  };
  Conn first(bridge->port());
  ASSERT_TRUE(first.send(with_length("Expect: 100-continue\r\n")));
  ASSERT_NE(first.read_until("100 Continue").find("100 Continue"), std::string::npos);  // its room is taken
  {
    Conn second(bridge->port());
    second.send(with_length(""));
    const std::string r = second.read_all(10s);
    EXPECT_EQ(status_of(r), 503) << r;
    EXPECT_NE(r.find("Retry-After: 1\r\n"), std::string::npos) << r;
  }
  {
    Conn chunked(bridge->port());
    chunked.send(head("POST", "/invoke/lists", "Transfer-Encoding: chunked\r\n\r\n"));
    const std::string chunk = fmt::format("{:x}\r\n{}\r\n", 1 << 16, std::string(1 << 16, ' '));
    for (int i = 0; i < 12 && chunked.send(chunk); ++i) {
    }
    const std::string r = chunked.read_all(10s);
    EXPECT_EQ(status_of(r), 503) << r;
  }
  ASSERT_TRUE(first.send(body));
  EXPECT_EQ(status_of(first.read_until("\r\n\r\n")), 200);
  Conn again(bridge->port());
  ASSERT_TRUE(again.send(with_length("") + body));
  EXPECT_EQ(status_of(again.read_until("\r\n\r\n")), 200);
  expect_normal_call_answered();
}

TEST_F(BridgeFaultTest, MalformedRequestsAndRefusedClientsEndTheirConnection) {
  start();
  const std::string auth = fmt::format("Host: 127.0.0.1:{}\r\nAuthorization: Bearer {}\r\n", bridge->port(), bridge->token());
  const std::vector<std::string> malformed = {
      "GARBAGE\r\n\r\n", "GET\r\n\r\n", "GET / HTTP/9.9\r\n" + auth + "\r\n", "G\x01T / HTTP/1.1\r\n" + auth + "\r\n",
      "GET / HTTP/1.1\r\nNo colon here\r\n\r\n",
                                 "POST /invoke/get_meeting HTTP/1.1\r\n" + auth + "Content-Length: x\r\n\r\n",
                                 "POST /invoke/get_meeting HTTP/1.1\r\n" + auth + "Transfer-Encoding: chunked\r\n\r\nzz\r\n",
      // Framing two readers could read two ways is refused, not guessed at.
      "POST /invoke/get_meeting HTTP/1.1\r\n" + auth + "Content-Length: 11\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
      "POST /invoke/get_meeting HTTP/1.1\r\n" + auth + "Content-Length: 11\r\nContent-Length: 2\r\n\r\n{\"id\":\"a\"}",
      "POST /invoke/get_meeting HTTP/1.1\r\n" + auth + "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
      "POST /invoke/get_meeting HTTP/1.0\r\n" + auth + "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
      "POST /invoke/get_meeting HTTP/1.1\r\n" + auth + "Content-Length : 2\r\n\r\n{}",
      "POST /invoke/get_meeting HTTP/1.1\n" + auth + "Content-Length: 2\r\n\r\n{}",
      "POST /invoke/get_meeting HTTP/1.1\r\n" + auth + "X-Folded: a\r\n b\r\nContent-Length: 2\r\n\r\n{}",
      "POST /invoke/get_meeting HTTP/1.1\r\n" + auth + "Content-Length: -2\r\n\r\n{}",
      "GET /events  HTTP/1.1\r\n" + auth + "\r\n"};
  for (const std::string& bad : malformed) {
    SCOPED_TRACE(bad);
    Conn c(bridge->port());
    c.send(bad);
    std::string r = c.read_all(5s);
    EXPECT_EQ(status_of(r), 400) << r;
  }
  // Two requests without the token in one go: one answer, then the connection ends.
  Conn c(bridge->port());
  const std::string no_token = fmt::format("POST /invoke/get_meeting HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Length: 2\r\n\r\n{{}}",
                                           bridge->port());
  c.send(no_token + no_token);
  std::string r = c.read_all(5s);
  EXPECT_EQ(status_of(r), 401) << r;
  EXPECT_EQ(r.find("HTTP/1.1", 1), std::string::npos) << r;
  EXPECT_EQ(t.state->runs.load(), 0);
  expect_normal_call_answered();
}

// Requests sent back to back on one connection are answered one by one in the order sent, each
// framed by its own length; a body's bytes never start the next request, and a request of
// HTTP/1.0 (or one asking for it) is the last the connection answers.
TEST_F(BridgeFaultTest, PipelinedRequestsAreAnsweredInOrderAndFramedByTheirOwnLength) {
  start();
  Conn c(bridge->port());
  const std::string tricky = R"({"id":"GET /events HTTP/1.1\r\n\r\n"})";
  const std::string chunked = R"({"id":"ch"})";
  std::string all = call("get_meeting", R"({"id":"a"})") + call("get_meeting", tricky) +
                    head("POST", "/invoke/get_meeting", "Transfer-Encoding: chunked\r\n\r\n") +
                    fmt::format("{:x};ext=1\r\n{}\r\n0\r\nX-Trailer: t\r\n\r\n", chunked.size(), chunked) +
                    call("get_meeting", R"({"id":"b"})") +
                    fmt::format("POST /invoke/get_meeting HTTP/1.0\r\nHost: 127.0.0.1:{}\r\nAuthorization: Bearer {}\r\n"
                                "Content-Length: 10\r\n\r\n{{\"id\":\"z\"}}",
                                bridge->port(), bridge->token()) +
                    call("get_meeting", R"({"id":"never"})");
  // Sent in small pieces, so heads and bodies straddle reads.
  for (std::size_t at = 0; at < all.size(); at += 7) ASSERT_TRUE(c.send(std::string_view(all).substr(at, 7)));
  const std::string r = c.read_all(20s);
  std::vector<std::string> bodies;
  for (std::size_t at = r.find("HTTP/1.1 "); at != std::string::npos; at = r.find("HTTP/1.1 ", at + 1)) {
    EXPECT_EQ(status_of(r.substr(at)), 200) << r;
    const std::size_t end = r.find("\r\n\r\n", at);
    const std::size_t len = r.find("Content-Length: ", at);
    ASSERT_LT(len, end) << r;
    bodies.push_back(r.substr(end + 4, std::stoul(r.substr(len + 16))));
    at = end;
  }
  EXPECT_EQ(bodies, (std::vector<std::string>{R"({"id":"a"})", tricky, chunked, R"({"id":"b"})", R"({"id":"z"})"})) << r;
  // The head as clients have always had it.
  EXPECT_TRUE(r.starts_with("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                            "Content-Security-Policy: default-src 'none'; frame-ancestors 'none'; sandbox\r\n"
                            "X-Content-Type-Options: nosniff\r\nContent-Length: 10\r\n\r\n{\"id\":\"a\"}HTTP/1.1 200 OK\r\n"))
      << r;
  EXPECT_EQ(t.state->runs.load(), 5);
  EXPECT_NE(r.rfind("Connection: close\r\n"), std::string::npos) << r;
  EXPECT_TRUE(c.closed_within(5s));
}

// A client that sends its whole request and then shuts its sending side is a normal client: it is
// answered, whether the command runs on the loop, on the main thread or on the pool, and then the
// connection closes. A call still waiting when the half-close comes is not taken for a caller that
// went away.
TEST_F(BridgeFaultTest, AHalfClosedRequestIsAnsweredThenTheConnectionCloses) {
  start();
  struct Case {
    const char* command;
    const char* args;
    const char* answer;
  };
  for (const Case& c : {Case{"get_meeting", R"({"id":"half"})", R"({"id":"half"})"},
                        Case{"async_echo", R"({"id":"pool"})", R"("pool")"},
                        Case{"where_nonblocking", "{}", "false"}}) {
    SCOPED_TRACE(c.command);
    for (const bool at_once : {true, false}) {
      Conn conn(bridge->port());
      ASSERT_TRUE(conn.ok());
      // The request alone, or its head first and the body with the half-close.
      const std::string request = call(c.command, c.args);
      const std::size_t split = at_once ? request.size() : request.find("\r\n\r\n") + 4;
      ASSERT_TRUE(conn.send(request.substr(0, split)));
      if (!at_once) {
        ASSERT_TRUE(conn.send(request.substr(split)));
      }
      conn.shut_write();
      const std::string r = conn.read_all(20s);
      EXPECT_EQ(status_of(r), 200) << r;
      EXPECT_TRUE(r.ends_with(c.answer)) << r;
      EXPECT_TRUE(conn.closed_within(5s));
    }
  }
  // Calls still running when the half-close comes, on the pool and on the main thread.
  std::vector<Conn> held;
  for (const char* command : {"wait_gate", "until_caller_leaves"}) {
    held.emplace_back(bridge->port());
    ASSERT_TRUE(held.back().send(call(command, "{}")));
    held.back().shut_write();
  }
  for (Conn& h : held) EXPECT_FALSE(h.closed_within(500ms)) << "a half-close is no caller gone";
  t.state->gate.set_value();
  for (Conn& h : held) {
    const std::string r = h.read_all(20s);
    EXPECT_EQ(status_of(r), 200) << r;
    EXPECT_TRUE(r.ends_with(R"("opened")")) << r;
  }
  expect_normal_call_answered();
}

// A caller that closes its connection while its call runs on the main thread cancels the call,
// whether the call is the first on the connection, follows a call answered on the main thread or
// on the loop, or has the next request sent behind it (a half-close keeps it: the test above).
TEST_F(BridgeFaultTest, ACallerLeavingMidCommandIsNoticedWhereverItsRequestStood) {
  start();
  struct Case {
    const char* name;
    // Calls answered on the connection first: the command, its arguments, the end of its answer.
    std::vector<std::array<const char*, 3>> before;
    bool next_sent = false;
  };
  const Case cases[] = {
      {"first on its connection", {}},
      {"after a call answered on the main thread", {{"get_meeting", R"({"id":"a"})", R"({"id":"a"})"}}},
      {"after calls answered on the loop and on the pool",
       {{"where_nonblocking", "{}", "false"}, {"async_echo", R"({"id":"b"})", R"("b")"}}},
      {"with the next request already sent", {}, true},
      {"after a call, with the next request already sent", {{"get_meeting", R"({"id":"c"})", R"({"id":"c"})"}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Conn conn(bridge->port());
    ASSERT_TRUE(conn.ok());
    for (const auto& [command, args, answer] : c.before) {
      ASSERT_TRUE(conn.send(call(command, args)));
      const std::string r = conn.read_until(answer, 20s);
      ASSERT_EQ(status_of(r), 200) << command << ": " << r;
      ASSERT_TRUE(r.ends_with(answer)) << r;
    }
    const int waits = t.state->leave_waits.load(), gone = t.state->callers_gone.load();
    ASSERT_TRUE(conn.send(call("until_caller_leaves", "{}")));
    for (auto until = std::chrono::steady_clock::now() + 20s; t.state->leave_waits.load() == waits;) {
      ASSERT_LT(std::chrono::steady_clock::now(), until) << "the command never started";
      std::this_thread::sleep_for(1ms);
    }
    if (c.next_sent) {
      ASSERT_TRUE(conn.send(call("get_meeting", R"({"id":"next"})")));
    }
    conn.close_now();
    for (auto until = std::chrono::steady_clock::now() + 20s; t.state->callers_gone.load() == gone;) {
      ASSERT_LT(std::chrono::steady_clock::now(), until) << "the call outlived its caller";
      std::this_thread::sleep_for(1ms);
    }
  }
  expect_normal_call_answered();
}

// The main thread's replies wait for the end of its turn to go back together, but not behind a
// slow command of the same turn: the answer of a call queued just before one that holds the main
// thread arrives while that one still runs.
TEST_F(BridgeFaultTest, AnAnswerIsNotHeldBackByASlowCommandLaterInTheSameTurn) {
  start();
  Conn first(bridge->port()), quick(bridge->port()), slow(bridge->port());
  ASSERT_TRUE(first.send(call("until_caller_leaves", "{}")));  // holds the main thread until it leaves
  for (auto until = std::chrono::steady_clock::now() + 20s; t.state->leave_waits.load() == 0;) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "the command never started";
    std::this_thread::sleep_for(1ms);
  }
  // Both queued while the main thread is held: they make its next turn, the quick one first.
  const int runs = t.state->runs.load();
  ASSERT_TRUE(quick.send(call("get_meeting", R"({"id":"quick"})")));
  ASSERT_TRUE(slow.send(call("main_gate", "{}")));
  first.close_now();
  for (auto until = std::chrono::steady_clock::now() + 20s; t.state->gate_entered.load() == 0;) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "the slow command never started";
    std::this_thread::sleep_for(1ms);
  }
  // The two connections' requests may reach the bridge in either order; only a quick call that
  // ran before the slow one has an answer to give meanwhile.
  if (t.state->runs.load() != runs) {
    const std::string r = quick.read_until(R"({"id":"quick"})", 20s);
    EXPECT_EQ(status_of(r), 200) << r;
    EXPECT_TRUE(r.ends_with(R"({"id":"quick"})")) << "the answer waited for the slow command: " << r;
  }
  t.state->gate.set_value();
  const std::string s = slow.read_until(R"("opened")", 20s);
  EXPECT_TRUE(s.ends_with(R"("opened")")) << s;
}

TEST_F(BridgeFaultTest, ClientsThatLeaveMidBodyOrMidStreamCostNothing) {
  start();
  for (int i = 0; i < 20; ++i) {
    Conn c(bridge->port());
    c.send(head("POST", "/invoke/get_meeting", "Content-Length: 1000\r\n\r\n{\"id\":"));
  }
  for (int i = 0; i < 20; ++i) {
    Conn c(bridge->port());
    c.send(head("GET", "/events", "\r\n"));
    EXPECT_NE(c.read_until(": ready").find(": ready"), std::string::npos);
  }
  t.app->handle().emit_json("test://after", "{}");
  EXPECT_EQ(t.state->runs.load(), 0);
  expect_normal_call_answered();
  // A stream still open sees events after its neighbours left.
  Conn events(bridge->port());
  events.send(head("GET", "/events", "\r\n"));
  ASSERT_NE(events.read_until(": ready").find(": ready"), std::string::npos);
  t.app->handle().emit_json("test://seen", "{}");
  EXPECT_NE(events.read_until("event: test://seen").find("event: test://seen"), std::string::npos);
}

TEST_F(BridgeFaultTest, EveryRangeAndMethodUnderSchemeReachesTheHandlerUntouched) {
  std::string seen_range, seen_method;
  t.app->handle().register_uri_scheme("probe", [&](const AppHandle&, SchemeRequest req, SchemeResponder res) {
    seen_range = std::string(req.header("range").value_or(""));
    seen_method = req.method;
    res.respond(SchemeResponse{416, {{"Content-Type", "text/plain"}, {"Content-Range", "bytes */10"}}, "by the handler"});
  });
  start();
  for (const char* range : {"bytes=5-2", "items=0-5", "bytes=+5-+9", "bytes=0-1,3-4"}) {
    SCOPED_TRACE(range);
    Conn c(bridge->port());
    c.send(head("GET", "/scheme/probe/x", fmt::format("Range: {}\r\n\r\n", range)));
    std::string r = c.read_until("by the handler");
    EXPECT_EQ(status_of(r), 416);
    EXPECT_NE(r.find("by the handler"), std::string::npos) << r;
    EXPECT_EQ(seen_range, range);
  }
  Conn c(bridge->port());
  c.send(head("HEAD", "/scheme/probe/x", "\r\n"));
  std::string r = c.read_until("\r\n\r\n");
  EXPECT_EQ(status_of(r), 416);
  EXPECT_NE(r.find("Content-Length: 14"), std::string::npos) << r;
  EXPECT_EQ(seen_method, "HEAD");
}

// With one core for the app's threads, the bridge's loop and the main thread take turns on it
// instead of waking each other: calls from several connections, several rounds of them, each get
// their own answer in order; a command that holds the main thread still leaves the loop and the
// pool answering, its caller leaving cancels it, and the main thread serves the next call.
TEST_F(BridgeFaultTest, OnOneCoreTheLoopAndTheMainThreadTakeTurns) {
  cpu_set_t all;
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  struct Restore {
    cpu_set_t set;
    ~Restore() { ::sched_setaffinity(0, sizeof set, &set); }
  } restore{all};
  cpu_set_t one;
  CPU_ZERO(&one);
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &all)) {
      CPU_SET(c, &one);
      break;
    }
  ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
  TestApp pinned;  // its threads, and the bridge's, start on this thread's one core
  struct Stop {
    std::unique_ptr<bridge::Bridge>& b;
    ~Stop() { b.reset(); }  // before the app it serves
  } stop{bridge};
  auto started = bridge::Bridge::start(pinned.app->handle(), bridge::Options{dir.path / "one-core"});
  ASSERT_TRUE(started.has_value()) << started.error();
  bridge = std::move(*started);

  std::vector<Conn> conns;
  for (int i = 0; i < 4; ++i) conns.emplace_back(bridge->port());
  for (int round = 0; round < 5; ++round) {
    for (std::size_t i = 0; i < conns.size(); ++i)
      ASSERT_TRUE(conns[i].send(call("get_meeting", fmt::format(R"({{"id":"c{}r{}"}})", i, round))));
    for (std::size_t i = 0; i < conns.size(); ++i) {
      const std::string want = fmt::format(R"({{"id":"c{}r{}"}})", i, round);
      const std::string r = conns[i].read_until(want, 20s);
      ASSERT_EQ(status_of(r), 200) << r;
      ASSERT_TRUE(r.ends_with(want)) << r;
    }
  }
  ASSERT_TRUE(conns[0].send(call("where_sync", "{}")));
  EXPECT_TRUE(conns[0].read_until("true", 20s).ends_with("true"));

  Conn held(bridge->port());
  ASSERT_TRUE(held.send(call("until_caller_leaves", "{}")));
  for (auto until = std::chrono::steady_clock::now() + 20s; pinned.state->leave_waits.load() == 0;) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "the command never started";
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(conns[1].send(call("where_nonblocking", "{}")));
  EXPECT_TRUE(conns[1].read_until("false", 20s).ends_with("false"));
  ASSERT_TRUE(conns[2].send(call("async_echo", R"({"id":"pool"})")));
  EXPECT_TRUE(conns[2].read_until(R"("pool")", 20s).ends_with(R"("pool")"));
  held.close_now();
  for (auto until = std::chrono::steady_clock::now() + 20s; pinned.state->callers_gone.load() == 0;) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "the call outlived its caller";
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(conns[3].send(call("get_meeting", R"({"id":"after"})")));
  EXPECT_TRUE(conns[3].read_until(R"({"id":"after"})", 20s).ends_with(R"({"id":"after"})"));
}

}  // namespace
