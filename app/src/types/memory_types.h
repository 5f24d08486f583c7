// Records the memory store exchanges with its language-model tasks, engram front matter and the
// front end: the extraction task's speaker and cluster entries (not the meeting record's), dated
// facts about a person, commits of an engram's history, the kinds of engram, and the list
// replies of the memory commands (engram summaries, query hits, lint findings).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/record.h"
#include "json/value.h"
#include "types/enums.h"  // EngramKind

namespace memory::types {

struct SpeakerMeta {
  std::string name;
  std::string slug;
  std::string speaker_id;
};

struct ClusterMeta {
  std::string id;
  std::string name;
  std::string color;
};

struct ImportantDate {
  static std::string default_recurrence() { return "once"; }

  std::string date;
  std::string label;
  std::string recurrence = default_recurrence();
  std::optional<std::string> source_meeting;
  std::optional<std::string> quote;
  std::optional<double> ts_start;
  bool operator==(const ImportantDate&) const = default;
};

// One citation of a recall theme, as read from the synthesis reply (the reply's own "side" is
// not read: every citation read back is "theirs").
struct RecallCitation {
  std::string meeting_id;
  std::optional<double> ts_start;
  std::optional<double> ts_end;
  std::string excerpt;
  std::string side = "theirs";
  bool operator==(const RecallCitation&) const = default;
};

struct RecallTheme {
  std::string headline;
  std::string body;
  std::vector<RecallCitation> citations;
  bool operator==(const RecallTheme&) const = default;
};

struct CommitRef {
  std::string oid;
  std::string message;
  std::string timestamp;
  std::string summary;
  bool operator==(const CommitRef&) const = default;
};

using ::types::EngramKind;

// One engram page as `list_engrams` lists it.
struct EngramSummary {
  std::string path;  // "person/", "topic/" or "meeting/" and the file name
  EngramKind kind = EngramKind::Person;
  std::string name;
  std::string last_seen;
  std::uint32_t encoding_version = 1;
  bool operator==(const EngramSummary&) const = default;
};

// One passage found by the memory query.
struct QueryHit {
  std::string path;
  float score = 0;
  std::string excerpt;
  std::optional<std::string> meeting_id;
  std::optional<std::string> speaker;
  std::optional<std::pair<double, double>> ts_range;  // seconds from the start of the audio
  bool operator==(const QueryHit&) const = default;
};

struct LintIssue {
  std::string path;
  std::string message;
  bool operator==(const LintIssue&) const = default;
};

// One page of the engram store: its path relative to the memory root, its kind (from the path's
// folder), its front matter as a value tree (keys in file order) and its Markdown body.
struct Engram {
  std::string path;
  EngramKind kind = EngramKind::Person;
  json::Value frontmatter;
  std::string body;
  bool operator==(const Engram&) const = default;
};

// The evidence the model gives for one front-matter value: a verbatim quote and its span.
struct FieldEvidence {
  std::string quote;
  std::optional<double> ts_start;
  std::optional<double> ts_end;
  bool operator==(const FieldEvidence&) const = default;
};

// The model's update of one person or topic page for one meeting: the page, its complete front
// matter as the model sees it, its body and the evidence per front-matter key.
struct EngramUpdate {
  std::string path;
  std::string kind;
  json::Value frontmatter;
  std::string body;
  std::vector<std::pair<std::string, FieldEvidence>> field_evidence;
  bool operator==(const EngramUpdate&) const = default;
};

// The part of memory a query asks about: everything, one meeting (its id), one person or topic
// (the page slug), or the meetings between two dates (YYYY-MM-DD, both included).
struct ScopeAll {
  bool operator==(const ScopeAll&) const = default;
};
struct ScopeMeeting {
  std::string id;
  bool operator==(const ScopeMeeting&) const = default;
};
struct ScopePerson {
  std::string id;
  bool operator==(const ScopePerson&) const = default;
};
struct ScopeTopic {
  std::string id;
  bool operator==(const ScopeTopic&) const = default;
};
struct ScopeDateRange {
  std::string from;
  std::string to;
  bool operator==(const ScopeDateRange&) const = default;
};
// All, Meeting, Person, Topic, DateRange, in this order.
using QueryScope = std::variant<ScopeAll, ScopeMeeting, ScopePerson, ScopeTopic, ScopeDateRange>;

// One row of brain.db's proposed_updates, in column order.
struct ProposedUpdateRow {
  std::string id;
  std::string engram_path;
  std::string display_name;
  std::string field;
  std::optional<std::string> was;
  std::string now;
  std::string why_meeting_id;
  std::string why_meeting_title;
  std::optional<double> why_ts_start;
  std::optional<double> why_ts_end;
  std::string why_quote;
  double confidence = 0.7;
  std::string created_at;
  std::string status = "pending";
  bool sensitive = false;
  std::string evidence_key;
  std::optional<std::string> resolved_at;
  bool operator==(const ProposedUpdateRow&) const = default;
};

std::expected<ImportantDate, json::Error> read_important_date(const json::Value& v);
json::Value important_date_to_value(const ImportantDate& v);
std::expected<CommitRef, json::Error> read_commit_ref(const json::Value& v);
std::string write_commit_refs(const std::vector<CommitRef>& refs);
std::expected<EngramKind, json::Error> read_engram_kind(const json::Value& v);
// One element of the model's person or topic updates: `path`, `kind` and `body` texts, any JSON
// `frontmatter`, and `field_evidence` mapping keys to {quote, ts_start, ts_end}.
std::expected<EngramUpdate, json::Error> read_engram_update(const json::Value& v);

// The summary of the engram at `path` (relative to the memory root) from its parsed front matter:
// `name` falls back to `title`, then to the file name without its extension, then to "unknown";
// `last_seen` to `date`, then to ""; `encoding_version` is 1 unless a non-negative integer that
// fits is given. A value that is not text counts as missing.
EngramSummary summarize_engram(std::string path, EngramKind kind, const json::Value& front_matter);

// A commit's history entry from its id, raw message bytes and time in seconds since 1970 (UTC,
// a time before 1970 counts as 0).
CommitRef make_commit_ref(std::string_view oid, std::string_view message, std::int64_t seconds);
// YYYY-MM-DDTHH:MM:SSZ.
std::string unix_secs_to_iso8601(std::int64_t seconds);

// Appends `"kind":"<Kind>"` to a compact JSON object being written, after a comma unless it is
// the object's first member.
void write_kind_member(std::string& out, bool first, EngramKind kind);

}  // namespace memory::types

namespace text {
// True when any needle occurs in the text as a run of the same bytes (an empty needle always does).
bool contains_any(std::string_view text, const std::vector<std::string_view>& needles);
}  // namespace text

template <>
struct json::Record<memory::types::SpeakerMeta> {
  using R = memory::types::SpeakerMeta;
  static constexpr std::string_view name = "SpeakerMeta";
  static constexpr auto fields = std::tuple{json::required("name", &R::name), json::required("slug", &R::slug),
                                            json::required("speaker_id", &R::speaker_id)};
};

template <>
struct json::Record<memory::types::ClusterMeta> {
  using R = memory::types::ClusterMeta;
  static constexpr std::string_view name = "ClusterMeta";
  static constexpr auto fields =
      std::tuple{json::required("id", &R::id), json::required("name", &R::name), json::required("color", &R::color)};
};

template <>
struct json::Record<memory::types::ImportantDate> {
  using R = memory::types::ImportantDate;
  static constexpr std::string_view name = "ImportantDate";
  static constexpr auto fields = std::tuple{
      json::required("date", &R::date),
      json::required("label", &R::label),
      json::defaulted("recurrence", &R::recurrence),
      json::defaulted("source_meeting", &R::source_meeting).omit_if_none(),
      json::defaulted("quote", &R::quote).omit_if_none(),
      json::defaulted("ts_start", &R::ts_start).omit_if_none(),
  };
};

template <>
struct json::Record<memory::types::CommitRef> {
  using R = memory::types::CommitRef;
  static constexpr std::string_view name = "CommitRef";
  static constexpr auto fields = std::tuple{json::required("oid", &R::oid), json::required("message", &R::message),
                                            json::required("timestamp", &R::timestamp),
                                            json::required("summary", &R::summary)};
};

template <>
struct json::Record<memory::types::Engram> {
  using R = memory::types::Engram;
  static constexpr std::string_view name = "Engram";
  static constexpr auto fields = std::tuple{json::required("path", &R::path), json::required("kind", &R::kind),
                                            json::required("frontmatter", &R::frontmatter),
                                            json::required("body", &R::body)};
};

template <>
struct json::Record<memory::types::EngramSummary> {
  using R = memory::types::EngramSummary;
  static constexpr std::string_view name = "EngramSummary";
  static constexpr auto fields = std::tuple{json::required("path", &R::path), json::required("kind", &R::kind),
                                            json::required("name", &R::name), json::required("last_seen", &R::last_seen),
                                            json::required("encoding_version", &R::encoding_version)};
};

template <>
struct json::Record<memory::types::QueryHit> {
  using R = memory::types::QueryHit;
  static constexpr std::string_view name = "QueryHit";
  static constexpr auto fields = std::tuple{
      json::required("path", &R::path),           json::required("score", &R::score),
      json::required("excerpt", &R::excerpt),     json::optional("meeting_id", &R::meeting_id),
      json::optional("speaker", &R::speaker),     json::optional("ts_range", &R::ts_range),
  };
};

template <>
struct json::Record<memory::types::LintIssue> {
  using R = memory::types::LintIssue;
  static constexpr std::string_view name = "LintIssue";
  static constexpr auto fields = std::tuple{json::required("path", &R::path), json::required("message", &R::message)};
};
