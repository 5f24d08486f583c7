// The libusb 1.0 backend of platform::usb.
#include <libusb.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "platform/usb.h"

namespace platform::usb {

namespace {

std::string usb_error_text(int code) {
  return fmt::format("{} ({})", libusb_strerror(static_cast<libusb_error>(code)),
                     libusb_error_name(code));
}

// Sorts libusb codes into the kinds callers can act on: a time-out, a halted endpoint
// (LIBUSB_ERROR_PIPE) and a vanished device get their own kind, and the rest differ only in their
// message.
TransferError transfer_error(int code) {
  TransferError e;
  e.message = usb_error_text(code);
  switch (code) {
    case LIBUSB_ERROR_TIMEOUT: e.kind = TransferError::Kind::TimedOut; break;
    case LIBUSB_ERROR_PIPE: e.kind = TransferError::Kind::Stall; break;
    case LIBUSB_ERROR_NO_DEVICE: e.kind = TransferError::Kind::NoDevice; break;
    default: e.kind = TransferError::Kind::Other; break;
  }
  return e;
}

// libusb reads 0 as "no limit"; a limit that rounds to 0 must still be a limit.
unsigned int limit_ms(std::chrono::milliseconds d) {
  const auto ms = d.count();
  if (ms <= 0) return 1;
  // Without the clamp the cast would wrap: UINT_MAX + 1 ms would become 0, which libusb takes as
  // no limit.
  return ms > static_cast<long long>(UINT_MAX) ? UINT_MAX : static_cast<unsigned int>(ms);
}

std::optional<std::string> string_descriptor(libusb_device_handle* h, std::uint8_t index) {
  // Index 0 in a USB descriptor means the device has no such string, so it is not asked for.
  if (index == 0 || !h) return std::nullopt;
  unsigned char buf[256];
  const int n = libusb_get_string_descriptor_ascii(h, index, buf, sizeof buf);
  if (n < 0) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

DeviceInfo describe(libusb_device* dev, const libusb_device_descriptor& d) {
  DeviceInfo info;
  info.vendor_id = d.idVendor;
  info.product_id = d.idProduct;
  info.bus_id = fmt::format("{}", libusb_get_bus_number(dev));
  info.device_address = libusb_get_device_address(dev);
  info.descriptor = DeviceDescriptor{d.bcdUSB,   d.bDeviceClass, d.bDeviceSubClass, d.bDeviceProtocol,
                                     d.bMaxPacketSize0, d.idVendor, d.idProduct, d.bcdDevice,
                                     d.bNumConfigurations};
  // The strings have to be read through an open device. When opening fails, for example for lack
  // of permission, the device is still described by its ids and the three strings stay empty
  // optionals.
  libusb_device_handle* h = nullptr;
  if (libusb_open(dev, &h) == 0) {
    info.manufacturer = string_descriptor(h, d.iManufacturer);
    info.product = string_descriptor(h, d.iProduct);
    info.serial_number = string_descriptor(h, d.iSerialNumber);
    libusb_close(h);
  }
  return info;
}

ConfigDescriptor translate(const libusb_config_descriptor& c) {
  ConfigDescriptor out;
  out.value = c.bConfigurationValue;
  for (int i = 0; i < c.bNumInterfaces; ++i) {
    const libusb_interface& iface = c.interface[i];
    InterfaceDescriptor id;
    for (int a = 0; a < iface.num_altsetting; ++a) {
      const libusb_interface_descriptor& alt = iface.altsetting[a];
      id.number = alt.bInterfaceNumber;
      AltSetting as{alt.bInterfaceNumber, alt.bAlternateSetting, alt.bInterfaceClass, alt.bInterfaceSubClass,
                    alt.bInterfaceProtocol, {}};
      for (int e = 0; e < alt.bNumEndpoints; ++e) {
        const libusb_endpoint_descriptor& ep = alt.endpoint[e];
        EndpointDescriptor ed;
        ed.address = ep.bEndpointAddress;
        ed.direction = (ep.bEndpointAddress & LIBUSB_ENDPOINT_IN) ? Direction::In : Direction::Out;
        switch (ep.bmAttributes & LIBUSB_TRANSFER_TYPE_MASK) {
          case LIBUSB_TRANSFER_TYPE_CONTROL: ed.transfer_type = TransferType::Control; break;
          case LIBUSB_TRANSFER_TYPE_ISOCHRONOUS: ed.transfer_type = TransferType::Isochronous; break;
          case LIBUSB_TRANSFER_TYPE_BULK: ed.transfer_type = TransferType::Bulk; break;
          default: ed.transfer_type = TransferType::Interrupt; break;
        }
        // Bits 0 to 10 hold the packet size; the bits above them give a high-speed periodic
        // endpoint's extra transactions per microframe. For example 0x1400 & 0x7FF = 0x400, a size
        // of 1024.
        ed.max_packet_size = ep.wMaxPacketSize & 0x7FF;
        as.endpoints.push_back(ed);
      }
      id.alt_settings.push_back(std::move(as));
    }
    out.interfaces.push_back(std::move(id));
  }
  return out;
}

// Owns h_. mu_ guards claimed_ and config_ and is not held during transfers or clear_halt, so a
// blocked transfer does not hold up the other calls.
class LibusbHandle : public DeviceHandle {
 public:
  explicit LibusbHandle(libusb_device_handle* h) : h_(h) {}
  ~LibusbHandle() override {
    std::lock_guard lk(mu_);
    // Claims are given back before the close, as libusb requires; h_ is invalid afterwards.
    for (std::uint8_t n : claimed_) libusb_release_interface(h_, n);
    libusb_close(h_);
  }

  std::expected<ConfigDescriptor, std::string> active_configuration() override {
    libusb_config_descriptor* c = nullptr;
    const int rc = libusb_get_active_config_descriptor(libusb_get_device(h_), &c);
    if (rc != 0) return std::unexpected(usb_error_text(rc));
    ConfigDescriptor out = translate(*c);
    libusb_free_config_descriptor(c);
    std::lock_guard lk(mu_);
    // Kept for open_endpoint, which refuses every address until this has succeeded once.
    config_ = out;
    return out;
  }

  std::expected<void, std::string> claim_interface(std::uint8_t n) override {
    // With auto-detach on, libusb removes a bound kernel driver at the claim and reattaches it at
    // the release. The result is ignored: where this is not supported, the claim itself decides.
    libusb_set_auto_detach_kernel_driver(h_, 1);
    const int rc = libusb_claim_interface(h_, n);
    if (rc != 0) return std::unexpected(usb_error_text(rc));
    std::lock_guard lk(mu_);
    claimed_.push_back(n);
    return {};
  }

  void release_interface(std::uint8_t n) override {
    std::lock_guard lk(mu_);
    if (std::find(claimed_.begin(), claimed_.end(), n) == claimed_.end()) return;
    libusb_release_interface(h_, n);
    std::erase(claimed_, n);
  }

  std::expected<void, std::string> set_alt_setting(std::uint8_t iface, std::uint8_t alt) override {
    const int rc = libusb_set_interface_alt_setting(h_, iface, alt);
    if (rc != 0) return std::unexpected(usb_error_text(rc));
    return {};
  }

  // Sends nothing to the device: it looks the address up in the stored configuration, so
  // active_configuration and claim_interface have to come first. An endpoint of any alternate
  // setting is accepted, selected or not.
  std::expected<void, std::string> open_endpoint(std::uint8_t address) override {
    std::lock_guard lk(mu_);
    if (!config_) return std::unexpected(std::string("configuration not read"));
    for (const auto& iface : config_->interfaces) {
      if (std::find(claimed_.begin(), claimed_.end(), iface.number) == claimed_.end()) continue;
      for (const auto& alt : iface.alt_settings)
        for (const auto& ep : alt.endpoints)
          if (ep.address == address) return {};
    }
    return std::unexpected(std::string("endpoint not on a claimed interface"));
  }

  std::expected<void, std::string> clear_halt(std::uint8_t address) override {
    const int rc = libusb_clear_halt(h_, address);
    if (rc != 0) return std::unexpected(usb_error_text(rc));
    return {};
  }

  std::expected<std::size_t, TransferError> bulk_read(std::uint8_t address, std::span<std::uint8_t> buffer,
                                                      std::chrono::milliseconds limit) override {
    int transferred = 0;
    const int len = static_cast<int>(std::min<std::size_t>(buffer.size(), INT_MAX));
    const int rc = libusb_bulk_transfer(h_, address, buffer.data(), len, &transferred, limit_ms(limit));
    // A time-out after some bytes counts as success, since an error would lose the count of what
    // is already in the buffer. With 512 of 4096 bytes received it returns 512; with none,
    // TimedOut.
    if (rc == 0 || (rc == LIBUSB_ERROR_TIMEOUT && transferred > 0)) return static_cast<std::size_t>(transferred);
    return std::unexpected(transfer_error(rc));
  }

  std::expected<std::size_t, TransferError> bulk_write(std::uint8_t address, std::span<const std::uint8_t> bytes,
                                                       std::chrono::milliseconds limit) override {
    int transferred = 0;
    const int len = static_cast<int>(std::min<std::size_t>(bytes.size(), INT_MAX));
    // libusb uses one non-const pointer type for both directions. The bytes are only read when
    // address lacks the 0x80 bit, so it must be an OUT endpoint; with an IN address the call would
    // write into the caller's const data.
    const int rc = libusb_bulk_transfer(h_, address, const_cast<unsigned char*>(bytes.data()), len, &transferred,
                                        limit_ms(limit));
    if (rc != 0) return std::unexpected(transfer_error(rc));
    return static_cast<std::size_t>(transferred);
  }

 private:
  libusb_device_handle* h_;
  std::mutex mu_;
  std::vector<std::uint8_t> claimed_;
  std::optional<ConfigDescriptor> config_;
};

class LibusbBackend;

// Runs a thread that handles libusb events, because hot-plug callbacks are delivered only while
// some thread does so. A thread inside a synchronous transfer on the same context handles events
// too, so cb_ may also run there.
class LibusbWatch : public HotplugWatch {
 public:
  LibusbWatch(libusb_context* ctx, HotplugCallback cb) : ctx_(ctx), cb_(std::move(cb)) {}
  ~LibusbWatch() override {
    // The order matters: deregistering ends further notices, the stop request ends the loop, and
    // the interrupt wakes a thread waiting in libusb before its time limit. The join comes from
    // thread_'s own destructor. After a failed start registered_ is false and there is no thread
    // to stop.
    if (registered_) libusb_hotplug_deregister_callback(ctx_, handle_);
    thread_.request_stop();
    if (registered_) libusb_interrupt_event_handler(ctx_);
  }

  std::expected<void, std::string> start() {
    // libusb keeps `this`, so the object must stay at its address until it is deregistered; the
    // backend holds it by unique_ptr. Without the enumerate flag, devices already attached bring
    // no Arrived notice.
    const int rc = libusb_hotplug_register_callback(
        ctx_, static_cast<libusb_hotplug_event>(LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED | LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT),
        LIBUSB_HOTPLUG_NO_FLAGS, LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY,
        &LibusbWatch::on_event, this, &handle_);
    if (rc != 0) return std::unexpected(fmt::format("libusb_hotplug_register_callback: {}", usb_error_text(rc)));
    registered_ = true;
    thread_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        // Waits at most 200 ms at a time, so a stop request is noticed even when no event arrives.
        timeval tv{0, 200000};
        libusb_handle_events_timeout_completed(ctx_, &tv, nullptr);
      }
    });
    return {};
  }

 private:
  static int LIBUSB_CALL on_event(libusb_context*, libusb_device* dev, libusb_hotplug_event event, void* self) {
    auto* w = static_cast<LibusbWatch*>(self);
    libusb_device_descriptor d{};
    libusb_get_device_descriptor(dev, &d);
    // Strings need an open device, which libusb forbids inside this callback; the bare identity
    // is enough for a watcher that then enumerates.
    DeviceInfo info;
    info.vendor_id = d.idVendor;
    info.product_id = d.idProduct;
    info.bus_id = fmt::format("{}", libusb_get_bus_number(dev));
    info.device_address = libusb_get_device_address(dev);
    w->cb_(event == LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED ? HotplugEvent::Arrived : HotplugEvent::Left, info);
    // 0 keeps the registration; 1 would make libusb drop it.
    return 0;
  }

  libusb_context* ctx_;
  HotplugCallback cb_;
  libusb_hotplug_callback_handle handle_{};
  bool registered_ = false;
  // Declared last so that it is destroyed, and thereby joined, first, while cb_ and handle_ still
  // exist.
  std::jthread thread_;
};

class LibusbBackend : public Backend {
 public:
  // A constructor cannot return the error, so the code is kept in init_rc_ and the methods below
  // report it when ctx_ is null.
  LibusbBackend() {
    init_rc_ = libusb_init(&ctx_);
    if (init_rc_ != 0) ctx_ = nullptr;
  }
  ~LibusbBackend() override {
    if (ctx_) libusb_exit(ctx_);
  }

  std::expected<std::vector<DeviceInfo>, std::string> list_devices() override {
    if (!ctx_) return std::unexpected(fmt::format("libusb_init: {}", usb_error_text(init_rc_)));
    libusb_device** list = nullptr;
    const ssize_t n = libusb_get_device_list(ctx_, &list);
    if (n < 0) return std::unexpected(usb_error_text(static_cast<int>(n)));
    std::vector<DeviceInfo> out;
    for (ssize_t i = 0; i < n; ++i) {
      libusb_device_descriptor d{};
      if (libusb_get_device_descriptor(list[i], &d) != 0) continue;
      out.push_back(describe(list[i], d));
    }
    libusb_free_device_list(list, 1);
    return out;
  }

  std::expected<std::shared_ptr<DeviceHandle>, std::string> open(const DeviceInfo& device) override {
    if (!ctx_) return std::unexpected(fmt::format("libusb_init: {}", usb_error_text(init_rc_)));
    libusb_device** list = nullptr;
    const ssize_t n = libusb_get_device_list(ctx_, &list);
    if (n < 0) return std::unexpected(fmt::format("libusb_get_device_list: {}", usb_error_text(static_cast<int>(n))));
    libusb_device_handle* h = nullptr;
    // Stays in place when no device matches, so an unknown one gives the no-device text.
    int rc = LIBUSB_ERROR_NO_DEVICE;
    for (ssize_t i = 0; i < n; ++i) {
      if (fmt::format("{}", libusb_get_bus_number(list[i])) == device.bus_id &&
          libusb_get_device_address(list[i]) == device.device_address) {
        rc = libusb_open(list[i], &h);
        break;
      }
    }
    // An open handle holds its own reference to the device, so h stays valid when the list and its
    // references go.
    libusb_free_device_list(list, 1);
    if (rc != 0) return std::unexpected(usb_error_text(rc));
    return std::shared_ptr<DeviceHandle>(std::make_shared<LibusbHandle>(h));
  }

  std::expected<std::unique_ptr<HotplugWatch>, std::string> watch_hotplug(HotplugCallback callback) override {
    if (!ctx_) return std::unexpected(fmt::format("libusb_init: {}", usb_error_text(init_rc_)));
    if (!libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG))
      return std::unexpected(std::string("libusb: hot-plug notices are not supported on this system"));
    auto w = std::make_unique<LibusbWatch>(ctx_, std::move(callback));
    if (auto r = w->start(); !r) return std::unexpected(r.error());
    return std::unique_ptr<HotplugWatch>(std::move(w));
  }

 private:
  libusb_context* ctx_ = nullptr;
  int init_rc_ = 0;
};

}  // namespace

Backend& libusb_backend() {
  // Initialised once, on first use, even when threads race for it. libusb wants handles closed
  // before libusb_exit, which runs when this static is destroyed, so handles and watches have to
  // be gone by then.
  static LibusbBackend backend;
  return backend;
}

}  // namespace platform::usb
