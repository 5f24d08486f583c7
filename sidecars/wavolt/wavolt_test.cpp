/*
 * Checks wavolt at three levels. Number texts and the block accumulators are called directly, the
 * command line goes through `run` inside the test process, and the remaining tests start the built
 * program on files in a temporary folder. Helpers generate signals whose level is known
 * beforehand, so results from WAV files can be compared as exact text, and results that went
 * through a lossy codec within a tolerance. Encoding and probing rely on the ffmpeg and ffprobe
 * programs being available.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "fs/fs.h"
#include "fs/test_temp_files.h"
#include "json/reader.h"
#include "media/test_streams.h"
#include "audio_reader.h"
#include "levels.h"
#include "number_text.h"
#include "proc/proc.h"
#include "tool.h"

namespace {

namespace fsys = std::filesystem;

// ---- number texts ----

TEST(WavoltNumbers, IntegerText) {
  // Both limits of a 64-bit integer parse, and one past the maximum gives no value instead of
  // wrapping or clamping. One leading sign is accepted, but "+-1" is not, and neither is a blank
  // on either side.
  struct Case {
    const char* text;
    std::optional<std::int64_t> value;
  } cases[] = {
      {"7", 7}, {"+7", 7}, {"007", 7}, {"-3", -3}, {"-0", 0}, {"0", 0},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"9223372036854775808", std::nullopt}, {"", std::nullopt}, {"+", std::nullopt}, {"7.0", std::nullopt},
      {" 7", std::nullopt}, {"7 ", std::nullopt}, {"12a", std::nullopt}, {"+-1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(wavolt::parse_integer(c.text), c.value) << '"' << c.text << '"';
}

TEST(WavoltNumbers, RealTextMustBeWholeAndStartWithoutBlank) {
  // Hexadecimal floats, inf and nan count as numbers here, so a caller that needs finite values
  // has to check for that itself. The render cases below expect "bad segment" for them.
  for (const char* ok : {"0.012", ".5", "1e-3", "-2", "0x1p-2", "inf", "nan", "infinity"})
    EXPECT_TRUE(wavolt::parse_double(ok).has_value()) << ok;
  for (const char* bad : {"", " 1", "\t1", "\n1", "1 ", "0,5", "1.2s", "x"})
    EXPECT_FALSE(wavolt::parse_double(bad).has_value()) << '"' << bad << '"';
  // The comparison is with a float literal on purpose: 0.012 as a double is a different value, and
  // the test would fail against it.
  EXPECT_EQ(*wavolt::parse_float("0.012"), 0.012f);
  EXPECT_EQ(*wavolt::parse_double("0x1p-2"), 0.25);
}

TEST(WavoltNumbers, DoubleText) {
  // Texts are the shortest that read back as the same double, with ".0" put after whole numbers.
  // The cases pin where the exponent form begins: 0.0001 stays plain but 0.00001 becomes 1e-05,
  // and 1e16 is written 1e+16. Exponents have at least two digits.
  struct Case {
    double v;
    const char* text;
  } cases[] = {
      {1.0, "1.0"}, {10.0, "10.0"}, {4.5, "4.5"}, {-2.5, "-2.5"}, {0.0, "0.0"}, {1.2, "1.2"},
      {1.0 / 44100, "2.2675736961451248e-05"}, {0.0001, "0.0001"}, {0.00001, "1e-05"}, {-1.5e-7, "-1.5e-07"},
      {1e16, "1e+16"}, {123456789012345.0, "123456789012345.0"}, {0.1 + 0.2, "0.30000000000000004"},
      {3600.0, "3600.0"},
  };
  for (const auto& c : cases) EXPECT_EQ(wavolt::format_double(c.v), c.text);
}

// ---- the measures, fed block by block ----

wavolt::Block block_of(const std::vector<float>& mono, std::size_t from, std::size_t n) {
  // The range `from` to `from + n` must lie inside `mono`, since the copy does not check it. The
  // number of valid frames is stated separately from the capacity, after the samples are in place.
  wavolt::Block b(1, n);
  std::copy(mono.begin() + static_cast<std::ptrdiff_t>(from), mono.begin() + static_cast<std::ptrdiff_t>(from + n), b.channel(0));
  b.set_frames(n);
  return b;
}

TEST(WavoltPeaks, BucketsFollowTheStatedLength) {
  // 3 frames into 10 buckets: truncations of 0, 3.33 and 6.67.
  wavolt::PeakTable t(3, 10);
  t.add(block_of({0.1f, 0.2f, 0.3f}, 0, 3));
  EXPECT_EQ(wavolt::peaks_json(3.0 / 44100, t.peaks()),
            R"({"duration_seconds":6.802721088435374e-05,"peaks":[0.1000,0.0000,0.0000,0.2000,0.0000,0.0000,0.3000,0.0000,0.0000,0.0000]})");

  // Frames past the stated length fall into the last bucket; levels above full scale show as 1.
  wavolt::PeakTable over(2, 2);
  // Frame 0 goes to bucket 0 and frame 1 to bucket 1. Frames 2 and 3 would land at 2 and 3, so
  // they join bucket 1, whose maximum of 3.0 prints as 1.0000.
  over.add(block_of({0.1f, 0.2f, 3.0f, -0.4f}, 0, 4));
  EXPECT_EQ(wavolt::peaks_json(1.0, over.peaks()), R"({"duration_seconds":1.0,"peaks":[0.1000,1.0000]})");
}

TEST(WavoltPeaks, FrameLevelIsTheLoudestChannelAndSkipsNaN) {
  wavolt::Block b(3, 2);
  // Frame 0 is decided by magnitude: -0.25 beats 0.1. In frame 1 the NaN sits between two numbers,
  // so it must neither win nor discard the 0.3 found before it.
  b.channel(0)[0] = 0.0f, b.channel(1)[0] = -0.25f, b.channel(2)[0] = 0.1f;
  b.channel(0)[1] = 0.3f, b.channel(1)[1] = std::nanf(""), b.channel(2)[1] = 0.2f;
  b.set_frames(2);
  EXPECT_EQ(wavolt::frame_level(b, 0), 0.25f);
  EXPECT_EQ(wavolt::frame_level(b, 1), 0.3f);
}

std::vector<wavolt::Run> detect(const std::vector<float>& levels, double rate, float threshold, std::size_t block) {
  // Feeds the same levels in pieces of `block` frames, the last one shorter when they do not
  // divide evenly. `block` must be above zero or the loop would not advance.
  wavolt::SilenceDetector d(rate, threshold);
  for (std::size_t i = 0; i < levels.size(); i += block) d.add(block_of(levels, i, std::min(block, levels.size() - i)));
  return d.finish();
}

std::string runs_text(const std::vector<wavolt::Run>& runs) { return wavolt::silences_json(runs); }

TEST(WavoltSilences, RunsSpanWholeWindowsWhateverTheBlocks) {
  // 100 frames per second: windows of 2 frames. Sound, silence with one loud frame inside,
  // then silence to an end that is not a window boundary.
  std::vector<float> levels(31, 0.0f);
  for (int i = 0; i < 4; ++i) levels[static_cast<std::size_t>(i)] = 0.5f;
  // Frame 13 shares window 6 with frame 12, so the whole window counts as sound: the first run
  // ends at 0.12 although frame 12 is quiet, and the next begins at 0.14. The last window holds
  // only frame 30 and carries the run on to 0.31.
  levels[13] = 0.5f;
  const std::string want = R"({"silences":[[0.04,0.12],[0.14,0.31]]})";
  // Blocks of 1, 3 and 7 frames split windows between two calls, so the state of a half-filled
  // window has to carry over. A block of 31 feeds everything at once and gives the reference.
  for (std::size_t block : {1u, 3u, 7u, 31u}) EXPECT_EQ(runs_text(detect(levels, 100, 0.1f, block)), want) << block;
}

TEST(WavoltSilences, ThresholdIsStrictAndEdgesSettle) {
  struct Case {
    std::vector<float> levels;
    float threshold;
    const char* want;
  } cases[] = {
      {{0.1f, 0.1f, 0.1f, 0.1f}, 0.1f, R"({"silences":[]})"},                  // equal counts as sound
      {{0, 0, 0, 0}, 0.0f, R"({"silences":[]})"},                              // nothing is below 0
      {{0, 0, 0, 0}, std::nanf(""), R"({"silences":[]})"},                     // nor below nan
      {{0, 0, 0, 0, 0}, 0.1f, R"({"silences":[[0.0,0.05]]})"},                 // from the first frame to the last
      {{0, 0, 0, 0, 0.5f}, 0.1f, R"({"silences":[[0.0,0.04]]})"},              // a loud partial window closes the run
      {{0.5f, 0.5f, 0, 0}, 0.1f, R"({"silences":[[0.02,0.04]]})"},             // an exact end closes at the end
  };
  // At 100 frames per second a window is 2 frames, and blocks of 2 line up with the windows, so
  // only the threshold and the handling of the ends are under test.
  for (const auto& c : cases) EXPECT_EQ(runs_text(detect(c.levels, 100, c.threshold, 2)), c.want) << c.want;
}

// A fraction of a frame is dropped: 11025 * 0.02 is 220.5 and gives 220. At 10 frames per second
// the product is 0.2, which would leave an empty window, so one frame is used.
TEST(WavoltSilences, WindowIsTwentyMilliseconds) {
  EXPECT_EQ(wavolt::SilenceDetector(44100, 0.1f).window_frames(), 882);
  EXPECT_EQ(wavolt::SilenceDetector(48000, 0.1f).window_frames(), 960);
  EXPECT_EQ(wavolt::SilenceDetector(16000, 0.1f).window_frames(), 320);
  EXPECT_EQ(wavolt::SilenceDetector(11025, 0.1f).window_frames(), 220);
  EXPECT_EQ(wavolt::SilenceDetector(10, 0.1f).window_frames(), 1);
}

TEST(WavoltSilences, FilterKeepsLongRunsAndShortensThem) {
  // With a minimum of 0.8 the runs of 0.78 and 0.35 s are too short. The run from 1 to 1.86 is
  // long enough, but a padding of 0.4 leaves just 1.4 to 1.46, and so short a rest is not
  // reported. The run from 3 to 4 leaves 3.4 to 3.6.
  std::vector<wavolt::Run> runs{{0, 0.78}, {1, 1.86}, {3, 4}, {5, 5.35}};
  EXPECT_EQ(runs_text(wavolt::filter_runs(runs, 0.8, 0.4)), R"({"silences":[[3.4,3.6]]})");
  EXPECT_EQ(runs_text(wavolt::filter_runs(runs, 0.3, 0)), R"({"silences":[[0.0,0.78],[1.0,1.86],[3.0,4.0],[5.0,5.35]]})");
  // Negative padding widens; nan or infinite values report nothing rather than text JSON cannot hold.
  EXPECT_EQ(runs_text(wavolt::filter_runs({{1, 2}}, 0.5, -0.25)), R"({"silences":[[0.75,2.25]]})");
  EXPECT_EQ(runs_text(wavolt::filter_runs({{1, 2}}, std::nan(""), 0)), R"({"silences":[]})");
  EXPECT_EQ(runs_text(wavolt::filter_runs({{1, 2}}, 0.5, -INFINITY)), R"({"silences":[]})");
}

// ---- the command line, before any file is opened ----

std::string run_error(std::vector<std::string> args) {
  // A success comes back with "ok: " in front, which matches none of the expected messages, so a
  // command line that is wrongly accepted fails the case and shows its output.
  auto r = wavolt::run(args);
  return r ? "ok: " + *r : r.error();
}

TEST(WavoltCommandLine, UsageAndOperandChecks) {
  const std::string peaks = "usage: peaks <input> <buckets>";
  const std::string silences = "usage: silences <input> <threshold> <minDuration> <padding>";
  const std::string render = "usage: render <input> <output.m4a> <a1> <b1> \u2026";
  // The names "a" and "b" stand for no real files. A message about opening one would mean that the
  // operands were no longer checked first. One bad pair refuses the whole list, even after a good
  // pair, as in 0 1 nan 2.
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{}, "usage: peaks|render \u2026"},
      {{"foo"}, "unknown subcommand: foo"},
      {{"Peaks", "a", "1"}, "unknown subcommand: Peaks"},
      {{"peaks", "a"}, peaks},
      {{"peaks", "a", "1", "2"}, peaks},
      {{"peaks", "a", "0"}, peaks},
      {{"peaks", "a", "-5"}, peaks},
      {{"peaks", "a", "12a"}, peaks},
      {{"peaks", "a", "1.5"}, peaks},
      {{"peaks", "a", ""}, peaks},
      {{"peaks", "a", " 5"}, peaks},
      {{"peaks", "a", "1000001"}, peaks},  // past the cap
      {{"silences", "a", "0.012", "0.8"}, silences},
      {{"silences", "a", "x", "0.8", "0.2"}, silences},
      {{"silences", "a", "0.012", "0.8", "0.2 "}, silences},
      {{"render", "a", "b", "1"}, render},
      {{"render", "a", "b", "1", "2", "3"}, "segments must be start/end pairs"},
      {{"render", "a", "b", "2", "2"}, "bad segment"},
      {{"render", "a", "b", "3", "1"}, "bad segment"},
      {{"render", "a", "b", "0", "x"}, "bad segment"},
      {{"render", "a", "b", "0", "1", "nan", "2"}, "bad segment"},
      {{"render", "a", "b", "0", "inf"}, "bad segment"},
      {{"render", "a", "b", "-inf", "1"}, "bad segment"},
  };
  for (const auto& c : cases) {
    // Brackets around the arguments make empty ones and those with a blank at the edge visible in
    // a failure.
    std::string joined;
    for (const auto& a : c.args) joined += "[" + a + "]";
    EXPECT_EQ(run_error(c.args), c.want) << joined;
  }
}

// ---- the program on real files ----

struct TempDir {
  fsys::path path;
  TempDir() {
    // `mkdtemp` writes the chosen name over the six X characters in place, so it needs a writable
    // string and not a literal.
    std::string pattern = (fsys::temp_directory_path() / "wavolt-test-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    // With an error code passed in, a folder that cannot be removed does not throw out of the
    // destructor.
    std::error_code ec;
    fsys::remove_all(path, ec);
  }
};

// A WAV file: 16-bit integer or 32-bit float samples, interleaved.
void write_wav(const fsys::path& p, int rate, int channels, const std::vector<float>& interleaved, bool as_float = false) {
  std::ofstream f(p, std::ios::binary);
  // Numbers go out in the byte order of the machine, which matches the little-endian fields of WAV
  // only on a little-endian machine.
  auto u32 = [&](std::uint32_t v) { f.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](std::uint16_t v) { f.write(reinterpret_cast<const char*>(&v), 2); };
  std::uint16_t bytes = as_float ? 4 : 2;
  std::uint32_t data = static_cast<std::uint32_t>(interleaved.size() * bytes);
  f.write("RIFF", 4);
  // The RIFF size counts what follows its own field: 4 bytes for "WAVE", 24 for the format chunk,
  // 8 for the head of the data chunk, which is 36, and then the samples.
  u32(36 + data);
  f.write("WAVEfmt ", 8);
  u32(16);
  // The format tag is 3 for floating point samples and 1 for integer PCM. It has to agree with the
  // bits per sample written below.
  u16(as_float ? 3 : 1);
  u16(static_cast<std::uint16_t>(channels));
  u32(static_cast<std::uint32_t>(rate));
  u32(static_cast<std::uint32_t>(rate * channels * bytes));
  u16(static_cast<std::uint16_t>(channels * bytes));
  u16(static_cast<std::uint16_t>(bytes * 8));
  f.write("data", 4);
  u32(data);
  for (float s : interleaved) {
    if (as_float) {
      f.write(reinterpret_cast<const char*>(&s), 4);
    } else {
      // The upper bound is just under 1 because 1.0 would scale to 32768, one more than 16 bits
      // can hold. A sample of 0.5 becomes 16384, so such levels are stored without rounding.
      auto v = static_cast<std::int16_t>(std::lrint(std::clamp(s, -1.0f, 32767.0f / 32768.0f) * 32768.0f));
      f.write(reinterpret_cast<const char*>(&v), 2);
    }
  }
}

// A square wave of the given amplitude: every sample has that magnitude.
std::vector<float> square(int rate, double seconds, float amplitude) {
  std::vector<float> s(static_cast<std::size_t>(std::llround(rate * seconds)));
  // The sign flips after every 20 samples whatever the rate, which gives 200 Hz at 8000 frames per
  // second. As no sample passes through zero, even a bucket of a few frames has the full amplitude
  // as its peak.
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = (i / 20) % 2 ? amplitude : -amplitude;
  return s;
}

// A 220 Hz sine: what lossy codecs keep close to its level, unlike the edges of a square wave.
std::vector<float> sine(int rate, double seconds, float amplitude) {
  std::vector<float> s(static_cast<std::size_t>(std::llround(rate * seconds)));
  for (std::size_t i = 0; i < s.size(); ++i)
    s[i] = amplitude * static_cast<float>(std::sin(2 * M_PI * 220.0 * static_cast<double>(i) / rate));
  return s;
}

std::vector<float> concat(std::initializer_list<std::vector<float>> parts) {
  std::vector<float> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The status is -1 when the process could not be run at all, which sets that apart from the 0 and
// 1 that the tests expect.
struct Ran {
  int status;
  std::string out, err;
};

Ran wavolt_run(const std::vector<std::string>& args) {
  auto r = proc::run(WAVOLT_BINARY, args, {.timeout = std::chrono::seconds(120)});
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text);
  // The expectation above records a failure but does not leave the function, so this return keeps
  // the lines below from reading a result that is not there.
  if (!r) return {-1, "", ""};
  EXPECT_FALSE(r->timed_out);
  return {r->exit_code, r->out, r->err};
}

// A failed run has one shape: status 1, nothing on standard output, and the message with one line
// feed on standard error. The exact comparison also catches log lines from FFmpeg getting through.
void expect_failure(const Ran& r, const std::string& message) {
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, message + "\n");
}

Ran ffprobe(const fsys::path& p, const std::string& entries) {
  // The format options drop section wrappers and key names, leaving one bare value per line, so a
  // stereo file answers "2\n" when asked for its channels.
  auto r = proc::run("ffprobe", {"-v", "error", "-show_entries", entries, "-of", "default=nw=1:nk=1", p.string()});
  if (!r) return {-1, "", r.error().text};
  return {r->exit_code, r->out, r->err};
}

// GoogleTest makes a new fixture object for each test, so each one starts with an empty folder,
// and the folder goes when the test ends.
class WavoltProgram : public ::testing::Test {
 protected:
  TempDir dir;
  fsys::path file(const std::string& name) const { return dir.path / name; }
};

TEST_F(WavoltProgram, ArgumentFailuresWriteOneLineAndNothingElse) {
  expect_failure(wavolt_run({}), "usage: peaks|render \u2026");
  expect_failure(wavolt_run({"foo"}), "unknown subcommand: foo");
  // No help of its own: a flag is a subcommand it does not know.
  expect_failure(wavolt_run({"--help"}), "unknown subcommand: --help");
  expect_failure(wavolt_run({"-h"}), "unknown subcommand: -h");
  // Operands are checked before the (missing) file is opened.
  expect_failure(wavolt_run({"peaks", file("missing.wav").string(), "0"}), "usage: peaks <input> <buckets>");
  expect_failure(wavolt_run({"render", file("missing.wav").string(), file("o.m4a").string(), "3", "1"}), "bad segment");
  EXPECT_FALSE(fsys::exists(file("o.m4a")));
}

TEST_F(WavoltProgram, PeaksOfWavFiles) {
  write_wav(file("half.wav"), 44100, 1, square(44100, 1, 0.5f));
  Ran r = wavolt_run({"peaks", file("half.wav").string(), "4"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\"duration_seconds\":1.0,\"peaks\":[0.5000,0.5000,0.5000,0.5000]}\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(wavolt_run({"peaks", file("half.wav").string(), "+2"}).out,
            "{\"duration_seconds\":1.0,\"peaks\":[0.5000,0.5000]}\n");

  // Stereo: the level is the louder channel, not a mix.
  std::vector<float> stereo;
  // The left channel is silent and the right one has magnitude 0.25. A mix to mono would show
  // 0.1250, so the expected 0.2500 tells the two apart.
  for (int i = 0; i < 8000; ++i) stereo.insert(stereo.end(), {0.0f, i % 2 ? 0.25f : -0.25f});
  write_wav(file("stereo.wav"), 8000, 2, stereo);
  EXPECT_EQ(wavolt_run({"peaks", file("stereo.wav").string(), "2"}).out,
            "{\"duration_seconds\":1.0,\"peaks\":[0.2500,0.2500]}\n");

  // A float file beyond full scale in its second half.
  write_wav(file("loud.wav"), 8000, 1, concat({square(8000, 0.5, 0.125f), square(8000, 0.5, 1.5f)}), true);
  // Float samples skip the clamp in `write_wav`, so 1.5 really is in the file. The first half
  // still reads 0.1250, which shows that peaks are capped at 1 and not scaled down to the loudest.
  EXPECT_EQ(wavolt_run({"peaks", file("loud.wav").string(), "2"}).out,
            "{\"duration_seconds\":1.0,\"peaks\":[0.1250,1.0000]}\n");

  // The only frame goes to bucket 0, and buckets that receive no frame stay at 0. The duration is
  // 1 / 44100 s.
  write_wav(file("one.wav"), 44100, 1, {0.5f});
  EXPECT_EQ(wavolt_run({"peaks", file("one.wav").string(), "3"}).out,
            "{\"duration_seconds\":2.2675736961451248e-05,\"peaks\":[0.5000,0.0000,0.0000]}\n");
}

TEST_F(WavoltProgram, PeaksBucketsDoNotDependOnBlocks) {
  // 200,000 frames; single loud frames at the first frame of the second block and at the end.
  std::vector<float> s(200000, 0.0f);
  // Both levels are sums of powers of two, so they pass through 16-bit samples and four decimals
  // unchanged and can be compared for equality below. Frame 199999 maps to 99.9995 and so to
  // bucket 99.
  s[65536] = 0.75f;
  s[199999] = 0.5f;
  write_wav(file("long.wav"), 16000, 1, s);
  Ran r = wavolt_run({"peaks", file("long.wav").string(), "100"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto v = json::parse(r.out);
  ASSERT_TRUE(v) << r.out;
  const auto& peaks = v->find("peaks")->as_array();
  ASSERT_EQ(peaks.size(), 100u);
  EXPECT_EQ(v->find("duration_seconds")->as_float(), 12.5);
  for (std::size_t b = 0; b < 100; ++b) {
    double want = b == 32 ? 0.75 : b == 99 ? 0.5 : 0.0;  // 65536 / 200000 * 100 = 32.768
    EXPECT_EQ(peaks[b].as_float(), want) << b;
  }
}

TEST_F(WavoltProgram, OpenFailuresAndEmptyAudio) {
  std::string missing = file("no such.wav").string();
  expect_failure(wavolt_run({"peaks", missing, "3"}), "cannot open " + missing);
  expect_failure(wavolt_run({"silences", missing, "0.012", "0.8", "0.2"}), "cannot open " + missing);
  // The unnamed stream is closed at the end of the statement, so the text is on disk before the
  // program is started.
  std::ofstream(file("notes.txt")) << "just some words, not audio\n";
  expect_failure(wavolt_run({"peaks", file("notes.txt").string(), "3"}), "cannot open " + file("notes.txt").string());
  // A path that looks like an FFmpeg protocol is still a local file.
  expect_failure(wavolt_run({"peaks", "http://127.0.0.1:9/x.wav", "3"}), "cannot open http://127.0.0.1:9/x.wav");

  // The header is valid and the data chunk has no bytes, so opening succeeds and the failure comes
  // from the length check.
  write_wav(file("empty.wav"), 16000, 1, {});
  expect_failure(wavolt_run({"peaks", file("empty.wav").string(), "3"}), "empty audio");
  Ran s = wavolt_run({"silences", file("empty.wav").string(), "0.012", "0.8", "0.2"});
  EXPECT_EQ(s.status, 0) << s.err;
  EXPECT_EQ(s.out, "{\"silences\":[]}\n");
}

// A header may claim anything. A sample rate or channel count that no recording has, or a path
// that is no regular file, is a file that cannot be opened, at once; a header that lies within
// the bounds is read for the frames that are there (its stated length still gives the duration).
TEST_F(WavoltProgram, HostileAudioIsRefusedOrReadForWhatIsThere) {
  for (const auto& h : media::test_streams::hostile_audio(dir.path)) {
    SCOPED_TRACE(h.what);
    expect_failure(wavolt_run({"peaks", h.path.string(), "4"}), "cannot open " + h.path.string());
    expect_failure(wavolt_run({"silences", h.path.string(), "0.012", "0.8", "0.2"}), "cannot open " + h.path.string());
  }
  for (const auto& h : media::test_streams::lying_but_readable_audio(dir.path)) {
    SCOPED_TRACE(h.what);
    Ran r = wavolt_run({"peaks", h.path.string(), "4"});
    EXPECT_EQ(r.status, 0) << r.err;
    // Only the start of the output is compared, because the duration follows whatever the header
    // claims.
    EXPECT_TRUE(r.out.starts_with("{\"duration_seconds\":")) << r.out;
    Ran s = wavolt_run({"silences", h.path.string(), "0.012", "0.8", "0.2"});
    EXPECT_EQ(s.status, 0) << s.err;
  }
}

TEST_F(WavoltProgram, SilencesWithTheApplicationsValues) {
  // The middle second at 0.01 lies below the threshold of 0.012, giving a run from 1.0 to 2.0, and
  // the padding of 0.2 turns it into 1.2 to 1.8. A window is 960 frames, which divides 48000, so
  // the bounds fall exactly on the joins.
  write_wav(file("three.wav"), 48000, 1,
            concat({square(48000, 1, 0.5f), square(48000, 1, 0.01f), square(48000, 1, 0.5f)}));
  Ran r = wavolt_run({"silences", file("three.wav").string(), "0.012", "0.8", "0.2"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\"silences\":[[1.2,1.8]]}\n");

  // The vector holds interleaved samples for two channels, so this is 96000 frames, or 2 s.
  // Padding is taken off at the ends of the file too: 0 to 2 becomes 0.2 to 1.8.
  write_wav(file("quiet.wav"), 48000, 2, std::vector<float>(2 * 96000, 0.0f));
  EXPECT_EQ(wavolt_run({"silences", file("quiet.wav").string(), "0.012", "0.8", "0.2"}).out,
            "{\"silences\":[[0.2,1.8]]}\n");
}

// Corrupted compressed audio fails the run instead of giving a waveform of part of the file.
TEST_F(WavoltProgram, ReadErrorPartWayFails) {
  write_wav(file("tone.wav"), 16000, 1, square(16000, 20, 0.5f));
  auto enc = proc::run("ffmpeg", {"-v", "error", "-y", "-i", file("tone.wav").string(), file("tone.flac").string()});
  ASSERT_TRUE(enc && enc->ok()) << (enc ? enc->err : enc.error().text);
  std::string bytes;
  {
    std::ifstream in(file("tone.flac"), std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  // The damage begins in the middle, which leaves the header and the early audio intact. The file
  // therefore opens, and the failure has to come from a later read.
  for (std::size_t i = bytes.size() / 2; i < bytes.size() / 2 + 4000; ++i) bytes[i] = static_cast<char>(i * 7);
  std::ofstream(file("broken.flac"), std::ios::binary) << bytes;
  for (std::vector<std::string> args : {std::vector<std::string>{"peaks", file("broken.flac").string(), "10"},
                                        {"silences", file("broken.flac").string(), "0.012", "0.8", "0.2"}}) {
    Ran r = wavolt_run(args);
    EXPECT_EQ(r.status, 1) << args[0];
    EXPECT_EQ(r.out, "");
    // Either prefix will do, since damage may show while reading the file or while decoding what
    // was read.
    EXPECT_TRUE(r.err.starts_with("decode error: ") || r.err.starts_with("read error: ")) << r.err;
  }
}

// The same audio through the codecs a meeting folder may hold.
TEST_F(WavoltProgram, ReadsCompressedFormats) {
  // One second of tone, two of silence and one of tone make 4 s, so each of the 8 buckets below
  // covers half a second. Buckets 3 and 4 span 1.5 to 2.5 s, well away from the joins, where a
  // lossy codec smears the tone into the silence.
  write_wav(file("src.wav"), 48000, 1, concat({sine(48000, 1, 0.5f), std::vector<float>(96000, 0.0f), sine(48000, 1, 0.5f)}));
  for (const char* ext : {"flac", "mp3", "m4a", "opus", "ogg"}) {
    fsys::path out = file(std::string("src.") + ext);
    auto enc = proc::run("ffmpeg", {"-v", "error", "-y", "-i", file("src.wav").string(), out.string()});
    ASSERT_TRUE(enc && enc->ok()) << ext << (enc ? enc->err : enc.error().text);
    Ran p = wavolt_run({"peaks", out.string(), "8"});
    ASSERT_EQ(p.status, 0) << ext << p.err;
    auto v = json::parse(p.out);
    ASSERT_TRUE(v) << p.out;
    EXPECT_NEAR(v->find("duration_seconds")->number(), 4.0, 0.1) << ext;
    const auto& peaks = v->find("peaks")->as_array();
    ASSERT_EQ(peaks.size(), 8u);
    EXPECT_NEAR(peaks[1].number(), 0.5, 0.08) << ext;  // clear of the onset click
    EXPECT_LT(peaks[3].number(), 0.01) << ext;
    EXPECT_LT(peaks[4].number(), 0.01) << ext;
    EXPECT_NEAR(peaks[7].number(), 0.5, 0.1) << ext;

    Ran s = wavolt_run({"silences", out.string(), "0.012", "0.8", "0.2"});
    ASSERT_EQ(s.status, 0) << ext << s.err;
    auto sv = json::parse(s.out);
    ASSERT_TRUE(sv) << s.out;
    const auto& runs = sv->find("silences")->as_array();
    ASSERT_EQ(runs.size(), 1u) << ext << s.out;
    // The silence runs from 1.0 to 3.0 in the source, and the padding of 0.2 makes that 1.2 to
    // 2.8. The tolerance allows for the shift of edges by the codec.
    EXPECT_NEAR(runs[0].as_array()[0].number(), 1.2, 0.1) << ext;
    EXPECT_NEAR(runs[0].as_array()[1].number(), 2.8, 0.1) << ext;
  }
}

// ---- render ----

// A source whose level tells where a moment came from: second k has amplitude 0.05 * (k + 1).
std::vector<float> staircase(int rate, int seconds) {
  std::vector<float> s;
  for (int k = 0; k < seconds; ++k) {
    // A part holds 220 whole cycles, so it ends where the next begins and the joins have no jump
    // in phase. Up to 20 seconds stay within full scale.
    auto part = sine(rate, 1, 0.05f * static_cast<float>(k + 1));
    s.insert(s.end(), part.begin(), part.end());
  }
  return s;
}

// Amplitudes of the rendered file, one per half second: the sine's RMS over the middle of each
// half second (clear of the codec's ringing at the joins), times the square root of two.
std::vector<double> half_second_levels(const fsys::path& m4a, double duration) {
  auto reader = wavolt::AudioReader::open(m4a.string());
  EXPECT_TRUE(reader.has_value());
  if (!reader) return {};
  const double rate = reader->info().sample_rate;
  std::vector<float> samples;
  wavolt::Block block(reader->info().channels, wavolt::kBlockFrames);
  while (true) {
    auto n = reader->read(block);
    EXPECT_TRUE(n.has_value());
    if (!n || *n == 0) break;
    // Only the first channel is kept, which is enough because the files measured this way are
    // mono.
    samples.insert(samples.end(), block.channel(0), block.channel(0) + *n);
  }
  std::vector<double> out;
  for (int h = 0; h < static_cast<int>(std::lround(duration * 2)); ++h) {
    // Measures from 0.1 to 0.4 s into each half second. These 0.3 s are 66 whole cycles of the 220
    // Hz tone, so the RMS does not depend on the phase at which the span starts.
    auto from = static_cast<std::size_t>((h * 0.5 + 0.1) * rate), to = static_cast<std::size_t>((h * 0.5 + 0.4) * rate);
    double sum = 0;
    for (std::size_t i = from; i < to && i < samples.size(); ++i) sum += double(samples[i]) * samples[i];
    // The sum is divided by the full span even if the samples ran out, so a file that is too short
    // shows a lower level instead of passing.
    out.push_back(std::sqrt(2 * sum / static_cast<double>(to - from)));
  }
  return out;
}

TEST_F(WavoltProgram, RenderKeepsSegmentsInTheGivenOrder) {
  write_wav(file("src.wav"), 44100, 1, staircase(44100, 14));
  fsys::path out = file("audio.edit.tmp.m4a");
  Ran r = wavolt_run({"render", file("src.wav").string(), out.string(), "0", "2", "5", "7.5"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\"duration_seconds\":4.5}\n");
  EXPECT_EQ(r.err, "");
  Ran probe = ffprobe(out, "stream=codec_name,sample_rate,channels:format=format_name");
  EXPECT_EQ(probe.out, "aac\n44100\n1\nmov,mp4,m4a,3gp,3g2,mj2\n");
  // AAC is coded in frames of 1024 samples, about 0.023 s at this rate, so the container's
  // duration may be off by that much.
  EXPECT_NEAR(std::stod(ffprobe(out, "format=duration").out), 4.5, 0.03);

  // Half seconds: 0-2 s of the source (levels 0.05, 0.10), then 5-7.5 s (0.30, 0.35, 0.40 for
  // the last half second).
  auto levels = half_second_levels(out, 4.5);
  std::vector<double> want{0.05, 0.05, 0.10, 0.10, 0.30, 0.30, 0.35, 0.35, 0.40};
  ASSERT_EQ(levels.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(levels[i], want[i], 0.03) << i;

  // Out of order and overlapping: 10-12 s, then 0-1 s, then 11-12 s again.
  Ran again = wavolt_run({"render", file("src.wav").string(), out.string(), "10", "12", "0", "1", "11", "12"});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, "{\"duration_seconds\":4.0}\n");
  levels = half_second_levels(out, 4.0);
  // Second 10 has level 0.05 * 11 = 0.55 and second 11 has 0.60. Second 11 appears twice because
  // overlapping segments are not merged, which also makes the length 2 + 1 + 1 = 4 s. The earlier
  // output at the same path is replaced.
  want = {0.55, 0.55, 0.60, 0.60, 0.05, 0.05, 0.60, 0.60};
  ASSERT_EQ(levels.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(levels[i], want[i], 0.03) << i;
}

TEST_F(WavoltProgram, RenderReachesPastTheSourceOnlyAsFarAsItGoes) {
  write_wav(file("src.wav"), 16000, 2, std::vector<float>(2 * 16000 * 3, 0.25f));
  fsys::path out = file("o.m4a");
  // A segment reaching past the end keeps what the source has; one wholly outside is refused.
  Ran r = wavolt_run({"render", file("src.wav").string(), out.string(), "-1", "0.5", "2", "9"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The source is 3 s long, so -1 to 0.5 gives 0.5 s and 2 to 9 gives 1 s.
  EXPECT_EQ(r.out, "{\"duration_seconds\":1.5}\n");
  EXPECT_EQ(ffprobe(out, "stream=channels").out, "2\n");
  expect_failure(wavolt_run({"render", file("src.wav").string(), out.string(), "0", "1", "4", "5.5"}),
                 "insert segment [4.0,5.5]: the range holds no audio of the source");
  // Finite bounds pass the command line check however large they are. At 16000 frames per second
  // these would be frame numbers beyond any 64-bit integer, so they have to be refused as a range
  // and cannot simply be converted.
  expect_failure(wavolt_run({"render", file("src.wav").string(), out.string(), "1e300", "2e300"}),
                 "insert segment [1e+300,2e+300]: the range holds no audio of the source");
}

TEST_F(WavoltProgram, RenderLeavesTheOutputAloneUnlessItSucceeds) {
  write_wav(file("src.wav"), 22050, 1, square(22050, 2, 0.5f));
  fsys::path out = file("audio.edit.tmp.m4a");
  std::ofstream(out) << "earlier";

  std::ofstream(file("notes.txt")) << "not audio at all\n";
  Ran bad = wavolt_run({"render", file("notes.txt").string(), out.string(), "0", "1"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.out, "");
  // Plain text may be rejected on opening or be opened without an audio track, so both messages
  // are accepted.
  EXPECT_TRUE(bad.err.starts_with("load tracks: ") || bad.err == "no audio track in source\n") << bad.err;

  expect_failure(wavolt_run({"render", file("src.wav").string(), out.string(), "5", "6"}),
                 "insert segment [5.0,6.0]: the range holds no audio of the source");
  {
    std::ifstream in(out);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text, "earlier");
  }
  // No temporary files are left behind either.
  EXPECT_EQ(std::distance(fsys::directory_iterator(dir.path), fsys::directory_iterator()), 3);

  // Bounds are taken to the nearest frame: 0.75 s is 16537.5 frames at 22,050 per second.
  Ran ok = wavolt_run({"render", file("src.wav").string(), out.string(), "0.5", "1.25"});
  ASSERT_EQ(ok.status, 0) << ok.err;
  // The start is frame 11025 and the end 27562.5, which rounds to 27563. That leaves 16538 frames,
  // and 16538 / 22050 is the duration printed, slightly more than the 0.75 s asked for.
  EXPECT_EQ(ok.out, "{\"duration_seconds\":0.7500226757369615}\n");
  EXPECT_EQ(ffprobe(out, "stream=codec_name").out, "aac\n");
  // The count is still three, for the source, the text file and the output, so the successful
  // render left no extra file either.
  EXPECT_EQ(std::distance(fsys::directory_iterator(dir.path), fsys::directory_iterator()), 3);
}

// A render cut short (killed at its first write) leaves one of our temporary files, private,
// beside its output, which the sweep of that folder removes. A finished render has the usual mode
// of a new file: the edited audio is the user's, like the recording.
TEST_F(WavoltProgram, ARenderCutShortLeavesAPrivateTemporaryFileTheSweepKnows) {
  write_wav(file("src.wav"), 16000, 1, sine(16000, 1, 0.25f));
  const fsys::path out = file("audio.edit.tmp.m4a");
  const std::vector<std::string> args{"render", file("src.wav").string(), out.string(), "0", "1"};
  // The names are recorded before the run, so whatever the killed process leaves can be told from
  // the source file.
  const auto before = fs::testing::names_in(dir.path);
  // SIGXFSZ is raised when a write passes the file size limit. It ends the process without running
  // destructors, so no cleanup of its own can remove the file.
  ASSERT_EQ(fs::testing::run_killed_at_first_write(WAVOLT_BINARY, args), SIGXFSZ);
  std::vector<std::string> left;
  for (const auto& n : fs::testing::names_in(dir.path))
    if (!before.contains(n)) left.push_back(n);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(fs::testing::temp_name_dest(left[0]), "audio.edit.tmp.m4a") << left[0];
  EXPECT_EQ(fs::testing::mode_of(file(left[0])), 0600);
  // An age of zero seconds makes even a file written just now old enough for the sweep, and the
  // result counts what was removed.
  EXPECT_EQ(fs::remove_stale_temp_files(dir.path, std::chrono::seconds(0)), 1u);

  // The mask belongs to the whole process, so it is put back right after the run. With 022 the
  // usual mode 0666 of a new file becomes 0644.
  const mode_t mask = ::umask(022);  // what the child inherits
  Ran ok = wavolt_run(args);
  ::umask(mask);
  ASSERT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(fs::testing::mode_of(out), 0644);
  // The folder must hold the earlier names plus the output and nothing else.
  auto after = before;
  after.insert("audio.edit.tmp.m4a");
  EXPECT_EQ(fs::testing::names_in(dir.path), after);
}

TEST_F(WavoltProgram, OnlyTheFirstAudioTrackCounts) {
  write_wav(file("a.wav"), 16000, 1, sine(16000, 2, 0.125f));
  write_wav(file("b.wav"), 16000, 1, sine(16000, 2, 0.75f));
  fsys::path two = file("two.mka");
  // The two map options keep both tracks, where ffmpeg would otherwise choose one, and copying
  // leaves the samples as they are.
  auto mux = proc::run("ffmpeg", {"-v", "error", "-y", "-i", file("a.wav").string(), "-i", file("b.wav").string(), "-map",
                                  "0", "-map", "1", "-c", "copy", two.string()});
  ASSERT_TRUE(mux && mux->ok()) << (mux ? mux->err : mux.error().text);
  // At 16000 frames per second the 220 Hz phase moves on a grid of 1/800 cycle, which includes the
  // crest, so the peak is exactly 0.1250. The second track would show 0.7500.
  EXPECT_EQ(wavolt_run({"peaks", two.string(), "2"}).out, "{\"duration_seconds\":2.0,\"peaks\":[0.1250,0.1250]}\n");
  Ran r = wavolt_run({"render", two.string(), file("o.m4a").string(), "0", "1"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ffprobe(file("o.m4a"), "stream=index").out, "0\n");
  auto levels = half_second_levels(file("o.m4a"), 1.0);
  ASSERT_EQ(levels.size(), 2u);
  // The other track's level of 0.75 is far outside this tolerance, so neither that track nor a mix
  // of the two would pass.
  EXPECT_NEAR(levels[1], 0.125, 0.03);
}

}  // namespace
