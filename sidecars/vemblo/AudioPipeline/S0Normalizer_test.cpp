/*
 * Exercises normalize() from end to end, with real files that the sox program generates and with a
 * scripted decoder for damage that is hard to produce in a file. Each test gets its own temporary
 * folder, and the scratch files go to a caches folder inside it. Failures are checked by their
 * text or kind, which pins the order of the gates, and by counting the scratch files left behind.
 * Tests that go on to count must therefore delete the file of an accepted run first.
 */
#include "S0Normalizer.h"

#include <cmath>
#include <cstdlib>
#include <set>

#include <gtest/gtest.h>

#include "fs/fs.h"
#include "media/test_streams.h"
#include "proc/proc.h"
#include "test_support.h"

namespace AudioPipeline {
namespace {

using rastik::testing::TempDir;

// Runs sox with `args`; the test fails when it does not succeed.
void sox(const std::vector<std::string>& args) {
  // A failed ASSERT leaves only this helper, not the test that called it: the test is marked as
  // failed but its body carries on.
  auto r = proc::run("sox", args, {.timeout = std::chrono::seconds(60)});
  ASSERT_TRUE(r && r->ok()) << (r ? r->err : r.error().text);
}

// A missing folder counts as 0, because a file refused by the opener fails before normalize()
// creates the caches folder. Each comparison adds 0 or 1, so only names with the scratch prefix
// count.
std::size_t scratchCount(const std::filesystem::path& caches) {
  std::size_t n = 0;
  if (!std::filesystem::exists(caches)) return 0;
  for (const auto& e : std::filesystem::directory_iterator(caches)) n += e.path().filename().string().starts_with("s0-");
  return n;
}

// Members are built in this order, and it matters: caches needs dir, and normalizer needs caches.
class S0NormalizerTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::filesystem::path caches = dir.path() / "caches";
  S0Normalizer normalizer{ffmpegDecoderOpener(), caches};

  std::expected<NormalizedAudio, S0FailureReason> run(const std::filesystem::path& file) {
    return normalizer.normalize(file);
  }
};

TEST_F(S0NormalizerTest, ConvertsRatesAndChannelsWithTheirMetadata) {
  struct Case {
    const char* name;
    std::vector<std::string> synth;  // sox arguments after the output file name
    const char* rate;
    const char* channels;
    bool lowRate;
  } cases[] = {
      {"stereo_22k.wav", {"synth", "6", "sine", "440"}, "22050.0", "2", false},
      {"mono_8k.wav", {"synth", "6", "sine", "300"}, "8000.0", "1", true},
      {"stereo_44k.flac", {"synth", "6", "sine", "440"}, "44100.0", "2", false},
  };
  // Paired with cases by index, so a new row must be added to both at the same place. These are
  // the values given to sox; the strings in cases are what the metadata must say.
  const std::pair<const char*, const char*> formats[] = {{"22050", "2"}, {"8000", "1"}, {"44100", "2"}};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    const auto file = dir.path() / c.name;
    std::vector<std::string> args = {"-n", "-r", formats[i].first, "-c", formats[i].second, file.string()};
    args.insert(args.end(), c.synth.begin(), c.synth.end());
    sox(args);
    auto r = run(file);
    ASSERT_TRUE(r) << c.name << ": " << r.error().text();
    EXPECT_EQ(r->metadata.at("source_sample_rate"), c.rate) << c.name;
    EXPECT_EQ(r->metadata.at("source_channels"), c.channels) << c.name;
    EXPECT_EQ(r->metadata.count("audio_source_warning"), c.lowRate ? 1U : 0U) << c.name;
    if (c.lowRate) { EXPECT_EQ(r->metadata.at("audio_source_warning"), "low_sample_rate"); }
    EXPECT_EQ(r->metadata.at("output_sample_rate"), "16000");
    EXPECT_EQ(r->metadata.at("output_channels"), "1");
    EXPECT_EQ(r->metadata.at("output_format"), "Float32 PCM");
    EXPECT_EQ(r->metadata.at("duration_seconds"), "6.000") << c.name;  // the converter's tail is flushed
    EXPECT_EQ(r->metadata.count("decode_error_windows"), 0U);
    auto samples = readScratch(r->scratchURL);
    ASSERT_TRUE(samples) << samples.error();
    // 6 s at 16000 Hz, to the sample, whatever the source rate: nothing may be lost between
    // windows or in the converter's tail.
    EXPECT_EQ(samples->size(), 96000U) << c.name;
    EXPECT_EQ(r->scratchURL.parent_path(), caches);
    EXPECT_TRUE(r->scratchURL.filename().string().starts_with("s0-"));
    EXPECT_EQ(r->scratchURL.extension(), ".pcm");
    std::filesystem::remove(r->scratchURL);
  }
}

TEST_F(S0NormalizerTest, ThreeOrMoreChannelsKeepOnlyTheFirst) {
  // Channel 1 carries a tone, the other five silence: a downmix would be six times quieter.
  const auto tone = dir.path() / "tone.wav";
  const auto quiet = dir.path() / "quiet.wav";
  const auto six = dir.path() / "six.wav";
  sox({"-n", "-r", "16000", "-c", "1", tone.string(), "synth", "6", "sine", "440", "vol", "0.5"});
  sox({"-n", "-r", "16000", "-c", "1", quiet.string(), "trim", "0", "6"});
  // The merge makes each input one channel in the order given, so the tone must come first to land
  // in channel 1.
  sox({"-M", tone.string(), quiet.string(), quiet.string(), quiet.string(), quiet.string(), quiet.string(), six.string()});
  auto r = run(six);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->metadata.at("source_channels"), "6");
  auto samples = readScratch(r->scratchURL).value();
  double sum = 0;
  for (float x : samples) sum += double(x) * x;
  // A sine with peak 0.5 has a root mean square of about 0.354. An average over six channels would
  // give about 0.059, far outside the tolerance.
  EXPECT_NEAR(std::sqrt(sum / samples.size()), 0.5 / std::sqrt(2.0), 0.01);
}

// The import's reader: a header that claims what no recording has is unreadable audio, at once,
// and a header that lies within the bounds is read for what is there (these few frames then fail
// a later gate, too short or too quiet), leaving no scratch file either way.
TEST_F(S0NormalizerTest, HostileHeadersAreUnreadableOrReadForWhatIsThere) {
  for (const auto& h : media::test_streams::hostile_audio(dir.path())) {
    auto r = run(h.path);
    ASSERT_FALSE(r) << h.what;
    // The path in front of the refusal is the form FfmpegDecoder::open() gives its errors, so the
    // match shows that the file was turned away on opening and not by a later gate.
    EXPECT_EQ(r.error().text(), "S0: audio unreadable — " + h.path.string() + ": " + h.refusal) << h.what;
  }
  for (const auto& h : media::test_streams::lying_but_readable_audio(dir.path())) {
    auto r = run(h.path);
    ASSERT_FALSE(r) << h.what;
    // The exact reason is left open; what matters is that the file was opened and read, and then
    // failed on what it holds.
    EXPECT_FALSE(r.error().text().starts_with("S0: audio unreadable")) << h.what << ": " << r.error().text();
  }
  EXPECT_EQ(scratchCount(caches), 0U);
}

TEST_F(S0NormalizerTest, GatesInOrderAndScratchRemovedOnEveryFailure) {
  const auto short_ = dir.path() / "short.wav";
  const auto exact = dir.path() / "exact.wav";
  const auto silent = dir.path() / "silent.wav";
  const auto silentShort = dir.path() / "silent_short.wav";
  const auto notAudio = dir.path() / "notes.txt";
  const auto empty = dir.path() / "empty.wav";
  const auto headerOnly = dir.path() / "header.wav";
  sox({"-n", "-r", "16000", "-c", "1", short_.string(), "synth", "4.9", "sine", "440"});
  sox({"-n", "-r", "16000", "-c", "1", exact.string(), "synth", "5", "sine", "440"});
  sox({"-n", "-r", "16000", "-c", "1", silent.string(), "trim", "0", "600"});
  // Both silent and too short: the expected text below shows that silence is reported before
  // duration.
  sox({"-n", "-r", "16000", "-c", "1", silentShort.string(), "trim", "0", "2"});
  // A header with no samples after it, to reach the refusal for 0 frames.
  sox({"-n", "-r", "16000", "-c", "1", headerOnly.string(), "trim", "0", "0"});
  fs::atomic_write(notAudio, "these are meeting notes, not audio\n");
  fs::atomic_write(empty, "");

  // The lower bound is inclusive: exactly 5 s is accepted. Its scratch file is removed at once, or
  // the counts in the loop below would be off by one.
  auto ok = run(exact);
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->durationSeconds, 5.0);
  std::filesystem::remove(ok->scratchURL);

  struct Case {
    std::filesystem::path file;
    std::string prefix;
  } cases[] = {
      {short_, "S0: duration out of range (4.9 s; must be 5 s–28800 s)"},
      {silent, "S0: audio is silent across all windows"},
      {silentShort, "S0: audio is silent across all windows"},
      {notAudio, "S0: audio unreadable — "},
      {empty, "S0: audio unreadable — "},
      {headerOnly, "S0: audio unreadable — file contains 0 frames"},
      {dir.path() / "absent.wav", "S0: audio unreadable — "},
  };
  for (const auto& c : cases) {
    auto r = run(c.file);
    ASSERT_FALSE(r) << c.file;
    EXPECT_TRUE(r.error().text().starts_with(c.prefix)) << r.error().text();
    // Checked after every case, so a leftover file is blamed on the input that caused it.
    EXPECT_EQ(scratchCount(caches), 0U) << c.file;
  }
}

TEST_F(S0NormalizerTest, TruncatedFileDecodesWhatIsThere) {
  const auto full = dir.path() / "full.wav";
  sox({"-n", "-r", "44100", "-c", "2", "-b", "16", full.string(), "synth", "20", "sine", "440"});
  std::string bytes = fs::read_file(full).value();
  const auto cut = dir.path() / "cut.wav";
  // The header still promises 20 s while half of the bytes are there, and the cut may fall inside
  // a packet. A failure of that last packet must not turn the final window, here the only one,
  // into an error.
  fs::atomic_write(cut, bytes.substr(0, bytes.size() / 2));
  auto r = run(cut);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_NEAR(r->durationSeconds, 10.0, 0.05);
}

// Windows of a fixed size, some of which fail to decode.
class ScriptedDecoder final : public S0Decoder {
 public:
  ScriptedDecoder(int windows, std::set<int> failing, float level) : windows_(windows), failing_(std::move(failing)), level_(level) {
    fmt_ = {16000, 1, "scripted, 16000 Hz, 1 ch, flt", std::int64_t(windows) * 480000};
  }
  const S0SourceFormat& format() const override { return fmt_; }
  std::int64_t position() const override { return std::int64_t(next_) * 480000; }
  bool atEnd() const override { return next_ >= windows_; }
  // The window number advances before the failure is decided, so position() moves by 480000 even
  // for a damaged window. normalize() then counts it and goes on instead of taking it for the end.
  std::expected<std::size_t, std::string> read(std::size_t maxFrames, std::vector<float>& out) override {
    const int w = next_++;
    if (failing_.count(w)) return std::unexpected("damaged packet");
    out.assign(maxFrames, level_);
    // The sign alternates, so the samples average to zero while their root mean square equals
    // level_: 0.1 is well above the silence limit, 0 is below it.
    for (std::size_t i = 1; i < out.size(); i += 2) out[i] = -level_;
    return maxFrames;
  }

 private:
  int windows_;
  std::set<int> failing_;
  float level_;
  int next_ = 0;
  S0SourceFormat fmt_;
};

// Captures by value, so each opening starts a new decoder at window 0. The path is ignored, which
// is why the tests can pass a name that does not exist.
S0DecoderOpener scripted(int windows, std::set<int> failing, float level = 0.1F) {
  return [=](const std::filesystem::path&) -> std::expected<std::unique_ptr<S0Decoder>, std::string> {
    return std::make_unique<ScriptedDecoder>(windows, failing, level);
  };
}

TEST_F(S0NormalizerTest, CorruptedWindowsCountAgainstTheFivePercentLimit) {
  auto six = S0Normalizer(scripted(6, {2}), caches).normalize("x");
  ASSERT_FALSE(six);
  EXPECT_EQ(six.error().text(), "S0: audio corrupted (16% of windows had decode errors)");

  // 3 of 60 is exactly 5%, the most that is accepted. Window 59 is the last, so a failure at the
  // very end is covered as well. The three lost windows are missing from the duration: 57 × 30 s.
  auto sixty = S0Normalizer(scripted(60, {5, 20, 59}), caches).normalize("x");
  ASSERT_TRUE(sixty) << sixty.error().text();
  EXPECT_EQ(sixty->metadata.at("decode_error_windows"), "3/60");
  EXPECT_NEAR(sixty->durationSeconds, 57 * 30.0, 0.01);
  std::filesystem::remove(sixty->scratchURL);

  // Both corrupted and silent: corruption is reported first.
  auto both = S0Normalizer(scripted(6, {0}, 0.0F), caches).normalize("x");
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().kind, S0FailureReason::Case::audio_corrupted);
  EXPECT_EQ(scratchCount(caches), 0U);
}

TEST_F(S0NormalizerTest, TraceOnlyWithTheVariable) {
  const auto file = dir.path() / "a.wav";
  sox({"-n", "-r", "16000", "-c", "1", file.string(), "synth", "6", "sine", "440"});
  const char* oldHome = std::getenv("HOME");
  const std::string saved = oldHome ? oldHome : "";
  ::setenv("HOME", dir.path().c_str(), 1);
  ::setenv("QVMOCK_S0_TRACE", "1", 1);
  auto r = run(file);
  ::unsetenv("QVMOCK_S0_TRACE");
  // Same normalizer, variable now unset: shows that tracing is decided per call and not when the
  // object is built.
  auto second = run(file);
  ::setenv("HOME", saved.c_str(), 1);
  // Asserted only after HOME is restored, so a failure here does not leave later tests with the
  // temporary folder as their home.
  ASSERT_TRUE(r && second);
  const std::string trace = fs::read_file(dir.path() / "Documents" / "s0-progress.txt").value();
  // The Z ends the UTC time stamp and two spaces follow it. At 16000 Hz the 6 s file is a single
  // window of 96000 frames, so the position already equals the length.
  EXPECT_NE(trace.find("Z  iter 1 read 96000 frames pos=96000/96000\n"), std::string::npos) << trace;
  EXPECT_NE(trace.find("returning NormalizedAudio duration=6 windows=1 errors=0\n"), std::string::npos) << trace;
  EXPECT_EQ(trace.find("returning", trace.find("returning") + 1), std::string::npos);  // untraced second run
}

}  // namespace
}  // namespace AudioPipeline
