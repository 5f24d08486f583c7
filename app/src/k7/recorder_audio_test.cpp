// Format staging of recorder ".hda" files: which bytes give which format, hard links where the
// audio needs no transcoding, a real MP3 where it does, and no "audio." file for bytes of no format.
#include "k7/recorder_audio.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fs/fs.h"
#include "k7sim/audio.h"
#include "media/test_streams.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using k7::recorder_audio::stage_recorder_audio;

// Each case gets its own subfolder holding a REC.hda, so an output file left by one case can't
// satisfy the checks of another.
TEST(RecorderAudio, FormatStagingByContent) {
  const auto dir = std::filesystem::temp_directory_path() / ("opu-stage-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // Hard links to one file share its inode, so comparing inodes tells a link from a copy. The
  // struct starts zeroed, so a path that can't be read yields 0 rather than a stray value.
  auto ino = [](const std::filesystem::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_ino;
  };
  Bytes wav = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E', 1, 2, 3, 4};
  // Differs from the wave case only in the form type at bytes 8 to 11, so a check of the leading
  // RIFF alone would wrongly accept it.
  Bytes riff_other = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'A', 'V', 'I', ' ', 1, 2, 3, 4};
  struct Case {
    const char* name;
    Bytes bytes;
    std::string format;  // empty: an error
    bool linked;
  };
  // The tiny case starts with the MPEG sync bits but ends after two bytes, which is too little to
  // be accepted as MP3.
  const std::vector<Case> cases = {
      {"wave", wav, "wav", true},
      {"mpeg", k7sim::mpeg_like(5000), "mp3", true},
      {"id3", Bytes{'I', 'D', '3', 4, 0, 0, 0, 0}, "mp3", true},
      {"ogg", k7sim::ogg_opus(1, 50), "mp3", false},
      {"raw", [] { auto r = k7sim::raw_opus(50); r.push_back(9); return r; }(), "mp3", false},
      {"riff-other", riff_other, "", false},
      {"tiny", Bytes{0xFF, 0xFB}, "", false},
      {"zeros", Bytes(100, 0), "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto folder = dir / c.name;
    std::filesystem::create_directories(folder);
    const auto raw = folder / "REC.hda";
    ASSERT_TRUE(fs::atomic_write(raw, std::string(c.bytes.begin(), c.bytes.end())));
    auto got = stage_recorder_audio(folder, raw);
    if (c.format.empty()) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().starts_with("unrecognised audio format: ")) << got.error();
      EXPECT_FALSE(std::filesystem::exists(folder / "audio.mp3"));
      continue;
    }
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, c.format);
    const auto out = folder / ("audio." + c.format);
    // Checked in both directions: wave and MPEG input must be linked, and transcoded output must
    // be a separate file.
    EXPECT_EQ(ino(out) == ino(raw), c.linked);
    if (!c.linked) {
      auto s = fs::read_file(out);
      ASSERT_TRUE(s) << s.error();
      // Walking the frames proves that the transcoded file is real MP3 data from its start to its
      // last byte, not merely a file with that name.
      const auto frames = media::test_streams::walk_mp3(Bytes(s->begin(), s->end()));
      EXPECT_TRUE(frames.faults.empty()) << frames.faults.front();
      EXPECT_EQ(frames.end, s->size()) << "trailing bytes after the last frame";
    }
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
