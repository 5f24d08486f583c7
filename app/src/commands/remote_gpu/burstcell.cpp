/*
 * Turns the remote GPU records into JSON text and back, and keeps the location record on disk. The
 * field tables in the header drive both directions, so a field added there needs no change here.
 * Loading and storing go through the same reader and writer as the plain text functions.
 */
#include "commands/remote_gpu/burstcell.h"

#include "fs/fs.h"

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
std::string write_warmth(const BurstcellWarmth& warmth) { return json::to_text(warmth); }

std::expected<BurstcellLocation, std::string> load_location(const std::filesystem::path& config_dir) {
  // Reads at most 1 MiB, so a damaged or foreign file cannot fill memory.
  auto text = fs::read_file_bounded(config_dir / kLocationFile, 1u << 20);  // a location is small
  if (!text) return std::unexpected(text.error());
  auto location = read_location(*text);
  // The parser's typed error becomes text, so callers handle one error type for both steps.
  if (!location) return std::unexpected(location.error().text());
  return *location;
}

std::expected<void, std::string> store_location(const std::filesystem::path& config_dir,
                                                const BurstcellLocation& location) {
  return fs::atomic_write(config_dir / kLocationFile, write_location(location));
}

}  // namespace commands::burstcell
