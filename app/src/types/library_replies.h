// Replies of the library maintenance commands (archive, prune, demo corpus), the folder preview
// and the index books (cluster rename, merge, backfill, a meeting's page). Each is written as one
// compact JSON object, keys in the order below, optional texts as null.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/record.h"
#include "types/user_config.h"  // ActiveCorpus

namespace types {

struct ArchiveCandidates {
  std::vector<std::string> meeting_ids;
  // Byte totals are 64 bits wide, because 32 bits would end at 4 GiB.
  std::uint64_t estimated_bytes = 0;
  // Compares member by member, so a new field takes part by itself. Vectors compare in order: the
  // same ids in another order are not equal.
  bool operator==(const ArchiveCandidates&) const = default;
};

struct PruneResult {
  // Only 32 bits, unlike the meeting counts in the other replies.
  std::uint32_t pruned_count = 0;
  std::uint64_t freed_bytes = 0;
  bool operator==(const PruneResult&) const = default;
};

struct DemoLoadResult {
  std::uint64_t meeting_count = 0;
  std::string meeting_root;
  bool operator==(const DemoLoadResult&) const = default;
};

// Carries the same count and root as DemoLoadResult, plus the corpus they belong to. A count of 0
// can mean an empty root or one that could not be listed.
struct CorpusSwitchResult {
  ActiveCorpus active_corpus = ActiveCorpus::real;
  std::uint64_t meeting_count = 0;  // 0 when the root cannot be listed
  std::string meeting_root;
  bool operator==(const CorpusSwitchResult&) const = default;
};

struct FolderMeetingRef {
  std::string meeting_id;
  std::string title;
  bool operator==(const FolderMeetingRef&) const = default;
};

// Nothing here ties count to the length of sample, so a reader should not take one for the other.
struct FolderMatchPreview {
  std::uint64_t count = 0;
  std::uint64_t total = 0;
  std::vector<FolderMeetingRef> sample;
  bool operator==(const FolderMatchPreview&) const = default;
};

// The single number is wrapped in an object and not sent bare: three meetings give
// {"meetings_touched":3}.
struct MeetingsTouched {
  std::uint64_t meetings_touched = 0;
  bool operator==(const MeetingsTouched&) const = default;
};

struct MergeClustersResult {
  std::uint64_t meetings_touched = 0;
  std::uint64_t engrams_rewritten = 0;
  bool operator==(const MergeClustersResult&) const = default;
};

// The flag explains a zero: with brain_db_empty set there was nothing to match against, otherwise
// no meeting was backfilled for some other reason.
struct MembershipBackfillResult {
  std::uint64_t meetings_backfilled = 0;
  bool brain_db_empty = false;  // brain.db held nothing to match against
  bool operator==(const MembershipBackfillResult&) const = default;
};

struct PageTodo {
  std::string text;
  bool done = false;
  bool operator==(const PageTodo&) const = default;
};

// An empty list and a missing text look different in the reply. A page without decisions or a
// heading for them has "decisions":[] and "decisions_heading":null.
struct MeetingPage {
  std::string meeting_id;
  std::string title;
  std::string date;
  std::uint64_t duration_seconds = 0;
  std::vector<std::string> participants;
  std::vector<std::string> decisions;
  std::optional<std::string> decisions_heading;
  std::vector<PageTodo> action_items;
  std::string summary_prose;
  std::string status;
  std::optional<std::string> source_filename;
  std::optional<std::string> detected_language;
  bool operator==(const MeetingPage&) const = default;
};

// One row of the cluster list.
struct ClusterRow {
  std::string id;
  std::string name;
  std::string color;
  std::uint64_t meeting_count = 0;
  // A plain string, so an unknown date can only be sent as empty text; cadence is the one field of
  // the row that can be null.
  std::string last_active_date;
  bool is_stale = false;
  std::string description;
  std::optional<std::string> cadence;
  bool operator==(const ClusterRow&) const = default;
};

// One meeting of a book's page list.
struct PageRow {
  std::string meeting_id;
  std::string title;
  std::string date;
  std::uint64_t duration_seconds = 0;
  // The fields before it match the start of MeetingPage; the row has this excerpt where the page
  // carries its full lists and prose.
  std::string excerpt;
  bool operator==(const PageRow&) const = default;
};

}  // namespace types

// Each table pairs a JSON key with a member. A member without an entry still compiles but is left
// out of the reply, so extend the struct and its table together.
template <>
struct json::Record<types::ArchiveCandidates> {
  using R = types::ArchiveCandidates;
  static constexpr std::string_view name = "ArchiveCandidates";
  // Two ids and 1024 bytes are written as {"meeting_ids":["a","b"],"estimated_bytes":1024}.
  static constexpr auto fields =
      std::tuple{json::required("meeting_ids", &R::meeting_ids), json::required("estimated_bytes", &R::estimated_bytes)};
};
template <>
struct json::Record<types::PruneResult> {
  using R = types::PruneResult;
  static constexpr std::string_view name = "PruneResult";
  static constexpr auto fields =
      std::tuple{json::required("pruned_count", &R::pruned_count), json::required("freed_bytes", &R::freed_bytes)};
};
template <>
struct json::Record<types::DemoLoadResult> {
  using R = types::DemoLoadResult;
  static constexpr std::string_view name = "DemoLoadResult";
  static constexpr auto fields =
      std::tuple{json::required("meeting_count", &R::meeting_count), json::required("meeting_root", &R::meeting_root)};
};
template <>
struct json::Record<types::CorpusSwitchResult> {
  using R = types::CorpusSwitchResult;
  static constexpr std::string_view name = "CorpusSwitchResult";
  static constexpr auto fields =
      std::tuple{json::required("active_corpus", &R::active_corpus), json::required("meeting_count", &R::meeting_count),
                 json::required("meeting_root", &R::meeting_root)};
};
template <>
struct json::Record<types::FolderMeetingRef> {
  using R = types::FolderMeetingRef;
  static constexpr std::string_view name = "FolderMeetingRef";
  static constexpr auto fields = std::tuple{json::required("meeting_id", &R::meeting_id), json::required("title", &R::title)};
};
// sample holds FolderMeetingRef values, whose table stands above this one. A specialisation has to
// be declared before its first use, so keep that order.
template <>
struct json::Record<types::FolderMatchPreview> {
  using R = types::FolderMatchPreview;
  static constexpr std::string_view name = "FolderMatchPreview";
  static constexpr auto fields = std::tuple{json::required("count", &R::count), json::required("total", &R::total),
                                            json::required("sample", &R::sample)};
};
template <>
struct json::Record<types::MeetingsTouched> {
  using R = types::MeetingsTouched;
  static constexpr std::string_view name = "MeetingsTouched";
  static constexpr auto fields = std::tuple{json::required("meetings_touched", &R::meetings_touched)};
};
template <>
struct json::Record<types::MergeClustersResult> {
  using R = types::MergeClustersResult;
  static constexpr std::string_view name = "MergeClustersResult";
  static constexpr auto fields = std::tuple{json::required("meetings_touched", &R::meetings_touched),
                                            json::required("engrams_rewritten", &R::engrams_rewritten)};
};
template <>
struct json::Record<types::MembershipBackfillResult> {
  using R = types::MembershipBackfillResult;
  static constexpr std::string_view name = "MembershipBackfillResult";
  // The flag is required and so is written when false too; readers need not treat a missing key as
  // false.
  static constexpr auto fields = std::tuple{json::required("meetings_backfilled", &R::meetings_backfilled),
                                            json::required("brain_db_empty", &R::brain_db_empty)};
};
template <>
struct json::Record<types::PageTodo> {
  using R = types::PageTodo;
  static constexpr std::string_view name = "PageTodo";
  static constexpr auto fields = std::tuple{json::required("text", &R::text), json::required("done", &R::done)};
};
// Depends on the PageTodo table above for action_items, so it has to stay below it.
template <>
struct json::Record<types::MeetingPage> {
  using R = types::MeetingPage;
  static constexpr std::string_view name = "MeetingPage";
  // The optional entries are the three std::optional members. Changing a member to or from
  // std::optional means changing its entry here as well.
  static constexpr auto fields = std::tuple{
      json::required("meeting_id", &R::meeting_id),
      json::required("title", &R::title),
      json::required("date", &R::date),
      json::required("duration_seconds", &R::duration_seconds),
      json::required("participants", &R::participants),
      json::required("decisions", &R::decisions),
      json::optional("decisions_heading", &R::decisions_heading),
      json::required("action_items", &R::action_items),
      json::required("summary_prose", &R::summary_prose),
      json::required("status", &R::status),
      json::optional("source_filename", &R::source_filename),
      json::optional("detected_language", &R::detected_language),
  };
};
template <>
struct json::Record<types::ClusterRow> {
  using R = types::ClusterRow;
  static constexpr std::string_view name = "ClusterRow";
  // description is required here although a cluster's page may leave it out; the row then carries
  // an empty text and not null.
  static constexpr auto fields = std::tuple{
      json::required("id", &R::id),
      json::required("name", &R::name),
      json::required("color", &R::color),
      json::required("meeting_count", &R::meeting_count),
      json::required("last_active_date", &R::last_active_date),
      json::required("is_stale", &R::is_stale),
      json::required("description", &R::description),
      json::optional("cadence", &R::cadence),
  };
};
template <>
struct json::Record<types::PageRow> {
  using R = types::PageRow;
  static constexpr std::string_view name = "PageRow";
  // No field of this row is optional, so each key appears with a value, if need be an empty text
  // or 0.
  static constexpr auto fields = std::tuple{
      json::required("meeting_id", &R::meeting_id),
      json::required("title", &R::title),
      json::required("date", &R::date),
      json::required("duration_seconds", &R::duration_seconds),
      json::required("excerpt", &R::excerpt),
  };
};
