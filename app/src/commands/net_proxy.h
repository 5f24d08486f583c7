// The proxy a download goes through. The transfer layer never reads the proxy environment itself
// (what runs is what the caller decided), so downloads that should honour the user's proxy ask
// here. There is no system proxy store on this platform: the environment is the configuration.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace commands::net_proxy {

// The curl-style proxy arguments for fetching `url`: "-x" and the proxy URL from https_proxy,
// HTTPS_PROXY, all_proxy or ALL_PROXY (http_proxy too for an http URL), first set wins; none when
// no proxy is configured, when no_proxy / NO_PROXY names the host (or is "*"), or for a loopback
// host.
std::vector<std::string> download_proxy_env(std::string_view url = {});

// The proxy URL in such arguments ("" for none).
std::string proxy_from_args(const std::vector<std::string>& args);

}  // namespace commands::net_proxy
