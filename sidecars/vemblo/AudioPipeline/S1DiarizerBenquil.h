// Stage 1 through an on-device diarization package: the package segments, embeds and clusters the
// whole recording; this stage maps its segments to DiarSegment records. The package here is an
// interface whose backend runs this module's own segmentation, embedding and clustering from a
// local model folder. Downloading models is switched off: without a folder, loading fails.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>

#include "S1Diarizer.h"

namespace AudioPipeline {

struct PackageSegment {
  float startTime = 0;  // seconds from the start of the samples
  float endTime = 0;
  std::optional<std::int64_t> speakerId;
};

class DiarizationPackage {
 public:
  virtual ~DiarizationPackage() = default;
  virtual std::expected<std::vector<PackageSegment>, std::string> diarize(std::span<const float> samples) = 0;
};

// The package's local-folder configuration: "<folder>/segmentation.onnx" (or ".mlpackage") and
// "<folder>/embedding.onnx" (or ".mlpackage"), the WeSpeaker contract.
std::expected<std::shared_ptr<DiarizationPackage>, std::string> loadLocalDiarizationPackage(
    const std::filesystem::path& modelFolder, bool verbose);

class S1DiarizerBenquil {
 public:
  explicit S1DiarizerBenquil(std::shared_ptr<DiarizationPackage> package) : package_(std::move(package)) {}
  static std::expected<std::shared_ptr<S1DiarizerBenquil>, std::string> load(
      const std::optional<std::filesystem::path>& modelFolder, bool verbose);

  std::expected<void, std::string> warmup();
  std::expected<std::vector<DiarSegment>, std::string> diarize(std::span<const float> audioSamples,
                                                               double durationSeconds);

  // Local speaker ids in order of first appearance (given before the zero-length check), times
  // clamped to [0, durationSeconds], zero-length and inverted segments dropped, stable sort.
  static std::vector<DiarSegment> mapToDiarSegments(const std::vector<PackageSegment>& result, double durationSeconds);

 private:
  std::mutex mutex_;  // one operation at a time per instance
  std::shared_ptr<DiarizationPackage> package_;
};

}  // namespace AudioPipeline
