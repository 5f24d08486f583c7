// The recorder daemon running by itself: hot-plug, USB device supervisors, the USB and BLE
// auto-sync loops, the auto-connect supervisor, pairing and unpairing, against simulated recorders
// on the in-memory USB bus and BLE central, with every wait on a FakeClock kept moving by a
// TimeDriver, staging into real folders and announcing through the real bridge's event stream.
#include <algorithm>
#include <thread>

#include "fs/fs.h"
#include "k7/daemon_auto_connect.h"
#include "k7/daemon_auto_connect_internal.h"
#include "k7/daemon_auto_sync.h"
#include "k7/daemon_auto_sync_internal.h"
#include "k7/daemon_pairing.h"
#include "k7/daemon_staging.h"
#include "testing/k7/daemon_test_rig.h"
#include "k7/daemon_usb.h"
#include "k7/files_cache.h"
#include "k7/transport.h"
#include "k7sim/audio.h"
#include "platform/keychain.h"
#include "testing/platform/test_keyring.h"
#include "shell/bridge.h"
#include "storage/user_config.h"
#include "storage/whispers.h"

using namespace k7::daemon;
using k7::contract::K7DeviceState;
using namespace std::chrono_literals;
namespace fsys = std::filesystem;

namespace {

// Fixture that runs the real daemon threads against an in-memory BLE adapter, USB bus and
// keychain. A test changes a simulated recorder, then polls with eventually() for the effect in
// the registry, the captured log or the recorded events. The registry and the BLE and USB sessions
// are shared with those threads, so the helpers that read them directly take their mutex and hand
// back copies. A BLE recorder is known everywhere by its peripheral id (peri-A), a USB one by its
// serial.
class AutoDaemon : public k7rig::DaemonRig {
 protected:
  void SetUp() override {
    DaemonRig::SetUp();
    // The cached config outlives one fixture, so it is cleared here and again in TearDown.
    // Otherwise the first_run_completed that onboarded() saves could carry over into a test that
    // expects no scanning.
    storage::user_config::reset_cache_for_testing();
    // The links hold a plain pointer. The fixture's shared_ptr owns the backend and must live as
    // long as the daemon threads may use it.
    ctx->links->keychain = keychain.get();
    adapter = std::make_shared<platform::ble::memory::Adapter>();
    ble.add(adapter);
  }
  void TearDown() override {
    // This has to come first: once the threads are joined, none of them can touch the BLE client,
    // the bridge or the rig while those are taken apart below.
    ctx->links->tasks->stop_and_join();
    {
      std::lock_guard l(ctx->ble->session->mutex);
      ctx->ble->session->client.reset();
    }
    // The bridge was started on the rig's app handle, so it goes before the rig does. It is null
    // in tests that never start one.
    bridge.reset();
    DaemonRig::TearDown();
    storage::user_config::reset_cache_for_testing();
  }

  // Waits in real time for a condition the daemon's threads bring about.
  template <class F>
  bool eventually(F f, std::chrono::milliseconds limit = 30s) {
    // The deadline is on the real steady clock, not the fake one that drives the daemon, so a
    // stuck daemon still fails the test. The condition runs on the test's thread without any lock
    // held and must take the locks it needs itself.
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (f()) return true;
      std::this_thread::sleep_for(5ms);
    }
    // One last look after the deadline, so a condition that came true during the final 5 ms sleep
    // still counts.
    return f();
  }
  // Returns a copy made under the registry mutex, so the caller can examine it at leisure while
  // the loops go on changing the original. A key that is not registered gives nullopt.
  std::optional<DeviceEntry> entry(const std::string& key) {
    std::lock_guard l(ctx->registry->mutex);
    auto it = ctx->registry->devices.find(key);
    if (it == ctx->registry->devices.end()) return std::nullopt;
    return it->second;
  }
  // The transport is compared as an optional: passing nullopt demands an entry with no transport,
  // it does not mean any transport. An unregistered key matches no state, not even offline.
  bool state_is(const std::string& key, K7DeviceState s, std::optional<std::string> kind) {
    auto e = entry(key);
    return e && e->state == s && e->transport_kind == kind;
  }
  bool has_session(const std::string& serial) { return usb_session_for(*ctx->usb, serial) != nullptr; }
  // Needs a serial in each status event. For BLE recorders that field holds the peripheral id, so
  // the same lookup serves both transports.
  std::vector<json::Value> statuses(const std::string& serial) {
    std::vector<json::Value> out;
    for (const auto& e : seen("k7://status-changed"))
      if (e.payload.find("serial")->as_string() == serial) out.push_back(e.payload);
    return out;
  }
  // Searches the whole event history rather than the current entry, so a state that lasts only a
  // moment, such as transferring, is found even if no poll of the registry would have caught it.
  bool saw_status(const std::string& serial, std::string_view state, std::optional<std::string_view> kind) {
    for (const auto& s : statuses(serial)) {
      const auto* k = s.find("transport_kind");
      // With no kind given, the event must lack the transport_kind key altogether. So an offline
      // event that still says usb and one that names no transport are told apart.
      if (s.find("state")->as_string() == state && (kind ? k && k->as_string() == *kind : k == nullptr)) return true;
    }
    return false;
  }
  std::vector<fsys::path> folders(const fsys::path& root) {
    std::vector<fsys::path> out;
    std::error_code ec;
    // The error_code overload makes a missing root an empty list instead of an exception.
    // Directory order is unspecified, so an index into the result is meaningful only once its size
    // is known to be one.
    for (const auto& e : fsys::directory_iterator(root, ec))
      if (e.is_directory()) out.push_back(e.path());
    return out;
  }
  // Unpairing `pid` parks the supervisor: it says so, and a minute of the recorder's time passes
  // without a scan (an unparked supervisor scans again within 10 s).
  void unpair_parks(const std::string& pid) {
    ASSERT_EQ(invoke("k7_unpair", json::write(json::Object{{"serial", pid}})).json, "null");
    ASSERT_TRUE(eventually([&] { return sink.contains("k7 auto-connect: user unpaired, parking loop"); }));
    // Counts the scan announcements logged so far by their exact text, so the count before and
    // after a stretch of time shows whether any scan began in between.
    const auto scans = [&] {
      const auto all = sink.events();
      return std::count_if(all.begin(), all.end(),
                           [](const logging::Event& e) { return e.message == "k7 auto-connect: no USB — scanning for Tovrin peripherals"; });
    };
    // Taken only after the parking message was seen, so scans that led up to the unpairing are
    // already in the baseline.
    const auto scans_at_park = scans();
    const auto parked_at = clock.now();
    // The minute is measured on the fake clock, while eventually() allows 30 real seconds for it
    // to go by. At one scan per 10 s, an unparked supervisor would have about six chances to show
    // itself.
    ASSERT_TRUE(eventually([&] { return clock.now() - parked_at > 60s; }));
    EXPECT_EQ(scans(), scans_at_park);
    EXPECT_FALSE(entry(pid));
    EXPECT_TRUE(saw_status(pid, "not_paired", std::nullopt));
  }
  // The auto-connect supervisor does not scan for BLE recorders until the first run is completed,
  // so tests that rely on it call this before starting the daemon. The config is loaded and
  // changed rather than built afresh, which keeps its other fields.
  void onboarded() {
    types::UserConfig cfg = storage::user_config::load();
    cfg.first_run_completed = true;
    ASSERT_TRUE(storage::user_config::save(cfg));
  }
  // Leaves the two keychain items a pairing leaves: the bond marker and the serial the recorder
  // must report when it is met again. Giving a serial other than the simulated recorder's own
  // turns that recorder into an impostor.
  void bond(const std::string& pid, const std::string& serial) {
    ASSERT_TRUE(keychain_set_bond(*ctx, pid, "bonded"));
    ASSERT_TRUE(keychain_set_bonded_serial(*ctx, pid, serial));
  }
  // The serial here goes into the USB identity and is separate from the one set on the recorder
  // itself, so callers normally give both the same value. Keep the returned device if the test is
  // to unplug it with bus.remove.
  std::shared_ptr<platform::usb::memory::Device> plug(const std::shared_ptr<k7sim::Recorder>& rec, const std::string& serial,
                                                      std::string product = "Tovrin K7") {
    auto dev = k7sim::UsbLink::plug(bus, clock, rec, k7sim::usb_identity(serial, std::move(product)));
    devices.push_back(dev);
    return dev;
  }
  // A recording made on the recorder while the daemon watches: R_NEWFILE names it, then it stops.
  void record(const std::shared_ptr<k7sim::Recorder>& rec, const std::string& key, const std::string& name,
              std::vector<std::uint8_t> bytes) {
    rec->set_new_file(name);
    // The recording must not stop before a poll has seen its name. If the name came and went
    // between two polls, decide_pull would get no previous and no current name, and with no marker
    // either there would be nothing to pull.
    ASSERT_TRUE(eventually([&] { auto e = entry(key); return e && e->state == K7DeviceState::recording; })) << name;
    ASSERT_TRUE(eventually([&] { auto e = entry(key); return e && !e->files.empty() && e->files.front().recording == true; }));
    // The file is stored before the name is cleared, because the loop starts its pull as soon as a
    // poll finds the name gone, and the file has to be there by then.
    rec->add_recording({name, std::move(bytes)});
    rec->set_new_file(std::nullopt);
  }
  bool synced(const std::string& serial, const std::string& file) {
    for (const auto& e : seen("k7://sync-complete"))
      if (e.payload.find("serial")->as_string() == serial && e.payload.find("file_name")->as_string() == file) return true;
    return false;
  }

  std::shared_ptr<platform::keychain::Backend> keychain = platform::keychain::make_memory();
  std::shared_ptr<platform::ble::memory::Adapter> adapter;
  std::unique_ptr<shell::bridge::Bridge> bridge;
};

// The front end's view: the bridge's GET /events stream, read line by line.
class EventStream {
 public:
  // Curl runs with -N so each line comes through as it is sent instead of sitting in an output
  // buffer, and with --noproxy so a proxy set in the environment cannot take the loopback request.
  EventStream(const shell::bridge::Bridge& bridge) {
    auto c = proc::Child::spawn("curl", {"-s", "-N", "--noproxy", "*", "-H", "Authorization: Bearer " + bridge.token(),
                                         fmt::format("http://127.0.0.1:{}/events", bridge.port())});
    EXPECT_TRUE(c.has_value());
    child_ = std::move(*c);
  }
  // Matches whole lines exactly. Lines already read are kept and not used up, so events can be
  // awaited in another order than they arrived, and the same line can satisfy several calls.
  bool wait_for(std::string_view wanted, std::chrono::milliseconds limit = 30s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (std::find(lines_.begin(), lines_.end(), wanted) != lines_.end()) return true;
      // Reads in slices of 100 ms so the deadline is looked at regularly even when the stream is
      // silent. If nothing was read and curl has ended, waiting longer is pointless and the call
      // gives up at once.
      auto line = child_->read_line(100ms);
      if (line) lines_.push_back(*line);
      else if (child_->at_eof()) return false;
    }
    return std::find(lines_.begin(), lines_.end(), wanted) != lines_.end();
  }

 private:
  std::optional<proc::Child> child_;
  std::vector<std::string> lines_;
};

// These rules work on plain values and a clock moved by hand, so they need neither the fixture nor
// a thread.
TEST(AutoSyncRules, DecisionsNamesKeysAndTheStallWatchdog) {
  using O = std::optional<std::string>;
  struct Case {
    O prev, now, marker, finished;
    bool stranded;
  };
  // In row order: A stopped, so pull A; A stopped and B already began, so still pull A and leave
  // marker X alone; A goes on, nothing yet; A has just begun, and X is not pulled while the
  // recorder is busy; idle twice with marker M, so pull M as stranded; idle with no marker,
  // nothing. A name that has just ended takes precedence over the marker.
  for (const auto& c : std::vector<Case>{{"A", {}, {}, "A", false},
                                         {"A", "B", "X", "A", false},
                                         {"A", "A", "X", {}, false},
                                         {{}, "A", "X", {}, false},
                                         {{}, {}, "M", "M", true},
                                         {{}, {}, {}, {}, false}}) {
    const auto d = decide_pull(c.prev, c.now, c.marker);
    EXPECT_EQ(d.finished, c.finished) << c.prev.value_or("-") << "/" << c.now.value_or("-");
    EXPECT_EQ(d.stranded, c.stranded);
  }
  EXPECT_EQ(newfile_name({}), std::nullopt);
  EXPECT_EQ(newfile_name({0, 0, 0}), std::nullopt);  // only zero bytes: no recording
  // Whatever follows the first zero byte is padding to the reader: the trailing x must not end up
  // in the name.
  EXPECT_EQ(newfile_name({'R', '1', '.', 'W', 0, 'x'}), std::optional<std::string>("R1.W"));

  // Each of these would be unusable or would lead out of its folder as a file name. The failure
  // message prints the length, since the key itself may be 1000 characters long or contain a line
  // break.
  for (std::string bad : std::vector<std::string>{"", "..", "../x", "a/b", std::string(1000, 'k'), "a\nb"})
    EXPECT_FALSE(check_device_key(bad)) << bad.size();
  // Colons and hyphens are fine in a plain name, and both kinds of key contain such characters.
  EXPECT_TRUE(check_device_key("1-4:7"));
  EXPECT_TRUE(check_device_key("5D3C2B1A-0000-4E5F-9ABC-DEF012345678"));

  runtime::FakeClock clock;
  StallWatchdog w(clock, BLE_PULL_STALL_LIMIT);
  for (int i = 0; i < 10; ++i) {  // 100 s in all, never 30 s without a byte
    clock.advance(10s);
    w.progressed();
    EXPECT_FALSE(w.fired());
  }
  // The last byte came at 100 s, so at 129 s the watchdog is still quiet and at 130 s it fires:
  // reaching the limit exactly is enough.
  clock.advance(29s);
  EXPECT_FALSE(w.fired());
  clock.advance(1s);
  EXPECT_TRUE(w.fired());
}

TEST_F(AutoDaemon, UsbRecorderEndToEndThroughTheEventStream) {
  auto b = shell::bridge::Bridge::start(handle(), shell::bridge::Options{home / "config"});
  ASSERT_TRUE(b) << b.error();
  bridge = std::move(*b);
  EventStream events(*bridge);
  // The stream must be open before the daemon starts, or the first events could be sent with
  // nobody listening.
  ASSERT_TRUE(events.wait_for(": ready"));

  start_recorder_daemon(*ctx);
  // Plugging in only after the watcher runs makes this a hot-plug arrival. A recorder already on
  // the bus would be picked up by the launch check instead.
  ASSERT_TRUE(eventually([&] { return sink.contains("k7 hotplug: watcher task started"); }));
  auto rec = std::make_shared<k7sim::Recorder>();
  rec->set_serial("K7E2E01");
  rec->add_recording({"OLD.WAV", k7sim::make_wav(1500)});
  auto dev = plug(rec, "K7E2E01");
  ASSERT_TRUE(eventually([&] { return has_session("K7E2E01") && state_is("K7E2E01", K7DeviceState::idle, "usb"); }));
  EXPECT_TRUE(sink.contains("k7 hotplug: Tovrin Connected"));
  // The first file-count check publishes the recorder's listing.
  ASSERT_TRUE(eventually([&] { auto e = entry("K7E2E01"); return e && e->files.size() == 1; }));

  record(rec, "K7E2E01", "MEET1.WAV", k7sim::make_wav(30000, 3));
  ASSERT_TRUE(eventually([&] { return synced("K7E2E01", "MEET1.WAV"); }));
  // One meeting folder with the raw file and its audio link, on the processing queue.
  auto made = folders(meetings());
  // A single folder proves two things: OLD.WAV, which was on the recorder beforehand, was listed
  // but not pulled, and the staged recording took over its placeholder's folder instead of adding
  // a second one.
  ASSERT_EQ(made.size(), 1u);
  EXPECT_TRUE(fsys::exists(made[0] / "MEET1.WAV"));
  EXPECT_TRUE(fsys::exists(made[0] / "audio.wav"));
  EXPECT_EQ(queue(), std::vector<std::string>{made[0].filename().string()});
  EXPECT_TRUE(saw_status("K7E2E01", "recording", "usb"));
  EXPECT_TRUE(saw_status("K7E2E01", "transferring", "usb"));
  // Checked without waiting, so the in-flight marker has to be cleared before sync-complete is
  // announced.
  EXPECT_FALSE(entry("K7E2E01")->in_flight);
  // The stale placeholder never stays: the meta.md is the staged one.
  EXPECT_NE(fs::read_file(made[0] / "meta.md").value_or("").find("pending_pipeline"), std::string::npos);

  for (const char* name : {"event: k7://status-changed", "event: k7://files-changed", "event: k7://file-progress",
                           "event: k7://sync-complete"})
    EXPECT_TRUE(events.wait_for(name)) << name;

  // Unplugged: the session ends and the recorder goes offline.
  bus.remove(dev);
  ASSERT_TRUE(eventually([&] { return state_is("K7E2E01", K7DeviceState::offline, std::nullopt); }));
  EXPECT_TRUE(eventually([&] { return !has_session("K7E2E01") && sink.contains("k7 usb-supervisor: session ended"); }));
  EXPECT_TRUE(saw_status("K7E2E01", "offline", std::nullopt));
  EXPECT_TRUE(sink.contains("k7 hotplug: USB device removed (unknown serial) — triggering reconcile"));

  // Quitting stops every daemon thread.
  ctx->links->tasks->stop_and_join();
  // TearDown will call stop_and_join once more, so a second call with nothing left running has to
  // be harmless.
  EXPECT_EQ(ctx->links->tasks->running(), 0u);
}

TEST_F(AutoDaemon, UsbPullsThatComeShortOrFailMarkTheirPlaceholders) {
  start_recorder_daemon(*ctx);
  auto rec = std::make_shared<k7sim::Recorder>();
  rec->set_serial("K7SHORT");
  plug(rec, "K7SHORT");
  ASSERT_TRUE(eventually([&] { return has_session("K7SHORT"); }));
  // A recorder that ends the file early: never staged, the placeholder says why, the session ends.
  auto faults = rec->faults();
  // The recorder stops after 4000 bytes although the listing promises the whole file, which is how
  // a pull comes up short without any transport error.
  faults.file_bytes_limit = 4000;
  rec->set_faults(faults);
  record(rec, "K7SHORT", "TRUNC.WAV", k7sim::make_wav(20000));
  ASSERT_TRUE(eventually([&] { return !seen("k7://meeting-importing-failed").empty(); }));
  const auto failed = seen("k7://meeting-importing-failed")[0].payload;
  EXPECT_NE(failed.find("reason")->as_string().find("short read"), std::string::npos) << json::write(failed);
  // The event's meeting_id is also the folder name of the placeholder, which is how the failed
  // meeting is found on disk.
  const fsys::path placeholder = meetings() / failed.find("meeting_id")->as_string();
  EXPECT_FALSE(fsys::exists(placeholder / "TRUNC.WAV"));
  EXPECT_NE(fs::read_file(placeholder / "meta.md").value_or("").find("status: failed"), std::string::npos)
      << fs::read_file(placeholder / "meta.md").value_or("(none)");
  EXPECT_TRUE(queue().empty());
  // The transport is still named here because the session failed while the recorder stayed plugged
  // in. After an unplugging the offline event carries no transport.
  EXPECT_TRUE(eventually([&] { return saw_status("K7SHORT", "offline", "usb"); }));
  EXPECT_FALSE(synced("K7SHORT", "TRUNC.WAV"));
  // The limit is lifted before the next case, which would otherwise come up short again instead of
  // losing its connection.
  faults.file_bytes_limit.reset();
  rec->set_faults(faults);

  // A whisper whose pull fails is failed, never left importing.
  faults.disconnect_after_file_bytes = rec->file_bytes_served() + 100;
  // The disconnect threshold counts all file bytes served over the recorder's life, so it is set
  // relative to the current total. With 4000 bytes served so far, the link would break at 4100,
  // which is 100 bytes into the next file.
  rec->set_faults(faults);
  // The short pull ended the earlier session, and a recording is only noticed while some session
  // is polling, so the supervisor must be serving the recorder again first.
  ASSERT_TRUE(eventually([&] { return has_session("K7SHORT"); }));
  record(rec, "K7SHORT", "memo-wip-1.WAV", k7sim::make_wav(20000, 5));
  ASSERT_TRUE(eventually([&] { return !seen("w://failed").empty(); }));
  const std::string wid = seen("w://failed")[0].payload.find("whisper_id")->as_string();
  auto meta = storage::whispers::read_meta(home / "whispers" / wid);
  ASSERT_TRUE(meta) << meta.error();
  EXPECT_EQ(meta->status, storage::whispers::WhisperStatus::failed);
}

// Events are handed straight to the handler and no watcher is started, so their order is fixed and
// the test can inspect the claim set that the supervisors share.
TEST_F(AutoDaemon, HotplugStormStartsOneSupervisorPerSerial) {
  auto serials = std::make_shared<UsbSerialSet>();
  auto rec = std::make_shared<k7sim::Recorder>();
  rec->set_serial("K7STORM");
  std::shared_ptr<platform::usb::memory::Device> dev;
  for (int i = 0; i < 100; ++i) {
    dev = plug(rec, "K7STORM");
    handle_usb_hotplug_event(*ctx, UsbHotplugConnected{"K7STORM", k7::device::TovrinModel::K7}, serials);
    // The last round skips the removal, so after 100 arrivals and 99 departures the recorder is
    // still on the bus.
    if (i < 99) {
      bus.remove(dev);
      handle_usb_hotplug_event(*ctx, UsbHotplugDisconnected{}, serials);
    }
  }
  // Whatever the storm left running ends or holds the recorder; as the safety net would, one more
  // arrival serves it when nothing does.
  ASSERT_TRUE(eventually([&] { return has_session("K7STORM") || !usb_serial_claimed(*serials, "K7STORM"); }));
  // Getting here without a session means the claim has been released. That matters because an
  // arrival for a serial that is still claimed is ignored, so an earlier retry could be lost while
  // an old supervisor was winding down.
  if (!has_session("K7STORM"))
    handle_usb_hotplug_event(*ctx, UsbHotplugConnected{"K7STORM", k7::device::TovrinModel::K7}, serials);
  ASSERT_TRUE(eventually([&] { return state_is("K7STORM", K7DeviceState::idle, "usb") && has_session("K7STORM"); }));
  {
    // The mutex is held just for the count, since the supervisor's threads need it to go on
    // working.
    std::lock_guard l(ctx->usb->mutex);
    EXPECT_EQ(ctx->usb->sessions.size(), 1u);
  }
  // Two more arrivals while it is served start nothing.
  const auto spawned = [&] {
    std::size_t n = 0;
    // Adds one for each matching message, as the comparison yields 0 or 1.
    for (const auto& e : sink.events()) n += e.message == "k7 hotplug: spawning supervisor for new device";
    return n;
  };
  const std::size_t before = spawned();
  handle_usb_hotplug_event(*ctx, UsbHotplugConnected{"K7STORM", k7::device::TovrinModel::K7}, serials);
  handle_usb_hotplug_event(*ctx, UsbHotplugConnected{"K7STORM", k7::device::TovrinModel::K7}, serials);
  EXPECT_EQ(spawned(), before);
  // A Connected event for a recorder gone again, and a serial no path may carry, start nothing.
  handle_usb_hotplug_event(*ctx, UsbHotplugConnected{"GONE", k7::device::TovrinModel::K7}, serials);
  // Read without waiting, so the handler has to check the bus before it returns.
  EXPECT_TRUE(sink.contains("k7 hotplug: Connected event but device no longer on bus — ignoring"));
  for (std::string bad : std::vector<std::string>{"../x", std::string(1000, 's')}) {
    // The badly named recorder really is on the bus, so it is the name check that turns it away
    // and not the check for a device that has gone.
    auto r2 = std::make_shared<k7sim::Recorder>();
    plug(r2, bad);
    handle_usb_hotplug_event(*ctx, UsbHotplugConnected{bad, k7::device::TovrinModel::K7}, serials);
    // A refusal must leave nothing behind: a claim left in the set would block that serial for
    // good, and an entry would show a recorder nobody serves.
    EXPECT_FALSE(usb_serial_claimed(*serials, bad));
    EXPECT_FALSE(entry(bad));
  }
  EXPECT_TRUE(sink.contains("k7 usb-supervisor: refusing a device serial that is not a plain name"));
  // This is where the serial ../x would have led if it had been joined to a folder directly under
  // home.
  EXPECT_FALSE(fsys::exists(home / "x"));
}

TEST_F(AutoDaemon, PairedBleRecorderIsSyncedReconnectedAndYieldsToUsb) {
  onboarded();
  // A look-alike in range first: same advertised name, never paired. It is never connected.
  auto stranger = std::make_shared<k7sim::Recorder>();
  stranger->set_serial("K7OTHER");
  auto pb = k7sim::BleLink::make_peripheral(clock, stranger, "peri-B", std::string("Tovrin K7"));
  adapter->add(pb);
  auto rec = std::make_shared<k7sim::Recorder>();
  rec->set_serial("K7BLE01");
  auto pa = k7sim::BleLink::make_peripheral(clock, rec, "peri-A", std::string("Tovrin K7"));
  adapter->add(pa);

  start_recorder_daemon(*ctx);
  ASSERT_TRUE(eventually([&] { return sink.contains("k7 auto-connect: unbonded recorder left for the user to pair (k7_scan / k7_pair)"); }));
  // An unpaired recorder in range is only reported in the log. It gets no registry entry until the
  // user pairs it.
  EXPECT_FALSE(entry("peri-A"));
  // Paired by the user: its own BLE loop syncs the next recording.
  ASSERT_EQ(invoke("k7_pair", R"({"peripheralId":"peri-A"})").json, "null");
  // Asserted directly after the reply, so k7_pair must have registered the recorder as idle before
  // it answers.
  ASSERT_TRUE(state_is("peri-A", K7DeviceState::idle, "ble"));
  const auto wav = k7sim::make_wav(48000, 7);
  record(rec, "peri-A", "BLEMEET.WAV", wav);
  ASSERT_TRUE(eventually([&] { return synced("peri-A", "BLEMEET.WAV"); }));
  ASSERT_EQ(folders(meetings()).size(), 1u);
  // The BLE pull: one progress event per 2,034-byte chunk, the last one the whole file.
  std::vector<std::uint64_t> progress;
  for (const auto& e : seen("k7://file-progress"))
    if (e.payload.find("file_name")->as_string() == "BLEMEET.WAV") progress.push_back(e.payload.find("bytes_transferred")->as_uint());
  // The division rounds up so the last, partly filled chunk counts too: 2034 bytes give 4067 /
  // 2034 = 1 event, 2035 bytes give 4068 / 2034 = 2.
  ASSERT_EQ(progress.size(), (wav.size() + 2033) / 2034);
  // The events carry running totals and not chunk sizes, so the first equals one chunk and the
  // last equals the file.
  EXPECT_EQ(progress.front(), 2034u);
  EXPECT_EQ(progress.back(), wav.size());
  EXPECT_TRUE(sink.contains("k7 ble throughput"));

  // The link drops: the supervisor finds the bonded recorder again, confirms it and syncs it.
  pa->drop_link();
  // The first connection was made by k7_pair, so this message can only come from the supervisor
  // reconnecting by itself.
  ASSERT_TRUE(eventually([&] { return sink.contains("k7 auto-connect: BLE connected → idle"); }));
  ASSERT_TRUE(eventually([&] { return state_is("peri-A", K7DeviceState::idle, "ble"); }));
  EXPECT_EQ(keychain_get_last_peripheral_id(*ctx), std::optional<std::string>("peri-A"));
  // Over BLE the registry shows the peripheral id as the serial. The recorder's own K7BLE01 is
  // kept in the keychain for confirming the bond.
  EXPECT_EQ(entry("peri-A")->device_info->serial, "peri-A");
  record(rec, "peri-A", "BLEMEET2.WAV", k7sim::make_wav(12000, 8));
  ASSERT_TRUE(eventually([&] { return synced("peri-A", "BLEMEET2.WAV"); }));
  // Two folders for two recordings: the reconnect did not import BLEMEET.WAV a second time.
  EXPECT_EQ(folders(meetings()).size(), 2u);
  // Checked only now so that it covers the scans of the reconnect as well as the first ones.
  EXPECT_EQ(pb->connect_calls(), 0u);

  // A BLE-capable K7 on USB ends the BLE session: USB always wins.
  auto usb_rec = std::make_shared<k7sim::Recorder>();
  usb_rec->set_serial("K7USBWIN");
  plug(usb_rec, "K7USBWIN");
  // The yielding loop announces the BLE key itself, peri-A, as idle on usb, although the recorder
  // plugged in has a different serial.
  ASSERT_TRUE(eventually([&] { return saw_status("peri-A", "idle", "usb"); }));
  ASSERT_TRUE(eventually([&] {
    // The condition locks the session mutex anew on each try, so the loop can get in between to
    // drop the client.
    std::lock_guard l(ctx->ble->session->mutex);
    return !ctx->ble->session->client.has_value();
  }));
  ASSERT_TRUE(eventually([&] { return has_session("K7USBWIN"); }));
  EXPECT_TRUE(sink.contains("k7 auto-sync: USB device detected — yielding BLE session to USB"));
}

// Unpairing the recorder the supervisor connected parks the supervisor for an hour: no
// "offline" before the "not_paired", and no scan while parked.
TEST_F(AutoDaemon, UnpairingTheAutoConnectedRecorderParksTheSupervisor) {
  onboarded();
  auto rec = std::make_shared<k7sim::Recorder>();
  rec->set_serial("K7PARK");
  adapter->add(k7sim::BleLink::make_peripheral(clock, rec, "peri-K", std::string("Tovrin K7")));
  bond("peri-K", "K7PARK");
  keychain_set_last_peripheral_id(*ctx, "peri-K");
  start_recorder_daemon(*ctx);
  ASSERT_TRUE(eventually([&] { return sink.contains("k7 auto-connect: BLE connected → idle"); }));
  // Unpairing should meet a running loop. Done earlier, it could hit the moment between connecting
  // and syncing, which is a different case.
  ASSERT_TRUE(eventually([&] { return sink.contains("k7 auto-sync: task started"); }));
  unpair_parks("peri-K");
  // Losing the link through an unpairing must not be taken for a dropped link, which would lead to
  // a backoff, a reconnect and an offline event.
  EXPECT_FALSE(sink.contains("k7 auto-connect: BLE dropped, reconnecting after backoff"));
  EXPECT_FALSE(saw_status("peri-K", "offline", "ble"));
}

// The same park when the recorder was connected by k7_pair rather than by the supervisor: after
// the unpair the supervisor scans no more.
TEST_F(AutoDaemon, UnpairingARecorderPairedByTheUserParksTheSupervisor) {
  onboarded();
  auto rec = std::make_shared<k7sim::Recorder>();
  rec->set_serial("K7HAND");
  adapter->add(k7sim::BleLink::make_peripheral(clock, rec, "peri-H", std::string("Tovrin K7")));
  start_recorder_daemon(*ctx);
  ASSERT_TRUE(eventually([&] { return sink.contains("k7 auto-connect: unbonded recorder left for the user to pair"); }));
  auto paired = invoke("k7_pair", R"({"peripheralId":"peri-H"})");
  ASSERT_TRUE(paired.ok) << paired.json;
  // Pairing by hand starts the sync loop in the background, so the test waits until it runs before
  // unpairing.
  ASSERT_TRUE(eventually([&] { return sink.contains("k7 auto-sync: task started"); }));
  unpair_parks("peri-H");
}

TEST_F(AutoDaemon, AnImpostorWithABondedIdIsNotImported) {
  onboarded();
  auto rec = std::make_shared<k7sim::Recorder>();
  rec->set_serial("K7FAKE");
  rec->add_recording({"SECRET.WAV", k7sim::make_wav(1000)});
  auto p = k7sim::BleLink::make_peripheral(clock, rec, "peri-C", std::string("Tovrin K7"));
  adapter->add(p);
  // The bond expects K7REAL, but the recorder answering under peri-C reports K7FAKE. A matching
  // peripheral id alone does not get its files imported.
  bond("peri-C", "K7REAL");
  start_recorder_daemon(*ctx);
  ASSERT_TRUE(eventually([&] { return sink.contains("k7 auto-connect: BLE peer not confirmed as the bonded recorder"); }));
  EXPECT_FALSE(entry("peri-C"));
  // Even the listing stays private to the unconfirmed recorder: SECRET.WAV must not show up in any
  // event.
  EXPECT_TRUE(seen("k7://files-changed").empty());
}

TEST_F(AutoDaemon, ScanPairAndUnpairThroughTheDispatcher) {
  auto rec = std::make_shared<k7sim::Recorder>();
  rec->set_serial("K7PAIR1");
  adapter->add(k7sim::BleLink::make_peripheral(clock, rec, "peri-P", std::string("Tovrin K7")));
  adapter->add(k7sim::BleLink::make_peripheral(clock, std::make_shared<k7sim::Recorder>(), "peri-N", std::nullopt, true, std::nullopt));
  adapter->add(k7sim::BleLink::make_peripheral(clock, std::make_shared<k7sim::Recorder>(), "peri-S", std::string("Tovr"), true));
  adapter->add(k7sim::BleLink::make_peripheral(clock, std::make_shared<k7sim::Recorder>(), "peri-H", std::string("Headset"), true));
  adapter->add(k7sim::BleLink::make_peripheral(clock, std::make_shared<k7sim::Recorder>(), "peri-Q", std::nullopt, false));

  auto scan_reply = invoke("k7_scan", "{}");
  ASSERT_TRUE(scan_reply.ok) << scan_reply.json;
  // Only two of the five are offered. A nameless peripheral is listed when its flag is true
  // (peri-N) and dropped when it is false (peri-Q), while a name that does not fit, Tovr or
  // Headset, rules a peripheral out even with the flag true. An unknown name or signal strength is
  // sent as null, not left out.
  EXPECT_EQ(scan_reply.json,
            R"([{"peripheral_id":"peri-P","name":"Tovrin K7","rssi":-50},{"peripheral_id":"peri-N","name":null,"rssi":null}])");

  auto err = [&](const std::string& cmd, const std::string& args) {
    auto r = invoke(cmd, args);
    EXPECT_FALSE(r.ok) << cmd << " " << r.json;
    return json::parse(r.json)->as_string();
  };
  EXPECT_EQ(err("k7_pair", R"({"peripheralId":"peri-gone"})"), "io: K7 peripheral peri-gone not found in scan");
  // A failed pairing must give the flag back, or each later attempt would be answered with
  // already_pairing.
  EXPECT_FALSE(ctx->ble->pairing.load());
  EXPECT_EQ(err("k7_pair", R"({"peripheralId":"../x"})"), "io: invalid peripheral id: name contains '/': ../x");
  // Set by hand to stand for another pairing under way. The refused call does not own the flag and
  // leaves it alone, so the test clears it afterwards.
  ctx->ble->pairing = true;
  EXPECT_EQ(err("k7_pair", R"({"peripheralId":"peri-P"})"), "already_pairing");
  ctx->ble->pairing = false;

  auto paired = invoke("k7_pair", R"({"peripheralId":"peri-P"})");
  ASSERT_TRUE(paired.ok) << paired.json;
  EXPECT_EQ(paired.json, "null");
  EXPECT_FALSE(ctx->ble->pairing.load());
  auto e = entry("peri-P");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->state, K7DeviceState::idle);
  EXPECT_EQ(e->transport_kind, std::optional<std::string>("ble"));
  EXPECT_EQ(e->model, "Tovrin K7");
  EXPECT_EQ(e->device_info->serial, "peri-P");
  EXPECT_TRUE(keychain_has_bond(*ctx, "peri-P"));
  EXPECT_EQ(keychain_get_bonded_serial(*ctx, "peri-P"), std::optional<std::string>("K7PAIR1"));
  EXPECT_TRUE(saw_status("peri-P", "idle", "ble"));
  ASSERT_TRUE(eventually([&] { return sink.contains("k7 auto-sync: task started"); }));
  // Pairing the held recorder again answers at once; another one is told what holds the link.
  const auto events_before = seen("k7://status-changed").size();
  EXPECT_EQ(invoke("k7_pair", R"({"peripheralId":"peri-P"})").json, "null");
  // Pairing the recorder that already holds the link is answered without a new connection state,
  // so no status event may be added.
  EXPECT_EQ(seen("k7://status-changed").size(), events_before);
  EXPECT_EQ(err("k7_pair", R"({"peripheralId":"peri-N"})"),
            "already connected to another recorder over Bluetooth (peri-P); unpair it before pairing peri-N");

  // Unpairing a key that is not a plain name does nothing; an unknown one writes no cache file.
  EXPECT_EQ(err("k7_unpair", R"({"serial":"../x"})"), "invalid serial: name contains '/': ../x");
  EXPECT_EQ(invoke("k7_unpair", R"({"serial":"NEVER-SEEN"})").json, "null");
  // An unknown key still gets its not_paired event, but no empty cache file is created for a
  // recorder that never had one.
  EXPECT_FALSE(fsys::exists(*k7::files_cache::cache_path("NEVER-SEEN")));
  EXPECT_TRUE(saw_status("NEVER-SEEN", "not_paired", std::nullopt));

  // Stored here so that the unpairing below certainly has a remembered id to clear.
  keychain_set_last_peripheral_id(*ctx, "peri-P");
  EXPECT_EQ(invoke("k7_unpair", R"({"serial":"peri-P"})").json, "null");
  EXPECT_FALSE(entry("peri-P"));
  EXPECT_FALSE(keychain_has_bond(*ctx, "peri-P"));
  EXPECT_FALSE(keychain_get_bonded_serial(*ctx, "peri-P"));
  EXPECT_FALSE(keychain_get_last_peripheral_id(*ctx));
  // For a recorder that was known, the cached listing is overwritten with an empty one and not
  // deleted.
  EXPECT_EQ(fs::read_file(*k7::files_cache::cache_path("peri-P")).value_or(""), "[]");
  // The loop ends on its own thread some time after k7_unpair has answered, so its exit is awaited
  // before the session is inspected.
  ASSERT_TRUE(eventually([&] { return sink.contains("k7 auto-sync: task exited"); }));
  // Held to the end of the test body. TearDown locks the same mutex, but only after this guard is
  // gone.
  std::lock_guard l(ctx->ble->session->mutex);
  EXPECT_FALSE(ctx->ble->session->client.has_value());
}

// Runs the BLE loop directly on its own thread with no supervisor behind it, so nothing reconnects
// after the link is lost and the loop's own ending can be observed.
TEST_F(AutoDaemon, BleLoopPullsStrandedRecordingsAndFailsPlaceholdersOnLinkLoss) {
  auto rec = std::make_shared<k7sim::Recorder>();
  rec->set_serial("K7STR");
  rec->add_recording({"STRANDED.WAV", k7sim::make_wav(4000)});
  auto p = k7sim::BleLink::make_peripheral(clock, rec, "peri-S", std::string("Tovrin K7"));
  auto connect = [&] {
    auto client = k7::transport::connect_peripheral(p, clock);
    ASSERT_TRUE(client) << client.error().display();
    std::lock_guard l(ctx->ble->session->mutex);
    ctx->ble->session->client.emplace(std::move(*client));
    // The session records which recorder it belongs to. The key must be the one the loop is
    // started with.
    ctx->ble->session->device_key = "peri-S";
  };
  connect();
  {
    std::lock_guard l(ctx->registry->mutex);
    auto e = DeviceEntry::make("peri-S", "Tovrin K7");
    // The registry is left as a lost link would leave it: still recording, with the name as marker
    // and a row for it. The recorder itself reports no recording, so decide_pull sees nothing
    // before, nothing now and the marker, and returns STRANDED.WAV as stranded.
    e.state = K7DeviceState::recording;
    e.transport_kind = "ble";
    e.in_flight = "STRANDED.WAV";  // recorded while the link was down
    e.files.push_back(in_flight_row("STRANDED.WAV"));
    ctx->registry->devices["peri-S"] = e;
  }
  std::stop_source stop;
  std::thread loop([&] { run_auto_sync_loop(*ctx, "peri-S", stop.get_token()); });
  ASSERT_TRUE(eventually([&] { return synced("peri-S", "STRANDED.WAV"); }));
  EXPECT_TRUE(sink.contains("k7 auto-sync: device idle with a recording still on record — clearing the stale in-flight row"));
  EXPECT_TRUE(sink.contains("k7 auto-sync: pulling a recording stranded by a reconnect"));
  EXPECT_FALSE(entry("peri-S")->in_flight);

  // The link drops mid-pull: the placeholder is failed and the loop ends, offline.
  auto faults = rec->faults();
  // Counted from the bytes already served for STRANDED.WAV, so the link breaks 3000 bytes into
  // LOST.WAV, after the placeholder was made.
  faults.disconnect_after_file_bytes = rec->file_bytes_served() + 3000;
  rec->set_faults(faults);
  record(rec, "peri-S", "LOST.WAV", k7sim::make_wav(40000, 9));
  // No stop is ever requested, so this join returns only because the loop ends itself when the
  // link is lost.
  loop.join();
  const auto failed = seen("k7://meeting-importing-failed");
  // Exactly one failure, which also shows that the stranded recording pulled earlier was not
  // reported as failed.
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].payload.find("reason")->as_string(), "BLE connection lost during pull");
  EXPECT_TRUE(saw_status("peri-S", "offline", std::nullopt));
  EXPECT_TRUE(sink.contains("k7 auto-sync: BLE lost during pull"));
  const auto id = failed[0].payload.find("meeting_id")->as_string();
  EXPECT_NE(fs::read_file(meetings() / id / "meta.md").value_or("").find("status: failed"), std::string::npos);
}

TEST(UsbHotplugWatch, LibusbWatchRegistersOrSaysWhyNot) {
  // Uses the real libusb backend, so the result depends on the machine. Either outcome passes as
  // long as the log says which one it was: hot-plug registered, or detection by polling only.
  logging::CaptureSink sink;
  runtime::WorkerPool pool{1, "k7-hp", 2};
  auto created = shell::App::create(shell::AppOptions{{}, &pool, {}});
  ASSERT_TRUE(created);
  auto links = std::make_shared<K7DaemonLinks>();
  links->usb = &platform::usb::libusb_backend();
  Context ctx{(*created)->handle(), std::make_shared<K7DaemonState>(), std::make_shared<K7BleState>(),
              std::make_shared<K7UsbState>(), links};
  auto channel = std::make_shared<HotplugChannel>();
  spawn_usb_hotplug_watcher(ctx, channel);
  // Nothing here runs on a fake clock, so the wait is bounded by real time.
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (!sink.contains("k7 hotplug: watcher task started (IOKit registered)") &&
         !sink.contains("recorder detection falls back to polling only") && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(sink.contains("k7 hotplug: watcher task started (IOKit registered)") ||
              sink.contains("recorder detection falls back to polling only"));
  links->tasks->stop_and_join();  // the watch is dropped with its thread
  EXPECT_EQ(links->tasks->running(), 0u);
}

// A keychain that refuses every request, as a locked or absent one does.
class RefusingKeychain : public platform::keychain::Backend {
 public:
  // A refusal is an error and not an empty optional, which would mean that the keychain answered
  // and has no such item.
  std::expected<std::optional<std::string>, std::string> get(std::string_view, std::string_view) override {
    return std::unexpected(std::string("the keychain is locked"));
  }
  std::expected<void, std::string> set(std::string_view, std::string_view, std::string_view) override {
    return std::unexpected(std::string("the keychain is locked"));
  }
  std::expected<bool, std::string> remove(std::string_view, std::string_view) override {
    return std::unexpected(std::string("the keychain is locked"));
  }
};

TEST_F(AutoDaemon, NoBluetoothOrNoKeychainAreSaidPlainly) {
  // The system central with no system bus: scan and pair say why, and change nothing.
  const char* old = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  // Copied into a string before setenv runs, because the pointer from getenv may no longer be
  // valid once the variable is changed.
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/quorvane-test/system_bus_socket", 1);
  ctx->links->ble = &platform::ble::system_manager();
  auto scanned = invoke("k7_scan", "{}");
  EXPECT_FALSE(scanned.ok);
  // Searching backwards from position 0 tests for a prefix. The rest of the message comes from the
  // system and may differ between machines.
  EXPECT_EQ(json::parse(scanned.json)->as_string().rfind("ble_unavailable: adapters: no D-Bus system bus (", 0), 0u)
      << scanned.json;
  auto paired = invoke("k7_pair", R"({"peripheralId":"peri-X"})");
  EXPECT_FALSE(paired.ok);
  EXPECT_EQ(json::parse(paired.json)->as_string().rfind("ble_unavailable: adapters: ", 0), 0u) << paired.json;
  EXPECT_FALSE(ctx->ble->pairing.load());
  // The environment belongs to the whole process, so later tests would inherit the dead bus
  // address. A variable that was unset before is unset again and not left empty.
  if (saved) ::setenv("DBUS_SYSTEM_BUS_ADDRESS", saved->c_str(), 1);
  else ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");

  // A keychain that refuses: the pairing still succeeds, says so, and nothing is auto-imported
  // from a recorder whose bond could not be kept.
  ctx->links->ble = &ble;
  RefusingKeychain locked;
  ctx->links->keychain = &locked;
  auto rec = std::make_shared<k7sim::Recorder>();
  adapter->add(k7sim::BleLink::make_peripheral(clock, rec, "peri-L", std::string("Tovrin K7")));
  EXPECT_EQ(invoke("k7_pair", R"({"peripheralId":"peri-L"})").json, "null");
  EXPECT_TRUE(sink.contains("bond persist failed (non-fatal): Keychain bond write failed: the keychain is locked"));
  // Without a stored bond the recorder counts as unpaired to the supervisor, so this pairing lasts
  // only as long as the present connection.
  EXPECT_FALSE(keychain_has_bond(*ctx, "peri-L"));
  EXPECT_FALSE(keychain_get_last_peripheral_id(*ctx));
  EXPECT_EQ(invoke("k7_unpair", R"({"serial":"peri-L"})").json, "null");
  // The refusing keychain is a local of this test, while the daemon threads are joined only in
  // TearDown. The links must stop pointing at it before it goes out of scope.
  ctx->links->keychain = keychain.get();
}

// The bond items in the real Secret Service: a private session bus with gnome-keyring.
TEST_F(AutoDaemon, BondItemsLiveInTheSecretService) {
  platform::testing::Keyring keyring(home / "keyring");
  ASSERT_TRUE(keyring.ok()) << keyring.error();
  // Kept so that secret-tool below can be pointed at the same private bus as the code under test.
  const std::string address = keyring.address();

  ctx->links->keychain = platform::keychain::secret_service().get();
  EXPECT_FALSE(keychain_has_bond(*ctx, "peri-K"));
  ASSERT_TRUE(keychain_set_bond(*ctx, "peri-K", "bonded"));
  ASSERT_TRUE(keychain_set_bonded_serial(*ctx, "peri-K", "K7SERIAL9"));
  keychain_set_last_peripheral_id(*ctx, "peri-K\n\n");  // as a tool that ends its value with line feeds
  EXPECT_TRUE(keychain_has_bond(*ctx, "peri-K"));
  EXPECT_EQ(keychain_get_bonded_serial(*ctx, "peri-K"), std::optional<std::string>("K7SERIAL9"));
  // Line feeds at the end are stripped when the value is read, so an id saved by such a tool still
  // equals the peripheral's id.
  EXPECT_EQ(keychain_get_last_peripheral_id(*ctx), std::optional<std::string>("peri-K"));
  // Stripping leaves nothing of this value, and an empty id has to read as no id at all.
  keychain_set_last_peripheral_id(*ctx, "\n");
  EXPECT_FALSE(keychain_get_last_peripheral_id(*ctx));
  // What another tool sees: the marker under the service and the peripheral's id.
  auto look = proc::run("secret-tool", {"lookup", "service", "quorvane-k7-bond", "account", "peri-K"},
                        proc::Options{.env = {{"DBUS_SESSION_BUS_ADDRESS", address}}, .timeout = 20s});
  ASSERT_TRUE(look && look->ok());
  // Must match to the byte: the marker is stored as given, without a line feed added.
  EXPECT_EQ(look->out, "bonded");
  keychain_delete_bond(*ctx, "peri-K");
  keychain_delete_bonded_serial(*ctx, "peri-K");
  keychain_delete_last_peripheral_id(*ctx);
  EXPECT_FALSE(keychain_has_bond(*ctx, "peri-K"));
  EXPECT_FALSE(keychain_get_bonded_serial(*ctx, "peri-K"));
  // The private keyring ends with this test, so the links go back to the in-memory backend that
  // lasts until TearDown.
  ctx->links->keychain = keychain.get();
}

TEST_F(AutoDaemon, WithoutHotplugTheSafetyNetFindsRecorders) {
  auto at_launch = std::make_shared<k7sim::Recorder>();
  at_launch->set_serial("K7LAUNCH");
  plug(at_launch, "K7LAUNCH", "Tovrin K7 mini");
  auto channel = std::make_shared<HotplugChannel>();
  // A closed channel brings no hot-plug events, so whatever is found from here on comes from the
  // launch check or the periodic safety net.
  channel->close();  // the watcher never started
  auto serials = std::make_shared<UsbSerialSet>();
  // The channel and the claim set are captured as shared pointers, so the loop's thread keeps them
  // alive even after the test body has returned. It ends when TearDown stops the tasks.
  ctx->links->tasks->spawn([this, channel, serials](std::stop_token) { run_auto_connect_loop(*ctx, channel, serials); });
  ASSERT_TRUE(eventually([&] { return has_session("K7LAUNCH"); }));
  EXPECT_TRUE(sink.contains("k7 auto-connect: USB Tovrin(s) at launch"));
  auto later = std::make_shared<k7sim::Recorder>();
  later->set_serial("K7LATER");
  plug(later, "K7LATER");
  // This recorder arrived after the launch check and without an event, so only the safety net can
  // have opened its session.
  ASSERT_TRUE(eventually([&] { return has_session("K7LATER"); }));
  EXPECT_TRUE(sink.contains("k7 safety-net: spawning supervisor for un-opened device"));
  // Onboarding not done: no scan, ever.
  EXPECT_FALSE(sink.contains("k7 auto-connect: no USB — scanning for Tovrin peripherals"));
}

}  // namespace
