// The proxy a download goes through. The transfer layer never reads the proxy environment itself
// (what runs is what the caller decided), so downloads that should honour the user's proxy ask
// here. Two sources, in order: a proxy the user set in the environment wins; otherwise the
// desktop's configured web proxy (HTTPS entry before HTTP), used only when it accepts a TCP
// connection within 500 ms, so a stale setting never blocks a download.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace net::proxy {

// The curl-style proxy arguments for fetching `url` from the environment alone: "-x" and the
// proxy URL from https_proxy, HTTPS_PROXY, all_proxy or ALL_PROXY (http_proxy too for an http
// URL), first set wins; none when no proxy is configured, when no_proxy / NO_PROXY names the host
// (or is "*"), or for a loopback host.
std::vector<std::string> download_proxy_env(std::string_view url = {});

// The proxy URL in such arguments ("" for none).
std::string proxy_from_args(const std::vector<std::string>& args);

struct ProxyEndpoint {
  std::string host;
  std::uint16_t port = 0;
  std::string url() const { return "http://" + host + ":" + std::to_string(port); }  // "http" for HTTPS too
  std::string field() const { return host + ":" + std::to_string(port); }
  bool operator==(const ProxyEndpoint&) const = default;
};

// True when one of HTTPS_PROXY, https_proxy, HTTP_PROXY, http_proxy, ALL_PROXY, all_proxy is set
// to a non-empty value (in the environment or the app's child-environment additions).
bool proxy_env_set();

// The value of `key` in a "Key : value" listing (one entry a line, blanks around both ignored);
// the first line whose key is exactly `key` wins.
std::optional<std::string> scutil_value(std::string_view text, std::string_view key);

// The enabled HTTPS entry when complete (host non-empty, port an unsigned 16-bit decimal),
// else the enabled HTTP entry, else none.
std::optional<ProxyEndpoint> parse_scutil_proxy(std::string_view text);

// A TCP connection to the first address `host`/`port` resolves to, within 500 ms.
bool proxy_reachable(const std::string& host, std::uint16_t port);

// The desktop's proxy settings rendered as the listing `parse_scutil_proxy` reads. On Linux they
// come from GNOME's settings ("gsettings", schema org.gnome.system.proxy); none when the tool is
// missing or fails. `render_gnome_proxy` is the rendering of the tool's printed values.
using ProxySource = std::function<std::optional<std::string>()>;
std::optional<std::string> system_proxy_listing();
std::string render_gnome_proxy(std::string_view mode, std::string_view https_host, std::string_view https_port,
                               std::string_view http_host, std::string_view http_port);
// Replaces the desktop source (tests); an empty function restores it.
void set_proxy_source(ProxySource source);

// What every model download appends to its transfer: the environment's proxy when one is set
// (passed explicitly, since the transfer layer reads no environment), else the reachable system
// proxy, else nothing. Loopback hosts are never proxied. Asked afresh on every call.
std::vector<std::string> download_proxy_args(std::string_view url = {});

// The front-end command for the self-updater: the reachable system proxy's URL, or none (also
// when the environment already names a proxy).
std::optional<std::string> system_proxy_url_cmd();

}  // namespace net::proxy
