#include "net/loopback.h"
#include "text/ascii.h"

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

bool plain_path_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '.' || c == '_' ||
         c == '~' || c == '-';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// What one exchange has read of the reply so far.
struct Incoming {
  std::string raw;        // bytes not yet taken into the head or the body
  bool have_head = false;
  long status = 0;
  bool chunked = false;
  std::optional<std::uint64_t> length;
  std::string body;
  bool done = false;
  std::optional<Outcome> failure;
};

// The end of the head at the start of `raw` (the blank line, CRLF or bare LF), or npos.
std::size_t head_end(const std::string& raw, std::size_t& sep) {
  const auto crlf = raw.find("\r\n\r\n");
  const auto lf = raw.find("\n\n");
  if (crlf == std::string::npos && lf == std::string::npos) return std::string::npos;
  if (lf == std::string::npos || (crlf != std::string::npos && crlf < lf)) {
    sep = 4;
    return crlf;
  }
  sep = 2;
  return lf;
}

// The most a reply's head may hold, as curl allows.
constexpr std::size_t kMaxHead = 100 * 1024;

// Takes the heads and as much of the body as `in.raw` holds.
void advance(Incoming& in, std::uint64_t max_bytes) {
  while (!in.have_head) {
    std::size_t sep = 0;
    const auto end = head_end(in.raw, sep);
    if (end == std::string::npos) {
      if (in.raw.size() > kMaxHead) in.failure = Outcome{56, 0, "reply header larger than " + std::to_string(kMaxHead) + " bytes"};
      return;
    }
    if (end > kMaxHead) {
      in.failure = Outcome{56, 0, "reply header larger than " + std::to_string(kMaxHead) + " bytes"};
      return;
    }
    std::string_view head(in.raw.data(), end);
    const auto first_nl = head.find('\n');
    const std::string_view status_line = trim(head.substr(0, first_nl));
    long status = 0;
    if (!status_line.starts_with("HTTP/1.") || status_line.size() < 12 || status_line[8] != ' ' ||
        std::from_chars(status_line.data() + 9, status_line.data() + 12, status).ec != std::errc()) {
      in.failure = Outcome{8, 0, "Weird server reply"};
      return;
    }
    std::string_view rest = first_nl == std::string_view::npos ? std::string_view() : head.substr(first_nl + 1);
    bool chunked = false;
    std::optional<std::uint64_t> length;
    while (!rest.empty()) {
      const auto nl = rest.find('\n');
      const std::string_view line = trim(rest.substr(0, nl));
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      const auto colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      const std::string name = text::ascii_lower(trim(line.substr(0, colon)));
      const std::string_view value = trim(line.substr(colon + 1));
      if (name == "transfer-encoding" && text::ascii_lower(value).find("chunked") != std::string::npos) chunked = true;
      if (name == "content-length") {
        std::uint64_t n = 0;
        if (std::from_chars(value.data(), value.data() + value.size(), n).ec == std::errc()) length = n;
      }
    }
    in.raw.erase(0, end + sep);
    if (status >= 100 && status < 200) continue;  // "100 Continue" and the like: the reply follows
    in.have_head = true;
    in.status = status;
    in.chunked = chunked;
    in.length = chunked ? std::nullopt : length;
    if (status == 204 || status == 304 || (in.length && *in.length == 0)) in.done = true;
  }
  auto add = [&](std::string_view bytes) {
    if (max_bytes && in.body.size() + bytes.size() > max_bytes) {
      in.failure = Outcome{23, in.status, "reply larger than " + std::to_string(max_bytes) + " bytes"};
      return false;
    }
    in.body.append(bytes);
    return true;
  };
  if (in.done) return;
  if (!in.chunked) {
    std::size_t take = in.raw.size();
    if (in.length) take = static_cast<std::size_t>(std::min<std::uint64_t>(take, *in.length - in.body.size()));
    if (!add(std::string_view(in.raw).substr(0, take))) return;
    in.raw.erase(0, take);
    if (in.length && in.body.size() == *in.length) in.done = true;
    return;
  }
  // Chunks: "<hex size>[;ext]\r\n<data>\r\n", ended by size 0 and the trailer's blank line.
  while (true) {
    const auto nl = in.raw.find('\n');
    if (nl == std::string::npos) return;
    std::string_view size_line = trim(std::string_view(in.raw).substr(0, nl));
    if (auto semi = size_line.find(';'); semi != std::string_view::npos) size_line = trim(size_line.substr(0, semi));
    std::uint64_t size = 0;
    auto [p, ec] = std::from_chars(size_line.data(), size_line.data() + size_line.size(), size, 16);
    if (ec != std::errc() || p != size_line.data() + size_line.size() || size_line.empty() || size > (1ull << 40)) {
      in.failure = Outcome{56, in.status, "Failure when receiving data from the peer"};
      return;
    }
    // A chunk that cannot fit is refused before its bytes are waited for.
    if (max_bytes && in.body.size() + size > max_bytes) {
      in.failure = Outcome{23, in.status, "reply larger than " + std::to_string(max_bytes) + " bytes"};
      return;
    }
    if (size == 0) {
      // The trailer: header lines, then a blank line.
      std::size_t at = nl + 1;
      while (true) {
        const auto end = in.raw.find('\n', at);
        if (end == std::string::npos) return;
        if (trim(std::string_view(in.raw).substr(at, end - at)).empty()) {
          in.raw.erase(0, end + 1);
          in.done = true;
          return;
        }
        at = end + 1;
      }
    }
    if (in.raw.size() < nl + 1 + size + 1) return;
    std::size_t after = nl + 1 + size;
    if (in.raw[after] == '\r') {
      if (in.raw.size() < after + 2) return;
      ++after;
    }
    if (in.raw[after] != '\n') {
      in.failure = Outcome{56, in.status, "Failure when receiving data from the peer"};
      return;
    }
    if (!add(std::string_view(in.raw).substr(nl + 1, size))) return;
    in.raw.erase(0, after + 1);
  }
}

long ms_since(Clock::time_point t0) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
}

// Milliseconds poll may wait: up to the deadline, or for ever without one; 0 once it has passed.
int wait_ms(std::optional<Clock::time_point> deadline) {
  if (!deadline) return -1;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
  if (left <= 0) return 0;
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
    if (::inet_pton(AF_INET6, t.host.c_str(), &v6) != 1 || !IN6_IS_ADDR_LOOPBACK(&v6)) return std::nullopt;
    t.v6 = true;
    url.remove_prefix(close + 1);
  } else {
    const auto end = url.find_first_of(":/");
    t.host = std::string(url.substr(0, end));
    in_addr v4{};
    if (::inet_pton(AF_INET, t.host.c_str(), &v4) != 1 || (ntohl(v4.s_addr) >> 24) != 127) return std::nullopt;
    url.remove_prefix(end == std::string_view::npos ? url.size() : end);
  }
  if (url.starts_with(':')) {
    url.remove_prefix(1);
    const auto end = std::min(url.find('/'), url.size());
    unsigned port = 0;
    auto [p, ec] = std::from_chars(url.data(), url.data() + end, port);
    if (end == 0 || ec != std::errc() || p != url.data() + end || port == 0 || port > 65535) return std::nullopt;
    t.port = static_cast<std::uint16_t>(port);
    url.remove_prefix(end);
  }
  if (!url.empty() && url.front() != '/') return std::nullopt;
  for (char c : url)
    if (!plain_path_char(c)) return std::nullopt;
  t.path = url.empty() ? std::string("/") : std::string(url);
  return t;
}

Reply exchange(const Request& r) {
  Reply reply;
  const auto t0 = Clock::now();
  const auto target = parse_url(r.url);
  if (!target) {
    reply.outcome = {3, 0, "URL rejected: not plain http to a numeric loopback address"};
    return reply;
  }
  const std::optional<Clock::time_point> deadline =
      r.max_time.count() > 0 ? std::optional<Clock::time_point>(t0 + r.max_time) : std::nullopt;
  auto connect_failed = [&](bool timed_out) {
    reply.outcome = {timed_out ? 28 : 7, 0,
                     "Failed to connect to " + target->host + " port " + std::to_string(target->port) + " after " +
                         std::to_string(ms_since(t0)) + " ms: " +
                         (timed_out ? "Timeout was reached" : "Couldn't connect to server")};
    return reply;
  };
  auto timed_out = [&](std::size_t received) {
    reply.outcome = {28, reply.outcome.reply_code,
                     "Operation timed out after " + std::to_string(ms_since(t0)) + " milliseconds with " +
                         std::to_string(received) + " bytes received"};
    return reply;
  };

  Fd sock(::socket(target->v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (sock.get() < 0) return connect_failed(false);
  int rc;
  if (target->v6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(target->port);
    ::inet_pton(AF_INET6, target->host.c_str(), &a.sin6_addr);
    rc = ::connect(sock.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(target->port);
    ::inet_pton(AF_INET, target->host.c_str(), &a.sin_addr);
    rc = ::connect(sock.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a);
  }
  if (rc != 0) {
    if (errno != EINPROGRESS) return connect_failed(false);
    std::optional<Clock::time_point> connect_deadline = deadline;
    if (r.connect_timeout.count() > 0 && (!connect_deadline || t0 + r.connect_timeout < *connect_deadline))
      connect_deadline = t0 + r.connect_timeout;
    pollfd p{sock.get(), POLLOUT, 0};
    int n;
    do n = ::poll(&p, 1, wait_ms(connect_deadline));
    while (n < 0 && errno == EINTR);
    if (n == 0) return connect_failed(true);
    int err = 0;
    socklen_t len = sizeof err;
    if (n < 0 || ::getsockopt(sock.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return connect_failed(false);
  }

  std::string out = r.method + " " + target->path + " HTTP/1.1\r\nHost: " +
                    (target->v6 ? "[" + target->host + "]" : target->host) + ":" + std::to_string(target->port) +
                    "\r\nUser-Agent: quorvane\r\nAccept: */*\r\n";
  for (const auto& [name, value] : r.headers) out += name + ": " + value + "\r\n";
  if (r.method != "GET") out += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
  out += "Connection: close\r\n\r\n";
  if (r.method != "GET") out += r.body;
  for (std::size_t sent = 0; sent < out.size();) {
    const ssize_t n = ::send(sock.get(), out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{sock.get(), POLLOUT, 0};
      const int w = ::poll(&p, 1, wait_ms(deadline));
      if (w == 0) return timed_out(0);
      if (w < 0 && errno != EINTR) break;
      continue;
    }
    reply.outcome = {55, 0, "Failed sending data to the peer"};
    return reply;
  }

  Incoming in;
  std::size_t total = 0;
  char buf[65536];
  while (!in.done) {
    const ssize_t n = ::recv(sock.get(), buf, sizeof buf, 0);
    if (n > 0) {
      total += static_cast<std::size_t>(n);
      in.raw.append(buf, static_cast<std::size_t>(n));
      advance(in, r.max_bytes);
      reply.outcome.reply_code = in.status;
      if (in.failure) {
        reply.outcome = *in.failure;
        return reply;
      }
      continue;
    }
    if (n == 0) {
      if (!in.have_head) {
        reply.outcome = total == 0 ? Outcome{52, 0, "Empty reply from server"} : Outcome{8, 0, "Weird server reply"};
        return reply;
      }
      if (in.chunked) {
        reply.outcome = {18, in.status, "transfer closed with outstanding read data remaining"};
        return reply;
      }
      if (in.length && in.body.size() < *in.length) {
        reply.outcome = {18, in.status,
                         "transfer closed with " + std::to_string(*in.length - in.body.size()) + " bytes remaining to read"};
        return reply;
      }
      break;  // a body that runs to the end of the connection
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      pollfd p{sock.get(), POLLIN, 0};
      const int w = ::poll(&p, 1, wait_ms(deadline));
      if (w == 0) return timed_out(in.body.size());
      continue;
    }
    reply.outcome = {56, in.status, std::string("Recv failure: ") + std::strerror(errno)};
    return reply;
  }
  reply.outcome = {0, in.status, ""};
  reply.body = std::move(in.body);
  return reply;
}

}  // namespace net::loopback
