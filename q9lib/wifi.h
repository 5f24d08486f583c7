// The Wi-Fi side path to a Q9: the device opens an access point of its own and takes a large
// file as one plain HTTP PUT. The network steps go through platform::wifi.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/wifi.h"

namespace runtime {
class Clock;
}

namespace q9lib {

class Q9Client;

// Every time limit of the side path. Production values are the device's; tests shrink them.
struct Timing {
  std::chrono::milliseconds probe_connect{2000};
  std::chrono::milliseconds probe_write{2000};
  std::chrono::milliseconds endpoint_limit{30000};  // what the transfer gives wait_for_wifi_endpoint
  std::chrono::milliseconds endpoint_retry{500};
  std::chrono::milliseconds upload_connect{10000};
  std::chrono::milliseconds upload_read{30000};
  std::chrono::milliseconds upload_write{30000};
  // After a reset without a reply: the device is still storing the file when it drops the socket.
  std::chrono::milliseconds after_reset{1800};
};

inline constexpr std::size_t kDefaultWifiChunkBytes = 16384;
inline constexpr std::size_t kMinWifiChunkBytes = 4096;
inline constexpr std::size_t kMaxWifiChunkBytes = 262144;

// A numeric "host:port" ("1.2.3.4:80" or "[::1]:80").
struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;
  static std::expected<SocketAddress, std::string> parse(std::string_view host, std::uint16_t port);
};

std::expected<std::string, std::string> wifi_device(platform::wifi::Wifi& wifi);
std::optional<std::string> current_wifi_ssid(platform::wifi::Wifi& wifi, const std::string& interface);
// An empty or absent password joins an open network.
std::expected<void, std::string> join_wifi(platform::wifi::Wifi& wifi, const std::string& interface,
                                           const std::string& ssid, const std::optional<std::string>& password);

// Connects, writes "GET /ping" and closes; the reply is never read.
std::expected<void, std::string> probe_http(const SocketAddress& address, std::string_view host,
                                            const Timing& timing = {});
// Probes every `timing.endpoint_retry` until one probe succeeds or `limit` has passed (at least one
// probe). `host` must be a numeric address inside one of `joined` (the network just joined).
std::expected<void, std::string> wait_for_wifi_endpoint(std::string_view host, std::uint16_t port,
                                                        std::chrono::milliseconds limit,
                                                        const std::vector<platform::wifi::Subnet>& joined,
                                                        runtime::Clock& clock, const Timing& timing = {});
// One PUT /put?id&name&size&sum; the elapsed whole milliseconds (at least 1) or an error text.
std::expected<std::uint64_t, std::string> wifi_upload(std::string_view host, std::uint16_t port, std::string_view id,
                                                      std::string_view name, std::span<const std::uint8_t> body,
                                                      std::uint32_t sum, runtime::Clock& clock,
                                                      const Timing& timing = {});

// A file the device took over its Wi-Fi and confirmed by its "wifi_end" ack.
struct PutOutcome {
  std::string name;
  std::uint64_t size = 0;
  std::uint32_t sum = 0;
};

// The whole Wi-Fi push: "wifi_begin" over BLE, the Mac onto the device's access point, the PUT,
// "wifi_end" (the device's verdict), the previous network back, then a "list" refresh. The
// caller holds the client for the whole call. The previous network is rejoined on every path
// that left it, and the device's own address must lie on the network just joined.
std::expected<PutOutcome, std::string> put_wifi_bytes(Q9Client& client, platform::wifi::Wifi& wifi, std::string_view name,
                                                      std::span<const std::uint8_t> bytes, runtime::Clock& clock,
                                                      const Timing& timing = {});
// The same for a local file, named on the device by remote_name_for.
std::expected<PutOutcome, std::string> put_wifi(Q9Client& client, platform::wifi::Wifi& wifi,
                                                const std::filesystem::path& path, runtime::Clock& clock,
                                                const Timing& timing = {});

// Letters, digits and -._~ stay; every other byte becomes %XX.
std::string url_encode(std::string_view text);
// Digits with at most one leading "+", within 64 bits.
std::optional<std::uint64_t> parse_unsigned(std::string_view text);
// Q9_WIFI_CHUNK_BYTES clamped to 4 KiB..256 KiB; 16 KiB when unset or invalid.
std::size_t wifi_write_chunk_bytes();
// A positive whole number from the environment, else `fallback`.
std::size_t env_usize(const char* name, std::size_t fallback);

}  // namespace q9lib
