// Everything the vemblo command line does besides argument handling: decoding an audio file to
// 16 kHz mono samples, cutting 10-second windows, embedding windows in groups, and the program's
// JSON texts (built by string assembly, so member order is fixed and there is no blank anywhere).
#pragma once

#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "CliSpeakerEmbedder.h"

namespace VembloLib {

inline constexpr int kWindowSamples = 160000;
inline constexpr double kSampleRate = 16000.0;

// A loadAudio failure: the decoder's own text, or one of our four codes (domain "vemblo-lib").
struct AudioError {
  int code = 0;  // 0 for errors of the file reader or converter
  std::string description;
  std::string text() const;  // what follows "audio load failed: " and "fatal error: "
};

struct LoadedAudio {
  std::vector<float> samples;  // 16 kHz mono, full scale +-1.0
  double durationSeconds = 0;  // frames / the file's own sample rate
};

// Decodes the whole file once. Only regular files are opened (a FIFO or a device would block or
// never end); the file's frame count must fit 32 bits.
std::expected<LoadedAudio, AudioError> loadAudio(const std::filesystem::path& url);

// Exactly 160000 samples from startMs to endMs (sample positions (ms / 1000) x 16000 in double,
// truncated), zero-padded at the end or cut. Callers keep 0 <= startMs <= endMs.
std::vector<float> extractWindow(std::span<const float> allSamples, long long startMs, long long endMs);

using Window = std::pair<long long, long long>;  // start and end in milliseconds

// Windows in groups of the embedder's batch size; the first error ends the walk.
std::expected<AudioPipeline::EmbeddingRows, AudioPipeline::WeSpeakerEmbedderError> runBatchMode(
    AudioPipeline::CliSpeakerEmbedder& embedder, std::span<const float> allSamples, std::span<const Window> windows);

float l2norm(std::span<const float> v);

// The JSON texts. An embedding value that is not finite has no JSON number form: those give an
// error naming the value, never "nan" in the output.
std::expected<std::string, std::string> buildOutputJson(std::span<const float> embedding);
std::expected<std::string, std::string> buildBatchOutputJson(const AudioPipeline::EmbeddingRows& embeddings);
// Number text: shortest digits that read back as the same float32, ".0" kept on whole numbers.
void appendNumber(std::string& out, float v);

// Backslash and double quote escaped, and every control character as \uXXXX, so an error text
// with a line break still makes one valid JSON line.
std::string jsonEscapeString(std::string_view s);

}  // namespace VembloLib
