// Live notes a crash or a quit left behind, found at launch: notes still recording (offered to
// the user to finish or throw away), notes stuck at ink placement, and notes whose anchors were
// lost. Finishing one joins what reached the disk, exactly: each segment's header is first
// rewritten from the file's real length, since the header trails the samples by up to a second.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string_view>
#include <string>
#include <vector>

namespace livenote::recovery {

struct InterruptedNote {
  std::string meeting_id;
  std::string title;
  std::uint64_t duration_seconds = 0;
};

// The finders never fail: an unreadable root is an empty list.
std::vector<InterruptedNote> find_interrupted_notes();
std::vector<std::string> list_stuck_placing_ink();
std::vector<std::string> list_stranded_notes();

std::vector<std::filesystem::path> list_segments(const std::filesystem::path& folder);
// The recorded length: each segment's samples at its own header's byte rate.
std::uint64_t estimate_duration_ms(const std::vector<std::filesystem::path>& segments);
std::uint64_t estimate_duration_seconds(const std::vector<std::filesystem::path>& segments);

// A segment with our 44-byte header whose size fields lag the file (a crash between header
// refreshes) gets them from the file's length; a torn last sample frame is cut off. Other files
// are left alone. True when the file was changed.
std::expected<bool, std::string> repair_segment_header(const std::filesystem::path& segment);

// Only a live note still at status recording is resumed or discarded; anything else is refused
// and nothing is touched. Errors begin with "livenote_resume_recovery: " / "livenote_discard_recovery: ".
// `enqueue` puts the finished note on the processing queue (default: pipeline_queue::enqueue).
std::expected<void, std::string> resume(const std::string& meeting_id,
                                        const std::function<void(std::string_view)>& enqueue = {});
std::expected<void, std::string> discard(const std::string& meeting_id);

// The launch pass: announce each interrupted note (`emit` gets the event name and payload), retry
// ink placement of stuck notes and repair the anchors of stranded ones on tasks of their own.
void run_launch_pass(const std::function<void(std::string_view event, std::string payload)>& emit);

}  // namespace livenote::recovery
