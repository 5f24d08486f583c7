/*
 * Tests the argument parser directly and the one-shot mode by running the real program in a
 * temporary folder. Each run uses that folder as its working directory, so relative paths resolve
 * there and result files vanish with it. The checks cover exit status, both output streams and the
 * result file, because callers can depend on all of them.
 */
#include "cli.h"

#include <regex>

#include <gtest/gtest.h>

#include "json/reader.h"
#include "media/test_streams.h"
#include "test_support.h"

namespace rastik {
namespace {

using testing::lines;
using testing::TempDir;

// "--server" stands right after "--output-json" here, so it is consumed as that option's value and
// must not switch on server mode.
TEST(RastikParseArguments, OptionsValuesAndRepeats) {
  auto parsed = parseArguments({"--audio", "a.wav", "--language", "de", "--audio", "b.wav", "--output-json",
                                "--server", "--warmup-audio"});
  ASSERT_TRUE(std::holds_alternative<CliArgs>(parsed));
  const auto& args = std::get<CliArgs>(parsed);
  EXPECT_EQ(args.audioPath, "b.wav");         // a repeat overwrites
  EXPECT_EQ(args.outputJsonPath, "--server");  // a value is taken whatever it looks like
  EXPECT_FALSE(args.serverMode);
  EXPECT_EQ(args.language, "de");
  EXPECT_FALSE(args.warmupAudioPath);  // last argument: no value

  // A repeated option without a value must leave the earlier value alone, not clear it.
  auto trailing = std::get<CliArgs>(parseArguments({"--audio", "a.wav", "--audio"}));
  EXPECT_EQ(trailing.audioPath, "a.wav");
  EXPECT_TRUE(std::get<CliArgs>(parseArguments({"--server"})).serverMode);
}

// The exits that need no model, through the real program.
TEST(RastikOneShot, ArgumentErrorsAndHelp) {
  TempDir dir;
  const std::string usage(kUsage);
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  // An option left without its value counts as missing, so the second case gives the same error as
  // no arguments at all. The "--nope" case shows that parsing fails before any file is looked for,
  // and the "--server --help" case that help wins over what stands before and after it. The last
  // case expects the absolute path although a relative one was given.
  const std::vector<Case> cases = {
      {{}, 2, "ERROR: --audio and --output-json are required.\n"},
      {{"--audio", "a.wav", "--output-json"}, 2, "ERROR: --audio and --output-json are required.\n"},
      {{"--bogus"}, 2, "Unknown argument: --bogus\n"},
      {{"--audio", "a.wav", "--nope", "--output-json", "o.json"}, 2, "Unknown argument: --nope\n"},
      {{"-h"}, 0, usage},
      {{"--server", "--help", "--bogus"}, 0, usage},
      {{"--audio", "missing.wav", "--output-json", "o.json"}, 2,
       "ERROR: audio file not found: " + (dir / "missing.wav").string() + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto options = testing::rastikOptions();
    // Makes "missing.wav" and "o.json" resolve inside the temporary folder, which the expected
    // message and the last check rely on.
    options.cwd = dir.path();
    auto run = proc::run(testing::rastikBinary(), c.args, options);
    ASSERT_TRUE(run) << run.error();
    EXPECT_EQ(run->exit_code, c.status);
    EXPECT_EQ(run->err, c.err);
    EXPECT_EQ(run->out, "");  // standard output stays empty, help included
  }
  // The folder is shared by all cases, so one check at the end shows that none of them wrote a
  // result.
  EXPECT_FALSE(std::filesystem::exists(dir / "o.json"));
}

// A full run with real speech: progress lines, every result field and the quality of the text.
TEST(RastikOneShot, TranscribesSpeechIntoTheResultFile) {
  const auto& speech = testing::speechSet().slt;
  TempDir dir;
  std::filesystem::copy_file(speech.wav, dir / "talk.wav");
  auto options = testing::rastikOptions();
  options.cwd = dir.path();
  auto run = proc::run(testing::rastikBinary(), {"--audio", "talk.wav", "--output-json", "out.json"}, options);
  ASSERT_TRUE(run) << run.error();
  ASSERT_EQ(run->exit_code, 0) << run->err;
  EXPECT_EQ(run->out, "");

  const auto err = lines(run->err);
  // Exactly five lines, so extra output such as a library's logging or a fallback warning fails
  // the test.
  ASSERT_EQ(err.size(), 5u) << run->err;
  EXPECT_EQ(err[0], "[rastik] loading models (v3, int8)...");
  // Timings differ from run to run, so only their form is compared: digits with two decimals.
  EXPECT_TRUE(std::regex_match(err[1], std::regex(R"(\[rastik\] models loaded in \d+\.\d\ds)"))) << err[1];
  EXPECT_EQ(err[2], "[rastik] transcribing...");
  EXPECT_TRUE(std::regex_match(err[3], std::regex(R"(\[rastik\] done\. asr=\d+\.\d\ds audio=\d+\.\d\ds rtfx=\d+\.\d\d)")))
      << err[3];
  EXPECT_EQ(err[4], "[rastik] wrote out.json");

  const std::string text = testing::readFile(dir / "out.json");
  EXPECT_FALSE(text.ends_with('\n'));
  auto result = json::parse(text);
  ASSERT_TRUE(result && result->is_object()) << text;
  // The program was given "talk.wav", but the result names the file by its absolute path.
  EXPECT_EQ(*result->find("audio_path"), json::Value((dir / "talk.wav").string()));
  EXPECT_EQ(*result->find("model_version"), json::Value("parakeet-tdt-0.6b-v3"));
  EXPECT_EQ(*result->find("encoder_precision"), json::Value("int8"));
  // No --language was given, so the field must be absent, not empty or null.
  EXPECT_EQ(result->find("language_hint"), nullptr);
  EXPECT_GT(result->find("model_load_seconds")->number(), 0.0);
  // The total clock starts before model loading and therefore cannot be smaller than the
  // transcription time.
  EXPECT_GE(result->find("wall_clock_total_seconds")->number(), result->find("wall_clock_seconds")->number());
  EXPECT_NEAR(result->find("audio_duration_seconds")->number(), speech.seconds, 0.01);
  EXPECT_GT(result->find("rtfx")->number(), 0.0);
  const double wer = testing::wordErrorRate(speech.text, result->find("text")->as_string());
  std::fprintf(stderr, "one-shot word error rate %.3f: %s\n", wer, result->find("text")->as_string().c_str());
  // The recognizer's wording may vary a little, so up to one word in five may be wrong. The rate
  // is also printed above, which shows a slow decline before the limit is reached.
  EXPECT_LT(wer, 0.2) << result->find("text")->as_string();
  // segmentFaults describes what is wrong with the segments as text, so an empty string means
  // success and a failure shows its reason.
  EXPECT_EQ(testing::segmentFaults(text, speech.seconds), "");
  EXPECT_FALSE(result->find("segments")->as_array().empty());
}

// A language code the program does not know must not stop the run; it is passed through to the
// result.
TEST(RastikOneShot, UnknownLanguageIsKeptAsAHint) {
  TempDir dir;
  testing::writeSilenceWav(dir / "silence.wav");
  auto options = testing::rastikOptions();
  options.cwd = dir.path();
  auto run = proc::run(testing::rastikBinary(),
                       {"--audio", "silence.wav", "--output-json", "out.json", "--language", "xx"}, options);
  ASSERT_TRUE(run) << run.error();
  ASSERT_EQ(run->exit_code, 0) << run->err;
  auto result = json::parse(testing::readFile(dir / "out.json"));
  ASSERT_TRUE(result && result->is_object());
  EXPECT_EQ(*result->find("language_hint"), json::Value("xx"));
  // The file is one second of silence, and its length must come out exact apart from
  // floating-point rounding.
  EXPECT_NEAR(result->find("audio_duration_seconds")->number(), 1.0, 1e-9);
}

TEST(RastikOneShot, FailuresExitOneWithoutAResultFile) {
  TempDir dir;
  testing::writeSilenceWav(dir / "silence.wav");
  { std::FILE* f = std::fopen((dir / "broken.mp3").c_str(), "w"); std::fputs("garbage", f); std::fclose(f); }
  // Creates the audio files in the folder, and the first entry also supplies the refusal text
  // expected below.
  const auto gigahertz = media::test_streams::hostile_audio(dir.path()).front();
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
    // Only the start is compared, because the system's or FFmpeg's own error text may follow.
    std::string lastLine;  // a prefix
  };
  const std::string missingModel = (dir / "no-model").string();
  // All of these pass the argument checks and fail later, which is why they exit with 1 and not 2.
  // The missing folder shows up only after transcription, when the result is written.
  const std::vector<Case> cases = {
      // Neither recognizer can load: the neural one's warning, then PocketSphinx's error.
      {"model missing",
       {"--audio", "silence.wav", "--output-json", "out.json"},
       {{"QUORVANE_RASTIK_MODEL_DIR", missingModel}, {"QUORVANE_RASTIK_NEURAL_DIR", missingModel}},
       "ERROR: speech model not found: " + missingModel},
      {"audio unreadable", {"--audio", "broken.mp3", "--output-json", "out.json"}, {},
       "ERROR: cannot read audio file " + (dir / "broken.mp3").string() + ": "},
      {"folder missing", {"--audio", "silence.wav", "--output-json", "nowhere/out.json"}, {},
       "ERROR: cannot write nowhere/out.json: "},
      // A 1 KiB file whose header claims 1.29 GHz: refused before anything is sized from it.
      {"sample rate out of bounds", {"--audio", "gigahertz.wav", "--output-json", "out.json"}, {},
       "ERROR: cannot read audio file " + (dir / "gigahertz.wav").string() + ": " + gigahertz.refusal},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto options = testing::rastikOptions(c.env);
    options.cwd = dir.path();
    auto run = proc::run(testing::rastikBinary(), c.args, options);
    ASSERT_TRUE(run) << run.error();
    EXPECT_EQ(run->exit_code, 1) << run->err;
    EXPECT_EQ(run->out, "");
    auto err = lines(run->err);
    // Stops here when there is no output, since front and back on an empty list would be
    // undefined.
    ASSERT_FALSE(err.empty());
    // Shows that the run got past the argument checks and began loading.
    EXPECT_EQ(err.front(), "[rastik] loading models (v3, int8)...");
    // The error must be the last line; warnings may come before it.
    EXPECT_TRUE(err.back().starts_with(c.lastLine)) << run->err;
    EXPECT_TRUE(run->err.ends_with("\n"));
    EXPECT_FALSE(std::filesystem::exists(dir / "out.json"));
    // A missing output folder is an error and must not be created along the way.
    EXPECT_FALSE(std::filesystem::exists(dir / "nowhere"));
  }
}

}  // namespace
}  // namespace rastik
