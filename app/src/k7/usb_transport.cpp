/*
 * Carries protocol frames over a pair of USB bulk endpoints, finds recorders on the bus and runs a
 * diagnostic probe against one. open_device_info prepares a device in a fixed order: open it, pick
 * an interface, claim it, select its alternate setting, drain old input, and only then build the
 * transport, whose destructor releases the interface. Reads and writes take separate locks, so a
 * reader waiting for input doesn't hold up a writer. Recorders are told from other devices by
 * device::match_tovrin_comms. k7_usb_smoke logs the descriptors, gets one reply and turns it into
 * JSON.
 */
#include "k7/usb_transport.h"

#include <algorithm>
#include <cstring>
#include <future>

#include <fmt/format.h>

#include "bytes.h"
#include "k7/device.h"
#include "log/log.h"
#include "runtime/clock.h"
#include "runtime/pool.h"

namespace k7::usb_transport {

namespace {

constexpr std::string_view kUsbTransportTarget = "quorvane::k7::usb_transport";

using platform::usb::TransferError;

std::string hex8(std::uint8_t v) { return fmt::format("0x{:02X}", v); }
std::string hex16(std::uint16_t v) { return fmt::format("0x{:04X}", v); }

// Remaining time as a bulk-request limit: whole milliseconds rounded up, at least one.
std::chrono::milliseconds ceil_ms(std::chrono::nanoseconds d) {
  // Rounding down would turn a remaining 0.4 ms into 0, which libusb takes as no limit at all.
  // Rounding up gives 1, and 1.2 ms gives 2.
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(d);
  return std::max(ms, std::chrono::milliseconds(1));
}

// At least 512 bytes and a whole number of packets, because a bulk IN request that isn't a packet
// multiple can overflow when the device sends a full packet. A packet size of 0 counts as 512. So
// 64 gives 512, and 1024 gives 1024.
std::size_t drain_buffer_size(std::uint16_t mps) {
  const std::size_t packet = mps == 0 ? 512 : mps;
  const std::size_t want = std::max<std::size_t>(packet, 512);
  return (want + packet - 1) / packet * packet;
}

enum class ReadFail { Timeout, CallerDeadline, Error };

}  // namespace

// Rounds LARGEST_FRAME up to whole packets, so one request can hold any frame that write_frame
// accepts. With 512-byte packets a 1000-byte maximum would give (1000 + 511) / 512 = 2 packets, or
// 1024 bytes.
std::size_t transfer_size(std::uint16_t mps) {
  const std::size_t packet = mps == 0 ? 512 : mps;
  return std::max(packet, (LARGEST_FRAME + packet - 1) / packet * packet);
}

// Returns the first alternate setting, in descriptor order, that has both a bulk IN and a bulk OUT
// endpoint. Nothing is claimed or selected here; the caller does that with the returned numbers.
std::expected<BulkInterface, K7Error> find_bulk_interface(platform::usb::DeviceHandle& device) {
  using platform::usb::Direction;
  using platform::usb::TransferType;
  auto config = device.active_configuration();
  if (!config) return std::unexpected(K7Error::usb(fmt::format("active_configuration: {}", config.error())));
  for (const auto& iface : config->interfaces) {
    for (const auto& alt : iface.alt_settings) {
      // Started afresh for each alternate setting: only one setting of an interface is active at a
      // time, so an IN from one and an OUT from another couldn't be used together.
      std::optional<std::uint8_t> in, out;
      std::uint16_t mps = 0;
      for (const auto& ep : alt.endpoints) {
        if (ep.transfer_type != TransferType::Bulk) continue;
        if (ep.direction == Direction::In) {
          in = ep.address;
          // The packet size kept is that of the IN endpoint, because it sizes the read buffers.
          // Where a setting lists several bulk IN endpoints, the last one wins.
          mps = ep.max_packet_size;
        } else {
          out = ep.address;
        }
      }
      if (in && out) return BulkInterface{alt.interface_number, alt.alt_setting, mps, *in, *out};
    }
  }
  return std::unexpected(K7Error::usb("no interface with bulk IN + bulk OUT found in active configuration"));
}

// Reads and throws away whatever the device still has queued, so that the next read_frame_until
// starts at a frame header and not in the middle of an old reply. It is best effort: problems are
// logged and never returned, and an endpoint that can't be opened ends it early.
void flush_usb_in_endpoint(const std::shared_ptr<platform::usb::DeviceHandle>& interface, std::uint8_t ep_in,
                           std::uint16_t max_packet_size, bool clear_halt) {
  const std::string ep = hex8(ep_in);
  if (clear_halt) {
    if (auto r = interface->open_endpoint(ep_in); !r) {
      logging::warn(kUsbTransportTarget, fmt::format("USB flush: endpoint() for clear_halt failed: {}", r.error()), {{"ep", ep}});
      return;
    }
    // clear_halt blocks with no limit of its own: it runs on the blocking pool, and a call that
    // overruns is left to finish there while the flush goes on.
    auto done = runtime::blocking_pool().submit([interface, ep_in] { return interface->clear_halt(ep_in); });
    // get() is called only once the future is ready, so it can't block here. Whether the call
    // overran, failed or succeeded, the drain below still runs.
    if (done.wait_for(CLEAR_HALT_LIMIT) != std::future_status::ready) {
      logging::warn(kUsbTransportTarget, "USB flush: clear_halt timed out (non-fatal)", {{"ep", ep}});
    } else if (auto r = done.get(); !r) {
      logging::warn(kUsbTransportTarget, fmt::format("USB flush: clear_halt error (non-fatal): {}", r.error()), {{"ep", ep}});
    } else {
      logging::debug(kUsbTransportTarget, "USB flush: clear_halt ok", {{"ep", ep}});
    }
  }
  if (auto r = interface->open_endpoint(ep_in); !r) {
    logging::warn(kUsbTransportTarget, fmt::format("USB flush: endpoint() for drain failed: {}", r.error()), {{"ep", ep}});
    return;
  }
  std::vector<std::uint8_t> buf(drain_buffer_size(max_packet_size));
  std::size_t iters = 0;
  for (;;) {
    // Only reads that returned data are counted. A device that keeps sending is cut off after
    // DRAIN_CAP of them instead of holding the caller here indefinitely.
    if (iters >= DRAIN_CAP) {
      logging::warn(kUsbTransportTarget, "USB flush: reached drain cap — proceeding anyway", {{"ep", ep}, {"iters", iters}});
      break;
    }
    auto r = interface->bulk_read(ep_in, buf, DRAIN_READ_LIMIT);
    if (r && *r > 0) {
      ++iters;
      logging::debug(kUsbTransportTarget, "USB flush: drained stale bytes", {{"ep", ep}, {"bytes", *r}, {"iters", iters}});
      continue;
    }
    // An empty read or a timeout is the normal end of the drain. Any other error ends it as well
    // and is only logged.
    if (r || r.error().kind == TransferError::Kind::TimedOut) {
      logging::debug(kUsbTransportTarget, "USB flush: IN endpoint drained", {{"ep", ep}, {"iters", iters}});
    } else {
      logging::debug(kUsbTransportTarget, fmt::format("USB flush: drain read error (pipe empty): {}", r.error().message),
                     {{"ep", ep}});
    }
    break;
  }
  logging::info(kUsbTransportTarget, "USB flush: endpoint ready (stale bytes cleared)", {{"ep", ep}, {"iters", iters}});
}

// Expects the interface to be claimed already, because the destructor releases it. The initialiser
// of rx_ reads transfer_size_, so that member has to be declared before rx_ in the class. Both
// time limits start at DEFAULT_LIMIT.
UsbTransport::UsbTransport(std::shared_ptr<platform::usb::DeviceHandle> handle, BulkInterface bulk,
                           device::TovrinModel model, std::string serial, runtime::Clock& clock)
    : interface_(std::move(handle)),
      bulk_(bulk),
      model_(model),
      serial_(std::move(serial)),
      clock_(clock),
      transfer_size_(transfer_size(bulk.max_packet_size)),
      rx_(transfer_size_),
      read_timeout_ms_(std::make_shared<std::atomic<std::uint64_t>>(DEFAULT_LIMIT.count())),
      write_timeout_ms_(std::make_shared<std::atomic<std::uint64_t>>(DEFAULT_LIMIT.count())) {}

UsbTransport::~UsbTransport() { interface_->release_interface(bulk_.iface); }

std::expected<std::unique_ptr<UsbTransport>, K7Error> UsbTransport::open_device_info(
    platform::usb::Backend& backend, const platform::usb::DeviceInfo& device, device::TovrinModel model) {
  return open_device_info(backend, device, model, runtime::real_clock());
}

std::expected<std::unique_ptr<UsbTransport>, K7Error> UsbTransport::open_device_info(
    platform::usb::Backend& backend, const platform::usb::DeviceInfo& device, device::TovrinModel model,
    runtime::Clock& clock) {
  const std::string serial = device.serial_number.value_or("");
  logging::info(kUsbTransportTarget, "UsbTransport: found Tovrin device",
                {{"vid", hex16(device.vendor_id)},
                 {"pid", hex16(device.product_id)},
                 {"model", device::display_name(model)},
                 {"serial", serial},
                 {"bus", device.bus_id}});
  // Failures up to and including the claim end the opening, at a point where there is no claimed
  // interface to release. After the claim nothing returns early, so the transport always takes
  // over the duty to release.
  auto handle = backend.open(device);
  if (!handle) return std::unexpected(K7Error::usb(fmt::format("open device: {}", handle.error())));
  auto bulk = find_bulk_interface(**handle);
  if (!bulk) return std::unexpected(std::move(bulk.error()));
  logging::info(kUsbTransportTarget, "UsbTransport: claiming interface",
                {{"iface", bulk->iface},
                 {"alt_setting", bulk->alt_setting},
                 {"ep_in", hex8(bulk->ep_in)},
                 {"ep_out", hex8(bulk->ep_out)},
                 {"max_packet_size", bulk->max_packet_size}});
  if (auto c = (*handle)->claim_interface(bulk->iface); !c)
    return std::unexpected(K7Error::usb(fmt::format("claim_interface({}): {}", bulk->iface, c.error())));
  if (auto a = (*handle)->set_alt_setting(bulk->iface, bulk->alt_setting); !a)
    logging::warn(kUsbTransportTarget,
                  "UsbTransport: SET_INTERFACE failed — continuing (harmless unless the device gates its endpoints "
                  "on it, e.g. the K7 mini)",
                  {{"iface", bulk->iface}, {"alt_setting", bulk->alt_setting}, {"error", a.error()}});
  // Runs after the claim and the setting change, because the endpoint belongs to that setting.
  // Clearing a halt is requested here only; flush() later drains without it.
  flush_usb_in_endpoint(*handle, bulk->ep_in, bulk->max_packet_size, true);
  return std::unique_ptr<UsbTransport>(new UsbTransport(std::move(*handle), *bulk, model, serial, clock));
}

// Reads one frame: header, payload and, for certain sizes, a pad byte, all under a single
// deadline. An empty optional means that the caller's deadline passed, while the transport's own
// limit gives an error.
std::expected<std::optional<K7WireMessage>, K7Error> UsbTransport::read_frame_until(
    std::optional<contract::Clock::time_point> caller_deadline) {
  // Held for the whole frame: rx_ is shared, and a second reader would otherwise take bytes from
  // the middle of this frame.
  std::lock_guard lock(in_lock_);
  const auto own_deadline = clock_.now() + std::chrono::milliseconds(read_timeout_ms_->load());
  // The earlier deadline governs, and a tie goes to the caller. With a 5 s limit, a caller's
  // deadline 2 s away ends in an empty optional; one 8 s away ends in an error after 5 s.
  const bool caller_first = caller_deadline && *caller_deadline <= own_deadline;
  const auto deadline = caller_first ? *caller_deadline : own_deadline;

  if (auto r = interface_->open_endpoint(bulk_.ep_in); !r)
    return std::unexpected(K7Error::usb(fmt::format("endpoint IN 0x{:02X}: {}", bulk_.ep_in, r.error())));

  // The unread part of rx_ is [pos, len). It carries over between the take() calls below: if one
  // request returns 40 bytes, the header uses 12 and the other 28 go to the payload without a new
  // request.
  std::size_t pos = 0, len = 0;
  std::string fail_text;
  // Fills `dst` with exactly `n` bytes from IN requests, under the deadline (or `limit` when sooner).
  auto take = [&](std::uint8_t* dst, std::size_t n, std::string_view what,
                  std::optional<contract::Clock::time_point> sooner = std::nullopt) -> std::optional<ReadFail> {
    const auto until = sooner ? std::min(*sooner, deadline) : deadline;
    std::size_t got = 0;
    while (got < n) {
      if (pos < len) {
        const std::size_t k = std::min(n - got, len - pos);
        std::memcpy(dst + got, rx_.data() + pos, k);
        got += k;
        pos += k;
        continue;
      }
      const auto now = clock_.now();
      // Tested only when buffered bytes have run out, so data already received is used even after
      // the deadline.
      if (now >= until) return ReadFail::Timeout;
      auto r = interface_->bulk_read(bulk_.ep_in, rx_, ceil_ms(until - now));
      if (!r) {
        if (r.error().kind == TransferError::Kind::TimedOut) return ReadFail::Timeout;
        fail_text = fmt::format("{}: {}", what, r.error().message);
        return ReadFail::Error;
      }
      // A request that returned 0 bytes leaves the range empty, and the loop asks again until the
      // deadline.
      pos = 0;
      len = *r;
    }
    return std::nullopt;
  };
  auto timed_out = [&]() -> std::expected<std::optional<K7WireMessage>, K7Error> {
    if (caller_first) return std::optional<K7WireMessage>{};
    return std::unexpected(K7Error::usb("read_frame: USB IN timeout"));
  };

  std::uint8_t header[contract::FRAME_HEADER_LEN];
  if (auto f = take(header, sizeof header, "read header")) {
    if (*f == ReadFail::Timeout) return timed_out();
    return std::unexpected(K7Error::usb(fail_text));
  }
  const auto magic = bytes::be16(header);
  if (magic != contract::FRAME_MAGIC)
    return std::unexpected(K7Error::usb(
        fmt::format("bad USB frame magic: 0x{:04X} (expected 0x{:04X})", magic, contract::FRAME_MAGIC)));
  const std::uint32_t n = bytes::be32(header + 8);
  // Checked before the payload is resized, so a corrupt length can't cause an allocation of up to
  // 4 GiB.
  if (n > AUDIO_MAX_FRAME_PAYLOAD)
    return std::unexpected(
        K7Error::usb(fmt::format("payload_len {} exceeds AUDIO_MAX_FRAME_PAYLOAD {}", n, AUDIO_MAX_FRAME_PAYLOAD)));

  K7WireMessage frame;
  frame.opcode = bytes::be16(header + 2);
  frame.seq = bytes::be32(header + 4);
  frame.payload.resize(n);
  if (n > 0) {
    if (auto f = take(frame.payload.data(), n, "read payload")) {
      if (*f == ReadFail::Timeout) return timed_out();
      return std::unexpected(K7Error::usb(fail_text));
    }
  }

  // A frame that fills whole 512-byte packets (8192 bytes excepted) is followed by one pad byte.
  const std::size_t total = contract::FRAME_HEADER_LEN + n;
  // A 500-byte payload makes 512 in total and expects a pad; 8180 makes 8192 and doesn't.
  if (total % 512 == 0 && total != 8192) {
    std::uint8_t pad = 0;
    // The wait for the pad is short and never goes past the frame's deadline. A missing or odd pad
    // doesn't fail the read, since the frame itself is already complete.
    if (!take(&pad, 1, "read pad", clock_.now() + PAD_BYTE_LIMIT) && pad != 0x00)
      logging::warn(kUsbTransportTarget, fmt::format("USB pad byte is 0x{:02X} (expected 0x00)", pad));
  }
  return std::optional<K7WireMessage>(std::move(frame));
}

// The size check comes before any transfer, so a frame that is too large leaves nothing on the
// wire. The deadline is set once and covers the whole frame, not each request.
std::expected<void, K7Error> UsbTransport::write_frame(const K7WireMessage& frame) {
  std::lock_guard lock(out_lock_);
  const std::vector<std::uint8_t> bytes = frame.to_bytes();
  if (bytes.size() > LARGEST_FRAME)
    return std::unexpected(K7Error::usb(fmt::format("frame too large: {} bytes (max {})", bytes.size(), LARGEST_FRAME)));
  const auto deadline = clock_.now() + std::chrono::milliseconds(write_timeout_ms_->load());
  if (auto r = interface_->open_endpoint(bulk_.ep_out); !r)
    return std::unexpected(K7Error::usb(fmt::format("endpoint OUT 0x{:02X}: {}", bulk_.ep_out, r.error())));
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const auto now = clock_.now();
    if (now >= deadline) return std::unexpected(K7Error::usb("write_frame: USB OUT timeout"));
    // transfer_size_ is at least LARGEST_FRAME, so the first request offers the entire frame.
    // Later rounds happen only when the device accepted part of it.
    const std::size_t k = std::min(transfer_size_, bytes.size() - sent);
    auto r = interface_->bulk_write(bulk_.ep_out, std::span(bytes).subspan(sent, k), ceil_ms(deadline - now));
    if (!r) {
      if (r.error().kind == TransferError::Kind::TimedOut)
        return std::unexpected(K7Error::usb("write_frame: USB OUT timeout"));
      return std::unexpected(K7Error::usb(fmt::format("write_all: {}", r.error().message)));
    }
    // Without this, a device that accepts nothing would keep the loop repeating the same request
    // until the deadline.
    if (*r == 0) return std::unexpected(K7Error::usb("write_all: device accepted no bytes"));
    sent += *r;
  }
  return {};
}

void UsbTransport::flush() { flush_usb_in_endpoint(interface_, bulk_.ep_in, bulk_.max_packet_size, false); }

std::chrono::milliseconds UsbTransport::read_timeout() const {
  return std::chrono::milliseconds(read_timeout_ms_->load());
}
void UsbTransport::set_read_timeout(std::chrono::milliseconds limit) {
  // A negative limit would become a huge one when cast to unsigned, so it is raised to 0. With 0,
  // a read times out before issuing any request. A new limit applies from the next read on.
  read_timeout_ms_->store(static_cast<std::uint64_t>(std::max<std::int64_t>(0, limit.count())));
}

// ---- enumeration ----

std::string recorder_id(const platform::usb::DeviceInfo& d) {
  // Without a serial number the id is the bus and address, such as "1:7". It identifies the device
  // only while it stays attached, as a new address may be assigned when it is plugged in again.
  if (d.serial_number && !d.serial_number->empty()) return *d.serial_number;
  return fmt::format("{}:{}", d.bus_id, d.device_address);
}

namespace {
bool is_recorder(const platform::usb::DeviceInfo& d) {
  auto view = [](const std::optional<std::string>& s) -> std::optional<std::string_view> {
    if (!s) return std::nullopt;
    return std::string_view(*s);
  };
  // The views point into `d` and are used only during this call. An absent string stays absent
  // rather than becoming an empty one.
  return device::match_tovrin_comms(d.vendor_id, d.product_id, view(d.manufacturer), view(d.product)).has_value();
}
}  // namespace

std::vector<platform::usb::DeviceInfo> collect_usb_devices(platform::usb::Backend& backend) {
  // A failed listing looks the same as an empty bus. The smoke test lists devices through the
  // backend itself so that it can report the error.
  auto list = backend.list_devices();
  if (!list) return {};
  return std::move(*list);
}

std::vector<std::string> collect_recorder_ids(const std::vector<platform::usb::DeviceInfo>& devices) {
  std::vector<std::string> out;
  for (const auto& d : devices)
    if (is_recorder(d)) out.push_back(recorder_id(d));
  return out;
}

// Takes one snapshot of the bus; devices attached later don't appear during the iteration.
UsbServiceIterator::UsbServiceIterator(platform::usb::Backend& backend) : devices_(collect_usb_devices(backend)) {}
UsbServiceIterator::UsbServiceIterator(std::vector<platform::usb::DeviceInfo> devices) : devices_(std::move(devices)) {}

std::optional<platform::usb::DeviceInfo> UsbServiceIterator::next() {
  if (next_ >= devices_.size()) return std::nullopt;
  return devices_[next_++];
}

std::optional<std::string> connected_serials_next(UsbServiceIterator& it) {
  // Skips devices that aren't recorders. The position lives in the iterator, so repeated calls
  // give the successive recorders and then nothing.
  while (auto d = it.next())
    if (is_recorder(*d)) return recorder_id(*d);
  return std::nullopt;
}

// ---- k7_usb_smoke ----

namespace {

std::optional<std::pair<platform::usb::DeviceInfo, device::TovrinModel>> first_recorder(
    const std::vector<platform::usb::DeviceInfo>& devices) {
  for (const auto& d : devices) {
    auto view = [](const std::optional<std::string>& s) -> std::optional<std::string_view> {
      if (!s) return std::nullopt;
      return std::string_view(*s);
    };
    if (auto m = device::match_tovrin_comms(d.vendor_id, d.product_id, view(d.manufacturer), view(d.product)))
      return std::pair{d, *m};
  }
  return std::nullopt;
}

// Needs a recorder that can be opened, or the smoke test stops here. The handle is local and goes
// away on return, before probe_r_device opens the device for itself.
std::expected<void, K7Error> dump_descriptors(platform::usb::Backend& backend) {
  auto list = backend.list_devices();
  if (!list) return std::unexpected(K7Error::usb(fmt::format("list_devices: {}", list.error())));
  auto found = first_recorder(*list);
  if (!found) return std::unexpected(K7Error::usb("no Tovrin comms device connected"));
  auto handle = backend.open(found->first);
  if (!handle) return std::unexpected(K7Error::usb(fmt::format("open: {}", handle.error())));
  logging::info(kUsbTransportTarget, fmt::format("Tovrin device descriptor: {}", found->first.descriptor.pretty_debug()));
  // An unreadable configuration only leaves out the interface listing; it isn't a failure.
  if (auto config = (*handle)->active_configuration()) {
    for (const auto& iface : config->interfaces)
      for (const auto& alt : iface.alt_settings) {
        logging::info(kUsbTransportTarget, "interface",
                      {{"number", alt.interface_number},
                       {"alt_setting", alt.alt_setting},
                       {"class", alt.class_code},
                       {"subclass", alt.subclass_code},
                       {"protocol", alt.protocol_code}});
        for (const auto& ep : alt.endpoints)
          logging::info(kUsbTransportTarget, "  endpoint",
                        {{"address", hex8(ep.address)},
                         {"direction", platform::usb::direction_name(ep.direction)},
                         {"transfer_type", platform::usb::transfer_type_name(ep.transfer_type)},
                         {"max_packet_size", ep.max_packet_size}});
      }
  }
  return {};
}

std::expected<K7WireMessage, K7Error> probe_r_device(platform::usb::Backend& backend, runtime::Clock& clock,
                                                     const SmokeSessions& sessions) {
  auto list = backend.list_devices();
  if (!list) return std::unexpected(K7Error::usb(fmt::format("libusb_get_device_list: {}", list.error())));
  auto found = first_recorder(*list);
  if (!found) return std::unexpected(K7Error::usb("no Tovrin comms device found on USB bus"));
  // A session that is already running is asked first, and its answer avoids opening the device a
  // second time. When there is no such session, or it gives no value, a temporary transport is
  // opened, which releases the interface on return.
  if (sessions.r_device) {
    if (auto on_session = sessions.r_device(recorder_id(found->first))) {
      logging::info(kUsbTransportTarget, "smoke_r_device: sent R_DEVICE (opcode=0x0001) over the running session",
                    {{"serial", recorder_id(found->first)}});
      return std::move(*on_session);
    }
  }
  auto transport = UsbTransport::open_device_info(backend, found->first, found->second, clock);
  if (!transport) return std::unexpected(std::move(transport.error()));
  logging::info(kUsbTransportTarget, "smoke_r_device: sending R_DEVICE (opcode=0x0001)");
  if (auto w = (*transport)->write_frame(K7WireMessage{contract::opcode::R_DEVICE, 1, {}}); !w)
    return std::unexpected(std::move(w.error()));
  return (*transport)->read_frame();
}

}  // namespace

json::Value k7_usb_smoke(platform::usb::Backend& backend) { return k7_usb_smoke(backend, runtime::real_clock()); }

json::Value k7_usb_smoke(platform::usb::Backend& backend, runtime::Clock& clock, const SmokeSessions& sessions) {
  std::unique_lock<std::mutex> opening;
  // Held until the function returns, so the descriptor dump and the probe both run under the
  // caller's mutex. Without one, no lock is taken.
  if (sessions.opening) opening = std::unique_lock(*sessions.opening);
  auto failure = [](const K7Error& e) {
    json::Value v = json::Value::object();
    v.set("ok", false);
    v.set("error", e.debug());
    return v;
  };
  if (auto d = dump_descriptors(backend); !d) return failure(d.error());
  auto reply = probe_r_device(backend, clock, sessions);
  if (!reply) return failure(reply.error());
  logging::info(kUsbTransportTarget, "smoke_r_device: received response",
                {{"opcode", hex16(reply->opcode)}, {"seq", reply->seq}, {"payload_len", reply->payload.size()}});
  const auto& p = reply->payload;
  // Byte 0 isn't part of the version. A payload of 0, 1, 2, 3, 'A', 'B', 0 gives "1.2.3" and the
  // serial "AB"; fewer than 4 bytes give "unknown" and an empty serial.
  const std::string fw = p.size() >= 4 ? fmt::format("{}.{}.{}", p[1], p[2], p[3]) : std::string("unknown");
  std::string serial;
  if (p.size() >= 5) {
    // The serial ends at the first zero byte or, if there is none, at the end of the payload, so
    // it needn't be terminated.
    auto end = std::find(p.begin() + 4, p.end(), std::uint8_t{0});
    serial = contract::lossy_utf8(std::span(p).subspan(4, static_cast<std::size_t>(end - (p.begin() + 4))));
  }
  logging::info(kUsbTransportTarget, "smoke_r_device RESULT", {{"fw_version", fw}, {"serial", serial}});
  json::Value v = json::Value::object();
  v.set("ok", true);
  v.set("fw_version", fw);
  v.set("serial", serial);
  return v;
}

}  // namespace k7::usb_transport
