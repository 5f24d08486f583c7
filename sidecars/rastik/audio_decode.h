// Reading any audio file FFmpeg understands (WAV, MP3, M4A, Ogg, ...) as 16 kHz mono 16-bit PCM,
// the input the recognizer wants.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace rastik::audio {

inline constexpr int kSampleRate = 16000;

// All audio of the file's best audio stream, mixed down to one channel and resampled.
std::expected<std::vector<std::int16_t>, std::string> decode16kMono(const std::filesystem::path& path);

}  // namespace rastik::audio
