/*
 * Runs a diarization backend behind a lock and converts its segments into DiarSegment records.
 * load wraps an S1Diarizer from a local folder in a LocalPackage; warmup and diarize then take the
 * same mutex and call that package, and mapToDiarSegments renumbers speakers, clamps times and
 * sorts. The inner stage's embeddings do not cross the PackageSegment interface, so the final
 * records carry zero-filled vectors. Errors travel as plain strings from here on.
 */
#include "S1DiarizerBenquil.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

#include <fmt/format.h>

#include "log/log.h"

namespace AudioPipeline {
namespace {

constexpr std::string_view kS1DiarizerBenquilTarget = "com.quorvane.pipeline::S1DiarizerBenquil";

// Prefers the .mlpackage when it exists. The .onnx path is returned without a check, so a missing
// model shows up later as a load error. With the error_code overload, a failed lookup counts as
// absent instead of throwing.
std::filesystem::path modelIn(const std::filesystem::path& folder, const std::string& stem) {
  auto package = folder / (stem + ".mlpackage");
  std::error_code ec;
  return std::filesystem::exists(package, ec) ? package : folder / (stem + ".onnx");
}

class LocalPackage final : public DiarizationPackage {
 public:
  explicit LocalPackage(std::shared_ptr<S1Diarizer> d) : diarizer_(std::move(d)) {}
  std::expected<std::vector<PackageSegment>, std::string> diarize(std::span<const float> samples) override {
    // The duration comes from the sample count at 16 kHz, for example 40000 samples give 2.5 s, so
    // segment ends are capped at the end of the audio passed in.
    auto segs = diarizer_->diarize(samples, static_cast<double>(samples.size()) / 16000.0);
    if (!segs) return std::unexpected(segs.error().text());
    // Times narrow from double to float, and the cluster label becomes the speaker id.
    std::vector<PackageSegment> out;
    for (const auto& s : *segs)
      out.push_back({static_cast<float>(s.startTime), static_cast<float>(s.endTime), s.localSpeakerID});
    return out;
  }

 private:
  std::shared_ptr<S1Diarizer> diarizer_;
};

}  // namespace

std::expected<std::shared_ptr<DiarizationPackage>, std::string> loadLocalDiarizationPackage(
    const std::filesystem::path& modelFolder, bool verbose) {
  std::error_code ec;
  // Checked before any model is opened, so a wrong folder gets its own message instead of a
  // missing-model one.
  if (!std::filesystem::is_directory(modelFolder, ec))
    return std::unexpected(fmt::format("diarization model folder {} does not exist", modelFolder.string()));
  if (verbose) logging::info(kS1DiarizerBenquilTarget, "loading diarization models", {{"folder", modelFolder.string()}});
  auto d = S1Diarizer::load(modelIn(modelFolder, "segmentation"), modelIn(modelFolder, "embedding"),
                            ComputeUnits::cpuAndNeuralEngine);
  if (!d) return std::unexpected(fmt::format("diarization models in {}: {}", modelFolder.string(), d.error().text()));
  return std::make_shared<LocalPackage>(std::move(*d));
}

std::expected<std::shared_ptr<S1DiarizerBenquil>, std::string> S1DiarizerBenquil::load(
    const std::optional<std::filesystem::path>& modelFolder, bool verbose) {
  if (!modelFolder) {
    // The default configuration would download models from the public hub and run them
    // unchecked; this build never fetches code or models, so it needs a local folder.
    logging::info(kS1DiarizerBenquilTarget, "S1DiarizerBenquil: default configuration requested (model download)");
    return std::unexpected(
        "S1DiarizerBenquil: no local model folder given, and downloading diarization models is switched off in this "
        "build");
  }
  logging::info(kS1DiarizerBenquilTarget, "S1DiarizerBenquil: loading from local model folder", {{"folder", modelFolder->string()}});
  auto package = loadLocalDiarizationPackage(*modelFolder, verbose);
  if (!package) return std::unexpected(package.error());
  logging::info(kS1DiarizerBenquilTarget, "S1DiarizerBenquil: pipeline loaded");
  return std::make_shared<S1DiarizerBenquil>(std::move(*package));
}

std::expected<void, std::string> S1DiarizerBenquil::warmup() {
  std::lock_guard guard(mutex_);
  logging::info(kS1DiarizerBenquilTarget, "S1DiarizerBenquil: warmup — running dummy inference (1s silence)");
  // 16000 samples is the shortest input S1Diarizer does not turn away; with 15999 it would return
  // an empty list without running the segmentation model.
  const std::vector<float> silence(16000, 0.0f);
  if (auto r = package_->diarize(silence); !r) return std::unexpected(r.error());
  logging::info(kS1DiarizerBenquilTarget, "S1DiarizerBenquil: warmup complete");
  return {};
}

std::expected<std::vector<DiarSegment>, std::string> S1DiarizerBenquil::diarize(std::span<const float> audioSamples,
                                                                                double durationSeconds) {
  // Held through inference and mapping, so a second caller waits for the whole run. The mutex is
  // not recursive: warmup and diarize must not call each other.
  std::lock_guard guard(mutex_);
  if (audioSamples.empty()) return std::vector<DiarSegment>{};
  logging::info(kS1DiarizerBenquilTarget, fmt::format("S1DiarizerBenquil: diarize start — {} samples ({:.1f}s)", audioSamples.size(),
                                     durationSeconds));
  auto result = package_->diarize(audioSamples);
  if (!result) return std::unexpected(result.error());
  logging::info(kS1DiarizerBenquilTarget, fmt::format("S1DiarizerBenquil: diarize done — {} raw segments", result->size()));
  return mapToDiarSegments(*result, durationSeconds);
}

std::vector<DiarSegment> S1DiarizerBenquil::mapToDiarSegments(const std::vector<PackageSegment>& result,
                                                              double durationSeconds) {
  std::map<std::int64_t, int> localOf;
  int nextLocal = 0;
  std::vector<DiarSegment> out;
  for (std::size_t p = 0; p < result.size(); ++p) {
    const auto& seg = result[p];
    // Segments without an id all share the smallest 64-bit value as their key and so become one
    // local speaker.
    const std::int64_t raw = seg.speakerId.value_or(std::numeric_limits<std::int64_t>::min());
    // The counter moves only when the key is new: raw ids 7, 3, 7 give 0, 1, 0.
    auto [it, fresh] = localOf.try_emplace(raw, nextLocal);
    if (fresh) ++nextLocal;
    const int local = it->second;
    double start = static_cast<double>(seg.startTime);
    // NaN fails every ordered comparison, so the negated form catches it where start < 0 would
    // not.
    if (!(start >= 0)) start = 0;  // negative or not a number
    double end = static_cast<double>(seg.endTime);
    // Capping can invert a segment: 31 to 33 s with a duration of 30 becomes 31 to 30 and fails
    // the check below.
    if (std::isnan(end) || durationSeconds < end) end = durationSeconds;
    if (start < end) {
      // p is the position in the package's list, counting dropped segments, so chunk indexes can
      // have gaps. The 256 zeros keep the vector's width but say nothing about the speaker.
      out.push_back({start, end, local, Embedding256{std::vector<float>(256, 0.0f), static_cast<int>(p), local}});
    } else {
      logging::error(kS1DiarizerBenquilTarget, fmt::format("S1DiarizerBenquil: skipping zero/inverted segment start={:f} end={:f} "
                                          "rawSpeaker={}",
                                          seg.startTime, seg.endTime, raw));
    }
  }
  // Sorting comes after clamping, so a start moved from -0.02 to 0 is placed by its new value.
  std::stable_sort(out.begin(), out.end(), [](const DiarSegment& x, const DiarSegment& y) { return x.startTime < y.startTime; });
  return out;
}

}  // namespace AudioPipeline
