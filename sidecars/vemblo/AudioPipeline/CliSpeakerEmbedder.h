// What the command line needs of a speaker embedder, and the error both embedders raise.
#pragma once

#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "ModelRuntime.h"

namespace AudioPipeline {

// The error of both speaker embedders. `text()` is the case name followed by its labelled payload,
// e.g. "inferenceFailed(underlying: outputShapeMismatch(description: \"embed_b count 1536 ≠
// expected 2048\"))".
struct WeSpeakerEmbedderError {
  enum class Case { modelLoadFailed, batchSizeExceeded, inputShapeMismatch, inferenceFailed, outputShapeMismatch };
  Case kind = Case::inferenceFailed;
  int maximum = 0;
  int actual = 0;
  std::string description;                                   // inputShapeMismatch, outputShapeMismatch
  RuntimeError platform;                                     // modelLoadFailed, or inferenceFailed of the runtime
  std::shared_ptr<const WeSpeakerEmbedderError> underlying;  // inferenceFailed around one of ours

  static WeSpeakerEmbedderError modelLoadFailed(RuntimeError e);
  static WeSpeakerEmbedderError batchSizeExceeded(int maximum, int actual);
  static WeSpeakerEmbedderError inputShapeMismatch(std::string description);
  static WeSpeakerEmbedderError inferenceFailed(RuntimeError e);
  static WeSpeakerEmbedderError inferenceFailed(WeSpeakerEmbedderError inner);
  static WeSpeakerEmbedderError outputShapeMismatch(std::string description);

  std::string text() const;
};

using EmbeddingRows = std::vector<std::vector<float>>;

class CliSpeakerEmbedder {
 public:
  virtual ~CliSpeakerEmbedder() = default;
  virtual int embeddingDim() const = 0;  // values per embedding
  virtual int batchSize() const = 0;     // most windows per embedBatch call
  // Windows of 160000 samples at 16 kHz in; one row of embeddingDim() values per window out.
  virtual std::expected<EmbeddingRows, WeSpeakerEmbedderError> embedBatch(
      std::span<const std::vector<float>> samplesList) = 0;
};

}  // namespace AudioPipeline
