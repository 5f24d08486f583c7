// Events from the app to the front end: a name ("k7://file-progress", "livenote:recovery-found")
// and a JSON payload. Listeners inside the app are called on the emitting thread; streams (the
// bridge's /events) receive every event through a broadcast that tells a slow reader what it
// missed instead of holding the emitter up.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/channel.h"

namespace shell {

struct Event {
  std::uint64_t id = 0;  // counts from 1 in emission order
  std::string name;
  std::string payload;  // compact JSON text
};

using EventPtr = std::shared_ptr<const Event>;
using EventStream = runtime::Broadcast<EventPtr>::Receiver;

class EventBus {
 public:
  using ListenerId = std::uint64_t;
  using Listener = std::function<void(const Event&)>;

  explicit EventBus(std::size_t backlog = 1024);
  ~EventBus();

  // Emits `payload_json` (compact JSON text) under `name`.
  void emit(std::string_view name, std::string payload_json);

  // Calls `fn` for every event of this name, on the emitting thread, until unlisten.
  ListenerId listen(std::string name, Listener fn);
  void unlisten(ListenerId id);

  // Every event emitted from now on.
  EventStream subscribe() { return broadcast_.subscribe(); }

  // For a front end's stream: every event emitted from now on, and, for the first client only,
  // the events emitted before any client connected (the last kEarlyEvents of them, in order), so
  // that what start-up announced ("livenote:recovery-found") reaches a front end that connects
  // later. Nothing is lost or repeated between the two.
  struct ClientStream {
    std::vector<EventPtr> early;
    EventStream stream;
  };
  static constexpr std::size_t kEarlyEvents = 256;
  ClientStream subscribe_client();
  // Ends the streams (they drain what they hold first).
  void close() { broadcast_.close(); }

 private:
  struct Entry {
    ListenerId id;
    std::string name;
    std::shared_ptr<Listener> fn;
  };
  std::mutex mu_;
  std::uint64_t next_event_ = 1;
  ListenerId next_listener_ = 1;
  std::vector<Entry> listeners_;
  bool client_seen_ = false;
  std::deque<EventPtr> early_;  // until the first client connects
  runtime::Broadcast<EventPtr> broadcast_;
};

}  // namespace shell
