// An audio file decoded in-process to interleaved signed 16-bit samples at its own rate and
// channel count (the speaker clips and the voiceprint waveform use it). Local files only.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "media/audio_input.h"

namespace media::decode {

using audio_input::OpenError;
using audio_input::Stage;

class Decoder {
 public:
  static std::expected<Decoder, OpenError> open(const std::filesystem::path& path);
  Decoder(Decoder&&) noexcept;
  Decoder& operator=(Decoder&&) noexcept;
  ~Decoder();

  int sample_rate() const;
  int channels() const;  // at least 1
  // The track's length in frames when the container states it.
  std::optional<std::int64_t> frame_count() const;

  // Moves to the key point at or before `seconds`; a failed seek is ignored (reading goes on from
  // where it stands).
  void seek(double seconds);

  // Hands each decoded block to `sink` as interleaved samples until the input ends (a read
  // error counts as the end) or `sink` returns false. A packet the decoder finds damaged is
  // skipped; any other decoder failure is the error.
  std::expected<void, std::string> decode(const std::function<bool(std::span<const std::int16_t>)>& sink);

 private:
  struct Impl;
  explicit Decoder(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace media::decode
