/*
 * Converts UUIDs to and from text, names property bits and adapter states, and implements the
 * in-memory backend, whose failures and hangs are scripted through Behaviour. There, connect,
 * discovery, subscribe and write copy that script under the peripheral's mutex, then wait or fail
 * with the mutex released. A value sent from the device side reaches a reader after connect,
 * notifications and subscribe: it goes into the queue of each open stream, and next or try_next
 * takes it out. Disconnecting, dropping the link or destroying the peripheral ends the streams.
 */
#include "platform/ble.h"

#include <algorithm>

#include <fmt/format.h>

#include "runtime/clock.h"

namespace platform::ble {

namespace {

// Gives 0 to 15, or -1 for a character that is no hex digit; 'b' gives 11. Uuid::parse relies on
// the negative value to reject bad input.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<Uuid> Uuid::parse(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  Uuid u;
  std::size_t bi = 0;
  // A dash advances i by one and a digit pair by two. The digit runs between the dash positions
  // have even lengths (8, 4, 4, 4, 12), so with 36 characters text[i + 1] stays in range and bi
  // ends at exactly 16.
  for (std::size_t i = 0; i < text.size();) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    const int hi = hex_value(text[i]), lo = hex_value(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    u.bytes[bi++] = static_cast<std::uint8_t>(hi * 16 + lo);
    i += 2;
  }
  return u;
}

std::string Uuid::to_string() const {
  std::string s;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Dashes before bytes 4, 6, 8 and 10 split the value into 4-2-2-2-6 bytes. The fixed two-digit
    // format keeps leading zeros, so 0x0A becomes 0A and parse can read the result back.
    if (i == 4 || i == 6 || i == 8 || i == 10) s.push_back('-');
    s += fmt::format("{:02X}", bytes[i]);
  }
  return s;
}

std::string property_names(std::uint8_t p) {
  static constexpr std::pair<std::uint8_t, std::string_view> names[] = {
      {props::BROADCAST, "BROADCAST"},
      {props::READ, "READ"},
      {props::WRITE_WITHOUT_RESPONSE, "WRITE_WITHOUT_RESPONSE"},
      {props::WRITE, "WRITE"},
      {props::NOTIFY, "NOTIFY"},
      {props::INDICATE, "INDICATE"},
      {props::AUTHENTICATED_SIGNED_WRITES, "AUTHENTICATED_SIGNED_WRITES"},
      {props::EXTENDED_PROPERTIES, "EXTENDED_PROPERTIES"},
  };
  std::string out;
  // Names come out in table order, lowest bit first, whatever the caller combined: 0x1A is 0x02 +
  // 0x08 + 0x10 and gives "READ | WRITE | NOTIFY".
  for (auto [bit, name] : names) {
    if (!(p & bit)) continue;
    if (!out.empty()) out += " | ";
    out += name;
  }
  return out.empty() ? "(none)" : out;
}

std::string_view state_name(AdapterState s) {
  switch (s) {
    case AdapterState::Unknown: return "Unknown";
    case AdapterState::Resetting: return "Resetting";
    case AdapterState::Unsupported: return "Unsupported";
    case AdapterState::Unauthorized: return "Unauthorized";
    case AdapterState::PoweredOff: return "PoweredOff";
    case AdapterState::PoweredOn: return "PoweredOn";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer.
  return "Unknown";
}

std::vector<Characteristic> Peripheral::characteristics() const {
  std::vector<Characteristic> out;
  // services() is called once and the vector it returns lives for the whole loop, so the result
  // comes from a single snapshot even if discovery runs meanwhile.
  for (const auto& s : services())
    for (const auto& c : s.characteristics) out.push_back(c);
  return out;
}

Manager& system_manager() { return bluez_manager(); }

namespace memory {

// The queue between the device side, which pushes and ends, and a reader, which may block in next.
// mu_ guards queue_ and ended_, and ended_ is never reset.
class Peripheral::Stream : public NotificationStream {
 public:
  std::optional<Notification> next(std::stop_token stop) override {
    std::unique_lock lk(mu_);
    // Wakes for data, for the end or for a stop request. The queue is tested afterwards instead of
    // the reason for waking, so notifications queued before the end are still delivered, one per
    // call, before the reader sees none.
    cv_.wait(lk, stop, [&] { return !queue_.empty() || ended_; });
    if (queue_.empty()) return std::nullopt;
    Notification n = std::move(queue_.front());
    queue_.pop_front();
    return n;
  }
  std::optional<Notification> try_next() {
    std::lock_guard lk(mu_);
    if (queue_.empty()) return std::nullopt;
    Notification n = std::move(queue_.front());
    queue_.pop_front();
    return n;
  }
  void push(std::vector<Notification> burst) {
    {
      std::lock_guard lk(mu_);
      if (ended_) return;
      for (auto& n : burst) queue_.push_back(std::move(n));
    }
    // Notified after the lock is released, so a woken reader does not block on it at once; a whole
    // burst causes a single notification.
    cv_.notify_all();
  }
  void end() {
    {
      std::lock_guard lk(mu_);
      ended_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<Notification> queue_;
  bool ended_ = false;
};

Peripheral::Peripheral(runtime::Clock& clock, std::string id, Properties advertised, std::vector<Service> services)
    : clock_(clock), id_(std::move(id)), advertised_(std::move(advertised)), all_services_(std::move(services)) {}

// Wakes readers still blocked in next. Their wrappers own the stream state, so they can finish
// after the peripheral is destroyed.
Peripheral::~Peripheral() {
  for (auto& w : streams_)
    if (auto s = w.lock()) s->end();
}

std::string Peripheral::id() const { return id_; }

// Plays the scripted outcome of a call. An error wins over a hang, and without either it succeeds
// at once. It must be called without mu_, since a hang would otherwise block every other method
// that locks it.
Result<void> Peripheral::wait_or_fail(bool hangs, const std::optional<std::string>& error, const Limit& limit) {
  if (error) return std::unexpected(Error::failed(*error));
  if (!hangs) return {};
  for (;;) {
    const auto now = clock_.now();
    if (limit.deadline && now >= *limit.deadline) return std::unexpected(Error::timed_out());
    // Without a deadline it sleeps in 24-hour slices until stopped. With one it sleeps for the
    // time left, then loops so that the check above reports the timeout.
    const auto wait = limit.deadline ? *limit.deadline - now : std::chrono::nanoseconds(std::chrono::hours(24));
    if (!clock_.sleep_for(wait, limit.stop)) return std::unexpected(Error::cancelled());
  }
}

Result<bool> Peripheral::is_connected() {
  std::lock_guard lk(mu_);
  // starts_connected counts only until the first connect or disconnect call; after that connected_
  // alone decides.
  return connected_ || (behaviour_.starts_connected && connect_calls_ == 0 && disconnect_calls_ == 0);
}

Result<void> Peripheral::connect(const Limit& limit) {
  Behaviour b;
  {
    std::lock_guard lk(mu_);
    // Counted before the outcome is known, so failed and cancelled attempts are included.
    ++connect_calls_;
    b = behaviour_;
  }
  if (auto r = wait_or_fail(b.connect_hangs, b.connect_error, limit); !r) return r;
  std::lock_guard lk(mu_);
  connected_ = true;
  return {};
}

// Takes effect at once and succeeds even when nothing is connected. Besides ending the streams it
// forgets subscriptions and discovered services, so a new connection must discover and subscribe
// again.
Result<void> Peripheral::disconnect(const Limit&) {
  std::vector<std::shared_ptr<Stream>> ended;
  {
    std::lock_guard lk(mu_);
    ++disconnect_calls_;
    connected_ = false;
    subscribed_.clear();
    discovered_.clear();
    for (auto& w : streams_)
      if (auto s = w.lock()) ended.push_back(s);
    streams_.clear();
  }
  // The streams are ended from strong references after mu_ is released, so mu_ is never held while
  // a stream's own mutex is taken.
  for (auto& s : ended) s->end();
  return {};
}

Result<void> Peripheral::discover_services(const Limit& limit) {
  Behaviour b;
  {
    std::lock_guard lk(mu_);
    if (!connected_) return std::unexpected(Error::failed("peripheral not connected"));
    b = behaviour_;
  }
  if (auto r = wait_or_fail(b.discover_hangs, b.discover_error, limit); !r) return r;
  std::lock_guard lk(mu_);
  // The services given at construction become visible through services() only here.
  discovered_ = all_services_;
  return {};
}

std::vector<Service> Peripheral::services() const {
  std::lock_guard lk(mu_);
  return discovered_;
}

Result<std::optional<Properties>> Peripheral::properties() {
  std::lock_guard lk(mu_);
  // A scripted error comes before absence, and absence before the advertised data. No connection
  // is needed.
  if (behaviour_.properties_error) return std::unexpected(Error::failed(*behaviour_.properties_error));
  if (behaviour_.properties_absent) return std::optional<Properties>{};
  return std::optional<Properties>{advertised_};
}

Result<std::unique_ptr<NotificationStream>> Peripheral::notifications(const Limit&) {
  std::lock_guard lk(mu_);
  if (behaviour_.notifications_error) return std::unexpected(Error::failed(*behaviour_.notifications_error));
  if (!connected_) return std::unexpected(Error::failed("peripheral not connected"));
  // The stream is shared with the peripheral so that a dropped link can end it; the caller owns
  // it through a thin wrapper that keeps the shared state alive.
  auto shared = std::make_shared<Stream>();
  // Only a weak reference is kept, so the stream state is freed when the caller drops its wrapper.
  // Expired entries are skipped by lock() and cleared when the link ends.
  streams_.push_back(shared);
  struct Owner : NotificationStream {
    std::shared_ptr<Stream> s;
    std::optional<Notification> next(std::stop_token stop) override { return s->next(stop); }
    std::optional<Notification> try_next() override { return s->try_next(); }
  };
  auto owner = std::make_unique<Owner>();
  owner->s = std::move(shared);
  return std::unique_ptr<NotificationStream>(std::move(owner));
}

Result<void> Peripheral::subscribe(const Characteristic& c, const Limit& limit) {
  Behaviour b;
  {
    std::lock_guard lk(mu_);
    if (!connected_) return std::unexpected(Error::failed("peripheral not connected"));
    b = behaviour_;
  }
  if (auto r = wait_or_fail(b.subscribe_hangs, b.subscribe_error, limit); !r) return r;
  std::lock_guard lk(mu_);
  // A repeated subscription adds a duplicate entry, which is harmless because senders only look
  // for one match.
  subscribed_.push_back(c.uuid);
  return {};
}

Result<void> Peripheral::write(const Characteristic& c, std::span<const std::uint8_t> bytes, WriteType,
                               const Limit& limit) {
  Behaviour b;
  std::shared_ptr<PeripheralPeer> peer;
  {
    std::lock_guard lk(mu_);
    if (!connected_) return std::unexpected(Error::failed("peripheral not connected"));
    b = behaviour_;
    peer = peer_;
  }
  if (auto r = wait_or_fail(b.write_hangs, b.write_error, limit); !r) return r;
  // Called without mu_, because the peer may answer from inside on_write through notify, which
  // locks that non-recursive mutex.
  if (peer) peer->on_write(*this, c.uuid, bytes);
  return {};
}

void Peripheral::set_peer(std::shared_ptr<PeripheralPeer> peer) {
  std::lock_guard lk(mu_);
  peer_ = std::move(peer);
}

void Peripheral::set_behaviour(Behaviour b) {
  std::lock_guard lk(mu_);
  behaviour_ = std::move(b);
}

void Peripheral::notify(const Uuid& characteristic, std::span<const std::uint8_t> value) {
  std::vector<std::shared_ptr<Stream>> targets;
  {
    std::lock_guard lk(mu_);
    // A value sent while disconnected or before subscribe is dropped, not kept for later.
    if (!connected_ || std::find(subscribed_.begin(), subscribed_.end(), characteristic) == subscribed_.end()) return;
    for (auto& w : streams_)
      if (auto s = w.lock()) targets.push_back(s);
  }
  for (auto& s : targets) s->push({Notification{characteristic, {value.begin(), value.end()}}});
}

void Peripheral::notify_burst(const Uuid& characteristic, std::vector<std::vector<std::uint8_t>> values) {
  std::vector<std::shared_ptr<Stream>> targets;
  {
    std::lock_guard lk(mu_);
    if (!connected_ || std::find(subscribed_.begin(), subscribed_.end(), characteristic) == subscribed_.end()) return;
    for (auto& w : streams_)
      if (auto s = w.lock()) targets.push_back(s);
  }
  for (std::size_t i = 0; i < targets.size(); ++i) {
    std::vector<Notification> burst;
    burst.reserve(values.size());
    // The last stream takes the values by move and the earlier ones get copies: with three
    // streams, 0 and 1 copy and 2 moves. Moving sooner would leave later streams with emptied
    // values.
    for (auto& v : values) burst.push_back(Notification{characteristic, i + 1 == targets.size() ? std::move(v) : v});
    targets[i]->push(std::move(burst));
  }
}

// Unlike disconnect, this leaves the disconnect count and the discovered services untouched.
void Peripheral::drop_link() {
  std::vector<std::shared_ptr<Stream>> ended;
  {
    std::lock_guard lk(mu_);
    connected_ = false;
    subscribed_.clear();
    for (auto& w : streams_)
      if (auto s = w.lock()) ended.push_back(s);
    streams_.clear();
  }
  for (auto& s : ended) s->end();
}

std::size_t Peripheral::connect_calls() const {
  std::lock_guard lk(mu_);
  return connect_calls_;
}
std::size_t Peripheral::disconnect_calls() const {
  std::lock_guard lk(mu_);
  return disconnect_calls_;
}

void Adapter::add(std::shared_ptr<ble::Peripheral> p) {
  std::lock_guard lk(mu_);
  peripherals_.push_back(std::move(p));
}
// The argument may hold an error, which adapter_state() then returns as it is.
void Adapter::set_state(Result<AdapterState> s) {
  std::lock_guard lk(mu_);
  state_ = std::move(s);
}
void Adapter::set_start_scan_error(std::optional<std::string> e) {
  std::lock_guard lk(mu_);
  start_scan_error_ = std::move(e);
}
void Adapter::set_peripherals_error(std::optional<std::string> e) {
  std::lock_guard lk(mu_);
  peripherals_error_ = std::move(e);
}
bool Adapter::scanning() const {
  std::lock_guard lk(mu_);
  return scanning_;
}
// The service filter is ignored, so peripherals() lists everything added, whether or not a scan is
// running.
Result<void> Adapter::start_scan(const std::vector<Uuid>&) {
  std::lock_guard lk(mu_);
  if (start_scan_error_) return std::unexpected(Error::failed(*start_scan_error_));
  scanning_ = true;
  return {};
}
Result<void> Adapter::stop_scan() {
  std::lock_guard lk(mu_);
  scanning_ = false;
  return {};
}
Result<std::vector<std::shared_ptr<ble::Peripheral>>> Adapter::peripherals() {
  std::lock_guard lk(mu_);
  if (peripherals_error_) return std::unexpected(Error::failed(*peripherals_error_));
  return peripherals_;
}
Result<AdapterState> Adapter::adapter_state() {
  std::lock_guard lk(mu_);
  return state_;
}

void Manager::add(std::shared_ptr<ble::Adapter> a) {
  std::lock_guard lk(mu_);
  adapters_.push_back(std::move(a));
}
void Manager::set_error(std::optional<std::string> e) {
  std::lock_guard lk(mu_);
  error_ = std::move(e);
}
std::size_t Manager::calls() const {
  std::lock_guard lk(mu_);
  return calls_;
}
Result<std::vector<std::shared_ptr<ble::Adapter>>> Manager::adapters() {
  std::lock_guard lk(mu_);
  // Counted before the error check, so failing calls are included.
  ++calls_;
  if (error_) return std::unexpected(Error::failed(*error_));
  return adapters_;
}

}  // namespace memory
}  // namespace platform::ble
