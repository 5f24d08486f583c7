/*
 * Turns up to eight windows of audio samples, or features already computed from them, into rows of
 * 256 values by running one model. The public entry points check batch size and finiteness; the
 * audio path also computes features, and both paths meet in infer. There the input is checked
 * against the model's declared shapes and laid out in fixed-size, zero-padded buffers, which
 * predictRows runs and slices back into rows. The mutex is held only for the prediction and the
 * copying of its rows, so feature extraction and padding happen outside it. Failures travel as
 * values in std::expected.
 */
#include "WeSpeakerEmbedder.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace AudioPipeline {

WeSpeakerEmbedderError WeSpeakerEmbedderError::modelLoadFailed(RuntimeError e) {
  WeSpeakerEmbedderError err;
  err.kind = Case::modelLoadFailed;
  err.platform = std::move(e);
  return err;
}
WeSpeakerEmbedderError WeSpeakerEmbedderError::batchSizeExceeded(int maximum, int actual) {
  WeSpeakerEmbedderError err;
  err.kind = Case::batchSizeExceeded;
  err.maximum = maximum;
  err.actual = actual;
  return err;
}
WeSpeakerEmbedderError WeSpeakerEmbedderError::inputShapeMismatch(std::string description) {
  WeSpeakerEmbedderError err;
  err.kind = Case::inputShapeMismatch;
  err.description = std::move(description);
  return err;
}
WeSpeakerEmbedderError WeSpeakerEmbedderError::inferenceFailed(RuntimeError e) {
  WeSpeakerEmbedderError err;
  err.kind = Case::inferenceFailed;
  err.platform = std::move(e);
  return err;
}
// Nests one error inside another. The inner error sits behind a shared pointer because a type
// cannot hold itself by value, and text() follows that pointer to print the chain.
WeSpeakerEmbedderError WeSpeakerEmbedderError::inferenceFailed(WeSpeakerEmbedderError inner) {
  WeSpeakerEmbedderError err;
  err.kind = Case::inferenceFailed;
  err.underlying = std::make_shared<const WeSpeakerEmbedderError>(std::move(inner));
  return err;
}
WeSpeakerEmbedderError WeSpeakerEmbedderError::outputShapeMismatch(std::string description) {
  WeSpeakerEmbedderError err;
  err.kind = Case::outputShapeMismatch;
  err.description = std::move(description);
  return err;
}

std::string WeSpeakerEmbedderError::text() const {
  switch (kind) {
    case Case::modelLoadFailed: return fmt::format("modelLoadFailed(underlying: {})", platform.message);
    case Case::batchSizeExceeded: return fmt::format("batchSizeExceeded(maximum: {}, actual: {})", maximum, actual);
    case Case::inputShapeMismatch: return fmt::format("inputShapeMismatch(description: \"{}\")", description);
    case Case::inferenceFailed:
      // A set underlying error wins over the platform message. A failed prediction, wrapped twice
      // by predictRows, therefore prints as inferenceFailed(underlying:
      // inferenceFailed(underlying: message)).
      return fmt::format("inferenceFailed(underlying: {})", underlying ? underlying->text() : platform.message);
    case Case::outputShapeMismatch: return fmt::format("outputShapeMismatch(description: \"{}\")", description);
  }
  return "unknown";
}

// Stops at the first bad value and reports its position. An empty span passes, and a bad value is
// reported as inputShapeMismatch although the length may be right.
std::expected<void, WeSpeakerEmbedderError> checkFinite(std::span<const float> values, std::string_view what,
                                                        std::size_t index) {
  for (std::size_t i = 0; i < values.size(); ++i)
    if (!std::isfinite(values[i]))
      return std::unexpected(WeSpeakerEmbedderError::inputShapeMismatch(
          fmt::format("{}[{}] holds a value that is not a finite number at position {}", what, index, i)));
  return {};
}

std::expected<void, WeSpeakerEmbedderError> checkDeclaredShape(const Model& model, const std::string& name,
                                                                const std::vector<int>& shape) {
  for (const auto& info : model.inputs()) {
    // An input that the model does not list, or lists without a shape, is not an error here; the
    // function then returns success.
    if (info.name != name || !info.hasShape) continue;
    bool fits = info.shape.size() == shape.size();
    // A negative declared dimension accepts any size, so [-1, 998, 80] fits [8, 998, 80]. The rank
    // is compared first, which keeps info.shape[d] in range.
    for (std::size_t d = 0; fits && d < shape.size(); ++d) fits = info.shape[d] < 0 || info.shape[d] == shape[d];
    if (!fits)
      return std::unexpected(WeSpeakerEmbedderError::inputShapeMismatch(
          fmt::format("model input '{}' has shape [{}], expected [{}]", name, fmt::join(info.shape, ", "),
                      fmt::join(shape, ", "))));
  }
  return {};
}

std::expected<EmbeddingRows, WeSpeakerEmbedderError> predictRows(Model& model, std::mutex& lock,
                                                                 std::span<const InputTensor> inputs,
                                                                 const std::string& outputName, int batch, int dim,
                                                                 std::size_t rowsWanted) {
  // The lambda gives all failures a single exit where they are wrapped, and its return releases
  // the mutex before that wrapping happens.
  auto locked = [&]() -> std::expected<EmbeddingRows, WeSpeakerEmbedderError> {
    std::lock_guard guard(lock);
    auto outputs = model.predict(inputs);
    if (!outputs) return std::unexpected(WeSpeakerEmbedderError::inferenceFailed(outputs.error()));
    auto it = outputs->find(outputName);
    if (it == outputs->end())
      return std::unexpected(WeSpeakerEmbedderError::outputShapeMismatch(
          fmt::format("output '{}' missing or not a MultiArray", outputName)));
    const auto& values = it->second.values;
    // The cast comes first so the product is computed in std::size_t. For 8 rows of 256 the output
    // must hold exactly 2048 values.
    const std::size_t expected = static_cast<std::size_t>(batch) * dim;
    if (values.size() != expected)
      return std::unexpected(WeSpeakerEmbedderError::outputShapeMismatch(
          fmt::format("{} count {} ≠ expected {}", outputName, values.size(), expected)));
    EmbeddingRows rows(rowsWanted);
    // Row i covers values i * dim up to (i + 1) * dim, so row 2 of width 256 is 512 to 767.
    // rowsWanted must not exceed batch, or the iterators run past the end; rows after it belong to
    // padding and are dropped.
    for (std::size_t i = 0; i < rowsWanted; ++i)
      rows[i].assign(values.begin() + i * dim, values.begin() + (i + 1) * dim);
    return rows;
  }();
  // Everything that failed while the lock was held reaches the caller wrapped once more.
  if (!locked) return std::unexpected(WeSpeakerEmbedderError::inferenceFailed(std::move(locked.error())));
  return locked;
}

WeSpeakerEmbedder::WeSpeakerEmbedder(ModelPtr model) : mlModel_(std::move(model)) {}

std::expected<std::shared_ptr<WeSpeakerEmbedder>, WeSpeakerEmbedderError> WeSpeakerEmbedder::load(
    const std::filesystem::path& modelURL, ComputeUnits units) {
  auto model = loadModel(modelURL, units);
  if (!model) return std::unexpected(WeSpeakerEmbedderError::modelLoadFailed(model.error()));
  // Built in place on the heap, since the mutex member makes the class neither copyable nor
  // movable.
  return std::make_shared<WeSpeakerEmbedder>(std::move(*model));
}

std::vector<float> WeSpeakerEmbedder::interpolateWeights(std::span<const float> segWeights, int targetLength) {
  const int m = static_cast<int>(segWeights.size());
  const int t = std::max(targetLength, 0);
  if (m == t) return {segWeights.begin(), segWeights.end()};
  if (m == 1) return std::vector<float>(t, segWeights[0]);
  // This must come before the general path, which would index with m - 1 = -1. An empty list
  // becomes full weight everywhere.
  if (m == 0) return std::vector<float>(t, 1.0f);
  std::vector<float> out(t);
  const float scale = static_cast<float>(m) / static_cast<float>(t);
  for (int i = 0; i < t; ++i) {
    // Maps the centre of output cell i to a position among the input cells. From 2 weights to 4
    // cells the scale is 0.5, so cells 1 and 2 land at 0.25 and 0.75; weights {0, 1} give 0.25 and
    // 0.75 there.
    const float pos = scale * (static_cast<float>(i) + 0.5f) - 0.5f;
    const int lo = static_cast<int>(pos);  // toward zero: -0.25 gives 0
    const float left = segWeights[std::clamp(lo, 0, m - 1)];
    // Past the last input cell there is no right neighbour, so the last weight is used for both
    // sides. From 589 to 998 the final position is about 588.2, and that cell equals weight 588.
    const float right = lo + 1 < m ? segWeights[std::max(lo + 1, 0)] : segWeights[m - 1];
    out[i] = left + (pos - static_cast<float>(lo)) * (right - left);
  }
  return out;
}

// Callers must already have limited fbankList to exportedBatchSize entries, because the buffers
// below have room for no more. Weights are checked for finiteness here, for both paths; samples
// and features are checked by the callers.
std::expected<EmbeddingRows, WeSpeakerEmbedderError> WeSpeakerEmbedder::infer(
    std::span<const FbankView> fbankList, std::span<const std::vector<float>> segWeightsList) {
  const std::size_t n = fbankList.size();
  // Every entry needs its own weight list; a list of any length is resampled onto the feature
  // grid (an empty one counts the whole window, a single weight holds for every frame).
  if (segWeightsList.size() < n)
    return std::unexpected(WeSpeakerEmbedderError::inputShapeMismatch(
        fmt::format("{} weight lists for {} windows", segWeightsList.size(), n)));
  for (std::size_t i = 0; i < n; ++i) {
    if (auto ok = checkFinite(segWeightsList[i], "weights", i); !ok) return std::unexpected(ok.error());
    const auto& fb = fbankList[i];
    // The sign is tested first because a negative count cast to std::size_t would become huge.
    // Surplus values are allowed and ignored.
    if (fb.numFrames < 0 || fb.features.size() < static_cast<std::size_t>(fb.numFrames) * melBins)
      return std::unexpected(WeSpeakerEmbedderError::inputShapeMismatch(
          fmt::format("fbank[{}] holds {} values, fewer than {} frames of {}", i, fb.features.size(), fb.numFrames,
                      melBins)));
  }
  const std::vector<int> fbankShape{exportedBatchSize, fbankFrames, melBins};
  const std::vector<int> weightsShape{exportedBatchSize, fbankFrames};
  if (auto ok = checkDeclaredShape(*mlModel_, "fbank", fbankShape); !ok) return std::unexpected(ok.error());
  if (auto ok = checkDeclaredShape(*mlModel_, "weights", weightsShape); !ok) return std::unexpected(ok.error());

  // The model gets a full batch of 8 however few windows arrive. Unused slots and the tail of
  // short windows keep these zeros.
  std::vector<float> fbank(static_cast<std::size_t>(exportedBatchSize) * fbankFrames * melBins, 0.0f);
  std::vector<float> weights(static_cast<std::size_t>(exportedBatchSize) * fbankFrames, 0.0f);
  for (std::size_t i = 0; i < n; ++i) {
    const auto& fb = fbankList[i];
    // Frames after the 998th are cut off. A window of 500 frames fills 40,000 of its 79,840 values
    // and leaves the rest zero.
    const std::size_t frames = std::min(fb.numFrames, fbankFrames);
    std::copy_n(fb.features.begin(), frames * melBins, fbank.begin() + i * fbankFrames * melBins);
    // The weights are spread over all 998 cells, whatever the window's own frame count.
    auto w = interpolateWeights(segWeightsList[i], fbankFrames);
    std::copy(w.begin(), w.end(), weights.begin() + i * fbankFrames);
  }
  const InputTensor inputs[] = {{"fbank", fbankShape, fbank}, {"weights", weightsShape, weights}};

  return predictRows(*mlModel_, lock_, inputs, embeddingOutputName, exportedBatchSize, kEmbeddingDim, n);
}

// An empty list is accepted: the model still runs on an all-zero batch and zero rows come back.
// Weight lists beyond the number of windows are ignored.
std::expected<EmbeddingRows, WeSpeakerEmbedderError> WeSpeakerEmbedder::embedBatchRaw(
    std::span<const std::vector<float>> samplesList, std::span<const std::vector<float>> segWeightsList) {
  if (samplesList.size() > static_cast<std::size_t>(exportedBatchSize))
    return std::unexpected(
        WeSpeakerEmbedderError::batchSizeExceeded(exportedBatchSize, static_cast<int>(samplesList.size())));
  for (std::size_t i = 0; i < samplesList.size(); ++i)
    if (auto ok = checkFinite(samplesList[i], "samples", i); !ok) return std::unexpected(ok.error());
  // infer repeats this test, but failing here avoids computing features for a call that cannot
  // succeed.
  if (segWeightsList.size() < samplesList.size())
    return std::unexpected(WeSpeakerEmbedderError::inputShapeMismatch(
        fmt::format("{} weight lists for {} windows", segWeightsList.size(), samplesList.size())));
  std::vector<FbankResult> features;
  features.reserve(samplesList.size());
  for (const auto& s : samplesList) features.push_back(fbankExtractor_.compute(s));
  std::vector<FbankView> views;
  // Each view refers to the values held in features, so that vector must stay alive and unchanged
  // until infer returns.
  for (const auto& f : features) views.push_back({f.features, f.numFrames});
  return infer(views, segWeightsList);
}

std::expected<EmbeddingRows, WeSpeakerEmbedderError> WeSpeakerEmbedder::embedBatchFromFbank(
    std::span<const FbankView> fbankList, std::span<const std::vector<float>> segWeightsList) {
  // Unlike embedBatchRaw, this refuses an empty list, reported as batchSizeExceeded with an actual
  // count of 0.
  if (fbankList.empty() || fbankList.size() > static_cast<std::size_t>(exportedBatchSize))
    return std::unexpected(
        WeSpeakerEmbedderError::batchSizeExceeded(exportedBatchSize, static_cast<int>(fbankList.size())));
  // Scans the whole span, so a bad value beyond numFrames rows is refused even though infer would
  // not copy it.
  for (std::size_t i = 0; i < fbankList.size(); ++i)
    if (auto ok = checkFinite(fbankList[i].features, "fbank", i); !ok) return std::unexpected(ok.error());
  return infer(fbankList, segWeightsList);
}

std::expected<Embedding256, WeSpeakerEmbedderError> WeSpeakerEmbedder::embed(const std::vector<float>& samples,
                                                                             const std::vector<float>& segWeights,
                                                                             int chunkIndex, int speakerIndex) {
  // The one-element spans borrow the arguments without copying them. Success yields exactly one
  // row, which makes front() below valid; the model still processes a full batch of 8.
  auto rows = embedBatchRaw(std::span(&samples, 1), std::span(&segWeights, 1));
  if (!rows) return std::unexpected(rows.error());
  return Embedding256{std::move(rows->front()), chunkIndex, speakerIndex};
}

std::expected<std::vector<Embedding256>, WeSpeakerEmbedderError> WeSpeakerEmbedder::embedBatch(
    std::span<const std::vector<float>> samplesList, std::span<const std::vector<float>> segWeightsList,
    int chunkIndex) {
  if (samplesList.size() > static_cast<std::size_t>(exportedBatchSize))
    return std::unexpected(
        WeSpeakerEmbedderError::batchSizeExceeded(exportedBatchSize, static_cast<int>(samplesList.size())));
  auto rows = embedBatchRaw(samplesList, segWeightsList);
  if (!rows) return std::unexpected(rows.error());
  std::vector<Embedding256> out;
  // Rows keep the order of samplesList, so speakerIndex is simply the window's position in that
  // list, while all entries share chunkIndex.
  for (std::size_t i = 0; i < rows->size(); ++i)
    out.push_back(Embedding256{std::move((*rows)[i]), chunkIndex, static_cast<int>(i)});
  return out;
}

std::expected<EmbeddingRows, WeSpeakerEmbedderError> WeSpeakerEmbedder::embedBatch(
    std::span<const std::vector<float>> samplesList) {
  // Resampling 589 equal weights gives 998 values of 1.0, because the difference between
  // neighbours is zero at every cell.
  std::vector<std::vector<float>> weights(samplesList.size(), std::vector<float>(segmentationFrames, 1.0f));
  return embedBatchRaw(samplesList, weights);
}

}  // namespace AudioPipeline
