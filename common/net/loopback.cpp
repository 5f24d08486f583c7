/*
 * Performs one HTTP exchange with a numeric loopback address over a raw non-blocking socket and
 * reports failures as curl codes with messages. exchange takes the URL apart, connects, sends the
 * text built by http1::client_request and feeds the received bytes to an http1::ResponseReader;
 * the first step that fails fills the outcome and ends the exchange. One start time is passed
 * through the steps, so limits and the times in messages count from the same moment. Nothing is
 * kept between calls.
 */
#include "net/loopback.h"
#include "net/http1.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

namespace net::loopback {
namespace {

using Clock = std::chrono::steady_clock;

// The accepted path goes into the request line unescaped, so spaces, control characters and bytes
// above ASCII must fail here along with '?', '%' and '#'.
bool plain_path_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '.' || c == '_' ||
         c == '~' || c == '-';
}

// Owns one descriptor, so every early return in exchange closes the socket. Copying is deleted
// because two owners would close the same number twice.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    // A failed socket() leaves -1 here, which must not be closed.
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// The failure as curl words it for the same reply.
Outcome failure_outcome(const http1::ResponseReader& in, std::uint64_t max_bytes) {
  using Failure = http1::ResponseReader::Failure;
  // Failures in the head report reply code 0; those found after it keep the status already read.
  switch (in.failure()) {
    case Failure::HeadTooLarge: return {56, 0, "reply header larger than " + std::to_string(http1::kMaxReplyHead) + " bytes"};
    case Failure::NotHttp: return {8, 0, "Weird server reply"};
    case Failure::BadChunk: return {56, in.status(), "Failure when receiving data from the peer"};
    case Failure::OverCap: return {23, in.status(), "reply larger than " + std::to_string(max_bytes) + " bytes"};
    case Failure::None: break;
  }
  return {0, in.status(), ""};
}

long ms_since(Clock::time_point t0) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
}

// Milliseconds poll may wait: up to the deadline, or for ever without one; 0 once it has passed.
int wait_ms(std::optional<Clock::time_point> deadline) {
  // A negative timeout makes poll wait without limit.
  if (!deadline) return -1;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
  // The cast drops fractions, so 0.9 ms left counts as passed.
  if (left <= 0) return 0;
  // The cap of 1 << 30 ms, about 12 days, keeps a long limit from overflowing poll's int.
  return static_cast<int>(std::min<long long>(left, 1 << 30));
}

}  // namespace

std::optional<Target> parse_url(std::string_view url) {
  constexpr std::string_view kScheme = "http://";
  if (!url.starts_with(kScheme)) return std::nullopt;
  url.remove_prefix(kScheme.size());
  Target t;
  if (url.starts_with('[')) {
    const auto close = url.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    t.host = std::string(url.substr(1, close - 1));
    in6_addr v6{};
    // The parsed address is compared, not its text, so a longer spelling of ::1 passes too, while
    // host keeps the spelling of the URL.
    if (::inet_pton(AF_INET6, t.host.c_str(), &v6) != 1 || !IN6_IS_ADDR_LOOPBACK(&v6)) return std::nullopt;
    t.v6 = true;
    url.remove_prefix(close + 1);
  } else {
    const auto end = url.find_first_of(":/");
    t.host = std::string(url.substr(0, end));
    in_addr v4{};
    if (::inet_pton(AF_INET, t.host.c_str(), &v4) != 1 || (ntohl(v4.s_addr) >> 24) != 127) return std::nullopt;
    // Without ':' or '/' the end is npos, and remove_prefix may not go past the size.
    url.remove_prefix(end == std::string_view::npos ? url.size() : end);
  }
  if (url.starts_with(':')) {
    url.remove_prefix(1);
    const auto end = std::min(url.find('/'), url.size());
    unsigned port = 0;
    auto [p, ec] = std::from_chars(url.data(), url.data() + end, port);
    // Each test stops a different port: end == 0 an empty one, p a tail as in "80x", and the range
    // check 70000, which fits an unsigned but not the 16-bit field.
    if (end == 0 || ec != std::errc() || p != url.data() + end || port == 0 || port > 65535) return std::nullopt;
    t.port = static_cast<std::uint16_t>(port);
    url.remove_prefix(end);
  }
  // Catches text straight after the bracket, as in "[::1]x"; an IPv4 host or a port can only be
  // followed by '/' or the end.
  if (!url.empty() && url.front() != '/') return std::nullopt;
  for (char c : url)
    if (!plain_path_char(c)) return std::nullopt;
  t.path = url.empty() ? std::string("/") : std::string(url);
  return t;
}

namespace {

// How a step of an exchange ended.
enum class Step { done, failed, timed_out };

Outcome timed_out_after(Clock::time_point t0, int reply_code, std::size_t received) {
  return {28, reply_code,
          "Operation timed out after " + std::to_string(ms_since(t0)) + " milliseconds with " + std::to_string(received) +
              " bytes received"};
}

// Connects the socket to the target, waiting up to the connect time limit (or the whole one).
Step connect_to(int fd, const Target& target, const Request& r, Clock::time_point t0,
                std::optional<Clock::time_point> deadline) {
  // The socket is non-blocking, so connect either finishes at once or gives EINPROGRESS and is
  // awaited below.
  int rc;
  if (target.v6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(target.port);
    ::inet_pton(AF_INET6, target.host.c_str(), &a.sin6_addr);
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(target.port);
    ::inet_pton(AF_INET, target.host.c_str(), &a.sin_addr);
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a);
  }
  if (rc == 0) return Step::done;
  if (errno != EINPROGRESS) return Step::failed;
  // The earlier limit wins: max_time 300 ms with connect_timeout 10000 ms waits 300 ms, and
  // without max_time it waits 10 s.
  std::optional<Clock::time_point> connect_deadline = deadline;
  if (r.connect_timeout.count() > 0 && (!connect_deadline || t0 + r.connect_timeout < *connect_deadline))
    connect_deadline = t0 + r.connect_timeout;
  pollfd p{fd, POLLOUT, 0};
  int n;
  // The wait is worked out anew after each signal, so interruptions do not lengthen it.
  do n = ::poll(&p, 1, wait_ms(connect_deadline));
  while (n < 0 && errno == EINTR);
  if (n == 0) return Step::timed_out;
  int err = 0;
  socklen_t len = sizeof err;
  // A socket also becomes writable when the connection was refused; SO_ERROR tells the two apart.
  if (n < 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return Step::failed;
  return Step::done;
}

// Sends the whole request, waiting for room up to the deadline; a wait that fails ends the
// sending there, and what the peer answers is read as it comes.
Step send_request(int fd, std::string_view out, std::optional<Clock::time_point> deadline) {
  for (std::size_t sent = 0; sent < out.size();) {
    // send may take only part of the text, hence the offset. MSG_NOSIGNAL turns a write to a
    // closed connection into an error instead of a SIGPIPE that would end the process.
    const ssize_t n = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd, POLLOUT, 0};
      const int w = ::poll(&p, 1, wait_ms(deadline));
      if (w == 0) return Step::timed_out;
      if (w < 0 && errno != EINTR) break;
      continue;
    }
    return Step::failed;
  }
  return Step::done;
}

// Reads the reply until it is whole or the peer closes, into `reply`: its body and outcome.
void read_reply(int fd, const Request& r, Clock::time_point t0, std::optional<Clock::time_point> deadline,
                Reply& reply) {
  http1::ResponseReader in(r.max_bytes);
  std::size_t total = 0;
  char buf[65536];
  while (!in.done()) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      total += static_cast<std::size_t>(n);
      in.feed(std::string_view(buf, static_cast<std::size_t>(n)));
      // Kept up to date after each piece, so that a later time-out can still report the status.
      reply.outcome.reply_code = in.status();
      if (in.failure() != http1::ResponseReader::Failure::None) {
        reply.outcome = failure_outcome(in, r.max_bytes);
        return;
      }
      continue;
    }
    if (n == 0) {
      // A close before the head is complete gives 52 if no byte came at all, and 8 if some did.
      if (!in.have_head()) {
        reply.outcome = total == 0 ? Outcome{52, 0, "Empty reply from server"} : Outcome{8, 0, "Weird server reply"};
        return;
      }
      // The last chunk would have ended the loop, so a close seen here cuts the body short.
      if (in.chunked()) {
        reply.outcome = {18, in.status(), "transfer closed with outstanding read data remaining"};
        return;
      }
      // With Content-Length 10 and "abc" received, 3 < 10 gives code 18 and "7 bytes remaining to
      // read".
      if (in.length() && in.body().size() < *in.length()) {
        reply.outcome = {18, in.status(),
                         "transfer closed with " + std::to_string(*in.length() - in.body().size()) + " bytes remaining to read"};
        return;
      }
      break;  // a body that runs to the end of the connection
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      pollfd p{fd, POLLIN, 0};
      const int w = ::poll(&p, 1, wait_ms(deadline));
      if (w == 0) {
        reply.outcome = timed_out_after(t0, reply.outcome.reply_code, in.body().size());
        return;
      }
      continue;
    }
    reply.outcome = {56, in.status(), std::string("Recv failure: ") + std::strerror(errno)};
    return;
  }
  reply.outcome = {0, in.status(), ""};
  // The body is moved out only on success; the failure returns above leave reply.body empty.
  reply.body = std::move(in.body());
}

}  // namespace

Reply exchange(const Request& r) {
  Reply reply;
  const auto t0 = Clock::now();
  const auto target = parse_url(r.url);
  if (!target) {
    reply.outcome = {3, 0, "URL rejected: not plain http to a numeric loopback address"};
    return reply;
  }
  // Left empty when max_time is 0, which wait_ms turns into an endless wait.
  const std::optional<Clock::time_point> deadline =
      r.max_time.count() > 0 ? std::optional<Clock::time_point>(t0 + r.max_time) : std::nullopt;
  // Shared by a failed socket(), a refused connection and a connect time-out, so their messages
  // differ only in the ending.
  auto connect_failed = [&](bool timed_out) {
    reply.outcome = {timed_out ? 28 : 7, 0,
                     "Failed to connect to " + target->host + " port " + std::to_string(target->port) + " after " +
                         std::to_string(ms_since(t0)) + " ms: " +
                         (timed_out ? "Timeout was reached" : "Couldn't connect to server")};
    return reply;
  };

  // SOCK_NONBLOCK is what lets the deadlines work: a blocking connect, send or recv would never
  // reach the poll calls.
  Fd sock(::socket(target->v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (sock.get() < 0) return connect_failed(false);
  switch (connect_to(sock.get(), *target, r, t0, deadline)) {
    case Step::failed: return connect_failed(false);
    case Step::timed_out: return connect_failed(true);
    case Step::done: break;
  }

  // parse_url took the brackets off an IPv6 host, so they are put back: host "::1" with port 9
  // gives "[::1]:9".
  const std::string out = http1::client_request(
      r.method, target->path, (target->v6 ? "[" + target->host + "]" : target->host) + ":" + std::to_string(target->port),
      r.headers, r.body);
  switch (send_request(sock.get(), out, deadline)) {
    case Step::timed_out: reply.outcome = timed_out_after(t0, reply.outcome.reply_code, 0); return reply;
    case Step::failed: reply.outcome = {55, 0, "Failed sending data to the peer"}; return reply;
    case Step::done: break;
  }
  read_reply(sock.get(), r, t0, deadline, reply);
  return reply;
}

}  // namespace net::loopback
