// loadAudio: the whole file decoded into one buffer at its own rate and channel count (the
// "source buffer"), then converted in one pass to 16 kHz mono float.
#include <cstdint>
#include <limits>

#include <fmt/format.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libswresample/swresample.h>
}

#include "VembloLib.h"
#include "media/audio_input.h"
#include "media/ffmpeg_ptr.h"

namespace VembloLib {
namespace {

// Code 0 marks a plain message: AudioError::text() then returns the description without an error
// number.
std::unexpected<AudioError> readerError(const std::filesystem::path& path, std::string_view detail) {
  return std::unexpected(AudioError{0, fmt::format("cannot read audio file {}: {}", path.string(), detail)});
}
std::unexpected<AudioError> libError(int code) {
  // The code is the index into this table, so callers must pass 1 to 4; the empty first entry only
  // keeps the positions aligned.
  static const char* texts[] = {"", "Failed to create source PCM buffer", "Failed to create AVAudioConverter",
                                "Failed to create destination PCM buffer", "No channel data after conversion"};
  return std::unexpected(AudioError{code, texts[code]});
}

}  // namespace

// Decodes in three stages: packets to frames, frames to interleaved float in `source`, then all of
// `source` to 16 kHz mono. The whole file is in memory at its own rate before the last stage
// begins.
std::expected<LoadedAudio, AudioError> loadAudio(const std::filesystem::path& url) {
  auto in = media::audio_input::open(url);
  if (!in) return readerError(url, in.error().message);
  media::FormatPtr format = std::move(in->format);
  media::CodecPtr decoder = std::move(in->decoder);
  const int stream = in->stream;

  const int rate = decoder->sample_rate;
  const int channels = decoder->ch_layout.nb_channels;
  if (rate <= 0 || channels <= 0) return readerError(url, "no sample rate or channels");
  AVChannelLayout layout{};
  // A decoder may know only the number of channels and not their positions. The resampler needs a
  // concrete layout, so the usual one for that count is used, such as stereo for 2.
  if (decoder->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC) av_channel_layout_default(&layout, channels);
  else av_channel_layout_copy(&layout, &decoder->ch_layout);

  // The source buffer: interleaved float at the file's rate and channels.
  std::vector<float> source;
  // Created at the first frame, because the sample format is taken from the frame itself.
  media::SwrPtr toFloat;
  media::PacketPtr packet(av_packet_alloc());
  media::FramePtr frame(av_frame_alloc());
  if (!packet || !frame) return libError(1);
  // Empties the decoder of the frames that are ready. It runs after each packet sent and once more
  // after the end of the stream.
  auto takeFrames = [&]() -> std::expected<void, AudioError> {
    while (true) {
      int rc = avcodec_receive_frame(decoder.get(), frame.get());
      // EAGAIN means the decoder wants another packet and EOF that it is fully drained; both are a
      // normal end of this round.
      if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return {};
      if (rc < 0) return readerError(url, media::audio_input::error_text(rc));
      // `source` has a single rate and channel count. Frames of another shape would shift the
      // interleaving and falsify the duration, so the file is refused.
      if (frame->sample_rate != rate || frame->ch_layout.nb_channels != channels) {
        av_frame_unref(frame.get());
        return readerError(url, "the stream changes its sample rate or channels");
      }
      if (!toFloat) {
        SwrContext* raw = nullptr;
        // Rate and layout are the same on both sides, so this context only changes the sample
        // format and interleaves separate channel planes.
        if (swr_alloc_set_opts2(&raw, &layout, AV_SAMPLE_FMT_FLT, rate, &layout,
                                static_cast<AVSampleFormat>(frame->format), rate, 0, nullptr) < 0 ||
            !raw || swr_init(raw) < 0) {
          swr_free(&raw);
          return libError(1);
        }
        toFloat.reset(raw);
      }
      const std::size_t before = source.size();
      source.resize(before + static_cast<std::size_t>(frame->nb_samples) * channels);
      // Taken after the resize, which may have moved the buffer.
      std::uint8_t* dst = reinterpret_cast<std::uint8_t*>(source.data() + before);
      const int got = swr_convert(toFloat.get(), &dst, frame->nb_samples,
                                  const_cast<const std::uint8_t**>(frame->extended_data), frame->nb_samples);
      av_frame_unref(frame.get());
      if (got < 0) return readerError(url, media::audio_input::error_text(got));
      // Cut back to what was really converted, so no zeros are left between frames.
      source.resize(before + static_cast<std::size_t>(got) * channels);
    }
  };
  while (true) {
    int rc = av_read_frame(format.get(), packet.get());
    if (rc == AVERROR_EOF) break;
    if (rc < 0) return readerError(url, media::audio_input::error_text(rc));
    if (packet->stream_index == stream) {
      rc = avcodec_send_packet(decoder.get(), packet.get());
      // Released before the result is looked at, so every path below is free of it; the decoder
      // keeps its own reference to what it needs.
      av_packet_unref(packet.get());
      // A packet the decoder rejects as invalid data does not end the load; reading goes on with
      // the next one.
      if (rc < 0 && rc != AVERROR(EAGAIN) && rc != AVERROR_INVALIDDATA) return readerError(url, media::audio_input::error_text(rc));
      if (auto r = takeFrames(); !r) return std::unexpected(r.error());
    } else {
      av_packet_unref(packet.get());
    }
  }
  // A null packet tells the decoder that no more input follows. Without it, frames it still holds
  // back would be missing from the end.
  avcodec_send_packet(decoder.get(), nullptr);
  if (auto r = takeFrames(); !r) return std::unexpected(r.error());

  const std::uint64_t frames = source.size() / static_cast<std::size_t>(channels);
  // The converter takes counts as int; a longer file (over 37 hours at 16 kHz) is refused.
  if (frames > static_cast<std::uint64_t>(std::numeric_limits<int>::max()) / 16)
    return readerError(url, "the file is too long");
  LoadedAudio out;
  // Counted from the source at its own rate, so rounding in the resampler does not affect it:
  // 48000 frames at 48000 Hz are 1 s.
  out.durationSeconds = static_cast<double>(frames) / rate;

  // One conversion to 16 kHz mono float; the destination has room for frames x 16000 / rate.
  SwrContext* raw = nullptr;
  AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
  // The mix to mono is set up between allocation and swr_init, because a mixing matrix has to be
  // in place before the context is initialised.
  if (swr_alloc_set_opts2(&raw, &mono, AV_SAMPLE_FMT_FLT, 16000, &layout, AV_SAMPLE_FMT_FLT, rate, 0, nullptr) < 0 ||
      !raw || media::audio_input::set_mean_mix_to_mono(raw, layout) < 0 || swr_init(raw) < 0) {
    swr_free(&raw);
    av_channel_layout_uninit(&layout);
    return libError(2);
  }
  av_channel_layout_uninit(&layout);
  media::SwrPtr converter(raw);
  // Rounded down: 44101 frames at 44100 Hz give 16000.36 and so room for 16000 samples.
  const auto room = static_cast<std::uint64_t>(static_cast<double>(frames * 16000ULL) / static_cast<double>(rate));
  // The frame count is at most INT_MAX / 16 by now, so only rates below 1000 Hz, which grow more
  // than 16 times, can get here.
  if (room > static_cast<std::uint64_t>(std::numeric_limits<int>::max())) return libError(3);
  out.samples.resize(static_cast<std::size_t>(room) + 1);  // +1: never hand FFmpeg a zero-sized buffer
  std::uint8_t* dst = reinterpret_cast<std::uint8_t*>(out.samples.data());
  const std::uint8_t* src = reinterpret_cast<const std::uint8_t*>(source.data());
  // The converter is told `room` and not the real size, so the extra element is not written.
  int got = swr_convert(converter.get(), &dst, static_cast<int>(room), &src, static_cast<int>(frames));
  if (got < 0) return readerError(url, media::audio_input::error_text(got));
  std::size_t total = static_cast<std::size_t>(got);
  // Whatever the resampler still holds, up to the room there is.
  if (total < room) {
    std::uint8_t* rest = reinterpret_cast<std::uint8_t*>(out.samples.data() + total);
    // Null input flushes the samples the filter delayed. An error here is not reported; the
    // samples already converted are kept.
    int more = swr_convert(converter.get(), &rest, static_cast<int>(room - total), nullptr, 0);
    if (more > 0) total += static_cast<std::size_t>(more);
  }
  if (out.samples.empty()) return libError(4);
  // Drops the spare element and any room that was not filled.
  out.samples.resize(total);
  return out;
}

}  // namespace VembloLib
