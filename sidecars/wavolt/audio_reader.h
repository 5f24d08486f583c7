// Reads one audio file front to back as deinterleaved 32-bit float frames at the file's own rate,
// the way every wavolt subcommand consumes audio. Any container and codec FFmpeg reads will do.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace wavolt {

inline constexpr std::size_t kBlockFrames = 65536;

// One reusable block of frames, one array per channel.
class Block {
 public:
  Block(int channels, std::size_t capacity);
  int channels() const { return channels_; }
  std::size_t capacity() const { return capacity_; }
  std::size_t frames() const { return frames_; }
  void set_frames(std::size_t n) { frames_ = n; }
  float* channel(int c) { return samples_.data() + static_cast<std::size_t>(c) * capacity_; }
  const float* channel(int c) const { return samples_.data() + static_cast<std::size_t>(c) * capacity_; }

 private:
  int channels_;
  std::size_t capacity_;
  std::size_t frames_ = 0;
  std::vector<float> samples_;
};

struct AudioInfo {
  std::int64_t length = 0;  // frames the file states (or, when it states none, holds)
  double sample_rate = 0;
  int channels = 0;
};

// Why a file could not be opened for reading.
struct NotReadable {
  std::string reason;
};
struct NoAudioStream {};
using OpenFailure = std::variant<NotReadable, NoAudioStream>;

enum class Length { Needed, NotNeeded };

class AudioReader {
 public:
  // With Length::NotNeeded the stated length is not worked out (info().length is then -1 when the
  // container does not state one), which saves a counting pass over files without a duration.
  static std::expected<AudioReader, OpenFailure> open(const std::string& path, Length length = Length::Needed);

  AudioReader(AudioReader&&) noexcept;
  AudioReader& operator=(AudioReader&&) noexcept;
  ~AudioReader();

  const AudioInfo& info() const;

  // Fills the block with the next frames, up to its capacity; fewer only at the end of the audio,
  // and 0 once it is over. A failure of the file or of the decoder is an error text.
  std::expected<std::size_t, std::string> read(Block& block);

 private:
  struct Impl;
  explicit AudioReader(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// FFmpeg's own logging would add lines to standard error, where only our one message belongs.
void silence_ffmpeg_logging();

// FFmpeg reads a path with a colon as "protocol:rest"; this makes it a plain local file.
std::string local_file_url(const std::string& path);

std::string ffmpeg_error_text(int code);

}  // namespace wavolt
