/*
 * Decodes one audio track of a media file into blocks of float samples, at the rate and channel
 * count found when it was opened. Opening sets up the demuxer and decoder and works out the
 * length, if need be by decoding the file once just to count. Each read fills the caller's block
 * from a pending frame and asks for another when that one is used up. Fetching a frame drives the
 * decoder and then either passes its output on directly or sends it through a resampler. The
 * position lives in the shared Impl and only moves forward, with what is left of a frame kept for
 * the next read.
 */
#include "audio_reader.h"

#include <algorithm>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include "media/audio_input.h"
#include "media/ffmpeg_ptr.h"

namespace wavolt {
namespace {


using media::FormatPtr;
using media::CodecPtr;
using media::FramePtr;
using media::PacketPtr;
using media::SwrPtr;

// Sample formats converted here without a resampler.
bool convertible(int format) {
  // This list must match the cases in convert(), which writes nothing for a format it does not
  // know. Anything else goes to the resampler in prepare().
  switch (format) {
    case AV_SAMPLE_FMT_U8: case AV_SAMPLE_FMT_S16: case AV_SAMPLE_FMT_S32: case AV_SAMPLE_FMT_S64:
    case AV_SAMPLE_FMT_FLT: case AV_SAMPLE_FMT_DBL: case AV_SAMPLE_FMT_U8P: case AV_SAMPLE_FMT_S16P:
    case AV_SAMPLE_FMT_S32P: case AV_SAMPLE_FMT_S64P: case AV_SAMPLE_FMT_FLTP: case AV_SAMPLE_FMT_DBLP:
      return true;
    default:
      return false;
  }
}

// `offset`, `count` and `at` count samples per channel. Planar frames have one plane per channel;
// interleaved ones are stepped through by the channel count, so with 2 channels and offset 10,
// channel 1 starts at sample 21 and takes every second one. extended_data is used because it also
// reaches planes beyond the eight that data holds.
template <class T, class F>
void convert_typed(const AVFrame* f, int channels, int offset, int count, Block& block, std::size_t at, F to_float) {
  bool planar = av_sample_fmt_is_planar(static_cast<AVSampleFormat>(f->format));
  for (int c = 0; c < channels; ++c) {
    float* dst = block.channel(c) + at;
    if (planar) {
      const T* src = reinterpret_cast<const T*>(f->extended_data[c]) + offset;
      for (int i = 0; i < count; ++i) dst[i] = to_float(src[i]);
    } else {
      const T* src = reinterpret_cast<const T*>(f->extended_data[0]) + static_cast<std::ptrdiff_t>(offset) * channels + c;
      for (int i = 0; i < count; ++i) dst[i] = to_float(src[static_cast<std::ptrdiff_t>(i) * channels]);
    }
  }
}

// Integer samples scale to full scale 1.0 as the usual audio frameworks do (divide by 2^(bits-1)).
void convert(const AVFrame* f, int channels, int offset, int count, Block& block, std::size_t at) {
  // Mapping to the packed format lets one case serve both layouts; convert_typed looks at the real
  // format again to tell them apart.
  switch (av_get_packed_sample_fmt(static_cast<AVSampleFormat>(f->format))) {
    case AV_SAMPLE_FMT_U8:
      // Unsigned 8-bit audio has its zero at 128, so 0 becomes -1.0 and 255 becomes about 0.992.
      convert_typed<std::uint8_t>(f, channels, offset, count, block, at,
                                  [](std::uint8_t v) { return (static_cast<float>(v) - 128.0f) / 128.0f; });
      break;
    case AV_SAMPLE_FMT_S16:
      convert_typed<std::int16_t>(f, channels, offset, count, block, at,
                                  [](std::int16_t v) { return static_cast<float>(v) * (1.0f / 32768.0f); });
      break;
    case AV_SAMPLE_FMT_S32:
      // A double holds every 32-bit value exactly, so rounding happens only in the final cast to
      // float.
      convert_typed<std::int32_t>(f, channels, offset, count, block, at,
                                  [](std::int32_t v) { return static_cast<float>(static_cast<double>(v) / 2147483648.0); });
      break;
    case AV_SAMPLE_FMT_S64:
      convert_typed<std::int64_t>(f, channels, offset, count, block, at, [](std::int64_t v) {
        return static_cast<float>(static_cast<double>(v) / 9223372036854775808.0);
      });
      break;
    case AV_SAMPLE_FMT_FLT:
      // Float samples pass unclipped, so values beyond +-1 reach the caller.
      convert_typed<float>(f, channels, offset, count, block, at, [](float v) { return v; });
      break;
    case AV_SAMPLE_FMT_DBL:
      convert_typed<double>(f, channels, offset, count, block, at, [](double v) { return static_cast<float>(v); });
      break;
    default:
      break;
  }
}

}  // namespace

std::string ffmpeg_error_text(int code) { return media::audio_input::error_text(code); }

// The level is global to libav in this process, not tied to one reader.
void silence_ffmpeg_logging() { av_log_set_level(AV_LOG_QUIET); }

// With the explicit protocol, a file name that contains a colon is not taken for some other
// protocol.
std::string local_file_url(const std::string& path) { return "file:" + path; }

// One buffer for all channels; the cast comes first so that the product is not computed in int.
Block::Block(int channels, std::size_t capacity)
    : channels_(channels), capacity_(capacity), samples_(static_cast<std::size_t>(channels) * capacity) {}

struct AudioReader::Impl {
  FormatPtr format;
  CodecPtr decoder;
  FramePtr decoded = FramePtr(av_frame_alloc());
  FramePtr resampled = FramePtr(av_frame_alloc());
  PacketPtr packet = PacketPtr(av_packet_alloc());
  SwrPtr swr;  // made when a decoded frame differs from the stated rate, channels or formats
  int stream_index = -1;
  AudioInfo info;
  int rate = 0;

  // Borrowed: points at `decoded` or `resampled`, and is valid only until the next call of
  // next_frame().
  const AVFrame* pending = nullptr;  // frames not yet handed out
  int pending_offset = 0;
  bool input_done = false;    // the demuxer is at its end and the decoder was told
  bool decoder_done = false;  // the decoder has given its last frame
  bool swr_flushed = false;

  std::expected<void, std::string> next_frame();
  std::expected<void, std::string> prepare(AVFrame* f);
};

AudioReader::AudioReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here, where Impl is complete, as the unique_ptr needs for deletion. A moved-from
// reader has no Impl, so neither info() nor read() may be called on it.
AudioReader::AudioReader(AudioReader&&) noexcept = default;
AudioReader& AudioReader::operator=(AudioReader&&) noexcept = default;
AudioReader::~AudioReader() = default;

const AudioInfo& AudioReader::info() const { return impl_->info; }

std::expected<AudioReader, OpenFailure> AudioReader::open(const std::string& path, Length length) {
  auto impl = std::make_unique<Impl>();
  if (!impl->decoded || !impl->resampled || !impl->packet) return std::unexpected(NotReadable{"out of memory"});

  auto in = media::audio_input::open(path, media::audio_input::Pick::first);
  if (!in) {
    if (in.error().stage == media::audio_input::Stage::no_track) return std::unexpected(NoAudioStream{});
    return std::unexpected(NotReadable{in.error().message});
  }
  impl->format = std::move(in->format);
  impl->decoder = std::move(in->decoder);
  impl->stream_index = in->stream;
  AVFormatContext* raw = impl->format.get();
  AVStream* st = raw->streams[impl->stream_index];
  // The decoder's rate and channel count at this point become the fixed output form; later frames
  // that differ are converted to it.
  impl->rate = impl->decoder->sample_rate;
  impl->info.sample_rate = impl->rate;
  impl->info.channels = impl->decoder->ch_layout.nb_channels;

  // One tick of this time base is one sample frame, so rescaling gives a length in frames: 10000
  // ticks of 1/1000 s at 48000 Hz become 480000.
  AVRational per_frame{1, impl->rate};
  impl->info.length = -1;
  // The track's own duration is preferred to the container's, which is in AV_TIME_BASE units. With
  // neither, the length stays -1.
  if (st->duration != AV_NOPTS_VALUE && st->duration >= 0)
    impl->info.length = av_rescale_q(st->duration, st->time_base, per_frame);
  else if (raw->duration != AV_NOPTS_VALUE && raw->duration >= 0)
    impl->info.length = av_rescale_q(raw->duration, AV_TIME_BASE_Q, per_frame);

  AudioReader reader(std::move(impl));
  if (reader.impl_->info.length < 0 && length == Length::Needed) {
    // The container states no length: count the frames it holds in a pass of its own.
    auto counter = open(path, Length::NotNeeded);
    if (!counter) return std::unexpected(counter.error());
    Block block(counter->info().channels, kBlockFrames);
    std::int64_t frames = 0;
    for (;;) {
      auto n = counter->read(block);
      // An error while counting fails the whole open, even though the file itself could be opened.
      if (!n) return std::unexpected(NotReadable{n.error()});
      if (*n == 0) break;
      frames += static_cast<std::int64_t>(*n);
    }
    reader.impl_->info.length = frames;
  }
  return reader;
}

std::expected<void, std::string> AudioReader::Impl::prepare(AVFrame* f) {
  // A stream may change part-way: a frame's own rate and channels are held to the same bounds.
  if (auto refused = media::audio_input::out_of_bounds(f->sample_rate, f->ch_layout.nb_channels))
    return std::unexpected(*refused);
  bool direct = f->sample_rate == rate && f->ch_layout.nb_channels == info.channels && convertible(f->format);
  // Once a resampler exists, frames that would fit directly go through it too.
  if (direct && !swr) {
    pending = f;
    pending_offset = 0;
    return {};
  }
  // A stream that changes its rate or channel count part-way, or an unusual sample format, is
  // brought back to the stated rate and channels by the resampler (kept from then on, so that
  // its delay line stays continuous).
  if (!swr) {
    SwrContext* s = nullptr;
    AVChannelLayout out_layout;
    av_channel_layout_default(&out_layout, info.channels);
    // The input side is described by the frame that made the resampler necessary. The output is
    // planar float, which convert() can read.
    int r = swr_alloc_set_opts2(&s, &out_layout, AV_SAMPLE_FMT_FLTP, rate, &f->ch_layout,
                                static_cast<AVSampleFormat>(f->format), f->sample_rate, 0, nullptr);
    av_channel_layout_uninit(&out_layout);
    if (r < 0) return std::unexpected("resampler: " + ffmpeg_error_text(r));
    swr.reset(s);
    r = swr_init(s);
    if (r < 0) return std::unexpected("resampler: " + ffmpeg_error_text(r));
  }
  // Unreferencing also resets the frame's fields, so layout, rate and format must be set again
  // before every conversion.
  av_frame_unref(resampled.get());
  av_channel_layout_default(&resampled->ch_layout, info.channels);
  resampled->sample_rate = rate;
  resampled->format = AV_SAMPLE_FMT_FLTP;
  int r = swr_convert_frame(swr.get(), resampled.get(), f);
  // The frame no longer matches the resampler's setup: configure it from the two frames, start it
  // again and retry once.
  if (r == AVERROR_INPUT_CHANGED || r == AVERROR_OUTPUT_CHANGED) {
    r = swr_config_frame(swr.get(), resampled.get(), f);
    if (r >= 0) r = swr_init(swr.get());
    if (r >= 0) r = swr_convert_frame(swr.get(), resampled.get(), f);
  }
  if (r < 0) return std::unexpected("resampler: " + ffmpeg_error_text(r));
  // The result may be empty while the resampler fills its delay; read() then sees a used-up frame
  // and asks for the next.
  pending = resampled.get();
  pending_offset = 0;
  return {};
}

std::expected<void, std::string> AudioReader::Impl::next_frame() {
  // Cleared first, because the unreference below releases the samples it may point to. Returning
  // without an error and with this still null means the end of the audio.
  pending = nullptr;
  while (!decoder_done) {
    av_frame_unref(decoded.get());
    // The decoder is asked for output before it gets more input, since one packet can yield
    // several frames. EAGAIN means it needs another packet.
    int r = avcodec_receive_frame(decoder.get(), decoded.get());
    if (r == 0) {
      if (decoded->nb_samples <= 0) continue;
      return prepare(decoded.get());
    }
    if (r == AVERROR_EOF) {
      decoder_done = true;
      break;
    }
    if (r != AVERROR(EAGAIN)) return std::unexpected("decode error: " + ffmpeg_error_text(r));
    // After the end was signalled there is nothing more to feed, so without this check the loop
    // would never finish.
    if (input_done) return std::unexpected("decode error: decoder stalled at the end of the input");
    r = av_read_frame(format.get(), packet.get());
    if (r == AVERROR_EOF) {
      input_done = true;
      // A null packet starts draining: the following passes collect the frames the decoder still
      // holds until it reports EOF.
      r = avcodec_send_packet(decoder.get(), nullptr);
      if (r < 0 && r != AVERROR_EOF) return std::unexpected("decode error: " + ffmpeg_error_text(r));
      continue;
    }
    if (r < 0) return std::unexpected("read error: " + ffmpeg_error_text(r));
    // Packets of other tracks are dropped, but their buffers must still be released.
    if (packet->stream_index != stream_index) {
      av_packet_unref(packet.get());
      continue;
    }
    r = avcodec_send_packet(decoder.get(), packet.get());
    av_packet_unref(packet.get());
    if (r < 0 && r != AVERROR(EAGAIN)) return std::unexpected("decode error: " + ffmpeg_error_text(r));
  }
  // Whatever the resampler still holds comes out once at the very end.
  if (swr && !swr_flushed) {
    // Set before the call, so the flush is tried only once even if it fails. Null input makes the
    // resampler give out its delayed samples.
    swr_flushed = true;
    av_frame_unref(resampled.get());
    av_channel_layout_default(&resampled->ch_layout, info.channels);
    resampled->sample_rate = rate;
    resampled->format = AV_SAMPLE_FMT_FLTP;
    int r = swr_convert_frame(swr.get(), resampled.get(), nullptr);
    if (r < 0) return std::unexpected("resampler: " + ffmpeg_error_text(r));
    if (resampled->nb_samples > 0) {
      pending = resampled.get();
      pending_offset = 0;
    }
  }
  return {};
}

// Returns the samples per channel written. Fewer than the capacity means the end was reached, and
// 0 for a block with room means nothing is left. The block needs the channel count from info(),
// because convert() goes by the block's.
std::expected<std::size_t, std::string> AudioReader::read(Block& block) {
  Impl& s = *impl_;
  std::size_t filled = 0;
  while (filled < block.capacity()) {
    if (!s.pending || s.pending_offset >= s.pending->nb_samples) {
      // Holds once everything is drained, so further reads after the end keep returning 0.
      if (s.decoder_done && (!s.swr || s.swr_flushed)) {
        s.pending = nullptr;
        break;
      }
      auto r = s.next_frame();
      if (!r) {
        // What was filled before the error stays in the block with its count.
        block.set_frames(filled);
        return std::unexpected(r.error());
      }
      if (!s.pending) break;
    }
    int available = s.pending->nb_samples - s.pending_offset;
    // Takes the smaller of what the frame holds and what the block has room for. With 1024 in the
    // frame and room for 400, 400 are copied and the other 624 wait for the next call.
    int take = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(available), block.capacity() - filled));
    convert(s.pending, block.channels(), s.pending_offset, take, block, filled);
    s.pending_offset += take;
    filled += static_cast<std::size_t>(take);
  }
  block.set_frames(filled);
  return filled;
}

}  // namespace wavolt
