#include "shell/events.h"

#include <algorithm>

namespace shell {

EventBus::EventBus(std::size_t backlog) : broadcast_(backlog) {}

EventBus::~EventBus() { close(); }

void EventBus::emit(std::string_view name, std::string payload_json) {
  auto event = std::make_shared<Event>();
  event->name = std::string(name);
  event->payload = std::move(payload_json);
  std::vector<std::shared_ptr<Listener>> called;
  {
    // Numbering and sending under one lock keeps stream order equal to id order.
    std::lock_guard lock(mu_);
    event->id = next_event_++;
    for (const Entry& e : listeners_)
      if (e.name == name) called.push_back(e.fn);
    if (!client_seen_) {
      early_.push_back(event);
      if (early_.size() > kEarlyEvents) early_.pop_front();
    }
    broadcast_.send(event);
  }
  // Outside the lock, so that a listener may emit or unlisten.
  for (const auto& fn : called) (*fn)(*event);
}

EventBus::ClientStream EventBus::subscribe_client() {
  // Under the emit lock: an event is either in `early` or reaches the stream, never both.
  std::lock_guard lock(mu_);
  ClientStream out{{}, broadcast_.subscribe()};
  if (!client_seen_) {
    client_seen_ = true;
    out.early.assign(early_.begin(), early_.end());
    early_.clear();
  }
  return out;
}

EventBus::ListenerId EventBus::listen(std::string name, Listener fn) {
  std::lock_guard lock(mu_);
  ListenerId id = next_listener_++;
  listeners_.push_back(Entry{id, std::move(name), std::make_shared<Listener>(std::move(fn))});
  return id;
}

void EventBus::unlisten(ListenerId id) {
  std::lock_guard lock(mu_);
  std::erase_if(listeners_, [id](const Entry& e) { return e.id == id; });
}

}  // namespace shell
