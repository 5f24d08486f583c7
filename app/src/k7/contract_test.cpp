/*
 * Pins the recorder contract's observable forms: the framed wire messages, the error and time
 * texts, the JSON records and lossy text decoding. Expected bytes and strings are spelled out in
 * full, so a change of field order, padding or wording shows up as a failed comparison. Frames and
 * one file record also go out and back in, which ties the writer and the reader together. The
 * tests share no state; the frame error cases build their input from a common header helper.
 */
#include "k7/contract.h"

#include <gtest/gtest.h>

#include "json/record.h"

using namespace k7::contract;

namespace {

// Hand-built 12-byte header, independent of to_bytes: two magic bytes, opcode 4, sequence 9, then
// the payload length high byte first, so a length of 10 ends in 0, 0, 0, 10.
std::vector<std::uint8_t> header(std::uint8_t m0, std::uint8_t m1, std::uint32_t len) {
  return {m0, m1, 0x00, 0x04, 0, 0, 0, 9, static_cast<std::uint8_t>(len >> 24), static_cast<std::uint8_t>(len >> 16),
          static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len)};
}

TEST(WireFrame, SerialisesHeaderBigEndianAndRoundTrips) {
  K7WireMessage empty{0x0006, 0x01020304, {}};
  EXPECT_EQ(empty.to_bytes(), (std::vector<std::uint8_t>{0x12, 0x34, 0x00, 0x06, 1, 2, 3, 4, 0, 0, 0, 0}));

  K7WireMessage m{0x1A2B, 0xFFFFFFFF, {1, 2, 3, 250}};
  auto back = K7WireMessage::from_bytes(m.to_bytes());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, m);
}

TEST(WireFrame, FromBytesErrorsAndTrailingBytes) {
  // These bytes would fail the magic test too (0x12 0x12), so the expected message also fixes the
  // order: length is checked before magic.
  std::vector<std::uint8_t> eleven(11, 0x12);
  EXPECT_EQ(K7WireMessage::from_bytes(eleven).error(), "frame too short: 11 bytes (need 12)");

  auto bad = header(0xAB, 0xCD, 0);
  EXPECT_EQ(K7WireMessage::from_bytes(bad).error(), "bad frame magic: 0xabcd (expected 0x1234)");

  auto under = header(0x12, 0x34, 10);
  under.insert(under.end(), {1, 2, 3, 4});
  EXPECT_EQ(K7WireMessage::from_bytes(under).error(), "frame payload underrun: have 4 bytes after header, need 10");

  // Two bytes are declared and five follow; the parser takes 7 and 8 and leaves the rest out of
  // the payload without an error.
  auto extra = header(0x12, 0x34, 2);
  extra.insert(extra.end(), {7, 8, 9, 10, 11});
  auto f = K7WireMessage::from_bytes(extra);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->payload, (std::vector<std::uint8_t>{7, 8}));
  EXPECT_EQ(f->opcode, 0x0004);
  EXPECT_EQ(f->seq, 9u);

  // A length near 2^32 must not wrap the bounds test.
  auto huge = header(0x12, 0x34, 0xFFFFFFFF);
  // Added in 32 bits, 12 + 4294967295 would come to 11, and a 12-byte frame would pass for long
  // enough.
  EXPECT_EQ(K7WireMessage::from_bytes(huge).error(),
            "frame payload underrun: have 0 bytes after header, need 4294967295");
}

TEST(K7ErrorText, DisplayAndDebugForms) {
  EXPECT_EQ(K7Error::not_connected().display(), "not_connected");
  EXPECT_EQ(K7Error::timeout("abc").display(), "timeout: abc");
  EXPECT_EQ(K7Error::ble_unavailable("x").display(), "ble_unavailable: x");
  EXPECT_EQ(K7Error::protocol("p").display(), "protocol_error: p");
  EXPECT_EQ(K7Error::io("i").display(), "io: i");
  EXPECT_EQ(fmt::format("{}", K7Error::usb("u")), "usb_error: u");
  EXPECT_EQ(K7Error::usb("no Tovrin comms device connected").debug(), "UsbError(\"no Tovrin comms device connected\")");
  EXPECT_EQ(K7Error::io("say \"hi\" \\ now").debug(), "Io(\"say \\\"hi\\\" \\\\ now\")");
}

TEST(DeviceTime, DisplayAndDebug) {
  K7DeviceTime t{2025, 3, 7, 9, 5, 2};
  EXPECT_EQ(t.display(), "2025-03-07 09:05:02");
  EXPECT_EQ((K7DeviceTime{2025, 13, 1, 0, 0, 0}).debug(),
            "K7DeviceTime { year: 2025, month: 13, day: 1, hour: 0, minute: 0, second: 0 }");
}

TEST(Records, KeyOrderOmissionsAndNulls) {
  K7FileEntry f{"A.wav", 1234, 2025, 3, 7, 9, 5, "00ff", false, std::nullopt};
  EXPECT_EQ(json::to_text(f),
            R"({"file_name":"A.wav","file_size":1234,"year":2025,"month":3,"day":7,"hour":9,"minute":5,"md5_hex":"00ff","synced":false})");
  f.recording = true;
  EXPECT_TRUE(json::to_text(f).ends_with(R"("synced":false,"recording":true})"));

  EXPECT_EQ(json::to_text(K7DeviceStatus{"S1", K7DeviceState::idle, std::nullopt}), R"({"serial":"S1","state":"idle"})");
  EXPECT_EQ(json::to_text(K7DeviceStatus{"S1", K7DeviceState::busy, "usb"}),
            R"({"serial":"S1","state":"busy","transport_kind":"usb"})");

  // Here an unset optional stays as a null key, where the file and status records leave the key
  // out.
  EXPECT_EQ(json::to_text(BleScanResult{"abc", std::nullopt, std::nullopt}),
            R"({"peripheral_id":"abc","name":null,"rssi":null})");
  EXPECT_EQ(json::to_text(BleScanResult{"abc", "Tovrin K7", -61}), R"({"peripheral_id":"abc","name":"Tovrin K7","rssi":-61})");

  EXPECT_EQ(json::to_text(SkimletDevice{"Clip", "AA:BB:CC:DD:EE:FF", {}, {}, {}}), R"({"name":"Clip","mac":"AA:BB:CC:DD:EE:FF"})");
  EXPECT_EQ(json::to_text(SkimletInfo{false, {}, {}, {}}), R"({"connected":false})");

  K7DeviceInfo info{"1.2.30", "", 80, 1, 100, 8000, "Tovrin K7", std::nullopt};
  EXPECT_EQ(json::to_text(info),
            R"({"fw_version":"1.2.30","serial":"","battery_pct":80,"charge_status":1,"storage_used_mb":100,"storage_total_mb":8000,"model":"Tovrin K7"})");

  EXPECT_EQ(json::to_text(K7DeviceSummary{"S", "Tovrin R5", K7DeviceState::offline, std::nullopt, 3}),
            R"({"serial":"S","model":"Tovrin R5","state":"offline","file_count":3})");

  std::string out;
  serialize_files_listing(out, K7FilesChanged{"S", {}});
  EXPECT_EQ(out, R"({"serial":"S","files":[]})");
  EXPECT_EQ(json::to_text(K7TransferProgress{"S", "a.wav", 10, 20}),
            R"({"serial":"S","file_name":"a.wav","bytes_transferred":10,"total_bytes":20})");

  // Listed in the enumerators' numeric order, so reordering the enum breaks this as surely as
  // renaming a value.
  const char* names[] = {"not_paired", "idle", "recording", "transferring", "offline", "busy"};
  for (int i = 0; i < 6; ++i)
    EXPECT_EQ(json::enum_name(static_cast<K7DeviceState>(i)), names[i]);

  // The daemon's stored cache reads back what it wrote.
  auto back = json::from_text<K7FileEntry>(json::to_text(f));
  // By now f has recording set, so the optional field is part of the round trip.
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, f);
}

TEST(Records, NewDeviceEntryIsEmptyAndNotPaired) {
  auto e = DeviceEntry::make("K7-1", "Tovrin K7");
  EXPECT_EQ(e.serial, "K7-1");
  EXPECT_EQ(e.model, "Tovrin K7");
  EXPECT_EQ(e.state, K7DeviceState::not_paired);
  EXPECT_TRUE(e.files.empty());
  EXPECT_TRUE(e.staged_names.empty());
  EXPECT_FALSE(e.device_info || e.peripheral_id || e.transport_kind || e.in_flight);
}

TEST(LossyUtf8, ReplacesInvalidSequences) {
  const std::uint8_t bytes[] = {'a', 0xC3, 0xA9, 0xFF, 'b', 0xE2, 0x82, 'c', 0xF0, 0x9F, 0x98, 0x80};
  // The lone 0xFF and the cut-off pair E2 82 each give one replacement character, and the c that
  // ends the pair is kept. The literal is split because a hex escape would swallow the b or c
  // after it.
  EXPECT_EQ(lossy_utf8(bytes), "a\xC3\xA9\xEF\xBF\xBD" "b\xEF\xBF\xBD" "c\xF0\x9F\x98\x80");
}

}  // namespace
