// Live-note sessions driven through the dispatcher as the front end does, recording speech from
// the file-backed audio host and a simulated recorder's live stream.
#include <gtest/gtest.h>

#include <algorithm>

#include "fs/fs.h"
#include "livenote/jotlog.h"
#include "testing/livenote/live_test_rig.h"
#include "livenote/session_internal.h"
#include "livenote/storage.h"
#include "log/log.h"
#include "storage/meetings.h"

namespace livenote::testing {
namespace {

std::string meta_of(const fsys::path& root, const std::string& id) { return slurp(root / id / "meta.md"); }

// Reads the id by position: meetingId is the first key of the start reply. These tests index
// replies this way, so reordering a reply's keys breaks them. A start reply has state at 2,
// deviceId at 3 and deviceName at 4; a status reply has state at 0, elapsedMs at 1, deviceName at
// 2 and deviceId at 4. An empty return means the start gave no object, so check it before using it
// as an id.
std::string start_id(LiveRig& rig, const std::string& args = "{}") {
  auto v = rig.ok("livenote_start", args);
  if (!v.is_object()) return "";
  return v.as_object()[0].second.as_string();
}

// Takes one note through its whole life. Two runs separated by a pause must end up in audio.wav in
// order, jots and draft must land in the note's block, and the id must be queued once. Afterwards
// the session has to be unknown to the commands that need one.
TEST_F(LiveRig, RecordPauseResumeStopJoinsTheRunsWritesTheJotsAndQueues) {
  use_host({mic("Desk Mic")});
  auto r = call("livenote_start", R"({"title":"  Weekly \t  sync\n review "})");
  ASSERT_TRUE(r.ok) << r.json;
  auto reply = *json::parse(r.json);
  const std::string id = reply.as_object()[0].second.as_string();
  EXPECT_TRUE(id.starts_with("mtg-live-")) << id;
  // The reply's keys in their order.
  std::vector<std::string> keys;
  for (const auto& [k, _] : reply.as_object()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"meetingId", "elapsedMs", "state", "deviceId", "deviceName", "isTovrin"}));
  // No device was asked for, so deviceId stays null while deviceName still tells which input was
  // opened.
  EXPECT_NE(r.json.find(R"("state":"recording","deviceId":null,"deviceName":"Desk Mic","isTovrin":false)"), std::string::npos)
      << r.json;

  const std::string meta = meta_of(root, id);
  EXPECT_NE(meta.find("title: Weekly sync review\n"), std::string::npos) << meta;
  // One search string spans several lines, so these keys must stay adjacent and in this order in
  // the stub.
  EXPECT_NE(meta.find("status: recording\nsource: live_note\nprogress: 0\nlive_note:\n"), std::string::npos) << meta;
  EXPECT_TRUE(meta.ends_with("---\n\n# Weekly sync review\n\n_Live Note recording in progress._\n")) << meta;

  ok("livenote_commit_jot", R"({"meetingId":")" + id + R"(","text":"launch moves to May","tMs":1200})");
  // A draft is held apart from the committed jots, and one at most survives to the stop. The later
  // save at 9000 ms is the one folded in, so two commits and two saves give three jots, not four.
  ok("livenote_save_draft", R"({"meetingId":")" + id + R"(","tMs":2500,"text":"screens by Friday"})");
  std::this_thread::sleep_for(300ms);
  ok("livenote_pause", id_arg(id));
  // The refusal names the state with a capital letter, while the status reply has it in lower
  // case: state_error_text and state_reply_text are separate and not interchangeable.
  EXPECT_EQ(error_of("livenote_pause", id_arg(id)), "livenote_pause: session for " + id + " is not recording (state=Paused)");
  const auto first = samples_of(root / id / "segment_000.wav");
  // The size checks give the comparison its meaning: an empty segment would compare equal to
  // anything, and input shorter than the segment would be read past its end.
  ASSERT_GT(first.size(), 1000u);
  const auto speech_samples = samples_of(speech("slt"));
  ASSERT_GT(speech_samples.size(), first.size());
  EXPECT_TRUE(std::equal(first.begin(), first.end(), speech_samples.begin())) << "the segment holds the input, sample for sample";

  auto paused = ok("livenote_session_status", id_arg(id));
  const auto elapsed_paused = paused.as_object()[1].second.as_uint();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(ok("livenote_session_status", id_arg(id)).as_object()[1].second.as_uint(), elapsed_paused) << "pause stops the clock";

  ok("livenote_resume", id_arg(id));
  EXPECT_EQ(error_of("livenote_resume", id_arg(id)), "livenote_resume: session for " + id + " is not paused (state=Recording)");
  // The largest unsigned 64-bit value, 2^64 - 1. It has to come back digit for digit from the
  // note's block, which it could not do if the time passed through a double anywhere on the way.
  ok("livenote_commit_jot", R"({"meetingId":")" + id + R"(","text":"second","tMs":18446744073709551615})");
  ok("livenote_edit_jot", R"({"meetingId":")" + id + R"(","index":0,"text":"launch moves to June"})");
  // With two jots the valid indexes are 0 and 1, so 2 is the first one refused. The saved draft is
  // not counted.
  EXPECT_EQ(error_of("livenote_edit_jot", R"({"meetingId":")" + id + R"(","index":2,"text":"x"})"),
            "livenote_edit_jot: jot index 2 out of range (session has 2 jots)");
  ok("livenote_save_draft", R"({"meetingId":")" + id + R"(","tMs":9000,"text":"unsent thought"})");
  std::this_thread::sleep_for(300ms);
  const auto status = ok("livenote_session_status", id_arg(id));
  EXPECT_GT(status.as_object()[1].second.as_uint(), elapsed_paused);

  EXPECT_EQ(ok("livenote_stop", id_arg(id)).is_null(), true);
  EXPECT_EQ(queue(), std::vector<std::string>{id});
  const auto audio = samples_of(root / id / "audio.wav");
  // A strictly longer file proves that the second run was joined too, and keeps the tail
  // comparison from passing on an empty range.
  ASSERT_GT(audio.size(), first.size());
  EXPECT_TRUE(std::equal(first.begin(), first.end(), audio.begin())) << "audio.wav begins with the first run";
  // The second run is a new stream of the same device: it starts the file again.
  EXPECT_TRUE(std::equal(audio.begin() + static_cast<std::ptrdiff_t>(first.size()), audio.end(), speech_samples.begin()));

  const std::string done = meta_of(root, id);
  EXPECT_NE(done.find("status: pending_pipeline\n"), std::string::npos) << done;
  // Together with the search before it, this shows that the status line was replaced and not added
  // a second time.
  EXPECT_EQ(done.find("status: recording"), std::string::npos);
  auto block = livenote::storage::read_live_note(root / id);
  ASSERT_TRUE(block);
  ASSERT_EQ(block->jots.size(), 3u);
  EXPECT_EQ(block->jots[0].text, "launch moves to June");
  EXPECT_EQ(block->jots[1].t_ms, 18446744073709551615ull);
  EXPECT_EQ(block->jots[2].text, "unsent thought");  // the draft folded in
  EXPECT_TRUE(block->anchors.empty());
  EXPECT_TRUE(block->ink_visible);
  EXPECT_FALSE(fsys::exists(root / id / "live_note_draft.json"));

  // The session is gone.
  EXPECT_EQ(error_of("livenote_stop", id_arg(id)), "livenote_stop: no active session for " + id);
  // Status is the exception among the session commands here: for an unknown id it answers with a
  // stopped, zeroed reply, where stop and commit_jot return an error.
  EXPECT_EQ(ok("livenote_session_status", id_arg(id)).is_object(), true);
  EXPECT_EQ(call("livenote_session_status", id_arg(id)).json,
            R"({"state":"stopped","elapsedMs":0,"deviceName":"","isTovrin":false,"deviceId":null})");
  EXPECT_EQ(error_of("livenote_commit_jot", R"({"meetingId":")" + id + R"(","text":"late","tMs":1})"),
            "livenote_commit_jot: no active session for " + id);
  EXPECT_FALSE(seen("livenote:level").empty());
  const auto level = seen("livenote:level").front().payload.as_object();
  EXPECT_EQ(level[0].first, "meetingId");
  EXPECT_EQ(level[1].first, "db");
}

// Covers starts that fail while resolving the device id, while opening the stream and for want of
// a default input. The root folder must be empty after each kind, so that no half-made note is
// left to be taken for a real one.
TEST_F(LiveRig, StartFailuresLeaveNoFolderAndNoSession) {
  // The name itself contains a colon, so the ordinal has to be taken after the last one:
  // "Other:USB: Audio:1" is the name "USB: Audio" with ordinal 1. Ordinals count from 0 among
  // equal names, so these two devices have 0 and 1, and 2 no longer resolves.
  use_host({mic("Desk Mic"), mic("USB: Audio"), mic("USB: Audio")});
  // A missing, negative or overflowing ordinal gets the same answer as one past the end;
  // 99999999999999999999 does not fit in 64 bits. The last id is well formed, so it gets as far as
  // the lookup of connected recorders and fails with that error instead.
  struct Case {
    std::string device_id;
    std::string error;
  } cases[] = {
      {"Other:USB: Audio:2", "livenote_start: device_id Other:USB: Audio:2 no longer resolves (device count/ordinal changed since listing)"},
      {"Other:USB: Audio:-0", "livenote_start: device_id Other:USB: Audio:-0 no longer resolves (device count/ordinal changed since listing)"},
      {"Other:Desk Mic:", "livenote_start: device_id Other:Desk Mic: no longer resolves (device count/ordinal changed since listing)"},
      {"Other:Desk Mic:99999999999999999999", "livenote_start: device_id Other:Desk Mic:99999999999999999999 no longer resolves (device count/ordinal changed since listing)"},
      {"nocolon", "livenote_start: device_id nocolon no longer resolves (device count/ordinal changed since listing)"},
      {"K7Stream:", "livenote_start: device_id K7Stream: no longer resolves (device count/ordinal changed since listing)"},
      {"K7Stream:../../etc", "livenote_start: Tovrin K7 (serial ../../etc) has no active USB session right now — unplugged, still "
                             "connecting, or held exclusively by another app (quit Chrome/Caprell and retry)"},
  };
  for (const auto& c : cases) {
    // The id is pasted into the JSON as it stands, so a new case must not contain quotes or
    // backslashes.
    EXPECT_EQ(error_of("livenote_start", R"({"deviceId":")" + c.device_id + R"("})"), c.error);
    EXPECT_TRUE(fsys::is_empty(root)) << c.device_id;
  }
  // The second of two alike names, by ordinal, with a plus sign.
  const std::string id = start_id(*this, R"({"deviceId":"Other:USB: Audio:+1"})");
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(host->played("USB: Audio").streams_built, 1u);
  // A second start in the same second finds the folder and leaves it alone.
  auto again = call("livenote_start", "{}");
  // Either outcome is accepted, because the clock may tick over between the two starts. If the
  // second one did succeed, its note is discarded below; otherwise its folder would fail the later
  // check that the root is empty.
  if (!again.ok) { EXPECT_NE(again.json.find("livenote_start: meeting dir already exists (try again in a second): "), std::string::npos); }
  ok("livenote_discard", id_arg(id));
  EXPECT_FALSE(fsys::exists(root / id));
  EXPECT_EQ(error_of("livenote_discard", id_arg(id)), "livenote_discard: no active session for " + id);
  if (again.ok) ok("livenote_discard", id_arg(json::parse(again.json)->as_object()[0].second.as_string()));

  // A device that refuses to open, and a variable naming no device.
  auto broken = mic("Broken");
  broken.build_error = "device busy";
  use_host({broken});
  // The device resolves here and fails only when its stream is built, a later stage than the cases
  // above.
  EXPECT_EQ(error_of("livenote_start"), "livenote_start: build_input_stream: device busy");
  ::setenv("QUORVANE_LIVENOTE_AUDIO_DEVICE", "broken", 1);
  // The host has "Broken" and the variable says "broken": names are matched with their case. Had
  // they matched, the error would have been "device busy" again.
  EXPECT_EQ(error_of("livenote_start"), "livenote_start: no input device named broken");
  ::unsetenv("QUORVANE_LIVENOTE_AUDIO_DEVICE");
  use_host({}, std::nullopt);
  EXPECT_EQ(error_of("livenote_start"), "livenote_start: no default input device available");
  EXPECT_TRUE(fsys::is_empty(root));
  EXPECT_EQ(error_of("livenote_pause", id_arg("mtg-live-none")), "livenote_pause: no active session for mtg-live-none");
}

TEST_F(LiveRig, SwitchingSourceFallsBackToThePreviousDeviceThenPauses) {
  use_host({mic("Desk Mic", "slt"), mic("Headset", "rms")});
  const std::string id = start_id(*this);
  std::this_thread::sleep_for(150ms);
  auto switched = ok("livenote_switch_source", R"({"meetingId":")" + id + R"(","deviceId":"Other:Headset:0"})");
  EXPECT_EQ(switched.as_object()[3].second.as_string(), "Other:Headset:0");
  EXPECT_EQ(switched.as_object()[4].second.as_string(), "Headset");
  // The list holds ended runs only. The headset is already writing segment_001.wav, which is not
  // listed until that run ends.
  EXPECT_EQ(segments_of(id), std::vector<fsys::path>{root / id / "segment_000.wav"});

  // The requested device does not open: the previous one records on, two indexes further.
  EXPECT_EQ(error_of("livenote_switch_source", R"({"meetingId":")" + id + R"(","deviceId":"Other:Gone:0"})"),
            "livenote_switch_source: could not open the requested device (device_id Other:Gone:0 no longer resolves (device "
            "count/ordinal changed since listing)) — still recording on the previous source");
  // Each attempt to open uses up an index, even when it fails: 000 was the desk microphone, 001
  // the headset, 002 went to the device that is gone, and 003 is the headset again.
  EXPECT_TRUE(fsys::exists(root / id / "segment_003.wav"));
  EXPECT_FALSE(fsys::exists(root / id / "segment_002.wav"));
  EXPECT_EQ(ok("livenote_session_status", id_arg(id)).as_object()[2].second.as_string(), "Headset");

  // Neither opens: paused, no capture; resume later opens the previous device again.
  host->set_devices({mic("Desk Mic", "slt")});
  const std::string both = error_of("livenote_switch_source", R"({"meetingId":")" + id + R"(","deviceId":"Other:Gone:0"})");
  EXPECT_TRUE(both.ends_with("— recording is now PAUSED, resume manually")) << both;
  EXPECT_EQ(ok("livenote_session_status", id_arg(id)).as_object()[0].second.as_string(), "paused");
  EXPECT_EQ(error_of("livenote_switch_source", id_arg(id)),
            "livenote_switch_source: session for " + id + " is not recording (state=Paused) — resume before switching source");
  host->set_devices({mic("Desk Mic", "slt"), mic("Headset", "rms")});
  ok("livenote_resume", id_arg(id));
  // The failed switches must not overwrite the remembered device. If the session had kept the id
  // that did not resolve, this resume would fail.
  EXPECT_EQ(ok("livenote_session_status", id_arg(id)).as_object()[2].second.as_string(), "Headset");
  std::this_thread::sleep_for(100ms);
  ok("livenote_stop", id_arg(id));
  // The attempts that never opened left no files behind; the runs that did are joined.
  for (const char* gone : {"segment_002.wav", "segment_004.wav", "segment_005.wav"})
    EXPECT_FALSE(fsys::exists(root / id / gone)) << gone;
  EXPECT_TRUE(fsys::exists(root / id / "audio.wav"));
  EXPECT_NE(meta_of(root, id).find("status: pending_pipeline"), std::string::npos);
}

// Two ways of losing an input: one reports the loss, the other just goes quiet. The first must
// move the recording to the default input, and the second must leave a note that can still be
// stopped and queued.
TEST_F(LiveRig, ALostDeviceIsRecordedOnTheDefaultInputAndANoteWithoutBuffersIsCaughtBySilence) {
  auto flaky = mic("Travel Mic", "awb");
  flaky.lose_after_frames = 8000;  // half a second of input
  use_host({mic("Built-in", "slt"), flaky}, 0);
  const std::string id = start_id(*this, R"({"deviceId":"Other:Travel Mic:0"})");
  // Waits for the resumed event, since the status checked below is right only once the default
  // input has been opened.
  ASSERT_TRUE(wait_for_event("livenote:capture-resumed", 1));
  auto interrupted = seen("livenote:capture-interrupted");
  ASSERT_EQ(interrupted.size(), 1u);
  EXPECT_EQ(json::write(interrupted[0].payload), R"({"meetingId":")" + id + R"(","deviceName":"Travel Mic"})");
  EXPECT_EQ(json::write(seen("livenote:capture-resumed")[0].payload), R"({"meetingId":")" + id + R"(","deviceName":"Built-in"})");
  const auto st = ok("livenote_session_status", id_arg(id)).as_object();
  EXPECT_EQ(st[2].second.as_string(), "Built-in");
  // After a recovery deviceName and deviceId differ on purpose: the name is the input now
  // recording, the id what was chosen.
  EXPECT_EQ(st[4].second.as_string(), "Other:Travel Mic:0");  // the user's choice is kept
  EXPECT_EQ(segments_of(id), std::vector<fsys::path>{root / id / "segment_000.wav"});
  EXPECT_EQ(samples_of(root / id / "segment_000.wav").size(), 8000u) << "the interrupted run holds what the device gave";

  // The default input stops delivering without a word: the silence watchdog ends the run after
  // two seconds, and with no default left to open the note records on without a capture.
  auto stalling = mic("Quiet Mic", "slt");
  stalling.stall_after_frames = 0;
  host->set_devices({stalling}, 0);
  ok("livenote_switch_source", id_arg(id));
  // The devices are removed only after the switch has opened the quiet one; earlier, the switch
  // itself would have failed.
  host->set_devices({}, std::nullopt);
  // The count includes the first loss, hence 2. The limit of 8 s leaves ample room above the two
  // seconds of silence.
  ASSERT_TRUE(wait_for_event("livenote:capture-interrupted", 2, 8s));
  // The event alone does not show that the watchdog has finished, so the state is read only after
  // it has ended.
  EXPECT_TRUE(state->wait_watchdogs_idle(5s));
  EXPECT_EQ(ok("livenote_session_status", id_arg(id)).as_object()[0].second.as_string(), "recording");
  ok("livenote_stop", id_arg(id));
  EXPECT_NE(meta_of(root, id).find("status: pending_pipeline"), std::string::npos) << meta_of(root, id);
  EXPECT_EQ(queue().size(), 1u);
}

TEST_F(LiveRig, RecorderLiveStreamKeepsTheSpeakingChannelAndHoldsTheLiveAudioGuard) {
  use_host({mic("Built-in")});
  auto rec = plug_recorder("K7LIVE01", "K7 mini");
  // Speech on the left, silence on the right, at format code 3 (32 kHz).
  const auto speech16 = samples_of(speech("rms"));
  k7sim::LiveAudio live;
  live.format_code = 3;
  live.speed = 4.0;
  // Frames are interleaved left and right, so the vector holds two values per frame. At most 96000
  // frames go in, three seconds at 32 kHz.
  for (std::size_t i = 0; i < speech16.size() && i < 32000 * 3; ++i) {
    live.frames.push_back(speech16[i]);
    live.frames.push_back(0);
  }
  rec->set_live_audio(live);
  auto r = call("livenote_start", R"({"deviceId":"K7Stream:K7LIVE01"})");
  ASSERT_TRUE(r.ok) << r.json;
  EXPECT_NE(r.json.find(R"("deviceId":"K7Stream:K7LIVE01","deviceName":"K7 mini","isTovrin":true)"), std::string::npos) << r.json;
  const std::string id = json::parse(r.json)->as_object()[0].second.as_string();
  EXPECT_TRUE(k7::daemon::is_live_audio_streaming("K7LIVE01"));
  EXPECT_TRUE(rec->live_stream_on());
  // Waits at most 4 s (200 times 20 ms) for the whole stream to be served; stopping earlier could
  // leave too few samples for the checks below.
  for (int i = 0; i < 200 && rec->live_frames_served() < live.frames.size() / 2; ++i) std::this_thread::sleep_for(20ms);
  ok("livenote_stop", id_arg(id));
  EXPECT_FALSE(k7::daemon::is_live_audio_streaming("K7LIVE01"));
  EXPECT_FALSE(rec->live_stream_on());
  auto info = livenote::storage::read_wav_format(root / id / "audio.wav");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->channels, 1);
  EXPECT_EQ(info->sample_rate, 32000u);
  const auto audio = samples_of(root / id / "audio.wav");
  // More than 40000 samples guarantee that the loop over the left channel, which starts at 33024,
  // compares nearly 7000 of them and does not pass by running zero times.
  ASSERT_GT(audio.size(), 40000u);
  // The first second is the downmix (left ÷ 2 where it speaks), then the left channel alone.
  // The reply that completes the window is still the downmix: at most one reply (1024 frames) more.
  for (std::size_t i = 32000 + 1024; i < audio.size() && i < 80000; ++i) ASSERT_EQ(audio[i], speech16[i]) << i;
  for (std::size_t i = 0; i < 32000; ++i) {
    const int l = speech16[i];
    // Halving truncates toward zero: 100 gives 50 and -7 gives -3. Values from -3 to 3 are
    // expected as 0, although 3 / 2 would be 1.
    const int expect = (std::abs(l) > 3) ? l / 2 : 0;
    ASSERT_EQ(audio[i], expect) << i;
  }
  EXPECT_FALSE(seen("livenote:level").empty());
}

TEST_F(LiveRig, RecorderStreamFailuresAreTheCaptureErrorsAndRepeatedBadReadsAreALostDevice) {
  use_host({mic("Built-in")});
  auto rec = plug_recorder("K7BAD", "Tovrin K7");
  rec->set_raw_reply(k7::contract::opcode::R_RT_AUDIO_FORMAT, {0, 0, 0, 7});
  EXPECT_EQ(error_of("livenote_start", R"({"deviceId":"K7Stream:K7BAD"})"),
            "livenote_start: device returned an undefined R_RT_AUDIO_FORMAT code 0x00000007");
  EXPECT_TRUE(fsys::is_empty(root));
  // A start that fails after reaching the recorder must also release the live-audio guard.
  EXPECT_FALSE(k7::daemon::is_live_audio_streaming("K7BAD"));

  auto rec2 = plug_recorder("K7OK", "");
  k7sim::LiveAudio live;
  live.frames.assign(16000 * 2, 1000);
  rec2->set_live_audio(live);
  k7sim::Faults f;
  // Two rejected attempts followed by a successful start show that it is tried at least three
  // times. The log sink is created before the start so that it catches both warnings.
  f.live_start_rejects = 2;
  rec2->set_faults(f);
  logging::CaptureSink logs;
  auto r = call("livenote_start", R"({"deviceId":"K7Stream:K7OK"})");
  ASSERT_TRUE(r.ok) << r.json;
  EXPECT_NE(r.json.find(R"("deviceName":"Tovrin K7")"), std::string::npos);
  EXPECT_TRUE(logs.contains("livenote::capture (k7): W_RT_AUDIO_CTRL start attempt 1 failed"));
  EXPECT_TRUE(logs.contains("livenote::capture (k7): W_RT_AUDIO_CTRL start attempt 2 failed"));
  const std::string id = json::parse(r.json)->as_object()[0].second.as_string();
  // Clears the start rejections first, so that the short replies are the only fault while the
  // stream runs. Two of them are enough to count as a lost device.
  f = {};
  f.live_short_replies = 2;
  rec2->set_faults(f);
  ASSERT_TRUE(wait_for_event("livenote:capture-resumed", 1));
  EXPECT_EQ(json::write(seen("livenote:capture-interrupted")[0].payload), R"({"meetingId":")" + id + R"(","deviceName":"Tovrin K7"})");
  EXPECT_EQ(ok("livenote_session_status", id_arg(id)).as_object()[2].second.as_string(), "Built-in");
  ok("livenote_stop", id_arg(id));
  EXPECT_FALSE(k7::daemon::is_live_audio_streaming("K7OK"));
}

// Shortens the wait for a closing capture from 8 s to 300 ms, so that a close of 1.5 s counts as
// hung without slowing the tests.
class ShortStopRig : public LiveRig {
 public:
  ShortStopRig() { stop_timeout = 300ms; }
};

TEST_F(ShortStopRig, ACaptureThatHangsOnCloseIsGivenUpOnAndItsSegmentIsJoinedOnceItLetsGo) {
  auto sticky = mic("Sticky Mic");
  sticky.close_delay = 1500ms;
  use_host({sticky});
  const std::string id = start_id(*this);
  std::this_thread::sleep_for(200ms);
  logging::CaptureSink logs;
  const auto t0 = std::chrono::steady_clock::now();
  ok("livenote_pause", id_arg(id));
  // The bound lies between the 300 ms timeout and the 1500 ms close: a pause that waited for the
  // close would exceed it, and a slow machine still has 900 ms to spare.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1200ms) << "the pause does not wait for the hung close";
  bool logged = false;
  for (const auto& e : logs.events())
    if (e.message.starts_with("livenote::stop_current_segment: capture thread did not stop within the timeout")) {
      logged = true;
      EXPECT_NE(logging::format_event(e).find("timeout_ms=300"), std::string::npos) << logging::format_event(e);
    }
  EXPECT_TRUE(logged);
  EXPECT_EQ(ok("livenote_session_status", id_arg(id)).as_object()[0].second.as_string(), "paused");
  // The segment is listed although its stop timed out; otherwise this run would be missing from
  // audio.wav.
  EXPECT_EQ(segments_of(id), std::vector<fsys::path>{root / id / "segment_000.wav"});
  // The stop waits for the given-up thread to let the file go, then joins the whole run.
  ok("livenote_stop", id_arg(id));
  const auto audio = samples_of(root / id / "audio.wav");
  const auto speech_samples = samples_of(speech("slt"));
  ASSERT_GT(audio.size(), 1000u);
  EXPECT_TRUE(std::equal(audio.begin(), audio.end(), speech_samples.begin()));
  auto info = livenote::storage::parse_wav(slurp(root / id / "audio.wav"));
  ASSERT_TRUE(info);
  // Mono 16-bit audio takes two bytes per sample, so 1000 samples need a data length of 2000. The
  // header of the joined file has to agree with the samples actually read.
  EXPECT_EQ(info->data_len, audio.size() * 2);
}

}  // namespace
}  // namespace livenote::testing
