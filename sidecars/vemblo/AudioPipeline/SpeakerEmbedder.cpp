/*
 * Picks and loads a speaker embedding model from a path, and runs the ECAPA kind.
 * loadSpeakerEmbedder first resolves a folder to a model, then separates voice encoder weights
 * from models for the general runtime, and tells the latter apart by their declared input shape.
 * The result is one holder whose asCliEmbedder gives callers a common interface.
 */
#include "SpeakerEmbedder.h"

#include <fmt/format.h>

namespace AudioPipeline {

// The first input named "fbank" decides. It counts as ECAPA only if its second dimension equals
// fbankFrames; a missing shape, another size or no such input at all falls back to wespeakerB8.
EmbedderContract EmbedderContract::detect(const std::vector<TensorInfo>& modelDescription) {
  for (const auto& input : modelDescription)
    if (input.name == "fbank")
      return input.hasShape && input.shape.size() >= 2 && input.shape[1] == EcapaEmbedder::fbankFrames
                 ? EmbedderContract::ecapaTdnn
                 : EmbedderContract::wespeakerB8;
  return EmbedderContract::wespeakerB8;
}

EcapaEmbedder::EcapaEmbedder(ModelPtr model) : mlModel_(std::move(model)) {}

std::expected<std::shared_ptr<EcapaEmbedder>, WeSpeakerEmbedderError> EcapaEmbedder::load(
    const std::filesystem::path& modelURL, ComputeUnits units) {
  auto model = loadModel(modelURL, units);
  if (!model) return std::unexpected(WeSpeakerEmbedderError::modelLoadFailed(model.error()));
  return std::make_shared<EcapaEmbedder>(std::move(*model));
}

std::expected<EmbeddingRows, WeSpeakerEmbedderError> EcapaEmbedder::embedBatchRaw(
    std::span<const std::vector<float>> samplesList) {
  const std::size_t n = samplesList.size();
  // An empty list shares the error of an oversized one, with 0 as the actual count.
  if (n == 0 || n > static_cast<std::size_t>(exportedBatchSize))
    return std::unexpected(WeSpeakerEmbedderError::batchSizeExceeded(exportedBatchSize, static_cast<int>(n)));
  for (std::size_t i = 0; i < n; ++i)
    if (auto ok = checkFinite(samplesList[i], "samples", i); !ok) return std::unexpected(ok.error());
  const std::vector<int> shape{exportedBatchSize, fbankFrames, melBins};
  // Comparing the declared shape first means a wrong model is refused before any features are
  // computed.
  if (auto ok = checkDeclaredShape(*mlModel_, "fbank", shape); !ok) return std::unexpected(ok.error());

  // Zeros fill both the unused rows of a small batch and the tail of a clip with fewer than
  // fbankFrames frames.
  std::vector<float> fbank(static_cast<std::size_t>(exportedBatchSize) * fbankFrames * melBins, 0.0f);
  for (std::size_t i = 0; i < n; ++i) {
    auto f = fbankExtractor_.compute(samplesList[i]);
    // Longer clips are cut to their first fbankFrames frames, which keeps the copy from running
    // into the next clip's row.
    const std::size_t frames = std::min(f.numFrames, fbankFrames);
    std::copy_n(f.features.begin(), frames * melBins, fbank.begin() + i * fbankFrames * melBins);
  }
  const InputTensor inputs[] = {{"fbank", shape, fbank}};

  // n goes along with the full batch size because only the first n rows hold real clips.
  return predictRows(*mlModel_, lock_, inputs, embeddingOutputName, exportedBatchSize, kEmbeddingDim, n);
}

CliSpeakerEmbedder& LoadedSpeakerEmbedder::asCliEmbedder() const {
  // Every type in held_ must convert to CliSpeakerEmbedder, or this does not compile. The
  // reference does not keep the embedder alive, so an owner has to outlast its use.
  return std::visit([](const auto& e) -> CliSpeakerEmbedder& { return *e; }, held_);
}

std::expected<std::filesystem::path, WeSpeakerEmbedderError> modelInFolder(const std::filesystem::path& path) {
  std::error_code ec;
  // A path that is not a folder, even one that does not exist, is passed on as it is; the loader
  // then reports the problem.
  if (!std::filesystem::is_directory(path, ec)) return path;
  // Here the folder itself is returned, not the file in it, unlike the two cases below. The order
  // is a priority: a folder with several models resolves to model.onnx.
  if (std::filesystem::exists(path / "model.onnx", ec)) return path;
  if (std::filesystem::exists(path / "voice-encoder.qvenc", ec)) return path / "voice-encoder.qvenc";
  if (std::filesystem::exists(path / "embedding.onnx", ec)) return path / "embedding.onnx";
  return std::unexpected(WeSpeakerEmbedderError::modelLoadFailed(RuntimeError{fmt::format(
      "model folder {} holds no model (model.onnx, voice-encoder.qvenc or embedding.onnx)", path.string())}));
}

std::expected<LoadedSpeakerEmbedder, WeSpeakerEmbedderError> loadSpeakerEmbedder(const std::filesystem::path& modelPath,
                                                                                 ComputeUnits computeUnits) {
  auto found = modelInFolder(modelPath);
  if (!found) return std::unexpected(found.error());
  const std::filesystem::path& modelURL = *found;
  // Weights files leave here, before the general loader is tried; computeUnits has no effect on
  // them.
  if (VoiceEncoderEmbedder::isWeightsFile(modelURL)) {
    auto encoder = VoiceEncoderEmbedder::load(modelURL);
    if (!encoder) return std::unexpected(encoder.error());
    return LoadedSpeakerEmbedder(std::move(*encoder));
  }
  auto model = loadModel(modelURL, computeUnits);
  if (!model) return std::unexpected(WeSpeakerEmbedderError::modelLoadFailed(model.error()));
  // The kind is read from the model already loaded, which is then moved into its embedder, so
  // nothing is loaded twice.
  if (EmbedderContract::detect((*model)->inputs()) == EmbedderContract::ecapaTdnn)
    return LoadedSpeakerEmbedder(std::make_shared<EcapaEmbedder>(std::move(*model)));
  return LoadedSpeakerEmbedder(std::make_shared<WeSpeakerEmbedder>(std::move(*model)));
}

}  // namespace AudioPipeline
