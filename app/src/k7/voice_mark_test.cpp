#include <gtest/gtest.h>

#include "k7/voice_mark.h"
#include "k7sim/audio.h"

using k7::voice_mark::parse_voice_marks;
using Bytes = std::vector<std::uint8_t>;

TEST(VoiceMarks, TrailerCases) {
  const Bytes audio = k7sim::mpeg_like(1000);
  struct Case {
    const char* what;
    Bytes file;
    std::vector<std::uint32_t> marks;
    std::uint64_t audio_len;
  };
  Bytes lying = k7sim::with_voice_marks(audio, {1, 2, 3});
  lying[1000 + 8] = 9;  // count 9 in either byte order no longer ends at the end of the file
  Bytes far = k7sim::with_voice_marks(Bytes(10, 1), {5});
  far.insert(far.end(), 400012, 0);  // magic more than 400,012 bytes before the end
  const std::vector<Case> cases = {
      {"little-endian", k7sim::with_voice_marks(audio, {1500, 90000, 3600000}), {1500, 90000, 3600000}, 1000},
      {"big-endian", k7sim::with_voice_marks(audio, {1500, 90000, 3600000}, true), {1500, 90000, 3600000}, 1000},
      {"count 0", k7sim::with_voice_marks(audio, {}), {}, 1000},
      {"count lies", lying, {}, lying.size()},
      {"no trailer", audio, {}, 1000},
      {"too short", Bytes(11, 'T'), {}, 11},
      {"beyond the search window", far, {}, far.size()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto got = parse_voice_marks(c.file);
    EXPECT_EQ(got.marks_ms, c.marks);
    EXPECT_EQ(got.audio_len, c.audio_len);
    // The tail alone, as staging reads it from disk, gives the same answer.
    const std::size_t n = std::min<std::size_t>(c.file.size(), k7::voice_mark::MAX_TRAILER);
    const auto tail = parse_voice_marks(std::span(c.file).last(n), c.file.size());
    EXPECT_EQ(tail.marks_ms, c.marks);
    EXPECT_EQ(tail.audio_len, c.audio_len);
  }
}
