// Which embedder a model file is for, the ECAPA-TDNN embedder, and the one loader the command
// line uses: WeSpeaker models ("fbank" [8, 998, 80]) and ECAPA models ("fbank" [8, 1001, 80]) are
// told apart by the model's own input description; the GE2E voice encoder's weights by the file's
// own first bytes.
#pragma once

#include <variant>

#include "VoiceEncoderEmbedder.h"
#include "WeSpeakerEmbedder.h"

namespace AudioPipeline {

struct EmbedderContract {
  enum Case { wespeakerB8, ecapaTdnn, ge2eVoiceEncoder };
  Case value;
  constexpr EmbedderContract(Case c) : value(c) {}
  // ecapaTdnn when the input "fbank" has a shape of at least two dimensions whose second is 1001;
  // wespeakerB8 in every other case.
  static EmbedderContract detect(const std::vector<TensorInfo>& modelDescription);
  friend bool operator==(EmbedderContract, EmbedderContract) = default;
};

// ECAPA-TDNN: "fbank" [8, 1001, 80] of EcapaFbankExtractor features in, "embedding" 8 x 192 out.
class EcapaEmbedder final : public CliSpeakerEmbedder {
 public:
  static constexpr int exportedBatchSize = 8;
  static constexpr int fbankFrames = 1001;
  static constexpr int melBins = 80;
  static constexpr int kEmbeddingDim = 192;
  static constexpr const char* embeddingOutputName = "embedding";

  explicit EcapaEmbedder(ModelPtr model);
  static std::expected<std::shared_ptr<EcapaEmbedder>, WeSpeakerEmbedderError> load(
      const std::filesystem::path& modelURL, ComputeUnits units = ComputeUnits::cpuAndNeuralEngine);

  // 1 to 8 windows of finite samples; one 192-value row per window.
  std::expected<EmbeddingRows, WeSpeakerEmbedderError> embedBatchRaw(std::span<const std::vector<float>> samplesList);

  int embeddingDim() const override { return kEmbeddingDim; }
  int batchSize() const override { return exportedBatchSize; }
  std::expected<EmbeddingRows, WeSpeakerEmbedderError> embedBatch(
      std::span<const std::vector<float>> samplesList) override {
    return embedBatchRaw(samplesList);
  }

  const EcapaFbankExtractor& fbankExtractor() const { return fbankExtractor_; }

 private:
  ModelPtr mlModel_;
  std::mutex lock_;
  EcapaFbankExtractor fbankExtractor_;
};

class LoadedSpeakerEmbedder {
 public:
  explicit LoadedSpeakerEmbedder(std::shared_ptr<WeSpeakerEmbedder> e) : held_(std::move(e)) {}
  explicit LoadedSpeakerEmbedder(std::shared_ptr<EcapaEmbedder> e) : held_(std::move(e)) {}
  explicit LoadedSpeakerEmbedder(std::shared_ptr<VoiceEncoderEmbedder> e) : held_(std::move(e)) {}
  EmbedderContract contract() const {
    constexpr EmbedderContract::Case cases[] = {EmbedderContract::wespeakerB8, EmbedderContract::ecapaTdnn,
                                                EmbedderContract::ge2eVoiceEncoder};
    return cases[held_.index()];
  }
  CliSpeakerEmbedder& asCliEmbedder() const;
  const std::variant<std::shared_ptr<WeSpeakerEmbedder>, std::shared_ptr<EcapaEmbedder>, std::shared_ptr<VoiceEncoderEmbedder>>& held() const {
    return held_;
  }

 private:
  std::variant<std::shared_ptr<WeSpeakerEmbedder>, std::shared_ptr<EcapaEmbedder>, std::shared_ptr<VoiceEncoderEmbedder>> held_;
};

// Loads (compiling a ".mlpackage" first), detects the family and wraps the model. Only the load
// can fail here (modelLoadFailed); a model of no family fails at its first embedBatch. A
// voice-encoder weights file is loaded as such (its checks are its loader's), and so is a model
// folder as the app exports them (modelInFolder).
std::expected<LoadedSpeakerEmbedder, WeSpeakerEmbedderError> loadSpeakerEmbedder(const std::filesystem::path& modelURL,
                                                                                 ComputeUnits computeUnits);

// The model a folder stands for: the folder itself when it holds a "model.onnx" (a package or a
// compiled model), else its voice encoder ("voice-encoder.qvenc"), else its "embedding.onnx" —
// the speaker-model folders the app hands its sidecars hold the latter two. A path that is no
// folder is returned as it is; a folder with none of them is an error naming what it looked for.
std::expected<std::filesystem::path, WeSpeakerEmbedderError> modelInFolder(const std::filesystem::path& path);

}  // namespace AudioPipeline
