// Folders of meetings: cluster pages of kind "folder", membership in the `clusters` list of each
// meeting's front matter, filing by hand or by a prompt through the processing sidecar.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.h"
#include "shell/app.h"

namespace commands::folders {

// Declares the folder operations, the value types they return, and the JSON records that fix those
// types' wire form. A command reaches create_folder, which makes the page and, when asked, leaves
// the filing to run_filing on a second thread; the returned summary can therefore arrive before
// any meeting is filed. The outcome follows later as a FolderNotesFiled event and as the backfill
// fields on the page. Membership counts and last dates come from the meetings' front matter.
// Operations that can fail return their message in std::expected, while listing and previewing
// have no error channel.
struct FolderSummary {
  std::string id;
  std::string name;
  std::string color;
  std::string prompt;
  std::uint64_t meeting_count = 0;
  std::string last_active_date;
  bool is_stale = false;
  std::string backfill_status;
  std::string backfill_error;
};

struct FolderMeetingRef {
  std::string meeting_id;
  std::string title;
};

struct FolderMatchPreview {
  std::uint64_t count = 0;
  std::uint64_t total = 0;
  std::vector<FolderMeetingRef> sample;
};

struct FolderStats {
  std::uint64_t count = 0;
  std::string last_date;
};

// assigned is 0 both for a failed run and for a complete run that matched nothing, so read
// backfill_status to tell them apart.
struct FolderNotesFiled {
  std::string folder_id;
  std::uint64_t assigned = 0;
  std::string backfill_status;
  std::string backfill_error;
};

inline constexpr std::size_t kFilingCandidateLimit = 200;

std::string today_ymd();
// Days since 1970-01-01, so "+1970-01-02" gives 1. A missing part ("1970-01") or trailing text
// ("1970-01-01x") gives no value.
std::optional<std::int64_t> days_from_ymd(std::string_view date);
// True only past 90 days: from 2025-01-01, the date 2025-04-01 is not stale and 2025-04-02 is. An
// empty or unparsable last date counts as not stale.
bool is_stale(std::string_view last_active_date, std::string_view today);
std::map<std::string, FolderStats> folder_stats(const std::set<std::string>& ids);
std::vector<std::string> keyword_match_meetings(std::string_view prompt);
std::optional<FolderMeetingRef> meeting_ref_for_id(std::string_view meeting_id);

std::vector<FolderSummary> list_folders_impl();
// A folder that already has exactly this name is returned as it stands, and the new prompt and
// color are ignored.
std::expected<FolderSummary, std::string> create_folder_impl(std::string name, std::string prompt, std::string color,
                                                             bool apply_to_all);
// A page that is already gone is no error: the entries in the meetings are still swept.
std::expected<void, std::string> delete_folder_impl(std::string folder_id);
std::expected<void, std::string> update_folder_prompt(std::string folder_id, std::string prompt);
std::expected<void, std::string> assign_note_to_folder(std::string meeting_id, std::string folder_id);
std::expected<void, std::string> unassign_note_from_folder(std::string meeting_id, std::string folder_id);
std::expected<void, std::string> remove_folder_entry(const std::filesystem::path& meta_path, std::string_view folder_id);
FolderMatchPreview preview_folder_matches_impl(std::string prompt);
// Blocks until the sidecar ends and returns the number of notes it reports. A non-zero exit or a
// missing binary is an error, but unreadable output counts as 0 filed.
std::expected<std::uint64_t, std::string> assign_folder_notes_sync(const std::string& folder_id, const std::string& prompt);
std::expected<void, std::string> rewrite_folder_backfill_status(const std::string& folder_id, const std::string& status,
                                                                const std::string& error);
// The filing run of create_folder: status "filing", the sidecar, the final status, the event.
void run_filing(const shell::AppHandle& app, const std::string& folder_id, const std::string& prompt);
// The command: the page, then the filing run on a thread of its own when asked for.
std::expected<FolderSummary, std::string> create_folder(const shell::AppHandle& app, std::string name, std::string prompt,
                                                        std::string color, bool apply_to_all);

}  // namespace commands::folders

template <>
struct json::Record<commands::folders::FolderSummary> {
  using R = commands::folders::FolderSummary;
  static constexpr std::string_view name = "FolderSummary";
  static constexpr auto fields = std::tuple{
      json::required("id", &R::id),
      json::required("name", &R::name),
      json::required("color", &R::color),
      json::required("prompt", &R::prompt),
      json::required("meeting_count", &R::meeting_count),
      json::required("last_active_date", &R::last_active_date),
      json::required("is_stale", &R::is_stale),
      json::required("backfill_status", &R::backfill_status),
      json::required("backfill_error", &R::backfill_error),
  };
};

template <>
struct json::Record<commands::folders::FolderMeetingRef> {
  using R = commands::folders::FolderMeetingRef;
  static constexpr std::string_view name = "FolderMeetingRef";
  static constexpr auto fields = std::tuple{json::required("meeting_id", &R::meeting_id), json::required("title", &R::title)};
};

template <>
struct json::Record<commands::folders::FolderMatchPreview> {
  using R = commands::folders::FolderMatchPreview;
  static constexpr std::string_view name = "FolderMatchPreview";
  static constexpr auto fields = std::tuple{json::required("count", &R::count), json::required("total", &R::total),
                                            json::required("sample", &R::sample)};
};

template <>
struct json::Record<commands::folders::FolderNotesFiled> {
  using R = commands::folders::FolderNotesFiled;
  static constexpr std::string_view name = "FolderNotesFiled";
  // These wire names are camelCase, unlike the snake_case of the other records here; the front end
  // reads them from the event payload.
  static constexpr auto fields = std::tuple{json::required("folderId", &R::folder_id), json::required("assigned", &R::assigned),
                                            json::required("backfillStatus", &R::backfill_status),
                                            json::required("backfillError", &R::backfill_error)};
};
