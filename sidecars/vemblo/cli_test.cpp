// The built vemblo run as a child process on flite speech with the generated models.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include <fmt/format.h>

#include "Cli.h"
#include "fs/fs.h"
#include "json/reader.h"
#include "media/test_streams.h"
#include "proc/proc.h"
#include "test_support.h"  // rastik's flite speech
#include "vemblo_test_support.h"

namespace vemblo {
namespace {

using vemblo::testing::scratchDir;
using vemblo::testing::testModel;

// Runs the built program once and returns its exit code and both output streams. When proc::run
// itself reports an error, the test is marked failed and an empty Result comes back, so the
// caller's own checks still run.
proc::Result run(const std::vector<std::string>& args, std::optional<std::string> in = std::nullopt) {
  auto r = proc::run(VEMBLO_BINARY, args, {.stdin_data = std::move(in), .timeout = std::chrono::seconds(120)});
  EXPECT_TRUE(r) << r.error();
  return r ? *r : proc::Result{};
}

// The speech is synthesised on the first call and the same file serves every later test in this
// process. If that fails, the empty path is kept too, so later tests fail on it rather than trying
// again.
const std::filesystem::path& speechWav() {
  static const std::filesystem::path p = [] {
    auto wav = rastik::testing::speak(scratchDir(), "cli", "awb",
                                      "Two windows of this sentence are enough for the command line tests.");
    EXPECT_TRUE(wav) << wav.error();
    return wav ? *wav : std::filesystem::path();
  }();
  return p;
}

TEST(ParseArgs, ValuesDefaultsAndUnknownFlags) {
  // Every value flag swallows the next argument whatever it looks like, so --batch becomes the
  // model path here and batch mode stays off.
  auto p = parseArgs({"vemblo", "--model", "--batch", "--start-sec", "abc", "--duration-sec", " 2", "stray",
                      "--frontend", "ecapa", "--audio"});
  EXPECT_EQ(p.args.modelPath, "--batch");  // values are taken verbatim
  EXPECT_FALSE(p.args.batchMode);
  EXPECT_EQ(p.args.startSec, 0.0);
  // The leading blank makes " 2" a bad number, so the default of 10 seconds stands.
  EXPECT_EQ(p.args.durationSec, 10.0);
  EXPECT_EQ(p.args.frontend, FbankFrontend::ecapa);
  EXPECT_FALSE(p.args.audioPath);  // a value flag last is ignored
  EXPECT_EQ(p.warnings, std::vector<std::string>{"vemblo: unknown flag stray"});
  auto q = parseArgs({"vemblo", "--start-sec", "1.5", "--start-sec", "x", "--duration-sec", "2.25", "--batch"});
  EXPECT_EQ(q.args.startSec, 0.0);  // a bad value resets an earlier good one
  EXPECT_EQ(q.args.durationSec, 2.25);
  EXPECT_TRUE(q.args.batchMode);
  auto bad = parseArgs({"vemblo", "--frontend", "Kaldi", "--model", "m"});
  // Front end names are matched with their case: "Kaldi" is not "kaldi".
  EXPECT_EQ(bad.fatal, "vemblo: unknown --frontend 'Kaldi' (expected kaldi|ecapa)");
  // A fatal argument ends parsing at once, so the --model after it is never read.
  EXPECT_FALSE(bad.args.modelPath);
  EXPECT_TRUE(parseArgs({"vemblo", "--batch", "-h", "--frontend", "Kaldi"}).args.help);  // help ends parsing
  EXPECT_FALSE(parseArgs({"vemblo", "--model", "--help"}).args.help);  // a value, taken verbatim
}

TEST(VembloProgram, HelpIsTheUsageOnStdout) {
  // The model file does not exist, yet help succeeds: it is answered before anything is loaded.
  auto r = run({"--model", "missing.onnx", "--help"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, kUsage);
  EXPECT_EQ(r.err, "");
}

// The texts are compared whole, so a change of wording in the program has to be made here as well.
TEST(VembloProgram, UsageErrorsAndExitCodes) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // The cases also fix which complaint comes first. A bad front end is reported although --model
  // is missing too, a missing --audio is reported before m.onnx is looked at, and dump mode asks
  // for audio but not for a model.
  for (const auto& c : std::vector<Case>{
           {{}, "vemblo: --model is required\n"},
           {{"--frontend", "Kaldi"}, "vemblo: unknown --frontend 'Kaldi' (expected kaldi|ecapa)\n"},
           {{"--model", "m.onnx"}, "vemblo: --audio is required (or use --batch for stdin-JSON mode)\n"},
           {{"--dump-fbank-json", "x.json"}, "vemblo: --dump-fbank-json requires --audio\n"},
           {{"--model", testModel("wespeaker").string(), "--audio", scratchDir().string()},
            "vemblo: fatal error: cannot read audio file " + scratchDir().string() + ": not a regular file\n"},
       }) {
    auto r = run(c.args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
}

TEST(VembloProgram, SingleWindowToStdoutAndToAFile) {
  const auto model = testModel("wespeaker").string();
  // The unknown --x at the end only adds a warning on stderr; the run still succeeds and its
  // stdout stays pure JSON.
  auto r = run({"--model", model, "--audio", speechWav().string(), "--start-sec", "0.5", "--duration-sec", "2", "--x"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "vemblo: unknown flag --x\n");
  // On stdout the JSON ends with a line break, while the file written further down has none.
  ASSERT_TRUE(r.out.ends_with("}\n"));
  auto v = json::parse(r.out);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->find("embedding")->as_array().size(), 256u);
  EXPECT_EQ(json::parse("[1,256]").value(), *v->find("shape"));
  EXPECT_GT(v->find("l2_norm")->number(), 0.0);

  const auto file = scratchDir() / "single.json";
  // Without --start-sec and --duration-sec the window is the first 10 seconds.
  auto f = run({"--model", model, "--audio", speechWav().string(), "--output-json", file.string()});
  ASSERT_EQ(f.exit_code, 0) << f.err;
  // With --output-json the result goes to the file alone.
  EXPECT_EQ(f.out, "");
  auto text = fs::read_file(file);
  ASSERT_TRUE(text);
  EXPECT_FALSE(text->ends_with("\n"));
  EXPECT_TRUE(json::parse(*text));

}

TEST(VembloProgram, SingleWindowRefusesBadWindowsAndUnwritableOutput) {
  const auto model = testModel("wespeaker").string();
  // Past the end of the audio: a window of zeros, still a success.
  auto late = run({"--model", model, "--audio", speechWav().string(), "--start-sec", "500"});
  EXPECT_EQ(late.exit_code, 0) << late.err;
  // A negative or non-finite position is refused, not sliced.
  for (const char* start : {"-1", "inf", "nan"}) {
    auto bad = run({"--model", model, "--audio", speechWav().string(), "--start-sec", start});
    EXPECT_EQ(bad.exit_code, 1) << start;
    EXPECT_TRUE(bad.err.starts_with("vemblo: fatal error: invalid window")) << bad.err;
  }
  // An output folder that does not exist: an error and nothing written.
  auto missing = run({"--model", model, "--audio", speechWav().string(), "--output-json",
                      (scratchDir() / "no-such-dir" / "x.json").string()});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_TRUE(missing.err.starts_with("vemblo: fatal error: ")) << missing.err;
  // The program must not create the missing parent folder on the way to its error.
  EXPECT_FALSE(std::filesystem::exists(scratchDir() / "no-such-dir"));
}

TEST(VembloProgram, BatchModeEmbedsEveryWindow) {
  const auto model = testModel("wespeaker").string();
  const auto audio = speechWav().string();
  std::string windows;
  // Windows start 300 ms apart and last 2 s, the last one running from 2400 to 4400 ms. The ends
  // are written as 2000.0 and so on, because a whole number with a fraction part of zero must be
  // accepted. Doubled braces are fmt's way to print one.
  for (int i = 0; i < 9; ++i) windows += (i ? "," : "") + fmt::format("{{\"start_ms\":{},\"end_ms\":{}.0}}", i * 300, i * 300 + 2000);
  // In batch mode the audio path comes from the stdin JSON, so the --audio flag has no effect, and
  // an unknown member such as "extra" is passed over.
  auto r = run({"--model", model, "--batch", "--audio", "ignored.wav"},
               "{\"audio_path\":\"" + audio + "\",\"extra\":1,\"windows\":[" + windows + "]}");
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  auto v = json::parse(r.out);
  ASSERT_TRUE(v) << r.out;
  ASSERT_EQ(v->find("embeddings")->as_array().size(), 9u);
  // Two different stretches of speech must not give the same row, as they would if one window were
  // embedded for all.
  EXPECT_NE(v->find("embeddings")->as_array()[0], v->find("embeddings")->as_array()[8]);

  // No windows is a valid request: the answer is an empty list, not an error.
  auto empty = run({"--model", model, "--batch"}, "{\"audio_path\":\"" + audio + "\",\"windows\":[]}");
  EXPECT_EQ(empty.out, "{\"embeddings\":[]}\n");
}

// The voice encoder's own file is a model the command line takes: unit rows for speech, zeros for a
// window past the end of the audio (nothing but the filling), and a damaged file refused by name.
TEST(VembloProgram, TheVoiceEncoderFileIsAModel) {
  // The encoder file is optional in a build, so its absence skips the test instead of failing it.
  const auto encoder = vemblo::testing::voiceEncoderFile();
  if (!encoder) GTEST_SKIP() << "no voice encoder in the build tree: tools/install-deps installs it";
  const auto audio = speechWav().string();
  // The third window starts at 900 s, far beyond the end of the two short sentences' audio, so it
  // holds filling only.
  auto r = run({"--model", encoder->string(), "--batch"},
               "{\"audio_path\":\"" + audio + "\",\"windows\":[{\"start_ms\":0,\"end_ms\":3000},"
               "{\"start_ms\":1000,\"end_ms\":4000},{\"start_ms\":900000,\"end_ms\":901000}]}");
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  auto v = json::parse(r.out);
  ASSERT_TRUE(v) << r.out;
  const auto& rows = v->find("embeddings")->as_array();
  ASSERT_EQ(rows.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    ASSERT_EQ(rows[i].as_array().size(), 256u);
    double norm = 0;
    // The sum of squares is enough, with no root taken: a unit row gives 1 and a zero row gives 0
    // either way.
    for (const auto& x : rows[i].as_array()) norm += x.number() * x.number();
    EXPECT_NEAR(norm, i < 2 ? 1.0 : 0.0, 1e-4) << i;
  }
  auto bytes = fs::read_file(*encoder);
  ASSERT_TRUE(bytes);
  const auto cut = scratchDir() / "cut.qvenc";
  // The first 1000 bytes keep the start of the file intact, so the damage is a missing remainder
  // rather than an unknown beginning.
  ASSERT_TRUE(fs::atomic_write(cut, bytes->substr(0, 1000)));
  // Stdin is empty, yet the complaint is about the model: in batch mode the model is loaded before
  // the request is read. The error arrives on stdout as JSON.
  auto bad = run({"--model", cut.string(), "--batch"}, "");
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_NE(bad.out.find(cut.string()), std::string::npos) << bad.out << bad.err;
}

// The speaker-model folders the app hands its sidecars (QUORVANE_WESPEAKER_MODEL names one) hold
// the diarizer's embedding models under their own names: the voice encoder when it is there,
// else the statistics model. Each folder is a model for --model, and gives what its file gives.
TEST(VembloProgram, EveryModelFolderTheAppExportsIsAModel) {
  const auto audio = speechWav().string();
  const std::string request = "{\"audio_path\":\"" + audio + "\",\"windows\":[{\"start_ms\":0,\"end_ms\":3000}]}";
  const auto encoder = vemblo::testing::voiceEncoderFile();
  // One exported folder: the files to put in it, and the single file whose output the folder must
  // reproduce.
  struct Case {
    std::string folder;
    std::vector<std::pair<std::filesystem::path, std::string>> files;  // source, name inside
    std::filesystem::path same_as;
  };
  // This folder holds the statistics model alone, so that model has to be the one used.
  std::vector<Case> cases = {{"wespeaker_resnet_b8.mlpackage", {{testModel("wespeaker"), "embedding.onnx"}}, testModel("wespeaker")}};
  // Both files lie in this folder, and the expected output is the encoder's, which shows that the
  // encoder wins over embedding.onnx. Without an encoder in the build tree this case is left out.
  if (encoder)
    cases.push_back({"ecapa_embedding_192.mlpackage",
                     {{testModel("wespeaker"), "embedding.onnx"}, {*encoder, "voice-encoder.qvenc"}},
                     *encoder});
  for (const auto& c : cases) {
    const auto folder = scratchDir() / "exported" / c.folder;
    std::filesystem::create_directories(folder);
    // The scratch folder lives as long as the process, so overwriting keeps a repeat of this test
    // from failing on copies that are already there.
    for (const auto& [from, name] : c.files)
      std::filesystem::copy_file(from, folder / name, std::filesystem::copy_options::overwrite_existing);
    auto r = run({"--model", folder.string(), "--batch"}, request);
    ASSERT_EQ(r.exit_code, 0) << c.folder << ": " << r.out << r.err;
    auto direct = run({"--model", c.same_as.string(), "--batch"}, request);
    ASSERT_EQ(direct.exit_code, 0) << direct.out << direct.err;
    // Both runs get the same request, so the texts can be compared whole: naming the folder
    // instead of the file must change nothing.
    EXPECT_EQ(r.out, direct.out) << c.folder;
  }
  // A folder with no model in it is refused, naming the folder and what it looked for.
  const auto empty = scratchDir() / "exported" / "empty.mlpackage";
  std::filesystem::create_directories(empty);
  auto none = run({"--model", empty.string(), "--batch"}, request);
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_NE(none.out.find(empty.string()), std::string::npos) << none.out;
  EXPECT_NE(none.out.find("voice-encoder.qvenc"), std::string::npos) << none.out;
}

// Each of these requests ends with exit code 1 and one JSON line on stdout, where a batch caller
// reads its results.
TEST(VembloProgram, BatchModeRequestErrors) {
  const auto model = testModel("wespeaker").string();
  const auto audio = speechWav().string();

  struct Case {
    std::string in;
    std::string out;
  };
  // The valid audio member shared by the cases below, so that only the windows part is at fault in
  // them.
  const std::string a = "\"audio_path\":\"" + audio + "\"";
  // An element that is no object spoils the whole array, while a bad member is reported with its
  // window's index, counted from 0. In the 1500.5 case window 0 is good, so the text names
  // window[1]. A fraction, a string, a negative start and an end before the start all get the same
  // text.
  for (const auto& c : std::vector<Case>{
           {"", "{\"error\":\"stdin is not valid JSON object\"}\n"},
           {"[1,2]", "{\"error\":\"stdin is not valid JSON object\"}\n"},
           {"{\"windows\":[]}", "{\"error\":\"missing 'audio_path' in stdin JSON\"}\n"},
           {"{" + a + ",\"windows\":[1]}", "{\"error\":\"missing or invalid 'windows' array in stdin JSON\"}\n"},
           {"{" + a + ",\"windows\":[{\"start_ms\":0,\"end_ms\":10},{\"start_ms\":0,\"end_ms\":1500.5}]}",
            "{\"error\":\"window[1] missing 'start_ms' or 'end_ms'\"}\n"},
           {"{" + a + ",\"windows\":[{\"start_ms\":\"0\",\"end_ms\":10}]}",
            "{\"error\":\"window[0] missing 'start_ms' or 'end_ms'\"}\n"},
           {"{" + a + ",\"windows\":[{\"start_ms\":-5,\"end_ms\":10}]}",
            "{\"error\":\"window[0] missing 'start_ms' or 'end_ms'\"}\n"},
           {"{" + a + ",\"windows\":[{\"start_ms\":500,\"end_ms\":10}]}",
            "{\"error\":\"window[0] missing 'start_ms' or 'end_ms'\"}\n"},
       }) {
    auto e = run({"--model", model, "--batch"}, c.in);
    EXPECT_EQ(e.exit_code, 1) << c.in;
    EXPECT_EQ(e.out, c.out) << c.in;
  }
}

TEST(VembloProgram, BatchModeLoadAndInferenceErrors) {
  const auto model = testModel("wespeaker").string();
  const std::string a = "\"audio_path\":\"" + speechWav().string() + "\"";
  // The audio path is a folder, so the model loads and the request parses before the audio fails.
  auto noAudio = run({"--model", model, "--batch"},
                     "{\"audio_path\":\"" + scratchDir().string() + "\",\"windows\":[{\"start_ms\":0,\"end_ms\":1}]}");
  EXPECT_EQ(noAudio.exit_code, 1);
  EXPECT_TRUE(noAudio.out.starts_with("{\"error\":\"audio load failed: cannot read audio file")) << noAudio.out;
  // Empty stdin does not matter here, because the model error comes first.
  auto badModel = run({"--model", (scratchDir() / "none.onnx").string(), "--batch"}, "");
  EXPECT_EQ(badModel.exit_code, 1);
  EXPECT_TRUE(badModel.out.starts_with("{\"error\":\"model load failed: modelLoadFailed(underlying: ")) << badModel.out;
  // This model loads without complaint; its wrong output size shows only when a window is
  // embedded, so the error is an inference error.
  auto wrong = run({"--model", testModel("wespeaker-1536").string(), "--batch"},
                   "{" + a + ",\"windows\":[{\"start_ms\":0,\"end_ms\":1000}]}");
  EXPECT_EQ(wrong.exit_code, 1);
  // The error text has double quotes of its own, which must come out escaped for the line to stay
  // valid JSON. The "≠" passes through as it is.
  EXPECT_EQ(wrong.out,
            "{\"error\":\"inference failed: inferenceFailed(underlying: outputShapeMismatch(description: \\\"embed_b "
            "count 1536 ≠ expected 2048\\\"))\"}\n");
}

// A header may claim anything: a sample rate or channel count that no recording has is refused as
// the audio's load error, at once (a FIFO does not block), and a header that lies within the
// bounds is read for the samples that are there.
TEST(VembloProgram, HostileAudioIsRefusedOrReadForWhatIsThere) {
  const auto dir = scratchDir() / "hostile-audio";
  std::filesystem::create_directories(dir);
  const auto model = testModel("wespeaker").string();
  for (const auto& h : media::test_streams::hostile_audio(dir)) {
    SCOPED_TRACE(h.what);
    // Both modes carry this same text. Single mode puts it on stderr after "vemblo: fatal error:
    // ", batch mode on stdout inside the error member after "audio load failed: ".
    const std::string error = "cannot read audio file " + h.path.string() + ": " + h.refusal;
    auto single = run({"--model", model, "--audio", h.path.string()});
    EXPECT_EQ(single.exit_code, 1);
    EXPECT_EQ(single.err, "vemblo: fatal error: " + error + "\n");
    auto batch = run({"--model", model, "--batch"},
                     "{\"audio_path\":\"" + h.path.string() + "\",\"windows\":[{\"start_ms\":0,\"end_ms\":1000}]}");
    EXPECT_EQ(batch.exit_code, 1);
    EXPECT_EQ(batch.out, "{\"error\":\"audio load failed: " + error + "\"}\n");
  }
  // Only success is asked for here, since what the samples hold depends on the file.
  for (const auto& h : media::test_streams::lying_but_readable_audio(dir)) {
    auto single = run({"--model", model, "--audio", h.path.string()});
    EXPECT_EQ(single.exit_code, 0) << h.what << ": " << single.err;
  }
}

// A model path is opened only when it is a regular file: a link to a device or a FIFO is refused
// at once, naming the file.
TEST(VembloProgram, ModelPathsOpenRegularFilesOnly) {
  const auto dir = scratchDir() / "hostile-models";
  std::filesystem::create_directories(dir);
  // The check has to judge what the link points to: /dev/zero never ends, so reading it as a model
  // would not stop.
  std::filesystem::create_symlink("/dev/zero", dir / "zero.onnx");
  // With no writer, opening this FIFO for reading would block until the time limit.
  ASSERT_EQ(::mkfifo((dir / "fifo.onnx").c_str(), 0600), 0);
  for (const char* name : {"zero.onnx", "fifo.onnx"}) {
    const auto path = (dir / name).string();
    auto single = run({"--model", path, "--audio", speechWav().string()});
    EXPECT_EQ(single.exit_code, 1) << name;
    EXPECT_NE(single.err.find(path + " is not a regular file"), std::string::npos) << single.err;
    // Empty stdin again: the model is refused before the request would be read.
    auto batch = run({"--model", path, "--batch"}, "");
    EXPECT_EQ(batch.exit_code, 1) << name;
    EXPECT_TRUE(batch.out.starts_with("{\"error\":\"model load failed: ")) << batch.out;
    EXPECT_NE(batch.out.find(path + " is not a regular file"), std::string::npos) << batch.out;
  }
}

// Dump mode needs no --model, and it wins over --batch, which is passed along to show that.
TEST(VembloProgram, DumpModeWritesEachFrontEndsFrames) {
  struct Case {
    std::string frontend;
    int frames;
  };
  // Both counts belong to the default 10-second window of 160000 samples. For kaldi only whole
  // 400-sample frames count: 1 + (160000 - 400) / 160, truncated, is 998. For ecapa the edges are
  // padded: 160000 / 160 + 1 is 1001.
  for (const auto& c : std::vector<Case>{{"kaldi", 998}, {"ecapa", 1001}}) {
    const auto file = scratchDir() / ("dump-" + c.frontend + ".json");
    auto r = run({"--dump-fbank-json", file.string(), "--audio", speechWav().string(), "--frontend", c.frontend,
                  "--batch"});
    ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
    EXPECT_EQ(r.out, "");
    auto text = fs::read_file(file);
    ASSERT_TRUE(text);
    // Comparing the start of the text, not parsed values, also fixes the order of the members.
    EXPECT_TRUE(text->starts_with("{\"frontend\":\"" + c.frontend + "\",\"numFrames\":" + std::to_string(c.frames) +
                                  ",\"numMelBins\":80,\"features\":["));
    auto v = json::parse(*text);
    ASSERT_TRUE(v);
    // The features are one flat array, 80 values to a frame: 79840 numbers for kaldi and 80080 for
    // ecapa.
    EXPECT_EQ(v->find("features")->as_array().size(), static_cast<std::size_t>(c.frames) * 80);
  }
  auto ecapa = run({"--model", testModel("ecapa").string(), "--audio", speechWav().string()});
  ASSERT_EQ(ecapa.exit_code, 0) << ecapa.err;
  // The row length follows the model: 192 here, 256 with the wespeaker test model.
  EXPECT_EQ(json::parse(ecapa.out)->find("embedding")->as_array().size(), 192u);
}

}  // namespace
}  // namespace vemblo
