// The speaker-segmentation model: up to 32 windows of 10 s ("waveform" [32, 1, 160000]) in,
// 589 frames x 7 powerset class scores per window out ("scores"), turned into per-frame
// probabilities. Beside it, the records the diarizer passes between its steps.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "ModelRuntime.h"
#include "WeSpeakerEmbedder.h"

namespace AudioPipeline {

struct AudioWindow {
  static constexpr int sampleRate = 16000;
  static constexpr int sampleCount = 80000;
  static constexpr int segmentationSampleCount = 160000;
  std::vector<float> samples;
  double startTime = 0.0;  // seconds from the start of the audio
};

struct SegmentationOutput {
  static constexpr int framesPerWindow = 589;
  static constexpr int numPowersetClasses = 7;
  std::vector<float> scores;  // numFrames x 7 probabilities, frame f class c at f * 7 + c
  int numFrames = framesPerWindow;
  double windowStart = 0.0;
};

struct DiarSegment {
  double startTime = 0.0;
  double endTime = 0.0;
  int localSpeakerID = 0;
  Embedding256 embedding;
};

struct SegmentationModelError {
  enum class Case { modelLoadFailed, batchSizeMismatch, sampleCountMismatch, inferenceFailed, outputShapeMismatch };
  Case kind = Case::inferenceFailed;
  int expected = 0;
  int actual = 0;
  std::string description;
  RuntimeError platform;
  std::shared_ptr<const SegmentationModelError> underlying;

  static SegmentationModelError modelLoadFailed(RuntimeError e);
  static SegmentationModelError batchSizeMismatch(int expected, int actual);
  static SegmentationModelError sampleCountMismatch(int expected, int actual);
  static SegmentationModelError inferenceFailed(RuntimeError e);
  static SegmentationModelError inferenceFailed(SegmentationModelError inner);
  static SegmentationModelError outputShapeMismatch(std::string description);

  std::string text() const;  // case name and labelled payload, as WeSpeakerEmbedderError::text
};

class SegmentationModel {
 public:
  static constexpr int exportedBatchSize = 32;
  static constexpr int samplesPerWindow = 160000;
  static constexpr int framesPerWindow = 589;
  static constexpr int numClasses = 7;

  explicit SegmentationModel(ModelPtr model);
  static std::expected<std::shared_ptr<SegmentationModel>, SegmentationModelError> load(
      const std::filesystem::path& modelURL, ComputeUnits units = ComputeUnits::cpuAndNeuralEngine);

  // 1 to 32 windows of exactly 160000 finite samples; one output per window, in order.
  std::expected<std::vector<SegmentationOutput>, SegmentationModelError> segmentBatch(
      std::span<const AudioWindow> windows);
  std::expected<SegmentationOutput, SegmentationModelError> segment(const AudioWindow& window);

 private:
  ModelPtr mlModel_;
  std::mutex lock_;
};

}  // namespace AudioPipeline
