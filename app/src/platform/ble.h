// A small BLE central: adapters, scanning, peripherals with their GATT services, writes and
// notifications. Blocking calls; each takes a Limit (an optional deadline and a stop token) and
// gives Error::Kind::TimedOut or Cancelled when one of them ends the wait first.
//
// Backends: BlueZ over the D-Bus system bus (the system central; without a bus, BlueZ or an
// adapter it says which) and the in-memory one below (tests, the simulated recorder).
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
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
#include <vector>

namespace runtime {
class Clock;
}

namespace platform::ble {

using TimePoint = std::chrono::steady_clock::time_point;

struct Uuid {
  std::array<std::uint8_t, 16> bytes{};
  // Accepts the 8-4-4-4-12 hexadecimal form in either case.
  static std::optional<Uuid> parse(std::string_view text);
  std::string to_string() const;  // upper case, 8-4-4-4-12
  friend bool operator==(const Uuid&, const Uuid&) = default;
};

// GATT characteristic property bits.
namespace props {
inline constexpr std::uint8_t BROADCAST = 0x01;
inline constexpr std::uint8_t READ = 0x02;
inline constexpr std::uint8_t WRITE_WITHOUT_RESPONSE = 0x04;
inline constexpr std::uint8_t WRITE = 0x08;
inline constexpr std::uint8_t NOTIFY = 0x10;
inline constexpr std::uint8_t INDICATE = 0x20;
inline constexpr std::uint8_t AUTHENTICATED_SIGNED_WRITES = 0x40;
inline constexpr std::uint8_t EXTENDED_PROPERTIES = 0x80;
}  // namespace props
// "READ | WRITE | NOTIFY" style names of the set bits; "(none)" when empty.
std::string property_names(std::uint8_t properties);

struct Characteristic {
  Uuid uuid;
  Uuid service_uuid;
  std::uint8_t properties = 0;
  std::vector<Uuid> descriptors;
};

struct Service {
  Uuid uuid;
  bool primary = true;
  std::vector<Characteristic> characteristics;
};

struct Properties {
  std::optional<std::string> local_name;
  std::optional<std::int16_t> rssi;
  std::vector<Uuid> services;
};

struct Notification {
  Uuid uuid;
  std::vector<std::uint8_t> value;
};

enum class WriteType { WithResponse, WithoutResponse };
enum class AdapterState { Unknown, Resetting, Unsupported, Unauthorized, PoweredOff, PoweredOn };
std::string_view state_name(AdapterState state);

struct Error {
  enum class Kind { Failed, TimedOut, Cancelled };
  Kind kind = Kind::Failed;
  std::string message;
  static Error failed(std::string m) { return {Kind::Failed, std::move(m)}; }
  static Error timed_out() { return {Kind::TimedOut, "timed out"}; }
  static Error cancelled() { return {Kind::Cancelled, "cancelled"}; }
};

struct Limit {
  std::optional<TimePoint> deadline;
  std::stop_token stop;
};

template <class T>
using Result = std::expected<T, Error>;

class NotificationStream {
 public:
  virtual ~NotificationStream() = default;
  // The next notification; none when the stream ended (peripheral gone) or `stop` was requested.
  virtual std::optional<Notification> next(std::stop_token stop) = 0;
  // A notification that has already arrived, without waiting; none when nothing is queued. A
  // reader takes a burst with it after `next`, so a link that delivers several notifications per
  // connection event costs one wake-up, not one each. Backends that cannot tell say none.
  virtual std::optional<Notification> try_next() { return std::nullopt; }
};

class Peripheral {
 public:
  virtual ~Peripheral() = default;
  virtual std::string id() const = 0;
  virtual Result<bool> is_connected() = 0;
  virtual Result<void> connect(const Limit& limit) = 0;
  virtual Result<void> disconnect(const Limit& limit) = 0;
  virtual Result<void> discover_services(const Limit& limit) = 0;
  virtual std::vector<Service> services() const = 0;
  // Every characteristic of every discovered service, in service order.
  std::vector<Characteristic> characteristics() const;
  virtual Result<std::optional<Properties>> properties() = 0;
  virtual Result<std::unique_ptr<NotificationStream>> notifications(const Limit& limit) = 0;
  virtual Result<void> subscribe(const Characteristic& c, const Limit& limit) = 0;
  virtual Result<void> write(const Characteristic& c, std::span<const std::uint8_t> bytes, WriteType type,
                             const Limit& limit) = 0;
};

class Adapter {
 public:
  virtual ~Adapter() = default;
  // An empty filter scans for every peripheral.
  virtual Result<void> start_scan(const std::vector<Uuid>& service_filter) = 0;
  virtual Result<void> stop_scan() = 0;
  virtual Result<std::vector<std::shared_ptr<Peripheral>>> peripherals() = 0;
  virtual Result<AdapterState> adapter_state() = 0;
};

class Manager {
 public:
  virtual ~Manager() = default;
  virtual Result<std::vector<std::shared_ptr<Adapter>>> adapters() = 0;
};

// The central this process talks to: BlueZ.
Manager& system_manager();
Manager& bluez_manager();

// ---- in-memory backend ----
namespace memory {

class Peripheral;

// The far side of an in-memory peripheral: what a real device's firmware would do with writes.
class PeripheralPeer {
 public:
  virtual ~PeripheralPeer() = default;
  virtual void on_write(Peripheral& peripheral, const Uuid& characteristic, std::span<const std::uint8_t> bytes) = 0;
};

// How the peripheral behaves towards the central; tests set these before use.
struct Behaviour {
  std::optional<std::string> connect_error{};   // connect fails with this text
  bool connect_hangs = false;                   // connect waits for its limit
  std::optional<std::string> discover_error{};
  bool discover_hangs = false;
  std::optional<std::string> properties_error{}; // properties() fails
  bool properties_absent = false;               // properties() gives none
  std::optional<std::string> notifications_error{};
  std::optional<std::string> subscribe_error{};
  bool subscribe_hangs = false;
  std::optional<std::string> write_error{};
  bool write_hangs = false;
  bool starts_connected = false;
};

class Peripheral : public ble::Peripheral, public std::enable_shared_from_this<Peripheral> {
 public:
  Peripheral(runtime::Clock& clock, std::string id, Properties advertised, std::vector<Service> services);
  ~Peripheral() override;

  std::string id() const override;
  Result<bool> is_connected() override;
  Result<void> connect(const Limit& limit) override;
  Result<void> disconnect(const Limit& limit) override;
  Result<void> discover_services(const Limit& limit) override;
  std::vector<Service> services() const override;
  Result<std::optional<Properties>> properties() override;
  Result<std::unique_ptr<NotificationStream>> notifications(const Limit& limit) override;
  Result<void> subscribe(const Characteristic& c, const Limit& limit) override;
  Result<void> write(const Characteristic& c, std::span<const std::uint8_t> bytes, WriteType type,
                     const Limit& limit) override;

  // Device side.
  void set_peer(std::shared_ptr<PeripheralPeer> peer);
  void set_behaviour(Behaviour b);
  // Sends a notification to every open stream (when subscribed and connected).
  void notify(const Uuid& characteristic, std::span<const std::uint8_t> value);
  // Several notifications delivered together, as in one connection event: one wake-up for all.
  void notify_burst(const Uuid& characteristic, std::vector<std::vector<std::uint8_t>> values);
  // The device drops the link: streams end, later calls see a disconnected peripheral.
  void drop_link();

  // Observations for tests.
  std::size_t connect_calls() const;
  std::size_t disconnect_calls() const;

 private:
  class Stream;
  Result<void> wait_or_fail(bool hangs, const std::optional<std::string>& error, const Limit& limit);

  runtime::Clock& clock_;
  std::string id_;
  mutable std::mutex mu_;
  Properties advertised_;
  std::vector<Service> all_services_;
  std::vector<Service> discovered_;
  Behaviour behaviour_;
  bool connected_ = false;
  std::vector<Uuid> subscribed_;
  std::vector<std::weak_ptr<Stream>> streams_;
  std::shared_ptr<PeripheralPeer> peer_;
  std::size_t connect_calls_ = 0;
  std::size_t disconnect_calls_ = 0;
};

class Adapter : public ble::Adapter {
 public:
  void add(std::shared_ptr<ble::Peripheral> p);
  void set_state(Result<AdapterState> state);
  void set_start_scan_error(std::optional<std::string> e);
  void set_peripherals_error(std::optional<std::string> e);
  bool scanning() const;

  Result<void> start_scan(const std::vector<Uuid>& service_filter) override;
  Result<void> stop_scan() override;
  Result<std::vector<std::shared_ptr<ble::Peripheral>>> peripherals() override;
  Result<AdapterState> adapter_state() override;

 private:
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<ble::Peripheral>> peripherals_;
  Result<AdapterState> state_ = AdapterState::PoweredOn;
  std::optional<std::string> start_scan_error_;
  std::optional<std::string> peripherals_error_;
  bool scanning_ = false;
};

class Manager : public ble::Manager {
 public:
  void add(std::shared_ptr<ble::Adapter> a);
  void set_error(std::optional<std::string> e);
  std::size_t calls() const;
  Result<std::vector<std::shared_ptr<ble::Adapter>>> adapters() override;

 private:
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<ble::Adapter>> adapters_;
  std::optional<std::string> error_;
  std::size_t calls_ = 0;
};

}  // namespace memory
}  // namespace platform::ble
