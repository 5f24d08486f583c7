// The GE2E voice encoder of the resemblyzer package (40 power-mel bands, three LSTM layers of 256,
// a projection to 256 values, ReLU, unit length), run on the project's inference runtime. Its
// weights file is Quorvane's own ("QVVOICE1", made by tools/voice-encoder from the package's
// checkpoint), recognised from its first bytes. An utterance's embedding is the mean of the
// embeddings of its 1.6 s partial windows (half overlapping), of unit length.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "CliSpeakerEmbedder.h"
#include "nn/lstm.h"
#include "nn/mel.h"

namespace AudioPipeline {

class VoiceEncoderEmbedder final : public CliSpeakerEmbedder {
 public:
  static constexpr int kEmbeddingDim = 256;
  static constexpr int melBands = 40;
  static constexpr int partialFrames = 160;  // 1.6 s
  static constexpr int partialStep = 80;     // half of it
  static constexpr int cliBatchSize = 8;
  static constexpr double targetDbfs = -30.0;  // quieter speech is raised to it, louder kept
  // Clustering threshold of this encoder (the largest centroid distance of unit embeddings that
  // still merges), chosen on conversations of real voices: the middle of the range that found
  // every speaker there (README "Speakers").
  static constexpr float clusterThreshold = 0.66f;
  static constexpr const char* modelName = "resemblyzer-ge2e-0.1.4";

  // True when the file starts as a voice-encoder weights file does.
  static bool isWeightsFile(const std::filesystem::path& path);
  // A missing, damaged or foreign file is modelLoadFailed naming the file and what is wrong.
  static std::expected<std::shared_ptr<VoiceEncoderEmbedder>, WeSpeakerEmbedderError> load(
      const std::filesystem::path& path);

  // One unit-length embedding per utterance (16 kHz samples, finite), all partial windows of
  // all utterances run as one batch. Digital silence at either end is left out first (a window
  // filled up with zeros); an utterance shorter than a partial window is padded with silence;
  // one of nothing but digital silence gives a row of zeros, close to no voice.
  std::expected<EmbeddingRows, WeSpeakerEmbedderError> embedUtterances(std::span<const std::vector<float>> utterances) const;

  // Unit-length embeddings of overlapping windows over one stretch of speech, for following who
  // speaks when: window w covers the mel frames from w·hopFrames for windowFrames frames, as many
  // windows as fit (one of the whole stretch when it is shorter than a window). A window quieter
  // than targetDbfs is raised to it on its own (louder ones are kept, as for utterances), so a
  // faint voice far from the microphone is heard at the level the encoder was trained on. A
  // window of digital silence gives a row of zeros.
  std::expected<EmbeddingRows, WeSpeakerEmbedderError> embedWindows(std::span<const float> samples, std::size_t windowFrames,
                                                                    std::size_t hopFrames) const;
  // The windows of several stretches of one recording at once, as embedWindows makes them of each
  // (row for row, bit for bit: a window's embedding depends on its own samples only), but run in
  // batches shared by all the stretches, so a recording cut into many short stretches costs no
  // more per window than one long stretch.
  std::expected<std::vector<EmbeddingRows>, WeSpeakerEmbedderError> embedWindowsOfStretches(
      std::span<const std::span<const float>> stretches, std::size_t windowFrames, std::size_t hopFrames) const;
  // How many windows embedWindows makes of `samples`.
  static std::size_t windowCount(std::size_t samples, std::size_t windowFrames, std::size_t hopFrames);

  int embeddingDim() const override { return kEmbeddingDim; }
  int batchSize() const override { return cliBatchSize; }
  std::expected<EmbeddingRows, WeSpeakerEmbedderError> embedBatch(
      std::span<const std::vector<float>> samplesList) override;

  // Where each partial window of an utterance of `samples` starts, in frames.
  static std::vector<std::size_t> partialStarts(std::size_t samples);

  VoiceEncoderEmbedder(nn::Lstm lstm, std::vector<float> projection, std::vector<float> projectionBias);

 private:
  nn::MelSpectrogram mel_{melBands};
  nn::Lstm lstm_;
  std::vector<float> projection_;  // 256 x 256, row-major
  std::vector<float> projectionBias_;

  // The embeddings of `batch` windows of `steps` frames each (x time-major), unit length.
  std::vector<float> project(std::span<const float> x, std::size_t steps, std::size_t batch) const;
};

}  // namespace AudioPipeline
