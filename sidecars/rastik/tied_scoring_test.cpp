#include "tied_scoring.h"

#include <memory>
#include <string>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "audio_decode.h"
#include "proc/proc.h"
#include "recognizer.h"
#include "test_support.h"

namespace rastik {
namespace {

// Speech over faint pink noise, so many Gaussians compete in every frame.
std::filesystem::path noisySpeech(const testing::TempDir& dir, const std::vector<const testing::Speech*>& parts) {
  const auto joined = dir / "joined.wav";
  const auto noise = dir / "noise.wav";
  const auto mixed = dir / "mixed.wav";
  std::vector<std::string> join;
  double seconds = 0;
  for (const testing::Speech* part : parts) {
    join.push_back(part->wav.string());
    seconds += part->seconds;
  }
  join.push_back(joined.string());
  if (parts.size() == 1) join.insert(join.begin(), "-v1");  // one input: sox copies it
  const std::vector<std::vector<std::string>> steps = {
      join,
      {"-n", "-r", "16000", "-c", "1", "-b", "16", noise.string(), "synth", fmt::format("{:.3f}", seconds),
       "pinknoise", "vol", "0.02"},
      {"-m", joined.string(), noise.string(), mixed.string()},
  };
  for (const auto& args : steps) {
    auto made = proc::run("sox", args, proc::Options{});
    if (!made || !made->ok()) throw std::runtime_error(made ? made->err : made.error().text);
  }
  return mixed;
}

TEST(RastikTiedScoring, TranscriptsTimesAndPosteriorsAreTheLibrarysOwn) {
  testing::TempDir dir;
  const auto& speech = testing::speechSet();
  const auto audio = noisySpeech(dir, {&speech.slt, &speech.rms});
  auto library = loadPocketSphinx(AcousticScoring::library);
  auto fast = loadPocketSphinx(AcousticScoring::fast);
  ASSERT_TRUE(library && fast) << (library ? fast.error() : library.error());
  auto expected = (*library)->transcribe(audio, std::nullopt);
  auto got = (*fast)->transcribe(audio, std::nullopt);
  ASSERT_TRUE(expected && got);
  EXPECT_EQ(got->text, expected->text);
  EXPECT_LE(testing::wordErrorRate(speech.slt.text + " " + speech.rms.text, got->text), 0.3) << got->text;
  ASSERT_TRUE(expected->tokenTimings && got->tokenTimings);
  ASSERT_EQ(got->tokenTimings->size(), expected->tokenTimings->size());
  for (std::size_t i = 0; i < got->tokenTimings->size(); ++i) {
    const TokenTiming& a = (*expected->tokenTimings)[i];
    const TokenTiming& b = (*got->tokenTimings)[i];
    EXPECT_EQ(b.text, a.text);
    EXPECT_EQ(b.start, a.start) << a.text;
    EXPECT_EQ(b.end, a.end) << a.text;
    // Posteriors sum every path of the lattice: any senone scored apart would move them.
    EXPECT_EQ(b.confidence, a.confidence) << a.text;
  }
}

struct DecoderFree {
  void operator()(ps_decoder_t* d) const { ps_free(d); }
};
using Decoder = std::unique_ptr<ps_decoder_t, DecoderFree>;

// A decoder with settings of the test's own: every frame's Gaussians searched (no frame skipping),
// two per codebook, no phone loop.
Decoder plainDecoder() {
  auto files = fetchModels();
  if (!files) throw std::runtime_error(files.error());
  cmd_ln_t* config = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", files->acousticModel.c_str(), "-lm",
                                 files->languageModel.c_str(), "-dict", files->dictionary.c_str(), "-ds", "1",
                                 "-topn", "2", "-pl_window", "0", "-logfn", "/dev/null", static_cast<char*>(nullptr));
  if (!config) throw std::runtime_error("configuration failed");
  Decoder decoder(ps_init(config));
  cmd_ln_free_r(config);
  if (!decoder) throw std::runtime_error("decoder failed");
  return decoder;
}

std::pair<std::string, int32> decodeWhole(ps_decoder_t* ps, const std::vector<std::int16_t>& samples) {
  EXPECT_GE(ps_start_utt(ps), 0);
  EXPECT_GE(ps_process_raw(ps, samples.data(), samples.size(), FALSE, TRUE), 0);
  EXPECT_GE(ps_end_utt(ps), 0);
  int32 score = 0;
  const char* hyp = ps_get_hyp(ps, &score);
  return {hyp ? hyp : "", score};
}

TEST(RastikTiedScoring, TakesOverOnceAndScoresEveryFrameAsTheLibraryDoes) {
  testing::TempDir dir;
  auto samples = audio::decode16kMono(noisySpeech(dir, {&testing::speechSet().rms}));
  ASSERT_TRUE(samples) << samples.error();
  Decoder library = plainDecoder();
  Decoder fast = plainDecoder();
  ASSERT_TRUE(useFastTiedScoring(fast.get()));
  EXPECT_FALSE(useFastTiedScoring(fast.get()));  // already taken over: not stacked on itself
  EXPECT_FALSE(useFastTiedScoring(nullptr));
  // Twice in a row, so the second utterance starts from the history the first one left.
  for (int round = 0; round < 2; ++round) {
    auto [expectedText, expectedScore] = decodeWhole(library.get(), *samples);
    auto [text, score] = decodeWhole(fast.get(), *samples);
    EXPECT_FALSE(text.empty());
    EXPECT_EQ(text, expectedText);
    // The best path's score adds up the acoustic scores of every frame on it.
    EXPECT_EQ(score, expectedScore);
  }
}

}  // namespace
}  // namespace rastik
