#include "types/self_hosted_url.h"

#include <arpa/inet.h>

#include <array>
#include <cstdint>
#include <vector>

#include "text/ascii.h"
#include "text/text.h"
#include "text/hex.h"

namespace self_hosted_url {

namespace {

// Shared by the prefix check in validate and by each refusal of parse, so the caller can't tell
// these causes apart.
SelfHostedUrlError invalid() {
  return {"invalid_url", "Enter a complete URL beginning with http:// or https://."};
}

using util::hex_digit;

// One part of an IPv4 host: decimal, 0x hex or leading-zero octal. None when it is not a number.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    radix = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    radix = 8;
    part.remove_prefix(1);
  }
  std::uint64_t n = 0;
  for (char c : part) {
    int d = hex_digit(c);
    // The radix test also rejects digits that are valid only in a larger base, such as the 8 in
    // "08" or the a in "1a".
    if (d < 0 || d >= radix) return std::nullopt;
    n = n * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
    // Stops before n can overflow. The value returned is above 2^32, so parse_ipv4 refuses it in
    // any position.
    if (n > 0xFFFFFFFFull * 256) return std::uint64_t{0x1FFFFFFFFFull};  // past any valid value
  }
  return n;
}

// The host's parts between dots, empty ones kept.
std::vector<std::string_view> dot_parts(std::string_view host) {
  // There is at least one part, even for an empty host, so callers may use back(). "a..b" gives
  // "a", "" and "b".
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    auto dot = host.find('.', start);
    parts.push_back(host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

bool ends_in_number(std::string_view host) {
  std::vector<std::string_view> parts = dot_parts(host);
  // A single trailing dot is ignored, so "1.2.3.4." still counts as numeric.
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  // Digits alone are enough, even when they form no valid number: "a.09" must go on to parse_ipv4
  // and fail there instead of passing as a name.
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  return ipv4_number(last).has_value() && (last.starts_with("0x") || last.starts_with("0X"));
}

// bad means that the host ends like an address but isn't one, which makes parse refuse the whole
// URL; not_v4 leaves it as a name.
enum class V4 { not_v4, bad, ok };

// The WHATWG IPv4 parser: up to four parts, the last filling the remaining bytes.
V4 parse_ipv4(std::string_view host, std::string& dotted) {
  if (!ends_in_number(host)) return V4::not_v4;
  std::vector<std::string_view> parts = dot_parts(host);
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
  if (parts.size() > 4) return V4::bad;
  std::vector<std::uint64_t> nums;
  for (auto p : parts) {
    auto n = ipv4_number(p);
    if (!n) return V4::bad;
    nums.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < nums.size(); ++i)
    if (nums[i] > 255) return V4::bad;
  const std::uint64_t limit = 1ull << (8 * (5 - nums.size()));
  if (nums.back() >= limit) return V4::bad;
  std::uint64_t addr = nums.back();
  for (std::size_t i = 0; i + 1 < nums.size(); ++i) addr += nums[i] << (8 * (3 - i));
  dotted = std::to_string((addr >> 24) & 255) + "." + std::to_string((addr >> 16) & 255) + "." +
           std::to_string((addr >> 8) & 255) + "." + std::to_string(addr & 255);
  return V4::ok;
}

// Holds the scheme in lower case and the host in its rewritten form, with brackets kept around
// IPv6.
struct Parsed {
  std::string scheme, host;
  bool credentials = false;
};

std::optional<Parsed> parse(std::string_view url) {
  Parsed p;
  const auto colon = url.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  p.scheme = text::ascii_lower(url.substr(0, colon));
  if (p.scheme != "http" && p.scheme != "https") return std::nullopt;
  std::string_view rest = url.substr(colon + 1);
  // Special schemes take any run of slashes and backslashes before the authority.
  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  const auto end = rest.find_first_of("/\\?#");
  std::string_view authority = rest.substr(0, end);
  // The last @ ends the user part, so an earlier one belongs to the user name or password.
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view userinfo = authority.substr(0, at);
    const auto sep = userinfo.find(':');
    const std::string_view user = userinfo.substr(0, sep);
    const std::string_view pass = sep == std::string_view::npos ? std::string_view{} : userinfo.substr(sep + 1);
    p.credentials = !user.empty() || !pass.empty();
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority, port;
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
    }
  } else if (const auto c = authority.rfind(':'); c != std::string_view::npos) {
    host = authority.substr(0, c);
    port = authority.substr(c + 1);
  }
  if (port.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  if (!port.empty()) {
    std::uint64_t n = 0;
    for (char ch : port) {
      n = n * 10 + static_cast<std::uint64_t>(ch - '0');
      // Checking after each digit keeps a long port from overflowing n. An empty port, as in
      // "host:", is accepted.
      if (n > 65535) return std::nullopt;
    }
  }
  if (host.empty()) return std::nullopt;
  if (host.front() == '[') {
    const std::string inner(host.substr(1, host.size() - 2));
    in6_addr a6{};
    // A zone suffix such as %eth0 is refused before the address is parsed.
    if (inner.find('%') != std::string::npos || ::inet_pton(AF_INET6, inner.c_str(), &a6) != 1) return std::nullopt;
    p.host = "[" + text::ascii_lower(inner) + "]";
    return p;
  }
  // Decoding comes before the checks below, so an encoded slash or digit is judged as the
  // character it stands for.
  std::string name = text::ascii_lower(util::percent_decode(host));
  // Forbidden host code points.
  for (unsigned char ch : name)
    if (ch <= 0x20 || ch == 0x7F || std::string_view("#%/:<>?@[\\]^|").find(static_cast<char>(ch)) != std::string_view::npos)
      return std::nullopt;
  if (name.empty()) return std::nullopt;
  std::string dotted;
  switch (parse_ipv4(name, dotted)) {
    case V4::bad: return std::nullopt;
    case V4::ok: p.host = dotted; break;
    case V4::not_v4: p.host = name; break;
  }
  return p;
}

}  // namespace

// Unlike validate, this also accepts a URL without two slashes, such as http:host, and doesn't
// look at credentials or at whether the host is local.
std::optional<std::string> parsed_host(std::string_view url) {
  auto p = parse(text::trim(url));
  if (!p) return std::nullopt;
  return p->host;
}

std::expected<void, SelfHostedUrlError> validate(const std::optional<std::string>& url) {
  // No URL, or one of blanks only, is valid and means that none is set.
  if (!url) return {};
  const std::string trimmed = text::trim(*url);
  if (trimmed.empty()) return {};
  const std::string lower = text::ascii_lower(trimmed);
  if (!lower.starts_with("http://") && !lower.starts_with("https://")) return std::unexpected(invalid());
  auto p = parse(trimmed);
  if (!p) return std::unexpected(invalid());
  if (p->credentials)
    return std::unexpected(SelfHostedUrlError{
        "credentials_not_allowed", "Remove the username or password from the URL. Enter the API key in the API Key field."});
  if (p->scheme == "http" && !is_local_host(p->host))
    return std::unexpected(SelfHostedUrlError{
        "insecure_url", "Use https:// for public servers. http:// is allowed for localhost and private-network addresses."});
  return {};
}

bool is_local_host(std::string_view host) {
  while (!host.empty() && host.front() == '[') host.remove_prefix(1);
  while (!host.empty() && host.back() == ']') host.remove_suffix(1);
  if (host.empty()) return true;
  const std::string h = text::ascii_lower(host);
  if (h == "localhost" || h.ends_with(".localhost") || h.ends_with(".local")) return true;
  // A name without dots, such as "nas", counts as local. The colon test keeps IPv6 addresses out
  // of this rule.
  if (h.find('.') == std::string::npos && h.find(':') == std::string::npos) return true;
  in_addr a4{};
  if (::inet_pton(AF_INET, h.c_str(), &a4) == 1) {
    // s_addr is in network byte order, so b[0] is the first number of the address on any machine.
    const auto* b = reinterpret_cast<const unsigned char*>(&a4.s_addr);
    return b[0] == 10 || b[0] == 127 || (b[0] == 169 && b[1] == 254) || (b[0] == 192 && b[1] == 168) ||
           (b[0] == 172 && b[1] >= 16 && b[1] <= 31);
  }
  in6_addr a6{};
  if (::inet_pton(AF_INET6, h.c_str(), &a6) == 1) {
    const unsigned char* b = a6.s6_addr;
    static const std::array<unsigned char, 16> loopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (std::equal(loopback.begin(), loopback.end(), b)) return true;
    // Accepts fc00::/7 and fe80::/10; the mask lets the second byte run from 80 to bf.
    return b[0] == 0xfc || b[0] == 0xfd || (b[0] == 0xfe && (b[1] & 0xc0) == 0x80);
  }
  return false;
}

}  // namespace self_hosted_url
