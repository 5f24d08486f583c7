#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <stdexcept>

#include "nn/lstm.h"
#include "nn/mel.h"

namespace {

float sigmoid(float v) { return 1.0f / (1.0f + std::exp(-v)); }

// One input, one hidden unit, gates i f g o: the cell's arithmetic worked by hand.
nn::LstmLayer unitLayer() {
  return {1, 1, {0.5f, -0.25f, 1.0f, 0.75f}, {0.1f, 0.2f, -0.3f, 0.4f}, {0.05f, 0.1f, -0.1f, 0.2f}};
}

float unitStep(float x, float& h, float& c) {
  const float i = sigmoid(0.5f * x + 0.1f * h + 0.05f), f = sigmoid(-0.25f * x + 0.2f * h + 0.1f);
  const float g = std::tanh(1.0f * x - 0.3f * h - 0.1f), o = sigmoid(0.75f * x + 0.4f * h + 0.2f);
  c = f * c + i * g;
  h = o * std::tanh(c);
  return h;
}

TEST(Lstm, FollowsTheCellEquationsAndKeepsTheSequencesOfABatchApart) {
  const nn::Lstm lstm({unitLayer(), unitLayer()});
  ASSERT_EQ(nn::Lstm::check({unitLayer(), unitLayer()}), "");
  const std::vector<float> a{0.3f, -1.2f, 2.0f, 0.0f}, b{-0.7f, 0.4f, 0.9f, 1.5f};
  std::vector<float> x;  // time-major: a[t], b[t]
  for (std::size_t t = 0; t < a.size(); ++t) x.insert(x.end(), {a[t], b[t]});
  const auto h = lstm.finalHidden(x, a.size(), 2);
  ASSERT_EQ(h.size(), 2u);
  for (int s = 0; s < 2; ++s) {
    const auto& seq = s == 0 ? a : b;
    float h1 = 0, c1 = 0, h2 = 0, c2 = 0;
    for (float v : seq) unitStep(unitStep(v, h1, c1), h2, c2);
    EXPECT_NEAR(h[s], h2, 1e-6f) << "sequence " << s;
  }
  const auto alone = lstm.finalHidden(std::vector<float>(b), b.size(), 1);
  EXPECT_FLOAT_EQ(alone[0], h[1]);
}

TEST(Lstm, RefusesLayersThatDoNotFit) {
  auto wide = unitLayer();
  wide.inputs = 2;
  EXPECT_NE(nn::Lstm::check({unitLayer(), wide}), "");
  auto cut = unitLayer();
  cut.bias.pop_back();
  EXPECT_NE(nn::Lstm::check({cut}), "");
  EXPECT_NE(nn::Lstm::check({}), "");
  // Weights of the wrong size are never read.
  EXPECT_THROW(nn::Lstm({cut}), std::invalid_argument);
  EXPECT_THROW(nn::Lstm({unitLayer(), wide}), std::invalid_argument);
}

TEST(MelSpectrogram, FramesCentredAndAToneInItsBand) {
  const nn::MelSpectrogram mel(40);
  for (auto [samples, frames] : {std::pair<std::size_t, std::size_t>{0, 1}, {159, 1}, {160, 2}, {16000, 101}})
    EXPECT_EQ(mel.compute(std::vector<float>(samples, 0.1f)).size(), frames * 40) << samples;

  std::vector<float> tone(16000);
  for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = 0.5f * std::sin(2 * std::numbers::pi_v<float> * 1000.0f * i / 16000.0f);
  const auto m = mel.compute(tone);
  const float* mid = m.data() + 50 * 40;
  int best = 0;
  for (int j = 1; j < 40; ++j)
    if (mid[j] > mid[best]) best = j;
  // The filter whose triangle peaks nearest 1 kHz: the columns of the filter matrix say which.
  int peak = 0;
  float most = 0;
  const std::size_t bin = 1000 * 400 / 16000;  // DFT bin 25
  for (int j = 0; j < 40; ++j)
    if (mel.filters()[bin * 40 + j] > most) most = mel.filters()[bin * 40 + j], peak = j;
  EXPECT_EQ(best, peak);
  // A periodic-Hann frame of a tone of amplitude A on a DFT bin: power (A·N/4)² there and a
  // quarter of it in each neighbouring bin, nothing further out.
  const auto w = [&](std::size_t k) { return mel.filters()[k * 40 + best]; };
  const double expected = std::pow(0.5 * 400 / 4, 2) * (w(bin) + 0.25 * (w(bin - 1) + w(bin + 1)));
  EXPECT_NEAR(mid[best], expected, 1e-3 * expected);
  EXPECT_LT(mid[0], 1e-3f * mid[best]);
}

}  // namespace
