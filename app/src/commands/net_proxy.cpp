/*
 * Decides from the environment whether a download goes through a proxy, and returns the choice as
 * command-line style arguments. The URL is reduced to its host, the host is checked against
 * loopback names and the no-proxy list, and only then are the proxy variables read in order.
 * Nothing is cached, so a changed variable counts from the next call.
 */
#include "commands/net_proxy.h"

#include <cstdlib>

namespace commands::net_proxy {

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string host_of(std::string_view url) {
  if (auto sep = url.find("://"); sep != std::string_view::npos) url.remove_prefix(sep + 3);
  url = url.substr(0, url.find_first_of("/?#"));
  // The path is already cut off, so an '@' found here ends the user information and not a path
  // segment.
  if (auto at = url.rfind('@'); at != std::string_view::npos) url.remove_prefix(at + 1);
  if (url.starts_with('[')) return std::string(url.substr(1, url.find(']') - 1));
  std::string host(url.substr(0, url.find(':')));
  for (auto& c : host) c = lower(c);
  return host;
}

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
    std::string pattern(item);
    for (auto& c : pattern) c = lower(c);
    // The added dot keeps matches on label borders: "example.com" covers "api.example.com" but not
    // "badexample.com".
    if (host == pattern || (host.size() > pattern.size() && host.ends_with("." + pattern))) return true;
  }
  return false;
}

}  // namespace

std::vector<std::string> download_proxy_env(std::string_view url) {
  const std::string host = host_of(url);
  if (!host.empty() && bypassed(host)) return {};
  std::vector<const char*> names = {"https_proxy", "HTTPS_PROXY"};
  // An http URL replaces the https names instead of adding to them, so https_proxy is not read for
  // it.
  if (url.starts_with("http:")) names = {"http_proxy"};
  names.push_back("all_proxy");
  names.push_back("ALL_PROXY");
  for (const char* name : names)
    if (std::string v = env(name); !v.empty()) return {"-x", v};
  return {};
}

std::string proxy_from_args(const std::vector<std::string>& args) {
  for (std::size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == "-x") return args[i + 1];
  return {};
}

}  // namespace commands::net_proxy
