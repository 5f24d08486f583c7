// The meeting record: the YAML front matter of a meeting's meta.md, with its speaker, cluster and
// contact-link entries and the processing status. Read from YAML, written as compact JSON.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.h"
#include "yaml/node.h"
#include "types/live_note.h"

namespace types {

enum class MeetingStatus {
  recording,
  local,
  pending_pipeline,
  preparing,
  transcribing,
  speaker_label,
  placing_ink,
  summarizing,
  waiting_model,
  processing,
  pending_summary,
  processed,
  failed,
  complete,
};

enum class ConfidenceLevel { high, medium, low };

struct SpeakerMeta {
  std::string id;
  std::string display_name;
  std::optional<std::string> role;
  std::string color;
  bool operator==(const SpeakerMeta&) const = default;
};

struct ClusterMeta {
  std::string id;
  std::string name;
  std::string color;
  std::string evidence_quote;
  bool operator==(const ClusterMeta&) const = default;
};

struct SpeakerContactEntry {
  std::optional<std::string> contact_name;
  std::optional<std::string> mac_id;
  std::optional<ConfidenceLevel> confidence;
  std::optional<std::string> match_source;
  bool operator==(const SpeakerContactEntry&) const = default;
};

struct MeetingMeta {
  std::string meeting_id;
  std::string title;
  std::string date;
  std::string start_time;
  std::uint64_t duration_seconds = 0;
  std::string duration_human;
  std::vector<SpeakerMeta> speakers;
  std::vector<ClusterMeta> clusters;
  MeetingStatus status = MeetingStatus::local;
  std::string source;
  std::optional<std::int32_t> progress;  // 0..100 once read
  std::optional<std::string> viewed_at;
  std::optional<std::string> source_filename;
  std::optional<std::string> source_device;
  std::optional<std::string> detected_language;
  std::optional<std::map<std::string, SpeakerContactEntry>> speaker_contacts;
  bool enrollment_skipped = false;
  std::optional<std::string> waiting_model;
  std::optional<std::string> waiting_model_lang;
  std::optional<bool> speakers_unavailable;
  std::optional<std::string> speaker_naming_state;
  std::optional<std::string> asr_engine;
  std::optional<double> asr_rtf;
  std::optional<std::string> script_language;
  std::optional<bool> analytics_emitted;
  std::optional<LiveNoteMeta> live_note;
};

// Reads the front matter (the text between the two "---" lines) as a meeting record. `progress`
// is clamped into 0..100.
std::expected<MeetingMeta, json::Error> read_meeting_meta(std::string_view front_matter);
// The same from a document already read (one that was read under a node bound).
std::expected<MeetingMeta, json::Error> read_meeting_meta(const yaml::Document& front_matter);
// What the cluster-colour sweep takes of a meeting record: its date and its clusters.
struct MeetingClusters {
  std::string date;
  std::vector<ClusterMeta> clusters;
};
// Those two entries of the front matter, read as read_meeting_meta reads them (both required);
// the other entries are skipped unread.
std::expected<MeetingClusters, json::Error> read_meeting_clusters(const yaml::Document& front_matter);
// Compact JSON for command replies.
std::string write_meeting_meta(const MeetingMeta& v);

// The stored string of a status, and the status of a stored string or alias.
std::string_view status_name(MeetingStatus s);
std::expected<MeetingStatus, std::string> parse_status(std::string_view text);
// local, waiting_model, processed, failed, complete: nothing is under way.
bool is_resting(MeetingStatus s);

}  // namespace types

template <>
struct json::Enum<types::MeetingStatus> {
  using S = types::MeetingStatus;
  // The aliases stand where they stand so that an unknown name lists the accepted ones in that order.
  static constexpr std::array entries{
      json::EnumEntry<S>{"recording", S::recording},
      json::EnumEntry<S>{"local", S::local},
      json::EnumEntry<S>{"pending_pipeline", S::pending_pipeline},
      json::EnumEntry<S>{"preparing", S::preparing},
      json::EnumEntry<S>{"transcribing", S::transcribing},
      json::EnumEntry<S>{"naming", S::speaker_label, true},
      json::EnumEntry<S>{"speaker_label", S::speaker_label},
      json::EnumEntry<S>{"speaker_labeling", S::speaker_label, true},
      json::EnumEntry<S>{"placing_ink", S::placing_ink},
      json::EnumEntry<S>{"burstcell", S::summarizing, true},
      json::EnumEntry<S>{"summarizing", S::summarizing},
      json::EnumEntry<S>{"waiting_model", S::waiting_model},
      json::EnumEntry<S>{"processing", S::processing},
      json::EnumEntry<S>{"pending_summary", S::pending_summary},
      json::EnumEntry<S>{"processed", S::processed},
      json::EnumEntry<S>{"failed", S::failed},
      json::EnumEntry<S>{"complete", S::complete},
  };
};

template <>
struct json::Enum<types::ConfidenceLevel> {
  using C = types::ConfidenceLevel;
  static constexpr std::array entries{json::EnumEntry<C>{"high", C::high}, json::EnumEntry<C>{"medium", C::medium},
                                      json::EnumEntry<C>{"low", C::low}};
};

template <>
struct json::Record<types::SpeakerMeta> {
  static constexpr std::string_view name = "SpeakerMeta";
  static constexpr auto fields = std::tuple{
      json::required("id", &types::SpeakerMeta::id),
      json::required("display_name", &types::SpeakerMeta::display_name),
      json::optional("role", &types::SpeakerMeta::role),
      json::required("color", &types::SpeakerMeta::color),
  };
};

template <>
struct json::Record<types::ClusterMeta> {
  static constexpr std::string_view name = "ClusterMeta";
  static constexpr auto fields = std::tuple{
      json::required("id", &types::ClusterMeta::id),
      json::defaulted("name", &types::ClusterMeta::name),
      json::defaulted("color", &types::ClusterMeta::color),
      json::defaulted("evidence_quote", &types::ClusterMeta::evidence_quote),
  };
};

// The date and clusters entries of json::Record<types::MeetingMeta>, alone.
template <>
struct json::Record<types::MeetingClusters> {
  static constexpr std::string_view name = "MeetingMeta";
  static constexpr auto fields = std::tuple{
      json::required("date", &types::MeetingClusters::date),
      json::required("clusters", &types::MeetingClusters::clusters),
  };
};

template <>
struct json::Record<types::SpeakerContactEntry> {
  static constexpr std::string_view name = "SpeakerContactEntry";
  static constexpr auto fields = std::tuple{
      json::defaulted("contact_name", &types::SpeakerContactEntry::contact_name),
      json::defaulted("mac_id", &types::SpeakerContactEntry::mac_id),
      json::defaulted("confidence", &types::SpeakerContactEntry::confidence),
      json::defaulted("match_source", &types::SpeakerContactEntry::match_source),
  };
};

template <>
struct json::Record<types::MeetingMeta> {
  using M = types::MeetingMeta;
  static constexpr std::string_view name = "MeetingMeta";
  static constexpr auto fields = std::tuple{
      json::required("meeting_id", &M::meeting_id),
      json::required("title", &M::title),
      json::required("date", &M::date),
      json::required("start_time", &M::start_time),
      json::required("duration_seconds", &M::duration_seconds),
      json::required("duration_human", &M::duration_human),
      json::required("speakers", &M::speakers),
      json::required("clusters", &M::clusters),
      json::required("status", &M::status),
      json::required("source", &M::source),
      json::defaulted("progress", &M::progress),
      json::defaulted("viewed_at", &M::viewed_at),
      json::defaulted("source_filename", &M::source_filename),
      json::defaulted("source_device", &M::source_device).omit_if_none(),
      json::defaulted("detected_language", &M::detected_language),
      json::defaulted("speaker_contacts", &M::speaker_contacts),
      json::defaulted("enrollment_skipped", &M::enrollment_skipped),
      json::defaulted("waiting_model", &M::waiting_model).omit_if_none(),
      json::defaulted("waiting_model_lang", &M::waiting_model_lang).omit_if_none(),
      json::defaulted("speakers_unavailable", &M::speakers_unavailable).omit_if_none(),
      json::defaulted("speaker_naming_state", &M::speaker_naming_state).omit_if_none(),
      json::defaulted("asr_engine", &M::asr_engine).omit_if_none(),
      json::defaulted("asr_rtf", &M::asr_rtf).omit_if_none(),
      json::defaulted("script_language", &M::script_language).omit_if_none(),
      json::defaulted("analytics_emitted", &M::analytics_emitted).omit_if_none(),
      json::defaulted("live_note", &M::live_note).omit_if_none(),
  };
};
