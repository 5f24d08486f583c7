// A stack of LSTM layers (the gate order i, f, g, o of the usual published checkpoints), run over
// a batch of sequences of one length, giving the last layer's final hidden state of each.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "simd/gemm.h"

namespace nn {

struct LstmLayer {
  std::size_t inputs = 0, hidden = 0;
  std::vector<float> weightIh;  // 4·hidden x inputs, row-major
  std::vector<float> weightHh;  // 4·hidden x hidden
  std::vector<float> bias;      // 4·hidden: the input and the hidden bias, summed
};

class Lstm {
 public:
  // Each layer's inputs must be the previous layer's hidden size; empty text when they are.
  static std::string check(const std::vector<LstmLayer>& layers);
  // Layers that check() refuses throw std::invalid_argument with its text: check them first.
  explicit Lstm(std::vector<LstmLayer> layers);

  std::size_t inputs() const { return layers_.empty() ? 0 : layers_.front().inputs; }
  std::size_t hidden() const { return layers_.empty() ? 0 : layers_.back().hidden; }

  // `x` holds `batch` sequences of `steps` frames of inputs() values, time-major
  // (x[(t·batch + b)·inputs + i]); the result holds batch x hidden() values. Deterministic.
  std::vector<float> finalHidden(std::span<const float> x, std::size_t steps, std::size_t batch) const;

 private:
  std::vector<LstmLayer> layers_;
  // Each layer's weights laid out once for the products: the recurrent product runs at every step,
  // and a product that lays out its megabyte of weights again each time spends a tenth of the
  // layer's time copying them.
  std::vector<simd::PackedMatrix> ihPacked_, hhPacked_;
};

}  // namespace nn
