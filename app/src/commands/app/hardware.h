// The description of the machine the app runs on, as the get_hardware_specs command returns it.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "json/record.h"

namespace commands::hardware {

// The verdict of the start-up hardware check.
enum class GateState { ok, wrong_architecture, unsupported_mac_os, unrecognized };

struct HardwareSpecs {
  std::string chip;
  std::uint32_t memory_gb = 0;
  std::string macos_version;
  bool meets_min_spec = false;
  std::optional<std::string> min_spec_reason;  // none when the machine meets the minimum
  std::uint64_t free_disk_bytes = 0;
  std::uint64_t total_disk_bytes = 0;

  friend bool operator==(const HardwareSpecs&, const HardwareSpecs&) = default;
};

// QUORVANE_GATE_OVERRIDE when it names a verdict, else an arm64 processor and macOS 26+.
GateState detect_gate();
// The machine's description with the minimum-spec verdict; never fails.
HardwareSpecs detect_hardware_specs();
// Free and total bytes of the volume holding the user data folder (its nearest existing parent).
std::pair<std::uint64_t, std::uint64_t> disk_space();

}  // namespace commands::hardware

template <>
struct json::Enum<commands::hardware::GateState> {
  using E = commands::hardware::GateState;
  static constexpr std::array entries{EnumEntry<E>{"ok", E::ok}, EnumEntry<E>{"wrong_architecture", E::wrong_architecture},
                                      EnumEntry<E>{"unsupported_mac_os", E::unsupported_mac_os},
                                      EnumEntry<E>{"unrecognized", E::unrecognized}};
};

template <>
struct json::Record<commands::hardware::HardwareSpecs> {
  using T = commands::hardware::HardwareSpecs;
  static constexpr std::string_view name = "HardwareSpecs";
  static constexpr auto fields = std::tuple{
      required("chip", &T::chip),
      required("memory_gb", &T::memory_gb),
      required("macos_version", &T::macos_version),
      required("meets_min_spec", &T::meets_min_spec),
      optional("min_spec_reason", &T::min_spec_reason),
      defaulted("free_disk_bytes", &T::free_disk_bytes),
      defaulted("total_disk_bytes", &T::total_disk_bytes),
  };
};
