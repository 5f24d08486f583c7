// Opening an audio file for decoding, the one way every reader of the project does it (the app's
// clips and waveforms, the speech, speaker and audio-tool sidecars): a regular local file only,
// FFmpeg kept to that file (a playlist or reference inside it reaches nothing else), its audio
// track found and its decoder opened, and a sample rate or channel count that no recording has
// refused before anything is sized from it. A header may claim anything; what a reader allocates
// and does must follow the samples that are there.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "media/ffmpeg_ptr.h"

namespace media::audio_input {

inline constexpr int kMinSampleRate = 4000;
inline constexpr int kMaxSampleRate = 384000;
inline constexpr int kMaxChannels = 32;

// Which audio track is read: the one FFmpeg ranks best, or the first in the file's own order.
enum class Pick { best, first };

// Where opening stopped; the message is the library's (or the system's) text, or the refusal.
enum class Stage { open, probe, no_track, no_rate, out_of_bounds, make_decoder };
struct OpenError {
  Stage stage;
  std::string message;
};

struct Input {
  FormatPtr format;
  CodecPtr decoder;  // opened; its sample_rate and ch_layout passed out_of_bounds
  int stream = -1;
};

std::expected<Input, OpenError> open(const std::filesystem::path& path, Pick pick = Pick::best);

// The refusal of a sample rate or channel count outside what is read ("sample rate 1290000000 Hz
// is outside 4000 to 384000 Hz", "40 channels; at most 32 are read"); nothing when both are
// within. Readers also ask it of every decoded frame, since a stream may change part-way.
std::optional<std::string> out_of_bounds(int sample_rate, int channels);

// FFmpeg's text for one of its error codes.
std::string error_text(int code);

// For a resampler allocated (not yet initialised) to mix `in` down to one channel: where the
// layout names no channels (a count no standard layout has, such as 9 or 24), FFmpeg has no mix of
// its own, so the channel's mean is set. Returns FFmpeg's error code, 0 when nothing was needed.
int set_mean_mix_to_mono(SwrContext* swr, const AVChannelLayout& in);

}  // namespace media::audio_input
