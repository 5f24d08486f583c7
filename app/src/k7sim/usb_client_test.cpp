// The client over the USB carrier, against the simulated recorder on the in-memory bus. Time is a
// FakeClock moved on by a TimeDriver, so the protocol's 1.5 s and 10 s limits pass in milliseconds.
#include <gtest/gtest.h>

#include "json/writer.h"
#include "k7/client.h"
#include "k7/usb_transport.h"
#include "k7sim/recorder.h"
#include "log/log.h"

using namespace k7;
using client::K7Client;
using usb_transport::UsbTransport;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Fixture that joins three parts on one fake clock: a simulated recorder, an in-memory USB bus it
// is plugged into, and the real client talking to it. A test prepares files and faults on rec,
// calls open(), then compares three views of the exchange: the client's result, the requests the
// recorder received, and the log lines in sink.
class UsbRig : public ::testing::Test {
 protected:
  // Many checks look for trace-level log lines in sink, so the filter is opened fully before a
  // test body runs.
  void SetUp() override { logging::set_filter("quorvane=trace"); }
  void TearDown() override {
    // Members are destroyed in reverse order, which would stop driver first. Dropping the client
    // here lets its teardown run while the clock still moves and the bus and device still exist.
    client_.reset();
    logging::set_filter(logging::default_filter);
  }

  // File i is named with four padded digits, so i = 7 gives REC0007.WAV. Tests rely on this to
  // tell from a name alone which position an entry came from.
  void add_recordings(std::size_t n, std::size_t size = 100) {
    for (std::size_t i = 0; i < n; ++i)
      rec->add_recording({fmt::format("REC{:04}.WAV", i), k7sim::make_wav(size, static_cast<std::uint32_t>(i))});
  }

  // Plugs the simulated recorder into the bus and moves the opened transport into client_. The
  // returned reference is valid until client_ is reset or open() is called again, since either
  // destroys the client.
  K7Client<UsbTransport>& open(std::string serial = "K7SIM0001") {
    dev = k7sim::UsbLink::plug(bus, clock, rec, k7sim::usb_identity(std::move(serial)));
    auto t = UsbTransport::open_device_info(bus, dev->info(), device::TovrinModel::K7, clock);
    EXPECT_TRUE(t) << t.error().display();
    client_ = std::make_unique<K7Client<UsbTransport>>(std::move(*t));
    return *client_;
  }

  // Gathers copies of the received requests with this opcode, oldest first. The record covers the
  // whole test, so after several calls front() is the very first such request, back() the latest,
  // and size() a running total.
  std::vector<contract::K7WireMessage> sent(std::uint16_t opcode) const {
    std::vector<contract::K7WireMessage> out;
    for (auto& r : rec->requests())
      if (r.opcode == opcode) out.push_back(r);
    return out;
  }

  // Declared first so that it outlives the device, the client and the driver, which work with it.
  runtime::FakeClock clock;
  platform::usb::memory::Bus bus;
  std::shared_ptr<k7sim::Recorder> rec = std::make_shared<k7sim::Recorder>();
  std::shared_ptr<platform::usb::memory::Device> dev;
  std::unique_ptr<K7Client<UsbTransport>> client_;
  logging::CaptureSink sink;
  // Declared last: it starts once the clock exists and is stopped before any other member goes
  // away.
  k7sim::TimeDriver driver{clock};
};

TEST_F(UsbRig, OpeningPicksTheBulkAlternateSettingAndFlushes) {
  open();
  // The pair is interface 0 with alternate setting 1.
  EXPECT_EQ(dev->alt_settings_selected(), (std::vector<std::pair<std::uint8_t, std::uint8_t>>{{0, 1}}));
  EXPECT_EQ(dev->claimed(), (std::vector<std::uint8_t>{0}));
  EXPECT_EQ(dev->clear_halts(), 1u);
  EXPECT_TRUE(sink.contains("UsbTransport: found Tovrin device"));
  EXPECT_TRUE(sink.contains("USB flush: endpoint ready (stale bytes cleared)"));
  // In a USB endpoint address the top bit marks the IN direction, so 0x81 is IN endpoint 1.
  EXPECT_EQ(client_->transport().bulk().ep_in, 0x81);
  EXPECT_EQ(client_->transport().read_timeout(), std::chrono::milliseconds(10000));
  client_.reset();
  EXPECT_TRUE(dev->claimed().empty());  // released when the transport goes
}

// Sets one device fault at a time and resets f between them, so each outcome belongs to a single
// step. A failed open or claim ends the attempt with that step's name in the error, while a
// refused alternate setting is logged and the open still succeeds.
TEST_F(UsbRig, OpenFailuresNameTheStep) {
  auto identity = k7sim::usb_identity("S1");
  dev = k7sim::UsbLink::plug(bus, clock, rec, identity);
  platform::usb::memory::Faults f;
  f.open_error = "access denied";
  dev->set_faults(f);
  EXPECT_EQ(UsbTransport::open_device_info(bus, identity, device::TovrinModel::K7, clock).error().display(),
            "usb_error: open device: access denied");
  f = {};
  f.claim_error = "exclusive access (0xe00002c5)";
  dev->set_faults(f);
  EXPECT_EQ(UsbTransport::open_device_info(bus, identity, device::TovrinModel::K7, clock).error().display(),
            "usb_error: claim_interface(0): exclusive access (0xe00002c5)");
  f = {};
  f.set_alt_error = "stall";
  dev->set_faults(f);
  EXPECT_TRUE(UsbTransport::open_device_info(bus, identity, device::TovrinModel::K7, clock));
  EXPECT_TRUE(sink.contains("UsbTransport: SET_INTERFACE failed — continuing"));
}

TEST(FindBulkInterface, NeedsBothDirectionsInOneSetting) {
  runtime::FakeClock clock;
  platform::usb::memory::Bus bus;
  using namespace platform::usb;
  // The IN endpoint is bulk but the OUT endpoint is an interrupt one, so the search must look at
  // the transfer type as well as the direction.
  ConfigDescriptor only_in{1, {InterfaceDescriptor{0, {AltSetting{0, 0, 0, 0, 0, {{0x81, Direction::In, TransferType::Bulk, 512}, {0x02, Direction::Out, TransferType::Interrupt, 64}}}}}}};
  auto d = std::make_shared<memory::Device>(clock, k7sim::usb_identity("X"), only_in);
  bus.add(d);
  auto h = bus.open(d->info());
  ASSERT_TRUE(h);
  EXPECT_EQ(usb_transport::find_bulk_interface(**h).error().message(),
            "no interface with bulk IN + bulk OUT found in active configuration");
  auto good = std::make_shared<memory::Device>(clock, k7sim::usb_identity("Y", "Tovrin K7", 6), k7sim::usb_config(64));
  bus.add(good);
  auto b = usb_transport::find_bulk_interface(**bus.open(good->info()));
  ASSERT_TRUE(b);
  EXPECT_EQ(b->alt_setting, 1);
  EXPECT_EQ(b->max_packet_size, 64);
  // Both sizes are the largest frame, 24588 bytes, rounded up to whole packets: 385 × 64 = 24640
  // and 49 × 512 = 25088.
  EXPECT_EQ(usb_transport::transfer_size(64), 24640u);
  EXPECT_EQ(usb_transport::transfer_size(512), 25088u);
}

TEST_F(UsbRig, ListsWithOneStreamedFilelist) {
  add_recordings(300);
  auto& c = open();
  auto files = c.list_files_all_inner();
  ASSERT_TRUE(files) << files.error().display();
  ASSERT_EQ(files->size(), 300u);
  EXPECT_EQ((*files)[299].file_name, "REC0299.WAV");
  // No page request means the streamed reply alone held all 300 entries.
  EXPECT_EQ(sent(contract::opcode::R_PARTLIST).size(), 0u);
  EXPECT_EQ(c.transport().read_timeout(), std::chrono::milliseconds(10000));
  // 300 × 57 + 6 bytes arrive as frames of 8180, 8180 and 746.
  EXPECT_TRUE(sink.contains("send_command_streamed: continuation frame"));
}

TEST_F(UsbRig, LegacyListingEndsAtAShortFrame) {
  rec->set_listing_form(k7sim::ListingForm::Legacy);
  add_recordings(5);
  auto files = open().list_files_all_inner();
  ASSERT_TRUE(files);
  ASSERT_EQ(files->size(), 5u);
  EXPECT_EQ((*files)[0].year, 2025);
  EXPECT_EQ((*files)[0].day, 7);
}

// The recorder counts 260 files but its listing stops at 150. The client must notice the gap and
// page in the missing 110 without asking again for what it has.
TEST_F(UsbRig, ShortListingIsCompletedByPaging) {
  add_recordings(260);
  k7sim::Faults f;
  f.filelist_max_entries = 150;
  rec->set_faults(f);
  auto files = open().list_files_all_inner();
  ASSERT_TRUE(files) << files.error().display();
  ASSERT_EQ(files->size(), 260u);
  // Checking every name in order shows that nothing is lost or doubled where the parts join, at
  // entries 150 and 250.
  for (std::size_t i = 0; i < 260; ++i) ASSERT_EQ((*files)[i].file_name, fmt::format("REC{:04}.WAV", i));
  auto pages = sent(contract::opcode::R_PARTLIST);
  ASSERT_EQ(pages.size(), 2u);
  // The payload is two big-endian 32-bit numbers, offset and count. Pages hold at most 100
  // entries: 150 + 100 reaches 250, and the last page asks for the remaining 10.
  EXPECT_EQ(pages[0].payload, (Bytes{0, 0, 0, 150, 0, 0, 0, 100}));
  EXPECT_EQ(pages[1].payload, (Bytes{0, 0, 0, 250, 0, 0, 0, 10}));
}

// Runs three listings on one client with R_FILELIST failing throughout: paging works, the recorder
// is empty, and paging fails too.
TEST_F(UsbRig, FilelistFailureFallsBackToPagingFromZero) {
  add_recordings(120);
  k7sim::Faults f;
  f.firmware_error_for = {contract::opcode::R_FILELIST};
  rec->set_faults(f);
  auto files = open().list_files_all_inner();
  ASSERT_TRUE(files) << files.error().display();
  EXPECT_EQ(files->size(), 120u);
  EXPECT_TRUE(sink.contains("R_FILELIST failed (protocol_error: firmware returned error for opcode=0x0004) — falling back"));
  EXPECT_EQ(sent(contract::opcode::R_PARTLIST).front().payload, (Bytes{0, 0, 0, 0, 0, 0, 0, 100}));

  f.filenum_override = 0;
  rec->set_faults(f);
  auto none = client_->list_files_all_inner();
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // The total is still the two pages of the first listing, 100 and 20 entries.
  EXPECT_EQ(sent(contract::opcode::R_PARTLIST).size(), 2u);  // no page for an empty recorder

  // With the override gone the count is 120 again, so a page is requested and its empty answer
  // becomes an error. The message keeps both causes.
  f.filenum_override.reset();
  f.partlist_empty = true;
  rec->set_faults(f);
  EXPECT_EQ(client_->list_files_all_inner().error().message(),
            "R_FILELIST failed (protocol_error: firmware returned error for opcode=0x0004); R_PARTLIST fallback also "
            "failed (protocol_error: R_PARTLIST returned an empty page at offset 0)");
}

TEST_F(UsbRig, SilentRecorderAfterAFullFrameEndsTheListingAtTheEndProbe) {
  add_recordings(200);  // 6 + 200 × 57 = 11406 bytes: a full first frame, then nothing
  k7sim::Faults f;
  f.filelist_silent_after_first = true;
  rec->set_faults(f);
  auto& c = open();
  // Taken after open() so that time spent opening does not count towards the limit below.
  const auto before = clock.now();
  auto files = c.list_files_all_inner();
  ASSERT_TRUE(files) << files.error().display();
  EXPECT_EQ(files->size(), 200u);  // 143 from the listing, the rest paged
  EXPECT_TRUE(sink.contains("no further frame at a valid end-of-reply point (usb_error: read_frame: USB IN timeout)"));
  EXPECT_LT(clock.now() - before, std::chrono::seconds(10));  // the probe waited 1.5 s, not 30 s
  // A frame of 8180 bytes less the 6-byte head leaves 8174, which is 143 whole entries of 57 bytes
  // and a 23-byte rest. The cut entry is not used, so paging starts at 143 and asks for 200 − 143
  // = 57 entries.
  EXPECT_EQ(sent(contract::opcode::R_PARTLIST).front().payload, (Bytes{0, 0, 0, 143, 0, 0, 0, 57}));
  EXPECT_EQ(c.transport().read_timeout(), std::chrono::milliseconds(10000));
}

// The recorder would send 520 frames, more than the cap of 512. The logged size is 512 × 8180
// bytes, and hitting the cap does not fail the listing.
TEST_F(UsbRig, EndlessReplyIsCutAtTheFrameCap) {
  add_recordings(3);
  k7sim::Faults f;
  f.filelist_endless_frames = 520;
  rec->set_faults(f);
  auto files = open().list_files_all_inner();
  ASSERT_TRUE(files) << files.error().display();
  EXPECT_EQ(files->size(), 3u);
  EXPECT_TRUE(sink.contains("exceeded 512 frames (4188160 bytes) — refusing to keep reading"));
}

TEST_F(UsbRig, DeviceInformationAndClock) {
  rec->set_serial("K7A1");
  // The first number is the free space: used storage is reported below as 8000 − 3000 = 5000.
  rec->set_storage(3000, 8000);
  rec->set_power(2, 55);
  auto& c = open();
  auto info = c.query_device_info();
  ASSERT_TRUE(info);
  EXPECT_EQ(json::to_text(*info),
            R"({"fw_version":"1.2.30","serial":"K7A1","battery_pct":55,"charge_status":2,"storage_used_mb":5000,"storage_total_mb":8000,"model":"Tovrin K7","device_sn":"K7A1"})");
  // The first request of a client carries sequence number 0, the next ones count up.
  auto devs = sent(contract::opcode::R_DEVICE);
  EXPECT_EQ(devs.at(0).seq, 0u);
  // Number 1 went to another request between these two within the same query.
  EXPECT_EQ(sent(contract::opcode::STORAGE_QUERY).at(0).seq, 2u);

  // Both replies are now too short to parse. The query still succeeds and falls back to defaults:
  // "unknown" for the version, an empty serial, no device_sn and zero storage.
  rec->set_raw_reply(contract::opcode::R_DEVICE, {1, 2, 3});
  rec->set_raw_reply(contract::opcode::STORAGE_QUERY, {0, 0, 0, 9});
  info = c.query_device_info();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->fw_version, "unknown");
  EXPECT_EQ(info->serial, "");
  EXPECT_FALSE(info->device_sn);
  EXPECT_EQ(info->storage_total_mb, 0u);
  EXPECT_EQ(info->storage_used_mb, 0u);

  rec->set_time({2025, 12, 31, 23, 59, 58});
  auto t = c.query_time();
  ASSERT_TRUE(t);
  EXPECT_EQ(t->display(), "2025-12-31 23:59:58");
  auto w = client::build_w_time_payload({2026, 1, 2, 3, 4, 5});
  auto ack = c.send_command(c.request(contract::opcode::W_TIME, Bytes(w->begin(), w->end())));
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->payload, Bytes{0});
  // Reading the recorder's own clock proves that the payload was decoded to the intended time,
  // beyond the zero acknowledgement.
  EXPECT_EQ(rec->time().display(), "2026-01-02 03:04:05");
}

TEST_F(UsbRig, StatusCommandsAndLiveAudioControl) {
  auto& c = open();
  EXPECT_EQ(c.skimlet_set_connection(1, {1, 2, 3, 4, 5, 6}), 2);  // nothing of that MAC is connected
  EXPECT_EQ(sent(contract::opcode::SKIMLET_CONNECT).back().payload, (Bytes{1, 1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(c.skimlet_unbond(0, std::nullopt), 0);
  // Without a MAC the payload is the single mode byte, not a mode byte followed by six zeros.
  EXPECT_EQ(sent(contract::opcode::SKIMLET_UNBOND).back().payload, Bytes{0});
  EXPECT_EQ(c.ota_request({1, 2, 3, 4}, 0x01020304), 0);
  // The first four bytes are passed through as given; the number follows in big-endian order.
  EXPECT_EQ(sent(contract::opcode::W_OTA_REQ).back().payload, (Bytes{1, 2, 3, 4, 1, 2, 3, 4}));
  // An empty reply must not pass for success: the status becomes 1 instead of 0.
  rec->set_raw_reply(contract::opcode::SKIMLET_UNBOND, {});
  EXPECT_EQ(c.skimlet_unbond(1, std::array<std::uint8_t, 6>{9, 9, 9, 9, 9, 9}), 1);

  EXPECT_TRUE(c.rt_audio_ctrl(1, 2));
  EXPECT_EQ(sent(contract::opcode::W_RT_AUDIO_CTRL).back().payload, (Bytes{0, 0, 0, 1, 0, 0, 0, 2}));
  // For this command success needs an acknowledgement that is present and not 5, the rejected
  // value tried next. A missing one gets its own message.
  rec->set_raw_reply(contract::opcode::W_RT_AUDIO_CTRL, {});
  EXPECT_EQ(c.rt_audio_ctrl(0, 2).error().message(), "W_RT_AUDIO_CTRL response empty (treated as failure)");
  rec->set_raw_reply(contract::opcode::W_RT_AUDIO_CTRL, {0x05});
  EXPECT_EQ(c.rt_audio_ctrl(0, 2).error().message(), "W_RT_AUDIO_CTRL rejected: ack=0x05");
}

TEST_F(UsbRig, RepliesAreMatchedBySequenceNumber) {
  add_recordings(4);
  auto& c = open();
  k7sim::Faults f;
  // One reply with another sequence number comes before the real one. The client drops it and
  // keeps waiting, so the count still arrives.
  f.foreign_seq_replies = 1;
  rec->set_faults(f);
  EXPECT_EQ(c.get_file_count(), 4u);
  EXPECT_TRUE(sink.contains("send_command: dropping non-matching frame"));

  f = {};
  f.firmware_error_for = {contract::opcode::R_FILENUM};
  rec->set_faults(f);
  EXPECT_EQ(c.get_file_count().error().display(), "protocol_error: firmware returned error for opcode=0x0006");

  // An opcode the recorder does not know.
  f = {};
  rec->set_faults(f);
  // Built by hand because the opcode is outside the known set, but numbered by the client so that
  // the error reply can be matched to it.
  auto r = c.send_command(contract::K7WireMessage{0x0777, c.next_seq(), {}});
  EXPECT_EQ(r.error().display(), "protocol_error: firmware returned error for opcode=0x0777");

  rec->set_raw_reply(contract::opcode::R_FILENUM, {0, 1});
  EXPECT_EQ(c.get_file_count().error().message(), "R_FILENUM response too short: 2 bytes");
}

TEST_F(UsbRig, SilenceAndWrongSequenceTimeOut) {
  auto& c = open();
  k7sim::Faults f;
  f.stall = true;
  rec->set_faults(f);
  EXPECT_EQ(c.get_file_count().error().display(), "timeout: response timeout for opcode=0x0006");

  f = {};
  // Here the mismatched reply takes the place of the real one, so after dropping it the client
  // runs into the response timeout.
  f.wrong_seq_replies = 1;
  rec->set_faults(f);
  auto r = c.get_file_count();
  EXPECT_EQ(r.error().kind(), contract::K7Error::Kind::Timeout);

  // The carrier's own limit, when it is the shorter one.
  f = {};
  f.stall = true;
  rec->set_faults(f);
  // read_frame() is called directly, without the client's response deadline around it, so the
  // carrier's own error shows: usb_error rather than timeout.
  c.transport().set_read_timeout(std::chrono::milliseconds(1500));
  EXPECT_EQ(c.transport().read_frame().error().display(), "usb_error: read_frame: USB IN timeout");
}

TEST_F(UsbRig, FrameChecksOnTheWire) {
  auto& c = open();
  auto& t = c.transport();
  // Queues raw bytes on the IN endpoint, bypassing the recorder, so malformed frames can be fed to
  // the reader.
  auto push = [&](Bytes b) { dev->push_in(0x81, std::move(b)); };

  push({0x12, 0x35, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(t.read_frame().error().message(), "bad USB frame magic: 0x1235 (expected 0x1234)");
  // The 12-byte header is magic (2), opcode (2), sequence number (4) and payload length (4),
  // big-endian. The length 0x6001 is 24577, one above the limit, and is refused from the header
  // alone as no payload follows.
  push({0x12, 0x34, 0, 1, 0, 0, 0, 0, 0, 0, 0x60, 0x01});
  EXPECT_EQ(t.read_frame().error().message(), "payload_len 24577 exceeds AUDIO_MAX_FRAME_PAYLOAD 24576");
  auto max = contract::K7WireMessage{1, 1, Bytes(24576, 1)}.to_bytes();
  push(max);
  auto ok = t.read_frame();
  ASSERT_TRUE(ok) << ok.error().display();
  EXPECT_EQ(ok->payload.size(), 24576u);

  // 512 bytes in all: a pad byte follows; a wrong one is reported, the frame still returned.
  auto f512 = contract::K7WireMessage{1, 2, Bytes(500, 2)}.to_bytes();
  f512.push_back(0x01);
  push(f512);
  auto padded = t.read_frame();
  ASSERT_TRUE(padded);
  EXPECT_TRUE(sink.contains("USB pad byte is 0x01 (expected 0x00)"));
  // A missing pad byte costs the 50 ms pad limit and nothing else.
  push(contract::K7WireMessage{1, 3, Bytes(500, 3)}.to_bytes());
  EXPECT_EQ(t.read_frame()->seq, 3u);
  push(contract::K7WireMessage{1, 4, {}}.to_bytes());
  EXPECT_EQ(t.read_frame()->seq, 4u);
  // 8192 bytes in all: no pad byte is read, the next frame is intact.
  push(contract::K7WireMessage{1, 5, Bytes(8180, 5)}.to_bytes());
  push(contract::K7WireMessage{1, 6, {6}}.to_bytes());
  EXPECT_EQ(t.read_frame()->seq, 5u);
  EXPECT_EQ(t.read_frame()->payload, Bytes{6});

  // The request count must not change: an oversized frame is refused before any of it reaches the
  // recorder.
  const auto before = rec->requests().size();
  EXPECT_EQ(t.write_frame(contract::K7WireMessage{1, 9, Bytes(24577, 0)}).error().message(),
            "frame too large: 24589 bytes (max 24588)");
  EXPECT_EQ(rec->requests().size(), before);
}

TEST_F(UsbRig, FlushStopsAtTheDrainCap) {
  auto& c = open();
  for (int i = 0; i < 40; ++i) dev->push_in(0x81, Bytes(64, 0xEE));
  c.transport().flush();
  EXPECT_TRUE(sink.contains("USB flush: reached drain cap — proceeding anyway"));
  // The flush gives up after 32 transfers, leaving 8 of the 40, so a device that keeps sending
  // cannot hold it forever.
  EXPECT_EQ(dev->queued_in_transfers(), 8u);
  EXPECT_EQ(dev->clear_halts(), 1u);  // only the open clears a halt

  platform::usb::memory::Faults f;
  f.clear_halt_hangs = true;
  dev->set_faults(f);
  usb_transport::flush_usb_in_endpoint(*bus.open(dev->info()), 0x81, 512, true);
  EXPECT_TRUE(sink.contains("USB flush: clear_halt timed out (non-fatal)"));
  // Lets the hung call finish before the fixture takes the device down.
  dev->release_hang();
}

TEST_F(UsbRig, PullsAWholeRecordingAndStopsOnADroppedLink) {
  const Bytes audio = k7sim::make_wav(200000, 7);
  rec->add_recording({"LONG.WAV", audio});
  auto& c = open();
  client::PullThroughput thr;
  std::vector<std::uint64_t> progress;
  auto emit = [&](std::string_view ev, json::Value v) {
    EXPECT_EQ(ev, "k7://file-progress");
    progress.push_back(v.find("bytes_transferred")->as_uint());
  };
  client::PullRequest req{"LONG.WAV", audio.size(), "K7SIM0001", "LONG.WAV", "LONG.WAV"};
  auto bytes = c.pull_file(req, emit, thr, 24576);
  ASSERT_TRUE(bytes) << bytes.error().display();
  EXPECT_EQ(*bytes, audio);
  // Eight blocks of 24576 make 196608 bytes, so the recording needs a ninth, shorter one, with one
  // progress event per block.
  EXPECT_EQ(progress.size(), 9u);
  EXPECT_EQ(progress.back(), audio.size());
  EXPECT_TRUE(sink.contains("k7 ble throughput"));

  k7sim::Faults f;
  // Two blocks are 49152 bytes, so the link drops early in the third. The result is then an error
  // and not the part received so far.
  f.disconnect_after_file_bytes = 50000;
  rec->set_faults(f);
  auto cut = c.pull_file(req, nullptr, thr, 24576);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().kind(), contract::K7Error::Kind::UsbError);
}

TEST_F(UsbRig, SmokeCommandAndEnumeration) {
  // The serial in the recorder's reply differs from the USB serial K7SIM0001 on purpose: the smoke
  // command reports the former, enumeration the latter.
  rec->set_serial("K7A1");
  open();
  EXPECT_EQ(json::write(usb_transport::k7_usb_smoke(bus, clock)), R"({"ok":true,"fw_version":"1.2.30","serial":"K7A1"})");

  platform::usb::memory::Bus empty;
  EXPECT_EQ(json::write(usb_transport::k7_usb_smoke(empty, clock)),
            R"j({"ok":false,"error":"UsbError(\"no Tovrin comms device connected\")"})j");

  // A recorder without a USB serial is still listed, under a substitute id, "1:9", whose second
  // part is the 9 given here.
  auto nameless = std::make_shared<platform::usb::memory::Device>(clock, k7sim::usb_identity("", "Tovrin R5", 9),
                                                                  k7sim::usb_config());
  bus.add(nameless);
  auto keyboard_id = k7sim::usb_identity("KB", "Keyboard", 3);
  // A device from another vendor must be skipped, which is why the iterator ends after two ids.
  keyboard_id.vendor_id = 0x046D;
  keyboard_id.manufacturer = "Logi";
  bus.add(std::make_shared<platform::usb::memory::Device>(clock, keyboard_id, k7sim::usb_config()));
  usb_transport::UsbServiceIterator it(bus);
  EXPECT_EQ(usb_transport::connected_serials_next(it), "K7SIM0001");
  EXPECT_EQ(usb_transport::connected_serials_next(it), "1:9");
  EXPECT_EQ(usb_transport::connected_serials_next(it), std::nullopt);
  EXPECT_EQ(usb_transport::collect_recorder_ids(usb_transport::collect_usb_devices(bus)),
            (std::vector<std::string>{"K7SIM0001", "1:9"}));
}

// A reply too short to parse still counts as a working link: ok stays true and the fields take
// their defaults.
TEST_F(UsbRig, SmokeReportsAShortDeviceReply) {
  rec->set_raw_reply(contract::opcode::R_DEVICE, {1, 2, 3});
  open();
  EXPECT_EQ(json::write(usb_transport::k7_usb_smoke(bus, clock)), R"({"ok":true,"fw_version":"unknown","serial":""})");
}

}  // namespace
