// Power mel spectrogram of 16 kHz samples as the published voice encoders were trained on it:
// 400-sample periodic Hann frames every 160 samples, centred on the signal (200 zeros before and
// after), power of the 400-point DFT, Slaney-scale triangular filters with area normalisation.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace nn {

class MelSpectrogram {
 public:
  static constexpr std::size_t frameLength = 400, hop = 160, bins = frameLength / 2 + 1;
  explicit MelSpectrogram(std::size_t bands, float sampleRate = 16000.0f);

  std::size_t bands() const { return bands_; }
  // 1 + samples / 160 frames (0 samples still make one frame); frames x bands() values, row-major.
  std::vector<float> compute(std::span<const float> samples) const;
  static std::size_t frames(std::size_t samples) { return 1 + samples / hop; }

  const std::vector<float>& filters() const { return filters_; }  // bins x bands, row-major

 private:
  std::size_t bands_;
  std::vector<float> basis_;    // frameLength x 2·bins: the window times cos | -sin
  std::vector<float> filters_;
};

}  // namespace nn
