/*
 * Decodes an audio file packet by packet and hands it out as 16 kHz mono samples in blocks whose
 * size the caller picks. Reader::read takes samples from a pending buffer and, once that is used
 * up, has State::refill demux and decode one more packet, whose frames pass through Resampler into
 * the same buffer. At the end of the file the decoder is flushed first and the resampler drained
 * after it, because flushing can still bring out frames that need converting. Errors travel as
 * strings, and State::failure puts the file name in front of them.
 */
#include "audio_decode.h"

#include <memory>

#include <fmt/format.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libswresample/swresample.h>
}

#include "media/audio_input.h"
#include "media/ffmpeg_ptr.h"

namespace rastik::audio {

namespace {

using media::FormatPtr;
using media::CodecPtr;
using media::PacketPtr;
using media::FramePtr;
using media::SwrPtr;

}  // namespace

// Converts decoded frames to 16 kHz mono s16. The converter is (re)built from the frames
// themselves, so a stream whose format changes midway is still read whole. Outside the anonymous
// namespace: it is a field of Reader::State, which the header declares.
class Resampler {
 public:
  std::expected<void, std::string> push(const AVFrame* frame, std::vector<std::int16_t>& out) {
    // A stream may change part-way: a frame's own rate and channels are held to the same bounds.
    if (auto refused = media::audio_input::out_of_bounds(frame->sample_rate, frame->ch_layout.nb_channels))
      return std::unexpected(*refused);
    // The first frame finds no converter and builds one; later frames reuse it as long as format,
    // rate and channel layout all match.
    if (!swr_ || frame->format != inFormat_ || frame->sample_rate != inRate_ ||
        av_channel_layout_compare(&frame->ch_layout, &inLayout_) != 0) {
      // The old converter may still hold delayed samples. They have to come out before rebuild
      // replaces it, or the audio just before the change would be cut short.
      if (swr_) {
        if (auto r = drain(out); !r) return r;
      }
      if (auto r = rebuild(frame); !r) return r;
    }
    return convert(frame->extended_data, frame->nb_samples, out);
  }

  std::expected<void, std::string> drain(std::vector<std::int16_t>& out) {
    // Without a converter nothing is held back, so a stream that gave no frames ends without an
    // error.
    if (!swr_) return {};
    // Null input with a count of zero is how swr_convert is told to flush what it has buffered.
    return convert(nullptr, 0, out);
  }

  ~Resampler() { av_channel_layout_uninit(&inLayout_); }

 private:
  std::expected<void, std::string> rebuild(const AVFrame* frame) {
    av_channel_layout_uninit(&inLayout_);
    // A frame may give only a channel count and no order. The converter needs a concrete layout to
    // mix from, so the default one for that count is used: 2 channels become stereo.
    if (frame->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC || frame->ch_layout.nb_channels == 0) {
      av_channel_layout_default(&inLayout_, std::max(1, frame->ch_layout.nb_channels));
    } else if (int rc = av_channel_layout_copy(&inLayout_, &frame->ch_layout); rc < 0) {
      return std::unexpected("audio channel layout: " + media::audio_input::error_text(rc));
    }
    AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
    SwrContext* raw = nullptr;
    int rc = swr_alloc_set_opts2(&raw, &mono, AV_SAMPLE_FMT_S16, kSampleRate, &inLayout_,
                                 static_cast<AVSampleFormat>(frame->format), frame->sample_rate, 0, nullptr);
    // Ownership is taken before the result is checked, so the context is freed on the error paths
    // too.
    swr_.reset(raw);
    if (rc < 0 || !swr_) return std::unexpected("audio resampler: " + media::audio_input::error_text(rc));
    // The mix has to be set between allocation and swr_init, which fixes the converter's settings.
    if (rc = media::audio_input::set_mean_mix_to_mono(swr_.get(), inLayout_); rc < 0)
      return std::unexpected("audio resampler: " + media::audio_input::error_text(rc));
    if (rc = swr_init(swr_.get()); rc < 0) return std::unexpected("audio resampler: " + media::audio_input::error_text(rc));
    inFormat_ = frame->format;
    inRate_ = frame->sample_rate;
    // Keep the layout we compare against equal to the frame's own, even when we filled in a default.
    if (frame->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC) {
      // If the filled-in default stayed here, the comparison in push would fail for each frame
      // without a channel order, and the converter would be drained and rebuilt every time.
      av_channel_layout_uninit(&inLayout_);
      av_channel_layout_copy(&inLayout_, &frame->ch_layout);
    }
    return {};
  }

  std::expected<void, std::string> convert(const std::uint8_t* const* in, int inSamples,
                                           std::vector<std::int16_t>& out) {
    // An upper bound that counts samples still buffered from earlier calls. For 1024 samples at
    // 44.1 kHz, about 372 come out at 16 kHz, and the bound may be somewhat higher.
    const int room = swr_get_out_samples(swr_.get(), inSamples);
    if (room < 0) return std::unexpected("audio resampler: " + media::audio_input::error_text(room));
    if (room == 0) return {};
    const std::size_t before = out.size();
    // The vector grows to the bound first, so that swr_convert can write straight into it, and is
    // cut to the real count below. Output is mono s16, so one sample is one element.
    out.resize(before + static_cast<std::size_t>(room));
    std::uint8_t* dst = reinterpret_cast<std::uint8_t*>(out.data() + before);
    const int got = swr_convert(swr_.get(), &dst, room, const_cast<const std::uint8_t**>(in), inSamples);
    if (got < 0) {
      // Takes the unused room off again, so a failed call leaves no made-up samples behind.
      out.resize(before);
      return std::unexpected("audio resampler: " + media::audio_input::error_text(got));
    }
    out.resize(before + static_cast<std::size_t>(got));
    return {};
  }

  SwrPtr swr_;
  int inFormat_ = -1;
  int inRate_ = 0;
  AVChannelLayout inLayout_{};
};

// Everything a Reader owns. It passes through three stages: reading packets, then inputDone once
// the decoder was flushed, then done once the resampler was drained as well.
struct Reader::State {
  std::string name;
  FormatPtr format;
  CodecPtr decoder;
  PacketPtr packet;
  FramePtr frame;
  int stream = -1;
  Resampler resampler;
  std::vector<std::int16_t> pending;  // converted, not yet handed out: at most one frame's worth
  // Index of the next sample to hand out. When it equals pending.size(), the buffer is used up and
  // can be refilled.
  std::size_t pendingAt = 0;
  bool inputDone = false;  // the demuxer reached the end and the decoder was flushed
  bool done = false;       // and the resampler drained

  std::string failure(std::string_view detail) const {
    return fmt::format("cannot read audio file {}: {}", name, detail);
  }

  std::expected<void, std::string> receiveAll() {
    while (true) {
      int rc = avcodec_receive_frame(decoder.get(), frame.get());
      // Neither code is a failure: EAGAIN means the decoder wants another packet, EOF that it has
      // been flushed completely.
      if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return {};
      if (rc < 0) return std::unexpected(failure("decoding: " + media::audio_input::error_text(rc)));
      auto pushed = resampler.push(frame.get(), pending);
      // The one frame object is reused, so its buffers are released before the outcome is looked
      // at, on the error path as well.
      av_frame_unref(frame.get());
      if (!pushed) return std::unexpected(failure(pushed.error()));
    }
  }

  // Converts at least one more packet's audio into `pending`, or reaches the end.
  std::expected<void, std::string> refill() {
    if (!inputDone) {
      while (true) {
        int rc = av_read_frame(format.get(), packet.get());
        if (rc == AVERROR_EOF) break;
        if (rc < 0) return std::unexpected(failure("reading: " + media::audio_input::error_text(rc)));
        // Packets of other streams, such as cover art or video, are dropped without leaving the
        // loop.
        if (packet->stream_index != stream) {
          av_packet_unref(packet.get());
          continue;
        }
        rc = avcodec_send_packet(decoder.get(), packet.get());
        av_packet_unref(packet.get());
        // A damaged packet is skipped, as players do; the rest of the file still counts.
        if (rc < 0 && rc != AVERROR(EAGAIN) && rc != AVERROR_INVALIDDATA)
          return std::unexpected(failure("decoding: " + media::audio_input::error_text(rc)));
        return receiveAll();
      }
      // End of file: a null packet switches the decoder to flushing, and receiveAll collects the
      // frames it was holding. The resampler's turn comes on the next call.
      inputDone = true;
      avcodec_send_packet(decoder.get(), nullptr);
      return receiveAll();
    }
    done = true;
    if (auto r = resampler.drain(pending); !r) return std::unexpected(failure(r.error()));
    return {};
  }
};

Reader::Reader(std::unique_ptr<State> state) : state_(std::move(state)) {}
// These are defined here because State is only complete in this file, and unique_ptr needs the
// full type to delete it. A moved-from Reader has no state, so it may only be destroyed or
// assigned to.
Reader::Reader(Reader&&) noexcept = default;
Reader& Reader::operator=(Reader&&) noexcept = default;
Reader::~Reader() = default;

// Becomes true only after a read has run into the end. A read that is satisfied exactly by the
// last samples can leave it false, and the next read then appends nothing.
bool Reader::atEnd() const { return state_->done && state_->pendingAt == state_->pending.size(); }

std::expected<void, std::string> Reader::read(std::vector<std::int16_t>& out, std::size_t count) {
  State& s = *state_;
  while (count > 0) {
    if (s.pendingAt == s.pending.size()) {
      s.pending.clear();
      s.pendingAt = 0;
      if (s.done) return {};
      // A refill may add no samples, for instance when a packet is skipped or the decoder is still
      // filling up, so the loop checks the buffer again instead of assuming there is data.
      if (auto r = s.refill(); !r) return r;
      continue;
    }
    // With 1000 samples wanted and 372 pending, this takes 372 and goes round again for the other
    // 628.
    const std::size_t take = std::min(count, s.pending.size() - s.pendingAt);
    out.insert(out.end(), s.pending.begin() + static_cast<std::ptrdiff_t>(s.pendingAt),
               s.pending.begin() + static_cast<std::ptrdiff_t>(s.pendingAt + take));
    s.pendingAt += take;
    count -= take;
  }
  return {};
}

std::expected<Reader, std::string> Reader::open(const std::filesystem::path& path) {
  auto state = std::make_unique<State>();
  state->name = path.string();
  // The lambda reads the name through `state`, so it must not be called after `state` is moved
  // into the Reader.
  auto fail = [&](std::string_view detail) { return std::unexpected(state->failure(detail)); };
  auto in = media::audio_input::open(path);
  if (!in) return fail(in.error().message);
  state->format = std::move(in->format);
  state->decoder = std::move(in->decoder);
  state->stream = in->stream;
  state->packet.reset(av_packet_alloc());
  state->frame.reset(av_frame_alloc());
  if (!state->packet || !state->frame) return fail("out of memory");
  return Reader(std::move(state));
}

std::expected<std::vector<std::int16_t>, std::string> decode16kMono(const std::filesystem::path& path) {
  auto reader = Reader::open(path);
  if (!reader) return std::unexpected(reader.error());
  std::vector<std::int16_t> samples;
  while (!reader->atEnd()) {
    // Asks for 16 seconds at a time, 256,000 samples. The blocks pile up in one vector, so memory
    // grows with the length of the file here, unlike with a Reader used directly.
    if (auto r = reader->read(samples, 16 * kSampleRate); !r) return std::unexpected(r.error());
  }
  return samples;
}

}  // namespace rastik::audio
