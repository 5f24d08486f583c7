// The capture engine's pieces (WAV writer, conversion, meter) and the source list.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>

#include "livenote/capture.h"
#include "testing/livenote/live_test_rig.h"
#include "livenote/session.h"
#include "livenote/session_internal.h"
#include "livenote/sources.h"
#include "livenote/storage.h"
#include "log/log.h"
#include "runtime/thread_set.h"

namespace livenote::testing {
namespace {

using sources::SourceRow;
using sources::SourceTier;

// Exercises the capture engine from its arithmetic up to whole recordings, along with the titles
// and source rows around it. The plain tests call the functions directly and compare exact
// numbers, bytes or text; the LiveRig ones go through the livenote commands with simulated devices
// and recorders. The prewarm test at the end swaps the process-wide audio host and fills the
// configuration cache. Its blocks therefore depend on their order: the failing query must come
// before the successful one, and the cached case after it.
TEST(LiveNoteCapture, ConversionMeterAndHeaderFollowTheFormat) {
  EXPECT_EQ(capture::f32_to_i16(1.0f), 32767);
  // The scale is 32767 on both sides, so -32768 is never produced.
  EXPECT_EQ(capture::f32_to_i16(-1.0f), -32767);
  EXPECT_EQ(capture::f32_to_i16(2.0f), 32767);
  EXPECT_EQ(capture::f32_to_i16(0.5f), 16384);  // 16383.5, away from zero
  EXPECT_EQ(capture::f32_to_i16(std::numeric_limits<float>::quiet_NaN()), 0);
  const std::vector<std::int16_t> silence(800, 0), square = {32767, -32767, 32767, -32767};
  // Zero rms is raised to 1e-6, and 20 x log10(1e-6) is -120.
  EXPECT_FLOAT_EQ(capture::window_level_dbfs(silence), -120.0f);
  EXPECT_NEAR(capture::window_level_dbfs(square), 0.0f, 1e-4);

  // A data length of 2^32 is one more than a 32-bit field can hold, which forces both size fields
  // to saturate.
  const std::string h = capture::wav_header_bytes(2, 48000, 0x1'0000'0000ull);
  ASSERT_EQ(h.size(), 44u);
  // Each byte goes through unsigned char first; a plain signed char of 0xFF would widen to
  // 0xFFFFFFFF and spoil the upper bits.
  auto le32 = [&](std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(h[at])) | static_cast<std::uint32_t>(static_cast<unsigned char>(h[at + 1])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(h[at + 2])) << 16 | static_cast<std::uint32_t>(static_cast<unsigned char>(h[at + 3])) << 24;
  };
  EXPECT_EQ(le32(4), 0xFFFFFFFFu);
  // The RIFF size counts 36 header bytes besides the data, so the data field stops at 0xFFFFFFFF -
  // 36 = 0xFFFFFFDB.
  EXPECT_EQ(le32(40), 0xFFFFFFDBu);
  // Bytes per second: 48000 frames of 2 channels with 2 bytes each, 192000.
  EXPECT_EQ(le32(28), 48000u * 4);
  EXPECT_EQ(h, livenote::storage::wav_header(2, 48000, 0xFFFFFFDBu)) << "one layout with the join's";
}

// Follows one file through create, write and finalize, reading it back from disk while the writer
// is still open.
TEST(LiveNoteCapture, WriterKeepsTheHeaderAtMostASecondBehindAndFinalizesExactly) {
  // The process id keeps test runs going on at the same time out of each other's file.
  const fsys::path p = fsys::temp_directory_path() / ("quorvane-wavwriter-" + std::to_string(::getpid()) + ".wav");
  auto w = capture::WavWriter::create(p, 1, 16000);
  ASSERT_TRUE(w);
  // 100 ms at 16 kHz: 1600 samples, 3200 bytes.
  const std::vector<std::int16_t> chunk(1600, 5);
  ASSERT_TRUE(w->write_samples(chunk));
  auto before = livenote::storage::parse_wav(slurp(p));
  ASSERT_TRUE(before);
  // Holds only while less than a second has passed since create; the samples are already handed
  // over, but the header still says zero.
  EXPECT_EQ(before->data_len, 0u) << "the header is refreshed once a second, not per write";
  ASSERT_TRUE(w->finalize());
  const std::string bytes = slurp(p);
  EXPECT_EQ(bytes.size(), 44u + 3200u);
  EXPECT_EQ(livenote::storage::parse_wav(bytes)->data_len, 3200u);
  fsys::remove(p);
}

// Runs the whole path from livenote_start to the joined audio.wav and compares the result with the
// file the device played.
TEST_F(LiveRig, FloatStereoInputIsWrittenAs16BitWithItsOwnRateAndChannels) {
  // A 48 kHz stereo file played as a 32-bit float device.
  const fsys::path wav = base / "stereo48.wav";
  auto r = proc::run("sox", {speech("awb").string(), "-r", "48000", "-c", "2", "-b", "16", "-e", "signed-integer", wav.string()},
                     {.timeout = std::chrono::seconds(60)});
  ASSERT_TRUE(r && r->exit_code == 0);
  ai::file::DeviceSpec d = mic("Float Mic");
  d.wav = wav;
  d.format = ai::SampleFormat::F32;
  // 333 does not divide the usual block sizes, so a frame lost or split at a buffer edge would
  // shift the comparison below.
  d.frames_per_buffer = 333;  // odd buffer sizes
  use_host({d});
  auto start = ok("livenote_start");
  // Takes the first field of the answer as the meeting id, so it depends on the order of the
  // fields.
  const std::string id = start.as_object()[0].second.as_string();
  // At playing speed this is about 28,800 samples (0.3 x 48000 x 2), far more than the 3000
  // compared.
  std::this_thread::sleep_for(300ms);
  ok("livenote_stop", id_arg(id));
  auto fmt = livenote::storage::read_wav_format(root / id / "audio.wav");
  ASSERT_TRUE(fmt);
  EXPECT_EQ(fmt->channels, 2);
  EXPECT_EQ(fmt->sample_rate, 48000u);
  const auto got = samples_of(root / id / "audio.wav");
  const auto src = samples_of(wav);
  ASSERT_GT(got.size(), 3000u);
  // Compares from index 0, so the recording must begin with the file's first sample. Full scale
  // shows the one step allowed: 32767 / 32768 x 32767 is about 32766.
  for (std::size_t i = 0; i < 3000; ++i) {
    // x / 32768 then x 32767, rounded: within one step of the source.
    ASSERT_LE(std::abs(got[i] - src[i]), 1) << i;
  }
  // Two channels: an odd count would mean half a frame was written.
  EXPECT_EQ(got.size() % 2, 0u);
}

// Covers the text side of a new note: its title, id, stub file and segment names.
TEST(LiveNoteTitle, WordsAreJoinedCutAt160CharactersAndQuotedWhereYamlNeedsIt) {
  EXPECT_EQ(session::normalize_title(std::nullopt), "Untitled Live Note");
  EXPECT_EQ(session::normalize_title(" \t\n "), "Untitled Live Note");
  // The ideographic space U+3000 counts as white space too, and a run of blanks becomes one space.
  EXPECT_EQ(session::normalize_title("a\u3000 b\tc"), "a b c");
  std::string long_title;
  for (int i = 0; i < 200; ++i) long_title += "\u00e9";  // two bytes each
  // The cut counts characters, not bytes: 160 of them at two bytes each are 320.
  EXPECT_EQ(session::normalize_title(long_title).size(), 320u);
  std::tm t{};
  // std::tm counts years from 1900 and months from 0, so this is 17 December 2026, 09:05:07; the
  // single digits check the zero padding.
  t.tm_year = 126, t.tm_mon = 11, t.tm_mday = 17, t.tm_hour = 9, t.tm_min = 5, t.tm_sec = 7;
  EXPECT_EQ(session::new_meeting_id(t), "mtg-live-20261217-090507");
  const std::string untitled = session::build_recording_stub_meta_with_title("m", t, std::nullopt);
  EXPECT_EQ(untitled,
            "---\nmeeting_id: m\ntitle: \"Untitled Live Note\"\ndate: 2026-12-17\nstart_time: \"09:05\"\nduration_seconds: 0\n"
            "duration_human: \"recording\"\nspeakers: []\nclusters: []\nstatus: recording\nsource: live_note\nprogress: 0\n---\n\n"
            "# Untitled Live Note\n\n_Live Note recording in progress._\n");
  // Unquoted, YAML 1.1 readers take yes as a boolean, and the colon and space in the next title
  // would start a mapping.
  EXPECT_NE(session::build_recording_stub_meta_with_title("m", t, "yes").find("title: 'yes'\n"), std::string::npos);
  EXPECT_NE(session::build_recording_stub_meta_with_title("m", t, "a: b").find("title: 'a: b'\n"), std::string::npos);
  EXPECT_EQ(session::segment_file_name(1000), "segment_1000.wav");
}

// Goes from raw input names to ranked rows, then merges in the recorders' stream rows.
TEST(LiveNoteSources, RowsAreClassifiedNumberedMergedAndRanked) {
  auto rows = sources::classify_and_rank({{"Blackhole 2ch", false},
                                          {"USB Mic", false},
                                          {"MacBook Mic", true},
                                          {"USB Mic", false},
                                          {"tovrin k7 mini", true},
                                          {"Karl's iPhone Microphone", false}});
  ASSERT_EQ(rows.size(), 6u);
  // The name decides before the flag: this input carries the same true as MacBook Mic, yet lands
  // in the recorder tier.
  EXPECT_EQ(rows[0].device_id, "Tovrin:tovrin k7 mini:0");
  EXPECT_EQ(rows[1].device_id, "ThisMacDefault:MacBook Mic:0");
  EXPECT_EQ(rows[2].hint, std::optional<std::string>("virtual"));
  EXPECT_EQ(rows[3].device_id, "Other:USB Mic:0");
  // Two inputs of one name get ordinals 0 and 1, which keeps their ids apart; each such row can
  // tell from collision_count that it has a twin.
  EXPECT_EQ(rows[4].device_id, "Other:USB Mic:1");
  EXPECT_EQ(rows[4].collision_count, 2u);
  EXPECT_EQ(rows[5].hint, std::optional<std::string>("Karl's iPhone Microphone"));

  auto k7 = sources::k7_rows_from_infos({{"SER1", "tovrin k7 mini"}});
  auto merged = sources::merge_and_rank(k7, rows);
  // One stream row plus six inputs would be seven; the input named like the recorder gives way.
  ASSERT_EQ(merged.size(), 6u) << "the recorder's own USB input is its stream row";
  EXPECT_EQ(merged[0].device_id, "K7Stream:SER1");
  EXPECT_EQ(json::write(sources::row_json(merged[0])),
            R"({"deviceId":"K7Stream:SER1","kind":"k7_stream","name":"tovrin k7 mini","tier":"tovrin","ordinal":0,"collisionCount":1,"hint":null})");
  // With no microphone at all, a system default row is added, so the list offers this machine even
  // when it starts out empty.
  auto only = sources::ensure_this_mac_default_present(sources::merge_and_rank(k7, {}));
  ASSERT_EQ(only.size(), 2u);
  EXPECT_EQ(only[1].device_id, "ThisMacDefault:__system_default__");
  EXPECT_EQ(only[1].name, "This Mac");
  EXPECT_EQ(sources::ensure_this_mac_default_present({}).size(), 1u);
}

// Asks for the list through the command, with devices that must be left out beside those that must
// stay.
TEST_F(LiveRig, ListSourcesAnswersWithMicrophonesAndStreamingRecorders) {
  ai::file::DeviceSpec nameless = mic("whatever");
  nameless.name_error = "device went away";
  use_host({mic("Built-in"), mic("Tovrin K7"), nameless}, 0);
  plug_recorder("K7SRC", "Tovrin K7");
  plug_recorder("M3SRC", "Tovrin M3");  // a model without a live stream
  auto rows = ok("livenote_list_sources");
  ASSERT_TRUE(rows.is_array()) << json::write(rows);
  std::vector<std::string> ids;
  for (const auto& r : rows.as_array()) ids.push_back(r.as_object()[0].second.as_string());
  // Four of the six devices are missing: the nameless input, the microphone named like the plugged
  // recorder and the M3 drop out, leaving the stream and the default input.
  EXPECT_EQ(ids, (std::vector<std::string>{"K7Stream:K7SRC", "ThisMacDefault:Built-in:0"}));
  // Served from the cache within five seconds, even when the devices changed.
  host->set_devices({mic("Other One")}, 0);
  auto again = ok("livenote_list_sources");
  EXPECT_EQ(json::write(again), json::write(rows));
}

}  // namespace
}  // namespace livenote::testing

namespace livenote::testing {
namespace {

namespace ai = platform::audio_input;

// Filters by target and message start, so other lines the engine logs do not disturb the counts.
std::vector<logging::Event> prewarm_lines(const logging::CaptureSink& logs) {
  std::vector<logging::Event> out;
  for (const auto& e : logs.events())
    if (e.target == "quorvane::livenote::capture" && e.message.starts_with("livenote::capture: prewarm")) out.push_back(e);
  return out;
}

// Fields by key for lookup; a key that occurs twice keeps its last value.
std::map<std::string, std::string> fields_of(const logging::Event& e) {
  std::map<std::string, std::string> out;
  for (const auto& f : e.fields) out[f.key] = f.value;
  return out;
}

TEST(LiveNoteCapture, PrewarmAsksTheDefaultInputOnceAndSaysWhatItFound) {
  // Installs the host and waits until the background thread is done. The wait matters: the checks
  // read its log lines, and the host lives only in the calling block.
  auto prewarm = [](ai::Host& host) {
    capture::set_audio_host_for_testing(&host);
    EXPECT_TRUE(capture::spawn_prewarm_default_input_config());
    EXPECT_TRUE(runtime::background_threads().wait_idle(std::chrono::seconds(10)));
  };
  {
    ai::memory::Behaviour b;
    b.has_input_device = false;
    ai::memory::Host none(b);
    logging::CaptureSink logs;
    prewarm(none);
    const auto lines = prewarm_lines(logs);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].message, "livenote::capture: prewarm — no default input device, skipping");
  }
  {
    // The query fails: a warning with the device, the time it took and why; nothing cached.
    ai::memory::Behaviour b;
    b.config_error = "device busy";
    ai::memory::Host busy(b);
    logging::CaptureSink logs;
    prewarm(busy);
    const auto lines = prewarm_lines(logs);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, logging::Level::warn);
    EXPECT_TRUE(lines[0].message.starts_with("livenote::capture: prewarm — default_input_config query failed (harmless;"));
    const auto f = fields_of(lines[0]);
    EXPECT_EQ(f.at("device_name"), "memory input");
    EXPECT_EQ(f.at("error"), "device busy");
    // Only digits, so the time is a whole number of milliseconds.
    EXPECT_EQ(f.at("elapsed_ms").find_first_not_of("0123456789"), std::string::npos) << f.at("elapsed_ms");
    // A failed query must leave the cache empty, since the successful case below uses the same
    // device name and would otherwise be skipped.
    EXPECT_FALSE(capture::cached_input_config("memory input"));
  }
  {
    ai::file::DeviceSpec d;
    d.name = "hidden";
    d.name_error = "no name";
    d.config_error = "gone";
    ai::file::Host unnamed({d});
    logging::CaptureSink logs;
    prewarm(unnamed);
    const auto lines = prewarm_lines(logs);
    ASSERT_EQ(lines.size(), 1u);
    // A device that cannot tell its name is still reported, under a substitute.
    EXPECT_EQ(fields_of(lines[0]).at("device_name"), "unknown input device");
  }
  // Declared outside the blocks because the last two share it: one fills the cache, the other
  // finds it filled.
  ai::memory::Behaviour fine;
  fine.config = {2, 44100, ai::SampleFormat::F32};
  ai::memory::Host good(fine);
  {
    logging::CaptureSink logs;
    prewarm(good);
    const auto lines = prewarm_lines(logs);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].message, "livenote::capture: prewarm — default_input_config cached at app start");
    const auto f = fields_of(lines[0]);
    EXPECT_EQ(f.at("device_name"), "memory input");
    EXPECT_EQ(f.at("channels"), "2");
    EXPECT_EQ(f.at("sample_rate"), "44100");
    EXPECT_TRUE(f.contains("elapsed_ms"));
    // The field order differs: the host's configuration above starts with the channels,
    // InputConfig with the sample rate.
    EXPECT_EQ(capture::cached_input_config("memory input"), (capture::InputConfig{44100, 2, ai::SampleFormat::F32}));
  }
  {
    // Cached already: the device is not asked again and nothing is said.
    logging::CaptureSink logs;
    prewarm(good);
    EXPECT_TRUE(prewarm_lines(logs).empty());
  }
  // Back to the system's host, so later tests in this process do not meet a local one that is
  // gone.
  capture::set_audio_host_for_testing(nullptr);
}

}  // namespace
}  // namespace livenote::testing
