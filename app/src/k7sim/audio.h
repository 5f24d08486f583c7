// Recordings as recorders write them, for tests: raw Opus (40-byte SILK packets) and Ogg-Opus made
// with libopus and libogg, MPEG-looking bytes, and the voice-marks trailer.
#pragma once

#include <cstdint>
#include <vector>

#include "media/test_streams.h"

namespace k7sim {

// Raw Opus and Ogg-Opus streams, made with libopus and libogg (common/media's test streams).
using ::media::test_streams::ogg_opus;
using ::media::test_streams::ogg_opus_from_pcm;
using ::media::test_streams::raw_opus;

// Bytes that begin with an MPEG-1 layer III frame header, as a recorder's ".hda" usually holds.
std::vector<std::uint8_t> mpeg_like(std::size_t bytes);
// `audio` followed by the "TovrinVM" trailer of `marks`.
std::vector<std::uint8_t> with_voice_marks(std::vector<std::uint8_t> audio, const std::vector<std::uint32_t>& marks,
                                           bool big_endian = false);

}  // namespace k7sim
