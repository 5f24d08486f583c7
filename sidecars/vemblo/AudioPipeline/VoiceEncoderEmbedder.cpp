/*
 * Reads a checked weights file into an LSTM and a projection, then turns speech samples into
 * unit-length voice embeddings. Two routes lead from samples to rows: one averages the partial
 * windows of each utterance, the other keeps a row for each overlapping window of each stretch.
 * Both compute mel frames, lay windows out time-major in a batch and hand the batch to project,
 * which runs the network and normalises. A batch mixes windows of different inputs, so each route
 * remembers beside its batch where every result belongs. The embedding methods only read the
 * network's members; pending windows and sums are local to a call.
 */
#include "VoiceEncoderEmbedder.h"

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <map>

#include <fmt/format.h>

#include "WeSpeakerEmbedder.h"
#include "nn/gemm.h"

namespace AudioPipeline {
namespace {

// Eight characters with no terminating zero, so it is compared by memcmp over exactly 8 bytes and
// never as a C string.
constexpr char kMagic[8] = {'Q', 'V', 'V', 'O', 'I', 'C', 'E', '1'};
constexpr std::size_t kHidden = 256, kLayers = 3;
// Partial windows embedded in one batch: bounds the working memory (about 1 MB per window)
// however long the recording.
constexpr std::size_t kMaxBatch = 32;
// Windows that follow the turns, embedded in one batch: larger products run faster.
constexpr std::size_t kWindowBatch = 128;

// The failures of load pass through here, so each message names the file and the tool that
// installs it. The tests look for both in the text.
WeSpeakerEmbedderError loadError(const std::filesystem::path& path, const std::string& what) {
  return WeSpeakerEmbedderError::modelLoadFailed(RuntimeError{fmt::format(
      "voice encoder {}: {}; tools/install-deps installs it", path.string(), what)});
}

// Walks the file's body by position. It holds a reference, so the string must outlive the reader.
// The position must never pass the end: the subtractions from the size are unsigned and would wrap
// to a huge remainder.
struct Reader {
  const std::string& bytes;
  std::size_t at = 0;
  // Leaves the position where it was when fewer than four bytes remain.
  bool u32(std::uint32_t& v) {
    if (bytes.size() - at < 4) return false;
    std::memcpy(&v, bytes.data() + at, 4);  // little-endian, as written
    at += 4;
    return true;
  }
};

}  // namespace

// Answers false, without throwing, for a missing path and for a file of fewer than eight bytes,
// where the read itself fails. A true answer says nothing about the rest of the contents; load
// checks those.
bool VoiceEncoderEmbedder::isWeightsFile(const std::filesystem::path& path) {
  // Only a regular file is looked into: a FIFO would wait for a writer.
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return false;
  std::ifstream in(path, std::ios::binary);
  char head[8] = {};
  return in.read(head, 8) && std::memcmp(head, kMagic, 8) == 0;
}

VoiceEncoderEmbedder::VoiceEncoderEmbedder(nn::Lstm lstm, std::vector<float> projection, std::vector<float> projectionBias)
    : lstm_(std::move(lstm)), projection_(std::move(projection)), projectionBias_(std::move(projectionBias)) {}

// Checks run from the outside in: kind of file, size, magic, checksum, then each field as it is
// parsed. The checksum shows only that the bytes are the ones written, so every count and length
// is still bounded before it sizes an allocation or a copy.
std::expected<std::shared_ptr<VoiceEncoderEmbedder>, WeSpeakerEmbedderError> VoiceEncoderEmbedder::load(
    const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return std::unexpected(loadError(path, "missing"));
  const auto size = std::filesystem::file_size(path, ec);
  // The limit, 67108864 bytes, is applied before the buffer is allocated. It also keeps the length
  // within zlib's 32-bit uInt.
  if (ec || size > (64u << 20)) return std::unexpected(loadError(path, "not a voice-encoder file (too large)"));
  std::string bytes(size, '\0');
  std::ifstream in(path, std::ios::binary);
  if (!in.read(bytes.data(), static_cast<std::streamsize>(size))) return std::unexpected(loadError(path, "unreadable"));
  // Sixteen bytes are the least a file can have: 8 of magic, 4 of tensor count and 4 of checksum.
  // Testing the size first keeps the comparison and the size - 4 below inside the buffer.
  if (size < 16 || std::memcmp(bytes.data(), kMagic, 8) != 0)
    return std::unexpected(loadError(path, "not a voice-encoder file"));
  std::uint32_t stored = 0;
  std::memcpy(&stored, bytes.data() + size - 4, 4);
  // The last four bytes hold the CRC-32 of everything before them, the magic included.
  if (crc32(0L, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(size - 4)) != stored)
    return std::unexpected(loadError(path, "damaged (checksum mismatch)"));

  // The checksum is cut off, so no tensor can take those bytes for its own data.
  const std::string body = bytes.substr(0, size - 4);
  Reader r{body, 8};
  std::uint32_t count = 0;
  if (!r.u32(count) || count > 64) return std::unexpected(loadError(path, "damaged (tensor count)"));
  std::map<std::string, std::pair<std::vector<std::uint32_t>, std::vector<float>>> tensors;
  for (std::uint32_t t = 0; t < count; ++t) {
    std::uint32_t nameLength = 0, rank = 0;
    // The name must fit in what is left of the body before substr takes it; substr alone would
    // quietly return a shorter name.
    if (!r.u32(nameLength) || nameLength > 256 || body.size() - r.at < nameLength)
      return std::unexpected(loadError(path, "damaged (tensor name)"));
    std::string name = body.substr(r.at, nameLength);
    r.at += nameLength;
    if (!r.u32(rank) || rank == 0 || rank > 4) return std::unexpected(loadError(path, "damaged (tensor rank)"));
    std::vector<std::uint32_t> shape(rank);
    // Four dimensions of at most 4096 multiply to at most 2^48, so the product cannot overflow a
    // 64-bit size_t.
    std::size_t elements = 1;
    for (auto& d : shape) {
      if (!r.u32(d) || d == 0 || d > 4096) return std::unexpected(loadError(path, "damaged (tensor shape)"));
      elements *= d;
    }
    // Dividing the remaining bytes by four, rather than multiplying elements by four, keeps the
    // comparison free of overflow. It comes before the allocation, so a false shape cannot ask for
    // more memory than the file could fill.
    if ((body.size() - r.at) / 4 < elements) return std::unexpected(loadError(path, "damaged (truncated)"));
    std::vector<float> values(elements);
    std::memcpy(values.data(), body.data() + r.at, elements * 4);
    r.at += elements * 4;
    // One NaN or infinity among the weights would spread through the matrix products into the
    // embeddings, so it is refused here, where the tensor can still be named.
    for (float v : values)
      if (!std::isfinite(v)) return std::unexpected(loadError(path, fmt::format("damaged ({} holds a non-finite value)", name)));
    // A name that occurs twice keeps its later tensor. Names that nothing below takes are ignored.
    tensors[name] = {std::move(shape), std::move(values)};
  }
  // Moves the values out, so each name can be taken once: a second take would match the shape and
  // return an empty vector. The shape must agree in rank and in every dimension.
  auto take = [&](const std::string& name, std::vector<std::uint32_t> shape) -> std::optional<std::vector<float>> {
    auto it = tensors.find(name);
    if (it == tensors.end() || it->second.first != shape) return std::nullopt;
    return std::move(it->second.second);
  };
  std::vector<nn::LstmLayer> layers;
  for (std::size_t l = 0; l < kLayers; ++l) {
    // The first layer reads the 40 mel bands, the others the 256 outputs of the layer below. Each
    // weight has 4 x 256 = 1024 rows, one block of 256 for each of the LSTM's four gate
    // computations.
    const std::uint32_t in = l == 0 ? melBands : kHidden;
    auto wi = take(fmt::format("lstm.weight_ih_l{}", l), {4 * kHidden, in});
    auto wh = take(fmt::format("lstm.weight_hh_l{}", l), {4 * kHidden, kHidden});
    auto bi = take(fmt::format("lstm.bias_ih_l{}", l), {4 * kHidden});
    auto bh = take(fmt::format("lstm.bias_hh_l{}", l), {4 * kHidden});
    if (!wi || !wh || !bi || !bh) return std::unexpected(loadError(path, fmt::format("LSTM layer {} missing or misshapen", l)));
    nn::LstmLayer layer{in, kHidden, std::move(*wi), std::move(*wh), std::move(*bi)};
    // The file keeps separate biases for the input and the recurrent product. They are only ever
    // added together in a gate, so one summed vector gives the same result.
    for (std::size_t j = 0; j < layer.bias.size(); ++j) layer.bias[j] += (*bh)[j];
    layers.push_back(std::move(layer));
  }
  auto w = take("linear.weight", {kEmbeddingDim, kHidden});
  auto b = take("linear.bias", {kEmbeddingDim});
  if (!w || !b) return std::unexpected(loadError(path, "projection missing or misshapen"));
  if (auto problem = nn::Lstm::check(layers); !problem.empty()) return std::unexpected(loadError(path, problem));
  return std::make_shared<VoiceEncoderEmbedder>(nn::Lstm(std::move(layers)), std::move(*w), std::move(*b));
}

// Starts lie 80 frames apart. For 32000 samples there are 201 frames, which gives starts 0 and 80;
// the second begins at sample 12800 and holds 19200 samples, exactly three quarters of its 25600,
// and stays. With 25600 samples it would hold 12800 and is dropped. There is always at least one
// start, even for no samples.
std::vector<std::size_t> VoiceEncoderEmbedder::partialStarts(std::size_t samples) {
  const std::size_t hop = nn::MelSpectrogram::hop;
  const std::size_t frames = (samples + 1 + hop - 1) / hop;
  std::vector<std::size_t> starts;
  // The sum is compared before subtracting because the values are unsigned: for a short utterance
  // the difference would wrap and give an enormous number of starts.
  const std::size_t last = frames + partialStep + 1 > static_cast<std::size_t>(partialFrames)
                               ? frames + partialStep + 1 - partialFrames
                               : 1;
  for (std::size_t s = 0; s < std::max<std::size_t>(1, last); s += partialStep) starts.push_back(s);
  // The last window is kept when at least three quarters of it hold the utterance.
  if (starts.size() > 1 && double(samples) - double(starts.back() * hop) < 0.75 * partialFrames * hop) starts.pop_back();
  return starts;
}

// Each utterance is trimmed, raised in level, padded and cut into partial windows; their
// embeddings are summed and the sum is scaled to unit length. Rows come back in the order of the
// input, and one non-finite sample anywhere refuses the whole call before any work.
std::expected<EmbeddingRows, WeSpeakerEmbedderError> VoiceEncoderEmbedder::embedUtterances(
    std::span<const std::vector<float>> utterances) const {
  for (std::size_t i = 0; i < utterances.size(); ++i)
    if (auto ok = checkFinite(utterances[i], "samples", i); !ok) return std::unexpected(ok.error());
  struct Partial {
    std::size_t utterance;
    std::vector<float> mel;  // partialFrames x melBands
  };
  EmbeddingRows out(utterances.size(), std::vector<float>(kEmbeddingDim, 0.0f));
  std::vector<std::vector<double>> sums(utterances.size(), std::vector<double>(kEmbeddingDim, 0.0));
  std::vector<Partial> pending;
  const std::size_t frameValues = static_cast<std::size_t>(partialFrames) * melBands;

  // Embeds the pending windows and adds each row to the sum of its utterance. An utterance whose
  // windows fall into two batches needs no special care, since its sum outlives both.
  auto run = [&] {
    const std::size_t batch = pending.size();
    if (batch == 0) return;
    // Frame t of window b starts at (t * batch + b) * melBands: in a batch of two, frame 1 of
    // window 0 starts at value 80.
    std::vector<float> x(frameValues * batch);  // time-major
    for (std::size_t b = 0; b < batch; ++b)
      for (int t = 0; t < partialFrames; ++t)
        std::copy_n(pending[b].mel.data() + t * melBands, melBands, x.data() + (t * batch + b) * melBands);
    const auto e = project(x, partialFrames, batch);
    for (std::size_t b = 0; b < batch; ++b) {
      const float* row = e.data() + b * kEmbeddingDim;
      auto& sum = sums[pending[b].utterance];
      for (int k = 0; k < kEmbeddingDim; ++k) sum[k] += row[k];
    }
    pending.clear();
  };

  for (std::size_t u = 0; u < utterances.size(); ++u) {
    // Digital silence at either end (a window filled up with zeros) is no part of the voice.
    const auto& whole = utterances[u];
    std::size_t first = 0, last = whole.size();
    while (first < last && whole[first] == 0.0f) ++first;
    while (last > first && whole[last - 1] == 0.0f) --last;
    std::vector<float> wav(whole.begin() + static_cast<std::ptrdiff_t>(first), whole.begin() + static_cast<std::ptrdiff_t>(last));
    if (wav.empty()) continue;  // no voice at all: its row stays zeros, like no one's
    double energy = 0;
    for (float v : wav) energy += double(v) * v;
    const double rms = wav.empty() ? 0.0 : std::sqrt(energy / double(wav.size()));
    if (rms > 0) {
      // An RMS of 0.01 lies at -40 dB, so the change is +10 dB and the samples are multiplied by
      // about 3.16. The level is measured after trimming and before padding, so zeros around the
      // speech do not make it seem quieter.
      const double change = targetDbfs - 20 * std::log10(rms);
      if (change > 0) {
        const float gain = static_cast<float>(std::pow(10.0, change / 20));
        for (float& v : wav) v *= gain;
      }
    }
    const auto starts = partialStarts(wav.size());
    // The last window must have all its frames in the mel, because the copies below read 160
    // frames from each start. An utterance of 4000 samples is filled up to 160 * 160 = 25600.
    const std::size_t need = (starts.back() + partialFrames) * nn::MelSpectrogram::hop;
    if (wav.size() < need) wav.resize(need, 0.0f);
    const auto mel = mel_.compute(wav);
    for (std::size_t s : starts) {
      pending.push_back({u, std::vector<float>(mel.begin() + static_cast<std::ptrdiff_t>(s * melBands),
                                               mel.begin() + static_cast<std::ptrdiff_t>(s * melBands + frameValues))});
      if (pending.size() == kMaxBatch) run();
    }
  }
  // Runs what is left after the last full batch; without it those windows would be missing from
  // the sums.
  run();
  for (std::size_t u = 0; u < utterances.size(); ++u) {
    double norm = 0;
    for (double v : sums[u]) norm += v * v;
    // Rows without any windows stay zeros. The sum need not be divided by the number of windows,
    // because scaling to unit length cancels that factor.
    if (!(norm > 1e-24)) continue;
    norm = std::sqrt(norm);
    for (int k = 0; k < kEmbeddingDim; ++k) out[u][k] = static_cast<float>(sums[u][k] / norm);
  }
  return out;
}

std::vector<float> VoiceEncoderEmbedder::project(std::span<const float> x, std::size_t steps, std::size_t batch) const {
  const auto h = lstm_.finalHidden(x, steps, batch);
  std::vector<float> e(batch * kEmbeddingDim);
  nn::matmul(h.data(), projection_.data(), e.data(), batch, kEmbeddingDim, kHidden, true);
  for (std::size_t b = 0; b < batch; ++b) {
    float* row = e.data() + b * kEmbeddingDim;
    double norm = 0;
    for (int k = 0; k < kEmbeddingDim; ++k) {
      // Negative values are clipped after the bias, so rows hold no negative value and the cosine
      // of two of them is never below zero.
      row[k] = std::max(0.0f, row[k] + projectionBias_[k]);
      norm += double(row[k]) * row[k];
    }
    // A row clipped to nothing stays zeros instead of being divided by zero.
    const double scale = norm > 1e-24 ? 1.0 / std::sqrt(norm) : 0.0;
    for (int k = 0; k < kEmbeddingDim; ++k) row[k] = static_cast<float>(row[k] * scale);
  }
  return e;
}

// Gives at least one, also for no samples, and a zero window or hop takes that way out before the
// division. For 201 frames, windows of 150 and a hop of 25 it gives 1 + 51 / 25 = 3; the frame
// left over at the end belongs to no window.
std::size_t VoiceEncoderEmbedder::windowCount(std::size_t samples, std::size_t windowFrames, std::size_t hopFrames) {
  const std::size_t frames = nn::MelSpectrogram::frames(samples);
  if (windowFrames == 0 || hopFrames == 0 || frames <= windowFrames) return 1;
  return 1 + (frames - windowFrames) / hopFrames;
}

std::expected<EmbeddingRows, WeSpeakerEmbedderError> VoiceEncoderEmbedder::embedWindows(std::span<const float> samples,
                                                                                        std::size_t windowFrames,
                                                                                        std::size_t hopFrames) const {
  auto rows = embedWindowsOfStretches(std::span(&samples, 1), windowFrames, hopFrames);
  if (!rows) return std::unexpected(rows.error());
  return std::move(rows->front());
}

std::expected<std::vector<EmbeddingRows>, WeSpeakerEmbedderError> VoiceEncoderEmbedder::embedWindowsOfStretches(
    std::span<const std::span<const float>> stretches, std::size_t windowFrames, std::size_t hopFrames) const {
  for (std::size_t i = 0; i < stretches.size(); ++i)
    if (auto ok = checkFinite(stretches[i], "samples", i); !ok) return std::unexpected(ok.error());
  const std::size_t hop = nn::MelSpectrogram::hop;
  const double target = std::pow(10.0, targetDbfs / 10.0);  // mean power
  std::vector<EmbeddingRows> out(stretches.size());
  // Windows of one length share a batch, in the order they come: x time-major, kWindowBatch wide.
  struct Batch {
    std::vector<float> x;
    std::vector<std::pair<std::size_t, std::size_t>> rows;  // (stretch, window) of each
  };
  // Stretches at least a window long all share one entry; a shorter one goes under its own number
  // of frames, as a batch needs one common length.
  std::map<std::size_t, Batch> batches;  // by the windows' length in frames
  auto run = [&](std::size_t steps, Batch& batch) {
    const std::size_t n = batch.rows.size();
    if (n == 0) return;
    // The buffer is laid out for 128 windows a frame, while project expects exactly n, so a partly
    // filled one is closed up first.
    if (n < kWindowBatch) {  // a last, smaller batch: its windows packed to the front
      std::vector<float> packed(steps * n * melBands);
      for (std::size_t t = 0; t < steps; ++t)
        std::copy_n(batch.x.data() + t * kWindowBatch * melBands, n * melBands, packed.data() + t * n * melBands);
      batch.x = std::move(packed);
    }
    const auto e = project(batch.x, steps, n);
    for (std::size_t b = 0; b < n; ++b)
      std::copy_n(e.data() + b * kEmbeddingDim, kEmbeddingDim, out[batch.rows[b].first][batch.rows[b].second].begin());
    batch.rows.clear();
  };
  for (std::size_t s = 0; s < stretches.size(); ++s) {
    const auto samples = stretches[s];
    const std::size_t frames = nn::MelSpectrogram::frames(samples.size());
    const std::size_t count = windowCount(samples.size(), windowFrames, hopFrames);
    // Never more than the frames there are, so the loops below stay inside energy and mel for a
    // short stretch.
    const std::size_t steps = std::max<std::size_t>(1, std::min(windowFrames, frames));
    const auto mel = mel_.compute(samples);
    // The energy each mel frame stands for (the samples nearest its centre), for the level of a window.
    std::vector<double> energy(frames, 0.0);
    for (std::size_t f = 0; f < frames; ++f) {
      // With a hop of 160, frame 0 takes samples 0 to 79 and frame 1 samples 80 to 239, so no
      // sample is counted twice.
      const std::size_t from = f * hop >= hop / 2 ? f * hop - hop / 2 : 0;
      const std::size_t to = std::min(samples.size(), f * hop + hop / 2);
      for (std::size_t i = from; i < to; ++i) energy[f] += double(samples[i]) * samples[i];
    }
    // Every window has its row of zeros from the start; silent windows are skipped below and
    // simply keep it.
    out[s].assign(count, std::vector<float>(kEmbeddingDim, 0.0f));
    for (std::size_t w = 0; w < count; ++w) {
      const std::size_t first = w * hopFrames;
      double e = 0;
      for (std::size_t f = first; f < first + steps; ++f) e += energy[f];
      // Counts only samples that exist, so the frames reaching past the end do not lower the mean
      // power of the last window.
      const std::size_t spanned = std::min(samples.size(), (first + steps) * hop) - std::min(samples.size(), first * hop);
      if (!(e > 0) || spanned == 0) continue;  // digital silence: no voice
      // A mean power of 0.00001 against the target 0.001 gives a gain of 100, the same as
      // multiplying the samples by ten. Applying it to the mel lets overlapping windows have
      // different levels from one mel computation.
      const auto gain = static_cast<float>(std::max(1.0, target / (e / double(spanned))));  // on power, so squared
      auto& batch = batches[steps];
      // Also restores the full width after a run, since run may have replaced the buffer with a
      // packed one.
      if (batch.rows.empty()) batch.x.assign(steps * kWindowBatch * melBands, 0.0f);
      const std::size_t b = batch.rows.size();
      for (std::size_t t = 0; t < steps; ++t)
        for (int m = 0; m < melBands; ++m)
          batch.x[(t * kWindowBatch + b) * melBands + m] = mel[(first + t) * melBands + m] * gain;
      batch.rows.emplace_back(s, w);
      if (batch.rows.size() == kWindowBatch) run(steps, batch);
    }
  }
  // Each length may still hold an unfilled batch, and its rows would otherwise remain zeros.
  for (auto& [steps, batch] : batches) run(steps, batch);
  return out;
}

// Accepts one to eight utterances; an empty list is refused with the same error as too many.
std::expected<EmbeddingRows, WeSpeakerEmbedderError> VoiceEncoderEmbedder::embedBatch(
    std::span<const std::vector<float>> samplesList) {
  if (samplesList.empty() || samplesList.size() > static_cast<std::size_t>(cliBatchSize))
    return std::unexpected(WeSpeakerEmbedderError::batchSizeExceeded(cliBatchSize, static_cast<int>(samplesList.size())));
  return embedUtterances(samplesList);
}

}  // namespace AudioPipeline
