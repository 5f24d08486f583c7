#include "net/net.h"
#include "proc/proc.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace {

// A loopback server that serves one payload with Range support, plus routes that fail on purpose.
class Server {
 public:
  Server() {
    payload_.resize(300'000);
    for (std::size_t i = 0; i < payload_.size(); ++i) payload_[i] = static_cast<char>('a' + i % 26);
    server_.Get("/file", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(payload_, "application/octet-stream");  // httplib answers Range requests itself
    });
    server_.Get("/flaky", [this](const httplib::Request&, httplib::Response& res) {
      if (flaky_calls_++ < 2) {
        res.status = 503;
        return;
      }
      res.set_content("finally", "text/plain");
    });
    server_.Get("/missing", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
    server_.Get("/norange", [this](const httplib::Request&, httplib::Response& res) {
      // Ignores Range (a chunked reply has no ranges): a server that cannot resume.
      res.set_chunked_content_provider("application/octet-stream", [this](std::size_t off, httplib::DataSink& sink) {
        if (off >= payload_.size()) {
          sink.done();
          return true;
        }
        sink.write(payload_.data() + off, std::min<std::size_t>(65536, payload_.size() - off));
        return true;
      });
    });
    server_.Get("/stall", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain", [](std::size_t, httplib::DataSink& sink) {
        sink.write("x", 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        return true;
      });
    });
    server_.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.set_header("X-Auth", req.get_header_value("Authorization"));
      res.set_content(req.body, "text/plain");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~Server() {
    server_.stop();
    thread_.join();
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  const std::string& payload() const { return payload_; }

 private:
  httplib::Server server_;
  std::string payload_;
  std::atomic<int> flaky_calls_{0};
  int port_ = 0;
  std::thread thread_;
};

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::filesystem::path temp_file(const char* name) {
  auto dir = std::filesystem::temp_directory_path() / ("net_test_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  return dir / name;
}

TEST(Http, FetchesIntoMemoryAndFileWithSpeed) {
  Server s;
  auto r = net::http({.url = s.url("/file")});
  ASSERT_TRUE(r.outcome.ok()) << r.outcome.message;
  EXPECT_EQ(r.outcome.reply_code, 200);
  EXPECT_EQ(r.body, s.payload());
  EXPECT_GT(r.speed_download, 0);

  auto path = temp_file("whole");
  auto f = net::http({.url = s.url("/file"), .output = path});
  ASSERT_TRUE(f.outcome.ok());
  EXPECT_EQ(read_file(path), s.payload());
  EXPECT_TRUE(f.body.empty());
}

TEST(Http, ResumesAPartialFileAndRefusesAServerWithoutRanges) {
  Server s;
  auto path = temp_file("partial");
  std::ofstream(path, std::ios::binary) << s.payload().substr(0, 1000);
  std::uint64_t last = 0;
  auto r = net::http({.url = s.url("/file"),
                      .output = path,
                      .resume = true,
                      .progress = [&](std::uint64_t now, std::uint64_t) { last = now; return true; }});
  ASSERT_TRUE(r.outcome.ok()) << r.outcome.message;
  EXPECT_EQ(r.outcome.reply_code, 206);
  EXPECT_EQ(r.bytes, s.payload().size() - 1000);
  EXPECT_EQ(last, s.payload().size());
  EXPECT_EQ(read_file(path), s.payload());

  auto other = temp_file("partial2");
  std::ofstream(other, std::ios::binary) << s.payload().substr(0, 10);
  auto n = net::http({.url = s.url("/norange"), .output = other, .resume = true});
  EXPECT_EQ(n.outcome.curl_code, 33);  // curl's "cannot resume", the code callers act on
}

TEST(Http, ErrorsCarryCurlCodes) {
  Server s;
  struct Case {
    net::HttpRequest request;
    int code;
  } cases[] = {
      {{.url = s.url("/missing")}, 22},
      {{.url = "http://127.0.0.1:1/none", .connect_timeout = std::chrono::milliseconds(500)}, 7},
      {{.url = s.url("/stall"), .max_time = std::chrono::milliseconds(400)}, 28},
      {{.url = s.url("/file"), .max_bytes = 100}, 23},
      {{.url = "http://example.com/plain"}, 1},  // plain http off this machine is refused before any connection
      {{.url = "ftp://127.0.0.1/x"}, 1},
  };
  for (const auto& c : cases) {
    auto r = net::http(c.request);
    EXPECT_EQ(r.outcome.curl_code, c.code) << c.request.url << ": " << r.outcome.message;
  }
  auto lenient = net::http({.url = s.url("/missing"), .fail = false});
  EXPECT_TRUE(lenient.outcome.ok());
  EXPECT_EQ(lenient.outcome.reply_code, 404);
}

TEST(Http, RetriesTransientRepliesAndCancels) {
  Server s;
  auto r = net::http({.url = s.url("/flaky"), .retries = 2, .retry_delay = std::chrono::milliseconds(10)});
  ASSERT_TRUE(r.outcome.ok()) << r.outcome.message;
  EXPECT_EQ(r.attempts, 3);
  EXPECT_EQ(r.body, "finally");

  std::atomic<bool> cancel{true};
  auto c = net::http({.url = s.url("/stall"), .cancel = &cancel});
  EXPECT_EQ(c.outcome.curl_code, 42);
}

TEST(Http, PostsWithBearerAndReadsHeaders) {
  Server s;
  auto r = net::http({.url = s.url("/echo"), .method = "POST", .body = R"({"a":1})", .bearer = "k-123"});
  ASSERT_TRUE(r.outcome.ok()) << r.outcome.message;
  EXPECT_EQ(r.body, R"({"a":1})");
  EXPECT_EQ(r.header("x-auth"), "Bearer k-123");
}

}  // namespace

namespace {

// A body handed over chunk by chunk after its head; a stop question that ends a transfer waiting
// for bytes within a few polls.
TEST(Http, StreamsChunksAfterTheHeadAndStopsWhileWaiting) {
  Server s;
  std::vector<std::pair<long, std::optional<std::uint64_t>>> heads;
  std::string got;
  std::size_t chunks = 0;
  net::HttpRequest req{.url = s.url("/file")};
  req.on_head = [&](long status, std::optional<std::uint64_t> length) {
    EXPECT_TRUE(got.empty());
    heads.emplace_back(status, length);
    return true;
  };
  req.on_data = [&](std::string_view chunk) {
    got.append(chunk);
    ++chunks;
    return true;
  };
  req.stop = [] { return false; };
  auto r = net::http(req);
  ASSERT_TRUE(r.outcome.ok()) << r.outcome.message;
  EXPECT_EQ(got, s.payload());
  EXPECT_TRUE(r.body.empty());
  EXPECT_GE(chunks, 1u);
  ASSERT_EQ(heads.size(), 1u);
  EXPECT_EQ(heads[0], (std::pair<long, std::optional<std::uint64_t>>{200, s.payload().size()}));

  // No Content-Length on a chunked reply; a sink that refuses ends the transfer.
  heads.clear();
  got.clear();
  req.url = s.url("/norange");
  req.on_data = [](std::string_view) { return false; };
  auto refused = net::http(req);
  EXPECT_EQ(refused.outcome.curl_code, 23);
  ASSERT_EQ(heads.size(), 1u);
  EXPECT_EQ(heads[0].second, std::nullopt);

  // The stall route sends a byte every 200 ms; the stop question is asked between them.
  std::atomic<int> asked{0};
  net::HttpRequest stall{.url = s.url("/stall")};
  stall.on_data = [](std::string_view) { return true; };
  stall.stop = [&] { return ++asked > 5; };
  const auto t0 = std::chrono::steady_clock::now();
  auto stopped = net::http(stall);
  EXPECT_EQ(stopped.outcome.curl_code, 42);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
}

// A server that takes one request and never answers; it says when the request has come and when
// its client has closed the connection.
class SilentServer {
 public:
  SilentServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listener_, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 4) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      conn_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      std::string got;
      char buf[4096];
      ssize_t n;
      while (conn_ >= 0 && (n = ::recv(conn_, buf, sizeof buf, 0)) > 0) {
        got.append(buf, static_cast<std::size_t>(n));
        if (got.find("\r\n\r\n") != std::string::npos) set(arrived_);
      }
      set(closed_);
    });
  }
  ~SilentServer() {
    ::shutdown(listener_, SHUT_RDWR);  // an accept that never came ends
    if (conn_ >= 0) ::shutdown(conn_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
    if (conn_ >= 0) ::close(conn_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1/chat/completions"; }
  bool wait_arrived() { return wait(arrived_); }
  bool wait_closed() { return wait(closed_); }

 private:
  void set(bool& flag) {
    std::lock_guard lock(mu_);
    flag = true;
    cv_.notify_all();
  }
  bool wait(bool& flag) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return flag; });
  }
  int listener_ = -1, conn_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool arrived_ = false, closed_ = false;
};

// A transfer made for a call ends when the call is cancelled (its caller went away), though the
// server never answers and no byte comes; outside a call nothing changes.
TEST(Http, ATransferMadeForACallEndsWhenTheCallIsCancelled) {
  std::future<net::HttpResponse> done;  // ended by the server's going, should the call not end it
  SilentServer silent;
  auto call = std::make_shared<proc::Call>();
  done = std::async(std::launch::async, [&] {
    const proc::CallScope scope(call);
    return net::http({.url = silent.url(), .method = "POST", .body = "{}"});
  });
  ASSERT_TRUE(silent.wait_arrived());
  EXPECT_EQ(done.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  call->cancel();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(done.get().outcome.curl_code, 42);
  EXPECT_TRUE(silent.wait_closed());

  // A cancelled call starts no transfer that lasts: the next one made for it ends at once too.
  SilentServer second;
  const proc::CallScope scope(call);
  auto late = net::http({.url = second.url(), .method = "POST", .body = "{}", .retries = 3});
  EXPECT_EQ(late.outcome.curl_code, 42);
  EXPECT_EQ(late.attempts, 1);
}

}  // namespace
