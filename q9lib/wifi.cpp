/*
 * Sends a file to the Q9 over Wi-Fi while the BLE client carries the control messages. The device
 * is told of the transfer over BLE and answers with a network and an address; the Mac joins that
 * network, probes the address until it accepts a request, and uploads the bytes in one HTTP PUT.
 * The closing BLE message is then sent and the earlier network restored, whether or not the Wi-Fi
 * part worked. Errors travel as text, with a prefix naming the step in most cases. Socket waits
 * are bounded by the limits in Timing.
 */
#include "q9lib/wifi.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "q9lib/client.h"
#include "q9lib/fields.h"
#include "q9lib/names.h"
#include "runtime/clock.h"
#include "text/text.h"

namespace q9lib {
namespace {

// The size is tested before each read, so a reply can pass this mark by less than one read buffer.
constexpr std::size_t kMaxReplyBytes = 64 * 1024;

std::string os_error(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

// Owns one socket; closing happens on every path.
class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor twice, and by then the number might belong to another
  // socket.
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// A TCP connection within `limit`, left in blocking mode; the error is the system's text.
std::expected<std::unique_ptr<Socket>, std::string> connect_within(const SocketAddress& address,
                                                                   std::chrono::milliseconds limit) {
  // Opened non-blocking so that connect returns at once and the poll below sets the time limit,
  // instead of the system's much longer one.
  const int fd = ::socket(address.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::unexpected(os_error(errno));
  // Ownership is taken before the first step that can fail, so the early returns below close the
  // descriptor.
  auto sock = std::make_unique<Socket>(fd);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address.storage), address.length) != 0) {
    // EINPROGRESS means the handshake has started, and any other error is final.
    if (errno != EINPROGRESS) return std::unexpected(os_error(errno));
    pollfd p{fd, POLLOUT, 0};
    int n;
    do n = ::poll(&p, 1, static_cast<int>(limit.count()));
    while (n < 0 && errno == EINTR);
    if (n < 0) return std::unexpected(os_error(errno));
    if (n == 0) return std::unexpected(std::string("connection timed out"));
    // Poll reports the socket as ready when the attempt has ended, whether well or badly. SO_ERROR
    // tells which, for example a refused connection.
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) return std::unexpected(os_error(err));
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  // Blocking mode is back on, so the send and receive time limits that callers set afterwards take
  // effect.
  return sock;
}

// Splits the limit into seconds and microseconds: 1500 ms becomes 1 s and 500000 us. A limit of
// zero would switch the timeout off rather than make it immediate.
std::expected<void, std::string> set_time_limit(int fd, int option, std::chrono::milliseconds limit) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
  if (::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) != 0) return std::unexpected(os_error(errno));
  return {};
}

// One send may take only part of the data, so the span shrinks until nothing is left. MSG_NOSIGNAL
// turns a closed peer into an error return, where the default signal would end the process.
std::expected<void, std::string> write_all(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      // A send time limit shows as EAGAIN; name it as what it is.
      return std::unexpected(errno == EAGAIN || errno == EWOULDBLOCK ? std::string("write timed out") : os_error(errno));
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

// Takes numeric addresses only and looks up no names, so "localhost" is an error. Square brackets
// select IPv6, as in "[::1]", and an IPv6 address without them fails the IPv4 parse.
std::expected<SocketAddress, std::string> SocketAddress::parse(std::string_view host, std::uint16_t port) {
  SocketAddress a;
  std::string h(host);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&a.storage);
    if (inet_pton(AF_INET6, h.substr(1, h.size() - 2).c_str(), &v6->sin6_addr) != 1)
      return std::unexpected(std::string("invalid socket address syntax"));
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    a.length = sizeof(sockaddr_in6);
    return a;
  }
  auto* v4 = reinterpret_cast<sockaddr_in*>(&a.storage);
  // inet_pton takes exactly four dotted decimal parts, as a socket address parser should.
  if (inet_pton(AF_INET, h.c_str(), &v4->sin_addr) != 1) return std::unexpected(std::string("invalid socket address syntax"));
  v4->sin_family = AF_INET;
  v4->sin_port = htons(port);
  a.length = sizeof(sockaddr_in);
  return a;
}

std::expected<std::string, std::string> wifi_device(platform::wifi::Wifi& wifi) { return wifi.device(); }

std::optional<std::string> current_wifi_ssid(platform::wifi::Wifi& wifi, const std::string& interface) {
  return wifi.current_network(interface);
}

std::expected<void, std::string> join_wifi(platform::wifi::Wifi& wifi, const std::string& interface,
                                           const std::string& ssid, const std::optional<std::string>& password) {
  return wifi.join(interface, ssid, password.value_or(""));
}

// Success means that the connection opened and the request was written. No reply is read, so this
// shows that something listens at the address, not that it answers correctly.
std::expected<void, std::string> probe_http(const SocketAddress& address, std::string_view host, const Timing& timing) {
  auto sock = connect_within(address, timing.probe_connect);
  if (!sock) return std::unexpected("connect: " + sock.error());
  if (auto r = set_time_limit((*sock)->fd(), SO_SNDTIMEO, timing.probe_write); !r)
    return std::unexpected("probe write timeout: " + r.error());
  const std::string request = fmt::format("GET /ping HTTP/1.1\r\nHost: {}\r\nConnection: close\r\n\r\n", host);
  if (auto r = write_all((*sock)->fd(), as_bytes(request)); !r) return std::unexpected("probe request: " + r.error());
  return {};
}

std::expected<void, std::string> wait_for_wifi_endpoint(std::string_view host, std::uint16_t port,
                                                        std::chrono::milliseconds limit,
                                                        const std::vector<platform::wifi::Subnet>& joined,
                                                        runtime::Clock& clock, const Timing& timing) {
  auto address = SocketAddress::parse(host, port);
  if (!address) return std::unexpected("wifi endpoint: " + address.error());
  // The device names its own address over BLE; only one on the network just joined is reached,
  // so a confused or hostile reply cannot send the upload to another host.
  std::string bare(host);
  // The brackets are only URL syntax, so they are removed before the address is compared with the
  // subnets.
  if (bare.size() >= 2 && bare.front() == '[') bare = bare.substr(1, bare.size() - 2);
  bool on_network = false;
  for (const auto& net : joined) on_network = on_network || net.contains(bare);
  if (!on_network) return std::unexpected(fmt::format("wifi endpoint: {} is not on the joined Wi-Fi network", host));
  // The deadline is checked after a failed probe, so at least one probe is made even with a limit
  // of zero. A probe begun just before the deadline still runs to its end.
  const auto deadline = clock.now() + limit;
  while (true) {
    auto probe = probe_http(*address, host, timing);
    if (probe) return {};
    if (clock.now() >= deadline) return std::unexpected("Q9 Wi-Fi endpoint unavailable: " + probe.error());
    clock.sleep_for(timing.endpoint_retry);
  }
}

// Returns the milliseconds from the first request byte to the end of the reply, connection time
// excluded. A rejection by the device and a socket failure both come back as error text.
std::expected<std::uint64_t, std::string> wifi_upload(std::string_view host, std::uint16_t port, std::string_view id,
                                                      std::string_view name, std::span<const std::uint8_t> body,
                                                      std::uint32_t sum, runtime::Clock& clock, const Timing& timing) {
  auto address = SocketAddress::parse(host, port);
  if (!address) return std::unexpected("wifi endpoint: " + address.error());
  auto sock = connect_within(*address, timing.upload_connect);
  if (!sock) return std::unexpected("wifi connect: " + sock.error());
  const int fd = (*sock)->fd();
  // Turns off the delay that gathers small writes, so the head and a short last chunk leave at
  // once.
  const int on = 1;
  if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0)
    return std::unexpected("wifi nodelay: " + os_error(errno));
  if (auto r = set_time_limit(fd, SO_RCVTIMEO, timing.upload_read); !r) return std::unexpected("wifi read timeout: " + r.error());
  if (auto r = set_time_limit(fd, SO_SNDTIMEO, timing.upload_write); !r)
    return std::unexpected("wifi write timeout: " + r.error());

  // The id and name are escaped because a space or an ampersand in them would break the request
  // line or the query. The size appears twice, once in the query and once as the HTTP body length.
  const std::string head =
      fmt::format("PUT /put?id={}&name={}&size={}&sum={} HTTP/1.1\r\nHost: {}\r\nContent-Length: {}\r\nConnection: close\r\n\r\n",
                  url_encode(id), url_encode(name), body.size(), sum, host, body.size());
  const auto started = clock.now();
  if (auto r = write_all(fd, as_bytes(head)); !r) return std::unexpected("wifi request: " + r.error());
  const std::size_t chunk = wifi_write_chunk_bytes();
  // With a body of 10 bytes and a chunk of 4 the writes are 4, 4 and 2; min keeps the last one
  // inside the body. An empty body sends the head alone.
  for (std::size_t off = 0; off < body.size(); off += chunk)
    if (auto r = write_all(fd, body.subspan(off, std::min(chunk, body.size() - off))); !r)
      return std::unexpected("wifi upload: " + r.error());

  std::string response;
  bool reset = false;
  char buf[2048];
  // A reply is a status line and a short JSON body; a peer that keeps talking is cut off here
  // rather than growing memory without bound.
  while (response.size() < kMaxReplyBytes) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      response.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    // The request asks for Connection: close, so the end of the stream marks the end of the reply,
    // and the reply's own Content-Length is not consulted.
    if (n == 0) break;
    if (errno == EINTR) continue;
    if (errno == ECONNRESET) {
      // A reset after some bytes have come in still leaves a reply to judge, so only a reset with
      // nothing read is treated as a silent close.
      reset = response.empty();
      break;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::unexpected(std::string("wifi response: read timed out"));
    return std::unexpected("wifi response: " + os_error(errno));
  }
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - started).count();
  // Anything under a millisecond is rounded up, so a successful upload never reports 0.
  const std::uint64_t ms = elapsed < 1 ? 1 : static_cast<std::uint64_t>(elapsed);

  const std::string reply = text::lossy_utf8(response);
  if (reply.empty()) {
    // The device may close without an HTTP reply; the BLE end-of-upload acknowledgement that
    // follows is the transfer's real check.
    if (reset) clock.sleep_for(timing.after_reset);
    return ms;
  }
  // Checked before the status, so a 200 whose body says "ok":false is still a rejection. The match
  // is on the exact text, without a space after the colon.
  if (reply.find("\"ok\":false") != std::string::npos) return std::unexpected("wifi upload rejected: " + reply);
  // Only a 2xx status line is a success: a failing status with "ok":true in its body is a
  // rejection, whatever the body claims.
  const bool status_2xx = (reply.starts_with("HTTP/1.1 2") || reply.starts_with("HTTP/1.0 2")) && reply.size() >= 12 &&
                          reply[10] >= '0' && reply[10] <= '9' && reply[11] >= '0' && reply[11] <= '9';
  // In "HTTP/1.1 200 OK" the status digits sit at positions 9 to 11. The size test keeps a cut-off
  // line such as "HTTP/1.1 2" from being read past its end.
  if (status_2xx) return ms;
  return std::unexpected("wifi upload rejected: " + reply);
}

// Works byte by byte and leaves only the unreserved URL characters alone, so "a b/c" becomes
// "a%20b%2Fc". The unsigned type matters: a byte such as 0xC3 must print as C3, not as a negative
// number.
std::string url_encode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' ||
        c == '~')
      out.push_back(static_cast<char>(c));
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

// Accepts decimal digits after at most one plus sign: "+7" is 7, while "", "+", "-1" and "7 " give
// no value.
std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before it can happen. For the largest value, 18446744073709551615, the
    // last step has v = 1844674407370955161 and d = 5, which just fits; with d = 6 the bound drops
    // by one and the text is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

namespace {

// An unset variable and one that is not a plain number look the same to callers, which then use
// their defaults.
std::optional<std::uint64_t> env_number(const char* name) {
  const char* raw = std::getenv(name);
  if (raw == nullptr || !text::valid_utf8(raw)) return std::nullopt;
  return parse_unsigned(raw);
}

}  // namespace

// Text that does not parse gives the default, but a number out of range is moved to the nearest
// bound, so "0" gives the minimum. The environment is read again on each call.
std::size_t wifi_write_chunk_bytes() {
  const auto v = env_number("Q9_WIFI_CHUNK_BYTES");
  if (!v) return kDefaultWifiChunkBytes;
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(*v, kMinWifiChunkBytes, kMaxWifiChunkBytes));
}

// Zero counts as unset here, unlike in wifi_write_chunk_bytes, where it is raised to the minimum.
std::size_t env_usize(const char* name, std::size_t fallback) {
  const auto v = env_number(name);
  if (!v || *v == 0) return fallback;
  return static_cast<std::size_t>(*v);
}

}  // namespace q9lib

namespace q9lib {

// The same id, size and sum go out over BLE and in the upload request, so both describe one
// transfer. Until the join, an error simply returns, because the Mac's network has not been
// touched; after that, results are held until the clean-up has run.
std::expected<PutOutcome, std::string> put_wifi_bytes(Q9Client& client, platform::wifi::Wifi& wifi, std::string_view name,
                                                      std::span<const std::uint8_t> bytes, runtime::Clock& clock,
                                                      const Timing& timing) {
  using namespace std::chrono_literals;
  const std::uint32_t sum = fnv1a(bytes);
  const std::string id = transfer_id("wifi");
  if (auto r = client.send_json(hello_message()); !r) return std::unexpected(r.error());
  client.drain(2s);
  json::Object begin{{"cmd", "wifi_begin"}, {"id", id}, {"name", std::string(name)},
                     {"size", static_cast<std::uint64_t>(bytes.size())}, {"sum", static_cast<std::uint64_t>(sum)}};
  if (auto r = client.send_json(json::Value(std::move(begin))); !r) return std::unexpected(r.error());
  auto ack = client.wait_ack("wifi_begin", 20s);
  if (!ack) return std::unexpected(ack.error());
  // The network name and password have no fallback, so an acknowledgement without either ends the
  // transfer. Host and port do have one.
  const std::string* ssid = text_at(*ack, "ssid");
  if (ssid == nullptr) return std::unexpected(std::string("wifi_begin ack missing ssid"));
  const std::string* pass = text_at(*ack, "pass");
  if (pass == nullptr) return std::unexpected(std::string("wifi_begin ack missing pass"));
  const std::string* host_text = text_at(*ack, "host");
  const std::string host = host_text != nullptr ? *host_text : std::string("192.168.4.1");
  std::uint16_t port = 80;
  if (const json::Value* p = ack->find("port"); p != nullptr) {
    // A port the device names past 16 bits is a confused reply: using its low bits would send
    // the file to whatever else listens there.
    if (auto n = uint_at(*ack, "port"); n) {
      // Without this check 65616 would be cut to 80, a valid port that the device never named.
      if (*n > 0xFFFF) return std::unexpected(fmt::format("wifi_begin ack port {} out of range", *n));
      port = static_cast<std::uint16_t>(*n);
    }
  }
  auto device = wifi_device(wifi);
  if (!device) return std::unexpected(device.error());
  // Must be read before the join, since afterwards the current network would be the device's own.
  const std::optional<std::string> previous = current_wifi_ssid(wifi, *device);

  // Wrapped in a lambda so that a failed join, wait or upload ends only this part. A plain return
  // here would skip the wifi_end message and leave the Mac on the device's network.
  std::expected<std::uint64_t, std::string> leg = [&]() -> std::expected<std::uint64_t, std::string> {
    if (auto j = join_wifi(wifi, *device, *ssid, *pass); !j) return std::unexpected(j.error());
    if (auto w = wait_for_wifi_endpoint(host, port, timing.endpoint_limit, wifi.networks(*device), clock, timing); !w)
      return std::unexpected(w.error());
    return wifi_upload(host, port, id, name, bytes, sum, clock, timing);
  }();

  auto end_write = client.send_json(json::Value(json::Object{{"cmd", "wifi_end"}}));
  // Starts as an error with empty text for the case where wifi_end could not be sent. That text is
  // not reported, because the failed write is returned first.
  std::expected<json::Value, std::string> end_ack = std::unexpected(std::string());
  if (end_write) end_ack = client.wait_ack("wifi_end", 20s);
  // Back to where the Mac was, whatever happened; a failed rejoin is not the transfer's fault.
  if (previous && *previous != *ssid) (void)wifi.rejoin(*device, *previous);
  // Errors are reported in a fixed order: the failed BLE write, then the Wi-Fi part, then the
  // acknowledgement. The last check matters even after a good upload, because wifi_upload accepts
  // a connection closed without a reply.
  if (!end_write) return std::unexpected(end_write.error());
  if (!leg) return std::unexpected(leg.error());
  if (!end_ack) return std::unexpected(end_ack.error());
  if (auto r = client.send_json(json::Value(json::Object{{"cmd", "list"}})); !r) return std::unexpected(r.error());
  client.drain(4s);
  return PutOutcome{std::string(name), bytes.size(), sum};
}

// Loads the whole file into memory and derives the remote name from its base name and the checksum
// of its contents. An empty file gives an empty vector and is still sent on.
std::expected<PutOutcome, std::string> put_wifi(Q9Client& client, platform::wifi::Wifi& wifi,
                                                const std::filesystem::path& path, runtime::Clock& clock,
                                                const Timing& timing) {
  auto base = file_name(path);
  if (!base) return std::unexpected(base.error());
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected("read file: " + os_error(errno));
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Reaching the end of the file also stops the iterators, so only bad() shows that a read failed
  // and the vector may be short.
  if (in.bad()) return std::unexpected("read file: " + os_error(errno));
  const std::string remote = remote_name_for(*base, fnv1a(bytes));
  return put_wifi_bytes(client, wifi, remote, bytes, clock, timing);
}

}  // namespace q9lib
