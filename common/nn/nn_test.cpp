#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numbers>
#include <random>
#include <stdexcept>

#include "nn/lstm.h"
#include "nn/mel.h"
#include "nn/vector_math.h"
#include "simd/simd.h"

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

// The layers as their equations say, one sequence and one gate at a time: each gate's sum from 0
// over the inputs, then over the previous hidden state, each product and sum rounded, the bias
// added last; the runtime's own sigmoid and tanh.
std::vector<float> referenceFinalHidden(const std::vector<nn::LstmLayer>& layers, const std::vector<float>& x,
                                        std::size_t steps, std::size_t batch) {
  std::vector<float> out;
  for (std::size_t b = 0; b < batch; ++b) {
    std::vector<std::vector<float>> h(layers.size()), c(layers.size());
    for (std::size_t l = 0; l < layers.size(); ++l) h[l].assign(layers[l].hidden, 0.0f), c[l].assign(layers[l].hidden, 0.0f);
    for (std::size_t t = 0; t < steps; ++t) {
      std::vector<float> in(x.begin() + static_cast<std::ptrdiff_t>((t * batch + b) * layers[0].inputs),
                            x.begin() + static_cast<std::ptrdiff_t>((t * batch + b + 1) * layers[0].inputs));
      for (std::size_t l = 0; l < layers.size(); ++l) {
        const auto& L = layers[l];
        const std::size_t H = L.hidden;
        std::vector<float> g(4 * H);
        for (std::size_t j = 0; j < 4 * H; ++j) {
          volatile float s = 0.0f;
          for (std::size_t i = 0; i < L.inputs; ++i) {
            volatile float p = in[i] * L.weightIh[j * L.inputs + i];
            s = s + p;
          }
          for (std::size_t i = 0; i < H; ++i) {
            volatile float p = h[l][i] * L.weightHh[j * H + i];
            s = s + p;
          }
          g[j] = s + L.bias[j];
        }
        nn::sigmoidOf(g.data(), g.data(), static_cast<std::int64_t>(2 * H));
        nn::tanhOf(g.data() + 2 * H, g.data() + 2 * H, static_cast<std::int64_t>(H));
        nn::sigmoidOf(g.data() + 3 * H, g.data() + 3 * H, static_cast<std::int64_t>(H));
        for (std::size_t u = 0; u < H; ++u) {
          volatile float kept = g[H + u] * c[l][u];
          volatile float added = g[u] * g[2 * H + u];
          c[l][u] = kept + added;
        }
        std::vector<float> squashed = c[l];
        nn::tanhOf(squashed.data(), squashed.data(), static_cast<std::int64_t>(H));
        for (std::size_t u = 0; u < H; ++u) h[l][u] = squashed[u] * g[3 * H + u];
        in = h[l];
      }
    }
    out.insert(out.end(), h.back().begin(), h.back().end());
  }
  return out;
}

TEST(Lstm, GivesTheBitsOfTheCellEquationsOnEveryPath) {
  struct Case {
    std::size_t inputs, hidden, layers, batch, steps;
  };
  // One sequence; sizes off the groups of units, the tiles of rows and the blocks of sequences;
  // the voice encoder's own shape for a few steps.
  const Case cases[] = {{1, 1, 1, 1, 1}, {3, 5, 2, 7, 4}, {17, 33, 2, 65, 3}, {5, 16, 1, 6, 2}, {40, 256, 3, 13, 3},
                        {8, 20, 3, 130, 2}};
  std::mt19937 rng(5);
  std::normal_distribution<float> normal(0.0f, 0.4f);
  for (const Case& t : cases) {
    SCOPED_TRACE(::testing::Message() << t.inputs << " in, " << t.hidden << " hidden, " << t.layers << " layers, batch "
                                      << t.batch << ", " << t.steps << " steps");
    std::vector<nn::LstmLayer> layers;
    for (std::size_t l = 0; l < t.layers; ++l) {
      nn::LstmLayer L{l == 0 ? t.inputs : t.hidden, t.hidden, {}, {}, {}};
      L.weightIh.resize(4 * L.hidden * L.inputs);
      L.weightHh.resize(4 * L.hidden * L.hidden);
      L.bias.resize(4 * L.hidden);
      for (auto* v : {&L.weightIh, &L.weightHh, &L.bias})
        for (float& w : *v) w = normal(rng);
      layers.push_back(std::move(L));
    }
    std::vector<float> x(t.steps * t.batch * t.inputs);
    for (float& v : x) v = 3 * normal(rng);
    const auto want = referenceFinalHidden(layers, x, t.steps, t.batch);
    const nn::Lstm lstm(layers);
    for (simd::Path p : {simd::Path::plain, simd::Path::avx2, simd::Path::avx512}) {
      const auto prev = simd::useForTesting(p);
      if (!prev) continue;
      SCOPED_TRACE(simd::name(p));
      const auto got = lstm.finalHidden(x, t.steps, t.batch);
      simd::useForTesting(*prev);
      ASSERT_EQ(got.size(), want.size());
      EXPECT_EQ(std::memcmp(got.data(), want.data(), got.size() * sizeof(float)), 0);
    }
  }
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
