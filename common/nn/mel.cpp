/*
 * Turns samples into mel-band powers with two matrix products. The constructor works out a
 * windowed Fourier basis and the triangular filters once. compute() then cuts the samples into
 * overlapping frames, multiplies them by the basis to get a real and an imaginary half per frame,
 * squares and adds the halves, and multiplies the powers by the filters. compute() changes no
 * member, and no logarithm is taken.
 */
#include "nn/mel.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "nn/gemm.h"

namespace nn {
namespace {

// The Slaney mel scale: linear below 1 kHz, logarithmic above.
constexpr double kFsp = 200.0 / 3.0, kMinLogHz = 1000.0, kMinLogMel = kMinLogHz / kFsp;
const double kLogStep = std::log(6.4) / 27.0;

// The two branches meet at 1000 Hz: 1000 / (200 / 3) is mel 15, and the logarithm is 0 there.
double hz_to_mel(double f) { return f < kMinLogHz ? f / kFsp : kMinLogMel + std::log(f / kMinLogHz) / kLogStep; }
double mel_to_hz(double m) { return m >= kMinLogMel ? kMinLogHz * std::exp(kLogStep * (m - kMinLogMel)) : kFsp * m; }

}  // namespace

MelSpectrogram::MelSpectrogram(std::size_t bands, float sampleRate) : bands_(bands) {
  constexpr std::size_t N = frameLength;
  basis_.resize(N * 2 * bins);
  for (std::size_t n = 0; n < N; ++n) {
    const double w = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * double(n) / N);
    for (std::size_t k = 0; k < bins; ++k) {
      // Taking n·k modulo N keeps the angle within one turn, where it is most exact; cosine and
      // sine repeat after N steps anyway.
      const double a = 2 * std::numbers::pi * double((n * k) % N) / N;
      basis_[n * 2 * bins + k] = static_cast<float>(w * std::cos(a));
      basis_[n * 2 * bins + bins + k] = static_cast<float>(-w * std::sin(a));
    }
  }
  std::vector<double> mel(bands + 2);
  const double top = hz_to_mel(sampleRate / 2.0);
  // Band j rises from point j to j + 1 and falls to j + 2, hence two points more than bands.
  for (std::size_t i = 0; i < bands + 2; ++i) mel[i] = mel_to_hz(top * double(i) / double(bands + 1));
  filters_.assign(bins * bands, 0.0f);
  for (std::size_t j = 0; j < bands; ++j) {
    const double norm = 2.0 / (mel[j + 2] - mel[j]);
    for (std::size_t k = 0; k < bins; ++k) {
      const double f = sampleRate / 2.0 * double(k) / double(bins - 1);
      const double lower = (f - mel[j]) / (mel[j + 1] - mel[j]);
      const double upper = (mel[j + 2] - f) / (mel[j + 2] - mel[j + 1]);
      filters_[k * bands + j] = static_cast<float>(std::max(0.0, std::min(lower, upper)) * norm);
    }
  }
}

std::vector<float> MelSpectrogram::compute(std::span<const float> samples) const {
  const std::size_t n = samples.size(), count = frames(n), pad = frameLength / 2;
  std::vector<float> framed(count * frameLength, 0.0f);
  for (std::size_t t = 0; t < count; ++t)
    for (std::size_t i = 0; i < frameLength; ++i) {
      const std::size_t at = t * hop + i;  // in the padded signal
      // `at` is unsigned, so it must be tested before the subtraction. Frame 0 stays zero below i
      // = 200, where it reads sample 0.
      if (at >= pad && at - pad < n) framed[t * frameLength + i] = samples[at - pad];
    }
  std::vector<float> spectrum(count * 2 * bins);
  matmul(framed.data(), basis_.data(), spectrum.data(), count, 2 * bins, frameLength, false);
  std::vector<float> power(count * bins);
  for (std::size_t t = 0; t < count; ++t)
    for (std::size_t k = 0; k < bins; ++k) {
      const float re = spectrum[t * 2 * bins + k], im = spectrum[t * 2 * bins + bins + k];
      power[t * bins + k] = re * re + im * im;
    }
  std::vector<float> out(count * bands_);
  matmul(power.data(), filters_.data(), out.data(), count, bands_, bins, false);
  return out;
}

}  // namespace nn
