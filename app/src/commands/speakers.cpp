/*
 * Looks for a folder's recording under fixed names in order of preference, so audio.opus wins over
 * an audio.wav beside it.
 */
#include "commands/speakers.h"

namespace commands::speakers {

std::optional<std::filesystem::path> find_audio_file(const std::filesystem::path& folder) {
  for (const char* name : {"audio.opus", "audio.mp3", "audio.wav", "audio.m4a", "audio.flac"}) {
    std::error_code ec;
    const std::filesystem::path p = folder / name;
    if (std::filesystem::is_regular_file(p, ec)) return p;
  }
  return std::nullopt;
}

}  // namespace commands::speakers
