// Recordings as recorders write them, for tests: raw Opus (40-byte SILK packets) and Ogg-Opus made
// with libopus and libogg, MPEG-looking bytes, and the voice-marks trailer.
#pragma once

#include <cstdint>
#include <vector>

namespace k7sim {

// `packets` raw Opus packets of 20 ms mono speech-band tone at 16 kbit/s CBR: 40 bytes each.
std::vector<std::uint8_t> raw_opus(std::size_t packets, std::uint32_t seed = 1);
// An Ogg-Opus stream (written by libogg) of `packets` 20 ms packets at 48 kHz.
std::vector<std::uint8_t> ogg_opus(int channels, std::size_t packets);
// An Ogg-Opus stream of 48 kHz samples (interleaved when `channels` is 2), in 20 ms packets.
std::vector<std::uint8_t> ogg_opus_from_pcm(const std::vector<std::int16_t>& pcm, int channels);
// Bytes that begin with an MPEG-1 layer III frame header, as a recorder's ".hda" usually holds.
std::vector<std::uint8_t> mpeg_like(std::size_t bytes);
// `audio` followed by the "TovrinVM" trailer of `marks`.
std::vector<std::uint8_t> with_voice_marks(std::vector<std::uint8_t> audio, const std::vector<std::uint32_t>& marks,
                                           bool big_endian = false);

}  // namespace k7sim
