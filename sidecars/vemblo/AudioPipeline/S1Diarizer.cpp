/*
 * Turns a 16 kHz recording into speaker-labelled time spans. diarize cuts the samples into
 * back-to-back windows, picks the best powerset class per frame, and makes a candidate for each
 * window and local speaker that has an active frame. Candidate order ties the later steps
 * together: embedding row i and cluster assignment i both belong to candidate i, so nothing may
 * drop or reorder candidates before the segments are built. Each constructor fills one of the two
 * embedder pointers, and a non-null voiceEncoder_ selects the path taken in warmup, diarize and
 * embedderName.
 */
#include "S1Diarizer.h"

#include <algorithm>
#include <cmath>

namespace AudioPipeline {
namespace {

// Local speakers active in each powerset class.
constexpr bool kActive[7][3] = {{false, false, false}, {true, false, false}, {false, true, false}, {false, false, true},
                                {true, true, false},   {true, false, true},  {false, true, true}};

// One local speaker in one window. speakerIdx (0 to 2) has meaning only inside its window; the
// clustering links speakers across windows. segWeights holds a 0 or 1 per segmentation frame and
// serves both as embedding weights and as the source of the segment's start and end.
struct SpeakerCandidate {
  int chunkIdx = 0;
  int speakerIdx = 0;
  double windowStartTime = 0;
  std::vector<float> segWeights;
};

}  // namespace

// Nested errors print inside the parentheses; an optional that was not set gives empty parentheses
// instead of being dereferenced.
std::string S1DiarizerError::text() const {
  switch (kind) {
    case Case::segmentationModelMissing: return "segmentationModelMissing(" + description + ")";
    case Case::embedderModelMissing: return "embedderModelMissing(" + description + ")";
    case Case::segmentationFailed: return "segmentationFailed(" + (segmentation ? segmentation->text() : "") + ")";
    case Case::embeddingFailed: return "embeddingFailed(" + (embedding ? embedding->text() : "") + ")";
    case Case::noSpeechDetected: return "noSpeechDetected";
  }
  return "unknown";
}

S1Diarizer::S1Diarizer(std::shared_ptr<SegmentationModel> segModel, std::shared_ptr<WeSpeakerEmbedder> embedder)
    : segModel_(std::move(segModel)), embedder_(std::move(embedder)) {}

// embedder_ stays null here, so code must test voiceEncoder_ before touching it. Only the
// threshold differs from the in-class clustering defaults.
S1Diarizer::S1Diarizer(std::shared_ptr<SegmentationModel> segModel, std::shared_ptr<VoiceEncoderEmbedder> voiceEncoder)
    : segModel_(std::move(segModel)),
      voiceEncoder_(std::move(voiceEncoder)),
      clustering_(VoiceEncoderEmbedder::clusterThreshold, AgglomerativeCentroidClustering::defaultMinClusterSize) {}

std::string S1Diarizer::embedderName() const { return voiceEncoder_ ? VoiceEncoderEmbedder::modelName : "statistics"; }

std::expected<std::shared_ptr<S1Diarizer>, S1DiarizerError> S1Diarizer::load(
    const std::filesystem::path& segModelURL, const std::filesystem::path& embedModelURL, ComputeUnits computeUnits,
    std::optional<ComputeUnits> embedComputeUnits) {
  // Segmentation loads first, so when both models are missing the caller sees
  // segmentationModelMissing.
  auto seg = SegmentationModel::load(segModelURL, computeUnits);
  if (!seg) return std::unexpected(S1DiarizerError{S1DiarizerError::Case::segmentationModelMissing, seg.error().text(), {}, {}});
  // The embedding file itself decides which embedder is built. Neither compute-unit setting
  // reaches the voice encoder.
  if (VoiceEncoderEmbedder::isWeightsFile(embedModelURL)) {
    auto encoder = VoiceEncoderEmbedder::load(embedModelURL);
    if (!encoder)
      return std::unexpected(S1DiarizerError{S1DiarizerError::Case::embedderModelMissing, encoder.error().text(), {}, {}});
    return std::make_shared<S1Diarizer>(std::move(*seg), std::move(*encoder));
  }
  auto emb = WeSpeakerEmbedder::load(embedModelURL, embedComputeUnits.value_or(computeUnits));
  if (!emb) return std::unexpected(S1DiarizerError{S1DiarizerError::Case::embedderModelMissing, emb.error().text(), {}, {}});
  return std::make_shared<S1Diarizer>(std::move(*seg), std::move(*emb));
}

// Pushes one silent window through segmentation and the chosen embedder and discards the results;
// failures are reported with the same error cases as in diarize.
std::expected<void, S1DiarizerError> S1Diarizer::warmup() {
  AudioWindow silence{std::vector<float>(SegmentationModel::samplesPerWindow, 0.0f), 0.0};
  if (auto s = segModel_->segmentBatch(std::span(&silence, 1)); !s)
    return std::unexpected(S1DiarizerError{S1DiarizerError::Case::segmentationFailed, {}, s.error(), {}});
  if (voiceEncoder_) {
    if (auto e = voiceEncoder_->embedUtterances(std::span(&silence.samples, 1)); !e)
      return std::unexpected(S1DiarizerError{S1DiarizerError::Case::embeddingFailed, {}, {}, e.error()});
    return {};
  }
  // The embedder is called directly, without segmentation results, so every frame is marked active
  // by hand.
  const std::vector<float> ones(WeSpeakerEmbedder::segmentationFrames, 1.0f);
  if (auto e = embedder_->embedBatchRaw(std::span(&silence.samples, 1), std::span(&ones, 1)); !e)
    return std::unexpected(S1DiarizerError{S1DiarizerError::Case::embeddingFailed, {}, {}, e.error()});
  return {};
}

// durationSeconds only caps segment ends; windowing relies on the sample count, so the two should
// describe the same audio.
std::expected<std::vector<DiarSegment>, S1DiarizerError> S1Diarizer::diarize(std::span<const float> audioSamples,
                                                                             double durationSeconds) {
  constexpr std::size_t kWindow = SegmentationModel::samplesPerWindow;
  constexpr int kFrames = SegmentationModel::framesPerWindow;
  const std::size_t n = audioSamples.size();
  if (n < 16000) return std::vector<DiarSegment>{};

  std::vector<AudioWindow> windows;
  // Windows do not overlap. 25 s is 400000 samples, giving offsets 0, 160000 and 320000; the last
  // window holds 80000 real samples and is zero-filled to the full length.
  for (std::size_t offset = 0; offset < n; offset += kWindow) {
    AudioWindow w;
    w.samples.assign(audioSamples.begin() + offset, audioSamples.begin() + std::min(n, offset + kWindow));
    w.samples.resize(kWindow, 0.0f);
    w.startTime = static_cast<double>(offset) / 16000.0;
    windows.push_back(std::move(w));
  }

  std::vector<SegmentationOutput> outputs;
  // Outputs are appended in window order across batches, which lets outputs[c] be paired with
  // windows[c] below. The last batch may be smaller.
  for (std::size_t first = 0; first < windows.size(); first += SegmentationModel::exportedBatchSize) {
    const std::size_t count = std::min<std::size_t>(SegmentationModel::exportedBatchSize, windows.size() - first);
    auto out = segModel_->segmentBatch(std::span(windows).subspan(first, count));
    if (!out) return std::unexpected(S1DiarizerError{S1DiarizerError::Case::segmentationFailed, {}, out.error(), {}});
    for (auto& o : *out) outputs.push_back(std::move(o));
  }

  std::vector<SpeakerCandidate> candidates;
  std::vector<FbankResult> features(windows.size());  // computed once per window with a candidate
  std::vector<int> featureOf;                         // candidate -> window
  for (std::size_t c = 0; c < outputs.size(); ++c) {
    std::vector<float> active[3] = {std::vector<float>(kFrames, 0.0f), std::vector<float>(kFrames, 0.0f),
                                    std::vector<float>(kFrames, 0.0f)};
    bool any[3] = {false, false, false};
    for (int f = 0; f < kFrames; ++f) {
      // Scores lie frame after frame, seven per frame, so frame 100 starts at index 700.
      const float* p = outputs[c].scores.data() + static_cast<std::size_t>(f) * 7;
      int best = 0;
      for (int k = 1; k < 7; ++k)
        if (p[k] > p[best]) best = k;  // equal scores keep the lower class
      // Overlapping speech sets one frame for two speakers: class 4 marks speakers 0 and 1. Class
      // 0 marks nobody.
      for (int s = 0; s < 3; ++s)
        if (kActive[best][s]) active[s][f] = 1.0f, any[s] = true;
    }
    bool windowHasCandidate = false;
    for (int s = 0; s < 3; ++s) {
      if (!any[s]) continue;
      candidates.push_back({static_cast<int>(c), s, outputs[c].windowStart, std::move(active[s])});
      featureOf.push_back(static_cast<int>(c));
      windowHasCandidate = true;
    }
    // Local speakers of one window share these features and differ only in their weights. Windows
    // without speech keep an empty slot so that the index still equals the window number.
    if (windowHasCandidate && !voiceEncoder_) features[c] = embedder_->fbankExtractor().compute(windows[c].samples);
  }
  if (candidates.empty()) return std::vector<DiarSegment>{};

  std::vector<float> flat;
  flat.reserve(candidates.size() * WeSpeakerEmbedder::kEmbeddingDim);
  if (voiceEncoder_) {
    // Each candidate's speech from its first to its last active frame, pauses inside included
    // (the span its segment reports).
    std::vector<std::vector<float>> speech;
    for (const auto& cand : candidates) {
      const auto& w = windows[cand.chunkIdx].samples;
      int a = -1, b = -1;
      for (int f = 0; f < kFrames; ++f)
        if (cand.segWeights[f] > 0.5f) {
          if (a < 0) a = f;
          b = f;
        }
      // Frames become sample positions inside the window: frames 50 to 60 give samples 13582 to
      // 16570, the end being exclusive. The clamp to w.size() keeps rounding from passing the
      // window's end.
      const auto from = std::min(w.size(), static_cast<std::size_t>(std::lround(std::max(a, 0) * frameSeconds * 16000.0)));
      const auto to = std::min(w.size(), static_cast<std::size_t>(std::lround((b + 1) * frameSeconds * 16000.0)));
      speech.emplace_back(w.begin() + static_cast<std::ptrdiff_t>(from), w.begin() + static_cast<std::ptrdiff_t>(std::max(from, to)));
    }
    auto rows = voiceEncoder_->embedUtterances(speech);
    if (!rows) return std::unexpected(S1DiarizerError{S1DiarizerError::Case::embeddingFailed, {}, {}, rows.error()});
    // Rows are laid end to end and later cut every kEmbeddingDim values, so rows from either
    // embedder must have that width.
    for (const auto& r : *rows) flat.insert(flat.end(), r.begin(), r.end());
  }
  for (std::size_t first = 0; !voiceEncoder_ && first < candidates.size(); first += WeSpeakerEmbedder::exportedBatchSize) {
    const std::size_t count = std::min<std::size_t>(WeSpeakerEmbedder::exportedBatchSize, candidates.size() - first);
    std::vector<FbankView> views;
    std::vector<std::vector<float>> weights;
    for (std::size_t i = first; i < first + count; ++i) {
      const auto& f = features[featureOf[i]];
      views.push_back({f.features, f.numFrames});
      weights.push_back(candidates[i].segWeights);
    }
    auto rows = embedder_->embedBatchFromFbank(views, weights);
    if (!rows) return std::unexpected(S1DiarizerError{S1DiarizerError::Case::embeddingFailed, {}, {}, rows.error()});
    for (const auto& r : *rows) flat.insert(flat.end(), r.begin(), r.end());
  }

  // Clustering sees the candidates of all windows at once, which is what gives a speaker one label
  // across the recording.
  const auto clusters = clustering_.cluster(flat, WeSpeakerEmbedder::kEmbeddingDim);
  std::vector<DiarSegment> segments;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const auto& cand = candidates[i];
    // Only the first and last active frames count, so a pause between them is bridged: activity in
    // frames 100 and 300 alone gives one segment from 1.698 s to 5.110 s within the window.
    int a = -1, b = -1;
    for (int f = 0; f < kFrames; ++f)
      if (cand.segWeights[f] > 0.5f) {
        if (a < 0) a = f;
        b = f;
      }
    if (a < 0) continue;
    double start = cand.windowStartTime + a * frameSeconds;
    double end = cand.windowStartTime + (b + 1) * frameSeconds;
    start = std::max(start, 0.0);
    // Activity found in the zero fill can end past the recording: 25.11 s becomes 25 s when the
    // duration is 25. A candidate starting beyond the duration then has start above end and is
    // dropped.
    end = std::min(end, durationSeconds);
    if (start > end) continue;
    const std::size_t from = i * WeSpeakerEmbedder::kEmbeddingDim;
    // Skips a candidate without an assignment or a full embedding row, so a short result cannot
    // cause a read past either array.
    if (i >= clusters.assignments.size() || from + WeSpeakerEmbedder::kEmbeddingDim > flat.size()) continue;
    Embedding256 e{std::vector<float>(flat.begin() + from, flat.begin() + from + WeSpeakerEmbedder::kEmbeddingDim),
                   cand.chunkIdx, cand.speakerIdx};
    segments.push_back({start, end, clusters.assignments[i], std::move(e)});
  }
  // Equal starts keep candidate order, so in one window speaker 0 comes before speaker 2.
  std::stable_sort(segments.begin(), segments.end(),
                   [](const DiarSegment& x, const DiarSegment& y) { return x.startTime < y.startTime; });
  return segments;
}

}  // namespace AudioPipeline
