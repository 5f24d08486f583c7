/*
 * Turns burstcell locations and job markers into JSON text and back through the json library; a
 * failed read comes back as a json::Error, while the writers return the text directly.
 */
#include "commands/burstcell.h"

namespace commands::burstcell {

std::expected<BurstcellLocation, json::Error> read_location(std::string_view text) {
  return json::from_text<BurstcellLocation>(text);
}
std::expected<BurstcellActive, json::Error> read_active(std::string_view bytes) {
  return json::from_text<BurstcellActive>(bytes);
}
std::string write_location(const BurstcellLocation& location) { return json::to_text(location); }
std::string write_active(const BurstcellActive& active) { return json::to_text(active); }
std::string write_active_list(const std::vector<BurstcellActive>& jobs) { return json::to_text(jobs); }

}  // namespace commands::burstcell
