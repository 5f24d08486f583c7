// The description of the machine the app runs on, as the get_hardware_specs command returns it.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "json/record.h"

namespace commands::hardware {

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

// Reads the whole text as one record (the form QUORVANE_HW_OVERRIDE holds).
std::expected<HardwareSpecs, json::Error> parse_hardware_specs(std::string_view text);
// The compact form of the command's reply.
std::string write_hardware_specs(const HardwareSpecs& specs);

}  // namespace commands::hardware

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
