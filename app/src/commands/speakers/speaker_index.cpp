/*
 * Parses the JSON index of speaker-model files, accepting either key for its folder map, and
 * offers the two checks that place a listed file on disk and compare a local copy with its entry.
 */
#include "commands/speakers/speaker_index.h"

#include <fmt/format.h>

#include "fs/digest.h"
#include "fs/fs.h"

namespace commands::speaker_provision {

std::expected<SpeakerIndex, json::Error> read_index(std::string_view text) {
  auto by_dirs = json::from_text<SpeakerIndex>(text);
  if (by_dirs || by_dirs.error().message != json::message::missing_field("dirs")) return by_dirs;
  // No `dirs`: the form that keys the folders by `files`; without that either, the read fails
  // naming `dirs`.
  auto by_files = json::from_text<SpeakerIndexByFiles>(text);
  if (!by_files) {
    // Only when both keys are absent does the first error stand; a malformed `files` map reports
    // its own fault.
    if (by_files.error().message == json::message::missing_field("files")) return by_dirs;
    return std::unexpected(by_files.error());
  }
  return SpeakerIndex{std::move(by_files->files)};
}

std::expected<std::filesystem::path, std::string> local_path(const std::filesystem::path& models_dir,
                                                             const SpeakerFile& file) {
  if (auto ok = fs::check_relative_path(file.path); !ok)
    return std::unexpected(fmt::format("refusing speaker-model path: {}", ok.error()));
  return models_dir / std::filesystem::path(file.path);
}

bool file_matches(const SpeakerFile& file, std::uint64_t size, std::string_view sha256_hex) {
  // The size is compared first, so a wrong length skips the digest comparison.
  return size == file.size && fs::hex_digest_equal(file.sha256, sha256_hex);
}

}  // namespace commands::speaker_provision
