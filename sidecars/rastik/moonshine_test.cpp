// The neural recognizer: its model folder checks, the choice between the two models and the
// fallback from a damaged one to the other and then to PocketSphinx, hearing speech that silence
// surrounds, the base model on a real recording, honest transcripts of silence and noise, and word
// times (aligned, or spread where alignment fails).
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>

#include "audio_decode.h"
#include "moonshine.h"
#include "spoken.h"
#include "test_support.h"

namespace rastik {
namespace {

namespace fs = std::filesystem;

// Tests that hear speech need the installed model; without it they say so and skip.
#define REQUIRE_MODEL(model)                                                                               \
  if (auto ok = checkNeuralModel(installedModelFolder(model), model); !ok) GTEST_SKIP() << ok.error();
#define REQUIRE_NEURAL_MODEL() REQUIRE_MODEL(kDefaultNeuralModel)

// Each model's recognizer, loaded once for the suite.
Recognizer* recognizer(const NeuralModel& model) {
  static std::map<const NeuralModel*, std::unique_ptr<Recognizer>> loaded;
  auto& r = loaded[&model];
  if (!r)
    if (auto made = loadNeuralRecognizer(installedModelFolder(model), model)) r = std::move(*made);
  return r.get();
}
// The model rastik hears with unless told otherwise.
Recognizer* neural() { return recognizer(kDefaultNeuralModel); }

// Sets an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const char* value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value) ::setenv(name_.c_str(), value, 1);
    else ::unsetenv(name_.c_str());
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
    else ::unsetenv(name_.c_str());
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Repeatable: sox's dither and noise are seeded afresh unless told otherwise.
bool sox(std::vector<std::string> args) {
  args.insert(args.begin(), "-R");
  auto run = proc::run("sox", args, proc::Options{});
  return run && run->ok();
}

// A copy of a model's folder with one file replaced by what `damage` makes of it.
fs::path damagedCopy(const testing::TempDir& dir, const std::string& file, std::size_t keepBytes, bool flip,
                     const NeuralModel& model) {
  const fs::path copy = dir / std::string(model.folder);
  const fs::path from = installedModelFolder(model);
  fs::create_directories(copy);
  for (const auto& entry : model.files) {
    if (std::string(entry.name) == file) {
      std::string bytes = testing::readFile(from / entry.name);
      bytes.resize(std::min(bytes.size(), keepBytes));
      if (flip && !bytes.empty()) bytes[bytes.size() / 2] ^= 0x10;
      std::ofstream(copy / entry.name, std::ios::binary) << bytes;
    } else {
      fs::create_symlink(from / entry.name, copy / entry.name);
    }
  }
  return copy;
}

TEST(RastikNeuralModel, MissingTruncatedOrAlteredFilesAreNamed) {
  REQUIRE_MODEL(kTinyModel);
  testing::TempDir dir;
  auto absent = checkNeuralModel(dir / "nothing", kTinyModel);
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error(), "speech model file missing: " + (dir / "nothing" / "encoder_model.onnx").string() +
                                " (install it with tools/install-deps)");
  struct Case {
    std::string file;
    std::size_t keep;
    bool flip;
  };
  for (const Case& c : {Case{"decoder_model_merged.onnx", 1000, false}, Case{"encoder_model.onnx", SIZE_MAX, true},
                        Case{"tokens.txt", 10, false}}) {
    SCOPED_TRACE(c.file);
    testing::TempDir each;
    const fs::path copy = damagedCopy(each, c.file, c.keep, c.flip, kTinyModel);
    auto loaded = loadNeuralRecognizer(copy, kTinyModel);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error(), "speech model file damaged: " + (copy / c.file).string() +
                                  " (not the published file; reinstall it with tools/install-deps)");
  }
}

TEST(RastikNeuralModel, ADamagedModelFallsBackToPocketSphinxWithOneWarning) {
  REQUIRE_MODEL(kTinyModel);
  testing::TempDir dir;
  const fs::path copy = damagedCopy(dir, "decoder_model_merged.onnx", 4096, false, kTinyModel);
  const auto& speech = testing::speechSet();
  auto options = testing::rastikOptions({{"QUORVANE_RASTIK_NEURAL_DIR", copy.string()}});
  options.cwd = dir.path();
  auto run = proc::run(testing::rastikBinary(), {"--audio", speech.rms.wav.string(), "--output-json", "out.json"},
                       options);
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->exit_code, 0) << run->err;
  int warnings = 0;
  for (const auto& line : testing::lines(run->err))
    if (line.starts_with("[rastik] warning: ")) {
      ++warnings;
      EXPECT_EQ(line, "[rastik] warning: speech model file damaged: " + (copy / "decoder_model_merged.onnx").string() +
                          " (not the published file; reinstall it with tools/install-deps); recognising speech "
                          "with PocketSphinx instead");
    }
  EXPECT_EQ(warnings, 1) << run->err;
  EXPECT_TRUE(fs::exists(dir / "out.json"));
}

TEST(RastikNeuralModel, TheSettingChoosesTheModelAndTheOtherComesNext) {
  ScopedEnv folder(std::string(kNeuralModelDirVariable), nullptr);
  struct Case {
    const char* value;
    const NeuralModel* first;
    bool warns;
  };
  for (const Case& c : {Case{nullptr, &kDefaultNeuralModel, false}, Case{"base", &kBaseModel, false},
                        Case{"tiny", &kTinyModel, false}, Case{"large", &kDefaultNeuralModel, true}}) {
    SCOPED_TRACE(c.value ? c.value : "(not set)");
    ScopedEnv model(std::string(kNeuralModelVariable), c.value);
    ::testing::internal::CaptureStderr();
    const auto choices = neuralChoices();
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(choices.size(), 2u);
    EXPECT_EQ(choices[0].model, c.first);
    EXPECT_NE(choices[1].model, c.first);
    for (const auto& choice : choices) EXPECT_EQ(choice.folder, installedModelFolder(*choice.model));
    EXPECT_EQ(err, c.warns ? "[rastik] warning: QUORVANE_RASTIK_MODEL is large; it may be base or tiny; recognising "
                             "speech with the " + std::string(kDefaultNeuralModel.key) + " model\n"
                           : "");
  }
  // A folder named outright is the only one tried, holding whichever model its files are.
  testing::TempDir dir;
  ScopedEnv named(std::string(kNeuralModelDirVariable), dir.path().c_str());
  EXPECT_EQ(neuralChoices().size(), 1u);
  EXPECT_EQ(neuralChoices()[0].model, &kTinyModel);
  std::ofstream(dir / std::string(kBaseModel.encoder)) << "x";
  EXPECT_EQ(neuralChoices()[0].model, &kBaseModel);
  EXPECT_EQ(neuralChoices()[0].folder, dir.path());
}

TEST(RastikNeuralModel, ADamagedModelGivesWayToTheOtherWithOneWarning) {
  REQUIRE_MODEL(kTinyModel);
  REQUIRE_MODEL(kBaseModel);
  testing::TempDir dir;
  const fs::path damagedBase = damagedCopy(dir, "decoder_model_merged.ort", 4096, false, kBaseModel);
  const fs::path damagedTiny = damagedCopy(dir, "encoder_model.onnx", SIZE_MAX, true, kTinyModel);
  const std::string baseWarning = "[rastik] warning: speech model file damaged: " +
                                  (damagedBase / "decoder_model_merged.ort").string() +
                                  " (not the published file; reinstall it with tools/install-deps); recognising "
                                  "speech with the tiny model instead\n";
  ::testing::internal::CaptureStderr();
  auto tiny = loadFirstNeural({{&kBaseModel, damagedBase}, {&kTinyModel, installedModelFolder(kTinyModel)}});
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(tiny) << tiny.error();
  EXPECT_EQ(err, baseWarning);
  // Neither loads: one warning for the first, the second's error for the caller, who falls back
  // to PocketSphinx with a warning of its own (or, asked for the neural recognizer, fails).
  ::testing::internal::CaptureStderr();
  auto none = loadFirstNeural({{&kBaseModel, damagedBase}, {&kTinyModel, damagedTiny}});
  err = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(none);
  EXPECT_EQ(err, baseWarning);
  EXPECT_EQ(none.error(), "speech model file damaged: " + (damagedTiny / "encoder_model.onnx").string() +
                              " (not the published file; reinstall it with tools/install-deps)");
}

TEST(RastikNeuralRecognizer, TheBaseModelHearsRealPeople) {
  REQUIRE_MODEL(kBaseModel);
  const char* env = std::getenv("QUORVANE_REAL_SPEECH");
  const fs::path real = env && *env ? env : "/work/shared/real-speech";
  if (!fs::exists(real / "truck.wav")) GTEST_SKIP() << "no recordings of real people in " << real;
  ASSERT_TRUE(recognizer(kBaseModel));
  // A man reading a sentence of 18 words (the tiny model hears "righted" as "rided"): at most one
  // word wrong.
  auto heard = recognizer(kBaseModel)->transcribe(real / "truck.wav", std::nullopt);
  ASSERT_TRUE(heard) << heard.error();
  EXPECT_LE(testing::wordErrorRate(testing::readFile(real / "truck.txt"), heard->text), 0.06) << heard->text;
}

TEST(RastikNeuralRecognizer, SpeechAfterSilenceIsHeardAndSilenceAloneIsEmpty) {
  REQUIRE_NEURAL_MODEL();
  ASSERT_TRUE(neural());
  const auto& speech = testing::speechSet();
  testing::TempDir dir;
  ASSERT_TRUE(sox({"-n", "-r", "16000", "-c", "1", "-b", "16", (dir / "quiet.wav").string(), "trim", "0", "3"}));
  ASSERT_TRUE(sox({(dir / "quiet.wav").string(), speech.slt.wav.string(), (dir / "quiet.wav").string(),
                   speech.rms.wav.string(), (dir / "opens-quiet.wav").string()}));
  auto heard = neural()->transcribe(dir / "opens-quiet.wav", std::nullopt);
  ASSERT_TRUE(heard) << heard.error();
  EXPECT_LE(testing::wordErrorRate(speech.slt.text + " " + speech.rms.text, heard->text), 0.1) << heard->text;
  // Cased and punctuated, as people write.
  EXPECT_TRUE(std::isupper(static_cast<unsigned char>(heard->text.front()))) << heard->text;
  ASSERT_TRUE(heard->tokenTimings);
  double previous = 0;
  for (const TokenTiming& t : *heard->tokenTimings) {
    EXPECT_GE(t.start, previous) << t.text;
    EXPECT_GE(t.end, t.start) << t.text;
    EXPECT_GT(t.confidence, 0.0f);
    EXPECT_LE(t.confidence, 1.0f);
    previous = t.end;
  }
  // No word in the opening silence or the pause.
  EXPECT_GE(heard->tokenTimings->front().start, 2.9);
  const double pauseFrom = 3.0 + speech.slt.seconds + 0.3, pauseTo = 6.0 + speech.slt.seconds - 0.3;
  for (const TokenTiming& t : *heard->tokenTimings)
    EXPECT_FALSE(t.start > pauseFrom && t.end < pauseTo) << t.text << " at " << t.start;

  auto silence = neural()->transcribe(dir / "quiet.wav", std::nullopt);
  ASSERT_TRUE(silence) << silence.error();
  EXPECT_EQ(silence->text, "");
  EXPECT_NEAR(silence->durationSeconds, 3.0, 0.01);
}

TEST(RastikNeuralRecognizer, NoiseAndOddSourcesGetAnHonestTranscript) {
  REQUIRE_NEURAL_MODEL();
  ASSERT_TRUE(neural());
  const auto& speech = testing::speechSet();
  testing::TempDir dir;
  struct Case {
    std::string name;
    std::vector<std::string> effect;  // sox arguments after the input
    std::size_t maxWords;             // of noise, or -1: the sentence is expected
  };
  const std::string rms = speech.rms.wav.string();
  const std::vector<Case> cases = {
      {"a minute of silence", {"-n", "-r", "16000", "-c", "1", "-b", "16", "@", "trim", "0", "60"}, 0},
      {"a minute of pink noise", {"-n", "-r", "16000", "-c", "1", "-b", "16", "@", "synth", "60", "pinknoise", "vol", "0.3"}, 5},
      {"music", {"-n", "-r", "16000", "-c", "1", "-b", "16", "@", "synth", "8", "pluck", "C4", "pluck", "E4", "pluck", "G4",
                 "tremolo", "4"}, 3},
      {"a voice at -40 dBFS", {rms, "@", "norm", "-40"}, SIZE_MAX},
      {"tenth of a second", {rms, "-r", "16000", "@", "trim", "0", "0.1"}, 3},
      {"8 kHz", {rms, "-r", "8000", "@"}, SIZE_MAX},
      {"44.1 kHz with a DC offset", {rms, "-r", "44100", "@", "dcshift", "0.2"}, SIZE_MAX},
      {"stereo, one channel silent", {rms, "-c", "2", "@", "remix", "1", "0"}, SIZE_MAX},
      {"clipped", {rms, "@", "gain", "18"}, SIZE_MAX},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = (dir / (c.name + ".wav")).string();
    std::vector<std::string> args = c.effect;
    std::replace(args.begin(), args.end(), std::string("@"), out);
    ASSERT_TRUE(sox(args));
    auto heard = neural()->transcribe(out, std::nullopt);
    ASSERT_TRUE(heard) << heard.error();
    if (c.maxWords != SIZE_MAX) {
      EXPECT_LE(testing::words(heard->text).size(), c.maxWords) << heard->text;
    } else {
      EXPECT_LE(testing::wordErrorRate(speech.rms.text, heard->text), 0.25) << heard->text;
    }
  }
}

TEST(RastikNeuralRecognizer, SpeechJoinedWithoutPausesLosesNoSentence) {
  // Sentences back to back for longer than a piece: the gate finds no pause long enough to part
  // them, yet every sentence comes back once, and no stretch of the speech is left without words.
  REQUIRE_NEURAL_MODEL();
  ASSERT_TRUE(neural());
  const auto& speech = testing::speechSet();
  testing::TempDir dir;
  std::vector<std::string> args;
  std::string reference;
  double seconds = 0;
  while (seconds < 13.0)
    for (const testing::Speech* part : {&speech.slt, &speech.rms}) {
      args.push_back(part->wav.string());
      reference += part->text + " ";
      seconds += part->seconds;
    }
  args.push_back((dir / "joined.wav").string());
  ASSERT_TRUE(sox(args));
  auto heard = neural()->transcribe(dir / "joined.wav", std::nullopt);
  ASSERT_TRUE(heard) << heard.error();
  EXPECT_LE(testing::wordErrorRate(reference, heard->text), 0.1) << heard->text;
  ASSERT_TRUE(heard->tokenTimings && !heard->tokenTimings->empty());
  double previous = 0;
  for (const TokenTiming& t : *heard->tokenTimings) {
    EXPECT_LT(t.start - previous, 2.0) << "no words before " << t.text << " at " << t.start;
    previous = t.end;
  }
  EXPECT_GT(previous, seconds - 2.0);
}

TEST(RastikNeuralRecognizer, WordsTakeTheVoicedFramesInOrder) {
  // Two bursts of tone with a second of silence between: four words of equal length fall two to
  // a burst, and none into the silence.
  std::vector<std::int16_t> samples(16000 * 3, 0);
  for (std::size_t k = 0; k < 16000; ++k) {
    samples[k] = static_cast<std::int16_t>(8000 * std::sin(k * 0.1));
    samples[32000 + k] = samples[k];
  }
  const std::vector<std::pair<std::string, float>> words = {{"alpha", 0.9f}, {"bravo", 0.8f}, {"delta", 0.7f}, {"gamma", 0.6f}};
  auto placed = placeWords(words, samples.data(), samples.size());
  ASSERT_EQ(placed.size(), 4u);
  EXPECT_NEAR(placed[0].start, 0.0, 0.02);
  EXPECT_NEAR(placed[1].end, 1.0, 0.02);
  EXPECT_NEAR(placed[2].start, 2.0, 0.02);
  EXPECT_NEAR(placed[3].end, 3.0, 0.02);
  for (std::size_t k = 1; k < placed.size(); ++k) EXPECT_GE(placed[k].start, placed[k - 1].end);
  EXPECT_EQ(placed[3].text, "gamma");
  EXPECT_EQ(placed[3].confidence, 0.6f);
  // A short sentence, a pause, a long one: by letters alone the boundary would fall inside the
  // second burst, and its first word would start among the first sentence's frames.
  std::vector<std::int16_t> turns(16000 * 3, 0);
  for (std::size_t k = 0; k < 8000; ++k) turns[k] = samples[k];
  for (std::size_t k = 24000; k < 48000; ++k) turns[k] = samples[k % 16000];
  auto two = placeWords({{"Good", 1.f}, {"morning.", 1.f}, {"We", 1.f}, {"still", 1.f}, {"need", 1.f}, {"drivers.", 1.f}},
                        turns.data(), turns.size());
  ASSERT_EQ(two.size(), 6u);
  EXPECT_NEAR(two[1].end, 0.5, 0.02);
  EXPECT_NEAR(two[2].start, 1.5, 0.02);
  EXPECT_NEAR(two[5].end, 3.0, 0.02);
  // A piece of no audio at all still gets its words, at its start.
  auto none = placeWords({{"x", 1.0f}}, samples.data(), 0);
  ASSERT_EQ(none.size(), 1u);
  EXPECT_EQ(none[0].start, 0.0);
  EXPECT_EQ(none[0].end, 0.0);
}

TEST(RastikSpoken, WrittenWordsAsTheyAreSaid) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"Hello,", {"hello"}},
      {"don't", {"don't"}},
      {"'quoted'", {"quoted"}},
      {"90210.", {"ninety", "thousand", "two", "hundred", "ten"}},
      {"3:30", {"three", "thirty"}},
      {"10,000", {"ten", "thousand"}},
      {"20%", {"twenty", "percent"}},
      {"e-mail/fax", {"e", "mail", "fax"}},
      {"R&D", {"r", "and", "d"}},
      {"1st", {"first"}},
      {"22nd,", {"twenty", "second"}},
      {"40th", {"fortieth"}},
      {"12th.", {"twelfth"}},
      {"$9,000", {"nine", "thousand", "dollars"}},
      {"$1", {"one", "dollar"}},
      {"\u20ac5", {"five", "euros"}},
      {"40", {"forty"}},
      {"--", {}},
      {"0012345678901234", {"zero", "zero", "one", "two", "three", "four", "five", "six", "seven", "eight", "nine",
                            "zero", "one", "two", "three", "four"}},
  };
  for (const auto& [written, said] : cases) EXPECT_EQ(spokenForms(written), said) << written;
  // An amount's currency is said after its scale word, and stays with its amount otherwise.
  using Words = std::vector<std::vector<std::string>>;
  EXPECT_EQ(spokenWords({"is", "$2", "million."}), (Words{{"is"}, {"two"}, {"million", "dollars"}}));
  EXPECT_EQ(spokenWords({"$5", "apples"}), (Words{{"five", "dollars"}, {"apples"}}));
  EXPECT_EQ(spokenWords({"2", "million"}), (Words{{"two"}, {"million"}}));
  // Amounts of money, in the order they are said, whatever the sign and what stands around it.
  const std::vector<std::pair<std::vector<std::string>, Words>> sentences = {
      {{"costs", "$45."}, {{"costs"}, {"forty", "five", "dollars"}}},
      {{"($1)"}, {{"one", "dollar"}}},
      {{"\u00a31", "thousand"}, {{"one"}, {"thousand", "pounds"}}},
      {{"\u20ac300", "each"}, {{"three", "hundred", "euros"}, {"each"}}},
      {{"$", "and", "$x"}, {{}, {"and"}, {"x"}}},
  };
  for (const auto& [written, said] : sentences) EXPECT_EQ(spokenWords(written), said) << written.front();
}

TEST(RastikWordAligner, WordsLandOnTheirSpeechAndUnknownWordsBetweenTheirNeighbours) {
  auto aligner = WordAligner::load();
  ASSERT_TRUE(aligner) << aligner.error();
  const auto& speech = testing::speechSet();
  testing::TempDir dir;
  const double pause = 1.5;
  ASSERT_TRUE(sox({"-n", "-r", "16000", "-c", "1", "-b", "16", (dir / "quiet.wav").string(), "trim", "0", "1.5"}));
  ASSERT_TRUE(sox({speech.slt.wav.string(), (dir / "quiet.wav").string(), speech.rms.wav.string(),
                   (dir / "joined.wav").string()}));
  auto samples = audio::decode16kMono(dir / "joined.wav");
  ASSERT_TRUE(samples) << samples.error();
  const auto first = testing::words(speech.slt.text);
  std::vector<std::string> words = first;
  for (const auto& w : testing::words(speech.rms.text)) words.push_back(w);
  // A word no dictionary has, in the second sentence.
  const std::size_t unknown = first.size() + 2;
  ASSERT_LT(unknown + 1, words.size());
  words[unknown] = "Zorblaxqu";
  auto times = (*aligner)->align(words, samples->data(), samples->size());
  ASSERT_TRUE(times);
  ASSERT_EQ(times->size(), words.size());
  const double seconds = static_cast<double>(samples->size()) / audio::kSampleRate;
  double previous = 0;
  for (std::size_t k = 0; k < words.size(); ++k) {
    EXPECT_GE((*times)[k].first, previous) << words[k];
    EXPECT_GE((*times)[k].second, (*times)[k].first) << words[k];
    EXPECT_LE((*times)[k].second, seconds) << words[k];
    previous = (*times)[k].second;
  }
  // The pause holds no word: the first sentence ends before it, the second starts after it.
  EXPECT_LE((*times)[first.size() - 1].second, speech.slt.seconds + 0.05);
  EXPECT_GE((*times)[first.size()].first, speech.slt.seconds + pause - 0.05);
  EXPECT_EQ((*times)[unknown].first, (*times)[unknown - 1].second);
  EXPECT_EQ((*times)[unknown].second, (*times)[unknown + 1].first);
  // No words that the audio could hold: nothing to align.
  EXPECT_FALSE((*aligner)->align({"--", "..."}, samples->data(), samples->size()));
}

}  // namespace
}  // namespace rastik
