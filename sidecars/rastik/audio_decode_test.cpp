#include "audio_decode.h"

#include <cmath>

#include <gtest/gtest.h>

#include "test_support.h"

namespace rastik::audio {
namespace {

using rastik::testing::TempDir;

// One second of a 440 Hz tone at 44.1 kHz stereo, encoded as each container the recorders and
// imports give us; every one must come back as one second of 16 kHz mono with the tone in it.
TEST(RastikDecode16kMono, CommonContainersBecome16kMono) {
  TempDir dir;
  struct Case {
    const char* extension;
    std::vector<std::string> codec;
  };
  const std::vector<Case> cases = {
      {"wav", {}},
      {"mp3", {"-c:a", "libmp3lame"}},
      {"m4a", {"-c:a", "aac"}},
      {"ogg", {"-c:a", "libopus"}},
      {"flac", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extension);
    const auto path = dir / (std::string("tone.") + c.extension);
    std::vector<std::string> args = {"-nostdin", "-v",  "error", "-f", "lavfi", "-i", "sine=frequency=440:duration=1:sample_rate=44100",
                                     "-ac",      "2"};
    args.insert(args.end(), c.codec.begin(), c.codec.end());
    args.push_back(path.string());
    auto made = proc::run("ffmpeg", args, {.timeout = std::chrono::seconds(60)});
    ASSERT_TRUE(made && made->ok()) << (made ? made->err : made.error().text);

    auto samples = decode16kMono(path);
    ASSERT_TRUE(samples) << samples.error();
    // Encoders pad a little at either end.
    EXPECT_NEAR(static_cast<double>(samples->size()) / kSampleRate, 1.0, 0.08);
    double energy = 0;
    for (std::int16_t s : *samples) energy += double(s) * s;
    EXPECT_GT(std::sqrt(energy / samples->size()), 1000.0);
  }
}

TEST(RastikDecode16kMono, MissingAndNonAudioFilesAreErrorsNamingTheFile) {
  TempDir dir;
  auto missing = decode16kMono(dir / "absent.wav");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("absent.wav"), std::string::npos);

  const auto text = dir / "notes.wav";
  { std::FILE* f = std::fopen(text.c_str(), "w"); std::fputs("not audio at all\n", f); std::fclose(f); }
  auto garbage = decode16kMono(text);
  ASSERT_FALSE(garbage);
  EXPECT_NE(garbage.error().find("notes.wav"), std::string::npos);
}

TEST(RastikDecode16kMono, PlaylistsCannotReachBeyondLocalFiles) {
  TempDir dir;
  const auto list = dir / "list.m3u8";
  {
    std::FILE* f = std::fopen(list.c_str(), "w");
    std::fputs("#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1,\nhttp://127.0.0.1:9/a.ts\n#EXT-X-ENDLIST\n", f);
    std::fclose(f);
  }
  EXPECT_FALSE(decode16kMono(list));
}

}  // namespace
}  // namespace rastik::audio
