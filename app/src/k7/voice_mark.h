// The voice-marks trailer a recorder appends to its audio files: "TovrinVM", a u32 count (at most
// 100000) and that many u32 millisecond marks, ending exactly at the end of the file; little-endian,
// or big-endian when only that reading fits.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace k7::voice_mark {

inline constexpr std::uint32_t MAX_MARKS = 100000;
inline constexpr std::size_t MAX_TRAILER = 12 + 4 * MAX_MARKS;

struct VoiceMarks {
  std::vector<std::uint32_t> marks_ms;
  std::uint64_t audio_len = 0;  // the leading bytes that are audio
};

// `bytes` may be the file's last bytes only (at least MAX_TRAILER of them, or the whole file);
// `file_len` is the whole file's length, so audio_len counts from the file's start.
VoiceMarks parse_voice_marks(std::span<const std::uint8_t> tail, std::uint64_t file_len);
inline VoiceMarks parse_voice_marks(std::span<const std::uint8_t> bytes) { return parse_voice_marks(bytes, bytes.size()); }

}  // namespace k7::voice_mark
