// The two 80-bin log-mel front ends of the speaker embedders: Kaldi-style features for the
// WeSpeaker ResNet model and decibel features for the ECAPA-TDNN model. Both take 16 kHz mono
// samples in -1...1 and return numFrames x 80 values, frame after frame. Both are immutable after
// construction and allocate their working buffers per call, so one instance serves many threads.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace AudioPipeline {

struct FbankResult {
  std::vector<float> features;  // numFrames * 80, value of frame t, bin m at t * 80 + m
  int numFrames = 0;
};

class KaldiFbankExtractor {
 public:
  static constexpr float sampleRate = 16000.0f;
  static constexpr int numMelBins = 80;
  static constexpr float frameLengthMs = 25.0f;
  static constexpr float frameShiftMs = 10.0f;
  static constexpr float lowFreq = 20.0f;
  static constexpr float highFreq = 8000.0f;
  static constexpr float preemphasisCoeff = 0.97f;
  static constexpr bool removeDCOffset = true;
  static constexpr bool usePower = true;
  static constexpr bool useLogFbank = true;
  static constexpr bool snipEdges = true;
  static constexpr float waveformScale = 32768.0f;

  KaldiFbankExtractor();

  // Fewer than 400 samples give no frames; otherwise 1 + (N - 400) / 160 frames.
  FbankResult compute(std::span<const float> samples) const;

  const std::vector<float>& window() const { return window_; }
  const std::vector<float>& melFilterbank() const { return melFilterbank_; }  // 80 x 257, by mel bin

  const int samplesPerFrame = 400;
  const int samplesPerShift = 160;
  const int fftN = 512;
  const int fftBins = 257;
  const unsigned log2N = 9;

 private:
  static std::vector<float> buildMelFilterbank(int numMelBins, int fftBins, float sampleRate, float lowFreq,
                                               float highFreq);
  std::vector<float> window_;
  std::vector<float> melFilterbank_;
  // The non-zero span [first, last) of each filter's row, so the mel product skips the zeros.
  std::vector<std::pair<int, int>> filterSpan_;
};

class EcapaFbankExtractor {
 public:
  static constexpr float sampleRate = 16000.0f;
  static constexpr int numMelBins = 80;
  static constexpr int nFFT = 400;
  static constexpr float winLengthMs = 25.0f;
  static constexpr float hopLengthMs = 10.0f;
  static constexpr double fMin = 0.0;
  static constexpr double fMax = 8000.0;
  static constexpr double amin = 1e-10;
  static constexpr double topDb = 80.0;
  static constexpr double dbMultiplier = 10.0;

  EcapaFbankExtractor();

  // Always N / 160 + 1 frames (0 samples give one frame).
  FbankResult compute(std::span<const float> samples) const;

  const std::vector<double>& window() const { return window_; }
  const std::vector<double>& cosBasis() const { return cosBasis_; }        // 400 x 201, by sample n
  const std::vector<double>& negSinBasis() const { return negSinBasis_; }  // 400 x 201, by sample n
  const std::vector<double>& melFilterbank() const { return melFilterbank_; }  // 201 x 80, by DFT bin

  const int winSamples = 400;
  const int hopSamples = 160;
  const int padSamples = 200;
  const int nStft = 201;

 private:
  static std::vector<double> buildMelFilterbank(int numMelBins, int nStft, double sampleRate, double fMin,
                                                double fMax);
  std::vector<double> window_;
  std::vector<double> cosBasis_;
  std::vector<double> negSinBasis_;
  std::vector<double> melFilterbank_;
  // The tables folded by their symmetry about n = 200: cos rows 0...200 and -sin rows 1...199,
  // each row padded with zero columns to a multiple of 4 bins.
  static constexpr int kEvenDepth = 201;
  static constexpr int kOddDepth = 199;
  static constexpr int kBinsPadded = 204;
  static void tileProduct(const double* X, int rows, int depth, const double* B, double* C);
  std::vector<double> cosHalf_;
  std::vector<double> sinHalf_;
  std::vector<std::pair<int, int>> binSpan_;  // per mel filter, the non-zero DFT bins [first, last)
};

}  // namespace AudioPipeline
