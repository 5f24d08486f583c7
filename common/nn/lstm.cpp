#include "nn/lstm.h"

#include <algorithm>
#include <stdexcept>

#include <fmt/format.h>

#include "nn/vector_math.h"

namespace nn {
namespace {

// The gates' sigmoid and tanh over contiguous values (vector_math.h): the same bits on every
// processor, bounded at every magnitude.
void sigmoid(float* v, std::size_t n) { sigmoidOf(v, v, static_cast<std::int64_t>(n)); }
void tanh_(float* v, std::size_t n) { tanhOf(v, v, static_cast<std::int64_t>(n)); }

}  // namespace

std::string Lstm::check(const std::vector<LstmLayer>& layers) {
  if (layers.empty()) return "no layers";
  for (std::size_t l = 0; l < layers.size(); ++l) {
    const auto& L = layers[l];
    if (L.inputs == 0 || L.hidden == 0) return fmt::format("layer {} has no size", l);
    if (l > 0 && L.inputs != layers[l - 1].hidden) return fmt::format("layer {} takes {} values, layer {} gives {}", l, L.inputs, l - 1, layers[l - 1].hidden);
    if (L.weightIh.size() != 4 * L.hidden * L.inputs || L.weightHh.size() != 4 * L.hidden * L.hidden ||
        L.bias.size() != 4 * L.hidden)
      return fmt::format("layer {} has weights of the wrong size", l);
  }
  return {};
}

Lstm::Lstm(std::vector<LstmLayer> layers) : layers_(std::move(layers)) {
  if (auto problem = check(layers_); !problem.empty()) throw std::invalid_argument("LSTM: " + problem);
  for (const auto& L : layers_) {
    const std::size_t I = L.inputs, H = L.hidden, K = I + H, groups = (H + kUnits - 1) / kUnits;
    const std::size_t columns = groups * 4 * kUnits;
    // Column c of the product: group c / (4·kUnits), unit c % kUnits of the group, and of its gates
    // the input, forget and output gate and the candidate, in that order, so that the three
    // sigmoids of a few sequences lie side by side; its weights are the gate's row of
    // [input weights | recurrent weights].
    constexpr std::size_t kGateOf[4] = {0, 1, 3, 2};
    std::vector<float> rows(columns * K, 0.0f);  // one row of K weights per column
    std::vector<float> bias(columns, 0.0f);
    for (std::size_t c = 0; c < columns; ++c) {
      const std::size_t unit = (c / (4 * kUnits)) * kUnits + c % kUnits, gate = kGateOf[(c / kUnits) % 4];
      if (unit >= H) continue;
      const std::size_t j = gate * H + unit;
      std::copy_n(L.weightIh.data() + j * I, I, rows.data() + c * K);
      std::copy_n(L.weightHh.data() + j * H, H, rows.data() + c * K + I);
      bias[c] = L.bias[j];
    }
    packed_.push_back(simd::pack(static_cast<std::int64_t>(K), static_cast<std::int64_t>(columns), rows.data(),
                                 static_cast<std::int64_t>(K), true));
    bias_.push_back(std::move(bias));
  }
}

std::vector<float> Lstm::finalHidden(std::span<const float> x, std::size_t steps, std::size_t batch) const {
  if (layers_.empty() || steps == 0 || batch == 0) return std::vector<float>(batch * hidden(), 0.0f);
  // Step by step through every layer, the layers' states side by side: what one step of a layer
  // gives is the next layer's input at that step, so nothing larger than one step's states is
  // kept. Each layer's step is one product, [input | previous hidden] of every sequence times the
  // layer's packed weights, each element summed over the inputs and then the hidden values in
  // order (the hidden state is zero at the first step, and adding its zero products changes no
  // sum), the bias added after; the gates of kTile sequences and one group of units are finished
  // as soon as they are summed (kTile rows share each weight the first-level cache holds).
  // Sequences are taken kRows at a time, which keeps one step's states in the second-level cache;
  // a sequence's result does not depend on which others share it.
  constexpr std::size_t kRows = 64, kTile = 24, kSig = 3 * kUnits;
  const std::size_t layers = layers_.size(), I0 = inputs();
  std::vector<float> result(batch * hidden());
  // Per layer: two rows of [input | hidden] per sequence, this step's and the next's; the cells.
  std::vector<std::size_t> width(layers);
  for (std::size_t l = 0; l < layers; ++l) width[l] = layers_[l].inputs + layers_[l].hidden;
  std::vector<std::vector<float>> state[2], cell(layers);
  for (auto& s : state) s.resize(layers);
  // One tile's gates: the sigmoid gates (i, f, o) of each sequence, then the candidates, then the
  // new cells to be squashed.
  float sig[kTile * kSig], cand[kTile * kUnits], squashed[kTile * kUnits];
  for (std::size_t b0 = 0; b0 < batch; b0 += kRows) {
    const std::size_t rows = std::min(kRows, batch - b0);
    for (std::size_t l = 0; l < layers; ++l) {
      state[0][l].assign(rows * width[l], 0.0f);
      state[1][l].assign(rows * width[l], 0.0f);
      cell[l].assign(rows * layers_[l].hidden, 0.0f);
    }
    for (std::size_t t = 0; t < steps; ++t) {
      const std::size_t now = t % 2, next = 1 - now;
      for (std::size_t r = 0; r < rows; ++r)
        std::copy_n(x.data() + (t * batch + b0 + r) * I0, I0, state[now][0].data() + r * width[0]);
      for (std::size_t l = 0; l < layers; ++l) {
        const std::size_t I = layers_[l].inputs, H = layers_[l].hidden, K = width[l];
        const float* in = state[now][l].data();
        float* own = state[next][l].data() + I;  // this step's hidden state, the next step's input
        float* up = l + 1 < layers ? state[now][l + 1].data() : nullptr;  // the next layer's input
        const std::size_t upWidth = l + 1 < layers ? width[l + 1] : 0;
        for (std::size_t g = 0; g * kUnits < H; ++g) {
          const std::size_t units = std::min(kUnits, H - g * kUnits), first = g * kUnits;
          const float* bias = bias_[l].data() + 4 * first;
          for (std::size_t r0 = 0; r0 < rows; r0 += kTile) {
            const std::size_t tile = std::min(kTile, rows - r0);
            const auto m = static_cast<std::int64_t>(tile), lda = static_cast<std::int64_t>(K);
            const auto panel = static_cast<std::int64_t>(4 * g);
            simd::gemmPanels(m, in + r0 * K, lda, packed_[l], panel, 3, sig, static_cast<std::int64_t>(kSig));
            simd::gemmPanels(m, in + r0 * K, lda, packed_[l], panel + 3, 1, cand, static_cast<std::int64_t>(kUnits));
            for (std::size_t r = 0; r < tile; ++r) {
              for (std::size_t j = 0; j < kSig; ++j) sig[r * kSig + j] += bias[j];
              for (std::size_t j = 0; j < kUnits; ++j) cand[r * kUnits + j] += bias[kSig + j];
            }
            sigmoid(sig, tile * kSig);
            tanh_(cand, tile * kUnits);
            for (std::size_t r = 0; r < tile; ++r) {
              const float *gi = sig + r * kSig, *gf = gi + kUnits, *gg = cand + r * kUnits;
              float* c = cell[l].data() + (r0 + r) * H + first;
              float* q = squashed + r * kUnits;
              for (std::size_t u = 0; u < units; ++u) q[u] = c[u] = gf[u] * c[u] + gi[u] * gg[u];
              for (std::size_t u = units; u < kUnits; ++u) q[u] = 0.0f;
            }
            tanh_(squashed, tile * kUnits);
            for (std::size_t r = 0; r < tile; ++r) {
              const float *go = sig + r * kSig + 2 * kUnits, *q = squashed + r * kUnits;
              float* h = own + (r0 + r) * K + first;
              float* u1 = up ? up + (r0 + r) * upWidth + first : nullptr;
              for (std::size_t u = 0; u < units; ++u) {
                const float v = q[u] * go[u];
                h[u] = v;
                if (u1) u1[u] = v;
              }
            }
          }
        }
      }
    }
    // The last layer's hidden state after the last step: in the rows the next step would read.
    const std::size_t L = layers - 1, H = layers_[L].hidden;
    for (std::size_t r = 0; r < rows; ++r)
      std::copy_n(state[steps % 2][L].data() + r * width[L] + layers_[L].inputs, H, result.data() + (b0 + r) * H);
  }
  return result;
}

}  // namespace nn
