/*
 * Turns an audio file of whatever rate and channel count into a scratch file of 16 kHz mono floats
 * and decides whether it is fit for use. normalize() drives it: an opener yields a decoder,
 * windows of 30 s are read from it, resampled by one converter that lives for the whole file, and
 * appended through ScratchWriter. Damaged windows are counted, not fatal at once, and the verdict
 * falls after the last window. The readers at the end accept only the fixed 44-byte header that
 * ScratchWriter writes, so the two sides must change together.
 */
#include "S0Normalizer.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libswresample/swresample.h>
}

#include "PipelineFiles.h"
#include "bytes.h"
#include "media/audio_input.h"
#include "media/ffmpeg_ptr.h"

namespace AudioPipeline {
namespace {

constexpr int kOutputRate = 16000;
constexpr std::size_t kConvertCapacity = 480000;  // 30 s at 16 kHz

std::unexpected<S0FailureReason> unreadable(std::string message) {
  return std::unexpected(S0FailureReason{S0FailureReason::Case::audio_unreadable, std::move(message), 0});
}

// The FFmpeg decoder: packets decoded on demand into a queue of interleaved float frames at the
// source's own rate and channel count, so memory holds about one window.
class FfmpegDecoder final : public S0Decoder {
 public:
  // Early returns are fine at each step, because the half-built decoder owns what it has taken so
  // far. A sample rate and channel count fixed here hold for the whole stream; drain() rejects
  // frames that differ.
  static std::expected<std::unique_ptr<S0Decoder>, std::string> open(const std::filesystem::path& url) {
    auto d = std::unique_ptr<FfmpegDecoder>(new FfmpegDecoder());
    auto in = media::audio_input::open(url);
    if (!in) return std::unexpected(fmt::format("{}: {}", url.string(), in.error().message));
    d->format_ = std::move(in->format);
    d->codec_ = std::move(in->decoder);
    d->stream_ = in->stream;
    AVFormatContext* raw = d->format_.get();
    AVStream* stream = raw->streams[d->stream_];
    const AVCodec* codec = d->codec_->codec;
    const int rate = d->codec_->sample_rate;
    const int channels = d->codec_->ch_layout.nb_channels;
    d->fmt_.sampleRate = rate;
    d->fmt_.channels = channels;
    const char* sampleFormat = av_get_sample_fmt_name(d->codec_->sample_fmt);
    d->fmt_.description = fmt::format("{}, {} Hz, {} ch, {}", codec->name, rate, channels,
                                      sampleFormat ? sampleFormat : "unknown");
    // The stream's own duration is preferred, then the container's. Both become source frames: 6 s
    // at 22050 Hz is 132300, whether it came as 6000 ticks of 1/1000 s or as 6000000 in
    // AV_TIME_BASE units. With neither, lengthFrames stays -1 and normalize() learns of an empty
    // file only by reading it.
    if (stream->duration != AV_NOPTS_VALUE && stream->duration >= 0)
      d->fmt_.lengthFrames = av_rescale_q(stream->duration, stream->time_base, AVRational{1, rate});
    else if (raw->duration != AV_NOPTS_VALUE && raw->duration >= 0)
      d->fmt_.lengthFrames = av_rescale(raw->duration, rate, AV_TIME_BASE);
    // A codec may give a channel count with no layout; the default layout for that count then
    // stands in, so that layout_ can describe both sides of the float converter.
    if (d->codec_->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC) av_channel_layout_default(&d->layout_, channels);
    else av_channel_layout_copy(&d->layout_, &d->codec_->ch_layout);
    d->packet_.reset(av_packet_alloc());
    d->frame_.reset(av_frame_alloc());
    if (!d->packet_ || !d->frame_) return std::unexpected("out of memory");
    return std::unique_ptr<S0Decoder>(std::move(d));
  }

  ~FfmpegDecoder() override { av_channel_layout_uninit(&layout_); }

  const S0SourceFormat& format() const override { return fmt_; }
  std::int64_t position() const override { return position_; }
  // eof_ alone is not the end: the demuxer can run dry while decoded frames still wait in queued_.
  bool atEnd() const override { return eof_ && queued_.empty(); }

  // Pumps packets until the queue holds a full window or the file ends. A decode error does not
  // stop the loop; the first error text is kept, and the whole window is given up once its frames
  // have been taken off the queue.
  std::expected<std::size_t, std::string> read(std::size_t maxFrames, std::vector<float>& out) override {
    const std::size_t ch = static_cast<std::size_t>(fmt_.channels);
    std::string error;
    int errors = 0;
    while (queued_.size() < maxFrames * ch && !eof_) {
      if (auto e = pump(); !e.empty()) {
        ++errors;
        if (error.empty()) error = std::move(e);
      }
    }
    // A cut-off file ends in a partial packet: its failure is the end of the data, not damage.
    if (errors == 1 && eof_ && lastPacketFailed_) error.clear();
    // Stereo example: with maxFrames 480000 and 962048 floats queued, 481024 frames are on hand,
    // 480000 leave and 2048 floats go back for the next window.
    const std::size_t frames = std::min(maxFrames, queued_.size() / ch);
    // The window leaves by swap; only the part of the last packet beyond it is copied back.
    out.swap(queued_);
    queued_.assign(out.begin() + static_cast<std::ptrdiff_t>(frames * ch), out.end());
    out.resize(frames * ch);
    // Moves even when the window is about to be reported as an error. normalize() compares
    // positions to tell a lost window, after which it goes on, from a read that got nowhere.
    position_ += static_cast<std::int64_t>(frames);
    if (!error.empty()) {
      out.clear();
      return std::unexpected(error);
    }
    return frames;
  }

 private:
  FfmpegDecoder() = default;

  // One packet in, its frames out; returns a decode error's text (the stream goes on).
  std::string pump() {
    int rc = av_read_frame(format_.get(), packet_.get());
    if (rc == AVERROR_EOF) {
      // A null packet puts the codec in draining mode, so drain() also gets the frames it was
      // holding back. An error here comes from those frames and not from a cut packet, so the flag
      // is cleared and read() does not forgive it.
      avcodec_send_packet(codec_.get(), nullptr);
      eof_ = true;
      std::string error = drain();
      if (!error.empty()) lastPacketFailed_ = false;
      return error;
    }
    if (rc < 0) {
      eof_ = true;  // an unreadable container cannot be resynchronised here
      return media::audio_input::error_text(rc);
    }
    // Packets of other streams, such as cover art, are dropped. The packet is reused for each
    // read, so its data must be released first.
    if (packet_->stream_index != stream_) {
      av_packet_unref(packet_.get());
      return {};
    }
    rc = avcodec_send_packet(codec_.get(), packet_.get());
    av_packet_unref(packet_.get());
    // EAGAIN only says that output must be fetched first, so it is not counted as damage. drain()
    // runs even after a failed send, and the send's error takes precedence over one from drain().
    std::string error = rc < 0 && rc != AVERROR(EAGAIN) ? media::audio_input::error_text(rc) : std::string();
    std::string more = drain();
    if (error.empty()) error = std::move(more);
    lastPacketFailed_ = !error.empty();
    return error;
  }

  // Loops because one packet can hold several frames. EAGAIN (more input needed) and EOF (codec
  // flushed) are the normal ways out and give an empty string.
  std::string drain() {
    while (true) {
      int rc = avcodec_receive_frame(codec_.get(), frame_.get());
      if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return {};
      if (rc < 0) return media::audio_input::error_text(rc);
      // queued_ is one interleaved run at a single rate and channel count. Frames of another shape
      // would shift the channels and falsify the position, so they are reported as an error.
      if (frame_->sample_rate != static_cast<int>(fmt_.sampleRate) || frame_->ch_layout.nb_channels != fmt_.channels) {
        av_frame_unref(frame_.get());
        return "the stream changes its sample rate or channels";
      }
      // Built from the first frame, whose sample format is then known. Rate and layout are the
      // same on both sides, so this converter changes only the sample format and yields as many
      // frames as it is given; resampling is left to normalize().
      if (!toFloat_) {
        SwrContext* raw = nullptr;
        if (swr_alloc_set_opts2(&raw, &layout_, AV_SAMPLE_FMT_FLT, frame_->sample_rate, &layout_,
                                static_cast<AVSampleFormat>(frame_->format), frame_->sample_rate, 0, nullptr) < 0 ||
            !raw || swr_init(raw) < 0) {
          swr_free(&raw);
          av_frame_unref(frame_.get());
          return "cannot convert the decoded samples to float";
        }
        toFloat_.reset(raw);
      }
      const std::size_t ch = static_cast<std::size_t>(fmt_.channels);
      scratch_.resize(static_cast<std::size_t>(frame_->nb_samples) * ch);
      std::uint8_t* dst = reinterpret_cast<std::uint8_t*>(scratch_.data());
      // extended_data and not data: planar audio with more than eight channels does not fit in the
      // fixed data array.
      const int got = swr_convert(toFloat_.get(), &dst, frame_->nb_samples,
                                  const_cast<const std::uint8_t**>(frame_->extended_data), frame_->nb_samples);
      av_frame_unref(frame_.get());
      if (got < 0) return media::audio_input::error_text(got);
      queued_.insert(queued_.end(), scratch_.begin(), scratch_.begin() + static_cast<std::ptrdiff_t>(got * ch));
    }
  }

  media::FormatPtr format_;
  media::CodecPtr codec_;
  media::PacketPtr packet_;
  media::FramePtr frame_;
  media::SwrPtr toFloat_;
  AVChannelLayout layout_{};
  int stream_ = -1;
  S0SourceFormat fmt_;
  std::vector<float> queued_;  // what the next read hands out first; only a packet beyond a window stays
  std::vector<float> scratch_;
  std::int64_t position_ = 0;
  bool eof_ = false;
  // Set by the outcome of the latest audio packet and kept through a clean end of file, which is
  // how read() recognises a failure in the very last packet.
  bool lastPacketFailed_ = false;
};

// The scratch container: a RIFF/WAVE file of 32-bit IEEE float, mono, 16 kHz, so any reader of
// audio files (the recogniser's included) takes it as it is. Sizes are filled in at the end.
class ScratchWriter {
 public:
  // The header goes out with a size of 0 to reserve its 44 bytes; samples follow directly, and
  // finish() overwrites it once the total is known.
  bool open(const std::filesystem::path& path) {
    file_ = std::fopen(path.c_str(), "wb");
    if (!file_) return false;
    return writeHeader(0);
  }
  ~ScratchWriter() { close(); }
  bool append(const float* samples, std::size_t count) {
    if (std::fwrite(samples, sizeof(float), count, file_) != count) return false;
    dataBytes_ += count * sizeof(float);
    return true;
  }
  // close() stands first in the last line so that the file is closed even when the header could
  // not be rewritten. A failing fclose counts as a failure too, since buffered data may be lost
  // there.
  bool finish() {
    if (!file_) return false;
    const bool ok = std::fseek(file_, 0, SEEK_SET) == 0 && writeHeader(dataBytes_) && std::fflush(file_) == 0;
    return close() && ok;
  }

 private:
  bool close() {
    if (!file_) return true;
    const bool ok = std::fclose(file_) == 0;
    file_ = nullptr;
    return ok;
  }
  // Fields are little-endian, written byte by byte. For 6 s there are 96000 samples, so 384000
  // data bytes and a RIFF size of 384036: the header's 44 bytes less the first 8, plus the data.
  // Sizes are 32-bit; the longest accepted recording, 28800 s, needs 1843200000 bytes and fits.
  bool writeHeader(std::uint64_t dataBytes) {
    auto u32 = [](std::uint8_t* p, std::uint32_t v) {
      for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
    };
    std::uint8_t h[44] = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ', 16, 0, 0, 0,
                          3,   0,   1,   0};  // IEEE float, one channel
    u32(h + 4, static_cast<std::uint32_t>(36 + dataBytes));
    u32(h + 24, kOutputRate);
    u32(h + 28, kOutputRate * 4);
    h[32] = 4;   // block align
    h[34] = 32;  // bits per sample
    std::memcpy(h + 36, "data", 4);
    u32(h + 40, static_cast<std::uint32_t>(dataBytes));
    return std::fwrite(h, 1, sizeof h, file_) == sizeof h;
  }

  std::FILE* file_ = nullptr;
  std::uint64_t dataBytes_ = 0;
};

// The target is looked up on construction and normalize() builds a new Tracer per call, so the
// variable can be switched between runs. Callers format their messages whether or not there is a
// target.
class Tracer {
 public:
  Tracer() : target_(traceTarget("QVMOCK_S0_TRACE", "s0-progress.txt")) {}
  void operator()(std::string_view message) const {
    if (target_) appendTraceLine(*target_, fmt::format("{}  {}\n", isoNowUtc(), message));
  }

 private:
  std::optional<std::filesystem::path> target_;
};

}  // namespace

std::string S0FailureReason::text() const {
  switch (kind) {
    case Case::audio_unreadable: return "S0: audio unreadable — " + message;
    case Case::audio_corrupted:
      // The cast drops the fraction: one bad window in six, 0.1667, is shown as 16%.
      return fmt::format("S0: audio corrupted ({}% of windows had decode errors)", static_cast<int>(value * 100));
    case Case::audio_duration_out_of_range:
      return fmt::format("S0: duration out of range ({:.1f} s; must be 5 s–28800 s)", value);
    case Case::audio_silent: return "S0: audio is silent across all windows";
  }
  return message;
}

S0DecoderOpener ffmpegDecoderOpener() { return &FfmpegDecoder::open; }

// Checks the fixed offsets of ScratchWriter's header, not WAV chunks in general: 3 at byte 20 is
// IEEE float, 1 at byte 22 is mono, and byte 40 holds the data size. A file shorter than that size
// is an error; a size of 0 gives an empty vector.
std::expected<std::vector<float>, std::string> readScratch(const std::filesystem::path& scratch) {
  std::FILE* f = std::fopen(scratch.c_str(), "rb");
  if (!f) return std::unexpected(fmt::format("{}: {}", scratch.string(), std::strerror(errno)));
  std::uint8_t header[44];
  std::vector<float> out;
  bool ok = std::fread(header, 1, sizeof header, f) == sizeof header && std::memcmp(header, "RIFF", 4) == 0 &&
            header[20] == 3 && header[22] == 1;
  if (ok) {
    out.resize(bytes::le32(header + 40) / sizeof(float));
    ok = std::fread(out.data(), sizeof(float), out.size(), f) == out.size();
  }
  std::fclose(f);
  if (!ok) return std::unexpected(fmt::format("{}: not a stage-0 scratch file", scratch.string()));
  return out;
}

// Makes the same header check as readScratch() but loads no samples. The count comes from the
// header, so a file that was cut short opens normally and fails only when read() reaches the gap.
std::expected<ScratchReader, std::string> ScratchReader::open(const std::filesystem::path& scratch) {
  ScratchReader r;
  r.file_.reset(std::fopen(scratch.c_str(), "rb"));
  if (!r.file_) return std::unexpected(fmt::format("{}: {}", scratch.string(), std::strerror(errno)));
  std::uint8_t header[44];
  if (std::fread(header, 1, sizeof header, r.file_.get()) != sizeof header || std::memcmp(header, "RIFF", 4) != 0 ||
      header[20] != 3 || header[22] != 1)
    return std::unexpected(fmt::format("{}: not a stage-0 scratch file", scratch.string()));
  r.samples_ = bytes::le32(header + 40) / sizeof(float);
  return r;
}

std::expected<std::vector<float>, std::string> ScratchReader::read(std::size_t first, std::size_t count) {
  std::vector<float> out;
  if (first >= samples_) return out;
  // Clamping by subtraction cannot overflow as first + count could. With 96000 samples,
  // read(95000, 16000) returns the last 1000, starting at byte 380044.
  count = std::min(count, samples_ - first);
  if (std::fseek(file_.get(), static_cast<long>(44 + first * sizeof(float)), SEEK_SET) != 0)
    return std::unexpected(std::string("scratch seek: ") + std::strerror(errno));
  out.resize(count);
  if (std::fread(out.data(), sizeof(float), count, file_.get()) != count)
    return std::unexpected(std::string("scratch read: short read"));
  return out;
}

S0Normalizer::S0Normalizer(S0DecoderOpener opener, std::optional<std::filesystem::path> cachesFolder)
    : opener_(std::move(opener)), cachesFolder_(std::move(cachesFolder)) {}

// Runs under the lock from start to end. The order of the checks after the loop decides which
// reason is reported when several apply: no windows, corrupted, silent, duration, then a scratch
// file that could not be finished.
std::expected<NormalizedAudio, S0FailureReason> S0Normalizer::normalize(const std::filesystem::path& url) {
  std::lock_guard guard(lock_);
  const Tracer trace;
  auto opened = opener_(url);
  if (!opened) return unreadable(opened.error());
  S0Decoder& decoder = **opened;
  const S0SourceFormat source = decoder.format();
  // A stated length of 0 is refused before a scratch file exists; -1 means unknown and goes on.
  if (source.lengthFrames >= 0 && source.lengthFrames < 1) return unreadable("file contains 0 frames");

  NormalizedAudio out;
  out.metadata["source_sample_rate"] = fmt::format("{:.1f}", source.sampleRate);
  out.metadata["source_channels"] = fmt::format("{}", source.channels);
  out.metadata["source_format"] = source.description;
  if (source.sampleRate < 16000) out.metadata["audio_source_warning"] = "low_sample_rate";

  // The scratch file goes on every failure; only a returned result hands it to the caller.
  std::error_code ec;
  std::filesystem::path folder = cachesFolder_ ? *cachesFolder_ : userCachesFolder().value_or(std::filesystem::temp_directory_path(ec));
  // The error code is not looked at here: if the folder is missing after this, opening the scratch
  // file fails and reports it.
  std::filesystem::create_directories(folder, ec);
  const auto scratch = folder / ("s0-" + newUuidUpper() + ".pcm");
  struct Cleanup {
    const std::filesystem::path& path;
    bool keep = false;
    ~Cleanup() {
      std::error_code ignored;
      if (!keep) std::filesystem::remove(path, ignored);
    }
  } cleanup{scratch};
  // Declared after cleanup on purpose: destructors run in reverse order, so the file is closed
  // before it is removed.
  ScratchWriter writer;
  if (!writer.open(scratch)) return unreadable("could not create scratch output file at " + scratch.string());

  const int channels = source.channels;
  // The source frames that make 30 s, for instance 661500 at 22050 Hz, so one window converts to
  // about kConvertCapacity samples.
  const std::size_t windowFrames = static_cast<std::uint32_t>(source.sampleRate * 480000.0 / 16000.0);
  if (channels <= 0 || source.sampleRate <= 0 || windowFrames == 0)
    return unreadable("could not create mono source format for channel extraction");
  // Three or more channels: the first one alone is converted.
  const int convertChannels = channels >= 3 ? 1 : channels;
  // Here the input is mono or stereo, and the converter mixes stereo down to one channel. It keeps
  // its own copy of the layout, so inLayout can be released right after the setup.
  AVChannelLayout inLayout{};
  av_channel_layout_default(&inLayout, convertChannels);
  AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
  SwrContext* rawSwr = nullptr;
  const int rate = static_cast<int>(source.sampleRate);
  const bool made = swr_alloc_set_opts2(&rawSwr, &mono, AV_SAMPLE_FMT_FLT, kOutputRate, &inLayout, AV_SAMPLE_FMT_FLT,
                                        rate, 0, nullptr) >= 0 &&
                    rawSwr && swr_init(rawSwr) >= 0;
  av_channel_layout_uninit(&inLayout);
  if (!made) {
    swr_free(&rawSwr);
    return unreadable(fmt::format("AVAudioConverter could not be created for {} → 16000 Hz, 1 ch, Float32 PCM",
                                  source.description));
  }
  media::SwrPtr converter(rawSwr);

  std::vector<float> readBuffer;
  std::vector<float> firstChannel;
  std::vector<float> convertBuffer(kConvertCapacity);

  std::size_t windows = 0;
  // Windows that failed to decode, convert or be written. They are counted in windows as well, so
  // the error fraction cannot exceed 1.
  std::size_t errorWindows = 0;
  std::uint64_t totalOutputSamples = 0;
  bool allSilent = true;

  // Converted frames to the scratch file: the window's loudness, then the append.
  auto emit = [&](std::size_t frames, std::size_t n) -> bool {
    // Root mean square of the window; one window at 1e-4 (-80 dB of full scale) or more is enough
    // to clear allSilent. Both callers pass a frame count above 0, which the division needs.
    float sum = 0;
    for (std::size_t i = 0; i < frames; ++i) sum += convertBuffer[i] * convertBuffer[i];
    if (std::sqrt(sum / static_cast<float>(frames)) >= 1e-4F) allSilent = false;
    trace(fmt::format("iter {} write-start outFrames={}", n, frames));
    if (!writer.append(convertBuffer.data(), frames)) {
      trace(fmt::format("iter {} write-error {}", n, std::strerror(errno)));
      return false;
    }
    totalOutputSamples += frames;
    trace(fmt::format("iter {} write-done totalOutputSamples={}", n, totalOutputSamples));
    return true;
  };

  while (!decoder.atEnd()) {
    readBuffer.clear();
    const std::int64_t before = decoder.position();
    auto got = decoder.read(windowFrames, readBuffer);
    if (!got) {
      // No progress means that repeating the read could loop forever, so the loop ends and the
      // failure is not counted as a window.
      if (decoder.position() == before) {
        trace(fmt::format("read EOF-throw at pos={} iter={}", before, windows));
        break;
      }
      trace(fmt::format("read THROW err={} iter={}", got.error(), windows));
      ++errorWindows;
      ++windows;
      continue;
    }
    std::size_t frames = *got;
    if (frames == 0) {
      trace(fmt::format("EOF zero-frame break at iter={}", windows));
      break;
    }
    const float* input = readBuffer.data();
    if (channels >= 3) {
      firstChannel.resize(frames);
      // Interleaved input: with six channels this takes samples 0, 6, 12 and so on.
      for (std::size_t i = 0; i < frames; ++i) firstChannel[i] = readBuffer[i * static_cast<std::size_t>(channels)];
      input = firstChannel.data();
    }
    const std::size_t n = windows + 1;
    trace(fmt::format("iter {} read {} frames pos={}/{}", n, frames, decoder.position(), source.lengthFrames));
    trace(fmt::format("iter {} convert-start", n));
    // Fed a second at a time: the converter's own buffers then stay small; its state carries on.
    int converted = 0;
    const std::size_t slice = static_cast<std::size_t>(rate);
    // converted is both the write offset into convertBuffer and, once negative, the error code
    // that stops the loop. A full stereo window at 44100 Hz has 1323000 frames and goes in as 30
    // slices.
    for (std::size_t done = 0; done < frames && converted >= 0;) {
      const std::size_t take = std::min(slice, frames - done);
      std::uint8_t* dst = reinterpret_cast<std::uint8_t*>(convertBuffer.data() + converted);
      const std::uint8_t* src = reinterpret_cast<const std::uint8_t*>(input + done * static_cast<std::size_t>(convertChannels));
      const int got = swr_convert(converter.get(), &dst, static_cast<int>(kConvertCapacity) - converted, &src,
                                  static_cast<int>(take));
      converted = got < 0 ? got : converted + got;
      done += take;
    }
    trace(fmt::format("iter {} convert-done status={} outFrames={} err={}", n, converted < 0 ? 2 : 0,
                      std::max(converted, 0), converted < 0 ? media::audio_input::error_text(converted) : "nil"));
    windows = n;
    if (converted < 0) {
      ++errorWindows;
      continue;
    }
    // No output is not an error: the resampler may still be holding a short input, which comes out
    // with a later window or in the flush.
    if (converted > 0 && !emit(static_cast<std::size_t>(converted), n)) ++errorWindows;
  }
  // The converter's delay line still holds the last few milliseconds: flush them into the file.
  while (windows > 0) {
    // Null input asks the converter for what it still holds. Without this a 6 s file at 22050 Hz
    // would come out short of its 96000 samples.
    std::uint8_t* dst = reinterpret_cast<std::uint8_t*>(convertBuffer.data());
    const int tail = swr_convert(converter.get(), &dst, static_cast<int>(kConvertCapacity), nullptr, 0);
    if (tail <= 0) break;
    if (!emit(static_cast<std::size_t>(tail), windows)) break;
  }
  // Finished before the gates but checked after them, so a quality verdict takes precedence over a
  // file error.
  const bool finished = writer.finish();

  // A container that does not state its length shows it by ending cleanly before any frame.
  if (windows == 0 && source.lengthFrames < 0 && decoder.position() == 0 && decoder.atEnd())
    return unreadable("file contains 0 frames");
  if (windows == 0) return unreadable("no windows could be decoded from the source file");
  // The limit itself passes: 3 of 60 windows is 0.05 and is accepted, 1 of 6 is not.
  const double errorFraction = static_cast<double>(errorWindows) / static_cast<double>(windows);
  if (errorFraction > 0.05)
    return std::unexpected(S0FailureReason{S0FailureReason::Case::audio_corrupted, {}, errorFraction});
  if (allSilent) return std::unexpected(S0FailureReason{S0FailureReason::Case::audio_silent, {}, 0});
  // Measured from the samples written, so lost windows shorten it: 60 windows with 3 lost give
  // 1710 s. Exactly 5 s and exactly 28800 s are accepted.
  const double duration = static_cast<double>(totalOutputSamples) / kOutputRate;
  if (duration < 5 || duration > 28800)
    return std::unexpected(S0FailureReason{S0FailureReason::Case::audio_duration_out_of_range, {}, duration});
  if (!finished) return unreadable("could not finish scratch output file at " + scratch.string());

  out.metadata["output_sample_rate"] = "16000";
  out.metadata["output_channels"] = "1";
  out.metadata["output_format"] = "Float32 PCM";
  out.metadata["duration_seconds"] = fmt::format("{:.3f}", duration);
  if (errorWindows >= 1) out.metadata["decode_error_windows"] = fmt::format("{}/{}", errorWindows, windows);
  trace(fmt::format("returning NormalizedAudio duration={} windows={} errors={}", duration, windows, errorWindows));
  out.scratchURL = scratch;
  out.durationSeconds = duration;
  // From here the caller owns the file; an earlier return leaves keep false and the file is
  // deleted.
  cleanup.keep = true;
  return out;
}

}  // namespace AudioPipeline
