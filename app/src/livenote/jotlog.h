// The jot log live_note_jots.jsonl: one compact JSON record per line, each on stable storage
// before the append returns; replay rebuilds the jot list, telling a torn tail (an interrupted
// last write) from a malformed line.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "types/live_note.h"

namespace livenote::jotlog {

// Appends one record as a line and flushes it to storage. When the file does not end with a
// line feed (a torn earlier write), one is written first so the new record starts its own line.
// Errors: "create jot log parent dir {}: {}", "serialize jot: {}", "open jot log {}: {}",
// "write jot log {}: {}", "fsync jot log {}: {}".
std::expected<void, std::string> append(const std::filesystem::path& log_path, const types::JotLogRecord& record);
// {t_ms, text, edit_of = jot_idx} through append.
std::expected<void, std::string> append_edit(const std::filesystem::path& log_path, std::uint64_t jot_idx,
                                             std::uint64_t t_ms, std::string_view text);

struct Replay {
  std::vector<types::LiveNoteJot> jots;
  bool torn = false;  // an unparseable last line without a line feed was skipped
};
// A missing log is an empty list. Only an unreadable file fails: "read jot log {}: {}".
std::expected<Replay, std::string> replay(const std::filesystem::path& log_path);

}  // namespace livenote::jotlog
