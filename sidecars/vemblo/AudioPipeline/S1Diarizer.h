// Stage 1, who spoke when: 10-second windows through the segmentation model (powerset scores for
// up to three local speakers), one embedding per local speaker and window from the shared Kaldi
// features, all embeddings clustered across the recording, one DiarSegment per candidate. With the
// GE2E voice encoder as its embedding model, each candidate's speech frames are embedded by it
// instead, and the clustering uses that encoder's own threshold.
#pragma once

#include <optional>

#include "AgglomerativeCentroidClustering.h"
#include "SegmentationModel.h"
#include "VoiceEncoderEmbedder.h"

namespace AudioPipeline {

struct S1DiarizerError {
  enum class Case { segmentationModelMissing, embedderModelMissing, segmentationFailed, embeddingFailed, noSpeechDetected };
  Case kind = Case::noSpeechDetected;
  std::string description;  // the load error's text, for the two *Missing cases
  std::optional<SegmentationModelError> segmentation;
  std::optional<WeSpeakerEmbedderError> embedding;
  std::string text() const;
};

class S1Diarizer {
 public:
  static constexpr double frameSeconds = 0.01697792869269949;  // 10 s / 589 frames

  S1Diarizer(std::shared_ptr<SegmentationModel> segModel, std::shared_ptr<WeSpeakerEmbedder> embedder);
  S1Diarizer(std::shared_ptr<SegmentationModel> segModel, std::shared_ptr<VoiceEncoderEmbedder> voiceEncoder);
  static std::expected<std::shared_ptr<S1Diarizer>, S1DiarizerError> load(
      const std::filesystem::path& segModelURL, const std::filesystem::path& embedModelURL, ComputeUnits computeUnits,
      std::optional<ComputeUnits> embedComputeUnits = std::nullopt);

  std::expected<void, S1DiarizerError> warmup();
  // Segments in start-time order (stable); an empty list for under 1 s of audio or no speech.
  std::expected<std::vector<DiarSegment>, S1DiarizerError> diarize(std::span<const float> audioSamples,
                                                                   double durationSeconds);

  const AgglomerativeCentroidClustering& clustering() const { return clustering_; }
  // The voice encoder when it is the embedding model, else null.
  const std::shared_ptr<VoiceEncoderEmbedder>& voiceEncoder() const { return voiceEncoder_; }
  // The embedding model's name as voiceprints record it: the voice encoder's, else "statistics".
  std::string embedderName() const;

 private:
  std::shared_ptr<SegmentationModel> segModel_;
  std::shared_ptr<WeSpeakerEmbedder> embedder_;
  std::shared_ptr<VoiceEncoderEmbedder> voiceEncoder_;
  AgglomerativeCentroidClustering clustering_{AgglomerativeCentroidClustering::defaultThreshold,
                                              AgglomerativeCentroidClustering::defaultMinClusterSize};
};

}  // namespace AudioPipeline
