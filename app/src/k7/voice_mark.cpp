/*
 * Searches a file's tail backwards for a marks trailer whose count accounts for every byte up to
 * the end, then separates audio length from marks.
 */
#include "k7/voice_mark.h"
#include "bytes.h"

#include <cstring>

namespace k7::voice_mark {
namespace {

std::uint32_t read_u32(const std::uint8_t* p, bool little) {
  return little ? bytes::le32(p) : bytes::be32(p);
}

}  // namespace

VoiceMarks parse_voice_marks(std::span<const std::uint8_t> tail, std::uint64_t file_len) {
  VoiceMarks none{{}, file_len};
  const std::size_t n = tail.size();
  if (n <= 11 || n > file_len) return none;
  const std::uint64_t base = file_len - n;  // file offset of tail[0]
  const std::size_t lowest = n > MAX_TRAILER ? n - MAX_TRAILER : 0;
  for (std::size_t pos = n - 8;; --pos) {
    if (pos + 12 <= n && std::memcmp(tail.data() + pos, "TovrinVM", 8) == 0) {
      for (bool little : {true, false}) {
        const std::uint32_t count = read_u32(tail.data() + pos + 8, little);
        // With three marks after 1000 audio bytes, pos is 1000 and 1000 + 12 + 12 equals n, 1024;
        // otherwise the search continues.
        if (count <= MAX_MARKS && pos + 12 + 4ull * count == n) {
          VoiceMarks out;
          out.audio_len = base + pos;
          out.marks_ms.reserve(count);
          for (std::uint32_t i = 0; i < count; ++i) out.marks_ms.push_back(read_u32(tail.data() + pos + 12 + 4 * i, little));
          return out;
        }
      }
    }
    // Tested before the decrement because pos is unsigned and would wrap below 0.
    if (pos == lowest) break;
  }
  return none;
}

}  // namespace k7::voice_mark
