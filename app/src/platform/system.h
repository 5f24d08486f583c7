// Facts about the machine: what the app asks of the system tools on a Mac (sysctl, sw_vers,
// statvfs), answered here from /proc, /etc/os-release, uname and statvfs.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace platform::system {

struct DiskSpace {
  std::uint64_t free_bytes = 0;
  std::uint64_t total_bytes = 0;
};

class System {
 public:
  virtual ~System() = default;
  // The answer `sysctl -n <name>` would give, trimmed, or the tool's error text
  // ("exit Some(1): sysctl: unknown oid '<name>'").
  virtual std::expected<std::string, std::string> sysctl(std::string_view name) = 0;
  // The operating system's product version, as `sw_vers -productVersion` gives it.
  virtual std::expected<std::string, std::string> product_version() = 0;
  // File-system statistics of an existing path; none when the call fails.
  virtual std::optional<DiskSpace> disk_space(const std::filesystem::path& path) = 0;
};

// Linux: machdep.cpu.brand_string from /proc/cpuinfo ("model name", else "Hardware"/"CPU part"),
// hw.memsize from /proc/meminfo, hw.optional.arm64 from the machine type ("1" on aarch64, else
// "0"), hw.model from the firmware's product name (/sys/class/dmi/id/product_name), the product
// version from /etc/os-release (VERSION_ID). `root` lets tests use fixtures.
class LinuxSystem : public System {
 public:
  explicit LinuxSystem(std::filesystem::path root = "/", std::optional<std::string> machine = std::nullopt);
  std::expected<std::string, std::string> sysctl(std::string_view name) override;
  std::expected<std::string, std::string> product_version() override;
  std::optional<DiskSpace> disk_space(const std::filesystem::path& path) override;

 private:
  std::filesystem::path root_;
  std::optional<std::string> machine_;
};

// The system the app asks; tests put a fake in its place for as long as the guard lives.
System& current();
class ScopedSystem {
 public:
  explicit ScopedSystem(System& s);
  ~ScopedSystem();
  ScopedSystem(const ScopedSystem&) = delete;
  ScopedSystem& operator=(const ScopedSystem&) = delete;

 private:
  System* previous_;
};

}  // namespace platform::system
