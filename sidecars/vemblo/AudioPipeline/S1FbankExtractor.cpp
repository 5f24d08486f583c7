/*
 * Turns a run of samples into mean-normalised log-mel features in two independent ways. Each
 * constructor builds its window, filterbank and non-zero spans once; compute() then takes the
 * frames through windowing, a power spectrum, the mel sums and a logarithm, and finally subtracts
 * each bin's mean over the frames. The Kaldi path works in float with a 512-point kiss_fftr, the
 * ECAPA path in double with a 400-point DFT done as matrix products in tileProduct(). The mean,
 * and the ECAPA level floor, depend on the whole input, so features of a chunk can differ from
 * those of the same samples inside a longer input.
 */
#include "S1FbankExtractor.h"

#include <kiss_fftr.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <numbers>

namespace AudioPipeline {
namespace {

// unique_ptr calls its deleter only for a non-null pointer, so a failed allocation does not reach
// kiss_fftr_free.
struct KissFree {
  void operator()(kiss_fftr_cfg cfg) const { kiss_fftr_free(cfg); }
};
using KissFftr = std::unique_ptr<std::remove_pointer_t<kiss_fftr_cfg>, KissFree>;

// Two doubles, one SSE2 register: the ECAPA product's tiles are written with these so the compiler
// keeps the 4 x 4 accumulator tile in registers.
typedef double V2 __attribute__((vector_size(16)));

// kiss_fftr keeps scratch space inside its setup, so a setup is made per compute() call rather
// than shared between threads; it is a few kilobytes, made once per call, not per frame.
KissFftr makeFft(int n, unsigned log2N) {
  // The 0 selects the forward transform, and the two null arguments make kiss_fftr allocate the
  // memory itself.
  KissFftr cfg(kiss_fftr_alloc(n, 0, nullptr, nullptr));
  // Callers use the result without testing it, so a failed setup ends the process here.
  if (!cfg) {
    std::fprintf(stderr, "KaldiFbankExtractor: kiss_fftr_alloc failed for log2N=%u\n", log2N);
    std::abort();
  }
  return cfg;
}

// Finds for each filter the range from its first non-zero weight to one past its last; zeros in
// between stay inside the range. Weights 0, 0.5, 0.14, 0 give {1, 3}. A filter with no weight at
// all gives {0, 0}, so a loop over its span does nothing and its sum stays 0.
template <class T>
std::vector<std::pair<int, int>> nonZeroSpans(const std::vector<T>& m, int rows, int cols, bool byRow) {
  // byRow: spans along each row; otherwise spans along each column of a rows x cols matrix.
  int count = byRow ? rows : cols, len = byRow ? cols : rows;
  std::vector<std::pair<int, int>> spans(count, {0, 0});
  for (int r = 0; r < count; ++r) {
    // With first at len and last at 0, first < last becomes true only once a non-zero weight has
    // been seen.
    int first = len, last = 0;
    for (int c = 0; c < len; ++c) {
      T w = byRow ? m[r * cols + c] : m[c * cols + r];
      if (w != T(0)) {
        first = std::min(first, c);
        last = c + 1;
      }
    }
    spans[r] = first < last ? std::pair{first, last} : std::pair{0, 0};
  }
  return spans;
}

}  // namespace

// C[rows x kBinsPadded] = X[rows x depth] * B[depth x kBinsPadded], rows a multiple of 4. Register
// tiles of 4 rows x 4 columns; each output sums its terms in ascending order of the depth index.
void EcapaFbankExtractor::tileProduct(const double* X, int rows, int depth, const double* B, double* C) {
  // 204 is 51 tiles of 4 columns, so the column loop ends exactly at the row's end. There is no
  // remainder loop for rows either: a count that is not a multiple of 4 would read and write past
  // the last row.
  constexpr int width = kBinsPadded;
  for (int t0 = 0; t0 < rows; t0 += 4) {
    const double* x0 = X + static_cast<std::size_t>(t0) * depth;
    const double* x1 = x0 + depth;
    const double* x2 = x1 + depth;
    const double* x3 = x2 + depth;
    for (int k0 = 0; k0 < width; k0 += 4) {
      // The first digit is the row within the tile and the second the pair of columns: a21 holds
      // row 2, columns 2 and 3.
      V2 a00{}, a01{}, a10{}, a11{}, a20{}, a21{}, a30{}, a31{};
      const double* b = B + k0;
      for (int s = 0; s < depth; ++s, b += width) {
        V2 b0, b1;
        // memcpy loads the pair without requiring B to be aligned to 16 bytes.
        __builtin_memcpy(&b0, b, sizeof b0);
        __builtin_memcpy(&b1, b + 2, sizeof b1);
        const V2 v0{x0[s], x0[s]}, v1{x1[s], x1[s]}, v2{x2[s], x2[s]}, v3{x3[s], x3[s]};
        a00 += v0 * b0, a01 += v0 * b1;
        a10 += v1 * b0, a11 += v1 * b1;
        a20 += v2 * b0, a21 += v2 * b1;
        a30 += v3 * b0, a31 += v3 * b1;
      }
      // The sums replace what C held, so a caller can reuse the buffer for the next block without
      // clearing it.
      double* out = C + static_cast<std::size_t>(t0) * width + k0;
      __builtin_memcpy(out, &a00, sizeof a00), __builtin_memcpy(out + 2, &a01, sizeof a01);
      __builtin_memcpy(out + width, &a10, sizeof a10), __builtin_memcpy(out + width + 2, &a11, sizeof a11);
      __builtin_memcpy(out + 2 * width, &a20, sizeof a20), __builtin_memcpy(out + 2 * width + 2, &a21, sizeof a21);
      __builtin_memcpy(out + 3 * width, &a30, sizeof a30), __builtin_memcpy(out + 3 * width + 2, &a31, sizeof a31);
    }
  }
}

KaldiFbankExtractor::KaldiFbankExtractor()
    : window_(400), melFilterbank_(buildMelFilterbank(numMelBins, 257, sampleRate, lowFreq, highFreq)) {
  // Dividing by 399 makes the window symmetric: both end samples, 0 and 399, get 0.54 - 0.46 =
  // 0.08.
  for (int i = 0; i < samplesPerFrame; ++i)
    window_[i] = static_cast<float>(0.54 - 0.46 * std::cos(2.0 * std::numbers::pi * i / 399.0));
  filterSpan_ = nonZeroSpans(melFilterbank_, numMelBins, fftBins, true);
  makeFft(fftN, log2N);  // fail at construction, as the platform setup would, not mid-run
}

// Spaces the filter edges evenly in mel, then draws each triangle with slopes that are straight in
// Hz. Filter 0 runs from 20 Hz over about 42.5 to about 65.7 Hz; with bins 31.25 Hz apart it
// weighs bin 1 by about 0.5 and bin 2 by about 0.14, and bin 0 gets nothing.
std::vector<float> KaldiFbankExtractor::buildMelFilterbank(int numMelBins, int fftBins, float sampleRate,
                                                           float lowFreq, float highFreq) {
  auto mel = [](float f) { return 1127.0f * std::log(1.0f + f / 700.0f); };
  float melLow = mel(lowFreq), melHigh = mel(highFreq);
  // 80 filters need 82 edge points, because filter j uses points j, j + 1 and j + 2 and so
  // overlaps its neighbours.
  std::vector<float> hz(numMelBins + 2);
  for (int i = 0; i < numMelBins + 2; ++i) {
    float m = melLow + static_cast<float>(i) * (melHigh - melLow) / static_cast<float>(numMelBins + 1);
    hz[i] = 700.0f * (std::exp(m / 1127.0f) - 1.0f);
  }
  std::vector<float> fb(static_cast<std::size_t>(numMelBins) * fftBins, 0.0f);
  float binHz = sampleRate / (2.0f * static_cast<float>(fftBins - 1));
  for (int j = 0; j < numMelBins; ++j) {
    float lower = hz[j], centre = hz[j + 1], upper = hz[j + 2];
    for (int k = 0; k < fftBins; ++k) {
      float f = binHz * static_cast<float>(k);
      float w = 0.0f;
      if (f > lower && f <= centre) w = (f - lower) / (centre - lower);
      else if (f > centre && f < upper) w = (upper - f) / (upper - centre);
      fb[static_cast<std::size_t>(j) * fftBins + k] = w;
    }
  }
  return fb;
}

FbankResult KaldiFbankExtractor::compute(std::span<const float> samples) const {
  FbankResult out;
  const auto n = static_cast<long>(samples.size());
  // This test has to come before the frame count: for 300 samples the division truncates -100 /
  // 160 to 0, and the formula would give one frame that reads past the input.
  if (n < samplesPerFrame) return out;
  const int frames = static_cast<int>(1 + (n - samplesPerFrame) / samplesPerShift);
  out.numFrames = frames;
  out.features.resize(static_cast<std::size_t>(frames) * numMelBins);

  auto fft = makeFft(fftN, log2N);
  std::vector<float> buf(fftN);
  std::vector<kiss_fft_cpx> spectrum(fftBins);
  std::vector<float> power(fftBins);
  constexpr float logFloor = std::numeric_limits<float>::min();  // 1.1754944e-38

  for (int t = 0; t < frames; ++t) {
    const float* src = samples.data() + static_cast<std::size_t>(t) * samplesPerShift;
    float sum = 0.0f;
    for (int i = 0; i < samplesPerFrame; ++i) {
      // The scale brings -1...1 to the range of 16-bit samples. A constant gain only shifts the
      // logarithm, so the mean subtraction below cancels it except where logFloor takes effect.
      buf[i] = src[i] * waveformScale;
      sum += buf[i];
    }
    const float mean = sum / static_cast<float>(samplesPerFrame);
    // The mean goes first, because pre-emphasis and the window would otherwise spread a constant
    // offset over the low bins.
    for (int i = 0; i < samplesPerFrame; ++i) buf[i] -= mean;
    // From the back, so each step still sees the value before pre-emphasis.
    for (int i = samplesPerFrame - 1; i > 0; --i) buf[i] -= preemphasisCoeff * buf[i - 1];
    for (int i = 0; i < samplesPerFrame; ++i) buf[i] *= window_[i];
    // Zeros in samples 400 to 511 fill the frame up to the transform length, which gives the 16000
    // / 512 = 31.25 Hz bin spacing that the filterbank was built for.
    std::fill(buf.begin() + samplesPerFrame, buf.end(), 0.0f);

    kiss_fftr(fft.get(), buf.data(), spectrum.data());  // the true DFT, not a scaled packed form
    for (int k = 0; k < fftBins; ++k) power[k] = spectrum[k].r * spectrum[k].r + spectrum[k].i * spectrum[k].i;

    float* row = out.features.data() + static_cast<std::size_t>(t) * numMelBins;
    for (int j = 0; j < numMelBins; ++j) {
      const float* w = melFilterbank_.data() + static_cast<std::size_t>(j) * fftBins;
      float e = 0.0f;
      for (int k = filterSpan_[j].first; k < filterSpan_[j].second; ++k) e += w[k] * power[k];
      // The floor keeps silence finite at about -87.3; minus infinity would turn into NaN when the
      // column mean is subtracted.
      row[j] = std::log(std::max(e, logFloor));
    }
  }

  // Subtracts each mel bin's mean over time. At least one frame exists here, so the division is
  // defined; with exactly one frame, every feature becomes 0.
  std::vector<float> colSum(numMelBins, 0.0f);
  for (int t = 0; t < frames; ++t)
    for (int j = 0; j < numMelBins; ++j) colSum[j] += out.features[static_cast<std::size_t>(t) * numMelBins + j];
  for (int j = 0; j < numMelBins; ++j) colSum[j] /= static_cast<float>(frames);
  for (int t = 0; t < frames; ++t)
    for (int j = 0; j < numMelBins; ++j) out.features[static_cast<std::size_t>(t) * numMelBins + j] -= colSum[j];
  return out;
}

EcapaFbankExtractor::EcapaFbankExtractor()
    : window_(400),
      cosBasis_(400 * 201),
      negSinBasis_(400 * 201),
      melFilterbank_(buildMelFilterbank(numMelBins, 201, sampleRate, fMin, fMax)),
      cosHalf_(static_cast<std::size_t>(kEvenDepth) * kBinsPadded, 0.0),
      sinHalf_(static_cast<std::size_t>(kOddDepth) * kBinsPadded, 0.0) {
  // Dividing by 400 makes the window periodic, with its single peak of 1.0 at n = 200, unlike the
  // Kaldi window.
  for (int n = 0; n < winSamples; ++n) window_[n] = 0.54 - 0.46 * std::cos(2.0 * std::numbers::pi * n / 400.0);
  for (int n = 0; n < winSamples; ++n)
    for (int k = 0; k < nStft; ++k) {
      double angle = (2.0 * std::numbers::pi / 400.0) * static_cast<double>(n) * static_cast<double>(k);
      cosBasis_[n * nStft + k] = std::cos(angle);
      negSinBasis_[n * nStft + k] = -std::sin(angle);
      // The full tables stay available through the accessors, while compute() uses these halves.
      // Sine row n is stored at n - 1, since the sine is zero for n = 0 and n = 200 and those rows
      // are left out.
      if (n <= 200) cosHalf_[n * kBinsPadded + k] = cosBasis_[n * nStft + k];
      if (n >= 1 && n < 200) sinHalf_[(n - 1) * kBinsPadded + k] = negSinBasis_[n * nStft + k];
    }
  binSpan_ = nonZeroSpans(melFilterbank_, nStft, numMelBins, false);
}

// Builds triangles that are symmetric in Hz: the distance from the previous edge to the centre
// serves as half-width on both sides. Filter 0 has its centre and half-width at about 22.1 Hz, so
// bin 0 gets 0 and bin 1, at 40 Hz, gets about 0.19.
std::vector<double> EcapaFbankExtractor::buildMelFilterbank(int numMelBins, int nStft, double sampleRate,
                                                            double fMin, double fMax) {
  auto mel = [](double f) { return 2595.0 * std::log10(1.0 + f / 700.0); };
  double melLow = mel(fMin), melHigh = mel(fMax);
  std::vector<double> hz(numMelBins + 2);
  double step = (melHigh - melLow) / static_cast<double>(numMelBins + 1);
  for (int i = 0; i < numMelBins + 2; ++i) hz[i] = 700.0 * (std::pow(10.0, (melLow + i * step) / 2595.0) - 1.0);
  // Stored by DFT bin, the transpose of the Kaldi layout, which is why the constructor asks for
  // spans along columns.
  std::vector<double> fb(static_cast<std::size_t>(nStft) * numMelBins, 0.0);
  double binHz = sampleRate * 0.5 / static_cast<double>(nStft - 1);
  for (int j = 0; j < numMelBins; ++j) {
    double c = hz[j + 1], b = hz[j + 1] - hz[j];
    for (int k = 0; k < nStft; ++k) {
      double x = (binHz * k - c) / b;
      fb[static_cast<std::size_t>(k) * numMelBins + j] = std::max(0.0, std::min(1.0 - x, 1.0 + x));
    }
  }
  return fb;
}

FbankResult EcapaFbankExtractor::compute(std::span<const float> samples) const {
  const std::size_t n = samples.size();
  const int frames = static_cast<int>(n / hopSamples) + 1;
  // Sample i of the signal padded with 200 zeros at each end.
  auto padded = [&](long i) -> double {
    const long j = i - padSamples;
    return j >= 0 && static_cast<std::size_t>(j) < n ? static_cast<double>(samples[static_cast<std::size_t>(j)]) : 0.0;
  };

  // The frame's DFT through the two tables, folded by their symmetry: cos(2pi(400-n)k/400) equals
  // cos(2pi nk/400) and the sine changes sign, so re = sum of (x[n] + x[400-n]) cos and im = sum of
  // (x[n] - x[400-n]) (-sin), half the products of the plain form, still in double precision.
  // Frames go in blocks whose buffers stay in cache and are reused, rather than whole-input
  // matrices (fresh pages cost more than the arithmetic here).
  constexpr int kBlock = 32;
  const int half = winSamples / 2;  // 200
  std::vector<double> even(static_cast<std::size_t>(kBlock) * kEvenDepth), odd(static_cast<std::size_t>(kBlock) * kOddDepth);
  std::vector<double> re(static_cast<std::size_t>(kBlock) * kBinsPadded), im(re.size());
  std::vector<double> x(winSamples);
  std::vector<double> db(static_cast<std::size_t>(frames) * numMelBins);
  double maxDb = -std::numeric_limits<double>::infinity();
  for (int t0 = 0; t0 < frames; t0 += kBlock) {
    const int count = std::min(kBlock, frames - t0);
    std::fill(even.begin(), even.end(), 0.0);
    std::fill(odd.begin(), odd.end(), 0.0);
    for (int b = 0; b < count; ++b) {
      // With 200 samples of padding in front, frame t is centred on input sample 160 * t: frame 0
      // covers samples -200 to 199.
      const long start = static_cast<long>(t0 + b) * hopSamples;
      for (int s = 0; s < winSamples; ++s) x[s] = padded(start + s) * window_[s];
      double* e = even.data() + static_cast<std::size_t>(b) * kEvenDepth;
      double* o = odd.data() + static_cast<std::size_t>(b) * kOddDepth;
      // Samples 0 and 200 have no partner in the fold: the mirror of 0 would be 400, outside the
      // frame, and 200 mirrors itself. Adding them in the loop's way would count sample 200 twice.
      e[0] = x[0];
      e[half] = x[half];
      for (int s = 1; s < half; ++s) {
        e[s] = x[s] + x[winSamples - s];
        o[s - 1] = x[s] - x[winSamples - s];
      }
    }
    // tileProduct() needs whole groups of 4 rows, so 5 frames are computed as 8. The spare rows
    // were zeroed above, and their results are not read.
    const int rows = (count + 3) / 4 * 4;
    tileProduct(even.data(), rows, kEvenDepth, cosHalf_.data(), re.data());
    tileProduct(odd.data(), rows, kOddDepth, sinHalf_.data(), im.data());
    double power[kBinsPadded];
    for (int b = 0; b < count; ++b) {
      const double* r = re.data() + static_cast<std::size_t>(b) * kBinsPadded;
      const double* i = im.data() + static_cast<std::size_t>(b) * kBinsPadded;
      for (int k = 0; k < nStft; ++k) power[k] = r[k] * r[k] + i[k] * i[k];
      double* row = db.data() + static_cast<std::size_t>(t0 + b) * numMelBins;
      for (int j = 0; j < numMelBins; ++j) {
        double e = 0.0;
        for (int k = binSpan_[j].first; k < binSpan_[j].second; ++k)
          e += power[k] * melFilterbank_[static_cast<std::size_t>(k) * numMelBins + j];
        // amin limits the level to -100 dB, so silence has a finite logarithm.
        row[j] = dbMultiplier * std::log10(std::max(e, amin));
        maxDb = std::max(maxDb, row[j]);
      }
    }
  }
  // The floor lies 80 dB below the loudest value of the whole input, so it has to wait until the
  // last block is done. It also comes before the mean, which is taken over the clamped values.
  const double floorDb = maxDb - topDb;
  for (double& v : db) v = std::max(v, floorDb);
  std::vector<double> mean(numMelBins, 0.0);
  for (int t = 0; t < frames; ++t)
    for (int j = 0; j < numMelBins; ++j) mean[j] += db[static_cast<std::size_t>(t) * numMelBins + j];
  for (double& m : mean) m /= static_cast<double>(frames);

  FbankResult out;
  out.numFrames = frames;
  out.features.resize(db.size());
  for (int t = 0; t < frames; ++t)
    for (int j = 0; j < numMelBins; ++j) {
      std::size_t i = static_cast<std::size_t>(t) * numMelBins + j;
      // The subtraction is done in double and rounded to float once.
      out.features[i] = static_cast<float>(db[i] - mean[j]);
    }
  return out;
}

}  // namespace AudioPipeline
