// Re-running the summary of one meeting (with a cancel that puts the note back), and re-running
// the whole processing of a meeting from its audio.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace commands::reprocess {

// Starts `mordane summary --meeting-id <id>` in a session of its own, output appended to
// ~/Library/Logs/quorvane/summary-<id>.log, and a watcher thread that settles its end. With a
// prior status the run is in flight and can be cancelled.
std::expected<void, std::string> run_summary_sidecar(const std::string& meeting_id, std::optional<std::string> prior_status);

// The command bodies: errors are the sanitiser's class code.
std::expected<void, std::string> regenerate_summary(const std::string& meeting_id);
std::expected<void, std::string> cancel_summary(const std::string& meeting_id);
std::expected<void, std::string> reprocess_audio(const std::string& meeting_id);
std::expected<std::uint64_t, std::string> retry_waiting_model_notes();

}  // namespace commands::reprocess
