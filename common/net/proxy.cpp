/*
 * Decides which proxy, if any, a download or the app's self-update goes through. Proxy variables
 * in the environment come first; without them the desktop's settings are read as a text listing,
 * parsed into an endpoint and used only if that endpoint accepts a connection. The listing comes
 * from system_proxy_listing(), which asks gsettings, or from a source installed with
 * set_proxy_source() and kept under source_mu. An empty result means no proxy from here.
 */
#include "net/proxy.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "log/log.h"
#include "proc/proc.h"
#include "text/ascii.h"
#include "text/text.h"

namespace net::proxy {

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::string host_of(std::string_view url) {
  if (auto sep = url.find("://"); sep != std::string_view::npos) url.remove_prefix(sep + 3);
  url = url.substr(0, url.find_first_of("/?#"));
  if (auto at = url.rfind('@'); at != std::string_view::npos) url.remove_prefix(at + 1);
  if (url.starts_with('[')) return std::string(url.substr(1, url.find(']') - 1));
  return text::ascii_lower(url.substr(0, url.find(':')));
}

// Expects a host from host_of(), already lower case. A no_proxy item covers the name and its
// subdomains: "example.com" and ".example.com" both match "a.example.com" but not
// "notexample.com", because the suffix is compared with its dot. NO_PROXY is read only when
// no_proxy is unset or empty.
bool bypassed(const std::string& host) {
  if (host == "localhost" || host == "::1" || host.starts_with("127.")) return true;
  std::string list = env("no_proxy");
  if (list.empty()) list = env("NO_PROXY");
  std::string_view rest = list;
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    if (item.starts_with('.')) item.remove_prefix(1);
    if (item.empty()) continue;
    if (item == "*") return true;
    const std::string pattern = text::ascii_lower(item);
    if (host == pattern || (host.size() > pattern.size() && host.ends_with("." + pattern))) return true;
  }
  return false;
}

}  // namespace

std::vector<std::string> download_proxy_env(std::string_view url) {
  const std::string host = host_of(url);
  if (!host.empty() && bypassed(host)) return {};
  std::vector<const char*> names = {"https_proxy", "HTTPS_PROXY"};
  // HTTP_PROXY in capitals is left out, as curl does, because a CGI server can fill that name from
  // a request's Proxy header.
  if (url.starts_with("http:")) names = {"http_proxy"};
  names.push_back("all_proxy");
  names.push_back("ALL_PROXY");
  for (const char* name : names)
    if (std::string v = env(name); !v.empty()) return {"-x", v};
  return {};
}

// Reverses the argument form into a bare proxy string, empty for none. A trailing "-x" without a
// value is ignored.
std::string proxy_from_args(const std::vector<std::string>& args) {
  for (std::size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == "-x") return args[i + 1];
  return {};
}


// ---- system proxy ----

namespace {

constexpr std::string_view kProxyTarget = "quorvane::commands::net_proxy";

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// The five-character limit keeps the sum at 99999 or less, so it cannot overflow before the range
// check. "+8080" gives 8080, while "70000" and "008080" are refused.
std::optional<std::uint16_t> parse_port(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty() || s.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// Any gap (flag not exactly "1", host missing or empty, port missing or unreadable) makes the
// whole entry absent, so callers never get half an endpoint.
std::optional<ProxyEndpoint> entry(std::string_view text, std::string_view enable, std::string_view host_key,
                                   std::string_view port_key) {
  if (scutil_value(text, enable) != "1") return std::nullopt;
  auto host = scutil_value(text, host_key);
  auto port_text = scutil_value(text, port_key);
  if (!host || host->empty() || !port_text) return std::nullopt;
  auto port = parse_port(*port_text);
  if (!port) return std::nullopt;
  return ProxyEndpoint{*host, *port};
}

std::mutex source_mu;
ProxySource source_override;

std::optional<std::string> listing() {
  ProxySource source;
  {
    std::lock_guard lock(source_mu);
    // Copied so that the source runs without the lock; it may be slow or call set_proxy_source()
    // itself, which would otherwise deadlock.
    source = source_override;
  }
  return source ? source() : system_proxy_listing();
}

// A GVariant text as gsettings prints it ('text' or "text", backslash escapes) to its value; a
// value holding blanks or control characters is no host and comes back empty.
std::string unquote(std::string_view v) {
  v = trim(v);
  if (v.size() >= 2 && (v.front() == '\'' || v.front() == '"') && v.back() == v.front()) {
    v = v.substr(1, v.size() - 2);
  }
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    char c = v[i];
    if (c == '\\' && i + 1 < v.size()) c = v[++i];
    // Values end up in a line-based listing, where a line break would start a new key, so one such
    // character voids the whole value.
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return {};
    out += c;
  }
  return out;
}

bool loopback_url(std::string_view url) {
  const std::string host = host_of(url);
  return host == "localhost" || host == "::1" || host.starts_with("127.");
}

std::optional<ProxyEndpoint> system_endpoint() {
  auto text = listing();
  if (!text) return std::nullopt;
  return parse_scutil_proxy(text::lossy_utf8(*text));
}

}  // namespace

bool proxy_env_set() {
  for (const char* name : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"})
    if (auto v = proc::child_env(name); v && !v->empty()) return true;
  return false;
}

// The key must be followed by blanks and a colon, so a longer key with the same start does not
// match. Only that first colon splits: "HTTPProxy : ::1" yields "::1". A key with nothing after
// its colon returns an empty string, unlike an absent key.
std::optional<std::string> scutil_value(std::string_view text, std::string_view key) {
  if (key.empty()) return std::nullopt;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    line = trim(line);
    if (!line.starts_with(key)) continue;
    std::string_view rest = line.substr(key.size());
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    if (!rest.starts_with(':')) continue;
    return std::string(trim(rest.substr(1)));
  }
  return std::nullopt;
}

// The HTTP entry is also used when the HTTPS one is enabled but incomplete.
std::optional<ProxyEndpoint> parse_scutil_proxy(std::string_view text) {
  if (auto e = entry(text, "HTTPSEnable", "HTTPSProxy", "HTTPSPort")) return e;
  return entry(text, "HTTPEnable", "HTTPProxy", "HTTPPort");
}

// Tests only that a TCP connection opens, using the first address found; nothing is sent. The
// socket is non-blocking so that poll can cap the wait at 500 ms.
bool proxy_reachable(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 || !found) return false;
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(found, &freeaddrinfo);
  const int fd = ::socket(found->ai_family, found->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, found->ai_protocol);
  if (fd < 0) return false;
  bool ok = false;
  if (::connect(fd, found->ai_addr, found->ai_addrlen) == 0) {
    ok = true;
  } else if (errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, 500) == 1) {
      int err = 0;
      socklen_t len = sizeof err;
      // poll reports the socket writable after a refused connection too; SO_ERROR tells the two
      // apart.
      ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
  }
  ::close(fd);
  return ok;
}

// Writes GNOME's settings in the layout parse_scutil_proxy() reads, so one parser serves both.
// GNOME has one mode for all protocols, hence the shared flag; an empty HTTPS host is dropped
// later by entry().
std::string render_gnome_proxy(std::string_view mode, std::string_view https_host, std::string_view https_port,
                               std::string_view http_host, std::string_view http_port) {
  const bool manual = unquote(mode) == "manual";
  std::string out = "<dictionary> {\n";
  auto add = [&](std::string_view key, const std::string& value) {
    out += "  ";
    out += key;
    out += " : ";
    out += value;
    out += "\n";
  };
  add("HTTPEnable", manual ? "1" : "0");
  add("HTTPPort", unquote(http_port));
  add("HTTPProxy", unquote(http_host));
  add("HTTPSEnable", manual ? "1" : "0");
  add("HTTPSPort", unquote(https_port));
  add("HTTPSProxy", unquote(https_host));
  out += "}\n";
  return out;
}

std::optional<std::string> system_proxy_listing() {
  const auto tool = proc::find_program("gsettings");
  if (!tool) return std::nullopt;
  auto get = [&](const char* schema, const char* key) -> std::optional<std::string> {
    proc::Options options;
    options.timeout = std::chrono::milliseconds(3000);
    auto r = proc::run(*tool, {"get", schema, key}, options);
    if (!r || !r->ok()) return std::nullopt;
    return r->out;
  };
  auto mode = get("org.gnome.system.proxy", "mode");
  if (!mode) return std::nullopt;
  // Other modes use no host or port, so four more program runs are saved. The listing still comes
  // back, with both flags 0.
  if (unquote(*mode) != "manual") return render_gnome_proxy(*mode, "", "", "", "");
  auto hs_host = get("org.gnome.system.proxy.https", "host");
  auto hs_port = get("org.gnome.system.proxy.https", "port");
  auto h_host = get("org.gnome.system.proxy.http", "host");
  auto h_port = get("org.gnome.system.proxy.http", "port");
  return render_gnome_proxy(*mode, hs_host.value_or(""), hs_port.value_or(""), h_host.value_or(""),
                            h_port.value_or(""));
}

// An empty source brings back the system's own listing.
void set_proxy_source(ProxySource source) {
  std::lock_guard lock(source_mu);
  source_override = std::move(source);
}

// Once a proxy variable is set the environment decides alone: if a no_proxy match leaves no
// arguments, the system setting is still not consulted. A configured proxy that does not answer is
// skipped, so the download goes direct instead of failing on it.
std::vector<std::string> download_proxy_args(std::string_view url) {
  if (proxy_env_set()) return download_proxy_env(url);
  if (!url.empty() && loopback_url(url)) return {};
  auto endpoint = system_endpoint();
  if (!endpoint) return {};
  if (proxy_reachable(endpoint->host, endpoint->port)) {
    logging::debug(kProxyTarget, "REQ-484: routing model download via system proxy", {{"proxy", endpoint->field()}});
    return {"-x", endpoint->url()};
  }
  logging::warn(kProxyTarget, "REQ-484: system proxy configured but not answering — downloading direct",
                {{"proxy", endpoint->field()}});
  return {};
}

// Returns a URL rather than arguments. Empty covers three cases: a proxy variable is set, no
// usable system proxy exists, or it does not answer.
std::optional<std::string> system_proxy_url_cmd() {
  if (proxy_env_set()) return std::nullopt;
  auto endpoint = system_endpoint();
  if (!endpoint) return std::nullopt;
  if (proxy_reachable(endpoint->host, endpoint->port)) {
    logging::info(kProxyTarget, "routing app self-update via system proxy", {{"proxy", endpoint->field()}});
    return endpoint->url();
  }
  logging::warn(kProxyTarget, "system proxy configured but not answering — updater will download direct",
                {{"proxy", endpoint->field()}});
  return std::nullopt;
}

}  // namespace net::proxy
