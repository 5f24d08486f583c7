/*
 * Runs a small HTTP server on a loopback port, with one background thread that accepts and handles
 * connections one after another. The mode set by the test decides whether a request is answered
 * properly, answered with fixed text, or left without a reply. The thread records heads, uploads
 * and pings under a mutex, and the accessors return copies, so a test can look at them while the
 * server runs.
 */
#include "q9lib/testing/wifi_endpoint.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <map>
#include <stdexcept>

#include <fmt/format.h>

#include "q9lib/names.h"

namespace q9lib::testing {
namespace {

// A percent sign without two hex digits after it is kept as it stands: "a%20b" becomes "a b",
// while "5%" stays "5%".
std::string url_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Only values are decoded, not keys. A key without an equals sign maps to an empty string, and the
// last of several equal keys wins.
std::map<std::string, std::string> query_of(std::string_view target) {
  std::map<std::string, std::string> out;
  const std::size_t q = target.find('?');
  if (q == std::string_view::npos) return out;
  std::string_view rest = target.substr(q + 1);
  while (!rest.empty()) {
    const std::size_t amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    const std::size_t eq = pair.find('=');
    out[std::string(pair.substr(0, eq))] = eq == std::string_view::npos ? "" : url_decode(pair.substr(eq + 1));
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
  }
  return out;
}

// Gives up quietly on an error, since a client that has gone away is an ordinary event in these
// tests.
void send_all(int fd, std::string_view s) {
  while (!s.empty()) {
    const ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    s.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string reply(int status, std::string_view reason, std::string_view body) {
  return fmt::format("HTTP/1.1 {} {}\r\nContent-Type: application/json\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
                     status, reason, body.size(), body);
}

}  // namespace

// The port in the zeroed address is 0, so the system picks a free one, and getsockname then reads
// it back for port(). The thread starts last, once the listener it polls is ready.
WifiEndpoint::WifiEndpoint() {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 16) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    throw std::runtime_error("wifi endpoint: cannot listen on 127.0.0.1");
  port_ = ntohs(a.sin_port);
  thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
}

WifiEndpoint::~WifiEndpoint() {
  // The thread must have ended before any descriptor is closed, because it polls the listener and
  // appends to stalled_.
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
  for (int fd : stalled_) ::close(fd);
  ::close(listener_);
}

void WifiEndpoint::set_mode(Mode mode, std::string custom_reply) {
  std::lock_guard lk(mu_);
  mode_ = mode;
  custom_ = std::move(custom_reply);
}

std::vector<WifiEndpoint::Upload> WifiEndpoint::uploads() const {
  std::lock_guard lk(mu_);
  return uploads_;
}

void WifiEndpoint::clear_uploads() {
  std::lock_guard lk(mu_);
  uploads_.clear();
  heads_.clear();
}

std::size_t WifiEndpoint::pings() const {
  std::lock_guard lk(mu_);
  return pings_;
}

std::vector<std::string> WifiEndpoint::heads() const {
  std::lock_guard lk(mu_);
  return heads_;
}

void WifiEndpoint::serve(std::stop_token stop) {
  while (!stop.stop_requested()) {
    pollfd p{listener_, POLLIN, 0};
    // The 20 ms limit lets the loop notice a stop request even when nobody connects.
    if (::poll(&p, 1, 20) <= 0) continue;
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    handle(fd);
  }
}

void WifiEndpoint::handle(int fd) {
  Mode mode;
  std::string custom;
  {
    // The mode and custom reply are copied once, so a set_mode during a request affects only later
    // connections, and the lock is not held during socket reads.
    std::lock_guard lk(mu_);
    mode = mode_;
    custom = custom_;
  }
  if (mode == Mode::Stall) {
    std::lock_guard lk(mu_);
    // The descriptor stays open, so the client sees a live connection that never answers. The
    // destructor closes it.
    stalled_.push_back(fd);
    return;
  }
  // Each recv waits at most five seconds, because a silent client would otherwise hold up the only
  // thread.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string data;
  char buf[4096];
  std::size_t head_end;
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      ::close(fd);
      return;
    }
    data.append(buf, static_cast<std::size_t>(n));
  }
  const std::string head = data.substr(0, head_end);
  // The read that completed the head may already hold the start of the body, so those bytes count
  // towards Content-Length.
  std::string body = data.substr(head_end + 4);
  std::size_t length = 0;
  if (const std::size_t cl = head.find("Content-Length: "); cl != std::string::npos) length = std::stoul(head.substr(cl + 16));
  while (body.size() < length) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    body.append(buf, static_cast<std::size_t>(n));
  }
  {
    std::lock_guard lk(mu_);
    heads_.push_back(head);
  }
  const std::string line = head.substr(0, head.find("\r\n"));
  const std::string target = line.substr(line.find(' ') + 1, line.rfind(' ') - line.find(' ') - 1);
  // A device that answers badly (or not at all) has still stored what it read: its "wifi_end"
  // over BLE is the verdict, so the upload is kept for it to judge.
  if (mode != Mode::Serve && line.starts_with("PUT /put?")) {
    auto q = query_of(target);
    std::lock_guard lk(mu_);
    // Size and sum are computed from the bytes that arrived, not taken from the query, so a
    // shortened body is recorded as it was received.
    uploads_.push_back(Upload{q["id"], q["name"], body.size(), fnv1a(body), body});
  }
  switch (mode) {
    case Mode::Silent: break;
    case Mode::Reset: {
      linger l{1, 0};  // close with RST
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
      break;
    }
    case Mode::Custom: send_all(fd, custom); break;
    case Mode::Stall: break;
    case Mode::Serve:
      if (line.starts_with("GET /ping ")) {
        {
          std::lock_guard lk(mu_);
          ++pings_;
        }
        send_all(fd, reply(200, "OK", R"({"ok":true})"));
      } else if (line.starts_with("PUT /put?")) {
        auto q = query_of(target);
        // In this mode the claimed size and sum are kept, to be compared with the body. With
        // size=5 and a four-byte body the reply is 400 "size mismatch" and nothing is stored.
        Upload up{q["id"], q["name"], std::stoull(q["size"].empty() ? "0" : q["size"]),
                  static_cast<std::uint32_t>(std::stoul(q["sum"].empty() ? "0" : q["sum"])), body};
        std::string fault;
        if (up.id.empty() || up.name.empty()) fault = "missing id or name";
        else if (up.size != body.size()) fault = "size mismatch";
        else if (up.sum != fnv1a(body)) fault = "sum mismatch";
        if (fault.empty()) {
          {
            std::lock_guard lk(mu_);
            // Stored before the reply goes out, so a client that has seen the 200 will find its
            // upload in uploads().
            uploads_.push_back(std::move(up));
          }
          send_all(fd, reply(200, "OK", R"({"ok":true})"));
        } else {
          send_all(fd, reply(400, "Bad Request", fmt::format(R"({{"ok":false,"error":"{}"}})", fault)));
        }
      } else {
        send_all(fd, reply(404, "Not Found", R"({"ok":false,"error":"not found"})"));
      }
      break;
  }
  ::close(fd);
}

}  // namespace q9lib::testing
