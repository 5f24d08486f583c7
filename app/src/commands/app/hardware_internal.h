// The hardware check's own parts, for hardware.cpp and its tests: the system facts it reads, the
// description of a failed reading, and the record's text forms.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "commands/app/hardware.h"
#include "json/record.h"

namespace commands::hardware {

std::expected<std::string, std::string> sysctl_value(std::string_view name);
std::expected<std::string, std::string> macos_product_version();
std::optional<std::uint32_t> macos_major(std::string_view version);
// The description when the machine could not be read, with the reason.
HardwareSpecs failed_specs(std::string_view error);

// Reads the whole text as one record (the form QUORVANE_HW_OVERRIDE holds).
std::expected<HardwareSpecs, json::Error> parse_hardware_specs(std::string_view text);
// The compact form of the command's reply.
std::string write_hardware_specs(const HardwareSpecs& specs);

}  // namespace commands::hardware
