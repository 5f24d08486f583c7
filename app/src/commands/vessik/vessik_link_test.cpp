// The Vessik link against the simulated Q9 behind the in-memory BLE central: the connect rules,
// the commands through the dispatcher, the device event listener and file download with faults.
#include "commands/vessik/vessik_link.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>

#include "fs/test_files.h"
#include "ipc/command_table.h"
#include "json/reader.h"
#include "json/writer.h"
#include "q9lib/names.h"
#include "q9sim/device.h"
#include "runtime/pool.h"
#include "shell/app.h"
#include "testing/shell/test_app.h"

namespace {

using namespace std::chrono_literals;
namespace ble = platform::ble;
using commands::vessik::VessikState;

// Byte i is i * 7 + 3 modulo 256: 3, 10, 17 and so on. As 7 is odd, no value repeats within 256
// bytes, so in the short files used here a lost or misplaced chunk changes the content.
std::vector<std::uint8_t> pattern(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return v;
}

using fs::testing::slurp;

// Sets an environment variable for one scope. The destructor removes it rather than restoring an
// earlier value, which fits because SetUp has already cleared the variables used here. Only the
// pointer to the name is kept, so pass a literal.
struct Env {
  const char* name;
  explicit Env(const char* n, const char* v) : name(n) { ::setenv(n, v, 1); }
  ~Env() { ::unsetenv(name); }
};

// One app with the real command table, a VessikState over an in-memory central, and Q9s.
class VessikLink : public ::testing::Test {
 protected:
  // Clears the two device variables first, so settings on the developer's machine cannot steer
  // which Q9 is chosen.
  void SetUp() override {
    ::unsetenv("Q9_DEVICE_ID");
    ::unsetenv("Q9_DEVICE_NAME");
    auto created = shell::App::create([&] {
      shell::AppOptions o;
      o.commands = ipc::command_table();
      o.async_pool = &pool;
      return o;
    }());
    ASSERT_TRUE(created.has_value()) << created.error();
    app = std::move(*created);
    // The in-memory central and the fake clock go in before the state is handed to the app, so no
    // command can run against the real ones.
    state->central = &central;
    state->clock = &clock;
    app->handle().manage(state);
    central.add(adapter);
    // Both listeners write to one list, so a test can check the order of events as well as their
    // content.
    app->handle().listen("vessik://sim-pending", [this](const shell::Event& e) { record(e); });
    app->handle().listen("vessik://download-progress", [this](const shell::Event& e) { record(e); });
  }
  // The order matters: disconnecting aborts the listener task, then the app goes, and the pool
  // that the app was given is shut down last.
  void TearDown() override {
    commands::vessik::vessik_disconnect(*state);
    app.reset();
    pool.shutdown();
  }
  // The mutex is needed because the event listener emits from a pool thread while the test reads
  // the list.
  void record(const shell::Event& e) {
    std::lock_guard lk(mu);
    events.push_back(e.name + " " + e.payload);
  }
  // Returns a copy, so the caller can compare it without holding the lock.
  std::vector<std::string> seen() {
    std::lock_guard lk(mu);
    return events;
  }
  // A Q9 the central lists, answering through `device`.
  std::shared_ptr<q9sim::Device> add_q9(std::string id, std::optional<std::string> name, std::optional<std::int16_t> rssi = -48) {
    // The peripheral is also kept in peripherals in the order of adding, which is how tests reach
    // it as peripherals[0] or [1]; the returned device is the side that answers commands.
    auto device = std::make_shared<q9sim::Device>();
    auto p = q9sim::Device::make_peripheral(clock, device, std::move(id), std::move(name), rssi);
    peripherals.push_back(p);
    adapter->add(p);
    return device;
  }
  // Goes through the command table like a front-end call, so argument names and JSON replies are
  // tested too.
  shell::Reply call(const std::string& name, const std::string& payload = "{}") {
    return shell::invoke(app->handle(), name, payload);
  }
  // Expects a failed reply and gives its message without JSON quoting; a reply that is not a JSON
  // string comes back raw.
  static std::string error_of(const shell::Reply& r) {
    EXPECT_FALSE(r.ok) << r.json;
    auto v = json::parse(r.json);
    return v && v->is_string() ? v->as_string() : r.json;
  }
  // Polls for about 2 seconds of real time, 400 times 5 ms, with one last try at the end. Meant
  // for effects that arrive from another thread.
  template <class F>
  static bool eventually(F f) {
    for (int i = 0; i < 400; ++i) {
      if (f()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return f();
  }

  // Declared before the ticker, which is built from it; members are built in order of declaration
  // and destroyed in reverse.
  runtime::FakeClock clock;
  q9sim::Ticker ticker{clock};
  ble::memory::Manager central;
  std::shared_ptr<ble::memory::Adapter> adapter = std::make_shared<ble::memory::Adapter>();
  std::vector<std::shared_ptr<ble::memory::Peripheral>> peripherals;
  std::shared_ptr<VessikState> state = std::make_shared<VessikState>();
  runtime::WorkerPool pool{2, "vessik-test", 8};
  std::unique_ptr<shell::App> app;
  std::mutex mu;
  std::vector<std::string> events;
  shell::TempDir dir;
};

// Covers the name test in both letter cases, with and without a suffix, and a missing signal
// strength, which must appear as null. The speaker and the nameless device must not be listed.
TEST_F(VessikLink, ScanListsOnlyQ9sWithTheirRows) {
  add_q9("id-7", "Q9DEMO-7");
  add_q9("id-plain", "q9demo", std::nullopt);
  add_q9("id-speaker", "Speaker");
  add_q9("id-unnamed", std::nullopt);
  auto r = call("vessik_scan_devices");
  ASSERT_TRUE(r.ok) << r.json;
  EXPECT_EQ(r.json, R"([{"device_id":"id-7","name":"Q9DEMO-7","rssi":-48,"connected":false},)"
                    R"({"device_id":"id-plain","name":"q9demo","rssi":null,"connected":false}])");
  // Each scan step puts its own prefix on the error. The first fault is cleared before the next is
  // set, so each message can have one cause only.
  adapter->set_peripherals_error("bus reset");
  EXPECT_EQ(error_of(call("vessik_scan_devices")), "peripherals: bus reset");
  adapter->set_peripherals_error(std::nullopt);
  adapter->set_start_scan_error("busy");
  EXPECT_EQ(error_of(call("vessik_scan_devices")), "scan: busy");
}

// Three different situations with three messages: an adapter that hears no Q9, a central that
// cannot list adapters, and one that has none.
TEST_F(VessikLink, NoCentralMeansBluetoothUnavailable) {
  EXPECT_EQ(error_of(call("vessik_connect")), "q9demo BLE peripheral not found");
  state->central = &ble::system_manager();  // this build's real central: no BLE stack
  EXPECT_TRUE(error_of(call("vessik_scan_devices")).starts_with("Bluetooth adapters: "));
  EXPECT_TRUE(error_of(call("vessik_connect")).starts_with("Bluetooth adapters: "));
  // This local is gone before TearDown runs. That works because vessik_disconnect uses the client
  // slot and never reads the central.
  ble::memory::Manager empty;
  state->central = &empty;
  EXPECT_EQ(error_of(call("vessik_connect")), "Bluetooth adapter unavailable");
}

// Checks how the two environment variables narrow the choice and what is picked without them.
TEST_F(VessikLink, ConnectSelectionRules) {
  add_q9("id-123", "q9demo-123");
  add_q9("id-unnamed", std::nullopt);
  add_q9("id-12", "Q9DEMO-12");
  {
    // The text "-12" also occurs inside "q9demo-123", which is listed first. Getting id-12 shows
    // that a match anywhere in the name is not enough.
    Env name("Q9_DEVICE_NAME", "-12");
    ASSERT_TRUE(commands::vessik::vessik_connect(*state, app->handle(), std::nullopt));
    // The guard returned by lock() is a temporary and ends with this statement. Keeping it in a
    // variable would block the next command that needs the slot.
    EXPECT_EQ(state->client.lock()->client->peripheral()->id(), "id-12");
  }
  {
    Env id("Q9_DEVICE_ID", "id-123");
    // Both devices are in range, but the variable asks for one id and the call for the other, so
    // nothing fits both.
    EXPECT_EQ(commands::vessik::vessik_connect(*state, app->handle(), "id-12").error(), "q9demo id-12 not found");
    EXPECT_FALSE(state->client.lock()->client);  // a failed connect leaves nothing connected
    EXPECT_EQ(error_of(call("vessik_set_state", R"({"state":{"mode":"idle"}})")),
              "vessik_set_state: not connected — call vessik_connect first");
  }
  // The first listed q9demo, without filters.
  state->client.lock()->chosen_device_id.reset();
  // Neither the call nor the environment names a device now, so the order of listing decides.
  ASSERT_TRUE(commands::vessik::vessik_connect(*state, app->handle(), std::nullopt));
  EXPECT_EQ(state->client.lock()->client->peripheral()->id(), "id-123");
}

// The pin must hold when the reconnect works and also when it fails.
TEST_F(VessikLink, ConnectRemembersTheChosenDevice) {
  add_q9("id-a", "q9demo-a");
  add_q9("id-b", "q9demo-b");
  ASSERT_TRUE(call("vessik_connect", R"({"deviceId":"id-b"})").ok);
  // A reconnect without an id goes back to id-b, never silently to id-a listed first.
  ASSERT_TRUE(call("vessik_connect").ok);
  EXPECT_EQ(state->client.lock()->client->peripheral()->id(), "id-b");
  // A count of zero shows more than the final id does: the other Q9 was not even tried.
  EXPECT_EQ(peripherals[0]->connect_calls(), 0u);
  peripherals[1]->set_behaviour({.connect_error = "gone"});
  // The pinned device is listed but refuses. The error is reported and there is no fallback to the
  // other Q9, as the unchanged count below confirms.
  EXPECT_EQ(error_of(call("vessik_connect")), "connect: gone");
  EXPECT_EQ(peripherals[0]->connect_calls(), 0u);
}

// Follows one pin through its life: not set by a failed connect, set by a good one, kept through a
// later failure and cleared by a disconnect.
TEST_F(VessikLink, OnlyAWorkingConnectPinsItsDeviceAndDisconnectLetsGo) {
  add_q9("id-a", "q9demo-a");
  add_q9("id-b", "q9demo-b");
  // An id that is not in range pins nothing: the next connect finds the Q9 that is.
  EXPECT_EQ(error_of(call("vessik_connect", R"({"deviceId":"id-9"})")), "q9demo id-9 not found");
  ASSERT_TRUE(call("vessik_connect").ok);
  // Without a pin the first listed device is taken. That connect names no id, so it does not pin
  // id-a either.
  EXPECT_EQ(state->client.lock()->client->peripheral()->id(), "id-a");
  // A failing connect to a named device keeps the earlier pin, not its own id.
  ASSERT_TRUE(call("vessik_connect", R"({"deviceId":"id-b"})").ok);
  EXPECT_EQ(error_of(call("vessik_connect", R"({"deviceId":"id-9"})")), "q9demo id-9 not found");
  ASSERT_TRUE(call("vessik_connect").ok);
  EXPECT_EQ(state->client.lock()->client->peripheral()->id(), "id-b");
  // Disconnecting forgets the pin.
  ASSERT_TRUE(call("vessik_disconnect").ok);
  // Read straight from the state, since the connect that follows shows the effect but not the
  // cause.
  EXPECT_FALSE(state->client.lock()->chosen_device_id);
  ASSERT_TRUE(call("vessik_connect").ok);
  EXPECT_EQ(state->client.lock()->client->peripheral()->id(), "id-a");
}

TEST_F(VessikLink, ConnectStepFailures) {
  add_q9("id-1", "Q9DEMO-1");
  // One fault for each step of a connect, with the message expected from it. The hanging cases end
  // by the connect limits on the fixture's clock.
  const struct {
    ble::memory::Behaviour b;
    std::string error;
  } cases[] = {
      {{.connect_hangs = true}, "connect: timed out (try power-cycling the q9)"},
      {{.discover_error = "gatt"}, "services: gatt"},
      {{.discover_hangs = true}, "services: timed out (try power-cycling the q9)"},
      {{.properties_error = "radio"}, "properties: radio"},
      {{.notifications_error = "cccd"}, "notifications: cccd"},
      {{.subscribe_hangs = true}, "subscribe: timed out"},
  };
  for (const auto& c : cases) {
    // Replaces the whole behaviour, so the fault of the previous case does not carry over.
    peripherals[0]->set_behaviour(c.b);
    EXPECT_EQ(error_of(call("vessik_connect")), c.error);
    // Whatever step failed, no half-open client may remain in the slot.
    EXPECT_FALSE(state->client.lock()->client);
  }
  // A peripheral heard only at RSSI 127 counts only while it is connected to us; then it is
  // disconnected and connected again.
  peripherals[0]->set_behaviour({});
  // The fault is cleared and a second Q9 joins as peripherals[1], known only by the special signal
  // value 127.
  auto stale = add_q9("id-127", "q9demo-127", 127);
  state->client.lock()->chosen_device_id = "id-127";
  EXPECT_EQ(error_of(call("vessik_connect")), "q9demo id-127 not found");
  // Connected directly on the peripheral, not through the command, so the system counts it as ours
  // while the slot is still empty. This is the first of the two connect calls counted below.
  ASSERT_TRUE(peripherals[1]->connect({}));
  ASSERT_TRUE(call("vessik_connect").ok);
  EXPECT_EQ(peripherals[1]->disconnect_calls(), 1u);
  EXPECT_EQ(peripherals[1]->connect_calls(), 2u);
}

// The service and both UUIDs are there, but RX offers only write without response. Connect still
// reports RX as not found, so the properties of a characteristic count as well as its UUID.
TEST_F(VessikLink, MissingUartCharacteristics) {
  const auto svc = *ble::Uuid::parse(q9lib::kUartService);
  auto only_tx = std::make_shared<ble::memory::Peripheral>(
      clock, "id-x", ble::Properties{"q9demo-x", -40, {}},
      std::vector<ble::Service>{{svc, true, {{*ble::Uuid::parse(q9lib::kUartRx), svc, ble::props::WRITE_WITHOUT_RESPONSE, {}},
                                             {*ble::Uuid::parse(q9lib::kUartTx), svc, ble::props::NOTIFY, {}}}}});
  adapter->add(only_tx);
  EXPECT_EQ(error_of(call("vessik_connect")), "Q9 RX characteristic not found");
}

// One long conversation with a single device; later steps rely on the connection and the recording
// set up by earlier ones.
TEST_F(VessikLink, StateDebugFireListenerAndSimCheck) {
  auto q9 = add_q9("id-1", "Q9DEMO-1");
  q9->put_file("rec-0042.opus", pattern(10));
  EXPECT_EQ(error_of(call("vessik_debug_fire")), "vessik_debug_fire: not connected");
  EXPECT_EQ(error_of(call("vessik_sim_check")), "vessik_sim_check: not connected");
  ASSERT_TRUE(call("vessik_connect", R"({"deviceId":"id-1"})").ok);

  // Sanitised before the lock; sent in the caller's key order with "cmd" last.
  EXPECT_EQ(error_of(call("vessik_set_state", R"({"state":{"mode":"party"}})")),
            R"(vessik_state.mode "party" not in ["idle", "room", "skimlet", "ear", "standby", "geomi", "sync"])");
  // Shows the cleaning at work: 140.4 is brought down to 100, and the unknown key "x" is passed on
  // unchanged.
  auto r = call("vessik_set_state", R"({"state":{"sync_pct":140.4,"mode":"sync","x":1}})");
  ASSERT_TRUE(r.ok) << r.json;
  EXPECT_EQ(q9->received().back(), "{\"sync_pct\":100,\"mode\":\"sync\",\"x\":1,\"cmd\":\"vessik_state\"}\n");
  q9->set_faults({.refuse_state = true});
  // A refused state leaves the client in place: the sim check below works without another connect.
  EXPECT_EQ(error_of(call("vessik_set_state", R"({"state":{}})")), "vessik_state failed: busy");
  q9->set_faults({});

  // The recording is already stored, yet nothing is pending until the fire command announces it.
  EXPECT_EQ(call("vessik_sim_check").json, "null");
  r = call("vessik_debug_fire");
  ASSERT_TRUE(r.ok) << r.json;
  EXPECT_EQ(r.json, "\"rec-0042.opus\"");
  // The event passes through the listener task, so it may arrive after the command's own reply.
  EXPECT_TRUE(eventually([&] { return !seen().empty(); }));
  EXPECT_EQ(seen(), std::vector<std::string>{R"(vessik://sim-pending {"file":"rec-0042.opus"})"});
  EXPECT_EQ(call("vessik_sim_check").json, "\"rec-0042.opus\"");
  // An event without a file, other events and acks never stop the listener.
  q9->send_line(R"({"evt":"other"})");
  q9->send_line(R"({"ack":"x"})");
  q9->send_line(R"({"evt":"vessik_sim_pending"})");
  EXPECT_TRUE(eventually([&] { return seen().size() == 2; }));
  EXPECT_EQ(seen().back(), R"(vessik://sim-pending {"file":""})");

  // A device that stops answering: the sim check fails on its ack and drops the client.
  q9->set_faults({.stall = true});
  // The message is the one from the ack wait, not the outer time-out text: the request gives up
  // after 4 seconds, before the sim check's limit of 5.
  EXPECT_EQ(error_of(call("vessik_sim_check")), "Timed out waiting for vessik_sim_check ack");
  // The failed check emptied the slot, so this command stops before it sends anything.
  EXPECT_EQ(error_of(call("vessik_debug_fire")), "vessik_debug_fire: not connected");
  q9->set_faults({});
  // Dropping the client does not clear the remembered id, so this connect goes back to id-1
  // without naming it.
  ASSERT_TRUE(call("vessik_connect").ok);
  EXPECT_TRUE(call("vessik_ping").ok);
  EXPECT_EQ(call("vessik_disconnect").json, "null");
  // The second disconnect finds no client and must succeed all the same.
  EXPECT_EQ(call("vessik_disconnect").json, "null");
  EXPECT_EQ(error_of(call("vessik_debug_fire")), "vessik_debug_fire: not connected");
}

// Covers the replies a fire command can get: a refusal, an accepted fire without a file name, and
// acks whose "ok" is missing or not a boolean.
TEST_F(VessikLink, DebugFireAckShapes) {
  auto q9 = add_q9("id-1", "Q9DEMO-1");
  ASSERT_TRUE(call("vessik_connect").ok);
  // No recording was stored, so the device refuses. This text comes from the client call and is
  // passed on unchanged; the command's own message for a bad "ok" differs.
  EXPECT_EQ(error_of(call("vessik_debug_fire")), "vessik_sim_fire failed: no recording");
  // Acks the device may send, delivered while the command waits: held back, then released.
  const struct {
    std::string ack;
    bool ok;
    std::string reply;
  } cases[] = {
      {R"({"ack":"vessik_sim_fire","ok":true})", true, "\"\""},
      {R"({"ack":"vessik_sim_fire"})", false, "vessik_sim_fire: no rec-*.opus on SD"},
      {R"({"ack":"vessik_sim_fire","ok":"yes"})", false, "vessik_sim_fire: no rec-*.opus on SD"},
  };
  for (const auto& c : cases) {
    q9->set_faults({.stall = true});
    // The call blocks until its ack arrives, so it runs on a thread of its own while the test
    // thread plays the device's part.
    auto pending = std::async(std::launch::async, [&] { return call("vessik_debug_fire"); });
    EXPECT_TRUE(eventually([&] { return q9->received().size() >= 2 && q9->received().back().find("vessik_sim_fire") != std::string::npos; }));
    q9->send_line(c.ack);
    auto r = pending.get();
    EXPECT_EQ(r.ok, c.ok) << c.ack;
    // error_of expects a failed reply, so it may be used only when the call did fail.
    EXPECT_EQ(r.ok ? r.json : error_of(r), c.reply);
    q9->set_faults({});
  }
  q9->set_faults({.stall = true});
  // With no ack sent by hand, the stalled device leaves the command to its own ack limit.
  EXPECT_EQ(error_of(call("vessik_debug_fire")), "Timed out waiting for vessik_sim_fire ack");
}

// ---- file download ----

TEST_F(VessikLink, DownloadStreamsChecksAndRenames) {
  auto q9 = add_q9("id-1", "Q9DEMO-1");
  q9->set_chunk_bytes(4);
  q9->put_file("rec-0001.opus", pattern(10));  // three chunks: 4, 4, 2
  ASSERT_TRUE(call("vessik_connect").ok);
  const auto downloads = dir.path / "dl";
  // A leftover partial file from an earlier attempt goes first.
  std::filesystem::create_directories(downloads);
  std::ofstream(downloads / "rec-0001.q9part") << "stale";
  auto got = commands::vessik::download_to(*state, app->handle(), "rec-0001.opus", downloads);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->bytes, 10u);
  // The device's checksum is compared with one computed here from the same pattern, independently
  // of the bytes that were written.
  EXPECT_EQ(got->sum, q9lib::fnv1a(pattern(10)));
  EXPECT_EQ(got->name, "rec-0001.opus");
  const auto bytes = pattern(10);
  EXPECT_EQ(slurp(downloads / "rec-0001.opus"), std::string(bytes.begin(), bytes.end()));
  // The partial file was renamed into place, so neither it nor the stale one may remain.
  EXPECT_FALSE(std::filesystem::exists(downloads / "rec-0001.q9part"));
  const std::string p = "vessik://download-progress {\"name\":\"rec-0001.opus\",\"done\":";
  // Five events for three chunks: one at 0 before any data, one after each chunk at 4, 8 and 10,
  // and a closing one that repeats 10.
  EXPECT_EQ(seen(), (std::vector<std::string>{p + "0,\"total\":10,\"source\":\"q9\"}", p + "4,\"total\":10,\"source\":\"q9\"}",
                                              p + "8,\"total\":10,\"source\":\"q9\"}", p + "10,\"total\":10,\"source\":\"q9\"}",
                                              p + "10,\"total\":10,\"source\":\"q9\"}"}));
  // The request was hello, then get, and nothing else.
  const auto cmds = q9->received_commands();
  // Looks at the last two commands only, so whatever the connect sent before them does not matter.
  ASSERT_GE(cmds.size(), 2u);
  EXPECT_EQ(json::write(cmds[cmds.size() - 1]), R"({"cmd":"get","path":"rec-0001.opus"})");
  EXPECT_EQ(json::write(cmds[cmds.size() - 2]), R"({"cmd":"hello","app":"q9lib","ver":1})");
  // Lines cut at every byte, and an empty file.
  q9->set_faults({.split_every = 1});
  q9->put_file("rec-empty.wav", {});
  got = commands::vessik::download_to(*state, app->handle(), "rec-empty.wav", downloads);
  ASSERT_TRUE(got) << got.error();
  // The 32-bit FNV-1a offset basis, which is the hash of no bytes at all.
  EXPECT_EQ(got->sum, 2166136261u);
  EXPECT_EQ(std::filesystem::file_size(downloads / "rec-empty.wav"), 0u);
}

// Each fault must give its own error and leave nothing under the final name, and it must not spoil
// the next download.
TEST_F(VessikLink, DownloadFaults) {
  auto q9 = add_q9("id-1", "Q9DEMO-1");
  // 100 bytes in chunks of 16 make seven chunks, the last of 4 bytes, so faults can strike in the
  // middle of a transfer.
  q9->set_chunk_bytes(16);
  q9->put_file("rec-0002.opus", pattern(100));
  ASSERT_TRUE(call("vessik_connect").ok);
  const auto downloads = dir.path / "dl";
  // The partial file has the recording's name with its extension replaced.
  const auto dest = downloads / "rec-0002.opus", temp = downloads / "rec-0002.q9part";
  // Bounds the cases in which the end of the file never arrives.
  state->download_limits.overall = 20s;
  // temp_left records whether the partial file survives the failure. A wrong chunk id or bad
  // base64 leaves it behind, while the mismatch and time-out cases do not. With a reported size of
  // 40, the third chunk brings the total to 48 and goes over it; with 120, all 100 bytes arrive
  // and still fall short.
  const struct {
    q9sim::Faults f;
    std::string error;
    bool temp_left;
  } cases[] = {
      {{.wrong_sum = true}, "download size or checksum mismatch", false},
      {{.lose_chunk = 2}, "download size or checksum mismatch", false},
      {{.reported_size = 120}, "download size or checksum mismatch", false},
      {{.reported_size = 40}, "download exceeds its reported size of 40 bytes", false},
      {{.wrong_chunk_id = true}, "get_chunk id mismatch", true},
      {{.chunk_before_begin = true}, "get_chunk id mismatch", false},
      {{.bad_base64 = true}, "decode get_chunk: invalid base64", true},
      {{.disconnect_after_chunks = 2}, "Timed out receiving Q9 file", false},
      {{.omit_end = true}, "Timed out receiving Q9 file", false},
  };
  for (const auto& c : cases) {
    q9->set_faults(c.f);
    auto got = commands::vessik::download_to(*state, app->handle(), "rec-0002.opus", downloads);
    q9->wait_idle();
    ASSERT_FALSE(got) << c.error;
    EXPECT_EQ(got.error(), c.error);
    EXPECT_EQ(std::filesystem::exists(temp), c.temp_left) << c.error;
    // The final name appears only after a complete, checked download, so anyone who finds it can
    // rely on the content.
    EXPECT_FALSE(std::filesystem::exists(dest)) << c.error;
    // The next download works (after a lost link, once reconnected).
    q9->set_faults({});
    // Only the disconnect fault breaks the link; after the others the same client must still be
    // usable.
    if (c.f.disconnect_after_chunks) {
      ASSERT_TRUE(call("vessik_connect").ok);
    }
    // This also covers starting over with a leftover partial file, in the two cases that leave
    // one.
    ASSERT_TRUE(commands::vessik::download_to(*state, app->handle(), "rec-0002.opus", downloads)) << c.error;
    q9->wait_idle();
    // Removed so that the check for the final name means something in the next round.
    std::filesystem::remove(dest);
  }
  // Refusals and bad names.
  auto got = commands::vessik::download_to(*state, app->handle(), "rec-none.opus", downloads);
  // The refusal is the device's own answer, so the name must be well formed to get that far; the
  // next line's name is stopped before any request.
  EXPECT_EQ(got.error(), "get failed: no such file");
  EXPECT_EQ(commands::vessik::download_to(*state, app->handle(), "../rec.opus", downloads).error(), "invalid Q9 file name");
  // The size cap, checked against the reported size before anything is written.
  state->download_limits.max_bytes = 50;
  got = commands::vessik::download_to(*state, app->handle(), "rec-0002.opus", downloads);
  q9->wait_idle();
  // 100 reported bytes against a cap of 50. The missing partial file below shows that the transfer
  // was turned down before writing began.
  EXPECT_EQ(got.error(), "download of 100 bytes exceeds the limit of 50 bytes");
  EXPECT_FALSE(std::filesystem::exists(temp));
}

// An ack that comes too late must not be taken as the answer to the next command of the same name.
TEST_F(VessikLink, StaleAckNeverAnswersTheNextExchange) {
  auto q9 = add_q9("id-1", "Q9DEMO-1");
  ASSERT_TRUE(call("vessik_connect").ok);
  // The refusal is prepared but kept back, so the first exchange can end only by its time limit.
  q9->set_faults({.hold_ack_of = "vessik_state", .refuse_state = true});
  // The refusal of this exchange arrives only after it timed out.
  EXPECT_EQ(error_of(call("vessik_set_state", R"({"state":{}})")), "Timed out waiting for vessik_state ack");
  q9->set_faults({});
  q9->release_held_ack();
  // Real time for the late ack to reach the client before the next exchange starts; without it the
  // ack might arrive during that exchange and test something else.
  std::this_thread::sleep_for(20ms);
  // The device now accepts states, so a failure here would mean that the old refusal had been
  // taken for the new answer.
  EXPECT_TRUE(call("vessik_set_state", R"({"state":{}})").ok);
}

}  // namespace
