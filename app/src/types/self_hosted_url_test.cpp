/*
 * Runs tables of URLs and hosts through the self-hosted URL checks and compares each result with
 * the expected one. URLs pass through code_of, which flattens the outcome to one string, so
 * accepted and refused URLs share a table. The rows sit close to both sides of the private ranges,
 * where a slip would let plain HTTP reach a public server.
 */
#include "types/self_hosted_url.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

// Gives "ok" for an accepted URL and the error code otherwise, so one string comparison covers
// both outcomes.
std::string code_of(const std::optional<std::string>& url) {
  auto r = self_hosted_url::validate(url);
  return r ? "ok" : r.error().code;
}

TEST(SelfHostedUrl, Validate) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      // Plain HTTP to this machine and private networks.
      {"http://localhost:11434/v1", "ok"},
      {"http://gpu-box.local", "ok"},
      {"http://gpubox:8080/", "ok"},
      {"http://192.168.1.20", "ok"},
      {"http://172.31.0.5:8000/x", "ok"},
      {"http://[::1]:8080", "ok"},
      {"http://[fd12::1]/v1", "ok"},
      {"http://[fe80::1]", "ok"},
      {"http://10.1.2.3", "ok"},
      {"http://api.localhost", "ok"},
      {"  HTTPS://API.EXAMPLE.COM/v1  ", "ok"},
      {"https://8.8.8.8", "ok"},
      // The short and hex forms browsers accept name the same addresses.
      {"http://0x7f.1/", "ok"},            // 127.0.0.1
      {"http://2130706433/", "ok"},        // 127.0.0.1
      {"http://0300.0250.1.1", "ok"},      // 192.168.1.1
      {"http://0x08.0x08.0x08.0x08", "insecure_url"},
      {"http://134744072", "insecure_url"},  // 8.8.8.8
      {"http://172.32.0.5", "insecure_url"},
      {"http://100.64.0.1", "insecure_url"},
      {"http://8.8.8.8:80", "insecure_url"},
      {"http://api.example.com", "insecure_url"},
      {"http://[::ffff:127.0.0.1]", "insecure_url"},
      {"http://[2001:db8::1]", "insecure_url"},
      {"http://localhost.example.com", "insecure_url"},
      // Credentials never ride in the URL.
      {"https://user@example.com", "credentials_not_allowed"},
      {"http://:secret@localhost", "credentials_not_allowed"},
      {"http://u:p@192.168.1.2", "credentials_not_allowed"},
      // Not a usable URL.
      {"ftp://example.com", "invalid_url"},
      {"example.com", "invalid_url"},
      {"http:/example.com", "invalid_url"},
      {"http://", "invalid_url"},
      {"https://host:99999", "invalid_url"},
      {"https://host:8a", "invalid_url"},
      {"http://256.1.1.1", "invalid_url"},
      {"http://1.2.3.4.5", "invalid_url"},
      {"http://[::1", "invalid_url"},
      {"http://[zz::1]", "invalid_url"},
      {"http://exa mple.com", "invalid_url"},
      {"javascript:alert(1)", "invalid_url"},
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(code_of(url), want) << url;
  EXPECT_EQ(code_of(std::nullopt), "ok");
  // Blanks alone count as no URL, which validate accepts.
  EXPECT_EQ(code_of("   "), "ok");
  EXPECT_EQ(self_hosted_url::validate("http://8.8.8.8").error().message,
            "Use https:// for public servers. http:// is allowed for localhost and private-network addresses.");
  // The last part of a short form fills the bytes that are left: in 0x7f.1 the 1 covers three
  // bytes, giving 127.0.0.1.
  EXPECT_EQ(self_hosted_url::parsed_host("http://0x7f.1/"), std::optional<std::string>("127.0.0.1"));
}

TEST(SelfHostedUrl, IsLocalHost) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", true},           {"[]", true},         {"LOCALHOST", true}, {"printer", true},   {"169.254.3.4", true},
      {"[::1]", true},      {"[fc00::5]", true},  {"172.15.0.1", false}, {"11.0.0.1", false}, {"example.com", false},
      {"[::]", false},      {"[fec0::1]", false},
  };
  for (const auto& [host, want] : cases) EXPECT_EQ(self_hosted_url::is_local_host(host), want) << host;
}

}  // namespace
