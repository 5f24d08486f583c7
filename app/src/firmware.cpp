#include "firmware.h"

#include <fmt/format.h>

#include "commands/digest.h"
#include "fs/fs.h"

namespace firmware {

std::expected<FirmwareIndex, json::Error> read_index(std::string_view text) { return json::from_text<FirmwareIndex>(text); }

std::expected<std::vector<VersionEntry>, json::Error> read_versions(std::string_view text) {
  return json::from_text<std::vector<VersionEntry>>(text);
}

std::expected<std::filesystem::path, std::string> image_path(const std::filesystem::path& dir,
                                                             const VersionEntry& image) {
  if (auto ok = fs::check_component(image.ota_bin); !ok)
    return std::unexpected(fmt::format("refusing firmware image name: {}", ok.error()));
  return dir / image.ota_bin;
}

bool image_matches(const VersionEntry& image, std::uint64_t size, std::string_view sha256_hex) {
  return size == image.size && commands::digest::hex_digest_equal(image.sha256, sha256_hex);
}

}  // namespace firmware
