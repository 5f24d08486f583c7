/*
 * Turns wire frames into bytes and back, gives errors and clock values their text forms, and
 * writes front end records as JSON. A frame goes out through to_bytes, which wraps append_to, and
 * comes back through from_bytes, which checks size, magic and length before it builds a message.
 * read_frame sits on the carrier's read_frame_until and turns an absent frame into a timeout
 * error. Nothing here keeps state between calls.
 */
#include "k7/contract.h"

#include "bytes.h"
#include "text/text.h"

#include <fmt/format.h>

namespace k7::contract {

namespace {

// Escapes just the double quote and the backslash, so a"b becomes "a\"b"; control characters such
// as newlines pass through unchanged.
std::string quote_debug(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}


}  // namespace

std::string lossy_utf8(std::span<const std::uint8_t> b) {
  return text::lossy_utf8(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

namespace {

template <class T>
void append_json(std::string& out, const T& v) {
  out += json::to_text(v);
}

}  // namespace

// Appends after whatever out already holds, so several frames can share one buffer. Opcode 1, seq
// 2 and no payload give 12 34 00 01 00 00 00 02 00 00 00 00.
void K7WireMessage::append_to(std::vector<std::uint8_t>& out) const {
  out.reserve(out.size() + FRAME_HEADER_LEN + payload.size());
  bytes::put_be16(out, FRAME_MAGIC);
  bytes::put_be16(out, opcode);
  bytes::put_be32(out, seq);
  bytes::put_be32(out, static_cast<std::uint32_t>(payload.size()));
  out.insert(out.end(), payload.begin(), payload.end());
}

std::vector<std::uint8_t> K7WireMessage::to_bytes() const {
  std::vector<std::uint8_t> out;
  append_to(out);
  return out;
}

std::expected<K7WireMessage, std::string> K7WireMessage::from_bytes(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < FRAME_HEADER_LEN)
    return std::unexpected(fmt::format("frame too short: {} bytes (need 12)", bytes.size()));
  const std::uint16_t magic = bytes::be16(bytes.data());
  if (magic != FRAME_MAGIC)
    return std::unexpected(fmt::format("bad frame magic: 0x{:04x} (expected 0x1234)", magic));
  // The length field follows magic (2), opcode (2) and seq (4), hence offset 8.
  const std::uint32_t len = bytes::be32(bytes.data() + 8);
  // Cannot wrap below zero, because shorter input was rejected above. Input of 20 bytes leaves 8,
  // so an announced length of 9 fails and 5 succeeds with 3 bytes ignored.
  const std::size_t have = bytes.size() - FRAME_HEADER_LEN;
  if (have < len)
    return std::unexpected(fmt::format("frame payload underrun: have {} bytes after header, need {}", have, len));
  K7WireMessage m;
  m.opcode = bytes::be16(bytes.data() + 2);
  m.seq = bytes::be32(bytes.data() + 4);
  m.payload.assign(bytes.begin() + FRAME_HEADER_LEN, bytes.begin() + FRAME_HEADER_LEN + len);
  return m;
}

std::string K7Error::display() const {
  switch (kind_) {
    case Kind::BleUnavailable: return "ble_unavailable: " + message_;
    case Kind::NotConnected: return "not_connected";
    case Kind::Timeout: return "timeout: " + message_;
    case Kind::ProtocolError: return "protocol_error: " + message_;
    case Kind::Io: return "io: " + message_;
    case Kind::UsbError: return "usb_error: " + message_;
  }
  // Reached just for a value outside the enumerators, since each case above returns.
  return message_;
}

std::string K7Error::debug() const {
  switch (kind_) {
    case Kind::BleUnavailable: return "BleUnavailable(" + quote_debug(message_) + ")";
    case Kind::NotConnected: return "NotConnected";
    case Kind::Timeout: return "Timeout(" + quote_debug(message_) + ")";
    case Kind::ProtocolError: return "ProtocolError(" + quote_debug(message_) + ")";
    case Kind::Io: return "Io(" + quote_debug(message_) + ")";
    case Kind::UsbError: return "UsbError(" + quote_debug(message_) + ")";
  }
  return message_;
}

std::string K7DeviceTime::display() const {
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", year, month, day, hour, minute, second);
}

std::string K7DeviceTime::debug() const {
  return fmt::format("K7DeviceTime {{ year: {}, month: {}, day: {}, hour: {}, minute: {}, second: {} }}", year, month,
                     day, hour, minute, second);
}

std::expected<K7WireMessage, K7Error> K7Transport::read_frame() {
  auto r = read_frame_until(std::nullopt);
  if (!r) return std::unexpected(std::move(r.error()));
  if (!*r) return std::unexpected(K7Error::timeout("read_frame: no frame"));
  // The first dereference unwraps the expected, the second the optional; both were checked above.
  return std::move(**r);
}

DeviceEntry DeviceEntry::make(std::string_view serial, std::string_view model) {
  DeviceEntry e;
  e.serial = std::string(serial);
  e.model = std::string(model);
  return e;
}

void serialize_device_info(std::string& out, const K7DeviceInfo& v) { append_json(out, v); }
void serialize_device_status_brief(std::string& out, const K7DeviceStatus& v) { append_json(out, v); }
void serialize_device_summary(std::string& out, const K7DeviceSummary& v) { append_json(out, v); }
void serialize_scan_result(std::string& out, const BleScanResult& v) { append_json(out, v); }
void serialize_files_listing(std::string& out, const K7FilesChanged& v) { append_json(out, v); }

}  // namespace k7::contract
