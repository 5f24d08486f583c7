// libFuzzer target for the audio reader: whatever the bytes of a file, each reader opens it or
// refuses it, and reads it to its end, without a crash, an over-read, or work and memory that
// follow what the header claims rather than the samples there (libFuzzer's time and memory limits
// catch those). The input is a file in memory, read by path as the programs read theirs.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "VembloLib.h"
#include "media/audio_input.h"
#include "media/decode.h"
#include "sidecars/rastik/audio_decode.h"
#include "sidecars/wavolt/audio_reader.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

// One file for every input, rewritten each time.
const std::string& file_with(const std::uint8_t* data, std::size_t size) {
  static const int fd = ::memfd_create("audio-fuzz", MFD_CLOEXEC);
  static const std::string path = "/proc/self/fd/" + std::to_string(fd);
  check(fd >= 0 && ::ftruncate(fd, 0) == 0);
  for (std::size_t at = 0; at < size;) {
    const ssize_t n = ::pwrite(fd, data + at, size - at, static_cast<off_t>(at));
    check(n > 0);
    at += static_cast<std::size_t>(n);
  }
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string& path = file_with(data, size);

  if (auto in = media::audio_input::open(path)) {
    check(!media::audio_input::out_of_bounds(in->decoder->sample_rate, in->decoder->ch_layout.nb_channels));
  }
  if (auto decoder = media::decode::Decoder::open(path)) {
    std::size_t samples = 0;
    (void)decoder->decode([&](std::span<const std::int16_t> block) {
      samples += block.size();
      return true;
    });
  }
  if (auto reader = rastik::audio::Reader::open(path)) {
    std::vector<std::int16_t> samples;
    while (!reader->atEnd()) {
      samples.clear();
      if (!reader->read(samples, 16000)) break;
    }
  }
  if (auto reader = wavolt::AudioReader::open(path)) {
    wavolt::Block block(reader->info().channels, wavolt::kBlockFrames);
    for (;;) {
      auto n = reader->read(block);
      if (!n || *n == 0) break;
      check(*n <= block.capacity());
    }
  }
  (void)VembloLib::loadAudio(path);
  return 0;
}
