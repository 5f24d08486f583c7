/*
 * Converts the hardware record to and from JSON text, with the field rules in its json::Record.
 */
#include "commands/hardware.h"

namespace commands::hardware {

std::expected<HardwareSpecs, json::Error> parse_hardware_specs(std::string_view text) {
  return json::from_text<HardwareSpecs>(text);
}

std::string write_hardware_specs(const HardwareSpecs& specs) { return json::to_text(specs); }

}  // namespace commands::hardware
