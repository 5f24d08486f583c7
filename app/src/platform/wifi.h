// The Mac's Wi-Fi as the Q9's side path needs it: find the Wi-Fi interface, read the network it
// is on, join a network (and go back to the previous one), and say which addresses the joined
// network holds. Backends: NetworkManager's nmcli here, and an in-memory fake for tests.
#pragma once

#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::wifi {

// An address with its prefix length, as an interface holds it ("192.168.4.2/24").
struct Subnet {
  std::string address;
  unsigned prefix = 0;
  static std::optional<Subnet> parse(std::string_view text);
  // True when `ip` (numeric IPv4 or IPv6, no brackets) lies in this network.
  bool contains(std::string_view ip) const;
};

class Wifi {
 public:
  virtual ~Wifi() = default;
  // The Wi-Fi interface's name, or an error text ("macOS Wi-Fi device not found" when none).
  virtual std::expected<std::string, std::string> device() = 0;
  // The network (SSID) the interface is on; none when it is on none or the query fails.
  virtual std::optional<std::string> current_network(const std::string& device) = 0;
  // Joins `ssid`. The password never appears in a process's arguments, a log or an error text.
  virtual std::expected<void, std::string> join(const std::string& device, const std::string& ssid,
                                                const std::string& password) = 0;
  // Goes back to a network the system already knows.
  virtual std::expected<void, std::string> rejoin(const std::string& device, const std::string& ssid) = 0;
  // The networks the interface is on now.
  virtual std::vector<Subnet> networks(const std::string& device) = 0;
};

// NetworkManager's command-line client. `program` is the tool (a name looked up in PATH or a path).
class Nmcli : public Wifi {
 public:
  explicit Nmcli(std::filesystem::path program = "nmcli");
  // The tool named by QUORVANE_NMCLI, else "nmcli".
  static Nmcli from_settings();

  std::expected<std::string, std::string> device() override;
  std::optional<std::string> current_network(const std::string& device) override;
  std::expected<void, std::string> join(const std::string& device, const std::string& ssid,
                                        const std::string& password) override;
  std::expected<void, std::string> rejoin(const std::string& device, const std::string& ssid) override;
  std::vector<Subnet> networks(const std::string& device) override;

  // Runs the tool: its standard output on exit status 0, else its trimmed standard error, or
  // "nmcli [args] failed" when that is empty; "nmcli: <system error>" when it cannot start.
  std::expected<std::string, std::string> run(const std::vector<std::string>& args,
                                              std::optional<std::string> stdin_data = std::nullopt);

 private:
  std::filesystem::path program_;
};

// Splits one line of nmcli's terse output at unescaped colons ("\:" and "\\" are escapes).
std::vector<std::string> split_terse(std::string_view line);

namespace memory {

// A Wi-Fi that joins whatever it is told; tests read what it was asked.
class Wifi : public wifi::Wifi {
 public:
  struct Join {
    std::string device, ssid, password;
  };
  std::expected<std::string, std::string> device_result = std::string("wlan0");
  std::optional<std::string> network;                       // the current network
  std::optional<std::string> join_error;                    // join and rejoin fail with this
  std::vector<Subnet> joined_networks{{"127.0.0.1", 8}};    // a loopback network: tests reach 127.0.0.1 only

  std::expected<std::string, std::string> device() override;
  std::optional<std::string> current_network(const std::string& device) override;
  std::expected<void, std::string> join(const std::string& device, const std::string& ssid,
                                        const std::string& password) override;
  std::expected<void, std::string> rejoin(const std::string& device, const std::string& ssid) override;
  std::vector<Subnet> networks(const std::string& device) override;
  std::vector<Join> joins() const;

 private:
  mutable std::mutex mu_;
  std::vector<Join> joins_;
};

}  // namespace memory
}  // namespace platform::wifi
