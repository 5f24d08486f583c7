// What every meeting subcommand does to a meeting folder: the status and progress lines, the
// recorded failure, summary.md and todos.md, the finish. Kept apart from the audio stages so the
// light subcommands start without loading the media and model libraries.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "summary.h"

namespace mordane {

class MeetingFiles {
 public:
  MeetingFiles(std::string id, std::filesystem::path folder);

  const std::string& id() const { return id_; }
  const std::filesystem::path& folder() const { return folder_; }
  const std::filesystem::path& meta() const { return meta_; }

  // A line on standard error, which the app sends to the meeting's pipeline log.
  void note(std::string_view what) const;
  // Sets `status` and `progress` (after the step wait; then hangs there when asked to).
  std::expected<void, std::string> status(std::string_view status, int progress);
  void progress(int progress);
  // Status "failed" with the error line; prints the error object; returns the exit status 1.
  int fail(const std::string& raw);
  std::expected<void, std::string> write_summary(const std::vector<TranscriptLine>& said);
  // Status "complete", progress 100, and no error line left from an earlier run.
  std::expected<void, std::string> finished();
  // The id of the meeting's first cluster, "unsorted" when it has none.
  std::string first_cluster() const;
  std::string meeting_date() const;  // meta.md's `date`, "YYYY-MM-DD", empty when none

 private:
  std::string id_;
  std::filesystem::path folder_, meta_;
};

// The turn lines of a transcript.md, "[hh:mm:ss] **Name**: text"; other lines are not turns.
std::vector<TranscriptLine> turn_lines(std::string_view transcript);

// `mordane summary --meeting-id <id>`: summary.md and todos.md made again from the meeting's
// transcript.md, with the status going through summarizing to complete (or failed).
int summarize_meeting(const std::string& id, const std::filesystem::path& folder);

}  // namespace mordane
