#include "q9lib/client.h"

#include <chrono>

#include "json/reader.h"
#include "runtime/pool.h"
#include "text/text.h"

namespace q9lib {
namespace {

constexpr auto kWaitSlice = std::chrono::hours(1);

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

std::vector<json::Value> NotifyFramer::feed(std::span<const std::uint8_t> notification) {
  // What was buffered before holds no line feed, so only the new text is searched.
  std::size_t search = buffer_.size();
  buffer_ += text::lossy_utf8(std::string_view(reinterpret_cast<const char*>(notification.data()), notification.size()));
  std::vector<json::Value> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t lf = buffer_.find('\n', search);
    if (lf == std::string::npos) break;
    const std::string line = text::trim(std::string_view(buffer_).substr(start, lf - start));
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
    while (auto n = state->stream->next(token)) {
      state->counters->rx_bytes.fetch_add(n->value.size(), std::memory_order_relaxed);
      for (auto& message : framer.feed(n->value)) state->events.send(std::move(message));
    }
  });
  return TaskHandle(std::move(stop));
}

Q9Client::Q9Client(std::shared_ptr<platform::ble::Peripheral> peripheral,
                   platform::ble::Characteristic write_characteristic)
    : peripheral_(std::move(peripheral)),
      write_characteristic_(std::move(write_characteristic)),
      events_rx_(events_tx_.subscribe()) {}

std::unique_ptr<Q9Client> Q9Client::start(std::shared_ptr<platform::ble::Peripheral> peripheral,
                                          platform::ble::Characteristic write_characteristic,
                                          std::unique_ptr<platform::ble::NotificationStream> notifications) {
  std::unique_ptr<Q9Client> client(new Q9Client(std::move(peripheral), std::move(write_characteristic)));
  client->pump_ = spawn_notify_pump(std::move(notifications), client->events_tx_.sender(), client->counters_);
  return client;
}

Q9Client::~Q9Client() {
  // The pump goes first, so that once it lets go of its sender the channel closes behind the
  // client's own and every waiter hears "closed" rather than waiting out its time limit.
  if (auto pump = std::exchange(pump_, std::nullopt)) pump->abort();
}

EventChannel::Receiver Q9Client::subscribe_events() { return events_tx_.subscribe(); }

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
