// The K7 request-reply client, the payload codecs of the commands this system builds or reads,
// and BLE discovery of recorders.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/value.h"
#include "k7/contract.h"
#include "platform/ble.h"

namespace runtime {
class Clock;
}

namespace k7::client {

using contract::Clock;
using contract::K7DeviceInfo;
using contract::K7DeviceTime;
using contract::K7Error;
using contract::K7FileEntry;
using contract::K7Transport;
using contract::K7WireMessage;
using contract::SkimletDevice;
using contract::SkimletInfo;

// ---- payload codecs ----

inline constexpr std::size_t LISTING_ENTRY_SIZE = 57;
inline constexpr std::size_t LISTING_HEADER = 6;
inline constexpr std::size_t PAGE_HEADER = 4;

std::vector<K7FileEntry> parse_file_list(std::span<const std::uint8_t> bytes);
std::vector<K7FileEntry> parse_fixed57_entries(std::span<const std::uint8_t> region);
std::vector<K7FileEntry> parse_partlist_page(std::span<const std::uint8_t> page);

std::expected<K7DeviceTime, K7Error> parse_r_time_payload(std::span<const std::uint8_t> bytes);
std::expected<std::array<std::uint8_t, 7>, K7Error> build_w_time_payload(const K7DeviceTime& t);

// Naive local wall-clock seconds since 1970-01-01 00:00:00 (the local time read as if it were UTC).
std::int64_t host_epoch_s();
std::int64_t host_epoch_s(std::chrono::system_clock::time_point now);
std::optional<std::int64_t> device_time_epoch_s(const K7DeviceTime& t);

std::vector<std::uint8_t> build_r_file_any_payload(std::string_view file_name, std::uint32_t offset,
                                                   std::uint32_t count);

std::expected<SkimletInfo, K7Error> parse_skimlet_connected(std::span<const std::uint8_t> bytes);
// Poll form (0x1006) when `poll` is true, paired form (0x1007) otherwise. Never fails.
std::vector<SkimletDevice> parse_device_list(std::span<const std::uint8_t> bytes, bool poll);

// With QUORVANE_SK_DEBUG set, appends "{label} len={n} hex={hex}\n" to the per-user log folder's
// "quorvane-sk-debug.log" (mode 0600, never through a link). Never fails.
void skimlet_debug_dump(std::string_view label, std::span<const std::uint8_t> bytes);
// Where the dump goes: <home>/Library/Logs/Quorvane/quorvane-sk-debug.log, home being
// QUORVANE_USER_HOME when set, else HOME.
std::string skimlet_debug_log_path();

std::expected<std::array<std::uint8_t, 6>, std::string> parse_mac(std::string_view text);
std::string format_mac(std::span<const std::uint8_t, 6> mac);

struct StereoSplit {
  std::vector<std::uint8_t> mono_bytes;  // mono samples, 16-bit little-endian
  std::vector<std::int16_t> mono;
  std::vector<std::int16_t> left;
  std::vector<std::int16_t> right;
};
StereoSplit deinterleave_stereo_downmix(std::span<const std::uint8_t> block);

// Peripherals a probe rejected, remembered for 600 s, at most 64, oldest first.
class ProbedCache {
 public:
  struct Entry {
    std::string id;
    Clock::time_point at;
  };
  static constexpr std::size_t CAPACITY = 64;
  static constexpr std::chrono::seconds TTL{600};

  void mark_rejected(std::string_view id, Clock::time_point now);
  bool is_recently_rejected(std::string_view id, Clock::time_point now) const;
  const std::deque<Entry>& entries() const { return entries_; }

 private:
  std::deque<Entry> entries_;
};

struct ProbeListEntry {
  std::string id;
  std::optional<std::int16_t> rssi;
  std::shared_ptr<platform::ble::Peripheral> peripheral;
};
struct ProbeCandidate {
  std::string id;
  std::optional<std::int16_t> rssi;
};
// At most 3: an RSSI of -75 dBm or stronger and not recently rejected, strongest first.
std::vector<ProbeCandidate> select_probe_candidates(std::span<const ProbeListEntry> list, const ProbedCache& cache,
                                                    Clock::time_point now);

// ---- the client ----

inline constexpr std::chrono::seconds REPLY_DEADLINE{10};
inline constexpr std::size_t FULL_FRAME_PAYLOAD = 8180;
inline constexpr std::size_t FRAME_CAP = 512;
inline constexpr std::uint32_t PAGE_SIZE = 100;
inline constexpr std::chrono::milliseconds USB_LISTING_READ_LIMIT{30000};
inline constexpr std::chrono::milliseconds END_PROBE_READ_LIMIT{1500};
inline constexpr std::chrono::milliseconds USB_NORMAL_READ_LIMIT{10000};
inline constexpr std::uint32_t BLE_PULL_CHUNK = 2034;
// The most a pull reserves up front, whatever size the device reports.
inline constexpr std::uint64_t PULL_RESERVE_CAP = 64ull << 20;

using CompletenessTest = std::function<bool(const std::vector<std::uint8_t>&)>;

// Front-end event emission (the app handle's emit); failures are the emitter's to ignore.
using EmitFn = std::function<void(std::string_view event, json::Value payload)>;

struct PullThroughput {
  std::mutex mutex;
  std::uint64_t bytes_at_last_log = 0;
  Clock::time_point at_last_log{};
};

struct PullRequest {
  std::string file_name{};           // name on the device
  std::uint64_t file_size = 0;     // 0 when the listing did not name the file
  std::string serial{};              // device key for the progress events
  std::string progress_file_name{};  // file name shown in the progress events
  std::string log_name{};            // file name for the throughput log
  // Asked before every request when set; false abandons the pull with a Timeout error (a caller's
  // stall watchdog).
  std::function<bool()> go_on{};
};

// Operations shared by every carrier; K7Client<T> owns the carrier.
class ClientBase {
 public:
  ClientBase(ClientBase&&) noexcept = default;
  ClientBase& operator=(ClientBase&&) noexcept = default;
  virtual ~ClientBase() = default;

  // The next sequence number (fetch-and-add 1, wrapping).
  std::uint32_t next_seq() const;
  K7WireMessage request(std::uint16_t opcode, std::vector<std::uint8_t> payload = {}) const;

  std::expected<K7WireMessage, K7Error> send_command(const K7WireMessage& request) const;
  std::expected<std::vector<std::uint8_t>, K7Error> send_command_streamed(const K7WireMessage& request,
                                                                          const CompletenessTest& complete,
                                                                          bool end_probe) const;

  std::expected<std::uint32_t, K7Error> get_file_count() const;
  std::expected<std::vector<K7FileEntry>, K7Error> list_files_all_inner() const;
  std::expected<K7DeviceInfo, K7Error> query_device_info() const;
  std::expected<K7DeviceTime, K7Error> query_time() const;
  std::expected<std::uint8_t, K7Error> skimlet_set_connection(std::uint8_t flag,
                                                              const std::array<std::uint8_t, 6>& mac) const;
  std::expected<std::uint8_t, K7Error> skimlet_unbond(std::uint8_t mode,
                                                      const std::optional<std::array<std::uint8_t, 6>>& mac) const;
  std::expected<std::uint8_t, K7Error> ota_request(const std::array<std::uint8_t, 4>& version,
                                                   std::uint32_t image_length) const;
  std::expected<void, K7Error> rt_audio_ctrl(std::uint8_t action, std::uint8_t parameter) const;
  // One request-reply exchange of the live-audio stream (send_command's contract); the reply's
  // payload.
  std::expected<std::vector<std::uint8_t>, K7Error> send_command_for_live_audio(std::uint16_t opcode,
                                                                              std::vector<std::uint8_t> payload) const;
  // Reads a whole recording from offset 0 in R_FILE_ANY requests of `chunk` bytes, emitting
  // "k7://file-progress" per chunk and logging throughput every tenth of the file.
  std::expected<std::vector<std::uint8_t>, K7Error> pull_file(const PullRequest& req, const EmitFn& emit,
                                                              PullThroughput& throughput,
                                                              std::uint32_t chunk = BLE_PULL_CHUNK) const;

  static std::vector<SkimletDevice> parse_device_list(std::span<const std::uint8_t> bytes, bool poll) {
    return client::parse_device_list(bytes, poll);
  }

 protected:
  explicit ClientBase(K7Transport* t);

 private:
  std::expected<std::vector<K7FileEntry>, K7Error> page_partlist(std::vector<K7FileEntry> entries,
                                                                 std::uint32_t total, std::uint32_t offset) const;
  std::expected<std::uint8_t, K7Error> status_command(std::uint16_t opcode, std::vector<std::uint8_t> payload) const;

  K7Transport* t_;
  std::shared_ptr<std::atomic<std::uint32_t>> seq_counter_;
};

template <class T>
class K7Client : public ClientBase {
 public:
  explicit K7Client(std::unique_ptr<T> transport) : ClientBase(transport.get()), transport_(std::move(transport)) {}
  T& transport() const { return *transport_; }
  // Hands the carrier back (the BLE disconnect consumes it).
  std::unique_ptr<T> into_transport() && { return std::move(transport_); }

 private:
  std::unique_ptr<T> transport_;
};

// `ble_pull_file`: pulls one recording through the daemon's BLE client slot, held for the whole
// pull. The slot is anything with a `mutex` and an optional `client` (K7Client<BleTransport>).
template <class Slot>
std::expected<std::vector<std::uint8_t>, K7Error> ble_pull_file(Slot& slot, const PullRequest& req, const EmitFn& emit,
                                                                PullThroughput& throughput) {
  std::lock_guard lock(slot.mutex);
  if (!slot.client) return std::unexpected(K7Error::not_connected());
  return slot.client->pull_file(req, emit, throughput, BLE_PULL_CHUNK);
}

// ---- BLE discovery ----

// A peer found by the probe pass (or matched by NUS alone) is a recorder, not yet *the* bonded one:
// it becomes that only once the serial it reports over R_DEVICE equals the stored bond's. Gives the
// device information on a match; ProtocolError "peer serial {} does not match the bonded recorder
// {}" otherwise, so nobody re-bonds silently.
std::expected<K7DeviceInfo, K7Error> confirm_bonded_recorder(const ClientBase& client, std::string_view bonded_serial);

extern const platform::ble::Uuid NUS_SERVICE_UUID;

// A once-initialised adapter handle; a failed initialisation stores nothing.
class AdapterCell {
 public:
  std::expected<std::shared_ptr<platform::ble::Adapter>, K7Error> get(platform::ble::Manager& manager);

 private:
  std::mutex mu_;
  std::shared_ptr<platform::ble::Adapter> adapter_;
};

// What discovery runs against; process() is the process's own central, adapter cell, clock and
// probe cache.
struct DiscoveryEnv {
  platform::ble::Manager* manager;
  AdapterCell* adapter;
  runtime::Clock* clock;
  ProbedCache* cache;
  std::mutex* cache_mutex;
  static DiscoveryEnv process();
};

std::expected<std::shared_ptr<platform::ble::Adapter>, K7Error> shared_adapter();
std::expected<std::shared_ptr<platform::ble::Adapter>, K7Error> shared_adapter(const DiscoveryEnv& env);

// The daemon's command channel as discovery sees it: `arrival()` is requested while a command is
// waiting, `try_recv()` takes one. CommandChannel<T> below is a ready-made one.
template <class R>
concept CommandReceiver = requires(R& r) {
  typename R::Command;
  { r.arrival() } -> std::convertible_to<std::stop_token>;
  { r.try_recv() } -> std::same_as<std::optional<typename R::Command>>;
};

template <class T>
class CommandChannel {
 public:
  using Command = T;
  void send(T value) {
    std::lock_guard lk(mu_);
    if (closed_) return;
    queue_.push_back(std::move(value));
    arrival_.request_stop();
  }
  // A closed channel delivers what it holds, then never fires again.
  void close() {
    std::lock_guard lk(mu_);
    closed_ = true;
  }
  std::optional<T> try_recv() {
    std::lock_guard lk(mu_);
    if (queue_.empty()) return std::nullopt;
    T v = std::move(queue_.front());
    queue_.pop_front();
    if (queue_.empty()) arrival_ = std::stop_source();
    return v;
  }
  std::stop_token arrival() {
    std::lock_guard lk(mu_);
    return arrival_.get_token();
  }

 private:
  std::mutex mu_;
  std::deque<T> queue_;
  std::stop_source arrival_;
  bool closed_ = false;
};

using PeripheralList = std::vector<std::shared_ptr<platform::ble::Peripheral>>;

struct ScanLists {
  PeripheralList matched;
  PeripheralList unnamed;
};
template <class Cmd>
struct Interrupted {
  Cmd command;
};
struct ProbeFound {
  std::shared_ptr<platform::ble::Peripheral> peripheral;
};
struct ProbeNotFound {};

template <class Cmd>
using ScanOutcome = std::variant<ScanLists, K7Error, Interrupted<Cmd>>;
template <class Cmd>
using ProbeOutcome = std::variant<ProbeFound, ProbeNotFound, Interrupted<Cmd>>;

// The bodies; a request on `interrupt` ends them at once (nullopt / Interrupted marker).
struct InterruptedMarker {};
std::variant<ScanLists, K7Error, InterruptedMarker> scan_peripherals_body(std::stop_token interrupt,
                                                                          std::chrono::nanoseconds window,
                                                                          const std::optional<std::string>& known_id,
                                                                          const DiscoveryEnv& env);
std::variant<ProbeFound, ProbeNotFound, InterruptedMarker> probe_unnamed_body(std::stop_token interrupt,
                                                                              const PeripheralList& unnamed,
                                                                              std::chrono::nanoseconds budget,
                                                                              const DiscoveryEnv& env);

template <CommandReceiver R>
ScanOutcome<typename R::Command> scan_peripherals(R& rx, std::chrono::nanoseconds window,
                                                  const std::optional<std::string>& known_id,
                                                  const DiscoveryEnv& env = DiscoveryEnv::process()) {
  if (auto c = rx.try_recv()) return Interrupted<typename R::Command>{std::move(*c)};
  auto r = scan_peripherals_body(rx.arrival(), window, known_id, env);
  if (auto* l = std::get_if<ScanLists>(&r)) return std::move(*l);
  if (auto* e = std::get_if<K7Error>(&r)) return std::move(*e);
  if (auto c = rx.try_recv()) return Interrupted<typename R::Command>{std::move(*c)};
  return K7Error::io("scan interrupted");
}

template <CommandReceiver R>
ProbeOutcome<typename R::Command> probe_unnamed_for_tovrin(R& rx, const PeripheralList& unnamed,
                                                           std::chrono::nanoseconds budget,
                                                           const DiscoveryEnv& env = DiscoveryEnv::process()) {
  if (auto c = rx.try_recv()) return Interrupted<typename R::Command>{std::move(*c)};
  auto r = probe_unnamed_body(rx.arrival(), unnamed, budget, env);
  if (auto* f = std::get_if<ProbeFound>(&r)) return std::move(*f);
  if (std::holds_alternative<ProbeNotFound>(r)) return ProbeNotFound{};
  if (auto c = rx.try_recv()) return Interrupted<typename R::Command>{std::move(*c)};
  return ProbeNotFound{};
}

}  // namespace k7::client
