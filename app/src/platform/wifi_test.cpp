/*
 * Tests Nmcli against a shell script that plays nmcli, and the subnet and field parsing directly.
 * FakeNmcli writes the script into its own temporary directory, and tool() gives an Nmcli that
 * runs it. Tests steer the answers with environment variables, which the child process inherits,
 * and unset them again so that later calls see the defaults. The script appends what it was given
 * to a log, which calls() reads back.
 */
#include "platform/wifi.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

namespace fsys = std::filesystem;
using platform::wifi::Nmcli;
using platform::wifi::Subnet;

// A stand-in nmcli: records its arguments (one per line) and its standard input, then answers
// as nmcli does for the command it was given. FAKE_* variables steer it.
class FakeNmcli {
 public:
  // The process id and the counter keep directories apart between parallel test runs and between
  // objects in one process.
  FakeNmcli() {
    dir_ = fsys::temp_directory_path() / ("fake-nmcli-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    fsys::create_directories(dir_);
    program_ = dir_ / "nmcli";
    // The stream is a temporary, so the script is flushed and closed at the end of this statement,
    // before chmod and before anything runs it. The script finds its log through its own path, and
    // its cat reads standard input to the end.
    std::ofstream(program_) << R"(#!/bin/sh
log="$(dirname "$0")/calls"
printf '%s\n' "--call--" >> "$log"
for a in "$@"; do printf 'arg:%s\n' "$a" >> "$log"; done
printf 'stdin:' >> "$log"; cat >> "$log"; printf '\n' >> "$log"
case "$*" in
  "-t -f DEVICE,TYPE device status")
    [ -n "$FAKE_NO_WIFI" ] && { printf 'eth0:ethernet\nlo:loopback\n'; exit 0; }
    printf 'eth0:ethernet\nwlp2s0:wifi\nlo:loopback\n' ;;
  "-t -f ACTIVE,SSID device wifi list ifname "*)
    printf 'no:Other\n'; [ -n "$FAKE_SSID" ] && printf 'yes:%s\n' "$FAKE_SSID"; exit 0 ;;
  "-t -f IP4.ADDRESS,IP6.ADDRESS device show "*)
    printf 'IP4.ADDRESS[1]:192.168.4.2/24\nIP6.ADDRESS[1]:fe80\\:\\:1/64\n' ;;
  *"wifi connect"*)
    [ -n "$FAKE_JOIN_STDERR" ] && { printf '%s\n' "$FAKE_JOIN_STDERR" >&2; exit 10; }
    [ -n "$FAKE_JOIN_FAIL" ] && exit 4
    printf 'Device successfully activated.\n' ;;
  "connection up"*) exit 0 ;;
  *) exit 2 ;;
esac
)";
    ::chmod(program_.c_str(), 0755);
  }
  ~FakeNmcli() {
    // The error_code form keeps a failed clean-up from throwing out of the destructor.
    std::error_code ec;
    fsys::remove_all(dir_, ec);
  }
  Nmcli tool() const { return Nmcli(program_); }
  std::string calls() const {
    std::ifstream in(dir_ / "calls");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  static inline int counter_ = 0;
  fsys::path dir_, program_;
};

TEST(Nmcli, DeviceNetworkAndAddresses) {
  FakeNmcli fake;
  auto nm = fake.tool();
  EXPECT_EQ(nm.device().value(), "wlp2s0");
  setenv("FAKE_NO_WIFI", "1", 1);
  EXPECT_EQ(nm.device().error(), "macOS Wi-Fi device not found");
  unsetenv("FAKE_NO_WIFI");
  // Without FAKE_SSID the list holds just "no:Other", so no line is active.
  EXPECT_FALSE(nm.current_network("wlp2s0"));
  setenv("FAKE_SSID", "Lab\\:5G", 1);  // terse output escapes the colon
  EXPECT_EQ(nm.current_network("wlp2s0").value(), "Lab:5G");
  unsetenv("FAKE_SSID");
  const auto nets = nm.networks("wlp2s0");
  ASSERT_EQ(nets.size(), 2u);
  EXPECT_TRUE(nets[0].contains("192.168.4.1"));
  EXPECT_FALSE(nets[0].contains("192.168.5.1"));
  EXPECT_EQ(nets[1].address, "fe80::1");
}

TEST(Nmcli, JoinKeepsThePasswordOffTheCommandLineAndOutOfErrors) {
  FakeNmcli fake;
  auto nm = fake.tool();
  ASSERT_TRUE(nm.join("wlp2s0", "Q9DEMO-AP", "hunter2-secret"));
  const std::string calls = fake.calls();
  // The match covers consecutive log lines, so it checks the order as well, with --ask in front.
  EXPECT_NE(calls.find("arg:--ask\narg:device\narg:wifi\narg:connect\narg:Q9DEMO-AP\narg:ifname\narg:wlp2s0\n"), std::string::npos)
      << calls;
  EXPECT_NE(calls.find("stdin:hunter2-secret\n"), std::string::npos);
  EXPECT_EQ(calls.find("arg:hunter2-secret"), std::string::npos);

  // The script exits with 4 and prints nothing, so run falls back to the quoted argument list,
  // where the quotes in the SSID come out escaped.
  setenv("FAKE_JOIN_FAIL", "1", 1);
  auto failed = nm.join("wlp2s0", "Q9 \"AP\"", "hunter2-secret");
  unsetenv("FAKE_JOIN_FAIL");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(),
            R"(nmcli ["--ask", "device", "wifi", "connect", "Q9 \"AP\"", "ifname", "wlp2s0"] failed)");
  setenv("FAKE_JOIN_STDERR", "Error: No network with SSID 'x' found.", 1);
  EXPECT_EQ(nm.join("wlp2s0", "x", "").error(), "Error: No network with SSID 'x' found.");
  // The script checks FAKE_JOIN_STDERR first and repeats the secret; join must replace it with
  // "***" before the error comes back.
  setenv("FAKE_JOIN_STDERR", "Error: secret 'hunter2-secret' rejected.", 1);
  EXPECT_EQ(nm.join("wlp2s0", "x", "hunter2-secret").error(), "Error: secret '***' rejected.");
  unsetenv("FAKE_JOIN_STDERR");
  // An open network: no --ask, nothing on standard input.
  ASSERT_TRUE(nm.join("wlp2s0", "Open", ""));
  // The log grows over the calls. Starting the match at "--call--" proves that no --ask came
  // before "device", and "stdin:" followed by a newline proves that the input was empty.
  EXPECT_NE(fake.calls().find("--call--\narg:device\narg:wifi\narg:connect\narg:Open\narg:ifname\narg:wlp2s0\nstdin:\n"),
            std::string::npos);
  ASSERT_TRUE(nm.rejoin("wlp2s0", "Home"));
  EXPECT_NE(fake.calls().find("arg:connection\narg:up\narg:id\narg:Home\n"), std::string::npos);
}

TEST(Nmcli, MissingToolIsNamed) {
  Nmcli nm("/nonexistent/nmcli");
  auto r = nm.device();
  ASSERT_FALSE(r);
  // Only the prefix is checked, because the rest is the system's own wording.
  EXPECT_TRUE(r.error().starts_with("nmcli: ")) << r.error();
  EXPECT_FALSE(nm.current_network("wlan0"));
}

TEST(WifiSubnet, ParseAndContain) {
  EXPECT_TRUE(Subnet::parse("127.0.0.1/8")->contains("127.4.5.6"));
  EXPECT_FALSE(Subnet::parse("127.0.0.1/8")->contains("::1"));
  EXPECT_TRUE(Subnet::parse("fe80::1/64")->contains("fe80::abcd"));
  // A prefix of 0 compares no bits, so any IPv4 address is inside.
  EXPECT_TRUE(Subnet::parse("10.0.0.5/0")->contains("8.8.8.8"));
  // In turn: no slash, prefix above 32, three address parts, no address, no digits, prefix above
  // 128.
  for (const char* bad : {"10.0.0.1", "10.0.0.1/33", "10.0.0/8", "x/8", "10.0.0.1/", "::1/129"})
    EXPECT_FALSE(Subnet::parse(bad)) << bad;
  // In the raw string "\:" is an escaped colon and "\\" an escaped backslash, so the line splits
  // at just two colons.
  EXPECT_EQ(platform::wifi::split_terse(R"(yes:Lab\:5G:a\\b)"), (std::vector<std::string>{"yes", "Lab:5G", "a\\b"}));
}

}  // namespace
