// Reply records of the recorder, Vessik, memory, model-provisioning and audio commands whose areas
// answer with a small record: each described once, written compact with its keys in the order
// below; optional values are null when absent (none of these leaves a key out).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/record.h"
#include "types/reply_records.h"  // FirmwareCheckResult

namespace records {

// `srcoftruth_events_status`
struct SrcoftruthEventsStatus {
  std::string head;
  std::uint64_t count = 0;
  // Text, like head, although the name could suggest a count or a flag.
  std::string drained;
  std::string acked;
  bool operator==(const SrcoftruthEventsStatus&) const = default;
};

// `vessik_get_firmware_version`
struct VessikFirmwareVersion {
  std::string app, version, git_sha, build_date, running_partition, next_partition;
  bool operator==(const VessikFirmwareVersion&) const = default;
};

// `vessik_ota_push`
struct VessikOtaPushResult {
  // Numbers here and below start at zero and flags at false, so a default-made reply has no
  // indeterminate values.
  std::uint64_t size = 0;
  std::string sha256;
  std::string partition;
  std::uint64_t reboot_in_ms = 0;
  bool operator==(const VessikOtaPushResult&) const = default;
};

// `rebuild_brain_db`: rows written into the three tables of brain.db.
struct RebuildReport {
  // MemoryStatus carries the same three counts under the same names.
  std::uint64_t sentence_rows = 0, raptor_rows = 0, entity_rows = 0;
  bool operator==(const RebuildReport&) const = default;
  // For log lines: the type, then the three counts in order.
  std::string debug_text() const;
};

// `memory_status`
struct MemoryStatus {
  // These three counts are 32 bits wide, while the row counts below are 64.
  std::uint32_t person_count = 0, topic_count = 0, meeting_count = 0;
  // Both of these keys are still written when there is no value, as "last_encoding_ts":null.
  std::optional<std::string> last_encoding_ts;
  std::optional<std::string> last_encode_result;
  std::uint64_t sentence_rows = 0, raptor_rows = 0, entity_rows = 0;
  bool brain_db_present = false;
  bool operator==(const MemoryStatus&) const = default;
};

// `force_reencode_meeting`
struct EncodeResult {
  std::string meeting_id;
  bool was_no_op = false;
  std::vector<std::string> files_written;
  // Null when no commit id was set, which a reader can tell apart from an empty string.
  std::optional<std::string> commit_oid;
  std::vector<std::string> warnings;
  std::uint64_t llm_tokens = 0;
  bool operator==(const EncodeResult&) const = default;
};

// `get_auto_clip_offset`
struct ClipOffset {
  // Equality compares the floats exactly, and a NaN makes two otherwise equal records differ.
  float start_s = 0, end_s = 0;
  bool operator==(const ClipOffset&) const = default;
};

// `get_meeting_waveform`: a NaN or infinite sample is written as null.
struct MeetingWaveform {
  float duration_s = 0;
  float samples_per_second = 0;
  // This record defines no equality, unlike its neighbours, so comparing two replies has to go
  // field by field.
  std::vector<float> samples;
};

// `rename_speaker`: replacements made in each file.
struct RenameResult {
  std::uint64_t transcript = 0, summary = 0, meta = 0;
  bool operator==(const RenameResult&) const = default;
};

// `combine_whispers`
struct CombineResult {
  std::string meeting_id;
  bool operator==(const CombineResult&) const = default;
};

// `migrate_misrouted_whispers`
struct WhisperMigrationResult {
  std::uint32_t scanned = 0;
  // Three lists of text rather than counts; in BackfillResult, skipped and errors are numbers.
  std::vector<std::string> migrated, skipped, errors;
  bool operator==(const WhisperMigrationResult&) const = default;
};

// `k7_sync_time`
struct K7ClockSync {
  std::string serial;
  std::string device_time;
  // Signed, so a drift in either direction fits. Null stays distinct from 0, which is a measured
  // drift of nothing.
  std::optional<std::int64_t> drift_before_s;  // none when it was not measured
  std::int64_t drift_after_s = 0;
  bool operator==(const K7ClockSync&) const = default;
};

// `k7_get_time`
struct K7Clock {
  std::string serial;
  std::string device_time;
  std::int64_t drift_s = 0;
  bool operator==(const K7Clock&) const = default;
};

// `firmware_check`: described once, in types.
using types::FirmwareCheckResult;

// The text of each state comes from the table at the end of this header, so a new state needs an
// entry there as well.
enum class TvrnEngineState { idle, loading, ready, model_missing, failed };

// `tvrn4b_engine_status`
struct TvrnEngineStatus {
  TvrnEngineState state = TvrnEngineState::idle;
  bool model_present = false;
  std::optional<std::string> url;
  bool operator==(const TvrnEngineStatus&) const = default;
};

// `tvrn4b_provision_estimate`
struct Tvrn4bProvisionEstimate {
  // About 2.7 GB, which is more than a signed 32-bit integer can hold. Being static, it is no part
  // of the record's data and is not written to the reply.
  static constexpr std::uint64_t kModelBytes = 2708803904;
  // installed() fills the members by position, so their order matters: with the two byte counts
  // swapped it would still compile, but report the whole model as remaining.
  std::uint64_t bytes_remaining = 0;
  std::uint64_t bytes_total = 0;
  bool already_installed = false;
  bool operator==(const Tvrn4bProvisionEstimate&) const = default;
  // The local language model is in place: nothing left of the whole model's size.
  static Tvrn4bProvisionEstimate installed() { return {0, kModelBytes, true}; }
};

// `dunvale_provision_estimate`
struct ProvisionEstimate {
  // The totals come before the remainders here, the reverse of Tvrn4bProvisionEstimate, so values
  // given by position cannot be carried over from one to the other.
  std::uint64_t total_bytes = 0, remaining_bytes = 0, total_files = 0, remaining_files = 0;
  bool operator==(const ProvisionEstimate&) const = default;
};

// `turbo_model_status`
struct TurboModelStatus {
  bool complete = false;
  // Counts what has been fetched, not what is left as the two estimates above do. The complete
  // flag is stored on its own and is not worked out from these numbers.
  std::uint64_t downloaded_bytes = 0, total_bytes = 0;
  bool operator==(const TurboModelStatus&) const = default;
};

// `lid_model_status`
struct LidModelStatus {
  bool available = false;
  // Given in megabytes, unlike the byte counts of the neighbouring model records.
  std::uint64_t size_mb = 0;
  bool operator==(const LidModelStatus&) const = default;
};

// `engine_set_status`, `download_all_models`
struct EngineSetStatus {
  bool required = false;
  bool background = false;
  // The reply's key is spelled differently from this member, so its description below is written
  // out by hand.
  std::optional<std::string> background_error;  // "backgroundError"
  bool operator==(const EngineSetStatus&) const = default;
};

// `vessik_start_capture`
struct VessikCaptureStarted {
  std::string capture_id;
  std::string started_at;
  bool operator==(const VessikCaptureStarted&) const = default;
};

// `vessik_run_sim`, `vessik_stop_capture`
struct VessikCaptureOutcome {
  std::string meeting_id;
  std::string q9_remote_name;
  std::vector<std::string> summary_lines;
  bool operator==(const VessikCaptureOutcome&) const = default;
};

// `vessik_q9_source_smoke`
struct Q9SourceSmokeResult {
  std::uint64_t wrote_bytes = 0, read_bytes = 0;
  bool matched = false;
  std::uint64_t list_count = 0;
  std::string remote_path;
  bool operator==(const Q9SourceSmokeResult&) const = default;
};

// `srcoftruth_bulk_backfill`
struct BackfillResult {
  // Plain counts that are stored separately; nothing here checks that pushed, skipped and errors
  // add up to total.
  std::uint64_t total = 0, pushed = 0, skipped = 0, errors = 0;
  bool operator==(const BackfillResult&) const = default;
};

}  // namespace records

namespace ipc {
// A command's reply: the record's compact JSON, written once at the end of a successful call.
template <class T>
  requires json::described_record<T>
std::string response_body(const T& reply) {
  // The constraint above admits only types with a description, so a record lacking one is refused
  // at compile time.
  return json::to_text(reply);
}
}  // namespace ipc

// ---- descriptions ----

#define QUORVANE_REPLY(R, ...)                              \
  template <>                                              \
  struct json::Record<records::R> {                        \
    using T = records::R;                                  \
    static constexpr std::string_view name = #R;           \
    static constexpr auto fields = std::tuple{__VA_ARGS__}; \
  };
// Makes the key from the member's own name: RQ(head) becomes json::required("head", &T::head),
// with T being the alias inside the specialisation. Renaming a member therefore also renames the
// key that the front end receives.
#define RQ(key) json::required(#key, &T::key)
// The same for members that may be absent: RO(url) becomes json::optional("url", &T::url), and an
// empty one is written as null.
#define RO(key) json::optional(#key, &T::key)

// The order of the arguments is the order of the keys, whatever the order in the struct: head "h"
// and count 2 give {"head":"h","count":2,"drained":"","acked":""}. A member added to a struct but
// not listed here compiles without complaint and is missing from the reply. These lines must stay
// outside any namespace, since they specialise a template of json for types of records.
QUORVANE_REPLY(SrcoftruthEventsStatus, RQ(head), RQ(count), RQ(drained), RQ(acked))
QUORVANE_REPLY(VessikFirmwareVersion, RQ(app), RQ(version), RQ(git_sha), RQ(build_date), RQ(running_partition),
               RQ(next_partition))
QUORVANE_REPLY(VessikOtaPushResult, RQ(size), RQ(sha256), RQ(partition), RQ(reboot_in_ms))
QUORVANE_REPLY(RebuildReport, RQ(sentence_rows), RQ(raptor_rows), RQ(entity_rows))
QUORVANE_REPLY(MemoryStatus, RQ(person_count), RQ(topic_count), RQ(meeting_count), RO(last_encoding_ts),
               RO(last_encode_result), RQ(sentence_rows), RQ(raptor_rows), RQ(entity_rows), RQ(brain_db_present))
QUORVANE_REPLY(EncodeResult, RQ(meeting_id), RQ(was_no_op), RQ(files_written), RO(commit_oid), RQ(warnings),
               RQ(llm_tokens))
QUORVANE_REPLY(ClipOffset, RQ(start_s), RQ(end_s))
QUORVANE_REPLY(MeetingWaveform, RQ(duration_s), RQ(samples_per_second), RQ(samples))
QUORVANE_REPLY(RenameResult, RQ(transcript), RQ(summary), RQ(meta))
QUORVANE_REPLY(CombineResult, RQ(meeting_id))
QUORVANE_REPLY(WhisperMigrationResult, RQ(scanned), RQ(migrated), RQ(skipped), RQ(errors))
QUORVANE_REPLY(K7ClockSync, RQ(serial), RQ(device_time), RO(drift_before_s), RQ(drift_after_s))
QUORVANE_REPLY(K7Clock, RQ(serial), RQ(device_time), RQ(drift_s))
QUORVANE_REPLY(TvrnEngineStatus, RQ(state), RQ(model_present), RO(url))
QUORVANE_REPLY(Tvrn4bProvisionEstimate, RQ(bytes_remaining), RQ(bytes_total), RQ(already_installed))
QUORVANE_REPLY(ProvisionEstimate, RQ(total_bytes), RQ(remaining_bytes), RQ(total_files), RQ(remaining_files))
QUORVANE_REPLY(TurboModelStatus, RQ(complete), RQ(downloaded_bytes), RQ(total_bytes))
QUORVANE_REPLY(LidModelStatus, RQ(available), RQ(size_mb))
QUORVANE_REPLY(EngineSetStatus, RQ(required), RQ(background), json::optional("backgroundError", &T::background_error))
QUORVANE_REPLY(VessikCaptureStarted, RQ(capture_id), RQ(started_at))
QUORVANE_REPLY(VessikCaptureOutcome, RQ(meeting_id), RQ(q9_remote_name), RQ(summary_lines))
QUORVANE_REPLY(Q9SourceSmokeResult, RQ(wrote_bytes), RQ(read_bytes), RQ(matched), RQ(list_count), RQ(remote_path))
QUORVANE_REPLY(BackfillResult, RQ(total), RQ(pushed), RQ(skipped), RQ(errors))

#undef RO
#undef RQ
#undef QUORVANE_REPLY

template <>
struct json::Enum<records::TvrnEngineState> {
  using E = records::TvrnEngineState;
  // The text is given apart from the enumerator, so renaming a state in the code need not change
  // what the reply says. Nothing ties this table to the enum's declaration, so both have to be
  // changed together when a state is added.
  static constexpr std::array entries{EnumEntry<E>{"idle", E::idle}, EnumEntry<E>{"loading", E::loading},
                                      EnumEntry<E>{"ready", E::ready}, EnumEntry<E>{"model_missing", E::model_missing},
                                      EnumEntry<E>{"failed", E::failed}};
};
