/*
 * Checks which URLs the loopback client accepts, how it reads different reply forms and which curl
 * codes its failures give. The exchanges run over real sockets against RawServer, whose thread
 * sends prepared bytes exactly as given, so malformed and cut-off replies can be tested too. Each
 * test builds its servers with a reply, sends a request made by post and compares outcome, body or
 * the request the server stored. A server's destructor stops and joins its thread, so a server
 * must outlive the exchanges made with it.
 */
#include "net/loopback.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "net/net.h"

namespace {

using net::loopback::parse_url;

// Chunk sizes are written in hex: the 46-byte test body less its first 5 bytes leaves 41, written
// as "29".
std::string fmt_hex(std::size_t n) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%zx", n);
  return buf;
}

// A loopback server that answers every connection with the same bytes, written in pieces of the
// given size, after reading the whole request (head and Content-Length body); with no reply it
// reads the request and then holds the connection open. It keeps the last request it read.
class RawServer {
 public:
  // Port 0 lets the kernel choose a free port, which getsockname then reads back. Listening starts
  // before the thread does, so a client may connect as soon as the constructor returns.
  explicit RawServer(std::optional<std::string> reply, std::size_t piece = 1 << 20) : reply_(std::move(reply)), piece_(piece) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 8);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~RawServer() {
    // The flag is set before the shutdown that wakes a blocked accept, so the loop cannot go round
    // again. The held connections are closed after the join, when serve can no longer add to them.
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
    for (int c : held_) ::close(c);
  }
  std::string url(const std::string& path = "/v1/chat/completions") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  // To be read once an exchange has got its reply: serve stores the request before it sends, and
  // no lock guards the string.
  std::string last_request() const { return last_; }

 private:
  void serve() {
    while (!stop_) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string req;
      char buf[4096];
      while (true) {
        // The request may arrive in several reads, so completeness is judged again after each one.
        // With "Content-Length: 7" (the number starts 16 characters in) it is whole at end + 4 + 7
        // bytes. Reading it all matters because closing a socket with unread input can reset the
        // connection and lose the reply.
        const auto end = req.find("\r\n\r\n");
        if (end != std::string::npos) {
          std::size_t want = 0;
          if (auto at = req.find("Content-Length: "); at != std::string::npos && at < end) want = std::stoul(req.substr(at + 16));
          if (req.size() >= end + 4 + want) break;
        }
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        req.append(buf, static_cast<std::size_t>(n));
      }
      last_ = req;
      if (!reply_) {
        // Left open on purpose: a close would show the client an empty reply instead of a
        // time-out.
        held_.push_back(c);
        continue;
      }
      // An empty reply skips this loop, so the client sees a close without a single byte.
      for (std::size_t at = 0; at < reply_->size(); at += piece_) {
        (void)::send(c, reply_->data() + at, std::min(piece_, reply_->size() - at), MSG_NOSIGNAL);
        // The pause makes it likely that the client receives small pieces in separate reads.
        if (piece_ < reply_->size()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      ::close(c);
    }
  }

  std::optional<std::string> reply_;
  std::size_t piece_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::vector<int> held_;
  std::string last_;
  std::thread thread_;
};

// The default body is 7 bytes long; the exchange test looks for it at the end of the stored
// request.
net::loopback::Request post(const std::string& url, std::string body = "{\"a\":1}") {
  net::loopback::Request r;
  r.url = url;
  r.headers = {{"Content-Type", "application/json"}};
  r.body = std::move(body);
  return r;
}

TEST(LoopbackUrl, TakesOnlyPlainHttpToANumericLoopbackAddress) {
  // A case without a host is a URL that must be refused.
  struct Case {
    std::string url;
    std::optional<std::string> host;
    int port = 0;
    std::string path{};
  };
  const Case cases[] = {
      {"http://127.0.0.1:8080/v1/chat/completions", "127.0.0.1", 8080, "/v1/chat/completions"},
      {"http://127.3.4.5", "127.3.4.5", 80, "/"},
      {"http://[::1]:9/x", "::1", 9, "/x"},
      {"https://127.0.0.1:8080/", std::nullopt},
      {"http://localhost:8080/", std::nullopt},
      {"http://10.0.0.1:8080/", std::nullopt},
      {"http://[::2]:8080/", std::nullopt},
      {"http://user@127.0.0.1:8080/", std::nullopt},
      {"http://127.0.0.1:8080/a?b=c", std::nullopt},
      {"http://127.0.0.1:8080/a%20b", std::nullopt},
      {"http://127.0.0.1:/x", std::nullopt},
      {"http://127.0.0.1:70000/x", std::nullopt},
      {"http://127.0.0.1:80x/", std::nullopt},
      {"http://127.1:80/", std::nullopt},
  };
  for (const auto& c : cases) {
    auto t = parse_url(c.url);
    // This must stop the test on a mismatch, since both optionals are dereferenced below.
    ASSERT_EQ(t.has_value(), c.host.has_value()) << c.url;
    if (!t) continue;
    EXPECT_EQ(t->host, *c.host) << c.url;
    EXPECT_EQ(t->port, c.port) << c.url;
    EXPECT_EQ(t->path, c.path) << c.url;
  }
}

// The reply forms a local engine may use all give the same status and body.
TEST(LoopbackExchange, ReadsLengthChunkedAndClosedBodiesAndSkipsInterimReplies) {
  // The "é" takes two bytes in UTF-8, so a length counted in characters would cut the body short.
  const std::string body = "{\"choices\":[{\"message\":{\"content\":\"héllo\"}}]}";
  // In order: a length, chunks with an extension and a trailer, a body ended by the close, an
  // interim 100 before the real reply, and bare LF line ends.
  const std::string replies[] = {
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body,
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n" + body.substr(0, 5) + "\r\n" +
          fmt_hex(body.size() - 5) + ";ext=1\r\n" + body.substr(5) + "\r\n0\r\nX-Trailer: t\r\n\r\n",
      "HTTP/1.0 200 OK\r\nConnection: close\r\n\r\n" + body,
      "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body,
      "HTTP/1.1 200 OK\nContent-Length: " + std::to_string(body.size()) + "\n\n" + body,
  };
  for (const auto& reply : replies)
    for (std::size_t piece : {std::size_t(1 << 20), std::size_t(7)}) {
      // Pieces of 7 bytes split the status line into "HTTP/1.", "1 200 O" and "K" with the line
      // end, so the reader has to carry on across any cut.
      RawServer server(reply, piece);
      auto r = net::loopback::exchange(post(server.url()));
      ASSERT_TRUE(r.outcome.ok()) << r.outcome.message << "\n" << reply;
      EXPECT_EQ(r.outcome.reply_code, 200);
      EXPECT_EQ(r.body, body) << reply;
      const std::string req = server.last_request();
      EXPECT_TRUE(req.starts_with("POST /v1/chat/completions HTTP/1.1\r\n")) << req;
      EXPECT_NE(req.find("\r\nContent-Type: application/json\r\n"), std::string::npos) << req;
      EXPECT_TRUE(req.ends_with("\r\n\r\n{\"a\":1}")) << req;
    }
}

// Failures carry the codes net::http gives for them, and an error status is a reply.
TEST(LoopbackExchange, FailuresCarryCurlsCodes) {
  int closed_port;
  {
    RawServer gone("");
    closed_port = std::stoi(gone.url().substr(17));
  }
  RawServer error500("HTTP/1.1 500 Internal Server Error\r\nContent-Length: 4\r\n\r\nboom");
  RawServer empty("");
  RawServer garbage("SSH-2.0-OpenSSH\r\n\r\n");
  RawServer truncated("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc");
  RawServer big("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + std::string(100, 'x'));
  RawServer hang(std::nullopt);
  // The head never ends. Code 56 shows that the size limit stopped it; reaching the close without
  // a whole head would give 8.
  RawServer endless_head("HTTP/1.1 200 OK\r\nX: " + std::string(200 * 1024, 'h'));
  // Announces 4294967295 bytes but sends 3. Code 23 shows that the announced size is held against
  // the 1 << 20 cap, since waiting for the data would end in 18.
  RawServer huge_chunk("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nffffffff\r\nabc");

  auto r = net::loopback::exchange(post(error500.url()));
  EXPECT_TRUE(r.outcome.ok());
  EXPECT_EQ(r.outcome.reply_code, 500);
  EXPECT_EQ(r.body, "boom");

  r = net::loopback::exchange(post("http://127.0.0.1:" + std::to_string(closed_port) + "/"));
  EXPECT_EQ(r.outcome.curl_code, 7);
  // The elapsed time differs from run to run, so only the text around it is compared.
  EXPECT_TRUE(r.outcome.message.starts_with("Failed to connect to 127.0.0.1 port " + std::to_string(closed_port) + " after "))
      << r.outcome.message;
  EXPECT_TRUE(r.outcome.message.ends_with(" ms: Couldn't connect to server")) << r.outcome.message;

  EXPECT_EQ(net::loopback::exchange(post(empty.url())).outcome.curl_code, 52);
  EXPECT_EQ(net::loopback::exchange(post(garbage.url())).outcome.curl_code, 8);
  EXPECT_EQ(net::loopback::exchange(post(truncated.url())).outcome.curl_code, 18);

  auto capped = post(big.url());
  // One byte below the 100-byte body, the smallest excess the cap must catch.
  capped.max_bytes = 99;
  r = net::loopback::exchange(capped);
  EXPECT_EQ(r.outcome.curl_code, 23);
  EXPECT_EQ(r.outcome.message, "reply larger than 99 bytes");

  EXPECT_EQ(net::loopback::exchange(post(endless_head.url())).outcome.curl_code, 56);
  auto chunk_capped = post(huge_chunk.url());
  chunk_capped.max_bytes = 1 << 20;
  EXPECT_EQ(net::loopback::exchange(chunk_capped).outcome.curl_code, 23);

  auto slow = post(hang.url());
  // The server accepts and reads the request, so this limit runs out while waiting for the reply,
  // not while connecting.
  slow.max_time = std::chrono::milliseconds(300);
  r = net::loopback::exchange(slow);
  EXPECT_EQ(r.outcome.curl_code, 28);
  EXPECT_TRUE(r.outcome.message.starts_with("Operation timed out after ")) << r.outcome.message;

  // parse_url refuses the scheme before a socket is opened, so nothing needs to listen on port 1.
  EXPECT_EQ(net::loopback::exchange(post("https://127.0.0.1:1/")).outcome.curl_code, 3);
}

}  // namespace
