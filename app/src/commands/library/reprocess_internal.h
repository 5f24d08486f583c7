// The summary re-run's own parts, for reprocess.cpp and its tests: the in-flight table, the
// cancel backups, the status-line edit, and the raw error texts the command bodies sanitise.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "commands/library/reprocess.h"

namespace commands::reprocess {

// A regeneration in flight: the status before it, the child's pid.
struct InFlightSummary {
  std::string prior_status;
  std::uint32_t pid = 0;
};

enum class SettleOutcome { ReconciledComplete, MarkedFailed, Unchanged };

// Rewrites every first-column `status:` line of the front matter (one is added before the
// closing "---" when there is none); line ends become LF.
std::expected<void, std::string> reset_meta_status(const std::filesystem::path& meta_path, std::string_view status);
// Moves <file> to <file>.cancel-bak. A backup left by an earlier run that crashed is put back
// first when the live file is gone, or kept under a stamped name, never deleted. A failed rename
// is an error (the file stays where it is).
std::expected<void, std::string> stash_for_cancel(const std::filesystem::path& folder, std::string_view file);
void restore_from_cancel_backup(const std::filesystem::path& folder, std::string_view file);
void remove_cancel_backups(const std::filesystem::path& folder);
std::optional<InFlightSummary> take_in_flight_summary(std::string_view meeting_id);
bool summary_in_flight(std::string_view meeting_id);
SettleOutcome settle_unfinalized_summary(std::string_view meeting_id);
// The value of the first `status:` line of the front matter, trimmed; "complete" when none.
std::string prior_status_of(std::string_view meta_text);

// The raw error texts (the command bodies sanitise them).
std::expected<void, std::string> regenerate_summary_raw(const std::string& meeting_id);
std::expected<void, std::string> cancel_summary_raw(const std::string& meeting_id);
std::expected<void, std::string> reprocess_audio_raw(const std::string& meeting_id);
std::uint64_t retry_waiting_model_notes_inner();

// Waits until every summary watcher started so far has finished (tests).
void wait_for_watchers_for_testing();

}  // namespace commands::reprocess

namespace commands::contacts {
// The text of the file QUORVANE_CONTACTS_MOCK names (a test hook standing in for the contacts
// sidecar); none when unset or unreadable.
std::optional<std::string> read_contacts_mock();
}  // namespace commands::contacts
