// Recording on the Mac for the Q9, through the dispatcher: `ffmpeg` stand-ins written at test
// time (one that quits on "q", one that must be killed, ones that fail), one run of the real
// ffmpeg on a generated tone, and the ingest against the simulated Q9 and its Wi-Fi endpoint.
#include "commands/vessik/vessik_capture.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "testing/commands/test_q9.h"
#include "log/log.h"
#include "platform/wifi.h"
#include "proc/proc.h"
#include "q9lib/client.h"
#include "text/text.h"

namespace {

using namespace std::chrono_literals;
namespace fsys = std::filesystem;
using commands::testing::put;
using commands::testing::slurp;

// One short Opus recording, made once with the real encoder.
const std::string& opus_recording(const fsys::path& dir) {
  static const std::string bytes = [&] {
    const fsys::path out = dir / "tone.opus";
    auto r = proc::run("ffmpeg", {"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", "sine=frequency=440:duration=1",
                                  "-c:a", "libopus", "-b:a", "32k", "-y", out.string()},
                       proc::Options{.timeout = std::chrono::seconds(60)});
    EXPECT_TRUE(r && r->ok()) << (r ? r->err : r.error().text);
    return slurp(out);
  }();
  return bytes;
}

class VessikMacCapture : public commands::testing::Q9Library {
 protected:
  void SetUp() override {
    Q9Library::SetUp();
    use_wifi_leg();
    // The grace runs on the fake clock, which races real time: a stand-in that quits on "q" may
    // take more than a real second to do so on a loaded machine, so it gets a minute; the test of
    // the kill gives the app's own grace back.
    state->capture_stop_grace = 600s;
    fsys::create_directories(base / "bin");
    tone = opus_recording(base / "bin");
    ASSERT_FALSE(tone.empty());
    put(base / "bin" / "tone.opus", tone);
  }
  void TearDown() override {
    ::unsetenv("FFMPEG_PATH");
    Q9Library::TearDown();
  }
  // An ffmpeg stand-in: `body` runs with $out set to the last argument; the arguments are kept.
  void stub(const std::string& body) {
    const fsys::path script = base / "bin" / "ffmpeg";
    put(script, "#!/bin/sh\nfor a; do out=\"$a\"; done\nprintf '%s\\n' \"$@\" > '" + (base / "bin" / "args").string() + "'\n" +
                    body + "\n");
    fsys::permissions(script, fsys::perms::owner_all);
    ::setenv("FFMPEG_PATH", script.c_str(), 1);
  }
  // Records until "q" arrives, as ffmpeg does, then leaves the tone as the recording.
  void graceful_stub() {
    stub("while read -r line; do\n  if [ \"$line\" = q ]; then cp '" + (base / "bin" / "tone.opus").string() +
         "' \"$out\"; exit 0; fi\ndone\nexit 0");
  }
  std::string start(const std::string& mode = "room") {
    auto r = call("vessik_start_capture", R"({"mode":")" + mode + R"("})");
    EXPECT_TRUE(r.ok) << r.json;
    auto v = json::parse(r.json);
    return v && v->is_object() && v->find("capture_id") ? v->find("capture_id")->as_string() : std::string();
  }
  shell::Reply stop(const std::string& id) { return call("vessik_stop_capture", R"({"captureId":")" + id + R"("})"); }
  fsys::path caches() const { return home / "Library" / "Caches" / "Quorvane"; }
  std::string sha() const { return q9lib::sha256_hex({reinterpret_cast<const std::uint8_t*>(tone.data()), tone.size()}); }
  std::string remote() const { return "rec-" + sha().substr(0, 22) + ".opus"; }

  std::string tone;
};

TEST_F(VessikMacCapture, ModesOutsideTheThreeAreRefused) {
  graceful_stub();
  for (const std::string bad : {"Room", "ROOM", "idle", "", "room "})
    EXPECT_EQ(error_of("vessik_start_capture", json::write(json::Value(json::Object{{"mode", bad}}))),
              "vessik_start_capture: mode " + text::quote_debug(bad) + " not in [\"room\", \"skimlet\", \"ear\"]");
  EXPECT_TRUE(state->captures.lock()->empty());
  EXPECT_FALSE(fsys::exists(base / "bin" / "args"));  // no ffmpeg was started
  for (const std::string good : {"room", "skimlet", "ear"}) EXPECT_TRUE(stop(start(good)).ok) << good;
}

TEST_F(VessikMacCapture, MacOnlyCaptureBecomesAMeeting) {
  graceful_stub();
  logging::CaptureSink sink;
  auto r = call("vessik_start_capture", R"({"mode":"skimlet"})");
  ASSERT_TRUE(r.ok) << r.json;
  const auto started = json::parse(r.json);
  const std::string id = started->find("capture_id")->as_string();
  EXPECT_EQ(id.size(), 23u);
  EXPECT_TRUE(commands::vessik::is_capture_id(id));
  EXPECT_EQ(started->find("started_at")->as_string().size(), 20u);
  EXPECT_TRUE(sink.contains("vessik_start_capture: no q9 session — skipping frame push"));
  const fsys::path output = caches() / "q9-captures" / (id + ".opus");
  // The capture's arguments, the Linux default input in place of the Mac's.
  std::string expected;
  for (const char* a : {"-hide_banner", "-loglevel", "warning", "-f", "alsa", "-i", "default", "-c:a", "libopus", "-b:a", "32k",
                        "-ac", "2", "-y"})
    expected += std::string(a) + "\n";
  ASSERT_TRUE(eventually([&] { return slurp(base / "bin" / "args") == expected + output.string() + "\n"; }))
      << slurp(base / "bin" / "args");

  auto done = stop(id);
  ASSERT_TRUE(done.ok) << done.json;
  auto outcome = json::parse(done.json);
  const std::string meeting = outcome->find("meeting_id")->as_string();
  EXPECT_EQ(done.json, R"({"meeting_id":")" + meeting + R"(","q9_remote_name":")" + remote() +
                           R"(","summary_lines":["Capture saved.","Pipeline running."]})");
  EXPECT_EQ(remote().size(), 31u);
  EXPECT_TRUE(sink.contains("vessik_stop_capture: no q9 session — skipping upload (Mac-only run)"));
  EXPECT_FALSE(sink.contains("did not stop within 5s"));
  EXPECT_TRUE(sent("vessik_state").empty());
  // Stored by content, staged under the device name (one file), the capture itself gone.
  const fsys::path cached = caches() / "q9" / (sha() + ".opus"), staged = caches() / "q9" / remote();
  EXPECT_EQ(slurp(cached), tone);
  EXPECT_TRUE(fsys::equivalent(cached, staged));
  EXPECT_FALSE(fsys::exists(output));
  EXPECT_FALSE(fsys::exists(cached.string() + ".part"));
  // The meeting's audio lives in its folder (a hard link to the cache file here): invalidating
  // both device names, or clearing the caches, leaves it whole.
  const fsys::path audio = root / meeting / "audio.opus";
  ASSERT_FALSE(fsys::is_symlink(audio));
  EXPECT_TRUE(fsys::equivalent(audio, cached));
  for (const std::string& name : {remote(), sha() + ".opus"})
    EXPECT_TRUE(call("vessik_invalidate_cache", R"({"remoteName":")" + name + R"("})").ok) << name;
  EXPECT_FALSE(fsys::exists(staged));
  EXPECT_FALSE(fsys::exists(cached));
  EXPECT_EQ(slurp(audio), tone);
  fsys::remove_all(home / "Library" / "Caches");
  EXPECT_EQ(slurp(audio), tone);

  // The id is gone from the table: a second stop touches nothing.
  EXPECT_EQ(stop(id).json, "\"vessik_stop_capture: unknown capture_id \\\"" + id + "\\\"\"");
  // The same sound again: the same meeting comes back.
  auto again = stop(start());
  ASSERT_TRUE(again.ok) << again.json;
  EXPECT_EQ(json::parse(again.json)->find("meeting_id")->as_string(), meeting);
}

TEST_F(VessikMacCapture, CaptureReachesAConnectedDevice) {
  graceful_stub();
  ASSERT_TRUE(call("vessik_connect").ok);
  const std::string id = start("ear");
  EXPECT_EQ(sent("vessik_state").back(), R"({"mode":"ear","timer":"00:00","title1":"Mac capture","title2":"","cmd":"vessik_state"})");
  auto done = stop(id);
  ASSERT_TRUE(done.ok) << done.json;
  EXPECT_EQ(q9->wifi_received(), std::vector<std::string>{remote()});
  ASSERT_EQ(q9->wifi_endpoint().uploads().size(), 1u);
  EXPECT_EQ(q9->wifi_endpoint().uploads()[0].body, tone);
  const auto states = sent("vessik_state");
  ASSERT_EQ(states.size(), 3u);
  EXPECT_EQ(states[1], R"({"mode":"sync","sync_pct":0,"cmd":"vessik_state"})");
  EXPECT_EQ(states[2], R"({"mode":"sync","sync_pct":100,"cmd":"vessik_state"})");
  EXPECT_EQ(wifi.network, "HomeNet");
}

TEST_F(VessikMacCapture, FailedUploadMakesNoMeetingAndKeepsTheCopies) {
  graceful_stub();
  ASSERT_TRUE(call("vessik_connect").ok);
  auto f = q9->faults();
  f.refuse_wifi_end = true;
  q9->set_faults(f);
  const std::string id = start();
  EXPECT_EQ(error_of("vessik_stop_capture", R"({"captureId":")" + id + R"("})"), "put_wifi failed: wifi_end failed: sd write failed");
  EXPECT_TRUE(fsys::exists(caches() / "q9" / (sha() + ".opus")));
  EXPECT_TRUE(fsys::exists(caches() / "q9" / remote()));
  EXPECT_TRUE(fsys::is_empty(root));
  EXPECT_EQ(wifi.network, "HomeNet");
}

TEST_F(VessikMacCapture, AnFfmpegThatIgnoresQIsKilledAndItsFileKept) {
  stub("cp '" + (base / "bin" / "tone.opus").string() + "' \"$out\"\nexec sleep 600");
  state->capture_stop_grace = 5s;
  logging::CaptureSink sink;
  const std::string id = start();
  std::error_code ec;
  ASSERT_TRUE(eventually([&] { return fsys::file_size(caches() / "q9-captures" / (id + ".opus"), ec) == tone.size(); }));
  auto done = stop(id);
  ASSERT_TRUE(done.ok) << done.json;
  EXPECT_TRUE(sink.contains("vessik_stop_capture: ffmpeg did not stop within 5s; killing"));
  EXPECT_EQ(slurp(caches() / "q9" / (sha() + ".opus")), tone);
}

TEST_F(VessikMacCapture, FfmpegFailures) {
  // Dies at once without a file.
  stub("exit 1");
  std::string id = start();
  EXPECT_EQ(error_of("vessik_stop_capture", R"({"captureId":")" + id + R"("})"),
            "vessik_stop_capture: ffmpeg produced no output at " + (caches() / "q9-captures" / (id + ".opus")).string());
  // Leaves an empty file, which goes.
  stub(": > \"$out\"\nexit 1");
  id = start();
  EXPECT_EQ(error_of("vessik_stop_capture", R"({"captureId":")" + id + R"("})"), "vessik_stop_capture: capture file is empty");
  EXPECT_FALSE(fsys::exists(caches() / "q9-captures" / (id + ".opus")));
  // Cannot be started at all: nothing is left in the table.
  ::setenv("FFMPEG_PATH", (base / "missing" / "ffmpeg").c_str(), 1);
  EXPECT_TRUE(error_of("vessik_start_capture", R"({"mode":"room"})")
                  .starts_with("spawn ffmpeg (" + (base / "missing" / "ffmpeg").string() + "): No such file or directory"));
  EXPECT_TRUE(state->captures.lock()->empty());
  EXPECT_TRUE(fsys::is_empty(root));
}

TEST_F(VessikMacCapture, ARunningIdIsNeverReplaced) {
  graceful_stub();
  int calls = 0;
  state->make_capture_id = [&] { return ++calls <= 2 ? std::string("20261217T101500Z-00000a") : std::string("20261217T101500Z-00000b"); };
  const std::string first = start(), second = start();
  EXPECT_EQ(first, "20261217T101500Z-00000a");
  EXPECT_EQ(second, "20261217T101500Z-00000b");
  EXPECT_EQ(state->captures.lock()->size(), 2u);
  // Both recordings are still running and each stops on its own.
  EXPECT_TRUE(stop(first).ok);
  EXPECT_TRUE(stop(second).ok);
}

TEST_F(VessikMacCapture, RealFfmpegStopsOnQ) {
  const auto real = proc::find_program("ffmpeg");
  ASSERT_TRUE(real);
  // The real program with a generated tone at its real pace in place of the sound card; every
  // other argument is the capture's own.
  stub("shift 7\nexec '" + real->string() +
       "' -hide_banner -loglevel warning -re -f lavfi -i sine=frequency=440:sample_rate=48000 \"$@\"");
  logging::CaptureSink sink;
  const std::string id = start();
  const fsys::path output = caches() / "q9-captures" / (id + ".opus");
  // The muxer writes in large blocks, so the file stays empty for a while: let it record about
  // a second, then "q" makes it write out what it has and close the stream.
  ASSERT_TRUE(eventually([&] { return fsys::exists(output); }));
  std::this_thread::sleep_for(1200ms);
  auto done = stop(id);
  ASSERT_TRUE(done.ok) << done.json;
  EXPECT_FALSE(sink.contains("did not stop within"));
  const std::string meeting = json::parse(done.json)->find("meeting_id")->as_string();
  const std::string audio = slurp(root / meeting / "audio.opus");
  EXPECT_TRUE(audio.starts_with("OggS"));
  EXPECT_NE(audio.find("OpusHead"), std::string::npos);
  // A clean stop writes the stream's last page (its end-of-stream flag set).
  const auto last = audio.rfind("OggS");
  ASSERT_NE(last, std::string::npos);
  EXPECT_TRUE(static_cast<unsigned char>(audio[last + 5]) & 0x04);
}

}  // namespace
