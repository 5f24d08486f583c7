// The BLE carrier of the K7 protocol over the Nordic UART Service: whole frames written to the RX
// characteristic, the recorder's bytes arriving as TX notifications and reassembled into frames by
// a pump thread, one per connection.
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
#include <thread>
#include <vector>

#include "k7/client.h"
#include "k7/contract.h"
#include "platform/ble.h"

namespace runtime {
class Clock;
}

namespace k7::transport {

using contract::K7Error;
using contract::K7WireMessage;

extern const platform::ble::Uuid NUS_SERVICE_UUID;
extern const platform::ble::Uuid NUS_RX_UUID;
extern const platform::ble::Uuid NUS_TX_UUID;

inline constexpr std::size_t FRAME_CHANNEL_CAPACITY = 512;
inline constexpr std::size_t PUMP_BUFFER_LIMIT = 131072;
inline constexpr std::chrono::seconds BLE_READ_LIMIT{10};
inline constexpr std::chrono::seconds CONNECT_LIMIT{8};
inline constexpr std::chrono::seconds WRITE_LIMIT{5};
inline constexpr std::chrono::seconds DISCONNECT_LIMIT{4};
inline constexpr std::chrono::milliseconds STALE_RESET_PAUSE{250};
inline constexpr std::chrono::milliseconds SUBSCRIBE_PAUSE{400};

// The pump's reassembly: bytes in, whole frames out. Junk costs one byte per warning; a partial
// frame that would need more than 128 KiB is discarded with the buffer.
class FrameReassembler {
 public:
  FrameReassembler() { buf_.reserve(4096); }
  void feed(std::span<const std::uint8_t> bytes, const std::function<void(K7WireMessage)>& out);
  std::size_t buffered() const { return buf_.size() - head_; }

 private:
  std::vector<std::uint8_t> buf_;
  std::size_t head_ = 0;
};

// Frames from the pump to the reader: at most 512 held; a reader that falls behind loses the oldest
// and is told by how many.
class FrameQueue {
 public:
  explicit FrameQueue(runtime::Clock& clock) : clock_(clock) {}
  void push(K7WireMessage frame);
  // A frame, or none when the deadline passed. `lagged` receives the frames lost since last time.
  std::optional<K7WireMessage> pop_until(contract::Clock::time_point deadline, std::size_t& lagged);

 private:
  runtime::Clock& clock_;
  std::mutex mu_;
  std::deque<K7WireMessage> frames_;
  std::size_t lagged_ = 0;
  std::vector<std::stop_source> waiters_;
};

class BleTransport : public contract::K7Transport {
 public:
  BleTransport(std::shared_ptr<platform::ble::Peripheral> peripheral, platform::ble::Characteristic rx_char,
               std::unique_ptr<platform::ble::NotificationStream> stream, device::TovrinModel model,
               runtime::Clock& clock);
  // Stops the pump and disconnects the peripheral in the background.
  ~BleTransport() override;
  BleTransport(const BleTransport&) = delete;
  BleTransport& operator=(const BleTransport&) = delete;

  std::expected<void, K7Error> write_frame(const K7WireMessage& frame) override;
  // Without a deadline a read waits at most 10 s, so a silent recorder cannot hold a reader forever.
  std::expected<std::optional<K7WireMessage>, K7Error> read_frame_until(
      std::optional<contract::Clock::time_point> deadline) override;
  void flush() override {}
  std::chrono::milliseconds read_timeout() const override { return BLE_READ_LIMIT; }
  void set_read_timeout(std::chrono::milliseconds) override {}
  device::TovrinModel model() const override { return model_; }
  runtime::Clock& clock() const override { return clock_; }

  const std::shared_ptr<platform::ble::Peripheral>& peripheral() const { return peripheral_; }
  // Stops the pump and disconnects (4 s limit), then releases the client and its transport.
  static void disconnect(client::K7Client<BleTransport>&& client);

 private:
  void stop_pump();

  std::shared_ptr<platform::ble::Peripheral> peripheral_;
  platform::ble::Characteristic rx_char_;
  device::TovrinModel model_;
  runtime::Clock& clock_;
  std::shared_ptr<FrameQueue> frames_;
  std::mutex rx_lock_;
  std::jthread pump_;
};

// Starts the pump over an already connected and subscribed peripheral.
std::unique_ptr<BleTransport> spawn_frame_pump(std::shared_ptr<platform::ble::Peripheral> peripheral,
                                               platform::ble::Characteristic rx_char,
                                               std::unique_ptr<platform::ble::NotificationStream> stream,
                                               device::TovrinModel model, runtime::Clock& clock);

// `K7Client<BleTransport>::connect_peripheral`: connect, find the NUS characteristics, subscribe,
// start the pump.
std::expected<client::K7Client<BleTransport>, K7Error> connect_peripheral(
    std::shared_ptr<platform::ble::Peripheral> peripheral);
std::expected<client::K7Client<BleTransport>, K7Error> connect_peripheral(
    std::shared_ptr<platform::ble::Peripheral> peripheral, runtime::Clock& clock);

// The NUS write (RX) and notify (TX) characteristics among a peripheral's characteristics.
std::expected<platform::ble::Characteristic, K7Error> find_rx_characteristic(
    const std::vector<platform::ble::Characteristic>& chars);
std::expected<platform::ble::Characteristic, K7Error> find_tx_characteristic(
    const std::vector<platform::ble::Characteristic>& chars);

// The peripheral's discovered services, in the central's order.
std::vector<platform::ble::Service> peripheral_services(const platform::ble::Peripheral& peripheral);

// The daemon's holder of the connected BLE recorder (ble_pull_file locks it for a whole pull).
struct BleClientSlot {
  std::mutex mutex;
  std::optional<client::K7Client<BleTransport>> client;
  // The device key the client's recorder is registered under; a request for another key is not
  // for this recorder.
  std::string device_key;
};

}  // namespace k7::transport
