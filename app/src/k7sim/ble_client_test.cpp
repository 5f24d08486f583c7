// The BLE carrier and discovery, against the simulated recorder on in-memory peripherals.
#include <gtest/gtest.h>

#include "k7/client.h"
#include "k7/transport.h"
#include "k7sim/recorder.h"
#include "log/log.h"

using namespace k7;
using client::K7Client;
using transport::BleTransport;
using Bytes = std::vector<std::uint8_t>;
namespace ble = platform::ble;

namespace {

// Rig for one simulated recorder on a fake clock. The driver moves that clock, so the timeouts
// below run out without the test waiting in real time. It is declared after the clock it works on
// and is therefore destroyed before it.
class BleRig : public ::testing::Test {
 protected:
  // Several tests assert on log lines through the sink, so the filter is opened down to trace
  // here. TearDown puts the default back, because the filter outlives the fixture.
  void SetUp() override { logging::set_filter("quorvane=trace"); }
  void TearDown() override { logging::set_filter(logging::default_filter); }

  // The name, the NUS flag (true) and the RSSI (-50) are what discovery looks at. The link behind
  // the peripheral is the shared rec, so a test can set faults or read requests on rec after
  // connecting.
  std::shared_ptr<ble::memory::Peripheral> recorder_peripheral(std::string name = "Tovrin K7", std::size_t mtu = 244) {
    return k7sim::BleLink::make_peripheral(clock, rec, "p-1", std::move(name), true, -50, mtu);
  }

  runtime::FakeClock clock;
  std::shared_ptr<k7sim::Recorder> rec = std::make_shared<k7sim::Recorder>();
  logging::CaptureSink sink;
  k7sim::TimeDriver driver{clock};
};

TEST_F(BleRig, ConnectsAndSpeaksTheProtocolOverNotifications) {
  for (int i = 0; i < 40; ++i) rec->add_recording({fmt::format("B{:02}.WAV", i), k7sim::make_wav(500, i)});
  auto p = recorder_peripheral("Tovrin-M3", 20);  // small MTU: every frame arrives in many pieces
  auto c = transport::connect_peripheral(p, clock);
  ASSERT_TRUE(c) << c.error().display();
  // The transport takes its model from the advertised name, here "Tovrin-M3", before any protocol
  // request is made.
  EXPECT_EQ(c->transport().model(), device::TovrinModel::M3);
  EXPECT_TRUE(sink.contains("K7 GATT surface:"));
  EXPECT_TRUE(sink.contains("char 6E400002-B5A3-F393-E0A9-E50E24DCCA9E props=WRITE_WITHOUT_RESPONSE | WRITE"));
  EXPECT_TRUE(sink.contains("K7Client<BleTransport> connected"));

  auto files = c->list_files_all_inner();
  ASSERT_TRUE(files) << files.error().display();
  EXPECT_EQ(files->size(), 40u);
  auto info = c->query_device_info();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->model, "Tovrin M3");
  EXPECT_EQ(c->query_time()->display(), "2025-03-07 09:05:02");

  // Disconnecting consumes the client, so c must not be used afterwards. The test keeps its own
  // pointer p to count the disconnects.
  BleTransport::disconnect(std::move(*c));
  EXPECT_GE(p->disconnect_calls(), 1u);
}

// Walks the connect sequence one stage at a time: connect, service discovery, subscribe,
// notifications. Each case starts from a fresh Behaviour, so the stage named in the error is the
// only one made to fail. A hang gives a timeout error and a reported failure gives an io error
// with its text.
TEST_F(BleRig, ConnectFailuresAndCharacteristicChoice) {
  auto p = recorder_peripheral();
  ble::memory::Behaviour b;
  b.connect_hangs = true;
  p->set_behaviour(b);
  EXPECT_EQ(transport::connect_peripheral(p, clock).error().display(), "timeout: connect timed out");
  b = {};
  b.connect_error = "le-connection-abort-by-local";
  p->set_behaviour(b);
  EXPECT_EQ(transport::connect_peripheral(p, clock).error().display(), "io: connect: le-connection-abort-by-local");
  b = {};
  b.discover_hangs = true;
  p->set_behaviour(b);
  EXPECT_EQ(transport::connect_peripheral(p, clock).error().display(), "timeout: service discovery timed out");
  b = {};
  b.subscribe_hangs = true;
  p->set_behaviour(b);
  EXPECT_EQ(transport::connect_peripheral(p, clock).error().display(), "timeout: subscribe timed out");
  b = {};
  b.notifications_error = "gone";
  p->set_behaviour(b);
  EXPECT_EQ(transport::connect_peripheral(p, clock).error().display(), "io: notifications: gone");

  // A peripheral left connected is reset first; an unreadable name gives the K7 model.
  b = {};
  b.starts_connected = true;
  b.properties_error = "no props";
  p->set_behaviour(b);
  // The peripheral is shared with the failing attempts above, which may have disconnected it too,
  // so only the difference from this count is checked.
  const auto disconnects = p->disconnect_calls();
  auto c = transport::connect_peripheral(p, clock);
  ASSERT_TRUE(c);
  EXPECT_EQ(p->disconnect_calls(), disconnects + 1);
  EXPECT_EQ(c->transport().model(), device::TovrinModel::K7);

  using transport::NUS_RX_UUID;
  using transport::NUS_TX_UUID;
  const auto svc = transport::NUS_SERVICE_UUID;
  // The RX entry can only be read, and the TX UUID appears twice, first without NOTIFY. That tests
  // both the fallback for RX and the choice by property for TX.
  std::vector<ble::Characteristic> chars{{NUS_RX_UUID, svc, ble::props::READ, {}},
                                         {NUS_TX_UUID, svc, ble::props::READ, {}},
                                         {NUS_TX_UUID, svc, ble::props::NOTIFY, {}}};
  auto rx = transport::find_rx_characteristic(chars);
  ASSERT_TRUE(rx);  // no RX with Write: the RX characteristic is used anyway
  EXPECT_EQ(rx->properties, ble::props::READ);
  // The READ-only TX entry comes earlier in the list, so taking the first UUID match would give
  // the wrong characteristic.
  EXPECT_EQ(transport::find_tx_characteristic(chars)->properties, ble::props::NOTIFY);
  EXPECT_EQ(transport::find_rx_characteristic({chars[1]}).error().display(), "protocol_error: NUS RX char not found");
  EXPECT_EQ(transport::find_tx_characteristic({chars[0]}).error().display(), "protocol_error: NUS TX char not found");
}

TEST_F(BleRig, WritesThatHangAreNotConnectedAndSilenceTimesOut) {
  auto p = recorder_peripheral();
  auto c = transport::connect_peripheral(p, clock);
  ASSERT_TRUE(c);
  // The fault is set only after connecting, so the connection itself succeeds and just the later
  // writes are affected.
  ble::memory::Behaviour b;
  b.write_hangs = true;
  p->set_behaviour(b);
  // A write that never finishes is reported as a lost connection, not as a timeout. A write that
  // fails outright, as in the next case, keeps its own error text.
  EXPECT_EQ(c->get_file_count().error().display(), "not_connected");
  b = {};
  b.write_error = "ATT error 0x0e";
  p->set_behaviour(b);
  EXPECT_EQ(c->get_file_count().error().display(), "io: ble write: ATT error 0x0e");

  // The recorder drops the link: the pump ends, reads find nothing until the caller's limit.
  p->set_behaviour({});
  p->drop_link();
  // The transport still holds its peripheral after the link is gone, so a non-null peripheral does
  // not mean that the recorder can be reached.
  ASSERT_TRUE(c->transport().peripheral());
  EXPECT_EQ(c->get_file_count().error().display(), "io: ble write: peripheral not connected");
  EXPECT_EQ(c->transport().read_frame().error().kind(), contract::K7Error::Kind::Timeout);
}

TEST_F(BleRig, CorruptedAndDroppedRepliesFailCleanly) {
  rec->add_recording({"A.WAV", k7sim::make_wav(100)});
  auto c = transport::connect_peripheral(recorder_peripheral(), clock);
  ASSERT_TRUE(c);
  k7sim::Faults f;
  f.corrupt_replies = 1;
  rec->set_faults(f);
  // The damaged reply never becomes a frame: the pump drops bytes while it looks for the magic.
  // The caller therefore sees a timeout, and only the log tells corruption from silence.
  EXPECT_EQ(c->get_file_count().error().kind(), contract::K7Error::Kind::Timeout);
  EXPECT_TRUE(sink.contains("K7 pump: bad magic 0xabcd, discarding byte"));
  f = {};
  f.drop_replies = 1;
  rec->set_faults(f);
  // A reply that is dropped whole gives the same kind of error, and its text names the opcode that
  // was left unanswered.
  EXPECT_EQ(c->get_file_count().error().display(), "timeout: response timeout for opcode=0x0006");
  f = {};
  f.junk_before_next = {0x00, 0x01, 0x02};
  rec->set_faults(f);
  auto after_junk = c->get_file_count();  // junk ahead of a reply is skipped
  ASSERT_TRUE(after_junk) << after_junk.error().display();
  EXPECT_EQ(*after_junk, 1u);
}

TEST_F(BleRig, PullsByOffsetWithProgress) {
  // make_wav puts a 44-byte WAV header before the samples, so 4956 bytes of data make a file of
  // exactly 5000, the size given in the request below.
  const Bytes audio = k7sim::make_wav(5000 - 44, 3);
  rec->add_recording({"REC1.WAV", audio});
  transport::BleClientSlot slot;
  client::PullThroughput thr;
  client::PullRequest req{"REC1.WAV", 5000, "p-1", "REC1.WAV", "REC1.WAV"};

  std::vector<json::Value> events;
  auto emit = [&](std::string_view, json::Value v) { events.push_back(std::move(v)); };
  // The slot holds no client yet. The pull has to fail before anything reaches the recorder, which
  // the empty request list confirms.
  EXPECT_EQ(client::ble_pull_file(slot, req, emit, thr).error().display(), "not_connected");
  EXPECT_TRUE(rec->requests().empty());

  auto c = transport::connect_peripheral(recorder_peripheral(), clock);
  ASSERT_TRUE(c);
  slot.client.emplace(std::move(*c));
  auto bytes = client::ble_pull_file(slot, req, emit, thr);
  ASSERT_TRUE(bytes) << bytes.error().display();
  EXPECT_EQ(*bytes, audio);
  std::vector<Bytes> offsets;
  // Only the file reads count here, since connecting and other commands may add requests of their
  // own. The first 8 payload bytes are two big-endian 32-bit values, the offset and then the
  // length.
  for (const auto& r : rec->requests())
    if (r.opcode == contract::opcode::R_FILE_ANY) offsets.emplace_back(r.payload.begin(), r.payload.begin() + 8);
  // Each read asks for 0x07F2 = 2034 bytes, at offsets 0, 2034 and 4068 (0x0FE4). Only 932 bytes
  // are left for the last one, yet it still asks for the full 2034 and the recorder returns less.
  EXPECT_EQ(offsets, (std::vector<Bytes>{{0, 0, 0, 0, 0, 0, 0x07, 0xF2}, {0, 0, 0x07, 0xF2, 0, 0, 0x07, 0xF2},
                                         {0, 0, 0x0F, 0xE4, 0, 0, 0x07, 0xF2}}));
  // One event follows each read with the running total, so the three carry 2034, 4068 and 5000.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(json::write(events[2]), R"({"serial":"p-1","file_name":"REC1.WAV","bytes_transferred":5000,"total_bytes":5000})");
  EXPECT_EQ(events[0].find("bytes_transferred")->as_uint(), 2034u);

  // An unknown size (0) reads on until the recorder has nothing more.
  req.file_size = 0;
  // Progress reporting is optional: a null emit is accepted and the bytes still arrive.
  bytes = client::ble_pull_file(slot, req, nullptr, thr);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->size(), 5000u);
}

// The bond is checked against the serial the connected recorder reports, not against the
// peripheral id, which is "p-1" in both calls.
TEST_F(BleRig, BondIsConfirmedBySerial) {
  rec->set_serial("K7-BONDED");
  auto c = transport::connect_peripheral(recorder_peripheral(), clock);
  ASSERT_TRUE(c);
  EXPECT_TRUE(client::confirm_bonded_recorder(*c, "K7-BONDED"));
  EXPECT_EQ(client::confirm_bonded_recorder(*c, "K7-OTHER").error().message(),
            "peer serial K7-BONDED does not match the bonded recorder K7-OTHER");
}

// ---- discovery ----

struct Cmd {
  // Lets a test check that the command handed back by an interrupted scan or probe is the very one
  // it sent.
  int id;
};

// Adds an adapter, a rejection cache and a command channel to the rig. env holds pointers to these
// members and to the rig's clock, so a copy of it still shares them and must not outlive the
// fixture.
class Discovery : public BleRig {
 protected:
  Discovery() {
    manager.add(adapter);
    env = client::DiscoveryEnv{&manager, &cell, &clock, &cache, &cache_mutex};
  }
  // Makes a peripheral with no recorder behind it and adds it to the adapter, so that a scan lists
  // it. A missing name and the NUS flag decide how the scan sorts it, and the RSSI decides whether
  // a probe tries it.
  std::shared_ptr<ble::memory::Peripheral> plain(std::string id, std::optional<std::string> name, bool nus,
                                                 std::optional<std::int16_t> rssi = -50) {
    auto p = k7sim::BleLink::make_peripheral(clock, nullptr, std::move(id), std::move(name), nus, rssi);
    adapter->add(p);
    return p;
  }
  static std::vector<std::string> ids(const client::PeripheralList& l) {
    std::vector<std::string> out;
    for (auto& p : l) out.push_back(p->id());
    return out;
  }

  ble::memory::Manager manager;
  std::shared_ptr<ble::memory::Adapter> adapter = std::make_shared<ble::memory::Adapter>();
  client::AdapterCell cell;
  client::ProbedCache cache;
  std::mutex cache_mutex;
  client::DiscoveryEnv env{};
  client::CommandChannel<Cmd> commands;
};

TEST_F(Discovery, SharedAdapterIsKeptOnlyOnceFound) {
  ble::memory::Manager none;
  // A fresh cell and manager keep the fixture's own adapter out of the way, so the lookup starts
  // with nothing found.
  client::AdapterCell c2;
  client::DiscoveryEnv e2{&none, &c2, &clock, &cache, &cache_mutex};
  EXPECT_EQ(client::shared_adapter(e2).error().display(), "ble_unavailable: no Bluetooth adapter");
  none.set_error("org.bluez.Error.NotReady");
  EXPECT_EQ(client::shared_adapter(e2).error().display(), "ble_unavailable: adapters: org.bluez.Error.NotReady");
  none.set_error(std::nullopt);
  none.add(adapter);
  EXPECT_TRUE(client::shared_adapter(e2));
  EXPECT_TRUE(client::shared_adapter(e2));
  // The calls are the empty lookup, the failed one and the first success. The fourth request is
  // answered from the cell without asking the manager.
  EXPECT_EQ(none.calls(), 3u);  // failures were retried, the success kept

  // This build's own central has no BLE stack: BLE is reported as unavailable.
  EXPECT_EQ(client::shared_adapter().error().kind(), contract::K7Error::Kind::BleUnavailable);
}

TEST_F(Discovery, ScanSortsPeripheralsIntoMatchedAndUnnamed) {
  plain("a", "Tovrin K7 mini", false);
  plain("b", "tovrin k7", false);
  plain("c", "Tovr", false);
  plain("d", std::nullopt, true);
  plain("e", "Headphones", true);
  plain("ab:cd", std::nullopt, false);  // the bonded one, known in another case
  plain("f", std::nullopt, false);
  ble::memory::Behaviour unreadable;
  unreadable.properties_error = "gone";
  plain("g", "Tovrin", false)->set_behaviour(unreadable);
  auto r = client::scan_peripherals(commands, std::chrono::seconds(5), std::string("AB:CD"), env);
  auto* lists = std::get_if<client::ScanLists>(&r);
  ASSERT_TRUE(lists);
  // "a" matches by name, "d" by its NUS service and "ab:cd" by the bonded id, compared without
  // regard to case. "b" is in the wrong case, "c" is too short and "e" has another name, which
  // rules it out although it offers NUS.
  EXPECT_EQ(ids(lists->matched), (std::vector<std::string>{"a", "d", "ab:cd"}));
  // Only a readable peripheral without a name is left for probing. "b", "c" and "e" have names,
  // and the properties of "g" cannot be read, so those four are in neither list.
  EXPECT_EQ(ids(lists->unnamed), (std::vector<std::string>{"f"}));
  EXPECT_FALSE(adapter->scanning());
  EXPECT_TRUE(sink.contains("k7 scan: matched Tovrin peripheral"));
  EXPECT_TRUE(sink.contains("k7 scan: BLE scan window complete"));

  adapter->set_start_scan_error("busy");
  r = client::scan_peripherals(commands, std::chrono::seconds(5), std::nullopt, env);
  EXPECT_EQ(std::get<contract::K7Error>(r).display(), "ble_unavailable: start_scan: busy");
  // Cleared so that the scan starts again and fails only when the peripherals are listed. That is
  // an io error, while a scan that cannot start means BLE is unavailable.
  adapter->set_start_scan_error(std::nullopt);
  adapter->set_peripherals_error("dbus");
  r = client::scan_peripherals(commands, std::chrono::seconds(5), std::nullopt, env);
  EXPECT_EQ(std::get<contract::K7Error>(r).display(), "io: peripherals: dbus");
}

TEST_F(Discovery, CommandEndsTheScanWindow) {
  runtime::FakeClock still;  // nothing moves this clock: only the command can end the window
  auto e = env;
  e.clock = &still;
  std::jthread sender([&] {
    // Waits until the scan is asleep on the clock, so the command arrives inside the window and
    // not before it. The jthread joins before the clock it refers to is destroyed, even if an
    // assertion returns early.
    still.wait_for_sleepers(1, std::chrono::seconds(5));
    commands.send(Cmd{8});
  });
  auto r = client::scan_peripherals(commands, std::chrono::seconds(5), std::nullopt, e);
  auto* in = std::get_if<client::Interrupted<Cmd>>(&r);
  ASSERT_TRUE(in);
  EXPECT_EQ(in->command.id, 8);
  EXPECT_TRUE(adapter->scanning());  // abandoned as it stood
}

TEST_F(Discovery, ProbeFindsTheNusPeripheralAndRemembersRejections) {
  auto hang1 = plain("h1", std::nullopt, false, -40);
  auto weak = plain("w", std::nullopt, false, -76);
  // It has neither a name nor the NUS flag, so a scan would call it unnamed and only connecting
  // can reveal it. It is not added to the adapter, because the probe works on the list it is
  // given.
  auto found = k7sim::BleLink::make_peripheral(clock, rec, "n1", std::nullopt, false, -70);
  ble::memory::Behaviour hang;
  hang.connect_hangs = true;
  hang1->set_behaviour(hang);
  client::PeripheralList unnamed{hang1, weak, found};
  auto r = client::probe_unnamed_for_tovrin(commands, unnamed, std::chrono::seconds(12), env);
  auto* f = std::get_if<client::ProbeFound>(&r);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->peripheral->id(), "n1");
  // The match is handed over still connected, so the caller need not connect again.
  EXPECT_TRUE(*found->is_connected());
  EXPECT_EQ(weak->connect_calls(), 0u);  // -76 dBm is never probed
  EXPECT_TRUE(sink.contains("k7 probe: hard-timeout, disconnecting"));
  EXPECT_TRUE(sink.contains("k7 probe: unnamed peripheral is a Tovrin — self-healing bond id"));
  // Rejections are remembered by peripheral id and judged against the time passed in, which is why
  // the cache is asked with the fake clock's time.
  EXPECT_TRUE(cache.is_recently_rejected("h1", clock.now()));

  // The rejected peripheral is skipped by the next pass.
  r = client::probe_unnamed_for_tovrin(commands, {hang1}, std::chrono::seconds(12), env);
  EXPECT_TRUE(std::holds_alternative<client::ProbeNotFound>(r));
  EXPECT_EQ(hang1->connect_calls(), 1u);
}

TEST_F(Discovery, ProbeBudgetAndAdapterState) {
  ble::memory::Behaviour hang;
  hang.connect_hangs = true;
  client::PeripheralList list;
  for (int i = 0; i < 3; ++i) {
    // All three signals, -50 to -52 dBm, are strong enough to be probed, so the time budget is
    // what limits the pass and not the signal filter.
    auto p = plain(fmt::format("x{}", i), std::nullopt, false, static_cast<std::int16_t>(-50 - i));
    p->set_behaviour(hang);
    list.push_back(p);
  }
  const auto start = clock.now();
  auto r = client::probe_unnamed_for_tovrin(commands, list, std::chrono::seconds(12), env);
  EXPECT_TRUE(std::holds_alternative<client::ProbeNotFound>(r));
  // The time is measured on the fake clock. Three hanging connects may together use the 12 s
  // budget plus at most half a second, however long each one would hang by itself.
  EXPECT_LE(clock.now() - start, std::chrono::milliseconds(12500));
  EXPECT_TRUE(sink.contains("k7 probe: fallback pass complete, no Tovrin found"));

  adapter->set_state(ble::AdapterState::PoweredOff);
  r = client::probe_unnamed_for_tovrin(commands, list, std::chrono::seconds(12), env);
  EXPECT_TRUE(std::holds_alternative<client::ProbeNotFound>(r));
  // Both passes return ProbeNotFound, and by now the cache may hold rejections from the first.
  // Only this log line shows that the second pass stopped at the adapter state.
  EXPECT_TRUE(sink.contains("k7 probe: adapter not powered on, skipping probe pass"));
}

TEST_F(Discovery, CommandDuringAProbeEndsThePassWithoutDisconnecting) {
  runtime::FakeClock still;
  ble::Properties props;
  props.rssi = -40;
  // Built directly on the still clock, because plain() would tie it to the rig's moving clock.
  // With time standing still, the hanging connect cannot time out before the command arrives.
  auto p = std::make_shared<ble::memory::Peripheral>(still, "slow", props, std::vector<ble::Service>{});
  ble::memory::Behaviour hang;
  hang.connect_hangs = true;
  p->set_behaviour(hang);
  auto e = env;
  e.clock = &still;
  std::jthread sender([&] {
    still.wait_for_sleepers(1, std::chrono::seconds(5));
    commands.send(Cmd{3});
  });
  auto r = client::probe_unnamed_for_tovrin(commands, {p}, std::chrono::seconds(12), e);
  auto* in = std::get_if<client::Interrupted<Cmd>>(&r);
  ASSERT_TRUE(in);
  EXPECT_EQ(in->command.id, 3);
  // A probe that times out disconnects its peripheral, but a command ends the pass at once and
  // leaves the pending connect as it is.
  EXPECT_EQ(p->disconnect_calls(), 0u);
}

}  // namespace
