// The USB carrier of the K7 protocol: a recorder's bulk IN/OUT interface, frames in bulk requests
// of one transfer size, stale-input flushing, recorder enumeration and the k7_usb_smoke command.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "json/value.h"
#include "k7/contract.h"
#include "platform/usb.h"

namespace runtime {
class Clock;
}

namespace k7::usb_transport {

using contract::K7Error;
using contract::K7WireMessage;

inline constexpr std::size_t AUDIO_MAX_FRAME_PAYLOAD = 24576;
inline constexpr std::size_t LARGEST_FRAME = contract::FRAME_HEADER_LEN + AUDIO_MAX_FRAME_PAYLOAD;
inline constexpr std::chrono::milliseconds DEFAULT_LIMIT{10000};
inline constexpr std::chrono::milliseconds CLEAR_HALT_LIMIT{200};
inline constexpr std::chrono::milliseconds DRAIN_READ_LIMIT{100};
inline constexpr std::size_t DRAIN_CAP = 32;
inline constexpr std::chrono::milliseconds PAD_BYTE_LIMIT{50};

struct BulkInterface {
  std::uint8_t iface = 0;
  std::uint8_t alt_setting = 0;
  std::uint16_t max_packet_size = 0;
  std::uint8_t ep_in = 0;
  std::uint8_t ep_out = 0;
};

// The first alternate setting of the active configuration with both a bulk IN and a bulk OUT.
std::expected<BulkInterface, K7Error> find_bulk_interface(platform::usb::DeviceHandle& device);

// Clears a halt (when asked) and drains stale bytes from the IN endpoint; never fails.
void flush_usb_in_endpoint(const std::shared_ptr<platform::usb::DeviceHandle>& interface, std::uint8_t ep_in,
                           std::uint16_t max_packet_size, bool clear_halt);

// 24588 rounded up to a whole number of packets (at least one).
std::size_t transfer_size(std::uint16_t max_packet_size);

class UsbTransport : public contract::K7Transport {
 public:
  static std::expected<std::unique_ptr<UsbTransport>, K7Error> open_device_info(
      platform::usb::Backend& backend, const platform::usb::DeviceInfo& device, device::TovrinModel model);
  static std::expected<std::unique_ptr<UsbTransport>, K7Error> open_device_info(
      platform::usb::Backend& backend, const platform::usb::DeviceInfo& device, device::TovrinModel model,
      runtime::Clock& clock);
  ~UsbTransport() override;
  UsbTransport(const UsbTransport&) = delete;
  UsbTransport& operator=(const UsbTransport&) = delete;

  std::expected<void, K7Error> write_frame(const K7WireMessage& frame) override;
  std::expected<std::optional<K7WireMessage>, K7Error> read_frame_until(
      std::optional<contract::Clock::time_point> deadline) override;
  // Drains the IN endpoint without clearing a halt. Must not run while a read waits.
  void flush() override;
  std::chrono::milliseconds read_timeout() const override;
  void set_read_timeout(std::chrono::milliseconds limit) override;
  device::TovrinModel model() const override { return model_; }
  runtime::Clock& clock() const override { return clock_; }

  const std::string& serial() const { return serial_; }
  const BulkInterface& bulk() const { return bulk_; }

 private:
  UsbTransport(std::shared_ptr<platform::usb::DeviceHandle> handle, BulkInterface bulk, device::TovrinModel model,
               std::string serial, runtime::Clock& clock);

  std::shared_ptr<platform::usb::DeviceHandle> interface_;
  BulkInterface bulk_;
  device::TovrinModel model_;
  std::string serial_;
  runtime::Clock& clock_;
  std::size_t transfer_size_;
  std::mutex in_lock_;
  std::mutex out_lock_;
  std::vector<std::uint8_t> rx_;  // one IN request's worth, used under in_lock_
  std::shared_ptr<std::atomic<std::uint64_t>> read_timeout_ms_;
  std::shared_ptr<std::atomic<std::uint64_t>> write_timeout_ms_;
};

// Identity used for a recorder: its USB serial number, else "<bus>:<address>".
std::string recorder_id(const platform::usb::DeviceInfo& device);

// Every device the system lists (empty when the listing fails).
std::vector<platform::usb::DeviceInfo> collect_usb_devices(platform::usb::Backend& backend);
// One identity per device that the recorder matcher accepts, in enumeration order.
std::vector<std::string> collect_recorder_ids(const std::vector<platform::usb::DeviceInfo>& devices);

class UsbServiceIterator {
 public:
  explicit UsbServiceIterator(platform::usb::Backend& backend);
  explicit UsbServiceIterator(std::vector<platform::usb::DeviceInfo> devices);
  std::optional<platform::usb::DeviceInfo> next();

 private:
  std::vector<platform::usb::DeviceInfo> devices_;
  std::size_t next_ = 0;
};
// The next recorder's identity, or none at the end.
std::optional<std::string> connected_serials_next(UsbServiceIterator& it);

// A running session the smoke goes through instead of claiming the recorder's interface itself:
// a second claim's release would take the interface from under the session. `r_device` asks
// R_DEVICE over the session serving a recorder identity, in its turn on that session, and
// answers none when no session serves it; `opening` is held while the smoke opens a recorder of
// its own, and by a session while it opens, so the two never claim the interface side by side.
struct SmokeSessions {
  std::function<std::optional<std::expected<K7WireMessage, K7Error>>(const std::string& recorder)> r_device;
  std::mutex* opening = nullptr;
};

// The diagnostic command: {"ok":true,"fw_version":..,"serial":..} or {"ok":false,"error":..}.
json::Value k7_usb_smoke(platform::usb::Backend& backend);
json::Value k7_usb_smoke(platform::usb::Backend& backend, runtime::Clock& clock, const SmokeSessions& sessions = {});

}  // namespace k7::usb_transport
