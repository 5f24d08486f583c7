/*
 * Parses a multipart manifest and compares its entries with sizes and digests the caller has
 * already measured; no file is read here.
 */
#include "commands/models/model_manifest.h"

#include <fmt/format.h>

#include "fs/digest.h"
#include "fs/fs.h"

namespace commands::tvrn4b_provision {

std::expected<Manifest, json::Error> read_manifest(std::string_view body) { return json::from_text<Manifest>(body); }

std::expected<std::filesystem::path, std::string> part_path(const std::filesystem::path& dir, const PartEntry& part) {
  // Checked before joining, since an absolute name would replace dir altogether.
  if (auto ok = fs::check_component(part.name); !ok)
    return std::unexpected(fmt::format("refusing part name: {}", ok.error()));
  return dir / part.name;
}

bool part_matches(const PartEntry& part, std::uint64_t size, std::string_view sha256_hex) {
  return size == part.bytes && fs::hex_digest_equal(part.sha256, sha256_hex);
}

// Compares the digest alone; manifest.bytes plays no part here.
bool model_matches(const Manifest& manifest, std::string_view sha256_hex) {
  return fs::hex_digest_equal(manifest.sha256, sha256_hex);
}

}  // namespace commands::tvrn4b_provision
