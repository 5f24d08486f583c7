/*
 * Reads facts about the machine through the current platform::system object and turns them into
 * two answers: a gate verdict for start-up and a description that carries a reason when the
 * minimum is missed. Both try an environment override first and go on to live readings when it
 * does not parse. Readings come back as std::expected and the first failure ends the work: the
 * gate answers unrecognized, the description becomes the record built by failed_specs.
 */
#include "commands/app/hardware.h"
#include "commands/app/hardware_internal.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "platform/system.h"
#include "storage/meetings.h"
#include "text/text.h"

namespace commands::hardware {
namespace {

bool is_word(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The first word that is "M" followed by digits, when its number fits 32 bits.
bool names_m_series_chip(std::string_view chip) {
  // In "Apple M3 Max" the M at index 6 follows a space and its digits end at a space, so 3 is read
  // and the chip matches. In "AppleM1" the M follows a letter and is passed over, as is the M of
  // "(TM)".
  for (std::size_t i = 0; i < chip.size(); ++i) {
    if (chip[i] != 'M' || (i > 0 && is_word(chip[i - 1]))) continue;
    std::size_t j = i + 1;
    while (j < chip.size() && chip[j] >= '0' && chip[j] <= '9') ++j;
    if (j == i + 1 || (j < chip.size() && is_word(chip[j]))) continue;
    std::uint32_t n;
    auto r = std::from_chars(chip.data() + i + 1, chip.data() + j, n);
    // The first well-formed word decides: when its number overflows, the answer is false and later
    // words are not tried.
    return r.ec == std::errc() && r.ptr == chip.data() + j;
  }
  return false;
}

// An unsigned decimal number with an optional leading "+", as the number readers accept it.
template <class U>
std::expected<U, std::string> parse_unsigned(std::string_view s) {
  // One sign at most is taken off, because from_chars accepts no plus: "+15" gives 15, "++15" is
  // an invalid digit, and "+" alone counts as empty.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::unexpected(std::string("cannot parse integer from empty string"));
  U v;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec == std::errc::result_out_of_range) return std::unexpected(std::string("number too large to fit in target type"));
  // from_chars stops without error at the first non-digit, so "12x" would pass as 12 if the end
  // pointer were not compared.
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::unexpected(std::string("invalid digit found in string"));
  return v;
}

}  // namespace

std::expected<std::string, std::string> sysctl_value(std::string_view name) {
  return platform::system::current().sysctl(name);
}

std::expected<std::string, std::string> macos_product_version() {
  return platform::system::current().product_version();
}

std::optional<std::uint32_t> macos_major(std::string_view version) {
  // Without a dot, find gives npos and substr keeps the whole text, so "26" and "26.1" both give
  // 26.
  auto major = parse_unsigned<std::uint32_t>(version.substr(0, version.find('.')));
  if (!major) return std::nullopt;
  return *major;
}

std::pair<std::uint64_t, std::uint64_t> disk_space() {
  std::filesystem::path p = storage::meetings::user_data_root();
  std::error_code ec;
  while (!p.empty() && !std::filesystem::exists(p, ec)) {
    // The parent of "/" is "/" itself, so the climb has to stop there or it would never end. A
    // relative path with no existing part shrinks to empty instead and gives zeros.
    if (!p.has_relative_path()) break;
    p = p.parent_path();
  }
  if (p.empty()) return {0, 0};
  auto d = platform::system::current().disk_space(p);
  if (!d) return {0, 0};
  return {d->free_bytes, d->total_bytes};
}

HardwareSpecs failed_specs(std::string_view error) {
  HardwareSpecs s;
  s.chip = "Unknown";
  s.macos_version = "Unknown";
  s.min_spec_reason = fmt::format("Hardware detection failed: {}", error);
  std::tie(s.free_disk_bytes, s.total_disk_bytes) = disk_space();
  return s;
}

GateState detect_gate() {
  if (const char* o = std::getenv("QUORVANE_GATE_OVERRIDE")) {
    if (auto v = json::enum_parse<GateState>(text::trim(o))) return *v;
  }
  auto arm = sysctl_value("hw.optional.arm64");
  if (!arm) return GateState::unrecognized;
  // A reading that fails is unrecognized, while one that answers anything but "1" is the wrong
  // architecture. This comes before the version, so an old system on the wrong processor reports
  // the processor.
  if (*arm != "1") return GateState::wrong_architecture;
  auto version = macos_product_version();
  if (!version) return GateState::unrecognized;
  auto major = macos_major(*version);
  if (!major) return GateState::unrecognized;
  return *major > 25 ? GateState::ok : GateState::unsupported_mac_os;
}

HardwareSpecs detect_hardware_specs() {
  if (const char* o = std::getenv("QUORVANE_HW_OVERRIDE")) {
    // A parsed override is returned whole: its verdict and reason are not recomputed from its
    // chip, memory or version.
    auto parsed = parse_hardware_specs(o);
    if (parsed) return *parsed;
    std::fputs(fmt::format("[hardware] {} parse failed: {}; falling through to live detection\n", "QUORVANE_HW_OVERRIDE",
                           parsed.error().text())
                   .c_str(),
               stderr);
  }
  auto chip = sysctl_value("machdep.cpu.brand_string");
  if (!chip) return failed_specs(fmt::format("sysctl machdep.cpu.brand_string: {}", chip.error()));
  auto memsize = sysctl_value("hw.memsize");
  if (!memsize) return failed_specs(fmt::format("sysctl hw.memsize: {}", memsize.error()));
  auto bytes = parse_unsigned<std::uint64_t>(*memsize);
  if (!bytes) return failed_specs(fmt::format("hw.memsize parse: {}", bytes.error()));
  auto version = macos_product_version();
  if (!version) return failed_specs(fmt::format("sw_vers -productVersion: {}", version.error()));

  HardwareSpecs s;
  s.chip = *chip;
  // Adding half a GiB rounds to the nearest: 16642998272 bytes (15.5 GiB) becomes 17179869184,
  // which divides to 16. The 128-bit sum cannot wrap near the top of 64 bits, and the next line
  // caps results too large for the field.
  const unsigned __int128 gib = (static_cast<unsigned __int128>(*bytes) + 536870912u) / 1073741824u;
  s.memory_gb = gib > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(gib);
  s.macos_version = *version;
  auto major = macos_major(*version);
  if (!names_m_series_chip(s.chip))
    s.min_spec_reason = fmt::format("{} \u2014 needs Apple Silicon", s.chip);
  else if (s.memory_gb < 16)
    s.min_spec_reason = fmt::format("{} GB \u2014 needs 16 GB+", s.memory_gb);
  else if (!major || *major <= 25)
    s.min_spec_reason = fmt::format("macOS {} \u2014 needs 26.0+", s.macos_version);
  s.meets_min_spec = !s.min_spec_reason;
  std::tie(s.free_disk_bytes, s.total_disk_bytes) = disk_space();
  return s;
}

std::expected<HardwareSpecs, json::Error> parse_hardware_specs(std::string_view text) {
  return json::from_text<HardwareSpecs>(text);
}

std::string write_hardware_specs(const HardwareSpecs& specs) { return json::to_text(specs); }

}  // namespace commands::hardware
