/*
 * Makes the same test bytes on each call: patterned audio behind an MPEG frame header, or audio
 * with a voice-marks trailer.
 */
#include "k7sim/audio.h"

namespace k7sim {

std::vector<std::uint8_t> mpeg_like(std::size_t bytes) {
  std::vector<std::uint8_t> out(bytes);
  for (std::size_t i = 0; i < bytes; ++i) out[i] = static_cast<std::uint8_t>(i * 31 + 7);
  if (bytes >= 4) {
    out[0] = 0xFF;
    out[1] = 0xFB;
    out[2] = 0x90;
    out[3] = 0x64;
  }
  return out;
}

std::vector<std::uint8_t> with_voice_marks(std::vector<std::uint8_t> audio, const std::vector<std::uint32_t>& marks,
                                           bool big_endian) {
  const char magic[] = "TovrinVM";
  // Ending at magic + 8 leaves the terminating NUL out of the trailer.
  audio.insert(audio.end(), magic, magic + 8);
  auto put = [&](std::uint32_t v) {
    // A count of 2 becomes 02 00 00 00, or 00 00 00 02 with big_endian.
    for (int i = 0; i < 4; ++i) audio.push_back(static_cast<std::uint8_t>(v >> (big_endian ? 24 - 8 * i : 8 * i)));
  };
  put(static_cast<std::uint32_t>(marks.size()));
  for (auto m : marks) put(m);
  return audio;
}

}  // namespace k7sim
