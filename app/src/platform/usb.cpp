/*
 * Turns USB enums and descriptors into text and plays a USB bus in memory. A Bus opens Handles
 * that share ownership of a Device and work on its state under Device::mu_. IN data travels from
 * push_in through the device's queue to bulk_read; OUT data goes from bulk_write straight to the
 * peer. Peers and hot-plug callbacks run with the bus and device mutexes released, so they can
 * call back into either. Unplugging wakes blocked calls, and later transfers fail with NoDevice.
 */
#include "platform/usb.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "runtime/clock.h"

namespace platform::usb {

std::string_view direction_name(Direction d) { return d == Direction::In ? "In" : "Out"; }

std::string_view transfer_type_name(TransferType t) {
  switch (t) {
    case TransferType::Control: return "Control";
    case TransferType::Isochronous: return "Isochronous";
    case TransferType::Bulk: return "Bulk";
    case TransferType::Interrupt: return "Interrupt";
  }
  return "Unknown";
}

std::string DeviceDescriptor::pretty_debug() const {
  return fmt::format(
      "DeviceDescriptor {{\n    usb_version: 0x{:04x},\n    class_code: 0x{:02x},\n    subclass_code: 0x{:02x},\n"
      "    protocol_code: 0x{:02x},\n    max_packet_size_0: {},\n    vendor_id: 0x{:04x},\n    product_id: 0x{:04x},\n"
      "    device_version: 0x{:04x},\n    num_configurations: {},\n}}",
      usb_version, class_code, subclass_code, protocol_code, max_packet_size_0, vendor_id, product_id, device_version,
      num_configurations);
}

namespace memory {

namespace {
TransferError no_device() { return {TransferError::Kind::NoDevice, "device disconnected"}; }
}  // namespace

class Handle : public DeviceHandle {
 public:
  explicit Handle(std::shared_ptr<Device> d) : d_(std::move(d)) {}

  std::expected<ConfigDescriptor, std::string> active_configuration() override {
    std::lock_guard lk(d_->mu_);
    if (!d_->plugged_) return std::unexpected(std::string("device disconnected"));
    if (d_->faults_.config_error) return std::unexpected(*d_->faults_.config_error);
    return d_->config_;
  }

  std::expected<void, std::string> claim_interface(std::uint8_t n) override {
    std::lock_guard lk(d_->mu_);
    if (!d_->plugged_) return std::unexpected(std::string("device disconnected"));
    if (d_->faults_.claim_error) return std::unexpected(*d_->faults_.claim_error);
    const bool exists = std::any_of(d_->config_.interfaces.begin(), d_->config_.interfaces.end(),
                                    [&](const InterfaceDescriptor& i) { return i.number == n; });
    if (!exists) return std::unexpected(fmt::format("no interface {}", n));
    // Claiming the same interface twice stores it twice; release_interface erases all copies, so
    // one release ends both claims.
    d_->claimed_.push_back(n);
    return {};
  }

  void release_interface(std::uint8_t n) override {
    std::lock_guard lk(d_->mu_);
    std::erase(d_->claimed_, n);
  }

  std::expected<void, std::string> set_alt_setting(std::uint8_t iface, std::uint8_t alt) override {
    std::lock_guard lk(d_->mu_);
    if (!d_->plugged_) return std::unexpected(std::string("device disconnected"));
    // Recorded before the fault is looked at, so alt_settings_selected() also lists attempts that
    // failed by injection. The pair is not checked against the configuration.
    d_->alt_selected_.emplace_back(iface, alt);
    if (d_->faults_.set_alt_error) return std::unexpected(*d_->faults_.set_alt_error);
    return {};
  }

  std::expected<void, std::string> open_endpoint(std::uint8_t address) override {
    std::lock_guard lk(d_->mu_);
    if (!d_->plugged_) return std::unexpected(std::string("device disconnected"));
    if (d_->faults_.endpoint_error) return std::unexpected(*d_->faults_.endpoint_error);
    for (const auto& iface : d_->config_.interfaces) {
      // Endpoints count only on claimed interfaces, and there in every alternate setting,
      // whichever one was selected.
      if (std::find(d_->claimed_.begin(), d_->claimed_.end(), iface.number) == d_->claimed_.end()) continue;
      for (const auto& alt : iface.alt_settings)
        for (const auto& ep : alt.endpoints)
          if (ep.address == address) return {};
    }
    return std::unexpected(std::string("endpoint not on a claimed interface"));
  }

  std::expected<void, std::string> clear_halt(std::uint8_t) override {
    std::unique_lock lk(d_->mu_);
    // Counted before any exit, so calls that fail or hang show up in clear_halts() too.
    ++d_->clear_halts_;
    if (d_->faults_.clear_halt_error) return std::unexpected(*d_->faults_.clear_halt_error);
    if (d_->faults_.clear_halt_hangs) {
      // Only a release or an unplug ends it: the caller's own limit is what saves it. The wait is
      // on the device alone, so an abandoned call may outlive whoever set the fault.
      d_->hang_cv_.wait(lk, [&] { return !d_->plugged_ || d_->hang_released_; });
    }
    if (!d_->plugged_) return std::unexpected(std::string("device disconnected"));
    return {};
  }

  std::expected<std::size_t, TransferError> bulk_read(std::uint8_t, std::span<std::uint8_t> buffer,
                                                      std::chrono::milliseconds limit) override {
    // The deadline is fixed once, so wake-ups without data do not extend the limit.
    const auto deadline = d_->clock_.now() + limit;
    std::unique_lock lk(d_->mu_);
    for (;;) {
      if (!d_->plugged_) return std::unexpected(no_device());
      if (!d_->in_queue_.empty()) {
        auto& front = d_->in_queue_.front();
        // A read never crosses into the next transfer. With a 3-byte buffer and a 5-byte transfer,
        // the first call copies 3 and leaves in_offset_ at 3; the second copies min(3, 5 - 3) = 2,
        // pops the transfer and resets the offset. An empty transfer yields 0 bytes and is popped.
        const std::size_t n = std::min(buffer.size(), front.size() - d_->in_offset_);
        std::memcpy(buffer.data(), front.data() + d_->in_offset_, n);
        d_->in_offset_ += n;
        if (d_->in_offset_ >= front.size()) {
          d_->in_queue_.pop_front();
          d_->in_offset_ = 0;
        }
        return n;
      }
      const auto now = d_->clock_.now();
      if (now >= deadline) return std::unexpected(TransferError{TransferError::Kind::TimedOut, "timed out"});
      std::stop_source src;
      // Registered before the lock is dropped: a push_in or unplug that comes between unlock and
      // sleep finds this source and stops it, so the token given to the sleep already carries the
      // request and the wake-up is not lost.
      d_->waiters_.push_back(src);
      lk.unlock();
      d_->clock_.sleep_for(deadline - now, src.get_token());
      lk.lock();
      // Sources compare equal when they share a stop state, so only this call's own entry goes.
      // The loop then checks plug, queue and deadline afresh.
      std::erase_if(d_->waiters_, [&](const std::stop_source& s) { return s == src; });
    }
  }

  std::expected<std::size_t, TransferError> bulk_write(std::uint8_t address, std::span<const std::uint8_t> bytes,
                                                       std::chrono::milliseconds) override {
    std::shared_ptr<DevicePeer> peer;
    {
      std::lock_guard lk(d_->mu_);
      if (!d_->plugged_) return std::unexpected(no_device());
      // Copied under the lock but called outside it: on_out may answer with push_in, which takes
      // mu_, and the copy keeps the peer alive if set_peer replaces it meanwhile.
      peer = d_->peer_;
    }
    // Without a peer the bytes are dropped and the write still reports its full length.
    if (peer) peer->on_out(*d_, address, bytes);
    return bytes.size();
  }

 private:
  std::shared_ptr<Device> d_;
};

Device::Device(runtime::Clock& clock, DeviceInfo info, ConfigDescriptor config)
    : clock_(clock), info_(std::move(info)), config_(std::move(config)) {}

Device::~Device() = default;

void Device::set_peer(std::shared_ptr<DevicePeer> peer) {
  std::lock_guard lk(mu_);
  peer_ = std::move(peer);
}

void Device::set_faults(Faults f) {
  std::lock_guard lk(mu_);
  faults_ = std::move(f);
}

// The endpoint is not looked at: a device has one IN queue. Every waiter is woken, and one that
// finds the queue already emptied by another goes back to sleep until its deadline.
void Device::push_in(std::uint8_t, std::vector<std::uint8_t> transfer) {
  std::lock_guard lk(mu_);
  if (!plugged_) return;
  in_queue_.push_back(std::move(transfer));
  for (auto& w : waiters_) w.request_stop();
}

void Device::unplug() {
  {
    std::lock_guard lk(mu_);
    plugged_ = false;
    in_queue_.clear();
    in_offset_ = 0;
    for (auto& w : waiters_) w.request_stop();
  }
  hang_cv_.notify_all();
}

bool Device::plugged() const {
  std::lock_guard lk(mu_);
  return plugged_;
}

void Device::release_hang() {
  {
    std::lock_guard lk(mu_);
    // Stays set for the device's lifetime, so later clear_halt calls do not hang either.
    hang_released_ = true;
  }
  hang_cv_.notify_all();
}

std::vector<std::pair<std::uint8_t, std::uint8_t>> Device::alt_settings_selected() const {
  std::lock_guard lk(mu_);
  return alt_selected_;
}
std::vector<std::uint8_t> Device::claimed() const {
  std::lock_guard lk(mu_);
  return claimed_;
}
std::size_t Device::clear_halts() const {
  std::lock_guard lk(mu_);
  return clear_halts_;
}
std::size_t Device::queued_in_transfers() const {
  std::lock_guard lk(mu_);
  return in_queue_.size();
}

// mu guards active and is also held while the callback runs, which lets the end of a watch wait
// out a callback in progress.
struct Bus::Watcher {
  HotplugCallback callback;
  std::mutex mu;
  bool active = true;
};

namespace {
class BusWatch : public HotplugWatch {
 public:
  explicit BusWatch(std::function<void()> stop) : stop_(std::move(stop)) {}
  ~BusWatch() override { stop_(); }

 private:
  std::function<void()> stop_;
};
}  // namespace

void Bus::add(std::shared_ptr<Device> device) {
  std::vector<std::shared_ptr<Watcher>> ws;
  {
    std::lock_guard lk(mu_);
    devices_.push_back(device);
    ws = watchers_;
  }
  for (auto& w : ws) {
    std::lock_guard lk(w->mu);
    if (w->active) w->callback(HotplugEvent::Arrived, device->info());
  }
}

void Bus::remove(const std::shared_ptr<Device>& device) {
  std::vector<std::shared_ptr<Watcher>> ws;
  {
    std::lock_guard lk(mu_);
    std::erase(devices_, device);
    ws = watchers_;
  }
  // Unplugged before the Left notice, so a callback already finds the device gone.
  device->unplug();
  for (auto& w : ws) {
    std::lock_guard lk(w->mu);
    if (w->active) w->callback(HotplugEvent::Left, device->info());
  }
}

std::expected<std::vector<DeviceInfo>, std::string> Bus::list_devices() {
  std::lock_guard lk(mu_);
  std::vector<DeviceInfo> out;
  for (const auto& d : devices_) out.push_back(d->info());
  return out;
}

std::expected<std::shared_ptr<DeviceHandle>, std::string> Bus::open(const DeviceInfo& device) {
  std::shared_ptr<Device> found;
  {
    std::lock_guard lk(mu_);
    // The loop goes on after a match: if two devices share bus and address, the last one added
    // wins.
    for (const auto& d : devices_)
      if (d->info().bus_id == device.bus_id && d->info().device_address == device.device_address) found = d;
  }
  if (!found) return std::unexpected(std::string("no such device"));
  {
    std::lock_guard lk(found->mu_);
    if (found->faults_.open_error) return std::unexpected(*found->faults_.open_error);
  }
  return std::shared_ptr<DeviceHandle>(std::make_shared<Handle>(found));
}

std::expected<std::unique_ptr<HotplugWatch>, std::string> Bus::watch_hotplug(HotplugCallback callback) {
  auto w = std::make_shared<Watcher>();
  w->callback = std::move(callback);
  {
    std::lock_guard lk(mu_);
    watchers_.push_back(w);
  }
  // Clearing active under w->mu means that no callback runs once the watch is destroyed, even from
  // an add or remove that copied the list earlier. The two mutexes are taken in turn, never
  // together. A callback must not destroy its own watch, since w->mu is held around it, and the
  // Bus must outlive the watch because the lambda keeps `this`.
  return std::unique_ptr<HotplugWatch>(std::make_unique<BusWatch>([this, w] {
    {
      std::lock_guard lk(w->mu);
      w->active = false;
    }
    std::lock_guard lk(mu_);
    std::erase(watchers_, w);
  }));
}

}  // namespace memory
}  // namespace platform::usb
