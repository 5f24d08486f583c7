// Reading any audio file FFmpeg understands (WAV, MP3, M4A, Ogg, ...) as 16 kHz mono 16-bit PCM,
// the input the recognizer wants.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace rastik::audio {

inline constexpr int kSampleRate = 16000;

// Reads the file's best audio stream block by block, mixed down to one channel and resampled, so
// memory stays the same however long the file is.
class Reader {
 public:
  static std::expected<Reader, std::string> open(const std::filesystem::path& path);
  Reader(Reader&&) noexcept;
  Reader& operator=(Reader&&) noexcept;
  ~Reader();
  // Appends up to `count` samples to `out`; fewer only at the end of the file.
  std::expected<void, std::string> read(std::vector<std::int16_t>& out, std::size_t count);
  bool atEnd() const;

 private:
  struct State;
  explicit Reader(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// All audio of the file's best audio stream, mixed down to one channel and resampled.
std::expected<std::vector<std::int16_t>, std::string> decode16kMono(const std::filesystem::path& path);

}  // namespace rastik::audio
