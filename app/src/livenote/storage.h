// The live-note files of a meeting folder: the draft jot, the `live_note` block of meta.md and
// its three small edits, and the joining of the recording's segment files into audio.wav.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "types/live_note.h"

namespace livenote::storage {

// ---- meta.md of a live note ----

// The lock every writer of a meeting's meta.md in the live-note area holds across its read and
// replacement (the block writes here, the status move of ink placement), so that one cannot
// undo the other. One mutex per meeting folder, for the life of the process.
std::unique_lock<std::mutex> lock_meta(const std::filesystem::path& folder);

// The `live_note` block of <folder>/meta.md; absent when the file is missing, its front matter
// unreadable or the block absent.
std::optional<types::LiveNoteMeta> read_live_note(const std::filesystem::path& folder);
// Replaces the block (as the last entry of the front matter), under lock_meta. Nothing is
// written when the file would not change; on every failure meta.md is left as it was.
std::expected<void, std::string> write_live_note(const std::filesystem::path& folder, const types::LiveNoteMeta& meta);

// The three front-end edits, by meeting id (checked before any path is built).
std::expected<void, std::string> edit_anchor_label(std::string_view meeting_id, std::uint64_t jot_idx,
                                                   std::string_view label);
std::expected<void, std::string> delete_anchor(std::string_view meeting_id, std::uint64_t jot_idx);
std::expected<void, std::string> set_ink_visible(std::string_view meeting_id, bool visible);

// ---- the draft ----

// Empty text clears the draft; any other text replaces live_note_draft.json atomically.
// Errors: "serialize draft: {}", "atomic_write draft {}: {}".
std::expected<void, std::string> save_draft(const std::filesystem::path& folder, std::uint64_t t_ms, std::string_view text);
// A missing draft is success; else "remove draft {}: {}".
std::expected<void, std::string> clear_draft(const std::filesystem::path& folder);
// Appends the draft (unless it repeats the last jot) and removes the draft file. Never fails.
std::vector<types::LiveNoteJot> fold_draft_into_jots(const std::filesystem::path& folder,
                                                     std::vector<types::LiveNoteJot> jots);

// ---- WAV segments ----

struct WavFormat {
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  bool operator==(const WavFormat&) const = default;
};

struct WavInfo {
  std::uint64_t data_offset = 0;
  std::uint64_t data_len = 0;
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
};

// The 44-byte header of a 16-bit PCM WAV file of `data_len` sample bytes.
std::string wav_header(std::uint16_t channels, std::uint32_t sample_rate, std::uint32_t data_len);

// Walks the RIFF chunks with checked bounds. Errors: "not a recognized RIFF/WAVE file",
// "no fmt chunk found", "no data chunk found".
std::expected<WavInfo, std::string> parse_wav(std::string_view bytes);
// The same walk over a file, reading only the chunk headers.
std::expected<WavInfo, std::string> parse_wav_file(const std::filesystem::path& path);
std::expected<WavFormat, std::string> read_wav_format(const std::filesystem::path& path);
std::vector<std::optional<WavFormat>> collect_segment_formats(const std::vector<std::filesystem::path>& segments);

// FFMPEG_PATH when set and not empty, else ffmpeg beside our executable, in /opt/homebrew/bin,
// in /usr/local/bin, else the bare name (found through PATH when started).
std::filesystem::path resolve_ffmpeg_path();
std::vector<std::string> reencode_argv(const std::filesystem::path& input, const std::filesystem::path& output,
                                       std::uint16_t channels, std::uint32_t sample_rate);

// Joins 16-bit PCM inputs of one format under a fresh header. The samples stream into a
// temporary file beside `dest`, which is flushed and renamed over it: a failed join leaves the
// inputs and any old `dest` untouched, and memory stays small whatever the note's length.
std::expected<void, std::string> concat_wav_files_raw_pcm(const std::vector<std::filesystem::path>& inputs,
                                                          std::uint16_t channels, std::uint32_t sample_rate,
                                                          const std::filesystem::path& dest);

// The recording's segments, in order, become `dest`: one segment is renamed; more are joined in
// the first one's format, converting the others one at a time with ffmpeg (each run limited to
// `ffmpeg_limit`, then killed with its group).
std::expected<void, std::string> concat_segments(const std::vector<std::filesystem::path>& segments,
                                                 const std::filesystem::path& dest, const std::filesystem::path& ffmpeg,
                                                 std::chrono::milliseconds ffmpeg_limit = std::chrono::minutes(10));

}  // namespace livenote::storage
