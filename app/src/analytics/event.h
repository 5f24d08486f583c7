// The vocabulary of usage events: the 23 event names, the closed value sets their properties are
// drawn from, the properties record of each event, and one queued line of analytics-queue.jsonl
// ({"ts_ms":…,"event_name":…, the properties beside them}).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "json/record.h"

namespace types {
struct MeetingMeta;
}

namespace analytics::event {

enum class Transport { USB, BLE };
enum class DeviceFamily { K7, R5, R5V };
enum class LiveNoteSource { mac, k7mini, r5w };
enum class ProvisionSource { hf, modelscope, bundled };
enum class SummaryBackend { local, byok, burstcell };
enum class DeviceUnreachableReason { offline_required, not_recognised };
enum class AsrEngine { parakeet, sensevoice, whisper, unknown };
enum class RtfBucket { under_0_1, from_0_1_to_0_3, from_0_3_to_0_5, from_0_5_to_1, one_plus, unknown };
enum class LatencyBucket { s0_10, s10_30, s30_60, s60_plus };
enum class DurationBucket { m0_5, m5_15, m15_30, m30_60, m60_plus };
enum class ProvisionDuration { s0_30, s30_120, m2_5, m5_15, m15_plus };
enum class RamGbBucket { under16, sixteen, twenty_four, thirty_two_plus };
enum class ExportFormat { md, pdf, html, email };
enum class TemplateId {
  executive, product_eng, sales_ae, consulting, healthcare, therapy, legal,
  recruiting, education, finance, real_estate, field_ops, journalism, general,
};
enum class SummaryFailReason { timeout, backend_unreachable, quota, model_error, cancelled };
enum class TransferFailReason { device_lost, read_error, timeout, unsupported_format };
enum class ProvisionFailReason { network, checksum, disk_space, source_unavailable, cancelled };
enum class TranscriptionFailReason { asr_error, diarize_error, unsupported_language, oom, timeout };

// The event names in declaration order; the position is the event's index.
enum class EventName {
  app_launched, onboarding_started, onboarding_completed, engine_provision_started,
  engine_provision_completed, device_connected, recording_transferred, transcription_completed,
  summary_generated, engine_provision_failed, transfer_failed, transcription_failed, summary_failed,
  device_unreachable, error, ask_used, speaker_renamed, memory_viewed, template_applied,
  note_exported, live_note_started, consent_changed, byok_key_added,
};

struct AppLaunchedProps {
  std::string app_version;
  std::string os_version;
  std::string mac_model;
  RamGbBucket ram_gb_bucket = RamGbBucket::under16;
  std::string locale;
  friend bool operator==(const AppLaunchedProps&, const AppLaunchedProps&) = default;
};
struct OnboardingStarted {
  friend bool operator==(const OnboardingStarted&, const OnboardingStarted&) = default;
};
struct OnboardingCompleted {
  friend bool operator==(const OnboardingCompleted&, const OnboardingCompleted&) = default;
};
struct EngineProvisionStartedProps {
  ProvisionSource source = ProvisionSource::hf;
  friend bool operator==(const EngineProvisionStartedProps&, const EngineProvisionStartedProps&) = default;
};
struct EngineProvisionCompletedProps {
  ProvisionSource source = ProvisionSource::hf;
  ProvisionDuration duration_bucket = ProvisionDuration::s0_30;
  friend bool operator==(const EngineProvisionCompletedProps&, const EngineProvisionCompletedProps&) = default;
};
struct DeviceConnectedProps {
  DeviceFamily family = DeviceFamily::K7;
  std::string model;
  Transport transport = Transport::USB;
  friend bool operator==(const DeviceConnectedProps&, const DeviceConnectedProps&) = default;
};
struct RecordingTransferredProps {
  DurationBucket duration_bucket = DurationBucket::m0_5;
  std::uint32_t count = 0;
  friend bool operator==(const RecordingTransferredProps&, const RecordingTransferredProps&) = default;
};
struct TranscriptionCompletedProps {
  AsrEngine engine = AsrEngine::unknown;
  std::string language;
  RtfBucket rtf_bucket = RtfBucket::unknown;
  friend bool operator==(const TranscriptionCompletedProps&, const TranscriptionCompletedProps&) = default;
};
struct SummaryGeneratedProps {
  LatencyBucket latency_bucket = LatencyBucket::s0_10;
  bool ok = false;
  SummaryBackend backend = SummaryBackend::local;
  friend bool operator==(const SummaryGeneratedProps&, const SummaryGeneratedProps&) = default;
};
struct EngineProvisionFailedProps {
  ProvisionSource source = ProvisionSource::hf;
  ProvisionFailReason reason = ProvisionFailReason::network;
  friend bool operator==(const EngineProvisionFailedProps&, const EngineProvisionFailedProps&) = default;
};
struct TransferFailedProps {
  TransferFailReason reason = TransferFailReason::device_lost;
  friend bool operator==(const TransferFailedProps&, const TransferFailedProps&) = default;
};
struct TranscriptionFailedProps {
  AsrEngine engine = AsrEngine::unknown;
  TranscriptionFailReason reason = TranscriptionFailReason::asr_error;
  friend bool operator==(const TranscriptionFailedProps&, const TranscriptionFailedProps&) = default;
};
struct SummaryFailedProps {
  SummaryBackend backend = SummaryBackend::local;
  SummaryFailReason reason = SummaryFailReason::timeout;
  friend bool operator==(const SummaryFailedProps&, const SummaryFailedProps&) = default;
};
struct DeviceUnreachableProps {
  DeviceUnreachableReason reason = DeviceUnreachableReason::offline_required;
  friend bool operator==(const DeviceUnreachableProps&, const DeviceUnreachableProps&) = default;
};
struct ErrorProps {
  std::string error_class;
  std::string stack_hash;
  friend bool operator==(const ErrorProps&, const ErrorProps&) = default;
};
struct AskUsed {
  friend bool operator==(const AskUsed&, const AskUsed&) = default;
};
struct SpeakerRenamed {
  friend bool operator==(const SpeakerRenamed&, const SpeakerRenamed&) = default;
};
struct MemoryViewed {
  friend bool operator==(const MemoryViewed&, const MemoryViewed&) = default;
};
struct TemplateAppliedProps {
  TemplateId template_id = TemplateId::general;
  friend bool operator==(const TemplateAppliedProps&, const TemplateAppliedProps&) = default;
};
struct NoteExportedProps {
  ExportFormat format = ExportFormat::md;
  friend bool operator==(const NoteExportedProps&, const NoteExportedProps&) = default;
};
struct LiveNoteStartedProps {
  LiveNoteSource source = LiveNoteSource::mac;
  friend bool operator==(const LiveNoteStartedProps&, const LiveNoteStartedProps&) = default;
};
struct ConsentChanged {
  friend bool operator==(const ConsentChanged&, const ConsentChanged&) = default;
};
struct ByokKeyAddedProps {
  bool ok = false;
  friend bool operator==(const ByokKeyAddedProps&, const ByokKeyAddedProps&) = default;
};

// One alternative per event name, in the same order: the variant's index is the event's index.
using AnalyticsEvent =
    std::variant<AppLaunchedProps, OnboardingStarted, OnboardingCompleted, EngineProvisionStartedProps,
                 EngineProvisionCompletedProps, DeviceConnectedProps, RecordingTransferredProps,
                 TranscriptionCompletedProps, SummaryGeneratedProps, EngineProvisionFailedProps, TransferFailedProps,
                 TranscriptionFailedProps, SummaryFailedProps, DeviceUnreachableProps, ErrorProps, AskUsed,
                 SpeakerRenamed, MemoryViewed, TemplateAppliedProps, NoteExportedProps, LiveNoteStartedProps,
                 ConsentChanged, ByokKeyAddedProps>;

EventName name_of(const AnalyticsEvent& event);

struct QueuedEvent {
  std::uint64_t ts_ms = 0;  // when the event was recorded, ms since the Unix epoch
  AnalyticsEvent event;
  friend bool operator==(const QueuedEvent&, const QueuedEvent&) = default;
};

// One queue line: an object with ts_ms, event_name (a name or its index) and the event's
// properties beside them. Properties of an event that has none are ignored; an event with a
// properties record takes exactly its keys.
std::expected<QueuedEvent, json::Error> read_queued_event(std::string_view line);
// ts_ms, then event_name, then the properties in their order; compact, no line feed.
std::string write_queued_event(const QueuedEvent& queued);
// The members of a queued object other than ts_ms, in line order, as one event: event_name once
// (a name or its index), then exactly the event's properties (an event without properties
// ignores any others).
std::expected<AnalyticsEvent, json::Error> read_analytics_event(const json::Object& members);
// The event as the object that is queued and sent: event_name first, then each property in the
// event's order, an enumeration as its string, a count as a number, a flag as true or false.
json::Value event_to_value(const AnalyticsEvent& event);

// The installed memory in whole GB as its bucket: below 16, 16-23, 24-31, 32 and more.
RamGbBucket ram_gb_bucket_from(std::uint32_t memory_gb);
// A bucket from a string or from the one-key form {"sixteen": null}.
std::expected<RamGbBucket, json::Error> value_to_ram_gb_bucket(const json::Value& v);

// The trimmed text when it is a short language tag (2-3 letters, at most two subtags of 2-8
// letters or digits), else "und".
std::string sanitize_language_tag(std::string_view tag);
// The trimmed text when it is 1-40 characters of letters, digits and ",._+-" starting with a
// letter or digit, else "unknown".
std::string sanitize_token(std::string_view token);

// The engine family of a meeting record's asr_engine text: the exact texts parakeet and
// sensevoice, any text beginning with whisper, else (and without one) unknown.
AsrEngine asr_engine_from(const std::optional<std::string>& asr_engine);
// The bucket of a real-time factor; unknown without one.
RtfBucket rtf_bucket_from(std::optional<double> rtf);
// The props of a meeting's `transcription_completed`: the engine family of its asr_engine, its
// detected_language (else script_language, else empty) sanitised, and the bucket of its asr_rtf.
TranscriptionCompletedProps transcription_completed_props(const types::MeetingMeta& meta);

}  // namespace analytics::event

// ---- value sets: stored strings in declaration order ----

// A value is its JSON string, spelled exactly, and nothing else: no one-key object, no index.
#define QUORVANE_ANALYTICS_ENUM(E, ...)                                     \
  template <>                                                              \
  struct json::Enum<analytics::event::E> {                                 \
    using V = analytics::event::E;                                         \
    static constexpr std::array entries{__VA_ARGS__};                      \
    static constexpr std::string_view expecting = "variant identifier";    \
    static constexpr bool strings_only = true;                             \
  };
#define QV(text, value) json::EnumEntry<V>{text, V::value}

QUORVANE_ANALYTICS_ENUM(Transport, QV("USB", USB), QV("BLE", BLE))
QUORVANE_ANALYTICS_ENUM(DeviceFamily, QV("K7", K7), QV("R5", R5), QV("R5V", R5V))
QUORVANE_ANALYTICS_ENUM(LiveNoteSource, QV("mac", mac), QV("k7mini", k7mini), QV("r5w", r5w))
QUORVANE_ANALYTICS_ENUM(ProvisionSource, QV("hf", hf), QV("modelscope", modelscope), QV("bundled", bundled))
QUORVANE_ANALYTICS_ENUM(SummaryBackend, QV("local", local), QV("byok", byok), QV("burstcell", burstcell))
QUORVANE_ANALYTICS_ENUM(DeviceUnreachableReason, QV("offline_required", offline_required),
                        QV("not_recognised", not_recognised))
QUORVANE_ANALYTICS_ENUM(AsrEngine, QV("parakeet", parakeet), QV("sensevoice", sensevoice), QV("whisper", whisper),
                        QV("unknown", unknown))
QUORVANE_ANALYTICS_ENUM(RtfBucket, QV("under-0.1", under_0_1), QV("0.1-0.3", from_0_1_to_0_3),
                        QV("0.3-0.5", from_0_3_to_0_5), QV("0.5-1", from_0_5_to_1), QV("1-plus", one_plus),
                        QV("unknown", unknown))
QUORVANE_ANALYTICS_ENUM(LatencyBucket, QV("0-10s", s0_10), QV("10-30s", s10_30), QV("30-60s", s30_60),
                        QV("60s-plus", s60_plus))
QUORVANE_ANALYTICS_ENUM(DurationBucket, QV("0-5m", m0_5), QV("5-15m", m5_15), QV("15-30m", m15_30),
                        QV("30-60m", m30_60), QV("60m-plus", m60_plus))
QUORVANE_ANALYTICS_ENUM(ProvisionDuration, QV("0-30s", s0_30), QV("30-120s", s30_120), QV("2-5m", m2_5),
                        QV("5-15m", m5_15), QV("15m-plus", m15_plus))
QUORVANE_ANALYTICS_ENUM(RamGbBucket, QV("under16", under16), QV("sixteen", sixteen), QV("twenty_four", twenty_four),
                        QV("thirty_two_plus", thirty_two_plus))
QUORVANE_ANALYTICS_ENUM(ExportFormat, QV("md", md), QV("pdf", pdf), QV("html", html), QV("email", email))
QUORVANE_ANALYTICS_ENUM(TemplateId, QV("executive", executive), QV("product-eng", product_eng),
                        QV("sales-ae", sales_ae), QV("consulting", consulting), QV("healthcare", healthcare),
                        QV("therapy", therapy), QV("legal", legal), QV("recruiting", recruiting),
                        QV("education", education), QV("finance", finance), QV("real-estate", real_estate),
                        QV("field-ops", field_ops), QV("journalism", journalism), QV("general", general))
QUORVANE_ANALYTICS_ENUM(SummaryFailReason, QV("timeout", timeout), QV("backend_unreachable", backend_unreachable),
                        QV("quota", quota), QV("model_error", model_error), QV("cancelled", cancelled))
QUORVANE_ANALYTICS_ENUM(TransferFailReason, QV("device_lost", device_lost), QV("read_error", read_error),
                        QV("timeout", timeout), QV("unsupported_format", unsupported_format))
QUORVANE_ANALYTICS_ENUM(ProvisionFailReason, QV("network", network), QV("checksum", checksum),
                        QV("disk_space", disk_space), QV("source_unavailable", source_unavailable),
                        QV("cancelled", cancelled))
QUORVANE_ANALYTICS_ENUM(TranscriptionFailReason, QV("asr_error", asr_error), QV("diarize_error", diarize_error),
                        QV("unsupported_language", unsupported_language), QV("oom", oom), QV("timeout", timeout))
#undef QUORVANE_ANALYTICS_ENUM
#define QUORVANE_ANALYTICS_ENUM(E, ...)                \
  template <>                                         \
  struct json::Enum<analytics::event::E> {            \
    using V = analytics::event::E;                    \
    static constexpr std::array entries{__VA_ARGS__}; \
    static constexpr std::string_view expecting = "a string"; \
    static constexpr bool strings_only = true;        \
  };
QUORVANE_ANALYTICS_ENUM(
    EventName, QV("app_launched", app_launched), QV("onboarding_started", onboarding_started),
    QV("onboarding_completed", onboarding_completed), QV("engine_provision_started", engine_provision_started),
    QV("engine_provision_completed", engine_provision_completed), QV("device_connected", device_connected),
    QV("recording_transferred", recording_transferred), QV("transcription_completed", transcription_completed),
    QV("summary_generated", summary_generated), QV("engine_provision_failed", engine_provision_failed),
    QV("transfer_failed", transfer_failed), QV("transcription_failed", transcription_failed),
    QV("summary_failed", summary_failed), QV("device_unreachable", device_unreachable), QV("error", error),
    QV("ask_used", ask_used), QV("speaker_renamed", speaker_renamed), QV("memory_viewed", memory_viewed),
    QV("template_applied", template_applied), QV("note_exported", note_exported),
    QV("live_note_started", live_note_started), QV("consent_changed", consent_changed),
    QV("byok_key_added", byok_key_added))

#undef QV
#undef QUORVANE_ANALYTICS_ENUM

// ---- properties records: every key required, no other key accepted ----

#define QUORVANE_PROPS(R, ...)                                   \
  template <>                                                   \
  struct json::Record<analytics::event::R> {                    \
    using T = analytics::event::R;                              \
    static constexpr std::string_view name = #R;                \
    static constexpr bool deny_unknown_fields = true;           \
    static constexpr auto fields = std::tuple{__VA_ARGS__};     \
  };
#define QF(key) json::required(#key, &T::key)

QUORVANE_PROPS(AppLaunchedProps, QF(app_version), QF(os_version), QF(mac_model), QF(ram_gb_bucket), QF(locale))
QUORVANE_PROPS(EngineProvisionStartedProps, QF(source))
QUORVANE_PROPS(EngineProvisionCompletedProps, QF(source), QF(duration_bucket))
QUORVANE_PROPS(DeviceConnectedProps, QF(family), QF(model), QF(transport))
QUORVANE_PROPS(RecordingTransferredProps, QF(duration_bucket), QF(count))
QUORVANE_PROPS(TranscriptionCompletedProps, QF(engine), QF(language), QF(rtf_bucket))
QUORVANE_PROPS(SummaryGeneratedProps, QF(latency_bucket), QF(ok), QF(backend))
QUORVANE_PROPS(EngineProvisionFailedProps, QF(source), QF(reason))
QUORVANE_PROPS(TransferFailedProps, QF(reason))
QUORVANE_PROPS(TranscriptionFailedProps, QF(engine), QF(reason))
QUORVANE_PROPS(SummaryFailedProps, QF(backend), QF(reason))
QUORVANE_PROPS(DeviceUnreachableProps, QF(reason))
QUORVANE_PROPS(ErrorProps, QF(error_class), QF(stack_hash))
QUORVANE_PROPS(TemplateAppliedProps, QF(template_id))
QUORVANE_PROPS(NoteExportedProps, QF(format))
QUORVANE_PROPS(LiveNoteStartedProps, QF(source))
QUORVANE_PROPS(ByokKeyAddedProps, QF(ok))

#undef QF
#undef QUORVANE_PROPS

namespace json {
// The props the front end sends with "app_launched": an object with exactly the five keys, or an
// array of the five values in key order.
std::expected<analytics::event::AppLaunchedProps, Error> value_to_app_launched_props(const Value& v);
}  // namespace json
