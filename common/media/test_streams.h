// Opus audio as recorders write it, for tests: raw Opus (40-byte SILK packets) and Ogg-Opus made
// with libopus and libogg; and a walk over MPEG-1 layer III frames that checks an MP3 made of them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace media::test_streams {

// `packets` raw Opus packets of 20 ms mono speech-band tone at 16 kbit/s CBR: 40 bytes each.
std::vector<std::uint8_t> raw_opus(std::size_t packets, std::uint32_t seed = 1);
// An Ogg-Opus stream (written by libogg) of `packets` 20 ms packets at 48 kHz.
std::vector<std::uint8_t> ogg_opus(int channels, std::size_t packets);
// An Ogg-Opus stream of 48 kHz samples (interleaved when `channels` is 2), in 20 ms packets.
std::vector<std::uint8_t> ogg_opus_from_pcm(const std::vector<std::int16_t>& pcm, int channels);

// The MPEG-1 layer III frames of `mp3`, walked from the start; every frame must follow the last
// exactly. `faults` names each frame header that is not one (the walk stops at a lost sync) and
// `end` is where the walk stopped: the size of `mp3` when nothing trails the last frame.
struct Mp3Frames {
  std::size_t frames = 0;
  bool mono = true;
  int sample_rate = 0;
  std::size_t end = 0;
  std::vector<std::string> faults;
  double seconds() const { return sample_rate > 0 ? static_cast<double>(frames) * 1152 / sample_rate : 0.0; }
};
Mp3Frames walk_mp3(const std::vector<std::uint8_t>& mp3);

// Small audio files whose headers claim what no recording has, made in `dir`, with the refusal
// every reader gives (the text after the reader's own prefix): the one opener's bounds, and what
// is not a regular file at all.
struct HostileAudio {
  std::string what;
  std::filesystem::path path;
  std::string refusal;
};
std::vector<HostileAudio> hostile_audio(const std::filesystem::path& dir);
// Small files whose headers lie within the bounds (a 384 kHz 32-channel WAV whose header claims
// 4 GiB of data over 1 KiB, a 9-channel WAV, 4 kHz): each reader reads what is there.
std::vector<HostileAudio> lying_but_readable_audio(const std::filesystem::path& dir);

}  // namespace media::test_streams
