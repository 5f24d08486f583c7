// Test helpers for the proxy lookup: a clean proxy environment, a loopback listener standing in
// for a proxy, and the desktop listing form.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "net/proxy.h"
#include "net/test_loopback.h"

namespace net::proxy::testing {

const char* const kProxyVars[] = {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"};

// Clears the proxy environment for a test and puts it back afterwards.
struct CleanEnv {
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  CleanEnv() {
    for (const char* n : kProxyVars) {
      const char* v = std::getenv(n);
      saved.emplace_back(n, v ? std::optional<std::string>(v) : std::nullopt);
      ::unsetenv(n);
    }
  }
  ~CleanEnv() {
    for (auto& [n, v] : saved)
      if (v) ::setenv(n.c_str(), v->c_str(), 1);
      else ::unsetenv(n.c_str());
    net::proxy::set_proxy_source({});
  }
};

// A loopback TCP listener standing in for the proxy; closing it leaves a port that refuses.
struct Listener {
  int fd = -1;
  std::uint16_t port = 0;
  Listener() { fd = net::testing::listen_on_loopback(port, 8); }
  void close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  ~Listener() { close(); }
};

inline std::string listing(const std::string& https_enable, const std::string& https_host, const std::string& https_port,
                    const std::string& http_enable, const std::string& http_host, const std::string& http_port) {
  return "<dictionary> {\n  ExceptionsList : <array> {\n    0 : *.local\n  }\n  HTTPEnable : " + http_enable +
         "\n  HTTPPort : " + http_port + "\n  HTTPProxy : " + http_host + "\n  HTTPSEnable : " + https_enable +
         "\r\n  HTTPSPort : " + https_port + "\n  HTTPSProxy : " + https_host + "\n}\n";
}

}  // namespace net::proxy::testing
