/*
 * Drives nmcli as a child process to find the Wi-Fi interface, read or change its network and list
 * its addresses. The Nmcli methods go through run; the queries then cut its text with lines_of and
 * split_terse, and addresses end in Subnet::parse. Nmcli holds just the tool's path, so calls
 * share no state, while the in-memory fake keeps its own under a mutex. Failures travel as error
 * text, except in current_network and networks, which answer them with nothing found.
 */
#include "platform/wifi.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>

#include "proc/proc.h"
#include "text/text.h"

namespace platform::wifi {
namespace {

// Applies to one nmcli run; a join that takes longer comes back as a "timed out" error.
constexpr auto kToolLimit = std::chrono::seconds(60);

// The views point into the caller's text, so that string must outlive them. Blank lines are kept
// as empty views, a trailing CR is cut, and a final newline adds no extra line: "a\r\nb\n" gives
// "a" and "b".
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    pos = end + 1;
  }
  return out;
}

// Quotes the arguments one by one, so that an SSID with spaces or quotes still reads as one
// argument in an error text.
std::string debug_list(const std::vector<std::string>& args) {
  std::string out = "[";
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i) out += ", ";
    out += text::quote_debug(args[i]);
  }
  return out + "]";
}

// Tries IPv4, then IPv6. The address lands in network byte order at the front of bytes: 4 bytes
// for AF_INET, 16 for AF_INET6. On false, family is left unset and must not be read.
bool parse_ip(std::string_view ip, int& family, unsigned char (&bytes)[16]) {
  const std::string s(ip);
  if (inet_pton(AF_INET, s.c_str(), bytes) == 1) {
    family = AF_INET;
    return true;
  }
  if (inet_pton(AF_INET6, s.c_str(), bytes) == 1) {
    family = AF_INET6;
    return true;
  }
  return false;
}

}  // namespace

std::optional<Subnet> Subnet::parse(std::string_view text) {
  const std::size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  Subnet s{std::string(text.substr(0, slash)), 0};
  const std::string_view bits = text.substr(slash + 1);
  // Three digits at most keep the sum below at 999 or less, so it cannot overflow before the range
  // check.
  if (bits.empty() || bits.size() > 3) return std::nullopt;
  for (char c : bits) {
    if (c < '0' || c > '9') return std::nullopt;
    s.prefix = s.prefix * 10 + static_cast<unsigned>(c - '0');
  }
  int family;
  unsigned char bytes[16];
  if (!parse_ip(s.address, family, bytes) || s.prefix > (family == AF_INET ? 32u : 128u)) return std::nullopt;
  return s;
}

bool Subnet::contains(std::string_view ip) const {
  int fa, fb;
  unsigned char a[16], b[16];
  if (!parse_ip(address, fa, a) || !parse_ip(ip, fb, b) || fa != fb) return false;
  const unsigned total = fa == AF_INET ? 32 : 128;
  // The fields are public, so a prefix set by hand may be too large; the cap keeps the loop inside
  // the bytes that parse_ip filled.
  const unsigned bits = prefix > total ? total : prefix;
  for (unsigned i = 0; i < bits; ++i) {
    const unsigned mask = 0x80u >> (i % 8);
    if ((a[i / 8] & mask) != (b[i / 8] & mask)) return false;
  }
  return true;
}

std::vector<std::string> split_terse(std::string_view line) {
  // Starts with one field, so an empty line gives one empty string and callers check the size
  // before they index.
  std::vector<std::string> fields(1);
  for (std::size_t i = 0; i < line.size(); ++i) {
    // An escape takes the next character as it is. A lone backslash at the end of the line has
    // nothing to escape and is kept.
    if (line[i] == '\\' && i + 1 < line.size()) {
      fields.back().push_back(line[++i]);
    } else if (line[i] == ':') {
      fields.emplace_back();
    } else {
      fields.back().push_back(line[i]);
    }
  }
  return fields;
}

Nmcli::Nmcli(std::filesystem::path program) : program_(std::move(program)) {}

Nmcli Nmcli::from_settings() {
  const char* p = std::getenv("QUORVANE_NMCLI");
  // A variable that is set but empty counts as unset.
  return Nmcli(p != nullptr && *p != '\0' ? std::filesystem::path(p) : std::filesystem::path("nmcli"));
}

std::expected<std::string, std::string> Nmcli::run(const std::vector<std::string>& args,
                                                    std::optional<std::string> stdin_data) {
  proc::Options options;
  options.timeout = kToolLimit;
  options.stdin_data = std::move(stdin_data);
  // Plain, untranslated output: the parsers below read its fixed words.
  options.env = {{"LC_ALL", "C"}};
  auto r = proc::run(program_, args, options);
  if (!r) {
    // The tool's own name leads here, then the system's words.
    return std::unexpected("nmcli: " + r.error().reason);
  }
  // Success is tested first; a timeout is named before standard error is looked at, so partial
  // output of a stopped run does not hide the cause.
  if (r->ok()) return text::lossy_utf8(r->out);
  if (r->timed_out) return std::unexpected("nmcli " + debug_list(args) + " timed out");
  std::string err = text::trim(text::lossy_utf8(r->err));
  if (!err.empty()) return std::unexpected(std::move(err));
  return std::unexpected("nmcli " + debug_list(args) + " failed");
}

std::expected<std::string, std::string> Nmcli::device() {
  auto out = run({"-t", "-f", "DEVICE,TYPE", "device", "status"});
  if (!out) return std::unexpected(out.error());
  for (std::string_view line : lines_of(*out)) {
    const auto fields = split_terse(line);
    // The type must match exactly, and the first such interface wins.
    if (fields.size() >= 2 && fields[1] == "wifi" && !fields[0].empty()) return fields[0];
  }
  return std::unexpected(std::string("macOS Wi-Fi device not found"));
}

std::optional<std::string> Nmcli::current_network(const std::string& device) {
  // "--rescan no" reads the list NetworkManager already has instead of waiting for a new scan.
  auto out = run({"-t", "-f", "ACTIVE,SSID", "device", "wifi", "list", "ifname", device, "--rescan", "no"});
  if (!out) return std::nullopt;
  for (std::string_view line : lines_of(*out)) {
    const auto fields = split_terse(line);
    if (fields.size() >= 2 && fields[0] == "yes") {
      std::string ssid = text::trim(fields[1]);
      // A hidden network can show a blank name, which is reported as no network.
      if (ssid.empty()) return std::nullopt;
      return ssid;
    }
  }
  return std::nullopt;
}

std::expected<void, std::string> Nmcli::join(const std::string& device, const std::string& ssid,
                                             const std::string& password) {
  // With --ask nmcli reads the secret it needs from standard input, so it never shows up in
  // the process list.
  std::vector<std::string> args = {"device", "wifi", "connect", ssid, "ifname", device};
  std::optional<std::string> input;
  if (!password.empty()) {
    // --ask is an option of nmcli itself, so it goes before the "device" command.
    args.insert(args.begin(), "--ask");
    input = password + "\n";
  }
  auto out = run(args, std::move(input));
  if (!out) {
    // The tool's own message could quote what it read; the secret never leaves in an error.
    std::string err = out.error();
    if (!password.empty())
      for (std::size_t at; (at = err.find(password)) != std::string::npos;) err.replace(at, password.size(), "***");
    return std::unexpected(std::move(err));
  }
  return {};
}

// The SSID is used as the name of a saved connection, so no password is passed.
std::expected<void, std::string> Nmcli::rejoin(const std::string& device, const std::string& ssid) {
  auto out = run({"connection", "up", "id", ssid, "ifname", device});
  if (!out) return std::unexpected(out.error());
  return {};
}

std::vector<Subnet> Nmcli::networks(const std::string& device) {
  std::vector<Subnet> out;
  auto text = run({"-t", "-f", "IP4.ADDRESS,IP6.ADDRESS", "device", "show", device});
  if (!text) return out;
  for (std::string_view line : lines_of(*text)) {
    // "IP4.ADDRESS[1]:192.168.4.2/24"; IPv6 colons come escaped.
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || !line.starts_with("IP")) continue;
    std::string value;
    // split_terse removes the escapes, and joining puts back colons that were not escaped:
    // "fe80\:\:1/64" is a single field and becomes "fe80::1/64".
    for (const auto& part : split_terse(line.substr(colon + 1))) value += (value.empty() ? "" : ":") + part;
    if (auto subnet = Subnet::parse(value)) out.push_back(std::move(*subnet));
  }
  return out;
}

namespace memory {

std::expected<std::string, std::string> Wifi::device() {
  std::lock_guard lk(mu_);
  return device_result;
}

std::optional<std::string> Wifi::current_network(const std::string&) {
  std::lock_guard lk(mu_);
  return network;
}

std::expected<void, std::string> Wifi::join(const std::string& device, const std::string& ssid,
                                            const std::string& password) {
  std::lock_guard lk(mu_);
  // The request is recorded before join_error is looked at, so joins() also shows failed attempts;
  // network changes only on success.
  joins_.push_back({device, ssid, password});
  if (join_error) return std::unexpected(*join_error);
  network = ssid;
  return {};
}

std::expected<void, std::string> Wifi::rejoin(const std::string& device, const std::string& ssid) {
  // Goes through join, which takes the mutex itself, so it must not be locked here. The record
  // carries an empty password.
  return join(device, ssid, "");
}

std::vector<Subnet> Wifi::networks(const std::string&) {
  std::lock_guard lk(mu_);
  return joined_networks;
}

std::vector<Wifi::Join> Wifi::joins() const {
  std::lock_guard lk(mu_);
  return joins_;
}

}  // namespace memory
}  // namespace platform::wifi
