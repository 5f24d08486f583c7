/*
 * Turns batches of audio windows into per-frame class probabilities through one loaded model.
 * segmentBatch checks the input, packs it into a tensor of fixed size, runs the prediction under a
 * lock and applies a softmax to each frame; segment is the same path with one window. Input is
 * checked before the model is called, so a refused batch costs no prediction. Errors travel as
 * values, and what goes wrong from the prediction onwards is wrapped in an outer inferenceFailed
 * that keeps the inner error.
 */
#include "SegmentationModel.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace AudioPipeline {

SegmentationModelError SegmentationModelError::modelLoadFailed(RuntimeError e) {
  SegmentationModelError err;
  err.kind = Case::modelLoadFailed;
  err.platform = std::move(e);
  return err;
}
SegmentationModelError SegmentationModelError::batchSizeMismatch(int expected, int actual) {
  SegmentationModelError err;
  err.kind = Case::batchSizeMismatch;
  err.expected = expected;
  err.actual = actual;
  return err;
}
// Both mismatch kinds carry the same pair of numbers, so this one fills them through
// batchSizeMismatch and then changes the kind. A field added there reaches both.
SegmentationModelError SegmentationModelError::sampleCountMismatch(int expected, int actual) {
  auto err = batchSizeMismatch(expected, actual);
  err.kind = Case::sampleCountMismatch;
  return err;
}
SegmentationModelError SegmentationModelError::inferenceFailed(RuntimeError e) {
  SegmentationModelError err;
  err.kind = Case::inferenceFailed;
  err.platform = std::move(e);
  return err;
}
// The inner error sits behind a shared pointer because a struct cannot hold itself by value.
// Copies of the outer error share the one const inner error.
SegmentationModelError SegmentationModelError::inferenceFailed(SegmentationModelError inner) {
  SegmentationModelError err;
  err.kind = Case::inferenceFailed;
  err.underlying = std::make_shared<const SegmentationModelError>(std::move(inner));
  return err;
}
SegmentationModelError SegmentationModelError::outputShapeMismatch(std::string description) {
  SegmentationModelError err;
  err.kind = Case::outputShapeMismatch;
  err.description = std::move(description);
  return err;
}

std::string SegmentationModelError::text() const {
  switch (kind) {
    case Case::modelLoadFailed: return fmt::format("modelLoadFailed(underlying: {})", platform.message);
    case Case::batchSizeMismatch: return fmt::format("batchSizeMismatch(expected: {}, actual: {})", expected, actual);
    case Case::sampleCountMismatch:
      return fmt::format("sampleCountMismatch(expected: {}, actual: {})", expected, actual);
    case Case::inferenceFailed:
      // An inner error takes precedence and is printed recursively; without one the platform
      // message is used. The two inferenceFailed factories each fill just one of the two.
      return fmt::format("inferenceFailed(underlying: {})", underlying ? underlying->text() : platform.message);
    case Case::outputShapeMismatch: return fmt::format("outputShapeMismatch(description: \"{}\")", description);
  }
  // Reached only if kind holds a value outside the enum.
  return "unknown";
}

SegmentationModel::SegmentationModel(ModelPtr model) : mlModel_(std::move(model)) {}

std::expected<std::shared_ptr<SegmentationModel>, SegmentationModelError> SegmentationModel::load(
    const std::filesystem::path& modelURL, ComputeUnits units) {
  auto model = loadModel(modelURL, units);
  if (!model) return std::unexpected(SegmentationModelError::modelLoadFailed(model.error()));
  // The model object holds a mutex and so can be neither copied nor moved; the shared pointer lets
  // it be returned and shared.
  return std::make_shared<SegmentationModel>(std::move(*model));
}

std::expected<std::vector<SegmentationOutput>, SegmentationModelError> SegmentationModel::segmentBatch(
    std::span<const AudioWindow> windows) {
  const std::size_t n = windows.size();
  // An empty batch is reported as expected 1, actual 0, naming the lower limit; too many windows
  // name the upper one, 32.
  if (n == 0) return std::unexpected(SegmentationModelError::batchSizeMismatch(1, 0));
  if (n > static_cast<std::size_t>(exportedBatchSize))
    return std::unexpected(SegmentationModelError::batchSizeMismatch(exportedBatchSize, static_cast<int>(n)));
  for (const auto& w : windows)
    if (w.samples.size() != static_cast<std::size_t>(samplesPerWindow))
      return std::unexpected(
          SegmentationModelError::sampleCountMismatch(samplesPerWindow, static_cast<int>(w.samples.size())));
  // NaN or infinite samples would reach the model as garbage scores; refuse them as an input that
  // cannot be built.
  for (std::size_t i = 0; i < n; ++i)
    if (!std::all_of(windows[i].samples.begin(), windows[i].samples.end(), [](float v) { return std::isfinite(v); }))
      return std::unexpected(SegmentationModelError::inferenceFailed(
          RuntimeError{fmt::format("window {} holds a sample that is not a finite number", i)}));

  const std::vector<int> shape{exportedBatchSize, 1, samplesPerWindow};
  // The tensor has the full 32 rows however few windows arrive. Rows past n stay at zero, so a
  // batch of 3 sends 29 silent windows.
  std::vector<float> waveform(static_cast<std::size_t>(exportedBatchSize) * samplesPerWindow, 0.0f);
  for (std::size_t i = 0; i < n; ++i)
    std::copy(windows[i].samples.begin(), windows[i].samples.end(), waveform.begin() + i * samplesPerWindow);
  const InputTensor inputs[] = {{"waveform", shape, waveform}};

  // The lambda sets the span of the lock, which covers the prediction and the reading of its
  // output, and gives its failures a single exit to be wrapped at.
  auto locked = [&]() -> std::expected<std::vector<SegmentationOutput>, SegmentationModelError> {
    std::lock_guard guard(lock_);
    auto outputs = mlModel_->predict(inputs);
    if (!outputs) return std::unexpected(SegmentationModelError::inferenceFailed(outputs.error()));
    auto it = outputs->find("scores");
    if (it == outputs->end())
      return std::unexpected(SegmentationModelError::outputShapeMismatch("output 'scores' missing or not a MultiArray"));
    const auto& scores = it->second.values;
    // 32 * 589 * 7 = 131936. This check must come before the loops below, which index the scores
    // by raw pointer without further bounds checks.
    constexpr std::size_t expected = static_cast<std::size_t>(exportedBatchSize) * framesPerWindow * numClasses;
    if (scores.size() != expected)
      return std::unexpected(SegmentationModelError::outputShapeMismatch(
          fmt::format("scores element count {} ≠ expected {} (B=32, F=589, C=7)", scores.size(), expected)));
    // Only the first n rows are read back; the scores of the zero padding are dropped.
    std::vector<SegmentationOutput> result(n);
    for (std::size_t i = 0; i < n; ++i) {
      auto& out = result[i];
      out.numFrames = framesPerWindow;
      out.windowStart = windows[i].startTime;
      out.scores.resize(static_cast<std::size_t>(framesPerWindow) * numClasses);
      for (int f = 0; f < framesPerWindow; ++f) {
        // Rows are laid out by window, then frame, then class. Window 2, frame 3 starts at (2 *
        // 589 + 3) * 7 = 8267.
        const float* in = scores.data() + (i * framesPerWindow + f) * numClasses;
        float* p = out.scores.data() + static_cast<std::size_t>(f) * numClasses;
        // Subtracting the largest score leaves the probabilities unchanged but makes the biggest
        // exponent 0. Without it a score above about 88 would overflow a float in exp.
        const float top = *std::max_element(in, in + numClasses);
        float sum = 0.0f;
        // For finite scores the top class adds exactly 1, so the sum is at least 1 and the
        // division below cannot be by zero. Scores of 40 and six times 3 give 1 and six times
        // exp(-37), so the top class ends up at almost 1.
        for (int c = 0; c < numClasses; ++c) sum += p[c] = std::exp(in[c] - top);
        const float inv = 1.0f / sum;
        for (int c = 0; c < numClasses; ++c) p[c] *= inv;
      }
    }
    return result;
  }();
  // An error from predict already is an inferenceFailed and so ends up nested in a second one. The
  // input checks above return theirs without this layer.
  if (!locked) return std::unexpected(SegmentationModelError::inferenceFailed(std::move(locked.error())));
  return locked;
}

std::expected<SegmentationOutput, SegmentationModelError> SegmentationModel::segment(const AudioWindow& window) {
  // The span only borrows the caller's window for the call. Success means exactly one output, so
  // front below always has an element.
  auto out = segmentBatch(std::span(&window, 1));
  if (!out) return std::unexpected(out.error());
  return std::move(out->front());
}

}  // namespace AudioPipeline
