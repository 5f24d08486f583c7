#include "nn/lstm.h"

#include <fmt/format.h>

#include "nn/gemm.h"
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
  for (const auto& L : layers_) {
    const std::size_t H = L.hidden, G = 4 * H;
    std::vector<float> t(L.weightHh.size());
    if (t.size() == G * H)
      for (std::size_t r = 0; r < G; ++r)
        for (std::size_t k = 0; k < H; ++k) t[k * G + r] = L.weightHh[r * H + k];
    hhTransposed_.push_back(std::move(t));
  }
}

std::vector<float> Lstm::finalHidden(std::span<const float> x, std::size_t steps, std::size_t batch) const {
  if (layers_.empty() || steps == 0 || batch == 0) return std::vector<float>(batch * hidden(), 0.0f);
  std::vector<float> in(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(steps * batch * inputs()));
  std::vector<float> h, c, gates, out;
  for (std::size_t l = 0; l < layers_.size(); ++l) {
    const auto& L = layers_[l];
    const std::size_t H = L.hidden, G = 4 * H;
    const bool last = l + 1 == layers_.size();
    // Every step's input part at once: one large product.
    gates.assign(steps * batch * G, 0.0f);
    matmul(in.data(), L.weightIh.data(), gates.data(), steps * batch, G, L.inputs, true);
    h.assign(batch * H, 0.0f);
    c.assign(batch * H, 0.0f);
    if (!last) out.assign(steps * batch * H, 0.0f);
    for (std::size_t t = 0; t < steps; ++t) {
      float* g = gates.data() + t * batch * G;
      if (t > 0) matmul(h.data(), hhTransposed_[l].data(), g, batch, G, H, false, true);
      for (std::size_t b = 0; b < batch; ++b) {
        float* gb = g + b * G;
        float* hb = h.data() + b * H;
        float* cb = c.data() + b * H;
        for (std::size_t j = 0; j < G; ++j) gb[j] += L.bias[j];
        sigmoid(gb, 2 * H);          // input and forget gates
        tanh_(gb + 2 * H, H);        // the candidate
        sigmoid(gb + 3 * H, H);      // output gate
        for (std::size_t j = 0; j < H; ++j) cb[j] = gb[H + j] * cb[j] + gb[j] * gb[2 * H + j];
        for (std::size_t j = 0; j < H; ++j) hb[j] = cb[j];
        tanh_(hb, H);
        for (std::size_t j = 0; j < H; ++j) hb[j] *= gb[3 * H + j];
      }
      if (!last) std::copy(h.begin(), h.end(), out.begin() + static_cast<std::ptrdiff_t>(t * batch * H));
    }
    if (!last) in.swap(out);
  }
  return h;
}

}  // namespace nn
