/*
 * Produces the looping 16 kHz stereo samples that a simulated recorder streams as live audio. The
 * card's files are tried from the newest down until one decodes, and a generated tone is the
 * fallback. Decoding collects a left and a right track at the file's own rate, then interpolates
 * both to the stream's rate and interleaves them.
 */
#include "k7sim/live_source.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include "fs/fs.h"
#include "media/decode.h"
#include "media/opus.h"

namespace k7sim {
namespace {

constexpr int kRate = 16000;

// Raw Opus packets have no container to probe: they are wrapped in Ogg first, in a file of our
// own that is gone when the decode is done.
struct TempFile {
  std::filesystem::path path;
  ~TempFile() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove(path, ec);
  }
};

}  // namespace

std::optional<LiveAudio> live_audio_from_file(const std::filesystem::path& path, const std::string& name,
                                              double max_seconds) {
  // Declared before the decoder, so it is destroyed after it: the temporary file is removed once
  // the decoder is gone.
  TempFile wrapped;
  auto decoder = media::decode::Decoder::open(path);
  if (!decoder) {
    auto bytes = fs::read_file_bounded(path, 64u << 20);
    if (!bytes) return std::nullopt;
    const std::span<const std::uint8_t> raw(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size());
    if (!media::opus::is_raw_opu(name, raw)) return std::nullopt;
    auto ogg = media::opus::raw_opus_to_ogg(raw);
    if (!ogg) return std::nullopt;
    std::error_code ec;
    wrapped.path = std::filesystem::temp_directory_path(ec) / ("k7sim-live-" + std::to_string(::getpid()) + ".ogg");
    if (ec || !fs::atomic_write(wrapped.path, std::string(ogg->begin(), ogg->end()))) return std::nullopt;
    decoder = media::decode::Decoder::open(wrapped.path);
    if (!decoder) return std::nullopt;
  }
  const int rate = decoder->sample_rate(), channels = decoder->channels();
  if (rate <= 0 || channels <= 0) return std::nullopt;
  // Counted in frames at the file's rate: 60 s at 48000 is 2880000. The block that reaches the
  // limit is kept whole.
  const auto wanted = static_cast<std::size_t>(max_seconds * rate);
  std::vector<std::int16_t> left, right;
  auto done = decoder->decode([&](std::span<const std::int16_t> block) {
    // Channels after the second are ignored, and an incomplete frame at the end of a block is
    // skipped.
    for (std::size_t i = 0; i + static_cast<std::size_t>(channels) <= block.size(); i += static_cast<std::size_t>(channels)) {
      left.push_back(block[i]);
      right.push_back(block[i + (channels > 1 ? 1 : 0)]);
    }
    return left.size() < wanted;
  });
  if (!done || left.empty()) return std::nullopt;
  // To the stream's 16 kHz by linear interpolation: enough for a simulated microphone.
  LiveAudio live;
  live.format_code = 1;
  live.loop = true;
  // Source frames per output frame: 3 for 48 kHz, 0.5 for 8 kHz, where every second output frame
  // is the midpoint of two source frames.
  const double step = static_cast<double>(rate) / kRate;
  const auto frames = static_cast<std::size_t>(static_cast<double>(left.size()) / step);
  live.frames.reserve(frames * 2);
  for (std::size_t f = 0; f < frames; ++f) {
    const double at = static_cast<double>(f) * step;
    const auto i = static_cast<std::size_t>(at);
    const double w = at - static_cast<double>(i);
    // The last source frame has no successor, so it is blended with itself.
    const std::size_t j = std::min(i + 1, left.size() - 1);
    live.frames.push_back(static_cast<std::int16_t>(std::lround(left[i] * (1 - w) + left[j] * w)));
    live.frames.push_back(static_cast<std::int16_t>(std::lround(right[i] * (1 - w) + right[j] * w)));
  }
  if (live.frames.empty()) return std::nullopt;
  return live;
}

LiveAudio tone_live_audio() {
  LiveAudio live;
  live.format_code = 1;
  live.loop = true;
  live.frames.reserve(kRate * 2);
  for (int i = 0; i < kRate; ++i) {
    // One second holds 440 whole cycles, so the loop joins without a jump.
    const auto s = static_cast<std::int16_t>(std::lround(8000 * std::sin(2 * std::numbers::pi * 440 * i / kRate)));
    live.frames.push_back(s);
    live.frames.push_back(s);
  }
  return live;
}

LiveAudio live_audio_from_card(FolderCard& card) {
  auto files = card.scan();
  // Files of equal time go by name, the greater first, which keeps the choice repeatable.
  std::sort(files.begin(), files.end(), [](const FolderFile& a, const FolderFile& b) {
    return a.modified != b.modified ? a.modified > b.modified : a.name > b.name;
  });
  for (const auto& f : files)
    if (auto live = live_audio_from_file(f.path, f.name)) return std::move(*live);
  return tone_live_audio();
}

}  // namespace k7sim
