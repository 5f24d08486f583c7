// Device information, deleting recordings, the recorder clock and the skimlet commands through the
// real dispatcher, against simulated recorders over USB and BLE.
#include <gtest/gtest.h>

#include "k7/daemon_commands.h"
#include "testing/k7/daemon_test_rig.h"
#include "k7/transport.h"
#include "k7sim/audio.h"

using k7::contract::K7DeviceState;
using Bytes = std::vector<std::uint8_t>;
namespace op = k7::contract::opcode;

namespace {

// A JSON number as a signed value, whichever way the reader stored it.
std::int64_t num(const json::Value* v) {
  // INT64_MIN stands for a missing key or a value that is not an integer, so a check against it
  // fails with a plainly wrong number instead of a crash on a null pointer.
  if (!v) return INT64_MIN;
  if (v->kind() == json::Kind::UInt) return static_cast<std::int64_t>(v->as_uint());
  if (v->kind() == json::Kind::Int) return v->as_int();
  return INT64_MIN;
}

// Runs each command through the dispatcher as a JSON request and compares the reply as text. A
// test either plugs a simulated recorder in over USB or places a BLE client straight into the
// shared session, then sets the registry state that decides whether the recorder counts as
// reachable.
class K7Commands : public k7rig::DaemonRig {
 protected:
  // The base set-up has to run first, because the listener is registered on the handle it
  // provides. The payload is parsed on arrival and dereferenced at once, so an event that is not
  // valid JSON breaks the test at this point. The mutex guards the event list against emits from
  // other threads.
  void SetUp() override {
    DaemonRig::SetUp();
    handle().listen("k7://device-info-changed", [this](const shell::Event& e) {
      std::lock_guard l(mu);
      events.push_back({e.name, *json::parse(e.payload)});
    });
  }
  void TearDown() override {
    {
      // The BLE client is dropped before the rig is torn down, under the mutex that guards the
      // session, so no simulated link is left open while the base class cleans up.
      std::lock_guard l(ctx->ble->session->mutex);
      ctx->ble->session->client.reset();
    }
    DaemonRig::TearDown();
  }
  // Folds success and failure into one string, so a single comparison covers both. A success stays
  // raw JSON, as in "null" or "0"; an error reply is a JSON string, which is decoded and prefixed,
  // as in "ERR not_connected".
  std::string answer(const shell::Reply& r) { return r.ok ? r.json : "ERR " + json::parse(r.json)->as_string(); }
  std::string call(const std::string& command, const std::string& args) { return answer(invoke(command, args)); }
  // The serial is pasted into the JSON without escaping, so it must not contain quotes or
  // backslashes.
  std::string call_serial(const std::string& command, const std::string& serial) {
    return call(command, fmt::format(R"({{"serial":"{}"}})", serial));
  }

  // A recorder known under `key` whose link is the one BLE connection.
  std::shared_ptr<k7sim::Recorder> connect_ble(const std::string& key) {
    // Goes around the pairing command: the client is connected directly and put in the session, so
    // no scan, keychain item or background loop is involved.
    auto rec = std::make_shared<k7sim::Recorder>();
    auto p = k7sim::BleLink::make_peripheral(clock, rec, key, std::string("Tovrin K7"));
    auto client = k7::transport::connect_peripheral(p, clock);
    EXPECT_TRUE(client) << client.error().display();
    {
      // Client and device_key change under one lock, because the key is what tells a command whose
      // recorder the connection belongs to.
      std::lock_guard l(ctx->ble->session->mutex);
      ctx->ble->session->client.emplace(std::move(*client));
      ctx->ble->session->device_key = key;
    }
    know(key, K7DeviceState::idle);
    return rec;
  }
  // Registers a recorder without giving it any link. An entry already under this key is replaced
  // whole, so its cached device information and file list are lost; set_state is the one to use
  // when they must survive.
  void know(const std::string& key, K7DeviceState state) {
    std::lock_guard l(ctx->registry->mutex);
    auto e = k7::contract::DeviceEntry::make(key, "Tovrin K7");
    e.state = state;
    ctx->registry->devices[key] = e;
  }
  // Changes nothing but the state and keeps the cached data. The key must be registered already,
  // since at() throws for an unknown one.
  void set_state(const std::string& key, K7DeviceState state) {
    std::lock_guard l(ctx->registry->mutex);
    ctx->registry->devices.at(key).state = state;
  }
  // Reads the simulator's own request log, so a test can prove that a refused command put nothing
  // on the wire. The order of the log is kept, which lets tests index the results.
  std::vector<k7::contract::K7WireMessage> sent(const std::shared_ptr<k7sim::Recorder>& rec, std::uint16_t opcode) {
    std::vector<k7::contract::K7WireMessage> out;
    for (const auto& m : rec->requests())
      if (m.opcode == opcode) out.push_back(m);
    return out;
  }
  // Asks the simulated recorder itself rather than the registry, so a deletion counts only when
  // the recorder really lost the file.
  std::vector<std::string> names(const std::shared_ptr<k7sim::Recorder>& rec) {
    std::vector<std::string> out;
    for (const auto& r : rec->recordings()) out.push_back(r.name);
    return out;
  }
};

// Walks one recorder through the sources of device information in turn: unknown, live, cached
// while offline, cached after a timeout, and finally a timeout with nothing cached. The steps
// build on each other, since the later ones need the copy stored by the first live read.
TEST_F(K7Commands, DeviceInformationLiveCachedAndRefused) {
  // Unknown: null, nothing asked, no event.
  EXPECT_EQ(call_serial("k7_get_device_info", "NOPE"), "null");
  EXPECT_TRUE(seen("k7://device-info-changed").empty());

  auto rec = plug_usb("K7A");
  rec->set_serial("K7A");
  rec->set_firmware(1, 9, 9);
  const std::string live = call_serial("k7_get_device_info", "K7A");
  auto v = json::parse(live);
  ASSERT_TRUE(v) << live;
  EXPECT_EQ(v->find("fw_version")->as_string(), "1.9.9");
  EXPECT_EQ(v->find("serial")->as_string(), "K7A");
  EXPECT_EQ(num(v->find("battery_pct")), 87);
  EXPECT_EQ(num(v->find("storage_total_mb")), 8000);
  if (const auto* sn = v->find("device_sn")) { EXPECT_TRUE(sn->is_string()); }  // present only with a value, never null
  // One live read gives exactly one event, and its payload is the same JSON text as the reply.
  ASSERT_EQ(seen("k7://device-info-changed").size(), 1u);
  EXPECT_EQ(json::write(seen("k7://device-info-changed")[0].payload), live);

  // Offline: the cached copy, even though the USB session is still there; no traffic.
  const auto asked = rec->requests().size();
  set_state("K7A", K7DeviceState::offline);
  // The firmware changes behind the daemon's back, so a live read would now answer 2.0.0. Getting
  // the old text back proves that the reply came from the cache.
  rec->set_firmware(2, 0, 0);
  EXPECT_EQ(call_serial("k7_get_device_info", "K7A"), live);
  EXPECT_EQ(rec->requests().size(), asked);

  // A live query that times out falls back to the cache (and fails without one).
  set_state("K7A", K7DeviceState::idle);
  // The fault settings are copied, changed and written back, so the other switches keep their
  // values. The stall stays on for the rest of the test, which is why the next two queries both
  // time out.
  auto f = rec->faults();
  f.stall = true;
  rec->set_faults(f);
  EXPECT_EQ(call_serial("k7_get_device_info", "K7A"), live);
  EXPECT_TRUE(sink.contains("get_device_info: live USB query failed; using cached device-info"));
  {
    std::lock_guard l(ctx->registry->mutex);
    // With the cached copy gone, the same timeout has nothing to fall back on and reaches the
    // caller as an error.
    ctx->registry->devices.at("K7A").device_info.reset();
  }
  EXPECT_TRUE(call_serial("k7_get_device_info", "K7A").starts_with("ERR timeout: ")) << call_serial("k7_get_device_info", "K7A");

  // Idle with neither a USB session nor a BLE connection of its own.
  know("BLE-1", K7DeviceState::idle);
  EXPECT_EQ(call_serial("k7_get_device_info", "BLE-1"), "ERR not_connected");
}

// The link is matched by the session's device_key, not by the serial the recorder reports: the
// entry is "peri-A" while the recorder calls itself "SER-A". A request for "peri-B" must fail
// without a question to A.
TEST_F(K7Commands, DeviceInformationOverBleOnlyFromItsOwnRecorder) {
  auto a = connect_ble("peri-A");
  a->set_serial("SER-A");
  know("peri-B", K7DeviceState::idle);
  EXPECT_EQ(call_serial("k7_get_device_info", "peri-B"), "ERR not_connected");
  EXPECT_TRUE(sent(a, op::R_DEVICE).empty());
  auto v = json::parse(call_serial("k7_get_device_info", "peri-A"));
  ASSERT_TRUE(v);
  EXPECT_EQ(v->find("serial")->as_string(), "SER-A");
  std::lock_guard l(ctx->registry->mutex);
  // The cache lands in the entry under the registry key, although the information inside carries
  // the reported serial.
  EXPECT_TRUE(ctx->registry->devices.at("peri-A").device_info.has_value());
}

// The request counts run through the whole test: two W_FILEDEL from the first call, still two
// after the bad names, and three after the first refusal by the recorder. Inserting another
// deletion shifts every later count.
TEST_F(K7Commands, DeletingRecordings) {
  auto rec = plug_usb("K7A");
  for (const char* n : {"A.HDA", "B.HDA", "C.HDA", "réunion.HDA"}) rec->add_recording({n, k7sim::mpeg_like(100)});
  list_into_registry("K7A", rec);

  EXPECT_EQ(call("k7_delete_files", R"({"serial":"K7A","fileNames":["A.HDA","réunion.HDA"]})"), "null");
  EXPECT_EQ(names(rec), (std::vector<std::string>{"B.HDA", "C.HDA"}));
  auto dels = sent(rec, op::W_FILEDEL);
  // One request goes out per name, in the order the caller gave them.
  ASSERT_EQ(dels.size(), 2u);
  EXPECT_EQ(std::string(dels[1].payload.begin(), dels[1].payload.end()), "réunion.HDA");  // UTF-8, no terminator
  auto changed = seen("k7://files-changed");
  ASSERT_FALSE(changed.empty());
  // Four recordings less two leaves two, both in the announced listing and in the registry below.
  EXPECT_EQ(changed.back().payload.find("files")->as_array().size(), 2u);
  {
    std::lock_guard l(ctx->registry->mutex);
    EXPECT_EQ(ctx->registry->devices.at("K7A").files.size(), 2u);
  }

  // Names the recorder does not list, or that are not one plain name, refuse the whole call
  // before anything is sent.
  struct Bad {
    // The error is compared as a prefix, so entries ending in "': " leave the wording of the
    // reason open. Pairing a bad name with the real B.HDA shows that a valid name is not deleted
    // ahead of the check. "B.HDA%2F" is looked up literally, without percent-decoding.
    std::string names, error;
  } bad[] = {
      {R"(["B.HDA","GONE.HDA"])", "ERR delete failed for 'GONE.HDA': not in the recorder's listing"},
      {R"(["B.HDA","../C.HDA"])", "ERR delete failed for '../C.HDA': "},
      {R"(["dir/B.HDA"])", "ERR delete failed for 'dir/B.HDA': "},
      {R"(["B.HDA%2F"])", "ERR delete failed for 'B.HDA%2F': not in the recorder's listing"},
      {"[\"" + std::string(4000, 'x') + "\"]", "ERR delete failed for '" + std::string(4000, 'x') + "': "},
  };
  for (const auto& b : bad) {
    // The trace is cut to 40 characters so that the 4000-character name does not flood a failure
    // message.
    SCOPED_TRACE(b.names.substr(0, 40));
    EXPECT_TRUE(call("k7_delete_files", R"({"serial":"K7A","fileNames":)" + b.names + "}").starts_with(b.error));
  }
  EXPECT_EQ(names(rec), (std::vector<std::string>{"B.HDA", "C.HDA"}));
  // Still the two requests of the first call, so none of the bad lists reached the recorder.
  EXPECT_EQ(sent(rec, op::W_FILEDEL).size(), 2u);

  // A refusal with code 2 stops at the first file; an empty reply counts as code 1.
  rec->set_raw_reply(op::W_FILEDEL, {2});
  EXPECT_EQ(call("k7_delete_files", R"({"serial":"K7A","fileNames":["B.HDA","C.HDA"]})"),
            "ERR delete failed for 'B.HDA': protocol_error: W_FILEDEL rejected for 'B.HDA': ack=2 (1=bad input, 2=fs error)");
  // Two names were asked for but the count rose only from 2 to 3: C.HDA is not tried once B.HDA
  // has been refused.
  EXPECT_EQ(sent(rec, op::W_FILEDEL).size(), 3u);
  rec->set_raw_reply(op::W_FILEDEL, {});
  EXPECT_EQ(call("k7_delete_files", R"({"serial":"K7A","fileNames":["C.HDA"]})"),
            "ERR delete failed for 'C.HDA': protocol_error: W_FILEDEL rejected for 'C.HDA': ack=1 (1=bad input, 2=fs error)");

  // An empty list deletes nothing and still relists and announces.
  const auto before = seen("k7://files-changed").size();
  EXPECT_EQ(call("k7_delete_files", R"({"serial":"K7A","fileNames":[]})"), "null");
  EXPECT_EQ(seen("k7://files-changed").size(), before + 1);

  set_state("K7A", K7DeviceState::offline);
  EXPECT_EQ(call("k7_delete_files", R"({"serial":"K7A","fileNames":["B.HDA"]})"), "ERR not_connected");
}

// There is one BLE connection for all recorders, and two of them can hold files of the same name.
// Choosing the link without comparing its owner would delete B's file on a request meant for A.
TEST_F(K7Commands, DeletingOnOneRecorderNeverDeletesOnTheBleRecorderOfAnother) {
  auto b = connect_ble("peri-B");
  b->add_recording({"SAME.HDA", k7sim::mpeg_like(100)});
  know("peri-A", K7DeviceState::idle);  // known and "connected", but the BLE link is B's
  EXPECT_EQ(call("k7_delete_files", R"({"serial":"peri-A","fileNames":["SAME.HDA"]})"), "ERR not_connected");
  EXPECT_EQ(names(b), (std::vector<std::string>{"SAME.HDA"}));
  EXPECT_TRUE(sent(b, op::W_FILEDEL).empty());
  // Over its own link it is deleted.
  EXPECT_EQ(call("k7_delete_files", R"({"serial":"peri-B","fileNames":["SAME.HDA"]})"), "null");
  EXPECT_TRUE(names(b).empty());
}

// Covers reading with retries, setting with read-back, and both ways a setting can fail. Timeouts
// and retry pauses move the rig's clock forward, so later drifts are checked against limits rather
// than exact values.
TEST_F(K7Commands, RecorderClock) {
  auto rec = plug_usb("K7A");
  // The Mac's local time (TZ=UTC, the rig's clock) is 2025-01-01 00:00:00; the recorder 7 s ahead.
  rec->set_time({2025, 1, 1, 0, 0, 7});
  auto t = json::parse(call_serial("k7_get_time", "K7A"));
  ASSERT_TRUE(t);
  EXPECT_EQ(t->find("serial")->as_string(), "K7A");
  EXPECT_EQ(t->find("device_time")->as_string(), "2025-01-01 00:00:07");
  // Drift is recorder time minus host time, so 7 s ahead reads as +7. The tolerance of one second
  // allows for the clock moving during the exchange.
  EXPECT_NEAR(static_cast<double>(num(t->find("drift_s"))), 7.0, 1.0);

  // Two lost replies, then an answer: recovered on the third attempt.
  auto f = rec->faults();
  // Each lost reply uses up one of the three attempts: with two lost the third succeeds, with
  // three lost the read fails. The count is then spent, so the sync further down gets its answers.
  f.drop_replies = 2;
  rec->set_faults(f);
  EXPECT_TRUE(json::parse(call_serial("k7_get_time", "K7A")));
  EXPECT_TRUE(sink.contains("read_clock: recovered after retry"));
  f.drop_replies = 3;
  rec->set_faults(f);
  EXPECT_TRUE(call_serial("k7_get_time", "K7A").starts_with("ERR clock read failed: timeout: "));

  // Set from the host and verified by reading back.
  const std::string synced = call_serial("k7_sync_time", "K7A");
  auto s = json::parse(synced);
  ASSERT_TRUE(s) << synced;
  EXPECT_NE(num(s->find("drift_before_s")), INT64_MIN);  // measured (the fake clock moved on meanwhile)
  EXPECT_LE(std::abs(num(s->find("drift_after_s"))), 5);
  // The reply shows the time read back from the recorder, so it must equal what the simulator now
  // holds.
  EXPECT_EQ(s->find("device_time")->as_string(), rec->time().display());
  EXPECT_EQ(rec->time().year, 2025);

  // A refused write, and a recorder whose clock will not take the time.
  rec->set_raw_reply(op::W_TIME, {});
  EXPECT_EQ(call_serial("k7_sync_time", "K7A"),
            "ERR time sync failed: protocol_error: W_TIME rejected: ack=1 (RTC write failed or bad payload)");
  // The write is acknowledged this time, but the R_TIME reply is fixed below, so the read-back
  // shows the old time however often it is asked. An acknowledgement alone must not count as a
  // successful sync.
  rec->set_raw_reply(op::W_TIME, {0});
  rec->set_time({2025, 1, 1, 0, 0, 6});
  rec->set_raw_reply(op::R_TIME, {0x20, 0x25, 0x01, 0x01, 0x00, 0x00, 0x06});
  EXPECT_TRUE(call_serial("k7_sync_time", "K7A").starts_with("ERR time sync failed: protocol_error: device clock still "));

  set_state("K7A", K7DeviceState::offline);
  // Counted after the state change, so equality at the end shows that neither clock command sent
  // anything while offline.
  const auto asked = rec->requests().size();
  EXPECT_EQ(call_serial("k7_get_time", "K7A"), "ERR not_connected");
  EXPECT_EQ(call_serial("k7_sync_time", "K7A"), "ERR not_connected");
  EXPECT_EQ(rec->requests().size(), asked);
}

TEST_F(K7Commands, ClockOverBle) {
  auto rec = connect_ble("peri-A");
  // Two seconds before the host's midnight, in the previous year: a recorder that is behind gives
  // a negative drift, here -2, across the date change.
  rec->set_time({2024, 12, 31, 23, 59, 58});
  auto t = json::parse(call_serial("k7_get_time", "peri-A"));
  ASSERT_TRUE(t);
  EXPECT_NEAR(static_cast<double>(num(t->find("drift_s"))), -2.0, 1.0);
  know("peri-B", K7DeviceState::idle);
  EXPECT_EQ(call_serial("k7_sync_time", "peri-B"), "ERR not_connected");
  EXPECT_TRUE(json::parse(call_serial("k7_sync_time", "peri-A")));
}

// Checks the exact bytes sent and the mapping of canned replies to JSON. Canned replies replace
// the simulator's own behaviour for their opcode, so the order of the steps matters.
TEST_F(K7Commands, SkimletFamily) {
  auto rec = plug_usb("K7A");
  rec->add_companion({"Bud", {0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}});
  // Collects the payloads afresh on each call, so it can be used after all the scans have run.
  auto scan_payloads = [&] {
    std::vector<Bytes> out;
    for (const auto& m : sent(rec, op::SKIMLET_SCAN)) out.push_back(m.payload);
    return out;
  };
  EXPECT_EQ(call("k7_skimlet_scan", R"({"serial":"K7A","count":0})"), "0");
  EXPECT_EQ(call("k7_skimlet_scan", R"({"serial":"K7A","count":255})"), "0");
  EXPECT_EQ(call("k7_skimlet_scan", R"({"serial":"K7A","count":20})"), "0");
  EXPECT_EQ(call("k7_skimlet_scan", R"({"serial":"K7A"})"), "0");
  EXPECT_EQ(call("k7_skimlet_scan", R"({"serial":"K7A","count":null})"), "0");
  EXPECT_EQ(call_serial("k7_skimlet_stop_scan", "K7A"), "0");
  // The count is clamped to 1 through 20: 0 becomes 1, 255 becomes 20, and a missing or null count
  // becomes 10. Stopping uses the same opcode with a leading 0, which is why it shows up as the
  // sixth payload.
  EXPECT_EQ(scan_payloads(), (std::vector<Bytes>{{1, 1}, {1, 20}, {1, 20}, {1, 10}, {1, 10}, {0, 0}}));
  EXPECT_TRUE(call("k7_skimlet_scan", R"({"serial":"K7A","count":256})").starts_with("ERR "));  // the dispatcher's

  // Info: the simulator's "not connected" form, then a connected one without battery.
  EXPECT_EQ(call_serial("k7_skimlet_info", "K7A"), R"({"connected":false})");
  rec->set_raw_reply(op::SKIMLET_INFO, {0x00, 0x00, 0x03, 'B', 'u', 'd', 0xAA, 0xBB, 0xCC, 0x01, 0x02, 0x03, 0, 0, 0});
  // An unknown battery level is left out of the JSON instead of being written as null or 0.
  EXPECT_EQ(call_serial("k7_skimlet_info", "K7A"), R"({"connected":true,"name":"Bud","mac":"AA:BB:CC:01:02:03"})");
  // An empty reply is an error for a query like this one, while the status commands further down
  // turn it into status 1.
  rec->set_raw_reply(op::SKIMLET_INFO, {});
  EXPECT_EQ(call_serial("k7_skimlet_info", "K7A"), "ERR skimlet_info failed: protocol_error: 0x1003 response empty");

  // Poll and paired lists.
  rec->set_raw_reply(op::SKIMLET_POLL, {0x00, 0x01, 0x00, 0x02, 'P', '1', 1, 2, 3, 4, 5, 6, 0xC4, 0x24, 0x04, 0x18});
  // The rssi byte is passed on unsigned, so 0xC4 comes out as 196. The last three bytes are read
  // highest first: 0x24, 0x04, 0x18 give 0x240418, which is 2360344.
  EXPECT_EQ(call_serial("k7_skimlet_poll", "K7A"), R"([{"name":"P1","mac":"01:02:03:04:05:06","rssi":196,"cod":2360344}])");
  rec->set_raw_reply(op::SKIMLET_PAIRED, {0x00});
  EXPECT_EQ(call_serial("k7_skimlet_paired", "K7A"), "[]");

  // MAC forms, status codes and bad MACs.
  EXPECT_EQ(call("k7_skimlet_connect", R"({"serial":"K7A","mac":"aa:bb:cc:dd:ee:ff"})"), "0");
  EXPECT_EQ(call("k7_skimlet_disconnect", R"({"serial":"K7A","mac":"AABBCCDDEEFF"})"), "0");
  // A status other than 0 is returned as the command's value, not as an error, so the caller has
  // to look at the number.
  rec->set_raw_reply(op::SKIMLET_UNBOND, {});
  EXPECT_EQ(call("k7_skimlet_forget", R"({"serial":"K7A","mac":"AA:BB:CC:DD:EE:FF"})"), "1");
  EXPECT_EQ(call_serial("k7_skimlet_clear", "K7A"), "1");
  auto conn = sent(rec, op::SKIMLET_CONNECT);
  // Connect and disconnect share one opcode and differ in the first byte, 0 for connect and 1 for
  // disconnect.
  ASSERT_EQ(conn.size(), 2u);
  EXPECT_EQ(conn[0].payload, (Bytes{0x00, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}));
  EXPECT_EQ(conn[1].payload, (Bytes{0x01, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}));
  auto unbond = sent(rec, op::SKIMLET_UNBOND);
  // Forget and clear share an opcode too: 1 followed by the MAC removes one companion, a lone 0
  // removes them all.
  ASSERT_EQ(unbond.size(), 2u);
  EXPECT_EQ(unbond[0].payload, (Bytes{0x01, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}));
  EXPECT_EQ(unbond[1].payload, (Bytes{0x00}));
  // Length is checked before the digits: three pairs leave 6 of the 12 needed. The next case has
  // 12 characters and so gets as far as the hex check.
  EXPECT_EQ(call("k7_skimlet_connect", R"({"serial":"K7A","mac":"AA:BB:CC"})"),
            "ERR invalid MAC 'AA:BB:CC': expected 12 hex digits after stripping ':' (got 6)");
  EXPECT_EQ(call("k7_skimlet_connect", R"({"serial":"K7A","mac":"GG:BB:CC:DD:EE:FF"})"),
            "ERR invalid MAC 'GG:BB:CC:DD:EE:FF': non-hex digit");

  // Offline: not_connected for every member, a bad MAC included.
  set_state("K7A", K7DeviceState::offline);
  for (const char* cmd : {"k7_skimlet_info", "k7_skimlet_scan", "k7_skimlet_stop_scan", "k7_skimlet_poll",
                          "k7_skimlet_paired", "k7_skimlet_clear"})
    EXPECT_EQ(call_serial(cmd, "K7A"), "ERR not_connected") << cmd;
  // The MAC "zz" is invalid as well, so this answer shows that the link is checked before the MAC
  // is parsed.
  for (const char* cmd : {"k7_skimlet_connect", "k7_skimlet_disconnect", "k7_skimlet_forget"})
    EXPECT_EQ(call(cmd, R"({"serial":"K7A","mac":"zz"})"), "ERR not_connected") << cmd;

  // Busy counts as connected; without a USB session or its own BLE link it is not reachable.
  know("BUSY", K7DeviceState::busy);
  EXPECT_EQ(call_serial("k7_skimlet_info", "BUSY"), "ERR not_connected");
}

// Uses the simulator's own behaviour instead of canned replies, so each step depends on the state
// left by the one before.
TEST_F(K7Commands, SkimletCompanionsScannedConnectedAndForgotten) {
  auto rec = plug_usb("K7A");
  rec->add_companion({"Bud", {0x01, 0x02, 0x03, 0x04, 0x05, 0x06}, 0xC4, 0x240418, 64});
  rec->add_companion({"Pod", {0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F}});
  EXPECT_EQ(call_serial("k7_skimlet_poll", "K7A"), "[]");
  // With a count of 1 the scan ends at the first companion, so the poll lists Bud and not Pod.
  EXPECT_EQ(call("k7_skimlet_scan", R"({"serial":"K7A","count":1})"), "0");
  EXPECT_EQ(call_serial("k7_skimlet_poll", "K7A"), R"([{"name":"Bud","mac":"01:02:03:04:05:06","rssi":196,"cod":2360344}])");
  EXPECT_EQ(call("k7_skimlet_connect", R"({"serial":"K7A","mac":"01:02:03:04:05:06"})"), "0");
  // Pod takes over as the connected companion, yet Bud stays paired; conn_seq numbers them in the
  // order they were connected.
  EXPECT_EQ(call("k7_skimlet_connect", R"({"serial":"K7A","mac":"0a0b0c0d0e0f"})"), "0");
  EXPECT_EQ(call_serial("k7_skimlet_info", "K7A"), R"({"connected":true,"name":"Pod","mac":"0A:0B:0C:0D:0E:0F","battery_pct":80})");
  EXPECT_EQ(call_serial("k7_skimlet_paired", "K7A"),
            R"([{"name":"Bud","mac":"01:02:03:04:05:06","conn_seq":1},{"name":"Pod","mac":"0A:0B:0C:0D:0E:0F","conn_seq":2}])");
  EXPECT_EQ(call("k7_skimlet_disconnect", R"({"serial":"K7A","mac":"0A:0B:0C:0D:0E:0F"})"), "0");
  EXPECT_EQ(call_serial("k7_skimlet_info", "K7A"), R"({"connected":false})");
  EXPECT_EQ(call("k7_skimlet_forget", R"({"serial":"K7A","mac":"01:02:03:04:05:06"})"), "0");
  EXPECT_EQ(call("k7_skimlet_forget", R"({"serial":"K7A","mac":"01:02:03:04:05:06"})"), "2");  // not paired now
  EXPECT_EQ(call_serial("k7_skimlet_clear", "K7A"), "0");
  EXPECT_EQ(call_serial("k7_skimlet_paired", "K7A"), "[]");
}

// The same ownership rule over BLE: peri-A's link serves peri-A, and a clear meant for peri-B
// leaves A's pairings untouched.
TEST_F(K7Commands, SkimletOverBle) {
  auto rec = connect_ble("peri-A");
  EXPECT_EQ(call_serial("k7_skimlet_stop_scan", "peri-A"), "0");
  EXPECT_EQ(sent(rec, op::SKIMLET_SCAN).size(), 1u);
  know("peri-B", K7DeviceState::idle);
  EXPECT_EQ(call_serial("k7_skimlet_clear", "peri-B"), "ERR not_connected");
  EXPECT_TRUE(sent(rec, op::SKIMLET_UNBOND).empty());
}

}  // namespace
