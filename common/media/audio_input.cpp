/*
 * Turns a path into an opened demuxer and decoder for one audio track, or into the stage where
 * that stopped. The path is checked through the system first; then FFmpeg probes it, a track is
 * chosen and its decoder opened. The limits on rate and channels are applied twice, to what the
 * container states and to what the opened decoder reports. From probing on, an early return drops
 * the partly filled Input, whose owning pointers free what was gathered.
 */
#include "media/audio_input.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libswresample/swresample.h>
}

namespace media::audio_input {

std::string error_text(int code) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  // The result is ignored because av_strerror writes a generic text with the number even for a
  // code it does not know.
  av_strerror(code, buf, sizeof buf);
  return buf;
}

std::optional<std::string> out_of_bounds(int sample_rate, int channels) {
  if (sample_rate < kMinSampleRate || sample_rate > kMaxSampleRate)
    return fmt::format("sample rate {} Hz is outside {} to {} Hz", sample_rate, kMinSampleRate, kMaxSampleRate);
  // Only the upper end is tested: 32 passes and 33 is refused, but 0 passes too, so open tests the
  // decoder's count for zero itself.
  if (channels > kMaxChannels) return fmt::format("{} channels; at most {} are read", channels, kMaxChannels);
  return std::nullopt;
}

std::expected<Input, OpenError> open(const std::filesystem::path& path, Pick pick) {
  // FFmpeg's own console chatter would break the one-line messages of the programs that read.
  av_log_set_level(AV_LOG_QUIET);
  {
    // Without waiting, so that a FIFO is refused at once rather than blocking for a writer.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::unexpected(OpenError{Stage::open, std::strerror(errno)});
    struct stat st {};
    const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    ::close(fd);
    if (!regular) return std::unexpected(OpenError{Stage::open, "not a regular file"});
  }
  Input in;
  AVDictionary* opts = nullptr;
  av_dict_set(&opts, "protocol_whitelist", "file", 0);
  AVFormatContext* raw = nullptr;
  // "file:" in front: a name with a colon is never taken for another protocol.
  int r = avformat_open_input(&raw, ("file:" + path.string()).c_str(), nullptr, &opts);
  // FFmpeg leaves the options it did not use in the dictionary, so it is freed whether opening
  // worked or not.
  av_dict_free(&opts);
  if (r < 0) return std::unexpected(OpenError{Stage::probe, error_text(r)});
  // Ownership is taken only after the check, since a failed avformat_open_input frees the context
  // itself. From here raw is a borrowed pointer.
  in.format.reset(raw);
  r = avformat_find_stream_info(raw, nullptr);
  if (r < 0) return std::unexpected(OpenError{Stage::probe, error_text(r)});

  const AVCodec* codec = nullptr;
  if (pick == Pick::best) {
    // Asking for the decoder limits the choice to tracks FFmpeg can decode. A failure leaves a
    // negative code in in.stream, which the search below relies on as "none yet".
    in.stream = av_find_best_stream(raw, AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
    if (in.stream < 0 && in.stream != AVERROR_DECODER_NOT_FOUND)
      return std::unexpected(OpenError{Stage::no_track, "no audio stream"});
    if (in.stream < 0) {
      // The track is there but FFmpeg has no decoder for it: named as such below.
      for (unsigned i = 0; i < raw->nb_streams && in.stream < 0; ++i)
        if (raw->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) in.stream = static_cast<int>(i);
      if (in.stream < 0) return std::unexpected(OpenError{Stage::no_track, "no audio stream"});
    }
  } else {
    for (unsigned i = 0; i < raw->nb_streams && in.stream < 0; ++i)
      if (raw->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) in.stream = static_cast<int>(i);
    if (in.stream < 0) return std::unexpected(OpenError{Stage::no_track, "no audio stream"});
  }
  // Lets the demuxer drop the other tracks' packets early.
  for (unsigned i = 0; i < raw->nb_streams; ++i)
    if (static_cast<int>(i) != in.stream) raw->streams[i]->discard = AVDISCARD_ALL;
  const AVCodecParameters* par = raw->streams[in.stream]->codecpar;
  // Still null after Pick::first, or when the best-stream search found no decoder.
  if (!codec) codec = avcodec_find_decoder(par->codec_id);
  if (par->sample_rate <= 0) return std::unexpected(OpenError{Stage::no_rate, "no sample rate"});
  if (auto refused = out_of_bounds(par->sample_rate, par->ch_layout.nb_channels))
    return std::unexpected(OpenError{Stage::out_of_bounds, *refused});
  if (!codec)
    return std::unexpected(OpenError{Stage::make_decoder, fmt::format("no decoder for {}", avcodec_get_name(par->codec_id))});
  in.decoder.reset(avcodec_alloc_context3(codec));
  if (!in.decoder) return std::unexpected(OpenError{Stage::make_decoder, "out of memory"});
  // The parameters, with any codec setup data, must be in the context before avcodec_open2 reads
  // them.
  r = avcodec_parameters_to_context(in.decoder.get(), par);
  if (r >= 0) r = avcodec_open2(in.decoder.get(), codec, nullptr);
  if (r < 0) return std::unexpected(OpenError{Stage::make_decoder, error_text(r)});
  // Opening the decoder can change what the container stated, so its own values are tested again.
  if (in.decoder->sample_rate <= 0 || in.decoder->ch_layout.nb_channels <= 0)
    return std::unexpected(OpenError{Stage::no_rate, "no sample rate or channels"});
  if (auto refused = out_of_bounds(in.decoder->sample_rate, in.decoder->ch_layout.nb_channels))
    return std::unexpected(OpenError{Stage::out_of_bounds, *refused});
  return in;
}

int set_mean_mix_to_mono(SwrContext* swr, const AVChannelLayout& in) {
  if (in.order != AV_CHANNEL_ORDER_UNSPEC || in.nb_channels <= 1) return 0;
  // One output channel makes a matrix of one row, each input weighted 1/n: four channels get 0.25
  // each, so the mix cannot exceed the loudest input.
  const std::vector<double> mean(static_cast<std::size_t>(in.nb_channels), 1.0 / in.nb_channels);
  return swr_set_matrix(swr, mean.data(), in.nb_channels);
}

}  // namespace media::audio_input
