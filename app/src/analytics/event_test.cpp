/*
 * Checks how usage events turn into JSON text and back, and how raw facts about a machine or a
 * meeting are reduced to the values an event may carry. Queue lines are read and compared by exact
 * error text or by the event they yield; events are written and compared as text, so key order and
 * spelling count. Other tests feed boundary values to the bucket and sanitising functions. Queue
 * lines accept an enumeration by index while the standalone value readers refuse one, so each path
 * has its own cases. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include "analytics/event.h"

#include <cmath>

#include "types/meeting_meta.h"

namespace {

namespace ev = analytics::event;

// Reduces a read to one string, so accepted and refused lines fit in the same table. "ok" shows
// only that the line was accepted; the values it produced need separate checks.
std::string outcome(std::string_view line) {
  auto r = ev::read_queued_event(line);
  return r ? std::string("ok") : r.error().message;
}

// The table fixes the reader's exact error text as well as what it accepts, so a reworded message
// fails here too.
TEST(QueuedEvent, LinesReadAsTheirEvent) {
  // Indices are zero-based positions in declaration order: event_name 5 is device_connected, 15 is
  // ask_used, and 23 is refused because the 23 names end at 22. Key order is free, but a repeated
  // key is an error, even with the same value. Extra keys are refused for an event with a
  // properties record and ignored for one without, as the two lines with a stray reason show. With
  // several keys absent, ts_ms is reported first. The rtf_bucket written with an en dash (bytes e2
  // 80 93) is refused, since only the plain hyphen matches.
  struct Case {
    const char* line;
    const char* want;
  } cases[] = {
      {R"({"ts_ms":1,"event_name":"device_connected","family":"K7","model":"K7 mini","transport":"BLE"})", "ok"},
      {R"({"transport":"BLE","model":"m","ts_ms":1,"family":"K7","event_name":"device_connected"})", "ok"},
      {R"({"transport":"BLE","model":"m","ts_ms":1,"family":{"K7":null},"event_name":"device_connected"})",
       "invalid type: map, expected variant identifier"},
      // The queue is a stored file: an enumeration given by its index reads as its value.
      {R"({"transport":"BLE","model":"m","ts_ms":1,"family":"K7","event_name":5})", "ok"},
      {R"({"ts_ms":1,"event_name":"device_connected","family":0,"model":"m","transport":1})", "ok"},
      {R"({"ts_ms":1,"event_name":"device_connected","family":"K7","model":"m","transport":2})",
       "invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {R"({"ts_ms":1,"event_name":"device_connected","family":"K7","model":"m","transport":-1})",
       "invalid type: integer `-1`, expected variant identifier"},
      {R"({"ts_ms":1,"event_name":"device_connected","family":"K7","model":"m","transport":1.0})",
       "invalid type: floating point `1.0`, expected variant identifier"},
      {R"({"ts_ms":1,"event_name":"device_connected","family":{"K7":1},"model":"m","transport":"USB"})",
       "invalid type: map, expected variant identifier"},
      {R"({"ts_ms":1,"event_name":"note_exported","format":"PDF"})",
       "unknown variant `PDF`, expected one of `md`, `pdf`, `html`, `email`"},
      {R"({"ts_ms":1,"event_name":"note_exported","format":"pdf","via":"mail"})",
       "unknown field `via`, expected `format`"},
      {R"({"ts_ms":1,"event_name":"byok_key_added","ok":"true"})", "invalid type: string \"true\", expected a boolean"},
      {R"({"ts_ms":1,"event_name":"recording_transferred","duration_bucket":"0-5m","count":4294967295})", "ok"},
      {R"({"ts_ms":1,"event_name":"recording_transferred","duration_bucket":"0-5m","count":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"ts_ms":1,"event_name":"recording_transferred","duration_bucket":"0-5m","count":3.0})",
       "invalid type: floating point `3.0`, expected u32"},
      {R"({"ts_ms":1,"event_name":"ask_used","event_name":"ask_used"})", "duplicate field `event_name`"},
      {R"({"ts_ms":"1","event_name":"ask_used"})", "invalid type: string \"1\", expected u64"},
      {R"({"ts_ms":1,"event_name":"App_Launched"})", "unknown variant `App_Launched`, expected one of `app_launched`, `onboarding_started`, `onboarding_completed`, `engine_provision_started`, `engine_provision_completed`, `device_connected`, `recording_transferred`, `transcription_completed`, `summary_generated`, `engine_provision_failed`, `transfer_failed`, `transcription_failed`, `summary_failed`, `device_unreachable`, `error`, `ask_used`, `speaker_renamed`, `memory_viewed`, `template_applied`, `note_exported`, `live_note_started`, `consent_changed`, `byok_key_added`"},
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
      // A name or value is its JSON string or its index; a one-key object stands for none.
      {R"({"ts_ms":1,"event_name":23})", "invalid value: integer `23`, expected variant index 0 <= i < 23"},
      {R"({"ts_ms":1,"event_name":15})", "ok"},
      {R"({"ts_ms":1,"event_name":{"ask_used":null}})", "invalid type: map, expected a string"},
      {R"({"ts_ms":1,"event_name":"app_launched","app_version":"1","os_version":"2","mac_model":"m","ram_gb_bucket":{"sixteen":null},"locale":"en"})",
       "invalid type: map, expected variant identifier"},
      {R"({"ts_ms":1,"event_name":"template_applied","template_id":13})", "ok"},
      {R"({"ts_ms":1,"event_name":"template_applied","template_id":14})", "invalid value: integer `14`, expected variant index 0 <= i < 14"},
      {R"({"ts_ms":1,"event_name":"ask_used"} x)", "trailing characters"},
      {R"([1,"ask_used"])", "invalid type: sequence, expected struct QueuedEvent"},
  };
  // EXPECT_EQ compares a std::string with a C string here, so the contents are compared, not
  // pointers. The line is streamed because the message alone would not tell which row failed.
  for (const auto& c : cases) EXPECT_EQ(outcome(c.line), c.want) << c.line;

  // A well-formed but unlisted name must be answered with the whole list of names. Checking the
  // two ends shows that the list runs in declaration order, from app_launched to byok_key_added.
  const std::string unknown = outcome(R"({"ts_ms":1,"event_name":"app_closed"})");
  EXPECT_TRUE(unknown.starts_with("unknown variant `app_closed`, expected one of `app_launched`, `onboarding_started`, "))
      << unknown;
  EXPECT_TRUE(unknown.ends_with("`consent_changed`, `byok_key_added`")) << unknown;

  // These two rows are picked by position, so a row inserted above them changes what is tested.
  // They hold the same event with its keys in different orders, but with different models ("K7
  // mini" and "m"), which is why single fields are compared below and not whole events.
  auto a = ev::read_queued_event(cases[0].line);
  auto b = ev::read_queued_event(cases[1].line);
  // Stops the test before a failed result is dereferenced below.
  ASSERT_TRUE(a && b);
  // Indices read as the values they stand for, and the line is written back with names.
  auto indexed = ev::read_queued_event(R"({"ts_ms":1,"event_name":5,"family":2,"model":"m","transport":1})");
  ASSERT_TRUE(indexed) << indexed.error().message;
  // Family 2 is the third entry, R5V, and transport 1 is the second, BLE. An index survives only
  // until the line is rewritten, because the writer emits strings.
  EXPECT_EQ(ev::write_queued_event(*indexed), R"({"ts_ms":1,"event_name":"device_connected","family":"R5V","model":"m","transport":"BLE"})");
  // std::get throws if the variant holds another alternative, so this also checks that event_name
  // selected the right properties record.
  EXPECT_EQ(std::get<ev::DeviceConnectedProps>(a->event).transport, ev::Transport::BLE);
  EXPECT_EQ(std::get<ev::DeviceConnectedProps>(a->event).transport, std::get<ev::DeviceConnectedProps>(b->event).transport);
  // In the second row event_name is the last key, so the reader must keep the earlier properties
  // until it knows which record they belong to.
  EXPECT_EQ(ev::name_of(b->event), ev::EventName::device_connected);
}

// Covers a record with strings, an event without properties, a single enumeration and a count,
// first as exact text and then through a full round trip.
TEST(QueuedEvent, WrittenLinesReadBack) {
  const ev::QueuedEvent events[] = {
      {1700000000000, ev::AppLaunchedProps{"0.13.5", "14.5", "Mac14,2", ev::RamGbBucket::twenty_four, "en-GB"}},
      {2, ev::ConsentChanged{}},
      {3, ev::TemplateAppliedProps{ev::TemplateId::real_estate}},
      {4, ev::RecordingTransferredProps{ev::DurationBucket::m60_plus, 3}},
  };
  // Compared as text, so this fixes the key order (ts_ms, event_name, then the properties as
  // declared), the absence of spaces and the absence of a line feed.
  EXPECT_EQ(ev::write_queued_event(events[0]),
            R"({"ts_ms":1700000000000,"event_name":"app_launched","app_version":"0.13.5","os_version":"14.5",)"
            R"("mac_model":"Mac14,2","ram_gb_bucket":"twenty_four","locale":"en-GB"})");
  // An event without properties leaves just the two leading keys, with no empty object or null in
  // their place.
  EXPECT_EQ(ev::write_queued_event(events[1]), R"({"ts_ms":2,"event_name":"consent_changed"})");
  // The stored string can differ from the enumerator: real_estate is written with a hyphen.
  EXPECT_EQ(ev::write_queued_event(events[2]), R"({"ts_ms":3,"event_name":"template_applied","template_id":"real-estate"})");
  for (const auto& e : events) {
    auto back = ev::read_queued_event(ev::write_queued_event(e));
    // ASSERT leaves the test at the first line that cannot be read back, so later events are then
    // not tried.
    ASSERT_TRUE(back) << back.error().text();
    // The defaulted comparison covers the timestamp, which alternative the variant holds and every
    // property in it.
    EXPECT_EQ(*back, e);
  }
}

// Checks the enumerators themselves; the next test checks the strings they are stored as.
TEST(QueuedEvent, EngineAndRtfBuckets) {
  EXPECT_EQ(ev::asr_engine_from("parakeet"), ev::AsrEngine::parakeet);
  // Whisper is matched by prefix, so a model suffix does not matter. The other engines need the
  // exact text.
  EXPECT_EQ(ev::asr_engine_from("whisper-large-v3"), ev::AsrEngine::whisper);
  // Matching is case-sensitive, and an unrecognised engine becomes unknown instead of an error.
  EXPECT_EQ(ev::asr_engine_from("Parakeet"), ev::AsrEngine::unknown);
  EXPECT_EQ(ev::asr_engine_from(std::nullopt), ev::AsrEngine::unknown);
  // A boundary belongs to the bucket above it: 0.1 falls in 0.1-0.3, 0.3 in 0.3-0.5 and 1.0 in the
  // open-ended last one.
  const std::pair<double, ev::RtfBucket> rtfs[] = {{0.05, ev::RtfBucket::under_0_1}, {0.1, ev::RtfBucket::from_0_1_to_0_3},
                                                   {0.3, ev::RtfBucket::from_0_3_to_0_5}, {0.99, ev::RtfBucket::from_0_5_to_1},
                                                   {1.0, ev::RtfBucket::one_plus}};
  for (auto [rtf, bucket] : rtfs) EXPECT_EQ(ev::rtf_bucket_from(rtf), bucket) << rtf;
  EXPECT_EQ(ev::rtf_bucket_from(std::nullopt), ev::RtfBucket::unknown);
}

// The props of a meeting's `transcription_completed` as sent, from its meeting record.
TEST(QueuedEvent, TranscriptionPropsFromTheMeetingRecord) {
  // The optional parameter lets plain text and nullopt go through the same call. enum_name then
  // gives the stored string, so engine matching and spelling are checked together.
  auto engine = [](std::optional<std::string> v) { return json::enum_name(ev::asr_engine_from(v)); };
  EXPECT_EQ(engine("parakeet"), "parakeet");
  EXPECT_EQ(engine("sensevoice"), "sensevoice");
  EXPECT_EQ(engine("whisper_turbo"), "whisper");
  EXPECT_EQ(engine("Parakeet"), "unknown");
  EXPECT_EQ(engine(std::nullopt), "unknown");

  // NaN is a present value and lands in the last bucket; every ordering comparison with NaN is
  // false, so a change in how the thresholds are tested could move it. The string "unknown" is
  // expected for an absent factor. The pair 0.49 and 0.5 shows the boundary from both sides.
  const std::pair<std::optional<double>, std::string_view> buckets[] = {
      {0.05, "under-0.1"}, {0.1, "0.1-0.3"}, {0.3, "0.3-0.5"}, {0.49, "0.3-0.5"}, {0.5, "0.5-1"},
      {1.0, "1-plus"},     {std::nan(""), "1-plus"}, {std::nullopt, "unknown"}};
  for (const auto& [rtf, bucket] : buckets) EXPECT_EQ(json::enum_name(ev::rtf_bucket_from(rtf)), bucket);

  // "english" fails because the first part may have at most three letters, "e" because it needs
  // two. "en-a" has a subtag that is too short, "en-" has an empty one, and "en-US-x-y" has three
  // subtags where two are the limit.
  const std::pair<std::string_view, std::string_view> tags[] = {
      {"  en-US \t", "en-US"}, {"english", "und"}, {"zh-Hant-TW", "zh-Hant-TW"}, {"en-a", "und"},
      {"en-US-x-y", "und"},    {"", "und"},        {"e", "und"},                {"en-", "und"}};
  for (const auto& [tag, clean] : tags) EXPECT_EQ(ev::sanitize_language_tag(tag), clean) << tag;

  // One record is filled in step by step, so each check depends on the assignments before it.
  types::MeetingMeta m;
  // With nothing set, the language goes in as empty text and the sanitiser turns it into "und"; it
  // is never sent empty.
  EXPECT_EQ(ev::transcription_completed_props(m),
            (ev::TranscriptionCompletedProps{ev::AsrEngine::unknown, "und", ev::RtfBucket::unknown}));
  // Without a detected language, the script language is used.
  m.script_language = "ja";
  EXPECT_EQ(ev::transcription_completed_props(m).language, "ja");
  // script_language is still "ja" from above, so the "en" expected below shows that the detected
  // language wins when both are present.
  m.detected_language = "en";
  m.asr_engine = "whisper_small";
  m.asr_rtf = 0.7;
  EXPECT_EQ(ev::transcription_completed_props(m),
            (ev::TranscriptionCompletedProps{ev::AsrEngine::whisper, "en", ev::RtfBucket::from_0_5_to_1}));
}

// Joins the stored strings of an enumeration in table order with single spaces, giving "USB BLE"
// for Transport. One comparison then covers spelling, order and number of entries.
template <class E>
std::string joined() {
  std::string out;
  // The separator is empty only while nothing has been added yet. The view is copied into a
  // std::string because a C string and a string_view cannot be added with +.
  for (std::string_view n : json::Codec<E>::names) out += (out.empty() ? "" : " ") + std::string(n);
  return out;
}

// These strings are a storage format: the reader matches them exactly, so renaming one makes lines
// already in the queue unreadable. Order matters as well, because queue lines may hold indices,
// and reordering entries would change their meaning without an error.
TEST(EventObject, PropertyStringsExactlyAsStoredAndSent) {
  // Each value set that properties draw on has a row. The event names are not listed here; the
  // refused "App_Launched" line in the first test spells them out in full.
  const std::pair<std::string, std::string> sets[] = {
      {joined<ev::AsrEngine>(), "parakeet sensevoice whisper unknown"},
      {joined<ev::TranscriptionFailReason>(), "asr_error diarize_error unsupported_language oom timeout"},
      {joined<ev::RtfBucket>(), "under-0.1 0.1-0.3 0.3-0.5 0.5-1 1-plus unknown"},
      {joined<ev::ProvisionSource>(), "hf modelscope bundled"},
      {joined<ev::ProvisionDuration>(), "0-30s 30-120s 2-5m 5-15m 15m-plus"},
      {joined<ev::ProvisionFailReason>(), "network checksum disk_space source_unavailable cancelled"},
      {joined<ev::SummaryBackend>(), "local byok burstcell"},
      {joined<ev::SummaryFailReason>(), "timeout backend_unreachable quota model_error cancelled"},
      {joined<ev::LatencyBucket>(), "0-10s 10-30s 30-60s 60s-plus"},
      {joined<ev::LiveNoteSource>(), "mac k7mini r5w"},
      {joined<ev::DeviceFamily>(), "K7 R5 R5V"},
      {joined<ev::Transport>(), "USB BLE"},
      {joined<ev::DeviceUnreachableReason>(), "offline_required not_recognised"},
      {joined<ev::DurationBucket>(), "0-5m 5-15m 15-30m 30-60m 60m-plus"},
      {joined<ev::TransferFailReason>(), "device_lost read_error timeout unsupported_format"},
      {joined<ev::TemplateId>(),
       "executive product-eng sales-ae consulting healthcare therapy legal recruiting education finance real-estate "
       "field-ops journalism general"},
      {joined<ev::ExportFormat>(), "md pdf html email"},
      {joined<ev::RamGbBucket>(), "under16 sixteen twenty_four thirty_two_plus"},
  };
  for (const auto& [got, want] : sets) EXPECT_EQ(got, want);

  // The object keeps the order its keys were added in: event_name first, then the table's order.
  const std::pair<ev::AnalyticsEvent, std::string> objects[] = {
      {ev::DeviceConnectedProps{ev::DeviceFamily::R5V, "R5W", ev::Transport::BLE},
       R"({"event_name":"device_connected","family":"R5V","model":"R5W","transport":"BLE"})"},
      {ev::LiveNoteStartedProps{ev::LiveNoteSource::k7mini}, R"({"event_name":"live_note_started","source":"k7mini"})"},
      {ev::RecordingTransferredProps{ev::DurationBucket::m5_15, 0},
       R"({"event_name":"recording_transferred","duration_bucket":"5-15m","count":0})"},
      {ev::EngineProvisionCompletedProps{ev::ProvisionSource::bundled, ev::ProvisionDuration::m5_15},
       R"({"event_name":"engine_provision_completed","source":"bundled","duration_bucket":"5-15m"})"},
      {ev::TranscriptionCompletedProps{ev::AsrEngine::unknown, "pt\tBR", ev::RtfBucket::unknown},
       R"({"event_name":"transcription_completed","engine":"unknown","language":"pt\tBR","rtf_bucket":"unknown"})"},
      {ev::SummaryGeneratedProps{ev::LatencyBucket::s60_plus, false, ev::SummaryBackend::burstcell},
       R"({"event_name":"summary_generated","latency_bucket":"60s-plus","ok":false,"backend":"burstcell"})"},
      {ev::AppLaunchedProps{"1.0", "14.5", "Mac14,2", ev::RamGbBucket::thirty_two_plus, "de"},
       R"({"event_name":"app_launched","app_version":"1.0","os_version":"14.5","mac_model":"Mac14,2",)"
       R"("ram_gb_bucket":"thirty_two_plus","locale":"de"})"},
      {ev::MemoryViewed{}, R"({"event_name":"memory_viewed"})"},
  };
  for (const auto& [event, want] : objects) {
    const json::Value object = ev::event_to_value(event);
    // Must hold before as_object is used below.
    ASSERT_TRUE(object.is_object());
    EXPECT_EQ(object.as_object().front().first, "event_name");
    // The language with a tab in it shows that conversion does not sanitise: the text is kept as
    // given and the JSON writer escapes the tab. Cleaning has to happen earlier, when the props
    // are built.
    EXPECT_EQ(json::write(object), want);
  }
  // Zero is a real count, so the key must stay present and keep its unsigned kind.
  const json::Value count = ev::event_to_value(ev::RecordingTransferredProps{ev::DurationBucket::m0_5, 0});
  EXPECT_EQ(count.find("count")->kind(), json::Kind::UInt);  // a number, never null
}

}  // namespace

namespace {

// Covers the values computed before an event is built, with inputs placed on both sides of each
// limit.
TEST(AnalyticsValues, RamBucketsTokensAndLanguageTags) {
  // Each bucket starts at its lower bound: 15 is under16, 16 and 23 are sixteen, 24 and 31 are
  // twenty_four, and 32 upwards is the last one. The largest 32-bit value guards the open upper
  // end.
  const std::pair<std::uint32_t, ev::RamGbBucket> rams[] = {
      {0, ev::RamGbBucket::under16},      {15, ev::RamGbBucket::under16},
      {16, ev::RamGbBucket::sixteen},     {23, ev::RamGbBucket::sixteen},
      {24, ev::RamGbBucket::twenty_four}, {31, ev::RamGbBucket::twenty_four},
      {32, ev::RamGbBucket::thirty_two_plus}, {4294967295u, ev::RamGbBucket::thirty_two_plus},
  };
  for (auto [gb, bucket] : rams) EXPECT_EQ(ev::ram_gb_bucket_from(gb), bucket) << gb;
  EXPECT_EQ(ev::value_to_ram_gb_bucket(json::Value("sixteen")).value(), ev::RamGbBucket::sixteen);
  // A one-key object is refused even though its key is a valid bucket name; the value must be a
  // plain string.
  EXPECT_EQ(ev::value_to_ram_gb_bucket(*json::parse(R"({"twenty_four":null})")).error().message,
            "invalid type: map, expected variant identifier");
  // The number 16 is read neither as gigabytes nor as an index. This is stricter than queue lines,
  // where an index is accepted.
  EXPECT_EQ(ev::value_to_ram_gb_bucket(json::Value(std::uint64_t{16})).error().message,
            "invalid type: integer `16`, expected variant identifier");

  // White space is trimmed before the rules apply, so "Mac14,2" with a line feed passes. Forty
  // characters are allowed and 41 are not. "-Mac" fails only on its first character, and an inner
  // space or bracket rejects the whole token instead of being removed. "Unknown" with a capital is
  // an ordinary token and comes back unchanged.
  const std::pair<std::string, std::string> tokens[] = {
      {"Mac14,2\n", "Mac14,2"},
      {std::string(40, 'a'), std::string(40, 'a')},
      {std::string(41, 'a'), "unknown"},
      {"-Mac", "unknown"},
      {"Mac Pro", "unknown"},
      {"MacBook(Pro)", "unknown"},
      {"", "unknown"},
      {" 26.0 ", "26.0"},
      {"Unknown", "Unknown"},
  };
  for (const auto& [in, want] : tokens) EXPECT_EQ(ev::sanitize_token(in), want) << in;

  // "en-Latn-US-ab" fails on number alone, since each of its three subtags would be valid by
  // itself. "en_US" fails because an underscore does not separate subtags.
  const std::pair<std::string, std::string> tags[] = {
      {" en ", "en"}, {"zh-Hant-TW", "zh-Hant-TW"}, {"en-US-POSIX", "en-US-POSIX"}, {"en_US", "und"},
      {"english", "und"}, {"e", "und"}, {"en-Latn-US-ab", "und"}, {"", "und"},
  };
  for (const auto& [in, want] : tags) EXPECT_EQ(ev::sanitize_language_tag(in), want) << in;
  // The bytes are U+00A0 before the tag and U+3000 after it. The literal is split because d and e
  // are hex digits and would otherwise be taken into the \xa0 escape.
  EXPECT_EQ(ev::sanitize_language_tag("\xc2\xa0" "de" "\xe3\x80\x80"), "de");  // Unicode white space trimmed
}

// The object form may list its keys in any order, while the array form goes by position. An array
// that is too short and one that is too long give different messages.
TEST(AnalyticsValues, AppLaunchedPropsFromTheFrontEnd) {
  // Plays the same part as outcome above, for a bare props value. The parse result is dereferenced
  // unchecked, so each text in the table must be valid JSON.
  auto read = [](std::string_view text) {
    auto r = json::value_to_app_launched_props(*json::parse(text));
    return r ? std::string("ok") : r.error().message;
  };
  // The first row has the locale "x y" and is accepted: reading checks types and keys, not whether
  // the text is a proper language tag.
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {R"({"locale":"x y","app_version":"1","os_version":"2","mac_model":"m","ram_gb_bucket":"sixteen"})", "ok"},
      {R"(["1","2","m","sixteen","en"])", "ok"},
      {R"(["1","2","m","sixteen"])", "invalid length 4, expected struct AppLaunchedProps with 5 elements"},
      {R"(["1","2","m","sixteen","en","x"])", "invalid length 6, expected fewer elements in array"},
      {R"({"app_version":"1","os_version":"2","mac_model":"m","ram_gb_bucket":"sixteen"})", "missing field `locale`"},
      {R"({"app_version":"1","os_version":"2","mac_model":"m","ram_gb_bucket":16,"locale":"en"})",
       "invalid type: integer `16`, expected variant identifier"},
      {R"({"app_version":"1","os_version":"2","mac_model":"m","ram_gb_bucket":{"sixteen":null},"locale":"en"})",
       "invalid type: map, expected variant identifier"},
      {R"({"app_version":"1","os_version":"2","mac_model":"m","ram_gb_bucket":"sixteen","locale":"en","x":1})",
       "unknown field `x`, expected one of `app_version`, `os_version`, `mac_model`, `ram_gb_bucket`, `locale`"},
      {R"("app")", "invalid type: string \"app\", expected struct AppLaunchedProps"},
      {R"(5)", "invalid type: integer `5`, expected struct AppLaunchedProps"},
  };
  for (const auto& c : cases) EXPECT_EQ(read(c.text), c.want) << c.text;
  // "ok" in the table does not show which element went to which field, so the array form is read
  // again and compared field by field.
  auto a = json::value_to_app_launched_props(*json::parse(R"(["1","2","m","sixteen","en"])"));
  ASSERT_TRUE(a) << a.error().message;
  EXPECT_EQ(*a, (ev::AppLaunchedProps{"1", "2", "m", ev::RamGbBucket::sixteen, "en"}));
}

}  // namespace
