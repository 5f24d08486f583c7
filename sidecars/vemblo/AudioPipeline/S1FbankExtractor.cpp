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

struct KissFree {
  void operator()(kiss_fftr_cfg cfg) const { kiss_fftr_free(cfg); }
};
using KissFftr = std::unique_ptr<std::remove_pointer_t<kiss_fftr_cfg>, KissFree>;

// kiss_fftr keeps scratch space inside its setup, so a setup is made per compute() call rather
// than shared between threads; it is a few kilobytes, made once per call, not per frame.
KissFftr makeFft(int n, unsigned log2N) {
  KissFftr cfg(kiss_fftr_alloc(n, 0, nullptr, nullptr));
  if (!cfg) {
    std::fprintf(stderr, "KaldiFbankExtractor: kiss_fftr_alloc failed for log2N=%u\n", log2N);
    std::abort();
  }
  return cfg;
}

template <class T>
std::vector<std::pair<int, int>> nonZeroSpans(const std::vector<T>& m, int rows, int cols, bool byRow) {
  // byRow: spans along each row; otherwise spans along each column of a rows x cols matrix.
  int count = byRow ? rows : cols, len = byRow ? cols : rows;
  std::vector<std::pair<int, int>> spans(count, {0, 0});
  for (int r = 0; r < count; ++r) {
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

KaldiFbankExtractor::KaldiFbankExtractor()
    : window_(400), melFilterbank_(buildMelFilterbank(numMelBins, 257, sampleRate, lowFreq, highFreq)) {
  for (int i = 0; i < samplesPerFrame; ++i)
    window_[i] = static_cast<float>(0.54 - 0.46 * std::cos(2.0 * std::numbers::pi * i / 399.0));
  filterSpan_ = nonZeroSpans(melFilterbank_, numMelBins, fftBins, true);
  makeFft(fftN, log2N);  // fail at construction, as the platform setup would, not mid-run
}

std::vector<float> KaldiFbankExtractor::buildMelFilterbank(int numMelBins, int fftBins, float sampleRate,
                                                           float lowFreq, float highFreq) {
  auto mel = [](float f) { return 1127.0f * std::log(1.0f + f / 700.0f); };
  float melLow = mel(lowFreq), melHigh = mel(highFreq);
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
      buf[i] = src[i] * waveformScale;
      sum += buf[i];
    }
    const float mean = sum / static_cast<float>(samplesPerFrame);
    for (int i = 0; i < samplesPerFrame; ++i) buf[i] -= mean;
    // From the back, so each step still sees the value before pre-emphasis.
    for (int i = samplesPerFrame - 1; i > 0; --i) buf[i] -= preemphasisCoeff * buf[i - 1];
    for (int i = 0; i < samplesPerFrame; ++i) buf[i] *= window_[i];
    std::fill(buf.begin() + samplesPerFrame, buf.end(), 0.0f);

    kiss_fftr(fft.get(), buf.data(), spectrum.data());  // the true DFT, not a scaled packed form
    for (int k = 0; k < fftBins; ++k) power[k] = spectrum[k].r * spectrum[k].r + spectrum[k].i * spectrum[k].i;

    float* row = out.features.data() + static_cast<std::size_t>(t) * numMelBins;
    for (int j = 0; j < numMelBins; ++j) {
      const float* w = melFilterbank_.data() + static_cast<std::size_t>(j) * fftBins;
      float e = 0.0f;
      for (int k = filterSpan_[j].first; k < filterSpan_[j].second; ++k) e += w[k] * power[k];
      row[j] = std::log(std::max(e, logFloor));
    }
  }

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
      interleavedBasis_(400 * 402) {
  for (int n = 0; n < winSamples; ++n) window_[n] = 0.54 - 0.46 * std::cos(2.0 * std::numbers::pi * n / 400.0);
  for (int n = 0; n < winSamples; ++n)
    for (int k = 0; k < nStft; ++k) {
      double angle = (2.0 * std::numbers::pi / 400.0) * static_cast<double>(n) * static_cast<double>(k);
      cosBasis_[n * nStft + k] = std::cos(angle);
      negSinBasis_[n * nStft + k] = -std::sin(angle);
      interleavedBasis_[n * 2 * nStft + 2 * k] = cosBasis_[n * nStft + k];
      interleavedBasis_[n * 2 * nStft + 2 * k + 1] = negSinBasis_[n * nStft + k];
    }
  binSpan_ = nonZeroSpans(melFilterbank_, nStft, numMelBins, false);
}

std::vector<double> EcapaFbankExtractor::buildMelFilterbank(int numMelBins, int nStft, double sampleRate,
                                                            double fMin, double fMax) {
  auto mel = [](double f) { return 2595.0 * std::log10(1.0 + f / 700.0); };
  double melLow = mel(fMin), melHigh = mel(fMax);
  std::vector<double> hz(numMelBins + 2);
  double step = (melHigh - melLow) / static_cast<double>(numMelBins + 1);
  for (int i = 0; i < numMelBins + 2; ++i) hz[i] = 700.0 * (std::pow(10.0, (melLow + i * step) / 2595.0) - 1.0);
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
  std::vector<double> padded(n + 2 * padSamples, 0.0);
  std::copy(samples.begin(), samples.end(), padded.begin() + padSamples);

  // power[t][k] = re^2 + im^2, with re/im the products of the windowed frame and the two tables.
  // Four frames at a time share each table row; the sum over n runs in ascending order, as the
  // plain matrix product does.
  const int width = 2 * nStft;
  std::vector<double> power(static_cast<std::size_t>(frames) * nStft);
  constexpr int kBlock = 4;
  std::vector<double> acc(kBlock * width);
  for (int t0 = 0; t0 < frames; t0 += kBlock) {
    const int count = std::min(kBlock, frames - t0);
    std::fill(acc.begin(), acc.end(), 0.0);
    for (int s = 0; s < winSamples; ++s) {
      const double* row = interleavedBasis_.data() + static_cast<std::size_t>(s) * width;
      for (int b = 0; b < count; ++b) {
        const double x = padded[static_cast<std::size_t>(t0 + b) * hopSamples + s] * window_[s];
        double* a = acc.data() + b * width;
        for (int k = 0; k < width; ++k) a[k] += x * row[k];
      }
    }
    for (int b = 0; b < count; ++b) {
      const double* a = acc.data() + b * width;
      double* p = power.data() + static_cast<std::size_t>(t0 + b) * nStft;
      for (int k = 0; k < nStft; ++k) p[k] = a[2 * k] * a[2 * k] + a[2 * k + 1] * a[2 * k + 1];
    }
  }

  std::vector<double> db(static_cast<std::size_t>(frames) * numMelBins);
  double maxDb = -std::numeric_limits<double>::infinity();
  for (int t = 0; t < frames; ++t) {
    const double* p = power.data() + static_cast<std::size_t>(t) * nStft;
    for (int j = 0; j < numMelBins; ++j) {
      double e = 0.0;
      for (int k = binSpan_[j].first; k < binSpan_[j].second; ++k)
        e += p[k] * melFilterbank_[static_cast<std::size_t>(k) * numMelBins + j];
      double v = dbMultiplier * std::log10(std::max(e, amin));
      db[static_cast<std::size_t>(t) * numMelBins + j] = v;
      maxDb = std::max(maxDb, v);
    }
  }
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
      out.features[i] = static_cast<float>(db[i] - mean[j]);
    }
  return out;
}

}  // namespace AudioPipeline
