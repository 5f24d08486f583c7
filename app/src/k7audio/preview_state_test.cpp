// Recordings still on a (simulated) recorder played through the k7audio scheme: the preview pulls
// over USB and BLE, the bridge with HTTP Range, k7_audio_src, and requests that wait without
// holding a worker.
#include "k7audio/preview_state.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <thread>
#include <map>

#include "testing/k7/daemon_test_rig.h"
#include "k7/transport.h"
#include "k7audio/library.h"
#include "k7audio/scheme.h"
#include "k7audio/test_scheme_client.h"
#include "k7sim/audio.h"
#include "shell/bridge.h"

namespace {

using namespace std::chrono_literals;
using k7::contract::K7DeviceState;
using Bytes = std::vector<std::uint8_t>;

using k7audio::testing::Http;

class K7Preview : public k7rig::DaemonRig {
 protected:
  void SetUp() override {
    DaemonRig::SetUp();
    preview = k7::preview::register_preview_state(handle());
    ASSERT_TRUE(k7audio::register_scheme(handle()));
    auto b = shell::bridge::Bridge::start(handle(), shell::bridge::Options{home / "config"});
    ASSERT_TRUE(b) << b.error();
    bridge = std::move(*b);
  }
  void TearDown() override {
    bridge.reset();
    {
      std::lock_guard l(ctx->ble->session->mutex);
      ctx->ble->session->client.reset();
    }
    DaemonRig::TearDown();
  }

  // GET of a k7audio URL ("k7audio://stream/...") through the bridge, as the web view does.
  Http get(const std::string& k7audio_url, std::optional<std::string> range = std::nullopt) {
    return k7audio::testing::scheme_request(*bridge, k7audio_url.substr(std::string("k7audio://").size()), std::move(range));
  }

  std::string audio_src(const std::string& serial, const std::string& name) {
    auto r = invoke("k7_audio_src", fmt::format(R"({{"serial":"{}","fileName":"{}"}})", serial, name));
    return r.ok ? r.json : "ERR " + json::parse(r.json)->as_string();
  }

  static std::string text(const Bytes& b, std::size_t at, std::size_t n) {
    return std::string(b.begin() + static_cast<std::ptrdiff_t>(at), b.begin() + static_cast<std::ptrdiff_t>(at + n));
  }

  std::vector<std::uint32_t> file_read_offsets(const std::shared_ptr<k7sim::Recorder>& rec) {
    std::vector<std::uint32_t> out;
    for (const auto& m : rec->requests())
      if (m.opcode == k7::contract::opcode::R_FILE_ANY)
        out.push_back((std::uint32_t{m.payload[0]} << 24) | (std::uint32_t{m.payload[1]} << 16) |
                      (std::uint32_t{m.payload[2]} << 8) | m.payload[3]);
    return out;
  }

  void connect_ble(const std::string& key, const std::shared_ptr<k7sim::Recorder>& rec) {
    auto p = k7sim::BleLink::make_peripheral(clock, rec, key, std::string("Tovrin K7"));
    auto client = k7::transport::connect_peripheral(p, clock);
    ASSERT_TRUE(client) << client.error().display();
    std::lock_guard l(ctx->ble->session->mutex);
    ctx->ble->session->client.emplace(std::move(*client));
    ctx->ble->session->device_key = key;
  }
  void known(const std::string& key, const std::shared_ptr<k7sim::Recorder>& rec) {
    {
      std::lock_guard l(ctx->registry->mutex);
      auto e = k7::contract::DeviceEntry::make(key, "Tovrin K7");
      e.state = K7DeviceState::idle;
      e.transport_kind = "ble";
      ctx->registry->devices[key] = e;
    }
    list_into_registry(key, rec);
  }

  std::shared_ptr<k7::preview::K7PreviewState> preview;
  std::unique_ptr<shell::bridge::Bridge> bridge;
};

TEST_F(K7Preview, ARecordingOnTheRecorderPlaysWithRangesWhileItIsPulledOverUsb) {
  auto rec = plug_usb("K7A");
  const Bytes audio = k7sim::mpeg_like(20000);
  rec->add_recording({"Rec 1.HDA", audio});
  list_into_registry("K7A", rec);

  const std::string url = audio_src("K7A", "Rec 1.HDA");
  ASSERT_EQ(url, "\"k7audio://stream/K7A/Rec%201.HDA?size=20000\"");
  const std::string u = json::parse(url)->as_string();

  Http first = get(u, "bytes=0-99");
  EXPECT_EQ(first.status, 206) << first.body;
  EXPECT_EQ(first.header("content-range"), "bytes 0-99/20000");
  EXPECT_EQ(first.header("content-type"), "audio/mpeg");
  EXPECT_EQ(first.body, text(audio, 0, 100));
  Http tail = get(u, "bytes=19000-");
  EXPECT_EQ(tail.header("content-range"), "bytes 19000-19999/20000");
  EXPECT_EQ(tail.body, text(audio, 19000, 1000));
  // One pull, in 8192-byte chunks, that stopped at the listed size without asking again.
  EXPECT_EQ(file_read_offsets(rec), (std::vector<std::uint32_t>{0, 8192, 16384}));

  // The complete pull became the cache file (".hda" cached as ".mp3"), no partial file left,
  // and it is served from there without the recorder.
  const auto cache = k7audio::preview_cache_path("K7A", "Rec 1.HDA");
  EXPECT_EQ(cache.filename(), "Rec 1.mp3");
  EXPECT_TRUE(std::filesystem::is_regular_file(cache));
  EXPECT_FALSE(std::filesystem::exists(cache.string() + ".part"));
  Http whole = get(u);
  EXPECT_EQ(whole.header("content-range"), "bytes 0-19999/20000");
  EXPECT_EQ(whole.body, text(audio, 0, audio.size()));
  EXPECT_EQ(file_read_offsets(rec).size(), 3u);
}

TEST_F(K7Preview, APullThatLosesTheRecorderLeavesOnlyAPartialFile) {
  auto rec = plug_usb("K7A");
  const Bytes audio = k7sim::mpeg_like(400000);
  rec->add_recording({"LONG.HDA", audio});
  list_into_registry("K7A", rec);
  // The pull stops after its first chunk until the early request has been answered and the late
  // one waits on it; then the recorder is lost half-way.
  auto f = rec->faults();
  f.hold_file_reads_after_bytes = 1;
  f.disconnect_after_file_bytes = 200000;
  rec->set_faults(f);
  const std::string u = "k7audio://stream/K7A/LONG.HDA?size=400000";

  // Served from the bytes that arrived, though the pull never completes.
  Http early = get(u, "bytes=0-99");
  EXPECT_EQ(early.status, 206) << early.body;
  EXPECT_EQ(early.body, text(audio, 0, 100));
  auto pending = std::async(std::launch::async, [&] { return get(u, "bytes=300000-300099"); });
  const auto pull = preview->find("K7A", "LONG.HDA");
  ASSERT_NE(pull, nullptr);
  const auto limit = std::chrono::steady_clock::now() + 60s;
  while (pull->parked() == 0 && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(1ms);
  const std::size_t waiting = pull->parked();
  rec->release_file_reads();
  EXPECT_EQ(waiting, 1u) << "the late request never waited on the pull";
  Http late = pending.get();
  EXPECT_EQ(late.status, 500);
  EXPECT_TRUE(late.body.starts_with("k7audio: pull error: k7 preview-pull: USB R_FILE_ANY failed at offset ")) << late.body;

  const auto cache = k7audio::preview_cache_path("K7A", "LONG.HDA");
  EXPECT_FALSE(std::filesystem::exists(cache));  // never a "complete" recording
  EXPECT_TRUE(std::filesystem::exists(cache.string() + ".part"));
  EXPECT_EQ(preview->find("K7A", "LONG.HDA"), nullptr);  // the next request starts again
}

TEST_F(K7Preview, PullsStartOnlyForListedRecordingsOfKnownRecorders) {
  auto rec = plug_usb("K7A");
  rec->add_recording({"A.HDA", k7sim::mpeg_like(3000)});
  list_into_registry("K7A", rec);

  Http unknown = get("k7audio://stream/NOPE/A.HDA?size=10", "bytes=0-1");
  EXPECT_EQ(unknown.status, 500);
  EXPECT_EQ(unknown.body, "k7audio: pull error: k7 preview-pull: no recorder 'NOPE' is known");
  Http unlisted = get("k7audio://stream/K7A/B.HDA?size=10", "bytes=0-1");
  EXPECT_EQ(unlisted.body, "k7audio: pull error: k7 preview-pull: recorder 'K7A' does not list 'B.HDA'");
  EXPECT_TRUE(file_read_offsets(rec).empty());
  EXPECT_EQ(preview->find("K7A", "B.HDA"), nullptr);

  // A partial file left behind is not a complete recording: it is pulled again.
  const auto cache = k7audio::preview_cache_path("K7A", "A.HDA");
  std::filesystem::create_directories(cache.parent_path());
  std::ofstream(cache.string() + ".part") << "stale";
  Http r = get("k7audio://stream/K7A/A.HDA", "bytes=0-4");
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(r.header("content-range"), "bytes 0-4/3000");  // the registry's size
  EXPECT_NE(r.body, "stale");

  // Ranges past the end are served up to it; a 4,000-character serial or name is simply unknown.
  Http wide = get("k7audio://stream/K7A/A.HDA", "bytes=0-999999999999");
  EXPECT_EQ(wide.header("content-range"), "bytes 0-2999/3000");
  EXPECT_EQ(get("k7audio://stream/" + std::string(4000, 'S') + "/A.HDA", "bytes=0-1").status, 500);
  EXPECT_EQ(get("k7audio://stream/K7A/" + std::string(4000, 'n') + ".HDA", "bytes=0-1").status, 500);

  // Bad input to k7_audio_src.
  EXPECT_TRUE(audio_src("../x", "A.HDA").starts_with("ERR k7_audio_src: invalid serial")) << audio_src("../x", "A.HDA");
  EXPECT_TRUE(audio_src("K7A", "../../etc/passwd").starts_with("ERR k7_audio_src: invalid file name"));
  EXPECT_EQ(audio_src("OTHER", "A.HDA"),
            "ERR k7_audio_src: device 'OTHER' is not connected (no USB session, no BLE client)");
}

TEST_F(K7Preview, AnUnwritableCacheFolderFailsEveryRequestForThatRecording) {
  auto rec = plug_usb("K7A");
  rec->add_recording({"A.HDA", k7sim::mpeg_like(3000)});
  list_into_registry("K7A", rec);
  const auto folder = k7audio::preview_cache_dir("K7A");
  std::filesystem::create_directories(folder.parent_path());
  std::ofstream(folder) << "a file where the folder should be";
  for (int i = 0; i < 2; ++i) {
    Http r = get("k7audio://stream/K7A/A.HDA", "bytes=0-9");
    EXPECT_EQ(r.status, 500);
    EXPECT_TRUE(r.body.starts_with("k7audio: pull error: create preview cache dir " + folder.string() + ": ")) << r.body;
  }
  EXPECT_NE(preview->find("K7A", "A.HDA"), nullptr);  // kept: the same error until the app restarts
  EXPECT_TRUE(file_read_offsets(rec).empty());
}

TEST_F(K7Preview, BlePullsReadOnlyTheRecorderTheConnectionBelongsTo) {
  auto a = std::make_shared<k7sim::Recorder>();
  const Bytes audio = k7sim::mpeg_like(5000);
  a->add_recording({"X.HDA", audio});
  auto b = std::make_shared<k7sim::Recorder>();
  b->add_recording({"X.HDA", k7sim::mpeg_like(5000)});
  connect_ble("peri-A", a);
  known("peri-A", a);
  known("peri-B", b);

  EXPECT_EQ(audio_src("peri-A", "X.HDA"), "\"k7audio://stream/peri-A/X.HDA?size=5000\"");
  Http r = get("k7audio://stream/peri-A/X.HDA?size=5000", "bytes=4000-4999");
  EXPECT_EQ(r.status, 206) << r.body;
  EXPECT_EQ(r.body, text(audio, 4000, 1000));
  EXPECT_EQ(file_read_offsets(a), (std::vector<std::uint32_t>{0, 2034, 4068}));

  // The one BLE connection is peri-A's: peri-B is not connected, and nothing of A is served as B.
  EXPECT_EQ(audio_src("peri-B", "X.HDA"),
            "ERR k7_audio_src: device 'peri-B' is not connected (no USB session, no BLE client)");
  Http other = get("k7audio://stream/peri-B/X.HDA?size=5000", "bytes=0-9");
  EXPECT_EQ(other.status, 500);
  EXPECT_EQ(other.body, "k7audio: pull error: k7 preview-pull: BLE client for 'peri-B' vanished mid-pull");
  EXPECT_EQ(file_read_offsets(a).size(), 3u);
}

TEST_F(K7Preview, WaitingRequestsHoldNoWorker) {
  // A pull that has not delivered anything yet, and 100 requests waiting on it.
  const auto cache = k7audio::preview_cache_path("K7W", "W.HDA");
  auto [pull, inserted] = preview->get_or_insert("K7W", "W.HDA", 1000, cache);
  ASSERT_TRUE(inserted);
  std::atomic<int> answered{0}, partial{0};
  for (int i = 0; i < 100; ++i) {
    shell::SchemeRequest req;
    req.uri = "k7audio://stream/K7W/W.HDA?size=1000";
    req.headers.emplace_back("Range", "bytes=0-99");
    handle().serve_scheme("k7audio", std::move(req), shell::SchemeResponder([&](shell::SchemeResponse r) {
                            if (r.status == 206) ++partial;
                            ++answered;
                          }));
  }
  for (int i = 0; i < 200 && pull->parked() < 100; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(pull->parked(), 100u);
  EXPECT_EQ(answered.load(), 0);
  // The pool (at most 8 threads here) still answers other commands.
  auto listed = invoke("k7_list_devices", "{}");
  EXPECT_TRUE(listed.ok);
  EXPECT_EQ(listed.json, "[]");

  // The writer's publish answers them all, from its own thread.
  std::filesystem::create_directories(cache.parent_path());
  std::ofstream(pull->part_path(), std::ios::binary) << std::string(100, 'a');
  pull->publish(100);
  EXPECT_EQ(answered.load(), 100);
  EXPECT_EQ(partial.load(), 100);
}

}  // namespace
