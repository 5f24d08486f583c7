#include "q9lib/client.h"

#include <chrono>

#include "json/reader.h"
#include "json/writer.h"
#include "runtime/pool.h"
#include "text/text.h"

namespace q9lib {
namespace {

constexpr auto kWaitSlice = std::chrono::hours(1);
// Waits on the channel in slices this long, so a deadline on an injected clock is seen promptly.
constexpr auto kPollSlice = std::chrono::milliseconds(20);
constexpr auto kStateAckLimit = std::chrono::seconds(4);
// Published at once at most this many, well inside the channel's capacity.
constexpr std::size_t kPublishBatch = 64;

}  // namespace

std::optional<EventsChanged> events_changed_from(const json::Value& message) {
  const json::Value* evt = message.find("evt");
  if (evt == nullptr || !evt->is_string() || evt->as_string() != "events_changed") return std::nullopt;
  EventsChanged out;
  if (const json::Value* head = message.find("head"); head != nullptr && head->is_string()) out.head = head->as_string();
  // Only a plain non-negative integer literal counts; a negative, fractional, exponent or
  // oversized number reads as 0 (the reader keeps those as signed or float values).
  if (const json::Value* count = message.find("count"); count != nullptr && count->kind() == json::Kind::UInt)
    out.count = count->as_uint();
  return out;
}

namespace {

bool all_ascii(std::string_view bytes) {
  unsigned char any = 0;
  for (unsigned char c : bytes) any |= c;
  return any < 0x80;
}

// A line that begins and ends with a visible ASCII character needs no trimming (and no copy);
// anything else is trimmed of Unicode white space.
std::string_view trimmed(std::string_view s, std::string& owned) {
  const auto plain = [](char c) { return c > ' ' && c < 0x7F; };
  if (!s.empty() && plain(s.front()) && plain(s.back())) return s;
  owned = text::trim(s);
  return owned;
}

}  // namespace

std::vector<json::Value> NotifyFramer::feed(std::span<const std::uint8_t> notification) {
  // What was buffered before holds no line feed, so only the new text is searched.
  std::size_t search = buffer_.size();
  const std::string_view bytes(reinterpret_cast<const char*>(notification.data()), notification.size());
  // Plain ASCII, what the device sends nearly always, is valid UTF-8 as it stands.
  if (all_ascii(bytes)) buffer_ += bytes;
  else buffer_ += text::lossy_utf8(bytes);
  std::vector<json::Value> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t lf = buffer_.find('\n', search);
    if (lf == std::string::npos) break;
    std::string owned;
    const std::string_view line = trimmed(std::string_view(buffer_).substr(start, lf - start), owned);
    start = search = lf + 1;
    if (line.empty()) continue;
    if (auto value = json::parse(line, kMaxLineDepth)) out.push_back(std::move(*value));
  }
  buffer_.erase(0, start);
  if (buffer_.size() > kMaxPartialLine) buffer_.clear();
  return out;
}

TaskHandle spawn_notify_pump(std::unique_ptr<platform::ble::NotificationStream> notifications,
                             EventChannel::Sender events, std::shared_ptr<LinkCounters> counters) {
  // Members go in reverse order: the stream first, then the counters, the sender last, so that
  // once receivers hear "closed" nothing of the link is held any more.
  struct Pump {
    EventChannel::Sender events;
    std::shared_ptr<LinkCounters> counters;
    std::unique_ptr<platform::ble::NotificationStream> stream;
  };
  std::stop_source stop;
  auto pump = std::make_shared<Pump>(Pump{std::move(events), std::move(counters), std::move(notifications)});
  runtime::async_pool().spawn([pump, token = stop.get_token()]() mutable {
    // Owned by this run alone from here on, so ending the loop releases the stream, the
    // sender and the counters at once.
    const auto state = std::move(pump);
    NotifyFramer framer;
    std::vector<json::Value> messages;
    while (auto n = state->stream->next(token)) {
      // What else has arrived is framed too, and the lot published with one wake-up of the
      // readers, rather than waking them once per notification.
      for (auto more = std::move(n); more; more = state->stream->try_next()) {
        state->counters->rx_bytes.fetch_add(more->value.size(), std::memory_order_relaxed);
        for (auto& message : framer.feed(more->value)) messages.push_back(std::move(message));
        if (messages.size() >= kPublishBatch) {
          state->events.send_all(messages);
          messages.clear();
        }
      }
      if (!messages.empty()) state->events.send_all(messages);
      messages.clear();
    }
  });
  return TaskHandle(std::move(stop));
}

std::expected<std::shared_ptr<platform::ble::Adapter>, std::string> first_adapter(platform::ble::Manager& central) {
  auto adapters = central.adapters();
  if (!adapters) return std::unexpected("Bluetooth adapters: " + adapters.error().message);
  if (adapters->empty()) return std::unexpected(std::string("Bluetooth adapter unavailable"));
  return adapters->front();
}

json::Value hello_message() { return json::Object{{"cmd", "hello"}, {"app", "q9lib"}, {"ver", 1}}; }

Q9Client::Q9Client(std::shared_ptr<platform::ble::Peripheral> peripheral,
                   platform::ble::Characteristic write_characteristic, runtime::Clock& clock)
    : peripheral_(std::move(peripheral)),
      write_characteristic_(std::move(write_characteristic)),
      events_rx_(events_tx_.subscribe()),
      clock_(&clock) {}

std::unique_ptr<Q9Client> Q9Client::start(std::shared_ptr<platform::ble::Peripheral> peripheral,
                                          platform::ble::Characteristic write_characteristic,
                                          std::unique_ptr<platform::ble::NotificationStream> notifications,
                                          runtime::Clock& clock) {
  std::unique_ptr<Q9Client> client(new Q9Client(std::move(peripheral), std::move(write_characteristic), clock));
  client->pump_ = spawn_notify_pump(std::move(notifications), client->events_tx_.sender(), client->counters_);
  return client;
}

Q9Client::~Q9Client() {
  // The pump goes first, so that once it lets go of its sender the channel closes behind the
  // client's own and every waiter hears "closed" rather than waiting out its time limit.
  if (auto pump = std::exchange(pump_, std::nullopt)) pump->abort();
}

EventChannel::Receiver Q9Client::subscribe_events() { return events_tx_.subscribe(); }

std::expected<void, std::string> Q9Client::send_json(const json::Value& message) {
  std::string line = json::write(message);
  line.push_back('\n');
  if (!peripheral_) return std::unexpected(std::string("write: peripheral not connected"));
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(line.data()), line.size());
  if (auto r = peripheral_->write(write_characteristic_, bytes, platform::ble::WriteType::WithoutResponse, {}); !r)
    return std::unexpected("write: " + r.error().message);
  counters_->tx_bytes.fetch_add(line.size(), std::memory_order_relaxed);
  return {};
}

std::expected<std::optional<json::Value>, std::string> Q9Client::receive_until(
    std::optional<std::string_view> name, std::chrono::steady_clock::time_point deadline) {
  while (true) {
    const auto now = clock_->now();
    if (now >= deadline) return std::nullopt;
    auto got = events_rx_.recv(std::min<std::chrono::steady_clock::duration>(deadline - now, kPollSlice));
    if (std::holds_alternative<runtime::Closed>(got)) return std::unexpected(std::string("notify pump closed"));
    auto* message = std::get_if<json::Value>(&got);
    if (message == nullptr || !name) continue;  // a lag, a quiet slice, or a drain
    const json::Value* ack = message->find("ack");
    if (ack != nullptr && ack->is_string() && ack->as_string() == *name) return std::move(*message);
  }
}

std::expected<json::Value, std::string> Q9Client::wait_ack(std::string_view name, std::chrono::seconds timeout) {
  auto got = receive_until(name, clock_->now() + timeout);
  if (!got) return std::unexpected(got.error());
  if (!*got) return std::unexpected("Timed out waiting for " + std::string(name) + " ack");
  json::Value& ack = **got;
  if (const json::Value* ok = ack.find("ok"); ok != nullptr && ok->is_bool() && !ok->as_bool()) {
    const json::Value* error = ack.find("error");
    return std::unexpected(std::string(name) + " failed: " + (error != nullptr && error->is_string() ? error->as_string() : "rejected"));
  }
  return std::move(ack);
}

void Q9Client::drain(std::chrono::seconds duration) { (void)receive_until(std::nullopt, clock_->now() + duration); }

void Q9Client::drop_queued() {
  while (true) {
    auto got = events_rx_.recv(std::chrono::seconds(0));
    if (std::holds_alternative<runtime::TimedOut>(got) || std::holds_alternative<runtime::Closed>(got)) return;
  }
}

std::expected<json::Value, std::string> Q9Client::request(const json::Value& command, std::string_view name,
                                                          std::chrono::seconds timeout) {
  drop_queued();
  if (auto r = send_json(hello_message()); !r) return std::unexpected(r.error());
  if (auto r = send_json(command); !r) return std::unexpected(r.error());
  return wait_ack(name, timeout);
}

std::expected<void, std::string> Q9Client::set_vessik_state(json::Object state) {
  drop_queued();
  if (auto r = send_json(hello_message()); !r) return std::unexpected(r.error());
  json::Value message(std::move(state));
  message.set("cmd", "vessik_state");
  if (auto r = send_json(message); !r) return std::unexpected(r.error());
  auto ack = wait_ack("vessik_state", kStateAckLimit);
  if (!ack) return std::unexpected(ack.error());
  return {};
}

EventsChangedChannel::Receiver Q9Client::subscribe_events_changed() {
  auto events = events_tx_.subscribe();
  EventsChangedChannel derived(kEventCapacity);
  auto receiver = derived.subscribe();
  // The forwarder holds the derived channel's only sender once `derived` goes out of scope.
  runtime::async_pool().spawn([events = std::move(events), tx = derived.sender()]() mutable {
    auto rx = std::move(events);
    auto out = std::move(tx);
    while (true) {
      auto got = rx.recv(kWaitSlice);
      if (std::holds_alternative<runtime::Closed>(got)) return;
      auto* message = std::get_if<json::Value>(&got);
      if (message == nullptr) continue;  // a lag or a quiet hour
      if (auto notice = events_changed_from(*message))
        if (!out.send(std::move(*notice))) return;
    }
  });
  return receiver;
}

}  // namespace q9lib
