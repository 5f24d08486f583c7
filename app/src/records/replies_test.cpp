/*
 * Pins the exact JSON text that reply records turn into. One test builds a table of pairs, the
 * text ipc::response_body gives for a record and the literal it must equal, then compares them as
 * strings. Nothing is parsed back, so a reordered key, an added space or a different number format
 * fails even where the JSON would mean the same. A last check covers debug_text, which has a
 * format of its own.
 */
#include "records/replies.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace records;

TEST(Replies, ExactCompactForms) {
  // JSON has no literal for NaN or infinity. These two go into the waveform samples, where each
  // must come out as null and keep its place: {0.25, nan, -inf, 1.0} becomes [0.25,null,null,1.0],
  // so later samples do not shift.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // The left side is computed while the table is built. Together the rows fix these rules: an
  // empty optional keeps its key with the value null, an empty list is [], and a whole float keeps
  // its fraction (2.0f gives 2.0). 0.1f must give 0.1, whereas widening it to double and printing
  // that in full would give 0.10000000149011612. The total 2708803904 is above 2147483647, so a
  // signed 32-bit count could not carry it. In raw literals a backslash is itself, so \n there
  // means the two characters of the escape, while é stays as plain UTF-8.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {ipc::response_body(SrcoftruthEventsStatus{"h1", 3, "d", "a"}), R"({"head":"h1","count":3,"drained":"d","acked":"a"})"},
      {ipc::response_body(VessikFirmwareVersion{"q9", "1.2.0", "abc", "2026-01-02", "ota_0", "ota_1"}),
       R"({"app":"q9","version":"1.2.0","git_sha":"abc","build_date":"2026-01-02","running_partition":"ota_0","next_partition":"ota_1"})"},
      {ipc::response_body(VessikOtaPushResult{1024, "ff", "ota_1", 1500}),
       R"({"size":1024,"sha256":"ff","partition":"ota_1","reboot_in_ms":1500})"},
      {ipc::response_body(RebuildReport{1, 2, 3}), R"({"sentence_rows":1,"raptor_rows":2,"entity_rows":3})"},
      {ipc::response_body(MemoryStatus{1, 2, 3, std::nullopt, std::nullopt, 4, 5, 6, false}),
       R"({"person_count":1,"topic_count":2,"meeting_count":3,"last_encoding_ts":null,"last_encode_result":null,)"
       R"("sentence_rows":4,"raptor_rows":5,"entity_rows":6,"brain_db_present":false})"},
      {ipc::response_body(EncodeResult{"m1", true, {}, std::nullopt, {"w"}, 0}),
       R"({"meeting_id":"m1","was_no_op":true,"files_written":[],"commit_oid":null,"warnings":["w"],"llm_tokens":0})"},
      {ipc::response_body(ClipOffset{1.5f, 0.1f}), R"({"start_s":1.5,"end_s":0.1})"},
      {ipc::response_body(MeetingWaveform{2.0f, 100.0f, {0.25f, nan, -inf, 1.0f}}),
       R"({"duration_s":2.0,"samples_per_second":100.0,"samples":[0.25,null,null,1.0]})"},
      {ipc::response_body(RenameResult{2, 0, 1}), R"({"transcript":2,"summary":0,"meta":1})"},
      {ipc::response_body(CombineResult{"w-1"}), R"({"meeting_id":"w-1"})"},
      {ipc::response_body(WhisperMigrationResult{4, {"a"}, {}, {"e: x"}}),
       R"({"scanned":4,"migrated":["a"],"skipped":[],"errors":["e: x"]})"},
      {ipc::response_body(K7ClockSync{"S1", "2026-01-02T03:04:05", std::nullopt, -3}),
       R"({"serial":"S1","device_time":"2026-01-02T03:04:05","drift_before_s":null,"drift_after_s":-3})"},
      {ipc::response_body(K7ClockSync{"S1", "t", -120, 0}),
       R"({"serial":"S1","device_time":"t","drift_before_s":-120,"drift_after_s":0})"},
      {ipc::response_body(K7Clock{"S1", "t", 7}), R"({"serial":"S1","device_time":"t","drift_s":7})"},
      {ipc::response_body(FirmwareCheckResult{"K7", std::nullopt, std::nullopt, std::nullopt, false, {}, false, true}),
       R"({"model":"K7","current_version":null,"bundled_version":null,"image_size":null,"update_available":false,)"
       R"("available_versions":[],"newer_bundled_version":false,"ota_enabled":true})"},
      {ipc::response_body(TvrnEngineStatus{TvrnEngineState::model_missing, false, std::nullopt}),
       R"({"state":"model_missing","model_present":false,"url":null})"},
      {ipc::response_body(Tvrn4bProvisionEstimate::installed()),
       R"({"bytes_remaining":0,"bytes_total":2708803904,"already_installed":true})"},
      {ipc::response_body(ProvisionEstimate{10, 5, 2, 1}),
       R"({"total_bytes":10,"remaining_bytes":5,"total_files":2,"remaining_files":1})"},
      {ipc::response_body(TurboModelStatus{false, 1, 2}), R"({"complete":false,"downloaded_bytes":1,"total_bytes":2})"},
      {ipc::response_body(LidModelStatus{true, 42}), R"({"available":true,"size_mb":42})"},
      {ipc::response_body(EngineSetStatus{true, false, "disk \"full\"\n"}),
       R"({"required":true,"background":false,"backgroundError":"disk \"full\"\n"})"},
      {ipc::response_body(EngineSetStatus{}), R"({"required":false,"background":false,"backgroundError":null})"},
      {ipc::response_body(VessikCaptureStarted{"cap-1", "2026-01-02T03:04:05Z"}),
       R"({"capture_id":"cap-1","started_at":"2026-01-02T03:04:05Z"})"},
      {ipc::response_body(VessikCaptureOutcome{"m", "r.opus", {"é\t\x01"}}),
       "{\"meeting_id\":\"m\",\"q9_remote_name\":\"r.opus\",\"summary_lines\":[\"é\\t\\u0001\"]}"},
      {ipc::response_body(Q9SourceSmokeResult{5, 5, true, 1, "/x"}),
       R"({"wrote_bytes":5,"read_bytes":5,"matched":true,"list_count":1,"remote_path":"/x"})"},
      {ipc::response_body(BackfillResult{4, 2, 1, 1}), R"({"total":4,"pushed":2,"skipped":1,"errors":1})"},
  };
  // EXPECT_EQ does not stop the test, so one run reports each row that differs, with both texts.
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
  // The parentheses around the braces are needed: the preprocessor splits macro arguments at
  // commas that only braces enclose, and would see too many arguments.
  EXPECT_EQ(RebuildReport({7, 8, 9}).debug_text(), "RebuildReport { sentence_rows: 7, raptor_rows: 8, entity_rows: 9 }");
}

}  // namespace
