#include "nn/lstm.h"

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
    const auto H = static_cast<std::int64_t>(L.hidden), G = 4 * H, I = static_cast<std::int64_t>(L.inputs);
    ihPacked_.push_back(simd::pack(I, G, L.weightIh.data(), I, true));
    hhPacked_.push_back(simd::pack(H, G, L.weightHh.data(), H, true));
  }
}

std::vector<float> Lstm::finalHidden(std::span<const float> x, std::size_t steps, std::size_t batch) const {
  if (layers_.empty() || steps == 0 || batch == 0) return std::vector<float>(batch * hidden(), 0.0f);
  // Step by step through every layer, the layers' states side by side: what one step of a layer
  // gives is the next layer's input at that step, so nothing larger than one step's gates is kept
  // and the working memory stays in the caches however long the sequences.
  const std::size_t layers = layers_.size();
  std::vector<std::vector<float>> h(layers), c(layers);
  for (std::size_t l = 0; l < layers; ++l) {
    h[l].assign(batch * layers_[l].hidden, 0.0f);
    c[l].assign(batch * layers_[l].hidden, 0.0f);
  }
  std::vector<float> gates;
  for (std::size_t t = 0; t < steps; ++t) {
    const float* in = x.data() + t * batch * inputs();
    for (std::size_t l = 0; l < layers; ++l) {
      const auto& L = layers_[l];
      const std::size_t H = L.hidden, G = 4 * H;
      gates.resize(batch * G);
      float* g = gates.data();
      simd::gemm(static_cast<std::int64_t>(batch), in, static_cast<std::int64_t>(L.inputs), ihPacked_[l], g,
                 static_cast<std::int64_t>(G));
      if (t > 0)
        simd::gemm(static_cast<std::int64_t>(batch), h[l].data(), static_cast<std::int64_t>(H), hhPacked_[l], g,
                   static_cast<std::int64_t>(G), true);
      for (std::size_t b = 0; b < batch; ++b) {
        float* gb = g + b * G;
        float* hb = h[l].data() + b * H;
        float* cb = c[l].data() + b * H;
        for (std::size_t j = 0; j < G; ++j) gb[j] += L.bias[j];
        sigmoid(gb, 2 * H);          // input and forget gates
        tanh_(gb + 2 * H, H);        // the candidate
        sigmoid(gb + 3 * H, H);      // output gate
        for (std::size_t j = 0; j < H; ++j) cb[j] = gb[H + j] * cb[j] + gb[j] * gb[2 * H + j];
        for (std::size_t j = 0; j < H; ++j) hb[j] = cb[j];
        tanh_(hb, H);
        for (std::size_t j = 0; j < H; ++j) hb[j] *= gb[3 * H + j];
      }
      in = h[l].data();
    }
  }
  return h.back();
}

}  // namespace nn
