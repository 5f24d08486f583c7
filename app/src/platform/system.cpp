/*
 * Answers a handful of sysctl-style names, the system version and disk space from Linux sources.
 * The files are looked up below root_, while uname and statvfs ask the running system directly.
 * What can't be read comes back as error text in the form of a failed command, or as nullopt for
 * disk space. current() returns the System installed by a ScopedSystem, or else one shared
 * LinuxSystem.
 */
#include "platform/system.h"

#include <sys/statvfs.h>
#include <sys/utsname.h>

#include <atomic>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "text/text.h"

namespace platform::system {
namespace {

// An empty file gives an empty string; nullopt means it couldn't be opened. Reading to the end
// avoids relying on the file size, which /proc reports as zero.
std::optional<std::string> read_whole(const std::filesystem::path& p) {
  std::ifstream in(p);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// "key<spaces>:<value>" lines as in /proc/cpuinfo and /proc/meminfo.
std::optional<std::string> proc_field(const std::string& text, std::string_view key) {
  // The first matching line wins, so for cpuinfo that is the first processor listed. The split is
  // at the first colon, so a value may contain more: "MemTotal:   16384 kB" gives "16384 kB".
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    if (text::trim(std::string_view(line).substr(0, colon)) == key) return text::trim(std::string_view(line).substr(colon + 1));
  }
  return std::nullopt;
}

std::string unknown_oid(std::string_view name) { return fmt::format("exit Some(1): sysctl: unknown oid '{}'", name); }

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  // The product of two 64-bit values always fits in 128 bits. For example, 2^54 times 1024 is
  // 2^64, one too many, and becomes UINT64_MAX instead of wrapping to 0.
  unsigned __int128 p = static_cast<unsigned __int128>(a) * b;
  return p > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(p);
}

LinuxSystem& real_system() {
  static LinuxSystem s;
  return s;
}

std::atomic<System*> g_current{nullptr};

}  // namespace

LinuxSystem::LinuxSystem(std::filesystem::path root, std::optional<std::string> machine)
    : root_(std::move(root)), machine_(std::move(machine)) {}

std::expected<std::string, std::string> LinuxSystem::sysctl(std::string_view name) {
  if (name == "hw.optional.arm64") {
    std::string machine;
    if (machine_) {
      machine = *machine_;
    } else {
      struct utsname u {};
      if (::uname(&u) != 0) return std::unexpected(unknown_oid(name));
      machine = u.machine;
    }
    return std::string(machine == "aarch64" || machine == "arm64" ? "1" : "0");
  }
  if (name == "machdep.cpu.brand_string") {
    auto info = read_whole(root_ / "proc/cpuinfo");
    if (!info) return std::unexpected(unknown_oid(name));
    // The order of the keys decides, not the order of lines in the file, and an empty value falls
    // through to the next key.
    for (std::string_view key : {"model name", "Hardware", "Processor", "CPU part"})
      if (auto v = proc_field(*info, key); v && !v->empty()) return *v;
    return std::unexpected(unknown_oid(name));
  }
  if (name == "hw.memsize") {
    auto info = read_whole(root_ / "proc/meminfo");
    if (!info) return std::unexpected(unknown_oid(name));
    auto v = proc_field(*info, "MemTotal");
    if (!v) return std::unexpected(unknown_oid(name));
    std::uint64_t kib = 0;
    std::istringstream in(*v);
    // Extraction stops at the space before the unit: "16384 kB" reads as 16384 and yields
    // "16777216" bytes.
    if (!(in >> kib)) return std::unexpected(unknown_oid(name));
    return std::to_string(saturating_mul(kib, 1024));
  }
  if (name == "hw.model") {
    // The machine's model as its firmware names it.
    auto product = read_whole(root_ / "sys/class/dmi/id/product_name");
    if (!product) return std::unexpected(unknown_oid(name));
    std::string v = text::trim(*product);
    if (v.empty()) return std::unexpected(unknown_oid(name));
    return v;
  }
  return std::unexpected(unknown_oid(name));
}

std::expected<std::string, std::string> LinuxSystem::product_version() {
  auto text = read_whole(root_ / "etc/os-release");
  if (!text) return std::unexpected(std::string("exit Some(1): os-release not found"));
  std::istringstream lines(*text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("VERSION_ID=", 0) != 0) continue;
    std::string v = line.substr(11);
    // VERSION_ID="24.04" gives 24.04. The size check leaves a lone quote alone, as it would
    // otherwise count as both ends.
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) v = v.substr(1, v.size() - 2);
    return text::trim(v);
  }
  return std::unexpected(std::string("exit Some(1): no VERSION_ID in os-release"));
}

std::optional<DiskSpace> LinuxSystem::disk_space(const std::filesystem::path& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return std::nullopt;
  // Block counts are in units of f_frsize. f_bavail leaves out blocks reserved for privileged
  // users.
  return DiskSpace{saturating_mul(st.f_bavail, st.f_frsize), saturating_mul(st.f_blocks, st.f_frsize)};
}

System& current() {
  // Loaded once, so the null test and the dereference see the same pointer.
  System* s = g_current.load();
  return s ? *s : real_system();
}

// The previous pointer is kept, so scopes can nest if they end in reverse order. s must outlive
// the scope.
ScopedSystem::ScopedSystem(System& s) : previous_(g_current.exchange(&s)) {}
ScopedSystem::~ScopedSystem() { g_current.store(previous_); }

}  // namespace platform::system
