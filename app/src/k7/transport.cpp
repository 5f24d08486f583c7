/*
 * Carries protocol frames over one BLE link. connect_peripheral brings the link up step by step
 * and ends by building a BleTransport, whose pump thread takes notification bytes off the stream,
 * cuts them into frames with a FrameReassembler and pushes them to a FrameQueue. Readers wait on
 * that queue in read_frame_until, while write_frame goes straight to the peripheral on the
 * caller's thread. The queue is held by shared_ptr because the pump and the transport both use it.
 * On the way down the pump is stopped and joined before the peripheral is disconnected.
 */
#include "k7/transport.h"

#include <algorithm>

#include <fmt/format.h>

#include "log/log.h"
#include "runtime/clock.h"
#include "runtime/pool.h"

namespace k7::transport {

namespace {

constexpr std::string_view kTransportTarget = "quorvane::k7::transport";

using platform::ble::Error;
using platform::ble::Limit;

std::uint32_t frame_be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// Fixes the end point at the moment of the call, so a limit built before a task is queued also
// counts the time spent in the queue.
Limit within(runtime::Clock& clock, std::chrono::nanoseconds d) { return Limit{clock.now() + d, {}}; }

// Prefers a characteristic that has both the UUID and a wanted property bit, and falls back to the
// first with the UUID alone. If two share the UUID and only the second has the bit, the second is
// returned; if neither has it, the first is. Only a missing UUID is an error.
std::expected<platform::ble::Characteristic, K7Error> pick(const std::vector<platform::ble::Characteristic>& chars,
                                                           const platform::ble::Uuid& uuid, std::uint8_t wanted,
                                                           std::string_view missing) {
  auto with_prop = std::find_if(chars.begin(), chars.end(), [&](const platform::ble::Characteristic& c) {
    return c.uuid == uuid && (c.properties & wanted);
  });
  if (with_prop != chars.end()) return *with_prop;
  auto any = std::find_if(chars.begin(), chars.end(),
                          [&](const platform::ble::Characteristic& c) { return c.uuid == uuid; });
  if (any != chars.end()) return *any;
  return std::unexpected(K7Error::protocol(std::string(missing)));
}

}  // namespace

// The parse results are dereferenced unchecked, so each literal has to stay a well-formed UUID.
const platform::ble::Uuid NUS_SERVICE_UUID = *platform::ble::Uuid::parse("6E400001-B5A3-F393-E0A9-E50E24DCCA9E");
const platform::ble::Uuid NUS_RX_UUID = *platform::ble::Uuid::parse("6E400002-B5A3-F393-E0A9-E50E24DCCA9E");
const platform::ble::Uuid NUS_TX_UUID = *platform::ble::Uuid::parse("6E400003-B5A3-F393-E0A9-E50E24DCCA9E");

// ---- reassembly ----

void FrameReassembler::feed(std::span<const std::uint8_t> bytes, const std::function<void(K7WireMessage)>& out) {
  // Input may be cut anywhere, so it is appended first and parsed from head_ on. `out` is called
  // while head_ still points at the current frame, so it must not call feed() on the same object.
  buf_.insert(buf_.end(), bytes.begin(), bytes.end());
  while (buffered() >= contract::FRAME_HEADER_LEN) {
    const std::uint8_t* p = buf_.data() + head_;
    if (p[0] == 0x12 && p[1] == 0x34) {
      // The sum is 64 bits wide: in 32 bits an announced length of 0xFFFFFFFF plus the 12-byte
      // header would wrap to 11 and pass as complete.
      const std::uint64_t need = contract::FRAME_HEADER_LEN + std::uint64_t{frame_be32(p + 8)};
      // The limit applies only to a frame that is still incomplete. One that became complete with
      // this input is delivered whatever its size.
      if (buffered() < need) {
        if (buffered() > PUMP_BUFFER_LIMIT) {
          logging::error(kTransportTarget, "K7 pump: buffer overflow (128 KB), resetting");
          buf_.clear();
          head_ = 0;
        }
        break;
      }
      auto frame = K7WireMessage::from_bytes(std::span(p, static_cast<std::size_t>(need)));
      if (frame)
        out(std::move(*frame));
      else
        logging::error(kTransportTarget, fmt::format("K7 pump: parse error: {}", frame.error()));
      // A frame that failed to parse is skipped by its full length too, which keeps the next
      // frame's start aligned.
      head_ += static_cast<std::size_t>(need);
    } else {
      // Only one byte is dropped because the magic may begin at the very next one: 00 12 34 fails
      // as 0x0012 and then matches.
      logging::warn(kTransportTarget, fmt::format("K7 pump: bad magic 0x{:04x}, discarding byte", (p[0] << 8) | p[1]));
      ++head_;
    }
  }
  // Consumed bytes leave the front once they are the larger part of the buffer.
  if (head_ == buf_.size()) {
    buf_.clear();
    head_ = 0;
  } else if (head_ > buf_.size() / 2) {
    // Erasing only past the halfway mark means that fewer bytes are moved than were consumed. With
    // 1000 bytes held and head_ at 600, 400 move; at 400, nothing moves yet.
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }
}

// ---- frame queue ----

void FrameQueue::push(K7WireMessage frame) {
  // Never waits for room, so a slow reader can't stall the pump. When the 513th frame arrives
  // unread, the first is dropped and lagged_ becomes 1.
  std::lock_guard lk(mu_);
  if (frames_.size() >= FRAME_CHANNEL_CAPACITY) {
    frames_.pop_front();
    ++lagged_;
  }
  frames_.push_back(std::move(frame));
  for (auto& w : waiters_) w.request_stop();
}

std::optional<K7WireMessage> FrameQueue::pop_until(contract::Clock::time_point deadline, std::size_t& lagged) {
  std::unique_lock lk(mu_);
  for (;;) {
    // Taking the count resets it, so each loss is reported once. It can come together with a
    // frame.
    lagged = std::exchange(lagged_, 0);
    if (!frames_.empty()) {
      K7WireMessage f = std::move(frames_.front());
      frames_.pop_front();
      return f;
    }
    if (lagged) return std::nullopt;
    const auto now = clock_.now();
    // Checked after the queue, so a frame that is already waiting is returned even when the
    // deadline has passed.
    if (now >= deadline) return std::nullopt;
    // Each wait needs a new source because a stop request can't be withdrawn. It is registered
    // before the mutex is released: a push that slips in before the sleep begins then finds it and
    // stops its token, so the wake-up isn't lost.
    std::stop_source src;
    waiters_.push_back(src);
    lk.unlock();
    clock_.sleep_for(deadline - now, src.get_token());
    lk.lock();
    // Copies of a stop_source compare equal when they share state, so this removes only the
    // caller's own entry and leaves other waiters in place.
    std::erase_if(waiters_, [&](const std::stop_source& s) { return s == src; });
  }
}

// ---- transport ----

BleTransport::BleTransport(std::shared_ptr<platform::ble::Peripheral> peripheral,
                           platform::ble::Characteristic rx_char,
                           std::unique_ptr<platform::ble::NotificationStream> stream, device::TovrinModel model,
                           runtime::Clock& clock)
    : peripheral_(std::move(peripheral)),
      rx_char_(std::move(rx_char)),
      model_(model),
      clock_(clock),
      frames_(std::make_shared<FrameQueue>(clock)) {
  // The thread captures the queue and the stream but not `this`, and owns its reassembler, so a
  // partial frame never carries over to another connection.
  pump_ = std::jthread([frames = frames_, stream = std::move(stream)](std::stop_token stop) {
    FrameReassembler reassembler;
    for (;;) {
      auto n = stream->next(stop);
      if (!n) {
        if (stop.stop_requested())
          logging::debug(kTransportTarget, "K7 frame pump: cancel signalled, exiting");
        else
          logging::info(kTransportTarget, "K7 frame pump: notification stream ended (device disconnected)");
        return;
      }
      reassembler.feed(n->value, [&](K7WireMessage f) { frames->push(std::move(f)); });
    }
  });
}

// The joinable check makes a second call do nothing, which matters because disconnect() stops the
// pump before the destructor does. The join relies on stream->next() returning once stop is
// requested.
void BleTransport::stop_pump() {
  if (pump_.joinable()) {
    pump_.request_stop();
    pump_.join();
  }
}

BleTransport::~BleTransport() {
  // The pump is joined first so that it isn't reading the stream during the disconnect. The task
  // below holds its own reference to the peripheral and doesn't touch the transport being
  // destroyed.
  stop_pump();
  // The link is let go in the background so that dropping a client never waits on the radio.
  runtime::async_pool().spawn(
      [p = peripheral_, limit = within(clock_, DISCONNECT_LIMIT)] { (void)p->disconnect(limit); });
}

void BleTransport::disconnect(client::K7Client<BleTransport>&& c) {
  // A client that no longer holds a transport gives null here, and there is nothing left to
  // disconnect.
  std::unique_ptr<BleTransport> t = std::move(c).into_transport();
  if (!t) return;
  t->stop_pump();
  (void)t->peripheral_->disconnect(within(t->clock_, DISCONNECT_LIMIT));
}

// A write without response isn't acknowledged by the recorder, so success doesn't mean that the
// frame was processed. A timed-out write is reported as not connected rather than as a timeout;
// other failures become I/O errors.
std::expected<void, K7Error> BleTransport::write_frame(const K7WireMessage& frame) {
  const std::vector<std::uint8_t> bytes = frame.to_bytes();
  auto r = peripheral_->write(rx_char_, bytes, platform::ble::WriteType::WithoutResponse,
                              within(clock_, WRITE_LIMIT));
  if (r) return {};
  if (r.error().kind == Error::Kind::TimedOut) return std::unexpected(K7Error::not_connected());
  return std::unexpected(K7Error::io(fmt::format("ble write: {}", r.error().message)));
}

std::expected<std::optional<K7WireMessage>, K7Error> BleTransport::read_frame_until(
    std::optional<contract::Clock::time_point> deadline) {
  // Held for the whole wait, so readers take turns. The default limit is computed after the lock
  // is taken and so excludes the wait for it, while a caller's own deadline keeps running.
  std::lock_guard lk(rx_lock_);
  const auto until = deadline ? *deadline : clock_.now() + BLE_READ_LIMIT;
  for (;;) {
    std::size_t lagged = 0;
    auto f = frames_->pop_until(until, lagged);
    if (lagged)
      logging::warn(kTransportTarget, fmt::format("BleTransport::read_frame: broadcast lagged by {} frames; continuing", lagged));
    if (f) return f;
    if (lagged) continue;
    // Reaching a deadline that the caller set is an expected outcome and gives an empty optional;
    // running out the default limit is an error.
    if (deadline) return std::optional<K7WireMessage>{};
    return std::unexpected(K7Error::timeout("BLE read: no frame within 10 s"));
  }
}

std::unique_ptr<BleTransport> spawn_frame_pump(std::shared_ptr<platform::ble::Peripheral> peripheral,
                                               platform::ble::Characteristic rx_char,
                                               std::unique_ptr<platform::ble::NotificationStream> stream,
                                               device::TovrinModel model, runtime::Clock& clock) {
  return std::make_unique<BleTransport>(std::move(peripheral), std::move(rx_char), std::move(stream), model, clock);
}

std::expected<platform::ble::Characteristic, K7Error> find_rx_characteristic(
    const std::vector<platform::ble::Characteristic>& chars) {
  return pick(chars, NUS_RX_UUID, platform::ble::props::WRITE, "NUS RX char not found");
}

std::expected<platform::ble::Characteristic, K7Error> find_tx_characteristic(
    const std::vector<platform::ble::Characteristic>& chars) {
  return pick(chars, NUS_TX_UUID, platform::ble::props::NOTIFY, "NUS TX char not found");
}

std::vector<platform::ble::Service> peripheral_services(const platform::ble::Peripheral& peripheral) {
  return peripheral.services();
}

std::expected<client::K7Client<BleTransport>, K7Error> connect_peripheral(
    std::shared_ptr<platform::ble::Peripheral> peripheral) {
  return connect_peripheral(std::move(peripheral), runtime::real_clock());
}

std::expected<client::K7Client<BleTransport>, K7Error> connect_peripheral(
    std::shared_ptr<platform::ble::Peripheral> peripheral, runtime::Clock& clock) {
  const std::string peripheral_id = peripheral->id();
  // A link that is already up is dropped and given 250 ms to settle, so that the steps below start
  // from a fresh connection. A failed query counts as not connected.
  if (auto c = peripheral->is_connected(); c && *c) {
    (void)peripheral->disconnect({});
    clock.sleep_for(STALE_RESET_PAUSE);
  }
  auto timed = [](const Error& e, std::string_view timeout_text, std::string_view io_prefix) {
    if (e.kind == Error::Kind::TimedOut) return K7Error::timeout(std::string(timeout_text));
    return K7Error::io(fmt::format("{}: {}", io_prefix, e.message));
  };
  // Connecting, discovery, opening the stream and subscribing each get a fresh 8 s limit, so
  // together they may take up to 32 s.
  if (auto r = peripheral->connect(within(clock, CONNECT_LIMIT)); !r)
    return std::unexpected(timed(r.error(), "connect timed out", "connect"));
  if (auto r = peripheral->discover_services(within(clock, CONNECT_LIMIT)); !r)
    return std::unexpected(timed(r.error(), "service discovery timed out", "discover_services"));

  const auto services = peripheral->services();
  logging::info(kTransportTarget, "K7 GATT surface:", {{"service_count", services.size()}});
  for (const auto& s : services) {
    logging::info(kTransportTarget, "  service", {{"service_uuid", s.uuid.to_string()}, {"char_count", s.characteristics.size()}});
    for (const auto& c : s.characteristics)
      logging::info(kTransportTarget, fmt::format("    char {} props={}", c.uuid.to_string(),
                                        platform::ble::property_names(c.properties)));
  }

  const auto chars = peripheral->characteristics();
  auto rx = find_rx_characteristic(chars);
  if (!rx) return std::unexpected(std::move(rx.error()));
  auto tx = find_tx_characteristic(chars);
  if (!tx) return std::unexpected(std::move(tx.error()));

  // The stream is opened before subscribing so that it already exists when the first notification
  // arrives.
  auto stream = peripheral->notifications(within(clock, CONNECT_LIMIT));
  if (!stream) return std::unexpected(timed(stream.error(), "notifications stream timed out", "notifications"));
  if (auto r = peripheral->subscribe(*tx, within(clock, CONNECT_LIMIT)); !r)
    return std::unexpected(timed(r.error(), "subscribe timed out", "subscribe"));
  clock.sleep_for(SUBSCRIBE_PAUSE);

  // K7 stands when the properties can't be read. When they can but carry no name, from_ble_name
  // decides from an empty string.
  device::TovrinModel model = device::TovrinModel::K7;
  if (auto props = peripheral->properties(); props && *props)
    model = device::from_ble_name((*props)->local_name.value_or(""));

  auto transport = spawn_frame_pump(peripheral, *rx, std::move(*stream), model, clock);
  logging::info(kTransportTarget, "K7Client<BleTransport> connected",
                {{"peripheral_id", peripheral_id}, {"model", device::display_name(model)}});
  return client::K7Client<BleTransport>(std::move(transport));
}

}  // namespace k7::transport
