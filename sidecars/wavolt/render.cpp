/*
 * Copies the chosen segments of one source, in the order given, into a single AAC file in M4A and
 * returns the length copied in seconds. SourceCursor finds the frames of each segment and hands
 * them to Encoder, which passes them through an optional resampler and a FIFO to the codec, and
 * the packets to the muxer. All output goes to a TempFile, which replaces the target only after
 * the encoder has finished. An error on the way returns early, and the destructors then close and
 * remove what was begun.
 */
#include "render.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <filesystem>
#include <memory>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
}

#include "audio_reader.h"
#include "number_text.h"

#include "fs/fs.h"
#include "media/ffmpeg_ptr.h"

namespace wavolt {
namespace {

// avformat_free_context does not close the I/O handle, so that comes first. After a successful
// finish() pb is null and only the context is left to free.
struct OutputFreer {
  void operator()(AVFormatContext* p) const {
    if (p->pb) avio_closep(&p->pb);
    avformat_free_context(p);
  }
};

// One of our temporary files beside the output (private while it is written), removed unless
// it was put in place.
class TempFile {
 public:
  static std::expected<TempFile, std::string> beside(const std::string& target) {
    // umask can only be read by setting it; done before the encoder may start threads.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    auto created = ::fs::create_temp_file(target);
    if (!created) return std::unexpected(std::string(std::strerror(created.error())));
    ::close(created->fd);  // the encoder opens it by name
    // The mode an ordinary new file would get: a umask of 022 gives 0644. commit applies it, so
    // the file keeps its creation mode until then.
    return TempFile(created->path.string(), 0666 & ~mask);
  }
  // The moved-from object must hold an empty path, or its destructor would delete the file the new
  // owner still uses.
  TempFile(TempFile&& o) noexcept : path_(std::move(o.path_)), final_mode_(o.final_mode_) { o.path_.clear(); }
  TempFile& operator=(TempFile&&) = delete;
  ~TempFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  const std::string& path() const { return path_; }
  // Gives the finished audio the usual mode of a new file, flushes it to disk and renames it over
  // the target.
  std::expected<void, std::string> commit(const std::string& target) {
    // A read-only descriptor is enough for fchmod and fsync. O_NOFOLLOW makes the open fail if the
    // name has become a symbolic link.
    int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
    int r = ::fchmod(fd, final_mode_);
    if (r == 0) r = ::fsync(fd);
    // Saved before close, which may overwrite errno.
    int err = errno;
    ::close(fd);
    if (r != 0) return std::unexpected(std::string(std::strerror(err)));
    // The sync comes before the rename, so the target name does not point to audio that has yet to
    // reach the disk.
    if (::rename(path_.c_str(), target.c_str()) != 0) return std::unexpected(std::string(std::strerror(errno)));
    // An empty path tells the destructor that nothing is left to remove; after a failure above it
    // stays set and the file is deleted.
    path_.clear();
    return {};
  }

 private:
  TempFile(std::string p, mode_t final_mode) : path_(std::move(p)), final_mode_(final_mode) {}
  std::string path_;
  mode_t final_mode_;
};

// A codec without a rate list gets the wanted rate; otherwise the list ends at a 0. If 44100 and
// 48000 are on offer, 46050 is 1950 away from both and gives 48000.
int pick_rate(const AVCodec* codec, int want) {
  const int* rates = codec->supported_samplerates;
  if (!rates) return want;
  int best = 0;
  for (const int* r = rates; *r; ++r) {
    if (*r == want) return want;
    // The nearest rate, preferring the higher of two equally near ones.
    if (best == 0 || std::abs(*r - want) < std::abs(best - want) ||
        (std::abs(*r - want) == std::abs(best - want) && *r > best))
      best = *r;
  }
  return best;
}

// Keeps the default layout for the channel count if the codec lists it or has no list. The list
// ends at an entry with no channels. The caller owns the layout written to out.
void pick_layout(const AVCodec* codec, int channels, AVChannelLayout* out) {
  AVChannelLayout wanted;
  av_channel_layout_default(&wanted, channels);
  if (!codec->ch_layouts) {
    *out = wanted;
    return;
  }
  for (const AVChannelLayout* l = codec->ch_layouts; l->nb_channels; ++l) {
    if (av_channel_layout_compare(l, &wanted) == 0) {
      *out = wanted;
      return;
    }
  }
  av_channel_layout_uninit(&wanted);
  // Layouts the encoder does not know are folded down to stereo.
  av_channel_layout_default(out, channels == 1 ? 1 : 2);
}

// Receives the kept frames and writes them as AAC in M4A.
class Encoder {
 public:
  // Builds the chain from codec to open file. The order matters: codec settings before
  // avcodec_open2, stream parameters after it, and the header last, since it is written from those
  // parameters. An early return destroys the half-built encoder with all it owns.
  static std::expected<std::unique_ptr<Encoder>, std::string> create(const std::string& path, int in_rate, int in_channels) {
    auto e = std::unique_ptr<Encoder>(new Encoder());
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
    if (!codec) return std::unexpected("export session");
    AVFormatContext* oc = nullptr;
    // The muxer is named outright, so the output's file name has no part in the choice.
    if (avformat_alloc_output_context2(&oc, nullptr, "ipod", nullptr) < 0 || !oc) return std::unexpected("export session");
    e->out_.reset(oc);
    e->codec_.reset(avcodec_alloc_context3(codec));
    if (!e->codec_) return std::unexpected("export session");
    AVCodecContext* c = e->codec_.get();
    c->sample_fmt = AV_SAMPLE_FMT_FLTP;
    c->sample_rate = pick_rate(codec, in_rate);
    pick_layout(codec, in_channels, &c->ch_layout);
    // 64 kbit/s per channel up to 192 in all: mono gets 64000, stereo 128000, and three or more
    // channels 192000.
    c->bit_rate = std::min<std::int64_t>(64000LL * c->ch_layout.nb_channels, 192000);
    c->time_base = AVRational{1, c->sample_rate};
    // Such a container keeps the codec's setup data in its header, not in the packets. The encoder
    // must know this before it is opened.
    if (oc->oformat->flags & AVFMT_GLOBALHEADER) c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    int r = avcodec_open2(c, codec, nullptr);
    if (r < 0) return std::unexpected("export session");

    AVStream* st = avformat_new_stream(oc, nullptr);
    if (!st) return std::unexpected("export session");
    st->time_base = c->time_base;
    if (avcodec_parameters_from_context(st->codecpar, c) < 0) return std::unexpected("export session");
    e->stream_ = st;

    // This is only the starting size: the FIFO grows when a write needs more room.
    e->fifo_.reset(av_audio_fifo_alloc(AV_SAMPLE_FMT_FLTP, c->ch_layout.nb_channels, c->frame_size > 0 ? c->frame_size * 4 : 4096));
    e->frame_.reset(av_frame_alloc());
    e->packet_.reset(av_packet_alloc());
    if (!e->fifo_ || !e->frame_ || !e->packet_) return std::unexpected("export session");

    AVChannelLayout in_layout;
    av_channel_layout_default(&in_layout, in_channels);
    // When rate and layout already match, swr_ stays null, and push and finish take that as the
    // sign to skip resampling.
    if (c->sample_rate != in_rate || av_channel_layout_compare(&in_layout, &c->ch_layout) != 0) {
      SwrContext* s = nullptr;
      r = swr_alloc_set_opts2(&s, &c->ch_layout, AV_SAMPLE_FMT_FLTP, c->sample_rate, &in_layout, AV_SAMPLE_FMT_FLTP,
                              in_rate, 0, nullptr);
      if (r >= 0) {
        // Handed to its owner before swr_init, so a failed init still frees it.
        e->swr_.reset(s);
        r = swr_init(s);
      }
      if (r < 0) {
        av_channel_layout_uninit(&in_layout);
        return std::unexpected("export session");
      }
    }
    av_channel_layout_uninit(&in_layout);

    r = avio_open(&oc->pb, local_file_url(path).c_str(), AVIO_FLAG_WRITE);
    if (r < 0) return std::unexpected("export failed: " + ffmpeg_error_text(r));
    // The muxer may replace the stream's time base here, which is why pump rescales each packet.
    r = avformat_write_header(oc, nullptr);
    if (r < 0) return std::unexpected("export failed: " + ffmpeg_error_text(r));
    return e;
  }

  // Takes `count` frames starting at `offset` of every channel of the block.
  std::expected<void, std::string> write(const Block& block, std::size_t offset, std::size_t count) {
    // The pointers lead into the caller's block. push copies the samples before it returns, so the
    // block can be refilled afterwards.
    std::vector<const float*> planes(static_cast<std::size_t>(block.channels()));
    for (int ch = 0; ch < block.channels(); ++ch) planes[static_cast<std::size_t>(ch)] = block.channel(ch) + offset;
    return push(planes.data(), static_cast<int>(count));
  }

  // Empties the stages in the order the audio passes them: resampler, FIFO, encoder, then the
  // trailer. Call it once, after the last write; another order would leave samples behind or put
  // packets after the trailer.
  std::expected<void, std::string> finish() {
    if (swr_) {
      // Null input makes swr_convert give out the samples it still holds back.
      auto r = push(nullptr, 0);
      if (!r) return r;
    }
    if (auto r = drain(true); !r) return r;
    // A null frame tells the encoder that no more input comes, so that pump can fetch its delayed
    // packets.
    int r = avcodec_send_frame(codec_.get(), nullptr);
    if (r < 0) return std::unexpected("export failed: " + ffmpeg_error_text(r));
    if (auto p = pump(); !p) return p;
    r = av_write_trailer(out_.get());
    if (r < 0) return std::unexpected("export failed: " + ffmpeg_error_text(r));
    // Output is buffered, so a failed write may show up only in this field and not in an earlier
    // return value.
    if (out_->pb->error < 0) return std::unexpected("export failed: " + ffmpeg_error_text(out_->pb->error));
    r = avio_closep(&out_->pb);
    if (r < 0) return std::unexpected("export failed: " + ffmpeg_error_text(r));
    return {};
  }

 private:
  Encoder() = default;

  // Into the FIFO (through the resampler when the encoder wants another rate or layout).
  std::expected<void, std::string> push(const float* const* planes, int count) {
    int r;
    if (swr_) {
      // An upper bound that includes samples held from earlier calls; swr_convert returns the real
      // count. The minimum of 1 below keeps the buffer from being empty.
      int room = swr_get_out_samples(swr_.get(), count);
      if (room < 0) return std::unexpected("export failed: " + ffmpeg_error_text(room));
      int channels = codec_->ch_layout.nb_channels;
      converted_.resize(static_cast<std::size_t>(channels) * static_cast<std::size_t>(std::max(room, 1)));
      std::vector<std::uint8_t*> out(static_cast<std::size_t>(channels));
      // The planes lie one after another in converted_, each as long as the bound.
      for (int ch = 0; ch < channels; ++ch)
        out[static_cast<std::size_t>(ch)] =
            reinterpret_cast<std::uint8_t*>(converted_.data() + static_cast<std::size_t>(ch) * static_cast<std::size_t>(std::max(room, 1)));
      int got = swr_convert(swr_.get(), out.data(), room, reinterpret_cast<const std::uint8_t**>(const_cast<const float**>(planes)), count);
      if (got < 0) return std::unexpected("export failed: " + ffmpeg_error_text(got));
      r = av_audio_fifo_write(fifo_.get(), reinterpret_cast<void**>(out.data()), got);
    } else {
      // The FIFO only reads from these planes; its interface is not const-correct.
      std::vector<void*> in(static_cast<std::size_t>(codec_->ch_layout.nb_channels));
      // Without a resampler the encoder's channel count equals the block's, so planes has an entry
      // for each ch.
      for (std::size_t ch = 0; ch < in.size(); ++ch) in[ch] = const_cast<float*>(planes[ch]);
      r = av_audio_fifo_write(fifo_.get(), in.data(), count);
    }
    if (r < 0) return std::unexpected("export failed: " + ffmpeg_error_text(r));
    return drain(false);
  }

  // Sends whole encoder frames from the FIFO; at the end also the short rest.
  std::expected<void, std::string> drain(bool at_end) {
    AVCodecContext* c = codec_.get();
    int frame_size = c->frame_size > 0 ? c->frame_size : 1024;
    // With 2500 frames waiting and a frame size of 1024, two frames go out and 452 stay for the
    // next push; at the end those 452 go out as a short frame.
    while (av_audio_fifo_size(fifo_.get()) >= frame_size || (at_end && av_audio_fifo_size(fifo_.get()) > 0)) {
      int n = std::min(frame_size, av_audio_fifo_size(fifo_.get()));
      AVFrame* f = frame_.get();
      // The encoder may still hold a reference to the last buffer, so each round drops ours and
      // gets a new one.
      av_frame_unref(f);
      f->nb_samples = n;
      f->format = c->sample_fmt;
      f->sample_rate = c->sample_rate;
      av_channel_layout_copy(&f->ch_layout, &c->ch_layout);
      int r = av_frame_get_buffer(f, 0);
      if (r < 0) return std::unexpected("export failed: " + ffmpeg_error_text(r));
      if (av_audio_fifo_read(fifo_.get(), reinterpret_cast<void**>(f->data), n) < n)
        return std::unexpected("export failed: audio buffer underrun");
      // The codec's time base is one sample, so the timestamp is simply the count of samples sent
      // before.
      f->pts = next_pts_;
      next_pts_ += n;
      r = avcodec_send_frame(c, f);
      if (r < 0) return std::unexpected("export failed: " + ffmpeg_error_text(r));
      // Fetching all ready packets after each frame keeps the encoder able to accept the next one.
      if (auto p = pump(); !p) return p;
    }
    return {};
  }

  std::expected<void, std::string> pump() {
    for (;;) {
      int r = avcodec_receive_packet(codec_.get(), packet_.get());
      // Neither is a failure: EAGAIN means the encoder wants more input, and EOF that it has been
      // flushed completely.
      if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return {};
      if (r < 0) return std::unexpected("export failed: " + ffmpeg_error_text(r));
      av_packet_rescale_ts(packet_.get(), codec_->time_base, stream_->time_base);
      packet_->stream_index = stream_->index;
      // The muxer takes over the packet's reference and leaves it blank, ready for the next round.
      r = av_interleaved_write_frame(out_.get(), packet_.get());
      if (r < 0) return std::unexpected("export failed: " + ffmpeg_error_text(r));
    }
  }

  std::unique_ptr<AVFormatContext, OutputFreer> out_;
  media::CodecPtr codec_;
  media::FifoPtr fifo_;
  media::FramePtr frame_;
  media::PacketPtr packet_;
  media::SwrPtr swr_;
  // A member so that its memory is reused from one push to the next.
  std::vector<float> converted_;
  // Belongs to out_, which frees it.
  AVStream* stream_ = nullptr;
  std::int64_t next_pts_ = 0;
};

std::string describe(const OpenFailure& f) {
  if (std::holds_alternative<NoAudioStream>(f)) return "no audio track in source";
  return "load tracks: " + std::get<NotReadable>(f).reason;
}

// Gives, for example, "insert segment [1.5,3.0]: " followed by the reason.
std::string insert_failure(const Segment& s, const std::string& reason) {
  std::string m = "insert segment [";
  append_double(m, s.start);
  m.push_back(',');
  append_double(m, s.end);
  m.append("]: ");
  m.append(reason);
  return m;
}

// A segment as frame numbers of the source: its start and its length are each taken to the
// nearest frame, so the length in the output is the segment's own length.
struct FrameRange {
  std::int64_t first = 0;
  std::int64_t count = 0;
};

FrameRange to_frames(const Segment& s, double rate) {
  // Bounds far outside any recording are pinned to a range whose sums cannot overflow.
  constexpr double limit = 4e18;
  // At 44100 Hz, 1.5 to 2.25 becomes first 66150 and count 33075. A length under half a frame
  // rounds to 0, which render later refuses. Two limits add up to 8e18, still within 64 bits.
  return {std::llround(std::clamp(s.start * rate, -limit, limit)),
          std::llround(std::clamp((s.end - s.start) * rate, 0.0, limit))};
}

// Walks a source forward, reopening it when a segment lies before the current place.
class SourceCursor {
 public:
  SourceCursor(std::string path, AudioReader reader)
      : path_(std::move(path)), reader_(std::move(reader)), block_(reader_.info().channels, kBlockFrames) {}

  const AudioInfo& info() const { return reader_.info(); }

  // Hands the frames [first, first + count) that the source holds to the encoder; gives how many.
  std::expected<std::int64_t, std::string> copy(std::int64_t first, std::int64_t count, Encoder& enc,
                                                const Segment& seg) {
    // Taken before first is raised to 0, so the part before the source is cut off and not shifted:
    // first -100 with count 300 copies frames 0 to 199.
    std::int64_t end = first + count;
    first = std::max<std::int64_t>(first, 0);  // the source has nothing before its start
    // The reader only goes forward, so going back before the current block means starting again. A
    // segment that begins inside the block, even if it overlaps the last one, needs no reopening.
    if (first < block_start_) {
      auto again = AudioReader::open(path_, Length::NotNeeded);
      if (!again) return std::unexpected(insert_failure(seg, describe(again.error())));
      reader_ = std::move(*again);
      block_start_ = 0;
      block_.set_frames(0);
      at_end_ = false;
    }
    std::int64_t copied = 0;
    while (first < end) {
      std::int64_t block_end = block_start_ + static_cast<std::int64_t>(block_.frames());
      if (first >= block_end) {
        if (at_end_) break;
        // Moves on before the read overwrites the block, so block_start_ stays the number of its
        // first frame.
        block_start_ = block_end;
        auto n = reader_.read(block_);
        if (!n) return std::unexpected(insert_failure(seg, n.error()));
        if (*n == 0) {
          // Remembered for later segments, which then stop without another read; reopening clears
          // it.
          at_end_ = true;
          break;
        }
        // The new block may still lie before first. For frame 100000 the block of 0 to 65535 is
        // passed over and the next one is used.
        continue;
      }
      std::int64_t take = std::min(end, block_end) - first;
      if (auto w = enc.write(block_, static_cast<std::size_t>(first - block_start_), static_cast<std::size_t>(take)); !w)
        return std::unexpected(w.error());
      first += take;
      copied += take;
    }
    return copied;
  }

 private:
  std::string path_;
  AudioReader reader_;
  // Must stay declared after reader_, because its channel count is read from there during
  // construction.
  Block block_;
  std::int64_t block_start_ = 0;  // frame number of the block's first frame
  bool at_end_ = false;
};

}  // namespace

// The source is opened first, so an unreadable input fails before a temporary file exists. temp is
// declared before enc, so on an early return the encoder closes the file before it is removed.
std::expected<double, std::string> render(const RenderArgs& args) {
  auto source = AudioReader::open(args.input, Length::NotNeeded);
  if (!source) return std::unexpected(describe(source.error()));
  // A copy, since source is moved into the cursor on the next line.
  const AudioInfo info = source->info();
  SourceCursor cursor(args.input, std::move(*source));

  auto temp = TempFile::beside(args.output);
  if (!temp) return std::unexpected("export failed: " + temp.error());
  auto enc = Encoder::create(temp->path(), static_cast<int>(info.sample_rate), info.channels);
  if (!enc) return std::unexpected(enc.error());

  std::int64_t total = 0;
  for (const Segment& seg : args.segments) {
    FrameRange range = to_frames(seg, info.sample_rate);
    auto copied = cursor.copy(range.first, range.count, **enc, seg);
    if (!copied) return std::unexpected(copied.error());
    // One segment without audio fails the whole render, while one that runs past the end is
    // accepted with the frames that exist.
    if (*copied == 0) return std::unexpected(insert_failure(seg, "the range holds no audio of the source"));
    total += *copied;
  }
  if (auto f = (*enc)->finish(); !f) return std::unexpected(f.error());
  // Releases the encoder before the file gets its final mode and name.
  enc->reset();
  if (auto c = temp->commit(args.output); !c) return std::unexpected("export failed: " + c.error());
  // Counts source frames at the source rate, whatever rate the encoder uses: 66150 frames at 44100
  // Hz give 1.5.
  return static_cast<double>(total) / info.sample_rate;
}

}  // namespace wavolt
