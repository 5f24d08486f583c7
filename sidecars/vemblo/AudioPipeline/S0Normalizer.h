// Stage 0: any audio file decoded 30 s at a time, converted to 16 kHz mono float32 into a scratch
// file, and gated on quality (unreadable, corrupted, silent, too short or too long).
#pragma once

#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace AudioPipeline {

struct NormalizedAudio {
  std::filesystem::path scratchURL;  // 16 kHz mono float32; the caller deletes it when done
  double durationSeconds = 0;
  std::map<std::string, std::string> metadata;
};

struct S0FailureReason {
  enum class Case { audio_unreadable, audio_corrupted, audio_duration_out_of_range, audio_silent };
  Case kind = Case::audio_unreadable;
  std::string message;    // audio_unreadable
  double value = 0;       // audio_corrupted: the fraction; audio_duration_out_of_range: the seconds
  std::string text() const;
};

// What the normaliser needs of a decoder: the source's format and its frames, window by window.
struct S0SourceFormat {
  double sampleRate = 0;
  int channels = 0;
  std::string description;
  std::int64_t lengthFrames = -1;  // -1 when the container does not say
};
class S0Decoder {
 public:
  virtual ~S0Decoder() = default;
  virtual const S0SourceFormat& format() const = 0;
  // Up to `maxFrames` frames, interleaved float, into `out` (resized to what was read). An error
  // may still have moved the read position (the window's frames are then lost).
  virtual std::expected<std::size_t, std::string> read(std::size_t maxFrames, std::vector<float>& out) = 0;
  virtual std::int64_t position() const = 0;  // frames handed out or lost so far
  virtual bool atEnd() const = 0;
};
using S0DecoderOpener =
    std::function<std::expected<std::unique_ptr<S0Decoder>, std::string>(const std::filesystem::path&)>;
// Any file FFmpeg reads; only local files are opened.
S0DecoderOpener ffmpegDecoderOpener();

// Reads a scratch file back (for tests and hosts): the 16 kHz mono samples.
std::expected<std::vector<float>, std::string> readScratch(const std::filesystem::path& scratch);

// Reads a scratch file back piece by piece, so a host never has to hold a long recording whole.
class ScratchReader {
 public:
  static std::expected<ScratchReader, std::string> open(const std::filesystem::path& scratch);
  std::size_t samples() const { return samples_; }
  // Up to `count` samples from sample `first` (fewer at the end, none past it).
  std::expected<std::vector<float>, std::string> read(std::size_t first, std::size_t count);

 private:
  struct Closer {
    void operator()(std::FILE* f) const { std::fclose(f); }
  };
  std::unique_ptr<std::FILE, Closer> file_;
  std::size_t samples_ = 0;
};

class S0Normalizer {
 public:
  // `cachesFolder` holds the scratch files; by default the user's caches folder.
  explicit S0Normalizer(S0DecoderOpener opener = ffmpegDecoderOpener(),
                        std::optional<std::filesystem::path> cachesFolder = std::nullopt);
  std::expected<NormalizedAudio, S0FailureReason> normalize(const std::filesystem::path& url);

 private:
  S0DecoderOpener opener_;
  std::optional<std::filesystem::path> cachesFolder_;
  std::mutex lock_;  // one normalize at a time
};

}  // namespace AudioPipeline
