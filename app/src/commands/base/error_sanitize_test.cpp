/*
 * Pins the code given to sample texts, many of which match more than one rule, and the shape of
 * the single log event sanitize_log writes. A new or moved rule should keep this table passing.
 */
#include "commands/base/error_sanitize.h"

#include <gtest/gtest.h>

#include "log/log.h"

namespace {

TEST(ErrorSanitize, RulesInOrder) {
  // "summary model not found" is engine_unavailable because the availability rule comes before the
  // summary one, and "asr daemon died" is transcription_failed because "asr" is tried before
  // "daemon" and "died".
  const std::pair<std::string, std::string> cases[] = {
      {"LLM gateway returned 401 Unauthorized", "summary_auth"},
      {"LLM gateway returned 500", "summary_failed"},
      {"openai not configured", "failed_backend_config"},
      {"ffmpeg exited with code 1", "audio_decode_failed"},
      {"daemon hit a COLD-BOOT WEDGE", "backend_cold_wedge"},
      {"summary model not found", "engine_unavailable"},
      {"asr daemon died", "transcription_failed"},
      {"benquil: whisper diarization crashed", "diarization_failed"},
      {"lid model missing", "lid_failed"},
      {"broken pipe to helper", "transient"},
      {"all sources failed", "download_failed"},
      {"unsupported codec", "import_failed"},
      {"audio is silent", "silence"},
      {"something odd", "generic"},
      {"", "generic"},
  };
  for (const auto& [raw, want] : cases) EXPECT_EQ(commands::error_sanitize::classify(raw), want) << raw;
}

TEST(ErrorSanitize, LogsRawTextBesideTheCode) {
  logging::CaptureSink sink;
  // Even an empty raw text is logged, with the code generic.
  EXPECT_EQ(commands::error_sanitize::sanitize_log("", "audio_save_edited"), "generic");
  auto events = sink.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, logging::Level::error);
  EXPECT_EQ(events[0].message, "command error (sanitized)");
  // Fields are checked by position, so their order in the log call matters.
  ASSERT_EQ(events[0].fields.size(), 3u);
  EXPECT_EQ(events[0].fields[0].key, "raw_error");
  EXPECT_EQ(events[0].fields[1].value, "generic");
  EXPECT_EQ(events[0].fields[2].value, "audio_save_edited");
}

}  // namespace
