// Cutting audio into pieces: the gate against the recording's own floor, voicing, loops, and the
// check that hears a piece again where a recognizer lost its speech.
#include "segments.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace rastik {
namespace {

constexpr std::size_t kRate = 16000;

// A voice stand-in: harmonics of 140 Hz falling off with their number, at `amplitude`.
void addVowel(std::vector<std::int16_t>& samples, std::size_t from, std::size_t to, double amplitude) {
  for (std::size_t i = from; i < to && i < samples.size(); ++i) {
    double v = 0;
    for (int h = 1; h <= 12; ++h) v += std::sin(2 * std::numbers::pi * 140.0 * h * static_cast<double>(i) / kRate) / h;
    samples[i] = static_cast<std::int16_t>(std::clamp(samples[i] + amplitude * v / 2.0, -32768.0, 32767.0));
  }
}

// Repeatable white noise of the given RMS, added to the samples.
void addNoise(std::vector<std::int16_t>& samples, double rms, std::uint32_t seed = 7) {
  for (auto& s : samples) {
    seed = seed * 1664525u + 1013904223u;
    const double u = (static_cast<double>(seed >> 8) / static_cast<double>(1u << 24)) * 2 - 1;  // uniform, RMS 1/sqrt(3)
    s = static_cast<std::int16_t>(std::clamp(s + u * rms * std::sqrt(3.0), -32768.0, 32767.0));
  }
}

std::vector<HeardWord> wordsHeard(std::initializer_list<const char*> words) {
  std::vector<HeardWord> out;
  for (const char* w : words) out.push_back({w, 0.9f});
  return out;
}

std::vector<std::string> texts(const std::vector<HeardWord>& words) {
  std::vector<std::string> out;
  for (const auto& w : words) out.push_back(w.text);
  return out;
}

// The gate found one stretch for each vowel (starting at `starts`, `length` long), each with the
// neural gate's hangover at both ends, within 50 ms.
void expectVowelsWithHangover(const std::vector<SampleRange>& ranges, const std::vector<std::size_t>& starts,
                              std::size_t length) {
  ASSERT_EQ(ranges.size(), starts.size());
  for (std::size_t k = 0; k < starts.size(); ++k) {
    EXPECT_NEAR(static_cast<double>(ranges[k].first), static_cast<double>(starts[k] - kNeuralGate.hangoverSamples),
                0.05 * kRate);
    EXPECT_NEAR(static_cast<double>(ranges[k].second),
                static_cast<double>(starts[k] + length + kNeuralGate.hangoverSamples), 0.05 * kRate);
  }
}

TEST(RastikSegments, TheGateComesDownToSpeechThatStandsLittleOverItsNoise) {
  // Two vowels 9 dB over a hiss: the fixed 15 dB threshold hears nothing to tell apart and keeps
  // everything; the neural gate finds the two stretches.
  std::vector<std::int16_t> samples(6 * kRate, 0);
  addNoise(samples, 300);
  addVowel(samples, kRate, 2 * kRate, 300 * std::pow(10.0, 9 / 20.0) * 2);
  addVowel(samples, 4 * kRate, 5 * kRate, 300 * std::pow(10.0, 9 / 20.0) * 2);
  GatePlan fixed = kNeuralGate;
  fixed.adaptiveShare = 0;
  fixed.joinGapSamples = 0;
  EXPECT_EQ(findSpeech(samples, fixed), (std::vector<SampleRange>{{0, samples.size()}}));
  GatePlan adaptive = kNeuralGate;
  adaptive.joinGapSamples = 0;
  const auto ranges = findSpeech(samples, adaptive);
  expectVowelsWithHangover(ranges, {kRate, 4 * kRate}, kRate);
  // A DC offset moves no frame's level: the same stretches.
  for (auto& s : samples) s = static_cast<std::int16_t>(s + 6000);
  EXPECT_EQ(findSpeech(samples, adaptive), ranges);
  // Steady noise alone has nothing to tell apart: kept whole, for the model and the check to judge.
  std::vector<std::int16_t> hiss(3 * kRate, 0);
  addNoise(hiss, 2000);
  EXPECT_EQ(findSpeech(hiss, adaptive), (std::vector<SampleRange>{{0, hiss.size()}}));
}

TEST(RastikSegments, ZerosPaddedBetweenTurnsAreNoPartOfTheFloor) {
  // Two turns, each a faint hiss (about 18 dB) around a loud vowel, with a second of digital
  // silence after each, as turns joined with padding are. A floor taken among the zeros would put
  // the threshold under the hiss and start every stretch where the hiss starts; measured on the
  // frames that hold sound, the stretches are the vowels with their hangover.
  std::vector<std::int16_t> samples(8 * kRate, 0);
  for (std::size_t turn : {0u, 4u}) {
    std::vector<std::int16_t> hiss(3 * kRate, 0);
    addNoise(hiss, 8, static_cast<std::uint32_t>(turn + 3));
    std::copy(hiss.begin(), hiss.end(), samples.begin() + static_cast<std::ptrdiff_t>(turn * kRate));
    addVowel(samples, (turn + 1) * kRate, (turn + 1) * kRate + 3 * kRate / 2, 8000);
  }
  GatePlan gate = kNeuralGate;
  gate.joinGapSamples = 0;
  expectVowelsWithHangover(findSpeech(samples, gate), {kRate, 5 * kRate}, 3 * kRate / 2);
  // Digital silence alone still holds nothing to tell apart, and is kept whole for the check.
  const std::vector<std::int16_t> zeros(2 * kRate, 0);
  EXPECT_EQ(findSpeech(zeros, gate), (std::vector<SampleRange>{{0, zeros.size()}}));
}

TEST(RastikSegments, VoicedSecondsCountAVoiceAndNotNoiseOrSilence) {
  std::vector<std::int16_t> samples(4 * kRate, 0);
  addVowel(samples, kRate, 3 * kRate, 4000);
  EXPECT_NEAR(voicedSeconds(samples.data(), samples.size()), 2.0, 0.1);
  addNoise(samples, 200);  // 20 dB under the vowel: still a voice
  EXPECT_NEAR(voicedSeconds(samples.data(), samples.size()), 2.0, 0.15);
  std::vector<std::int16_t> hiss(4 * kRate, 0);
  addNoise(hiss, 3000);
  for (std::size_t i = 0; i < kRate; ++i) hiss[i] /= 30;  // a quiet start, so the rest stands over a floor
  EXPECT_LT(voicedSeconds(hiss.data(), hiss.size()), 0.1);
  const std::vector<std::int16_t> silence(kRate, 0);
  EXPECT_EQ(voicedSeconds(silence.data(), silence.size()), 0.0);
  EXPECT_EQ(voicedSeconds(silence.data(), 0), 0.0);
  EXPECT_FALSE(audible(silence.data(), silence.size()));
  EXPECT_TRUE(audible(samples.data(), samples.size()));
}

TEST(RastikSegments, LoopsAreCutToTwoRoundsAndRealRepetitionStays) {
  struct Case {
    std::vector<HeardWord> words;
    std::vector<std::string> kept;
  };
  const std::vector<Case> cases = {
      {wordsHeard({"0-0", "0-0", "0-0", "0-0", "0-0", "0-0", "0-0", "0-0"}), {"0-0", "0-0"}},
      {wordsHeard({"So", "I", "think", "I", "think", "I", "think", "I", "think.", "Done."}), {"So", "I", "think", "I", "think", "Done."}},
      {wordsHeard({"No,", "no,", "no."}), {"No,", "no,", "no."}},
      {wordsHeard({"thank", "you", "very", "much", "thank", "you"}), {"thank", "you", "very", "much", "thank", "you"}},
      {wordsHeard({"go", "go", "go", "go", "go"}), {"go", "go", "go", "go", "go"}},
      {{}, {}},
  };
  for (const Case& c : cases) {
    auto words = c.words;
    const std::size_t cut = cutLoops(words);
    EXPECT_EQ(texts(words), c.kept);
    EXPECT_EQ(cut, c.words.size() - c.kept.size());
  }
}

TEST(RastikSegments, APieceHeardAsTooFewWordsIsHeardAgainInShorterPieces) {
  // Twelve vowels of 0.6 s, 0.4 s apart: a recognizer that loses everything in pieces over 4.5 s
  // and hears one word a vowel in shorter ones, so the piece is cut twice.
  constexpr std::size_t kVowels = 12;
  std::vector<std::int16_t> samples(kVowels * kRate, 0);
  addNoise(samples, 20);
  for (std::size_t k = 0; k < kVowels; ++k) addVowel(samples, k * kRate + kRate / 5, k * kRate + 4 * kRate / 5, 5000);
  std::vector<SampleRange> asked;
  const std::int16_t* base = samples.data();
  auto listen = [&](const std::int16_t* piece, std::size_t count) -> std::expected<std::vector<HeardWord>, std::string> {
    asked.emplace_back(piece - base, piece - base + count);
    std::vector<HeardWord> words;
    if (count > 9 * kRate / 2) return words;
    // One word for each vowel whose middle lies in the piece.
    for (std::size_t k = 0; k < kVowels; ++k) {
      const std::size_t middle = k * kRate + kRate / 2;
      if (middle >= static_cast<std::size_t>(piece - base) && middle < static_cast<std::size_t>(piece - base) + count)
        words.push_back({"w" + std::to_string(k), 0.9f});
    }
    return words;
  };
  auto pieces = hearChecked(samples.data(), samples.size(), kNeuralCheck, listen);
  ASSERT_TRUE(pieces) << pieces.error();
  // Every word once, in order, and the pieces cover the whole without gaps or overlaps.
  std::vector<std::string> all;
  std::size_t at = 0;
  for (const HeardPiece& p : *pieces) {
    EXPECT_EQ(p.begin, at);
    EXPECT_GT(p.end, p.begin);
    at = p.end;
    for (const auto& w : p.words) all.push_back(w.text);
  }
  EXPECT_EQ(at, samples.size());
  std::vector<std::string> expected;
  for (std::size_t k = 0; k < kVowels; ++k) expected.push_back("w" + std::to_string(k));
  EXPECT_EQ(all, expected);
  // Cuts fell into the pauses between vowels, never inside one.
  for (const HeardPiece& p : *pieces) {
    const std::size_t inSecond = p.begin % kRate;
    EXPECT_TRUE(p.begin == 0 || inSecond < kRate / 5 || inSecond >= 4 * kRate / 5) << p.begin;
  }
  EXPECT_GT(asked.size(), 1u);

  // A piece heard well enough is heard once.
  asked.clear();
  auto whole = hearChecked(samples.data(), 4 * kRate, kNeuralCheck, listen);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->size(), 1u);
  EXPECT_EQ(asked.size(), 1u);

  // Noise without a voice that came back empty is not heard again: nothing was lost.
  std::vector<std::int16_t> hiss(6 * kRate, 0);
  addNoise(hiss, 3000);
  asked.clear();
  auto noise = hearChecked(hiss.data(), hiss.size(), kNeuralCheck,
                           [&](const std::int16_t*, std::size_t count) -> std::expected<std::vector<HeardWord>, std::string> {
                             asked.emplace_back(0, count);
                             return std::vector<HeardWord>{};
                           });
  ASSERT_TRUE(noise);
  EXPECT_EQ(asked.size(), 1u);

  // A loop is cut, and the piece heard again; the listener's failure is the check's.
  int calls = 0;
  auto looped = hearChecked(samples.data(), 6 * kRate, kNeuralCheck,
                            [&](const std::int16_t*, std::size_t count) -> std::expected<std::vector<HeardWord>, std::string> {
                              ++calls;
                              if (count == 6 * kRate) return wordsHeard({"la", "la", "la", "la", "la", "la", "la", "la"});
                              return wordsHeard({"one", "two", "three"});
                            });
  ASSERT_TRUE(looped);
  EXPECT_EQ(looped->size(), 2u);
  EXPECT_EQ(calls, 3);
  auto failed = hearChecked(samples.data(), samples.size(), kNeuralCheck,
                            [](const std::int16_t*, std::size_t) -> std::expected<std::vector<HeardWord>, std::string> {
                              return std::unexpected("speech model failed: out of memory");
                            });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "speech model failed: out of memory");
}

}  // namespace
}  // namespace rastik
