// The FFmpeg functions the app calls, each loading FFmpeg's libraries at the first call of any of
// them rather than when the program starts: FFmpeg and the codec libraries it brings are more
// than a hundred shared objects, most of a start's cost, and a start that only lists or answers
// never decodes audio. A program links these in place of FFmpeg's libraries (their definitions
// win over the libraries'), and the linker then leaves FFmpeg out of its start.
//
// Each function has FFmpeg's own declaration (the headers are included, so a signature that
// differs does not compile) and calls the library's function found by name. When the libraries
// cannot be loaded, calls fail as FFmpeg fails them: allocations give null, the others
// AVERROR(ENOSYS), and av_strerror words the loader's error.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/mathematics.h>
#include <libswresample/swresample.h>
}

#include <dlfcn.h>

#include <cerrno>
#include <cstdio>
#include <string>

namespace {

#define QV_SONAME(lib, major) "lib" #lib ".so." AV_STRINGIFY(major)

enum Library { kUtil, kResample, kCodec, kFormat, kLibraries };

struct Loaded {
  void* handles[kLibraries] = {};
  std::string error;  // why a library did not load; empty when all did
};

// Loaded once, by whichever thread calls first; the handles stay open for the program's life.
const Loaded& loaded() {
  static const Loaded l = [] {
    Loaded out;
    // In the order they depend on each other, the same versions the program was built against.
    const char* names[kLibraries] = {QV_SONAME(avutil, LIBAVUTIL_VERSION_MAJOR),
                                     QV_SONAME(swresample, LIBSWRESAMPLE_VERSION_MAJOR),
                                     QV_SONAME(avcodec, LIBAVCODEC_VERSION_MAJOR),
                                     QV_SONAME(avformat, LIBAVFORMAT_VERSION_MAJOR)};
    for (int i = 0; i < kLibraries; ++i) {
      out.handles[i] = ::dlopen(names[i], RTLD_LAZY | RTLD_LOCAL);
      if (!out.handles[i] && out.error.empty()) {
        const char* why = ::dlerror();
        out.error = std::string("FFmpeg could not be loaded: ") + (why ? why : names[i]);
      }
    }
    return out;
  }();
  return l;
}

void* symbol(Library lib, const char* name) {
  void* handle = loaded().handles[lib];
  return handle ? ::dlsym(handle, name) : nullptr;
}

}  // namespace

// One forwarding function: FFmpeg's name and declaration, the library that holds it, and what the
// call gives when that library is not there.
#define QV_FORWARD(lib, ret, name, params, args, fallback)                   \
  extern "C" ret name params {                                               \
    using Fn = ret params;                                                   \
    static Fn* const fn = reinterpret_cast<Fn*>(symbol(lib, #name));         \
    if (!fn) return fallback;                                                \
    return fn args;                                                          \
  }

#define QV_FAILED AVERROR(ENOSYS)

// libavutil
QV_FORWARD(kUtil, void, av_channel_layout_default, (AVChannelLayout * ch_layout, int nb_channels), (ch_layout, nb_channels),
           void())
QV_FORWARD(kUtil, void, av_channel_layout_uninit, (AVChannelLayout * channel_layout), (channel_layout), void())
QV_FORWARD(kUtil, void, av_dict_free, (AVDictionary * *m), (m), void())
QV_FORWARD(kUtil, int, av_dict_set, (AVDictionary * *pm, const char* key, const char* value, int flags),
           (pm, key, value, flags), QV_FAILED)
QV_FORWARD(kUtil, AVFrame*, av_frame_alloc, (void), (), nullptr)
QV_FORWARD(kUtil, void, av_frame_free, (AVFrame * *frame), (frame), void())
QV_FORWARD(kUtil, void, av_frame_unref, (AVFrame * frame), (frame), void())
QV_FORWARD(kUtil, void, av_log_set_level, (int level), (level), void())
QV_FORWARD(kUtil, int64_t, av_rescale_q, (int64_t a, AVRational bq, AVRational cq), (a, bq, cq), 0)
QV_FORWARD(kUtil, void, av_audio_fifo_free, (AVAudioFifo * af), (af), void())

extern "C" int av_strerror(int errnum, char* errbuf, size_t errbuf_size) {
  using Fn = int(int, char*, size_t);
  static Fn* const fn = reinterpret_cast<Fn*>(symbol(kUtil, "av_strerror"));
  if (fn) return fn(errnum, errbuf, errbuf_size);
  if (errbuf && errbuf_size) std::snprintf(errbuf, errbuf_size, "%s", loaded().error.c_str());
  return 0;
}

// libswresample
QV_FORWARD(kResample, int, swr_alloc_set_opts2,
           (struct SwrContext * *ps, AVChannelLayout* out_ch_layout, enum AVSampleFormat out_sample_fmt, int out_sample_rate,
            AVChannelLayout* in_ch_layout, enum AVSampleFormat in_sample_fmt, int in_sample_rate, int log_offset,
            void* log_ctx),
           (ps, out_ch_layout, out_sample_fmt, out_sample_rate, in_ch_layout, in_sample_fmt, in_sample_rate, log_offset,
            log_ctx),
           QV_FAILED)
QV_FORWARD(kResample, int, swr_convert, (struct SwrContext * s, uint8_t** out, int out_count, const uint8_t** in, int in_count),
           (s, out, out_count, in, in_count), QV_FAILED)
QV_FORWARD(kResample, void, swr_free, (struct SwrContext * *s), (s), void())
QV_FORWARD(kResample, int, swr_get_out_samples, (struct SwrContext * s, int in_samples), (s, in_samples), QV_FAILED)
QV_FORWARD(kResample, int, swr_set_matrix, (struct SwrContext * s, const double* matrix, int stride), (s, matrix, stride),
           QV_FAILED)
QV_FORWARD(kResample, int, swr_init, (struct SwrContext * s), (s), QV_FAILED)

// libavcodec
QV_FORWARD(kCodec, AVPacket*, av_packet_alloc, (void), (), nullptr)
QV_FORWARD(kCodec, void, av_packet_free, (AVPacket * *pkt), (pkt), void())
QV_FORWARD(kCodec, void, av_packet_unref, (AVPacket * pkt), (pkt), void())
QV_FORWARD(kCodec, AVCodecContext*, avcodec_alloc_context3, (const AVCodec* codec), (codec), nullptr)
QV_FORWARD(kCodec, const AVCodec*, avcodec_find_decoder, (enum AVCodecID id), (id), nullptr)
QV_FORWARD(kCodec, const char*, avcodec_get_name, (enum AVCodecID id), (id), "unknown")
QV_FORWARD(kCodec, void, avcodec_flush_buffers, (AVCodecContext * avctx), (avctx), void())
QV_FORWARD(kCodec, void, avcodec_free_context, (AVCodecContext * *avctx), (avctx), void())
QV_FORWARD(kCodec, int, avcodec_open2, (AVCodecContext * avctx, const AVCodec* codec, AVDictionary** options),
           (avctx, codec, options), QV_FAILED)
QV_FORWARD(kCodec, int, avcodec_parameters_to_context, (AVCodecContext * codec, const AVCodecParameters* par), (codec, par),
           QV_FAILED)
QV_FORWARD(kCodec, int, avcodec_receive_frame, (AVCodecContext * avctx, AVFrame* frame), (avctx, frame), QV_FAILED)
QV_FORWARD(kCodec, int, avcodec_send_packet, (AVCodecContext * avctx, const AVPacket* avpkt), (avctx, avpkt), QV_FAILED)

// libavformat
QV_FORWARD(kFormat, int, av_find_best_stream,
           (AVFormatContext * ic, enum AVMediaType type, int wanted_stream_nb, int related_stream, const AVCodec** decoder_ret,
            int flags),
           (ic, type, wanted_stream_nb, related_stream, decoder_ret, flags), QV_FAILED)
QV_FORWARD(kFormat, int, av_read_frame, (AVFormatContext * s, AVPacket* pkt), (s, pkt), QV_FAILED)
QV_FORWARD(kFormat, int, av_seek_frame, (AVFormatContext * s, int stream_index, int64_t timestamp, int flags),
           (s, stream_index, timestamp, flags), QV_FAILED)
QV_FORWARD(kFormat, void, avformat_close_input, (AVFormatContext * *s), (s), void())
QV_FORWARD(kFormat, int, avformat_find_stream_info, (AVFormatContext * ic, AVDictionary** options), (ic, options), QV_FAILED)
QV_FORWARD(kFormat, int, avformat_open_input,
           (AVFormatContext * *ps, const char* url, const AVInputFormat* fmt, AVDictionary** options), (ps, url, fmt, options),
           QV_FAILED)
