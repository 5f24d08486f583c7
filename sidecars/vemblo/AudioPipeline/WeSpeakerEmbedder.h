// The WeSpeaker ResNet speaker-embedding model: Kaldi features of up to 8 windows and one weight
// per feature frame in ("fbank" [8, 998, 80], "weights" [8, 998]), 8 x 256 values out ("embed_b").
#pragma once

#include <filesystem>
#include <mutex>

#include "CliSpeakerEmbedder.h"
#include "S1FbankExtractor.h"

namespace AudioPipeline {

struct Embedding256 {
  static constexpr int dimensions = 256;
  std::vector<float> values;
  int chunkIndex = 0;
  int speakerIndex = 0;
};

// Precomputed Kaldi features of one window, as KaldiFbankExtractor::compute returns them.
struct FbankView {
  std::span<const float> features;
  int numFrames = 0;
};

class WeSpeakerEmbedder final : public CliSpeakerEmbedder {
 public:
  static constexpr int kEmbeddingDim = 256;
  static constexpr int exportedBatchSize = 8;
  static constexpr int segmentationFrames = 589;
  static constexpr int fbankFrames = 998;
  static constexpr int melBins = 80;
  static constexpr const char* embeddingOutputName = "embed_b";

  explicit WeSpeakerEmbedder(ModelPtr model);
  static std::expected<std::shared_ptr<WeSpeakerEmbedder>, WeSpeakerEmbedderError> load(
      const std::filesystem::path& modelURL, ComputeUnits units = ComputeUnits::cpuAndNeuralEngine);

  // 0 to 8 windows and one weight list (589 segmentation-frame weights, or 998 already on the
  // feature grid) per window. Samples and weights must be finite.
  std::expected<EmbeddingRows, WeSpeakerEmbedderError> embedBatchRaw(
      std::span<const std::vector<float>> samplesList, std::span<const std::vector<float>> segWeightsList);
  // 1 to 8 precomputed feature sets and their weight lists.
  std::expected<EmbeddingRows, WeSpeakerEmbedderError> embedBatchFromFbank(
      std::span<const FbankView> fbankList, std::span<const std::vector<float>> segWeightsList);
  std::expected<Embedding256, WeSpeakerEmbedderError> embed(const std::vector<float>& samples,
                                                            const std::vector<float>& segWeights, int chunkIndex,
                                                            int speakerIndex);
  std::expected<std::vector<Embedding256>, WeSpeakerEmbedderError> embedBatch(
      std::span<const std::vector<float>> samplesList, std::span<const std::vector<float>> segWeightsList,
      int chunkIndex);

  // CliSpeakerEmbedder: every window counts fully (589 weights of 1.0).
  int embeddingDim() const override { return kEmbeddingDim; }
  int batchSize() const override { return exportedBatchSize; }
  std::expected<EmbeddingRows, WeSpeakerEmbedderError> embedBatch(
      std::span<const std::vector<float>> samplesList) override;

  const KaldiFbankExtractor& fbankExtractor() const { return fbankExtractor_; }
  const ModelPtr& mlModel() const { return mlModel_; }

  // Linear resampling of a weight list onto `targetLength` cells (cell centres mapped onto the
  // input cells, float32 throughout).
  static std::vector<float> interpolateWeights(std::span<const float> segWeights, int targetLength);

 private:
  std::expected<EmbeddingRows, WeSpeakerEmbedderError> infer(std::span<const FbankView> fbankList,
                                                             std::span<const std::vector<float>> segWeightsList);

  ModelPtr mlModel_;
  std::mutex lock_;
  KaldiFbankExtractor fbankExtractor_;
};

// Shared by both embedders: refuses NaN and infinite values before they reach a model.
std::expected<void, WeSpeakerEmbedderError> checkFinite(std::span<const float> values, std::string_view what,
                                                        std::size_t index);
// One prediction under `lock`, then `rowsWanted` rows of `dim` values from the output
// `outputName`, which must hold batch x dim values; failures come back inside inferenceFailed.
std::expected<EmbeddingRows, WeSpeakerEmbedderError> predictRows(Model& model, std::mutex& lock,
                                                                 std::span<const InputTensor> inputs,
                                                                 const std::string& outputName, int batch, int dim,
                                                                 std::size_t rowsWanted);
// Refuses a model whose declared input shape contradicts the contract's.
std::expected<void, WeSpeakerEmbedderError> checkDeclaredShape(const Model& model, const std::string& name,
                                                                const std::vector<int>& shape);

}  // namespace AudioPipeline
