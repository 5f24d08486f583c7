#include <gtest/gtest.h>

#include "analytics/event.h"

namespace {

namespace ev = analytics::event;

std::string outcome(std::string_view line) {
  auto r = ev::read_queued_event(line);
  return r ? std::string("ok") : r.error().message;
}

TEST(QueuedEvent, LinesReadAsTheirEvent) {
  struct Case {
    const char* line;
    const char* want;
  } cases[] = {
      {R"({"ts_ms":1,"event_name":"device_connected","family":"K7","model":"K7 mini","transport":"BLE"})", "ok"},
      {R"({"transport":1,"model":"m","ts_ms":1,"family":0,"event_name":5})", "ok"},
      {R"({"ts_ms":1,"event_name":"device_connected","family":"K7","model":"m","transport":2})",
       "invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {R"({"ts_ms":1,"event_name":"device_connected","family":"K7","model":"m","transport":"ble"})",
       "unknown variant `ble`, expected `USB` or `BLE`"},
      {R"({"ts_ms":1,"event_name":"device_connected","family":"k7","model":"m","transport":"USB"})",
       "unknown variant `k7`, expected one of `K7`, `R5`, `R5V`"},
      {R"({"ts_ms":1,"event_name":"device_connected","family":"K7","model":"m","transport":true})",
       "invalid type: boolean `true`, expected variant identifier"},
      {R"({"ts_ms":1,"event_name":"transcription_completed","engine":"unknown","language":"en","rtf_bucket":"0.1-0.3"})", "ok"},
      {"{\"ts_ms\":1,\"event_name\":\"transcription_completed\",\"engine\":\"unknown\",\"language\":\"en\",\"rtf_bucket\":\"0.1\xe2\x80\x93" "0.3\"}",
       "unknown variant `0.1\xe2\x80\x93" "0.3`, expected one of `under-0.1`, `0.1-0.3`, `0.3-0.5`, `0.5-1`, `1-plus`, `unknown`"},
      {R"({"ts_ms":1,"event_name":"transcription_completed","engine":"Unknown","language":"en","rtf_bucket":"unknown"})",
       "unknown variant `Unknown`, expected one of `parakeet`, `sensevoice`, `whisper`, `unknown`"},
      {R"({"ts_ms":1,"event_name":"summary_generated","latency_bucket":"0-10s","backend":"local"})", "missing field `ok`"},
      {R"({"ts_ms":1,"event_name":"summary_generated","latency_bucket":"0-10s","ok":true,"backend":"local","reason":"quota"})",
       "unknown field `reason`, expected one of `latency_bucket`, `ok`, `backend`"},
      {R"({"ts_ms":1,"event_name":"ask_used","reason":"quota"})", "ok"},
      {R"({"ts_ms":1,"event_name":"transfer_failed","reason":"timeout","reason":"timeout"})", "duplicate field `reason`"},
      {R"({"event_name":"ask_used"})", "missing field `ts_ms`"},
      {R"({})", "missing field `ts_ms`"},
      {R"({"ts_ms":1})", "missing field `event_name`"},
      {R"({"ts_ms":1,"ts_ms":2,"event_name":"ask_used"})", "duplicate field `ts_ms`"},
      {R"({"ts_ms":-1,"event_name":"ask_used"})", "invalid value: integer `-1`, expected u64"},
      {R"({"ts_ms":1,"event_name":23})", "invalid value: integer `23`, expected variant index 0 <= i < 23"},
      {R"({"ts_ms":1,"event_name":"ask_used"} x)", "trailing characters"},
      {R"([1,"ask_used"])", "invalid type: sequence, expected struct QueuedEvent"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.line), c.want) << c.line;

  const std::string unknown = outcome(R"({"ts_ms":1,"event_name":"app_closed"})");
  EXPECT_TRUE(unknown.starts_with("unknown variant `app_closed`, expected one of `app_launched`, `onboarding_started`, "))
      << unknown;
  EXPECT_TRUE(unknown.ends_with("`consent_changed`, `byok_key_added`")) << unknown;

  auto a = ev::read_queued_event(cases[0].line);
  auto b = ev::read_queued_event(cases[1].line);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(std::get<ev::DeviceConnectedProps>(a->event).transport, ev::Transport::BLE);
  EXPECT_EQ(std::get<ev::DeviceConnectedProps>(a->event).transport, std::get<ev::DeviceConnectedProps>(b->event).transport);
  EXPECT_EQ(ev::name_of(b->event), ev::EventName::device_connected);
}

TEST(QueuedEvent, WrittenLinesReadBack) {
  const ev::QueuedEvent events[] = {
      {1700000000000, ev::AppLaunchedProps{"0.13.5", "14.5", "Mac14,2", ev::RamGbBucket::twenty_four, "en-GB"}},
      {2, ev::ConsentChanged{}},
      {3, ev::TemplateAppliedProps{ev::TemplateId::real_estate}},
      {4, ev::RecordingTransferredProps{ev::DurationBucket::m60_plus, 3}},
  };
  EXPECT_EQ(ev::write_queued_event(events[0]),
            R"({"ts_ms":1700000000000,"event_name":"app_launched","app_version":"0.13.5","os_version":"14.5",)"
            R"("mac_model":"Mac14,2","ram_gb_bucket":"twenty_four","locale":"en-GB"})");
  EXPECT_EQ(ev::write_queued_event(events[1]), R"({"ts_ms":2,"event_name":"consent_changed"})");
  EXPECT_EQ(ev::write_queued_event(events[2]), R"({"ts_ms":3,"event_name":"template_applied","template_id":"real-estate"})");
  for (const auto& e : events) {
    auto back = ev::read_queued_event(ev::write_queued_event(e));
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, e);
  }
}

TEST(QueuedEvent, EngineAndRtfBuckets) {
  EXPECT_EQ(ev::asr_engine_from("parakeet"), ev::AsrEngine::parakeet);
  EXPECT_EQ(ev::asr_engine_from("whisper-large-v3"), ev::AsrEngine::whisper);
  EXPECT_EQ(ev::asr_engine_from("Parakeet"), ev::AsrEngine::unknown);
  EXPECT_EQ(ev::asr_engine_from(std::nullopt), ev::AsrEngine::unknown);
  const std::pair<double, ev::RtfBucket> rtfs[] = {{0.05, ev::RtfBucket::under_0_1}, {0.1, ev::RtfBucket::from_0_1_to_0_3},
                                                   {0.3, ev::RtfBucket::from_0_3_to_0_5}, {0.99, ev::RtfBucket::from_0_5_to_1},
                                                   {1.0, ev::RtfBucket::one_plus}};
  for (auto [rtf, bucket] : rtfs) EXPECT_EQ(ev::rtf_bucket_from(rtf), bucket) << rtf;
  EXPECT_EQ(ev::rtf_bucket_from(std::nullopt), ev::RtfBucket::unknown);
}

}  // namespace
