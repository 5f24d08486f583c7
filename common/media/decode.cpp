/*
 * Pulls one audio track through FFmpeg's demuxer, decoder and resampler and hands it out as 16-bit
 * blocks. Decoder::open takes over what audio_input::open built and fixes the output rate and
 * channel count; decode then reads packets, drains the codec's frames and passes each through
 * Impl::convert to the sink. All of it shares one Impl, whose packet, frame and sample buffer are
 * reused, so a block is good only during the sink call that receives it. A seek moves the position
 * decode reads from, so it belongs before decode.
 */
#include "media/decode.h"

#include <cmath>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libswresample/swresample.h>
}

#include "media/audio_input.h"
#include "media/ffmpeg_ptr.h"

namespace media::decode {

using audio_input::error_text;

struct Decoder::Impl {
  media::FormatPtr format;
  media::CodecPtr codec;
  // This allocation and the packet's can fail; Decoder::open tests both before going on.
  media::FramePtr frame = media::FramePtr(av_frame_alloc());
  media::PacketPtr packet = media::PacketPtr(av_packet_alloc());
  media::SwrPtr swr;
  // Backs the spans convert returns; the next convert overwrites or moves it.
  std::vector<std::int16_t> converted;
  int stream = -1;
  int rate = 0;
  int channels = 1;

  // The frame as interleaved 16-bit samples at the track's rate and channel count.
  std::expected<std::span<const std::int16_t>, std::string> convert(const AVFrame* f) {
    // Runs before anything is sized from the frame. A frame that states no rate is taken to be at
    // the track's rate.
    if (auto refused = audio_input::out_of_bounds(f->sample_rate > 0 ? f->sample_rate : rate, f->ch_layout.nb_channels))
      return std::unexpected(*refused);
    // Built at the first frame, which tells the decoder's actual sample format, and kept for the
    // later ones.
    if (!swr) {
      SwrContext* s = nullptr;
      AVChannelLayout out;
      av_channel_layout_default(&out, channels);
      AVChannelLayout in_layout = f->ch_layout;  // the older signature takes it mutable
      int r = swr_alloc_set_opts2(&s, &out, AV_SAMPLE_FMT_S16, rate, &in_layout, static_cast<AVSampleFormat>(f->format),
                                  f->sample_rate > 0 ? f->sample_rate : rate, 0, nullptr);
      // The resampler has its own copy of the layout by now. in_layout is left alone: it is a
      // plain struct copy, and any channel map it points to still belongs to the frame.
      av_channel_layout_uninit(&out);
      if (r >= 0) r = swr_init(s);
      if (r < 0) {
        swr_free(&s);
        return std::unexpected("convert: " + error_text(r));
      }
      swr.reset(s);
    }
    // An upper bound per channel, counting samples the resampler still holds; the true count is
    // what swr_convert returns.
    const int room = swr_get_out_samples(swr.get(), f->nb_samples);
    if (room <= 0) return std::span<const std::int16_t>();
    converted.resize(static_cast<std::size_t>(room) * static_cast<std::size_t>(channels));
    // Interleaved output has a single plane, so the address of one pointer serves as the plane
    // array.
    auto* out = reinterpret_cast<std::uint8_t*>(converted.data());
    const int n = swr_convert(swr.get(), &out, room, const_cast<const std::uint8_t**>(f->extended_data), f->nb_samples);
    if (n < 0) return std::unexpected("convert: " + error_text(n));
    // Counts are per channel: n = 1024 in stereo gives a span of 2048 values.
    return std::span<const std::int16_t>(converted.data(), static_cast<std::size_t>(n) * static_cast<std::size_t>(channels));
  }
};

Decoder::Decoder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The moves and the destructor are defined here because unique_ptr needs the complete Impl to
// delete it.
Decoder::Decoder(Decoder&&) noexcept = default;
Decoder& Decoder::operator=(Decoder&&) noexcept = default;
Decoder::~Decoder() = default;

std::expected<Decoder, OpenError> Decoder::open(const std::filesystem::path& path) {
  auto impl = std::make_unique<Impl>();
  if (!impl->frame || !impl->packet) return std::unexpected(OpenError{Stage::probe, "out of memory"});
  auto in = audio_input::open(path);
  if (!in) return std::unexpected(OpenError{in.error().stage, in.error().message});
  impl->format = std::move(in->format);
  impl->codec = std::move(in->decoder);
  impl->stream = in->stream;
  // Taken from the opened decoder, whose values are known to be above zero, so later divisions and
  // buffer sizes can rely on them.
  impl->rate = impl->codec->sample_rate;
  impl->channels = impl->codec->ch_layout.nb_channels;
  return Decoder(std::move(impl));
}

int Decoder::sample_rate() const { return impl_->rate; }
int Decoder::channels() const { return impl_->channels; }

std::optional<std::int64_t> Decoder::frame_count() const {
  const AVStream* st = impl_->format->streams[impl_->stream];
  const AVRational per_frame{1, impl_->rate};
  // Converts from the track's time base to frames. The fallback below uses the whole file's length
  // in microseconds: 1500000 at 44100 Hz gives 66150 frames.
  if (st->duration != AV_NOPTS_VALUE && st->duration > 0) return av_rescale_q(st->duration, st->time_base, per_frame);
  if (impl_->format->duration != AV_NOPTS_VALUE && impl_->format->duration > 0)
    return av_rescale_q(impl_->format->duration, AV_TIME_BASE_Q, per_frame);
  return std::nullopt;
}

void Decoder::seek(double seconds) {
  // Written as a negation so that NaN is turned away along with zero and negative times.
  if (!(seconds > 0) || !std::isfinite(seconds)) return;
  const AVStream* st = impl_->format->streams[impl_->stream];
  // Seconds to time base units: 1.5 s at 1/8000 is 12000 ticks.
  const double ticks = seconds * st->time_base.den / st->time_base.num;
  // Converting a double beyond the int64 range is undefined, so the bound stays just under it.
  if (!(ticks < 9.0e18)) return;
  std::int64_t ts = static_cast<std::int64_t>(ticks);
  // Timestamps count from the track's start time, which need not be zero.
  if (st->start_time != AV_NOPTS_VALUE) ts += st->start_time;
  // After a successful seek the decoder still holds state from the old position; after a failed
  // one that state still fits.
  if (av_seek_frame(impl_->format.get(), impl_->stream, ts, AVSEEK_FLAG_BACKWARD) >= 0) avcodec_flush_buffers(impl_->codec.get());
}

std::expected<void, std::string> Decoder::decode(const std::function<bool(std::span<const std::int16_t>)>& sink) {
  Impl& s = *impl_;
  // Frames the decoder holds; false when the sink asked to stop.
  auto drain = [&]() -> std::expected<bool, std::string> {
    for (;;) {
      const int r = avcodec_receive_frame(s.codec.get(), s.frame.get());
      // Either the decoder wants another packet or it is fully drained; both end this round
      // normally.
      if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return true;
      if (r == AVERROR_INVALIDDATA) continue;
      if (r < 0) return std::unexpected(error_text(r));
      auto block = s.convert(s.frame.get());
      // The samples are already in the converted buffer, so the frame can be released before the
      // sink sees the block.
      av_frame_unref(s.frame.get());
      if (!block) return std::unexpected(block.error());
      if (!block->empty() && !sink(*block)) return false;
    }
  };
  for (;;) {
    int r = av_read_frame(s.format.get(), s.packet.get());
    if (r < 0) break;  // the end, or a read error: what was decoded stands
    // Discarding is a request to the demuxer, so other tracks' packets are still filtered here.
    if (s.packet->stream_index != s.stream) {
      av_packet_unref(s.packet.get());
      continue;
    }
    r = avcodec_send_packet(s.codec.get(), s.packet.get());
    // The codec keeps its own reference to what it needs; releasing here, before the result is
    // tested, covers every path out.
    av_packet_unref(s.packet.get());
    if (r == AVERROR_INVALIDDATA) continue;
    if (r < 0 && r != AVERROR(EAGAIN)) return std::unexpected(error_text(r));
    auto more = drain();
    if (!more) return std::unexpected(more.error());
    if (!*more) return {};
  }
  // A null packet tells the decoder that input is over, which releases the frames it delayed.
  // Without it the end of some tracks would be lost.
  if (avcodec_send_packet(s.codec.get(), nullptr) >= 0) {
    auto more = drain();
    if (!more) return std::unexpected(more.error());
  }
  return {};
}

}  // namespace media::decode
