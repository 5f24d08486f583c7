// One live BLE connection with a Q9: the device-to-host event stream. The device answers only
// through notifications carrying JSON lines; the notify pump frames them into values and
// publishes each on the client's event channel, where every exchange waits for what it needs.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <variant>
#include <vector>

#include "json/value.h"
#include "platform/ble.h"
#include "runtime/channel.h"
#include "runtime/clock.h"

namespace q9lib {

inline constexpr std::size_t kEventCapacity = 256;
// A partial line past this many bytes is discarded, so one runaway message cannot grow the buffer.
inline constexpr std::size_t kMaxPartialLine = 65536;
// Deeper nesting than this makes a line unreadable.
inline constexpr int kMaxLineDepth = 127;

using EventChannel = runtime::Broadcast<json::Value>;

// Byte counters shared by the client, the pump and the writers.
struct LinkCounters {
  std::atomic<std::uint64_t> tx_bytes{0};
  std::atomic<std::uint64_t> rx_bytes{0};
};

// The device's notice that its event log moved.
struct EventsChanged {
  std::string head;
  std::uint64_t count = 0;
  friend bool operator==(const EventsChanged&, const EventsChanged&) = default;
};
using EventsChangedChannel = runtime::Broadcast<EventsChanged>;

// The fields of an "events_changed" message; none for any other message.
std::optional<EventsChanged> events_changed_from(const json::Value& message);

// Turns notification bytes into device messages: each notification is decoded as UTF-8 on its
// own (bad bytes become U+FFFD), lines end at LF, are trimmed, and each non-empty line that is
// exactly one JSON value is a message. Anything else is dropped without a trace.
class NotifyFramer {
 public:
  std::vector<json::Value> feed(std::span<const std::uint8_t> notification);
  std::size_t buffered() const { return buffer_.size(); }

 private:
  std::string buffer_;
};

// An abortable handle of a running task. Aborting does not wait for the task to end.
class TaskHandle {
 public:
  explicit TaskHandle(std::stop_source stop) : stop_(std::move(stop)) {}
  void abort() { stop_.request_stop(); }

 private:
  std::stop_source stop_;
};

// Runs the notify pump on the async runtime until the stream ends or the handle is aborted;
// then it releases the stream, its sender and its share of the counters.
TaskHandle spawn_notify_pump(std::unique_ptr<platform::ble::NotificationStream> notifications,
                             EventChannel::Sender events, std::shared_ptr<LinkCounters> counters);

// The Nordic UART service the Q9 speaks over: the app writes to RX and is notified on TX.
inline constexpr std::string_view kUartService = "6E400001-B5A3-F393-E0A9-E50E24DCCA9E";
inline constexpr std::string_view kUartRx = "6E400002-B5A3-F393-E0A9-E50E24DCCA9E";
inline constexpr std::string_view kUartTx = "6E400003-B5A3-F393-E0A9-E50E24DCCA9E";

// The first adapter of the central: "Bluetooth adapters: <error>" or "Bluetooth adapter unavailable".
std::expected<std::shared_ptr<platform::ble::Adapter>, std::string> first_adapter(platform::ble::Manager& central);

// {"cmd":"hello","app":"q9lib","ver":1}, written before every operation.
json::Value hello_message();

// What the transfer operations tell their caller's observer as they go.
struct Q9Progress {
  std::optional<std::string> via;  // a transport other than BLE; none here
  std::string direction;           // "in": device to host, "out": host to device
  std::string name;
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  friend bool operator==(const Q9Progress&, const Q9Progress&) = default;
};
// The statistics of a finished firmware push.
struct Q9Finished {
  std::uint64_t elapsed_ms = 1;  // at least 1
  std::uint64_t bits_per_second = 0;
  std::uint64_t bytes = 0;
  std::string mode;  // "ota-raw" or "ota-legacy"
};
struct Q9Log {
  std::string line;
};
using Q9Event = std::variant<Q9Progress, Q9Finished, Q9Log>;
using Q9Observer = std::function<void(Q9Event)>;

struct DownloadedFile {
  std::string name;  // as the device reported it, possibly empty
  std::uint64_t bytes = 0;
  std::uint32_t sum = 0;  // FNV-1a of what was received
};

// The device's firmware as it reports it; defaults stand in for what it leaves out.
struct FirmwareVersion {
  std::string app = "q9-buddy";
  std::string version = "0.0.0";
  std::string git_sha = "unknown";
  std::string build_date = "unknown";
  std::string running_partition = "?";
  std::string next_partition = "?";
};

struct OtaPushResult {
  std::uint64_t size = 0;
  std::string sha256;
  std::string partition = "?";
  std::uint64_t reboot_in_ms = 500;
};

struct RefCasError {
  bool stale = false;  // the device's ref had moved: "ref_cas stale_old: current=`...`"
  std::string text;
};

// SHA-256 as 64 lowercase hex digits.
std::string sha256_hex(std::span<const std::uint8_t> bytes);
// 64 characters of 0-9 and a-f.
bool is_sha_text(std::string_view text);

struct DownloadLimits {
  // A file larger than this is refused at its begin event, or stopped once it passes it.
  std::uint64_t max_bytes = 4ull << 30;
  std::chrono::seconds overall = std::chrono::seconds(900);
};

// The waits of a connect; tests shrink nothing, they move a fake clock.
struct ConnectTiming {
  std::chrono::milliseconds scan{5000};
  std::chrono::milliseconds step{8000};  // connect, services, notifications, subscribe each
  std::chrono::milliseconds reconnect_pause{250};
  std::chrono::milliseconds settle{1200};
};

class Q9Client {
 public:
  // Finds and connects a Q9: the first "q9demo" peripheral that passes `device_id`, Q9_DEVICE_ID
  // and Q9_DEVICE_NAME; then services, the UART characteristics, notifications, the settle pause
  // and the pump. The error texts are the ones the front end shows.
  static std::expected<std::unique_ptr<Q9Client>, std::string> connect(platform::ble::Manager& central,
                                                                        const std::optional<std::string>& device_id,
                                                                        runtime::Clock& clock = runtime::real_clock(),
                                                                        const ConnectTiming& timing = {});

  // Builds a client over a connected, subscribed peripheral: the event channel (its first
  // receiver kept for the client's life), zeroed counters, and the pump over `notifications`.
  // Every wait of the exchange reads `clock`.
  static std::unique_ptr<Q9Client> start(std::shared_ptr<platform::ble::Peripheral> peripheral,
                                         platform::ble::Characteristic write_characteristic,
                                         std::unique_ptr<platform::ble::NotificationStream> notifications,
                                         runtime::Clock& clock = runtime::real_clock());
  ~Q9Client();
  Q9Client(const Q9Client&) = delete;
  Q9Client& operator=(const Q9Client&) = delete;

  // Sees every message published from now on.
  EventChannel::Receiver subscribe_events();
  // A new derived channel of events-changed notices, fed by a detached forwarder. The forwarder
  // ends when the event channel closes, or at the first notice after its receiver is gone.
  EventsChangedChannel::Receiver subscribe_events_changed();

  // The exchange. The client's own receiver has one reader: callers hold the client exclusively
  // from the first write to the end of the wait.
  //
  // One compact JSON line, written without response; "write: <error>" when the write fails.
  std::expected<void, std::string> send_json(const json::Value& message);
  // The next acknowledgement {"ack": name, ...} within `timeout`; other messages are skipped.
  // "Timed out waiting for <name> ack", "notify pump closed", or "<name> failed: <error|rejected>".
  std::expected<json::Value, std::string> wait_ack(std::string_view name, std::chrono::seconds timeout);
  // Drops every message until `duration` has passed or the channel closes.
  void drain(std::chrono::seconds duration);
  // Hello, the command, then its acknowledgement. Messages already queued are dropped first, so
  // a late reply to an earlier exchange that timed out never answers this one.
  std::expected<json::Value, std::string> request(const json::Value& command, std::string_view name,
                                                  std::chrono::seconds timeout);
  // The state object with "cmd":"vessik_state" set (appended, or in place when present); 4 s ack.
  std::expected<void, std::string> set_vessik_state(json::Object state);

  // Copies device file `name` to `destination` through "<destination stem>.q9part", checking the
  // byte count and the FNV-1a sum before the rename. The file is streamed: one chunk in memory.
  std::expected<DownloadedFile, std::string> get_file(std::string_view name, const std::filesystem::path& destination,
                                                      const Q9Observer& observer, const DownloadLimits& limits = {});

  // The device's object store and refs. Each is one exchange; the caller holds the client.
  // Uploads `bytes` in the chunks the device asks for, each acknowledged; returns the SHA text.
  std::expected<std::string, std::string> obj_put(std::span<const std::uint8_t> bytes);
  // Downloads the object named `sha` (pieces joined by sequence number) and checks its length
  // and digest.
  std::expected<std::vector<std::uint8_t>, std::string> obj_get(std::string_view sha);
  std::expected<std::string, std::string> ref_get(std::string_view name);
  // A refusal because the ref no longer holds `old_value` is told apart from other failures.
  std::expected<void, RefCasError> ref_cas(std::string_view name, std::string_view old_value, std::string_view new_value);

  // Firmware: the version the device runs, and an image streamed to it (raw frames with sync
  // checkpoints when the device accepts them, else acknowledged base64 chunks).
  std::expected<FirmwareVersion, std::string> get_firmware_version();
  std::expected<OtaPushResult, std::string> ota_push(std::span<const std::uint8_t> image, const Q9Observer& observer);

  const std::shared_ptr<platform::ble::Peripheral>& peripheral() const { return peripheral_; }
  const platform::ble::Characteristic& write_characteristic() const { return write_characteristic_; }
  const std::shared_ptr<LinkCounters>& counters() const { return counters_; }
  // Messages published that no exchange has read yet: what a simulated link paces itself by.
  std::uint64_t queued_events() const { return events_rx_.pending(); }
  EventChannel& events() { return events_tx_; }

 private:
  Q9Client(std::shared_ptr<platform::ble::Peripheral> peripheral, platform::ble::Characteristic write_characteristic,
           runtime::Clock& clock);
  // Waits until `deadline`; with a name, returns at its acknowledgement. None means time-out.
  std::expected<std::optional<json::Value>, std::string> receive_until(std::optional<std::string_view> name,
                                                                       std::chrono::steady_clock::time_point deadline);
  void drop_queued();

  std::shared_ptr<platform::ble::Peripheral> peripheral_;
  platform::ble::Characteristic write_characteristic_;
  EventChannel events_tx_{kEventCapacity};
  EventChannel::Receiver events_rx_;
  std::shared_ptr<LinkCounters> counters_ = std::make_shared<LinkCounters>();
  std::optional<TaskHandle> pump_;
  runtime::Clock* clock_;
};

}  // namespace q9lib
