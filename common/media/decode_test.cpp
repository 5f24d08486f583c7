// The in-process decoder on files sox writes at test time: rate, channels and length as the file
// states them, every sample delivered once, seeking, a sink that stops early, and where opening
// stops for files that are not audio.
#include "media/decode.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fs/fs.h"
#include "proc/proc.h"

namespace {

namespace fsys = std::filesystem;
using media::decode::Decoder;
using media::decode::Stage;

class Decode : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fsys::temp_directory_path() / ("media-decode-" + std::to_string(::getpid()));
    fsys::create_directories(dir);
  }
  void TearDown() override {
    std::error_code ec;
    fsys::remove_all(dir, ec);
  }
  // A sine of `seconds` at `rate` with `channels`, in the format the name's extension gives.
  fsys::path synth(const std::string& name, int rate, int channels, double seconds) {
    const fsys::path out = dir / name;
    auto r = proc::run("sox", {"-D", "-n", "-r", std::to_string(rate), "-c", std::to_string(channels), out.string(),
                               "synth", std::to_string(seconds), "sine", "440", "vol", "0.5"});
    EXPECT_TRUE(r && r->ok()) << (r ? r->err : r.error().text);
    return out;
  }
  // Samples delivered until the end, or until `limit` when given.
  static std::size_t drain(Decoder& d, std::size_t limit = SIZE_MAX) {
    std::size_t n = 0;
    auto r = d.decode([&](std::span<const std::int16_t> block) {
      n += block.size();
      return n < limit;
    });
    EXPECT_TRUE(r) << r.error();
    return n;
  }
  fsys::path dir;
};

TEST_F(Decode, FilesDecodeWholeAtTheirOwnRateAndChannels) {
  struct Case {
    const char* name;
    int rate;
    int channels;
  };
  for (const Case& c : {Case{"stereo.wav", 44100, 2}, Case{"mono.flac", 16000, 1}}) {
    SCOPED_TRACE(c.name);
    auto d = Decoder::open(synth(c.name, c.rate, c.channels, 1.5));
    ASSERT_TRUE(d) << d.error().message;
    EXPECT_EQ(d->sample_rate(), c.rate);
    EXPECT_EQ(d->channels(), c.channels);
    const std::int64_t frames = c.rate * 3 / 2;
    ASSERT_TRUE(d->frame_count());
    EXPECT_EQ(*d->frame_count(), frames);
    EXPECT_EQ(drain(*d), static_cast<std::size_t>(frames * c.channels));
  }
}

TEST_F(Decode, SeekSkipsAheadAndASinkMayStop) {
  const auto wav = synth("tone.wav", 8000, 1, 2.0);
  auto d = Decoder::open(wav);
  ASSERT_TRUE(d) << d.error().message;
  d->seek(1.5);
  const std::size_t rest = drain(*d);
  EXPECT_GE(rest, 4000u - 1024u);  // the seek lands on the packet at or before 1.5 s
  EXPECT_LE(rest, 4000u + 1024u);
  auto again = Decoder::open(wav);
  ASSERT_TRUE(again);
  EXPECT_LT(drain(*again, 100), 16000u);
}

TEST_F(Decode, OpeningStopsWhereTheFileFailsIt) {
  auto missing = Decoder::open(dir / "none.wav");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().stage, Stage::open);
  ASSERT_TRUE(fs::atomic_write(dir / "notes.wav", "not audio at all, just words"));
  auto text = Decoder::open(dir / "notes.wav");
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().stage, Stage::probe);
}

}  // namespace
