// Audio lookup of the speakers area (clip offsets, waveforms): it prefers the Opus recording.
#pragma once

#include <filesystem>
#include <optional>

namespace commands::speakers {

// The first of audio.opus, .mp3, .wav, .m4a, .flac in the folder that is a regular file.
std::optional<std::filesystem::path> find_audio_file(const std::filesystem::path& folder);

}  // namespace commands::speakers
