// The live-note sessions' own parts, for session.cpp and its tests: the state texts, the names
// and stub of a new note, and ending the running segment.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "livenote/session.h"

namespace livenote::session {

std::string_view state_reply_text(SessionState s);  // "recording", "paused", "stopped"
std::string_view state_error_text(SessionState s);  // "Recording", "Paused", "Stopped"

// "segment_" and the index, at least three digits, ".wav".
std::string segment_file_name(std::uint64_t index);
std::string new_meeting_id(const std::tm& local);
// The first 160 characters of the title's words joined by single spaces; "Untitled Live Note"
// when nothing is left.
std::string normalize_title(const std::optional<std::string>& title);
std::string build_recording_stub_meta_with_title(const std::string& meeting_id, const std::tm& local,
                                                 const std::optional<std::string>& title);

// Ends the running segment of `s` (the caller holds the sessions lock or owns `s`): the capture
// is taken out and stopped, waiting at most `timeout`; the segment is listed and the run's time
// counted even when the stop failed, so its audio still reaches audio.wav.
std::expected<void, std::string> stop_current_segment_with_timeout(Session& s, std::chrono::milliseconds timeout);
std::expected<void, std::string> stop_current_segment(Session& s);  // 8 s

}  // namespace livenote::session
