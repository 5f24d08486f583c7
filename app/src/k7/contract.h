// What every K7 carrier and the client share: the wire frame, the opcodes, the error type, the
// recorder clock record and the carrier contract; plus the records that reach the front end.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "json/record.h"
#include "k7/device.h"

namespace runtime {
// A forward declaration is enough here because the transport interface merely returns a reference
// to it.
class Clock;
}

namespace k7::contract {

// Occupies the first two bytes of a frame. from_bytes rejects any other value, and its error text
// spells out 0x1234 literally, so a new value must be changed there too.
inline constexpr std::uint16_t FRAME_MAGIC = 0x1234;
// The sum of the header fields: 2 + 2 + 4 + 4. The parser reads them at fixed offsets 0, 2, 4 and
// 8, so a layout change must touch this constant, append_to and from_bytes together.
inline constexpr std::size_t FRAME_HEADER_LEN = 12;

namespace opcode {
// These numbers go onto the wire as they stand, so changing one changes the protocol. The list has
// gaps and is not in numeric order throughout. from_bytes does not check against it, so an
// unlisted opcode still parses.
inline constexpr std::uint16_t R_DEVICE = 0x0001;
inline constexpr std::uint16_t R_TIME = 0x0002;
inline constexpr std::uint16_t W_TIME = 0x0003;
inline constexpr std::uint16_t R_FILELIST = 0x0004;
inline constexpr std::uint16_t R_FILENUM = 0x0006;
inline constexpr std::uint16_t W_FILEDEL = 0x0007;
inline constexpr std::uint16_t W_OTA_REQ = 0x0008;
inline constexpr std::uint16_t W_OTA_DATA = 0x0009;
inline constexpr std::uint16_t STORAGE_QUERY = 0x0010;
inline constexpr std::uint16_t R_NEWFILE = 0x0012;
inline constexpr std::uint16_t R_FILE_ANY = 0x0015;
inline constexpr std::uint16_t R_PARTLIST = 0x001A;
inline constexpr std::uint16_t R_RT_AUDIO_FORMAT = 0x0020;
inline constexpr std::uint16_t W_RT_AUDIO_CTRL = 0x0021;
inline constexpr std::uint16_t R_RT_AUDIO_STREAM = 0x0022;
inline constexpr std::uint16_t W_ENTER_ADFU = 0xF00E;
inline constexpr std::uint16_t SKIMLET_CONNECT = 0x1002;
inline constexpr std::uint16_t SKIMLET_INFO = 0x1003;
inline constexpr std::uint16_t POWER_QUERY = 0x1004;
inline constexpr std::uint16_t SKIMLET_SCAN = 0x1005;
inline constexpr std::uint16_t SKIMLET_POLL = 0x1006;
inline constexpr std::uint16_t SKIMLET_PAIRED = 0x1007;
inline constexpr std::uint16_t SKIMLET_UNBOND = 0x1008;
inline constexpr std::uint16_t FIRMWARE_ERROR = 0xFFFF;
}  // namespace opcode

// Device text: UTF-8 with every invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::span<const std::uint8_t> bytes);

// One frame: 12-byte big-endian header (magic, opcode, seq, payload length) and the payload.
struct K7WireMessage {
  // Accepted as any 16-bit value; deciding whether it fits the exchange is left to the code that
  // receives the frame.
  std::uint16_t opcode = 0;
  // Copied to and from the header unchanged. Parsing does not compare it with an earlier frame, so
  // matching a reply to its request must happen above this type.
  std::uint32_t seq = 0;
  // An owned copy, so a parsed message stays valid after the input buffer is reused. May be empty,
  // in which case the frame is the header alone.
  std::vector<std::uint8_t> payload;

  // Returns a fresh buffer holding exactly this frame; use append_to to add the frame to bytes
  // already collected.
  std::vector<std::uint8_t> to_bytes() const;
  void append_to(std::vector<std::uint8_t>& out) const;
  // Bytes past the announced payload are ignored. The error is a plain text.
  static std::expected<K7WireMessage, std::string> from_bytes(std::span<const std::uint8_t> bytes);

  // Compares seq as well, so two frames with the same opcode and payload but different sequence
  // numbers are unequal.
  friend bool operator==(const K7WireMessage&, const K7WireMessage&) = default;
};

// The error of every recorder operation. Display: "timeout: {}", "not_connected", ...
class K7Error {
 public:
  // display() and debug() each switch over these values. A new one needs a case in both, otherwise
  // they fall through to the bare message without a prefix.
  enum class Kind { BleUnavailable, NotConnected, Timeout, ProtocolError, Io, UsbError };

  // A message passed with NotConnected is kept and visible through message(), but neither
  // display() nor debug() prints it.
  K7Error(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  static K7Error ble_unavailable(std::string m) { return {Kind::BleUnavailable, std::move(m)}; }
  // Leaves the message empty, so two errors made here compare equal.
  static K7Error not_connected() { return {Kind::NotConnected, {}}; }
  static K7Error timeout(std::string m) { return {Kind::Timeout, std::move(m)}; }
  static K7Error protocol(std::string m) { return {Kind::ProtocolError, std::move(m)}; }
  static K7Error io(std::string m) { return {Kind::Io, std::move(m)}; }
  static K7Error usb(std::string m) { return {Kind::UsbError, std::move(m)}; }

  // The way to branch on the category of an error without depending on its wording.
  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  std::string display() const;
  // Variant name and quoted message, as in UsbError("no Tovrin comms device connected").
  std::string debug() const;

  // Includes the message: two timeouts with different texts are unequal. Compare kind() when the
  // text does not matter.
  friend bool operator==(const K7Error&, const K7Error&) = default;

 private:
  Kind kind_;
  std::string message_;
};

// The recorder's wall clock, without a time zone. Display: YYYY-MM-DD HH:MM:SS.
struct K7DeviceTime {
  // The zero defaults are not a calendar date; an unfilled value displays as 0000-00-00 00:00:00.
  // No field is range-checked, so month 13 is kept and printed as it is.
  std::uint16_t year = 0;
  std::uint8_t month = 0;
  std::uint8_t day = 0;
  std::uint8_t hour = 0;
  std::uint8_t minute = 0;
  std::uint8_t second = 0;

  // Pads with zeros to fixed widths, so for years up to 9999 the texts sort in time order.
  std::string display() const;
  // K7DeviceTime { year: 2025, month: 13, day: 1, hour: 0, minute: 0, second: 0 }
  std::string debug() const;
  friend bool operator==(const K7DeviceTime&, const K7DeviceTime&) = default;
};

using Clock = std::chrono::steady_clock;

// One carrier per connected recorder (USB bulk or BLE UART). Blocking calls; the client runs one
// exchange at a time on it.
class K7Transport {
 public:
  // Virtual so that a carrier can be destroyed through a pointer to this interface.
  virtual ~K7Transport() = default;

  // Success carries no value; a failure comes back as a K7Error in the result.
  virtual std::expected<void, K7Error> write_frame(const K7WireMessage& frame) = 0;
  // The next complete frame, whatever its opcode and sequence number. Without a deadline the
  // carrier's own read limit bounds the wait; with one, passing it first gives no frame.
  virtual std::expected<std::optional<K7WireMessage>, K7Error> read_frame_until(
      std::optional<Clock::time_point> deadline) = 0;
  // Discards stale input before a new exchange; never fails.
  virtual void flush() = 0;
  virtual std::chrono::milliseconds read_timeout() const = 0;
  // Matters most for read_frame(), which passes no deadline and so relies on this limit to end its
  // wait.
  virtual void set_read_timeout(std::chrono::milliseconds limit) = 0;
  virtual device::TovrinModel model() const = 0;
  // The clock the carrier's limits run on (the client's reply deadline uses it too).
  virtual runtime::Clock& clock() const = 0;

  // Not virtual: it is built on read_frame_until, so a carrier supplies just that one. Where
  // read_frame_until reports no frame as an empty optional, this reports a Timeout error; other
  // errors pass through unchanged.
  std::expected<K7WireMessage, K7Error> read_frame();
};

// ---- records sent to the front end ----

struct K7FileEntry {
  std::string file_name;
  // 64 bits wide, so sizes of 4 GiB and more fit.
  std::uint64_t file_size = 0;
  // The date and time parts stop at the minute, unlike K7DeviceTime, so two files from the same
  // minute cannot be ordered by them.
  std::uint16_t year = 0;
  std::uint8_t month = 0;
  std::uint8_t day = 0;
  std::uint8_t hour = 0;
  std::uint8_t minute = 0;
  std::string md5_hex;
  bool synced = false;
  // Has three states: true, false and not known. An empty value leaves the key out of the JSON,
  // while false is a real answer and is written.
  std::optional<bool> recording;
  friend bool operator==(const K7FileEntry&, const K7FileEntry&) = default;
};

// The numeric fields are plain values starting at zero, so a zero may mean either a real reading
// or one that was not filled in. Just device_sn can express absence.
struct K7DeviceInfo {
  std::string fw_version;
  std::string serial;
  std::uint8_t battery_pct = 0;
  std::uint8_t charge_status = 0;
  std::uint32_t storage_used_mb = 0;
  std::uint32_t storage_total_mb = 0;
  std::string model;
  // Separate from serial above; code that needs an identifier in every case has to use serial,
  // since this one may be empty.
  std::optional<std::string> device_sn;
  friend bool operator==(const K7DeviceInfo&, const K7DeviceInfo&) = default;
};

// JSON uses the texts in the json::Enum table below, not the numbers. A new state needs an entry
// there as well as here.
enum class K7DeviceState : std::uint8_t { not_paired, idle, recording, transferring, offline, busy };

struct K7DeviceStatus {
  std::string serial;
  K7DeviceState state = K7DeviceState::not_paired;
  // Empty when no carrier is named; the JSON then has no such key.
  std::optional<std::string> transport_kind;
};
using K7DeviceStatusBrief = K7DeviceStatus;

// Carries the same serial, state and transport_kind as K7DeviceStatus, plus the model and a file
// count. It holds the count instead of the file records, which keeps it small.
struct K7DeviceSummary {
  std::string serial;
  std::string model;
  K7DeviceState state = K7DeviceState::not_paired;
  std::optional<std::string> transport_kind;
  std::uint64_t file_count = 0;
};

// The name and signal strength may both be missing from a result, so peripheral_id is the one
// field that can identify it.
struct BleScanResult {
  std::string peripheral_id;
  std::optional<std::string> name;
  std::optional<std::int16_t> rssi;
};

// The optional fields distinguish an absent value from zero, which a plain integer could not.
struct SkimletDevice {
  std::string name;
  std::string mac;
  std::optional<std::int32_t> rssi;
  std::optional<std::uint32_t> cod;
  std::optional<std::uint8_t> conn_seq;
  friend bool operator==(const SkimletDevice&, const SkimletDevice&) = default;
};

// The default value means not connected with nothing known. Nothing in the type ties the optional
// fields to connected, so test each one before reading it.
struct SkimletInfo {
  bool connected = false;
  std::optional<std::string> name;
  std::optional<std::string> mac;
  // Optional here, unlike battery_pct in K7DeviceInfo, so an unknown level is distinct from 0.
  std::optional<std::uint8_t> battery_pct;
  friend bool operator==(const SkimletInfo&, const SkimletInfo&) = default;
};

// total_bytes starts at zero, so a percentage computed from a default record must guard against
// division by zero.
struct K7TransferProgress {
  std::string serial;
  std::string file_name;
  std::uint64_t bytes_transferred = 0;
  std::uint64_t total_bytes = 0;
};
using K7FileProgress = K7TransferProgress;

// Pairs one recorder with a vector of files; an empty vector is a valid listing, distinct from the
// K7FilesError record.
struct K7FilesChanged {
  std::string serial;
  std::vector<K7FileEntry> files;
};
using K7FilesListing = K7FilesChanged;

// Has no file name: it concerns a recorder as a whole, whereas K7SyncFailed names a single file.
struct K7FilesError {
  std::string serial;
  std::string message;
};

// The serial and file name together tell which file failed, since different recorders may hold
// files of the same name.
struct K7SyncFailed {
  std::string serial;
  std::string file_name;
  std::string reason;
};
using K7FileFailure = K7SyncFailed;

// Shares its first two fields with K7SyncFailed, so both outcomes can be matched to the same file;
// note_id takes the place of the reason.
struct K7SyncComplete {
  std::string serial;
  std::string file_name;
  std::string note_id;
};
using K7FileStaged = K7SyncComplete;

// Sender and listener must use identical text. The views point to string literals, so they stay
// valid for the whole run and can be stored without copying.
inline constexpr std::string_view EVENT_STATUS_CHANGED = "k7://status-changed";
inline constexpr std::string_view EVENT_FILE_PROGRESS = "k7://file-progress";
inline constexpr std::string_view EVENT_FILES_CHANGED = "k7://files-changed";
inline constexpr std::string_view EVENT_FILES_ERROR = "k7://files-error";
inline constexpr std::string_view EVENT_SYNC_FAILED = "k7://sync-failed";
inline constexpr std::string_view EVENT_SYNC_COMPLETE = "k7://sync-complete";
inline constexpr std::string_view EVENT_DEVICE_INFO_CHANGED = "k7://device-info-changed";

// The recorder sync daemon's record of one recorder, keyed by its device key.
struct DeviceEntry {
  std::string serial;
  std::string model;
  std::vector<K7FileEntry> files;
  // Empty until a record is stored, which differs from a stored record full of zeros.
  std::optional<K7DeviceInfo> device_info;
  std::optional<std::string> peripheral_id;
  std::optional<std::string> transport_kind;
  // Holds at most one name, so an entry can track a single item at a time.
  std::optional<std::string> in_flight;
  // A set, so adding a name twice has no further effect and lookups do not scan the file list.
  std::set<std::string> staged_names;
  // The recorder's own listing was read in its current session (not only the cached one).
  bool listing_read = false;
  K7DeviceState state = K7DeviceState::not_paired;

  // Copies both views, so the entry does not depend on the caller's strings. The rest keeps its
  // defaults: no files, no device info, listing_read false and state not_paired.
  static DeviceEntry make(std::string_view serial, std::string_view model);
};

// Compact JSON writers; each appends one object (or array) to `out`.
void serialize_device_info(std::string& out, const K7DeviceInfo& v);
// Existing text in out is kept, so the caller can write separators or an enclosing object around
// the record.
void serialize_device_status_brief(std::string& out, const K7DeviceStatus& v);
void serialize_device_summary(std::string& out, const K7DeviceSummary& v);
void serialize_scan_result(std::string& out, const BleScanResult& v);
void serialize_files_listing(std::string& out, const K7FilesChanged& v);

}  // namespace k7::contract

// Lets an error be passed straight to fmt::format, printing display(). Parsing is inherited from
// the string_view formatter, so width and alignment apply to the whole text: {:>15} puts two
// spaces before not_connected.
template <>
struct fmt::formatter<k7::contract::K7Error> : fmt::formatter<std::string_view> {
  auto format(const k7::contract::K7Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.display(), ctx);
  }
};
// Works like the K7Error formatter. The string from display() is a temporary, but it lives until
// the base call has finished with the view.
template <>
struct fmt::formatter<k7::contract::K7DeviceTime> : fmt::formatter<std::string_view> {
  auto format(const k7::contract::K7DeviceTime& t, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(t.display(), ctx);
  }
};

// ---- JSON descriptions (key order is the order written) ----

template <>
struct json::Enum<k7::contract::K7DeviceState> {
  using S = k7::contract::K7DeviceState;
  // Pairs each text with its enumerator explicitly, so reordering the enum does not alter the
  // JSON. Renaming a text does change what the front end receives.
  static constexpr std::array entries{
      json::EnumEntry<S>{"not_paired", S::not_paired}, json::EnumEntry<S>{"idle", S::idle},
      json::EnumEntry<S>{"recording", S::recording},   json::EnumEntry<S>{"transferring", S::transferring},
      json::EnumEntry<S>{"offline", S::offline},       json::EnumEntry<S>{"busy", S::busy},
  };
};

// Each field binds a JSON key to a member pointer. The key is its own literal, so a renamed member
// keeps its key, and a new member stays out of the JSON until it is listed here.
template <>
struct json::Record<k7::contract::K7FileEntry> {
  using T = k7::contract::K7FileEntry;
  static constexpr std::string_view name = "K7FileEntry";
  static constexpr auto fields = std::tuple{
      json::required("file_name", &T::file_name), json::required("file_size", &T::file_size),
      json::required("year", &T::year),           json::required("month", &T::month),
      json::required("day", &T::day),             json::required("hour", &T::hour),
      json::required("minute", &T::minute),       json::required("md5_hex", &T::md5_hex),
      json::required("synced", &T::synced),       json::optional("recording", &T::recording).omit_if_none(),
  };
};

// Without a device_sn the object ends at model.
template <>
struct json::Record<k7::contract::K7DeviceInfo> {
  using T = k7::contract::K7DeviceInfo;
  static constexpr std::string_view name = "K7DeviceInfo";
  static constexpr auto fields = std::tuple{
      json::required("fw_version", &T::fw_version),
      json::required("serial", &T::serial),
      json::required("battery_pct", &T::battery_pct),
      json::required("charge_status", &T::charge_status),
      json::required("storage_used_mb", &T::storage_used_mb),
      json::required("storage_total_mb", &T::storage_total_mb),
      json::required("model", &T::model),
      json::optional("device_sn", &T::device_sn).omit_if_none(),
  };
};

// The state goes through the json::Enum table. An idle recorder A1 without a carrier gives
// {"serial":"A1","state":"idle"}.
template <>
struct json::Record<k7::contract::K7DeviceStatus> {
  using T = k7::contract::K7DeviceStatus;
  static constexpr std::string_view name = "K7DeviceStatus";
  static constexpr auto fields = std::tuple{
      json::required("serial", &T::serial),
      json::required("state", &T::state),
      json::optional("transport_kind", &T::transport_kind).omit_if_none(),
  };
};

// An empty transport_kind drops out of the middle, so file_count then directly follows state.
template <>
struct json::Record<k7::contract::K7DeviceSummary> {
  using T = k7::contract::K7DeviceSummary;
  static constexpr std::string_view name = "K7DeviceSummary";
  static constexpr auto fields = std::tuple{
      json::required("serial", &T::serial),
      json::required("model", &T::model),
      json::required("state", &T::state),
      json::optional("transport_kind", &T::transport_kind).omit_if_none(),
      json::required("file_count", &T::file_count),
  };
};

// Neither optional field is marked omit_if_none here, unlike the optional fields of the other
// records, so their absence is not expressed by leaving the key out.
template <>
struct json::Record<k7::contract::BleScanResult> {
  using T = k7::contract::BleScanResult;
  static constexpr std::string_view name = "BleScanResult";
  static constexpr auto fields = std::tuple{
      json::required("peripheral_id", &T::peripheral_id),
      json::optional("name", &T::name),
      json::optional("rssi", &T::rssi),
  };
};

// Just name and mac are certain to appear; a reader must allow for the other three keys being
// missing.
template <>
struct json::Record<k7::contract::SkimletDevice> {
  using T = k7::contract::SkimletDevice;
  static constexpr std::string_view name = "SkimletDevice";
  static constexpr auto fields = std::tuple{
      json::required("name", &T::name),
      json::required("mac", &T::mac),
      json::optional("rssi", &T::rssi).omit_if_none(),
      json::optional("cod", &T::cod).omit_if_none(),
      json::optional("conn_seq", &T::conn_seq).omit_if_none(),
  };
};

// A default record gives {"connected":false}, as the three empty fields are left out.
template <>
struct json::Record<k7::contract::SkimletInfo> {
  using T = k7::contract::SkimletInfo;
  static constexpr std::string_view name = "SkimletInfo";
  static constexpr auto fields = std::tuple{
      json::required("connected", &T::connected),
      json::optional("name", &T::name).omit_if_none(),
      json::optional("mac", &T::mac).omit_if_none(),
      json::optional("battery_pct", &T::battery_pct).omit_if_none(),
  };
};

// Both byte counts are sent rather than a ratio, leaving the percentage to the receiver.
template <>
struct json::Record<k7::contract::K7TransferProgress> {
  using T = k7::contract::K7TransferProgress;
  static constexpr std::string_view name = "K7TransferProgress";
  static constexpr auto fields = std::tuple{
      json::required("serial", &T::serial),
      json::required("file_name", &T::file_name),
      json::required("bytes_transferred", &T::bytes_transferred),
      json::required("total_bytes", &T::total_bytes),
  };
};

// The files array relies on the K7FileEntry description above for its elements, so a key changed
// there changes this output too.
template <>
struct json::Record<k7::contract::K7FilesChanged> {
  using T = k7::contract::K7FilesChanged;
  static constexpr std::string_view name = "K7FilesChanged";
  static constexpr auto fields = std::tuple{json::required("serial", &T::serial), json::required("files", &T::files)};
};

// Both members are plain strings, so a missing message can only be an empty one.
template <>
struct json::Record<k7::contract::K7FilesError> {
  using T = k7::contract::K7FilesError;
  static constexpr std::string_view name = "K7FilesError";
  static constexpr auto fields = std::tuple{json::required("serial", &T::serial), json::required("message", &T::message)};
};

// Has the same first two keys as K7SyncComplete, so a reader tells them apart by the event name or
// the third key.
template <>
struct json::Record<k7::contract::K7SyncFailed> {
  using T = k7::contract::K7SyncFailed;
  static constexpr std::string_view name = "K7SyncFailed";
  static constexpr auto fields = std::tuple{json::required("serial", &T::serial),
                                            json::required("file_name", &T::file_name),
                                            json::required("reason", &T::reason)};
};

// note_id is a required key, so this record has no form that omits it.
template <>
struct json::Record<k7::contract::K7SyncComplete> {
  using T = k7::contract::K7SyncComplete;
  static constexpr std::string_view name = "K7SyncComplete";
  static constexpr auto fields = std::tuple{json::required("serial", &T::serial),
                                            json::required("file_name", &T::file_name),
                                            json::required("note_id", &T::note_id)};
};
