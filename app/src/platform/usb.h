// USB access: enumerate devices with their descriptors, open one, claim an interface, select an
// alternate setting, clear halts and run bulk transfers with time limits; hot-plug notices.
//
// Backends: libusb 1.0 (libusb_backend(), the real one on Linux) and an in-memory bus (tests and
// the simulated recorder), whose devices are driven by a DevicePeer playing the firmware's part.
#pragma once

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
#include <vector>

namespace runtime {
class Clock;
}

namespace platform::usb {

enum class Direction { In, Out };
enum class TransferType { Control, Isochronous, Bulk, Interrupt };
std::string_view direction_name(Direction d);
std::string_view transfer_type_name(TransferType t);

struct EndpointDescriptor {
  std::uint8_t address = 0;  // direction bit 0x80 set for IN
  Direction direction = Direction::In;
  TransferType transfer_type = TransferType::Bulk;
  std::uint16_t max_packet_size = 0;
};

struct AltSetting {
  std::uint8_t interface_number = 0;
  std::uint8_t alt_setting = 0;
  std::uint8_t class_code = 0;
  std::uint8_t subclass_code = 0;
  std::uint8_t protocol_code = 0;
  std::vector<EndpointDescriptor> endpoints;
};

struct InterfaceDescriptor {
  std::uint8_t number = 0;
  std::vector<AltSetting> alt_settings;
};

struct ConfigDescriptor {
  std::uint8_t value = 1;
  std::vector<InterfaceDescriptor> interfaces;
};

struct DeviceDescriptor {
  std::uint16_t usb_version = 0x0200;
  std::uint8_t class_code = 0;
  std::uint8_t subclass_code = 0;
  std::uint8_t protocol_code = 0;
  std::uint8_t max_packet_size_0 = 64;
  std::uint16_t vendor_id = 0;
  std::uint16_t product_id = 0;
  std::uint16_t device_version = 0;
  std::uint8_t num_configurations = 1;

  std::string pretty_debug() const;  // multi-line "DeviceDescriptor { ... }"
};

struct DeviceInfo {
  std::uint16_t vendor_id = 0;
  std::uint16_t product_id = 0;
  std::optional<std::string> manufacturer;
  std::optional<std::string> product;
  std::optional<std::string> serial_number;
  std::string bus_id;  // the bus this device sits on
  std::uint8_t device_address = 0;
  DeviceDescriptor descriptor;
};

struct TransferError {
  enum class Kind { TimedOut, Stall, NoDevice, Other };
  Kind kind = Kind::Other;
  std::string message;
};

class DeviceHandle {
 public:
  virtual ~DeviceHandle() = default;
  virtual std::expected<ConfigDescriptor, std::string> active_configuration() = 0;
  virtual std::expected<void, std::string> claim_interface(std::uint8_t number) = 0;
  virtual void release_interface(std::uint8_t number) = 0;
  virtual std::expected<void, std::string> set_alt_setting(std::uint8_t interface, std::uint8_t alt) = 0;
  // An endpoint of a claimed interface, ready for transfers.
  virtual std::expected<void, std::string> open_endpoint(std::uint8_t address) = 0;
  // Blocking; callers that need a limit run it elsewhere and stop waiting.
  virtual std::expected<void, std::string> clear_halt(std::uint8_t address) = 0;
  // One bulk request. A read ends at a short packet, when the buffer is full or at the limit; a
  // time-out with bytes already received gives those bytes.
  virtual std::expected<std::size_t, TransferError> bulk_read(std::uint8_t address, std::span<std::uint8_t> buffer,
                                                              std::chrono::milliseconds limit) = 0;
  virtual std::expected<std::size_t, TransferError> bulk_write(std::uint8_t address,
                                                               std::span<const std::uint8_t> bytes,
                                                               std::chrono::milliseconds limit) = 0;
};

enum class HotplugEvent { Arrived, Left };
using HotplugCallback = std::function<void(HotplugEvent, const DeviceInfo&)>;

// Keeps a hot-plug registration alive; destroying it stops the notices.
class HotplugWatch {
 public:
  virtual ~HotplugWatch() = default;
};

class Backend {
 public:
  virtual ~Backend() = default;
  virtual std::expected<std::vector<DeviceInfo>, std::string> list_devices() = 0;
  virtual std::expected<std::shared_ptr<DeviceHandle>, std::string> open(const DeviceInfo& device) = 0;
  virtual std::expected<std::unique_ptr<HotplugWatch>, std::string> watch_hotplug(HotplugCallback callback) = 0;
};

// The process's libusb context (created on first use).
Backend& libusb_backend();

namespace memory {

class Device;

// The device's firmware: receives what the host writes to an OUT endpoint.
class DevicePeer {
 public:
  virtual ~DevicePeer() = default;
  virtual void on_out(Device& device, std::uint8_t endpoint, std::span<const std::uint8_t> bytes) = 0;
};

struct Faults {
  std::optional<std::string> open_error;
  std::optional<std::string> config_error;
  std::optional<std::string> claim_error;
  std::optional<std::string> set_alt_error;
  std::optional<std::string> clear_halt_error;
  std::optional<std::string> endpoint_error;
  bool clear_halt_hangs = false;  // clear_halt blocks until the device is unplugged or released
};

class Device : public std::enable_shared_from_this<Device> {
 public:
  Device(runtime::Clock& clock, DeviceInfo info, ConfigDescriptor config);
  ~Device();

  const DeviceInfo& info() const { return info_; }
  void set_peer(std::shared_ptr<DevicePeer> peer);
  void set_faults(Faults f);
  // Queues one IN transfer (ends with a short packet on the wire).
  void push_in(std::uint8_t endpoint, std::vector<std::uint8_t> transfer);
  void unplug();
  bool plugged() const;
  // Wakes a hanging clear_halt.
  void release_hang();

  // Observations for tests.
  std::vector<std::pair<std::uint8_t, std::uint8_t>> alt_settings_selected() const;
  std::vector<std::uint8_t> claimed() const;
  std::size_t clear_halts() const;
  std::size_t queued_in_transfers() const;

 private:
  friend class Handle;
  friend class Bus;
  runtime::Clock& clock_;
  DeviceInfo info_;
  ConfigDescriptor config_;
  mutable std::mutex mu_;
  std::shared_ptr<DevicePeer> peer_;
  Faults faults_;
  std::deque<std::vector<std::uint8_t>> in_queue_;
  std::size_t in_offset_ = 0;  // bytes of the front transfer already read
  std::vector<std::stop_source> waiters_;
  bool plugged_ = true;
  bool hang_released_ = false;
  std::condition_variable hang_cv_;
  std::vector<std::pair<std::uint8_t, std::uint8_t>> alt_selected_;
  std::vector<std::uint8_t> claimed_;
  std::size_t clear_halts_ = 0;
};

class Bus : public Backend {
 public:
  void add(std::shared_ptr<Device> device);
  void remove(const std::shared_ptr<Device>& device);  // unplugs it

  std::expected<std::vector<DeviceInfo>, std::string> list_devices() override;
  std::expected<std::shared_ptr<DeviceHandle>, std::string> open(const DeviceInfo& device) override;
  std::expected<std::unique_ptr<HotplugWatch>, std::string> watch_hotplug(HotplugCallback callback) override;

 private:
  struct Watcher;
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Device>> devices_;
  std::vector<std::shared_ptr<Watcher>> watchers_;
};

}  // namespace memory
}  // namespace platform::usb
