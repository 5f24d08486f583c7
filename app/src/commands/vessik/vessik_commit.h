// Committing a meeting to the Q9's source-of-truth store: its result files as objects, a
// MeetingCommit record naming them, and the meeting's ref moved to the record; and the bulk
// backfill that commits every meeting of the library.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "commands/vessik/vessik_link.h"
#include "json/record.h"
#include "shell/app.h"

namespace commands::vessik {

struct CommitError {
  bool stale_ref = false;  // the device's ref no longer held the value read
  std::string text;
};

// Uploads `bytes` when present; no sha for none. "not connected" without a client.
std::expected<std::optional<std::string>, std::string> put_optional_object(const std::optional<std::vector<std::uint8_t>>& bytes,
                                                                           VessikState& state);
// The MeetingCommit of a folder, in its build order, before the canonical form.
json::Object meeting_commit_record(std::string_view meeting_id, const std::vector<std::pair<std::string, std::string>>& shas,
                                   std::uint32_t duration_s, std::chrono::system_clock::time_point now);
// Returns the commit sha. The client slot is taken per step, never across the whole call.
std::expected<std::string, CommitError> push_meeting_to_srcoftruth(const std::string& meeting_id,
                                                                   const std::filesystem::path& folder, VessikState& state);

struct BackfillReport {
  std::uint64_t total = 0, pushed = 0, skipped = 0, errors = 0;
};
struct BackfillError {
  std::string meeting_id;
  std::string message;
};

// The first "meeting_id:" line of a meta.md (unquoted), else the folder's name.
std::string backfill_meeting_id(std::string_view meta_md, const std::filesystem::path& folder);
std::expected<BackfillReport, std::string> srcoftruth_bulk_backfill(VessikState& state, const shell::AppHandle& app);

}  // namespace commands::vessik

template <>
struct json::Record<commands::vessik::BackfillReport> {
  using T = commands::vessik::BackfillReport;
  static constexpr std::string_view name = "BackfillReport";
  static constexpr auto fields = std::tuple{json::required("total", &T::total), json::required("pushed", &T::pushed),
                                            json::required("skipped", &T::skipped), json::required("errors", &T::errors)};
};

template <>
struct json::Record<commands::vessik::BackfillError> {
  using T = commands::vessik::BackfillError;
  static constexpr std::string_view name = "BackfillError";
  static constexpr auto fields = std::tuple{json::required("meeting_id", &T::meeting_id), json::required("message", &T::message)};
};
