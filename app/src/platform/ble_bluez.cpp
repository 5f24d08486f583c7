// The system BLE central on Linux: BlueZ over the D-Bus system bus (sd-bus). Adapters are the
// org.bluez.Adapter1 objects, peripherals the Device1 objects under an adapter, GATT services and
// characteristics the GattService1 / GattCharacteristic1 objects under a device; notifications
// arrive as PropertiesChanged signals of a characteristic's Value, read on a connection of their
// own by the stream that asked for them.
//
// Without a system bus, without BlueZ on it, or without an adapter, the central says which, so
// callers report Bluetooth as unavailable in words a user can act on.
#include <systemd/sd-bus.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "platform/ble.h"
#include "runtime/clock.h"

namespace platform::ble {
namespace {

// Names used on the bus: the service that calls are sent to, then the interfaces looked up in
// object listings and signals.
constexpr const char* kService = "org.bluez";
constexpr const char* kAdapter = "org.bluez.Adapter1";
constexpr const char* kDevice = "org.bluez.Device1";
constexpr const char* kGattService = "org.bluez.GattService1";
constexpr const char* kGattChar = "org.bluez.GattCharacteristic1";
constexpr const char* kProps = "org.freedesktop.DBus.Properties";

// Owns one connection. Destruction sends what is still queued, closes the connection and drops the
// reference; a null pointer, left by a failed open, is skipped.
struct Bus {
  sd_bus* bus = nullptr;
  ~Bus() {
    if (bus) sd_bus_flush_close_unref(bus);
  }
};
// Owns one message reference. It starts null so that sd-bus can fill it through &m, and stays null
// when a call fails before producing a message.
struct Msg {
  sd_bus_message* m = nullptr;
  ~Msg() {
    if (m) sd_bus_message_unref(m);
  }
};
struct BusError {
  sd_bus_error e = SD_BUS_ERROR_NULL;
  ~BusError() { sd_bus_error_free(&e); }
  // Prefers the message sent by the remote side and otherwise describes r, which must be a
  // negative errno value, hence the sign change.
  std::string text(int r) const {
    if (e.message) return e.message;
    return std::strerror(-r);
  }
};

Result<std::unique_ptr<Bus>> open_system_bus() {
  auto b = std::make_unique<Bus>();
  // Opens a new private connection on each call instead of the thread's shared default one, so
  // every stream can process its own signals.
  if (int r = sd_bus_open_system(&b->bus); r < 0)
    return std::unexpected(Error::failed(fmt::format("no D-Bus system bus ({})", std::strerror(-r))));
  return b;
}

// A D-Bus variant's value, for the property types this central reads.
struct Value {
  std::optional<std::string> text;
  std::optional<std::int64_t> number;
  std::optional<bool> flag;
  std::vector<std::string> texts;
  std::vector<std::uint8_t> bytes;
};
using Props = std::map<std::string, Value>;
// object path -> interface -> properties
using Objects = std::map<std::string, std::map<std::string, Props>>;

// Reads one variant into the field of v that matches its type. Returns a negative errno value on
// failure and 0 when no element is left to read; the caller supplies an empty Value.
int read_variant(sd_bus_message* m, Value& v) {
  char type = 0;
  const char* contents = nullptr;
  int r = sd_bus_message_peek_type(m, &type, &contents);
  if (r <= 0) return r;
  if ((r = sd_bus_message_enter_container(m, SD_BUS_TYPE_VARIANT, contents)) < 0) return r;
  // The signature is copied and compared whole, so "as" and "ay" are told apart although both are
  // arrays.
  const std::string sig = contents ? contents : "";
  if (sig == "s" || sig == "o") {
    // The pointer refers to memory inside the message, so the text is copied into v before the
    // message can go away.
    const char* s = nullptr;
    r = sd_bus_message_read_basic(m, sig[0], &s);
    if (r >= 0 && s) v.text = s;
  } else if (sig == "b") {
    // sd-bus writes a D-Bus boolean into an int, so passing the address of a bool would overwrite
    // neighbouring memory.
    int b = 0;
    r = sd_bus_message_read_basic(m, 'b', &b);
    v.flag = b != 0;
  } else if (sig == "n") {
    int16_t n = 0;
    r = sd_bus_message_read_basic(m, 'n', &n);
    v.number = n;
  } else if (sig == "q") {
    uint16_t n = 0;
    r = sd_bus_message_read_basic(m, 'q', &n);
    v.number = n;
  } else if (sig == "u") {
    uint32_t n = 0;
    r = sd_bus_message_read_basic(m, 'u', &n);
    v.number = n;
  } else if (sig == "as") {
    if ((r = sd_bus_message_enter_container(m, SD_BUS_TYPE_ARRAY, "s")) >= 0) {
      const char* s = nullptr;
      while ((r = sd_bus_message_read_basic(m, 's', &s)) > 0) v.texts.emplace_back(s);
      if (r >= 0) r = sd_bus_message_exit_container(m);
    }
  } else if (sig == "ay") {
    const void* data = nullptr;
    size_t size = 0;
    r = sd_bus_message_read_array(m, 'y', &data, &size);
    if (r >= 0 && data) v.bytes.assign(static_cast<const std::uint8_t*>(data), static_cast<const std::uint8_t*>(data) + size);
  } else {
    // Other types are stepped over and v stays empty. The skip is needed because a container can
    // be left only once its contents have been consumed.
    r = sd_bus_message_skip(m, contents);
  }
  if (r < 0) return r;
  return sd_bus_message_exit_container(m);
}

// a{sv}
int read_props(sd_bus_message* m, Props& out) {
  int r = sd_bus_message_enter_container(m, SD_BUS_TYPE_ARRAY, "{sv}");
  if (r < 0) return r;
  // Entering an entry gives a positive value, 0 at the end of the array and a negative value on
  // error, which is why r is tested again after the loop.
  while ((r = sd_bus_message_enter_container(m, SD_BUS_TYPE_DICT_ENTRY, "sv")) > 0) {
    const char* key = nullptr;
    if ((r = sd_bus_message_read_basic(m, 's', &key)) < 0) return r;
    Value v;
    if ((r = read_variant(m, v)) < 0) return r;
    out[key] = std::move(v);
    if ((r = sd_bus_message_exit_container(m)) < 0) return r;
  }
  if (r < 0) return r;
  return sd_bus_message_exit_container(m);
}

// Fetches every object BlueZ exports in one call and unpacks the nested reply, path by path and
// interface by interface. The caller must have sole use of the connection; Shared::objects ensures
// that by locking.
Result<Objects> managed_objects(sd_bus* bus) {
  BusError err;
  Msg reply;
  int r = sd_bus_call_method(bus, kService, "/", "org.freedesktop.DBus.ObjectManager", "GetManagedObjects", &err.e,
                             &reply.m, "");
  if (r < 0) {
    // Both names mean that nobody owns the service name on the bus, which gets its own message;
    // other failures carry the text from BusError.
    if (sd_bus_error_has_name(&err.e, SD_BUS_ERROR_SERVICE_UNKNOWN) ||
        sd_bus_error_has_name(&err.e, SD_BUS_ERROR_NAME_HAS_NO_OWNER))
      return std::unexpected(Error::failed("BlueZ is not running (no org.bluez on the system bus)"));
    return std::unexpected(Error::failed(fmt::format("BlueZ object listing failed: {}", err.text(r))));
  }
  Objects out;
  auto bad = [](int code) { return std::unexpected(Error::failed(fmt::format("BlueZ object listing unreadable: {}", std::strerror(-code)))); };
  if ((r = sd_bus_message_enter_container(reply.m, SD_BUS_TYPE_ARRAY, "{oa{sa{sv}}}")) < 0) return bad(r);
  while ((r = sd_bus_message_enter_container(reply.m, SD_BUS_TYPE_DICT_ENTRY, "oa{sa{sv}}")) > 0) {
    const char* path = nullptr;
    if ((r = sd_bus_message_read_basic(reply.m, 'o', &path)) < 0) return bad(r);
    // References into a std::map stay valid while other keys are inserted, so ifaces can be filled
    // as the inner array is read.
    auto& ifaces = out[path];
    if ((r = sd_bus_message_enter_container(reply.m, SD_BUS_TYPE_ARRAY, "{sa{sv}}")) < 0) return bad(r);
    while ((r = sd_bus_message_enter_container(reply.m, SD_BUS_TYPE_DICT_ENTRY, "sa{sv}")) > 0) {
      const char* iface = nullptr;
      if ((r = sd_bus_message_read_basic(reply.m, 's', &iface)) < 0) return bad(r);
      if ((r = read_props(reply.m, ifaces[iface])) < 0) return bad(r);
      if ((r = sd_bus_message_exit_container(reply.m)) < 0) return bad(r);
    }
    // Zero from the inner loop means its array is finished. The two exits then leave that array
    // and the object's entry, in that order, so that the outer loop can enter the next object.
    if (r < 0 || (r = sd_bus_message_exit_container(reply.m)) < 0 || (r = sd_bus_message_exit_container(reply.m)) < 0)
      return bad(r);
  }
  if (r < 0) return bad(r);
  return out;
}

// Turns an absolute deadline into the relative microseconds that sd_bus_call expects; 2.5 ms left
// gives 2500. The deadline must be measured on the same clock that is passed in.
std::uint64_t timeout_usec(const Limit& limit, runtime::Clock& clock) {
  if (!limit.deadline) return 0;  // the bus default
  const auto left = *limit.deadline - clock.now();
  // An expired deadline asks for the shortest timeout, 1, because 0 would select the bus default
  // and wait much longer.
  if (left <= std::chrono::nanoseconds::zero()) return 1;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(left).count());
}

// Combines the BlueZ flag names into property bits: "read" and "notify" give 0x02 | 0x10 = 0x12.
// Unknown names add nothing and repeated ones change nothing.
std::uint8_t flag_bits(const std::vector<std::string>& flags) {
  static const std::pair<std::string_view, std::uint8_t> names[] = {
      {"broadcast", props::BROADCAST}, {"read", props::READ}, {"write-without-response", props::WRITE_WITHOUT_RESPONSE},
      {"write", props::WRITE},         {"notify", props::NOTIFY}, {"indicate", props::INDICATE},
      {"authenticated-signed-writes", props::AUTHENTICATED_SIGNED_WRITES}, {"extended-properties", props::EXTENDED_PROPERTIES}};
  std::uint8_t out = 0;
  for (const auto& f : flags)
    for (auto [name, bit] : names)
      if (f == name) out |= bit;
  return out;
}

// One connection shared by the calls of a central, one call at a time.
struct Shared {
  std::mutex mu;
  std::unique_ptr<Bus> bus;
  runtime::Clock* clock = &runtime::real_clock();

  Result<void> call(const std::string& path, const char* iface, const char* method, const Limit& limit,
                    const std::function<int(sd_bus_message*)>& args = {}) {
    std::lock_guard lock(mu);
    Msg m;
    int r = sd_bus_message_new_method_call(bus->bus, &m.m, kService, path.c_str(), iface, method);
    // args appends the method's parameters and returns a negative errno value to give up before
    // anything is sent.
    if (r >= 0 && args) r = args(m.m);
    if (r < 0) return std::unexpected(Error::failed(fmt::format("{}.{}: {}", iface, method, std::strerror(-r))));
    BusError err;
    Msg reply;
    // The timeout is computed after the lock is taken, so time spent waiting for another call
    // counts against the deadline.
    r = sd_bus_call(bus->bus, m.m, timeout_usec(limit, *clock), &err.e, &reply.m);
    if (r == -ETIMEDOUT) return std::unexpected(Error::timed_out());
    if (r < 0) return std::unexpected(Error::failed(fmt::format("{}: {}", method, err.text(r))));
    return {};
  }
  Result<Objects> objects() {
    std::lock_guard lock(mu);
    return managed_objects(bus->bus);
  }
};

// PropertiesChanged of the characteristics under a device, on a connection of its own.
class BluezStream : public NotificationStream {
 public:
  static Result<std::unique_ptr<BluezStream>> open(std::string device_path, std::map<std::string, Uuid> chars) {
    // The constructor is private, so make_unique cannot be used. The heap address is registered
    // with the bus below and stays the same when the unique_ptr is moved.
    auto s = std::unique_ptr<BluezStream>(new BluezStream);
    auto bus = open_system_bus();
    if (!bus) return std::unexpected(bus.error());
    s->bus_ = std::move(*bus);
    s->device_path_ = std::move(device_path);
    s->chars_ = std::move(chars);
    // path_namespace matches the device object and everything beneath it, so one rule catches both
    // the device's Connected changes and the Value changes of its characteristics.
    const std::string match = fmt::format(
        "type='signal',sender='{}',interface='{}',member='PropertiesChanged',path_namespace='{}'", kService, kProps, s->device_path_);
    // With no slot requested, the match lives as long as the connection, which the stream owns.
    if (int r = sd_bus_add_match(s->bus_->bus, nullptr, match.c_str(), &BluezStream::on_signal, s.get()); r < 0)
      return std::unexpected(Error::failed(fmt::format("notifications: {}", std::strerror(-r))));
    return s;
  }
  // Hands out queued values first and otherwise lets sd-bus process messages, which may fill the
  // queue through on_signal.
  std::optional<Notification> next(std::stop_token stop) override {
    while (!stop.stop_requested() && !ended_) {
      if (!queue_.empty()) {
        Notification n = std::move(queue_.front());
        queue_.pop_front();
        return n;
      }
      int r = sd_bus_process(bus_->bus, nullptr);
      if (r < 0) break;
      // A positive result means some work was done, so the queue is checked again before waiting;
      // sleeping here could delay a value that has already arrived.
      if (r > 0) continue;
      // Waits at most 100000 microseconds, so a stop request is noticed within about 100 ms even
      // when the bus is silent.
      if (sd_bus_wait(bus_->bus, 100000) < 0) break;
    }
    // Values queued before the link ended are still delivered, one per call, because ended_ makes
    // later calls skip the loop and come straight here.
    if (!queue_.empty()) {
      Notification n = std::move(queue_.front());
      queue_.pop_front();
      return n;
    }
    return std::nullopt;
  }

 private:
  // Reads the interface name and the changed properties, the first two arguments of the signal. A
  // signal that cannot be read is ignored, and returning 0 lets processing continue.
  static int on_signal(sd_bus_message* m, void* self_v, sd_bus_error*) {
    auto* self = static_cast<BluezStream*>(self_v);
    const char* path = sd_bus_message_get_path(m);
    const char* iface = nullptr;
    if (sd_bus_message_read_basic(m, 's', &iface) < 0 || !iface || !path) return 0;
    Props changed;
    if (read_props(m, changed) < 0) return 0;
    // Comparing an empty optional with false gives false, so only an explicit Connected = false
    // ends the stream, not a value of another type.
    if (std::string_view(iface) == kDevice && changed.contains("Connected") && changed["Connected"].flag == false) {
      self->ended_ = true;  // the link went: the stream ends as the peripheral's does
      return 0;
    }
    if (std::string_view(iface) != kGattChar) return 0;
    // Only characteristics known when the stream was opened are forwarded, each reported under the
    // UUID stored for its path.
    auto it = self->chars_.find(path);
    auto v = changed.find("Value");
    if (it != self->chars_.end() && v != changed.end()) self->queue_.push_back({it->second, v->second.bytes});
    return 0;
  }
  std::unique_ptr<Bus> bus_;
  std::string device_path_;
  std::map<std::string, Uuid> chars_;
  std::deque<Notification> queue_;
  bool ended_ = false;
};

// One device, addressed by its object path on the bus and identified to callers by its address.
// mu_ guards only the discovery results; the connection has its own lock in Shared.
class BluezPeripheral : public Peripheral {
 public:
  BluezPeripheral(std::shared_ptr<Shared> shared, std::string path, std::string address)
      : shared_(std::move(shared)), path_(std::move(path)), address_(std::move(address)) {}

  std::string id() const override { return address_; }

  Result<bool> is_connected() override {
    auto o = device_props();
    if (!o) return std::unexpected(o.error());
    auto it = o->find("Connected");
    // A missing or non-boolean property counts as not connected.
    return it != o->end() && it->second.flag.value_or(false);
  }
  Result<void> connect(const Limit& limit) override { return shared_->call(path_, kDevice, "Connect", limit); }
  Result<void> disconnect(const Limit& limit) override { return shared_->call(path_, kDevice, "Disconnect", limit); }

  // BlueZ resolves the services itself once connected; this waits for it within the limit.
  Result<void> discover_services(const Limit& limit) override {
    runtime::Clock& clock = *shared_->clock;
    // Lists all objects every 100 ms until ServicesResolved is true. The flag is tested before the
    // deadline, so services already resolved are collected even when the deadline has passed.
    for (;;) {
      auto objects = shared_->objects();
      if (!objects) return std::unexpected(objects.error());
      auto dev = objects->find(path_);
      // The device object can vanish between two polls, which fails at once instead of waiting for
      // the limit.
      if (dev == objects->end()) return std::unexpected(Error::failed("peripheral gone"));
      const auto& p = dev->second[kDevice];
      if (auto it = p.find("ServicesResolved"); it != p.end() && it->second.flag.value_or(false)) {
        collect(*objects);
        return {};
      }
      if (limit.deadline && clock.now() >= *limit.deadline) return std::unexpected(Error::timed_out());
      if (!clock.sleep_for(std::chrono::milliseconds(100), limit.stop)) return std::unexpected(Error::cancelled());
    }
  }
  std::vector<Service> services() const override {
    std::lock_guard lock(mu_);
    return services_;
  }
  Result<std::optional<Properties>> properties() override {
    auto o = device_props();
    if (!o) return std::unexpected(o.error());
    Properties p;
    if (auto it = o->find("Name"); it != o->end() && it->second.text) p.local_name = it->second.text;
    // The number was widened to 64 bits when read, so it is narrowed back here. Name and RSSI stay
    // none when BlueZ does not report them.
    if (auto it = o->find("RSSI"); it != o->end() && it->second.number) p.rssi = static_cast<std::int16_t>(*it->second.number);
    if (auto it = o->find("UUIDs"); it != o->end())
      for (const auto& u : it->second.texts)
        if (auto parsed = Uuid::parse(u)) p.services.push_back(*parsed);
    return std::optional<Properties>(std::move(p));
  }
  Result<std::unique_ptr<NotificationStream>> notifications(const Limit&) override {
    std::map<std::string, Uuid> chars;
    {
      std::lock_guard lock(mu_);
      // The stream gets a copy of the paths, so discover_services must come first: characteristics
      // found later do not reach a stream that is already open.
      chars = char_paths_;
    }
    auto s = BluezStream::open(path_, std::move(chars));
    if (!s) return std::unexpected(s.error());
    return std::unique_ptr<NotificationStream>(std::move(*s));
  }
  // Asks BlueZ to start notifying over the shared connection; the values arrive as signals on the
  // connection of the stream, which has to be open by then to catch the first ones.
  Result<void> subscribe(const Characteristic& c, const Limit& limit) override {
    auto path = path_of(c);
    if (!path) return std::unexpected(Error::failed("characteristic not discovered"));
    return shared_->call(*path, kGattChar, "StartNotify", limit);
  }
  Result<void> write(const Characteristic& c, std::span<const std::uint8_t> bytes, WriteType type, const Limit& limit) override {
    auto path = path_of(c);
    if (!path) return std::unexpected(Error::failed("characteristic not discovered"));
    const char* kind = type == WriteType::WithResponse ? "request" : "command";
    // Capturing by reference works because call() runs the lambda before it returns, while bytes
    // and kind still exist.
    return shared_->call(*path, kGattChar, "WriteValue", limit, [&](sd_bus_message* m) {
      int r = sd_bus_message_append_array(m, 'y', bytes.data(), bytes.size());
      // The second argument is an options dictionary; the 1 is the number of entries that follow.
      if (r >= 0) r = sd_bus_message_append(m, "a{sv}", 1, "type", "s", kind);
      return r;
    });
  }

 private:
  Result<Props> device_props() {
    auto objects = shared_->objects();
    if (!objects) return std::unexpected(objects.error());
    auto dev = objects->find(path_);
    if (dev == objects->end()) return std::unexpected(Error::failed("peripheral gone"));
    return dev->second[kDevice];
  }
  // Builds the service list and the path table from one listing. Services come in a first pass
  // because a characteristic names its service by path, which must already be in index.
  void collect(const Objects& objects) {
    std::vector<Service> services;
    std::map<std::string, Uuid> paths;
    std::map<std::string, std::size_t> index;
    for (const auto& [path, ifaces] : objects) {
      // The added slash limits the match to objects below this device; without it a path ending in
      // dev1 would also match one ending in dev10.
      if (!path.starts_with(path_ + "/")) continue;
      if (auto s = ifaces.find(kGattService); s != ifaces.end()) {
        Service svc;
        if (auto u = s->second.find("UUID"); u != s->second.end() && u->second.text)
          if (auto parsed = Uuid::parse(*u->second.text)) svc.uuid = *parsed;
        if (auto pr = s->second.find("Primary"); pr != s->second.end()) svc.primary = pr->second.flag.value_or(true);
        index[path] = services.size();
        services.push_back(std::move(svc));
      }
    }
    for (const auto& [path, ifaces] : objects) {
      auto c = ifaces.find(kGattChar);
      if (c == ifaces.end() || !path.starts_with(path_ + "/")) continue;
      Characteristic ch;
      if (auto u = c->second.find("UUID"); u != c->second.end() && u->second.text)
        if (auto parsed = Uuid::parse(*u->second.text)) ch.uuid = *parsed;
      if (auto f = c->second.find("Flags"); f != c->second.end()) ch.properties = flag_bits(f->second.texts);
      std::string service_path;
      if (auto s = c->second.find("Service"); s != c->second.end() && s->second.text) service_path = *s->second.text;
      auto si = index.find(service_path);
      // A characteristic whose service was not found under this device is left out of both the
      // list and the path table, so it cannot be subscribed or written.
      if (si == index.end()) continue;
      ch.service_uuid = services[si->second].uuid;
      paths[path] = ch.uuid;
      services[si->second].characteristics.push_back(std::move(ch));
    }
    // The lock is taken only to swap in the finished results, so readers see the list and the
    // paths of the same discovery.
    std::lock_guard lock(mu_);
    services_ = std::move(services);
    char_paths_ = std::move(paths);
  }
  // Finds the object path for a characteristic by UUID alone; if several share one, the first in
  // path order is used. The result is a copy, so mu_ is free again before the bus call.
  std::optional<std::string> path_of(const Characteristic& c) {
    std::lock_guard lock(mu_);
    for (const auto& [path, uuid] : char_paths_)
      if (uuid == c.uuid) return path;
    return std::nullopt;
  }

  std::shared_ptr<Shared> shared_;
  std::string path_, address_;
  mutable std::mutex mu_;
  std::vector<Service> services_;
  std::map<std::string, Uuid> char_paths_;
};

class BluezAdapter : public Adapter {
 public:
  BluezAdapter(std::shared_ptr<Shared> shared, std::string path) : shared_(std::move(shared)), path_(std::move(path)) {}

  Result<void> start_scan(const std::vector<Uuid>& filter) override {
    // The filter is set before discovery starts, and if BlueZ rejects it no scan begins. Neither
    // call has a deadline, so the bus default timeout applies.
    auto set_filter = shared_->call(path_, kAdapter, "SetDiscoveryFilter", {}, [&](sd_bus_message* m) {
      int r = sd_bus_message_open_container(m, SD_BUS_TYPE_ARRAY, "{sv}");
      if (r >= 0) r = sd_bus_message_append(m, "{sv}", "Transport", "s", "le");
      // UUIDs is added only for a non-empty filter; leaving the key out keeps the scan open to
      // every service.
      if (r >= 0 && !filter.empty()) {
        r = sd_bus_message_open_container(m, SD_BUS_TYPE_DICT_ENTRY, "sv");
        if (r >= 0) r = sd_bus_message_append_basic(m, 's', "UUIDs");
        if (r >= 0) r = sd_bus_message_open_container(m, SD_BUS_TYPE_VARIANT, "as");
        if (r >= 0) r = sd_bus_message_open_container(m, SD_BUS_TYPE_ARRAY, "s");
        for (const auto& u : filter)
          if (r >= 0) r = sd_bus_message_append_basic(m, 's', u.to_string().c_str());
        // Closes the string array, the variant and the dictionary entry, innermost first; the
        // outer array is closed separately because it is open in both cases.
        for (int i = 0; i < 3 && r >= 0; ++i) r = sd_bus_message_close_container(m);
      }
      if (r >= 0) r = sd_bus_message_close_container(m);
      return r;
    });
    if (!set_filter) return set_filter;
    return shared_->call(path_, kAdapter, "StartDiscovery", {});
  }
  Result<void> stop_scan() override { return shared_->call(path_, kAdapter, "StopDiscovery", {}); }
  // Lists the devices BlueZ knows for this adapter. Each call creates new objects, so discovery
  // results stay with the instance that collected them; keep using the same one for subscribe and
  // write.
  Result<std::vector<std::shared_ptr<Peripheral>>> peripherals() override {
    auto objects = shared_->objects();
    if (!objects) return std::unexpected(objects.error());
    std::vector<std::shared_ptr<Peripheral>> out;
    for (auto& [path, ifaces] : *objects) {
      auto d = ifaces.find(kDevice);
      if (d == ifaces.end()) continue;
      auto adapter = d->second.find("Adapter");
      // Devices of other adapters appear in the same listing. An Adapter value that holds no text
      // compares unequal to path_ and is skipped too.
      if (adapter == d->second.end() || adapter->second.text != path_) continue;
      auto address = d->second.find("Address");
      if (address == d->second.end() || !address->second.text) continue;
      out.push_back(std::make_shared<BluezPeripheral>(shared_, path, *address->second.text));
    }
    return out;
  }
  Result<AdapterState> adapter_state() override {
    auto objects = shared_->objects();
    if (!objects) return std::unexpected(objects.error());
    auto it = objects->find(path_);
    // The adapter's object is gone, for instance after a USB dongle was unplugged. Otherwise only
    // PoweredOn and PoweredOff are reported, with a missing Powered property counted as off.
    if (it == objects->end()) return AdapterState::Unsupported;
    auto& p = it->second[kAdapter];
    auto powered = p.find("Powered");
    return powered != p.end() && powered->second.flag.value_or(false) ? AdapterState::PoweredOn : AdapterState::PoweredOff;
  }

 private:
  std::shared_ptr<Shared> shared_;
  std::string path_;
};

class BluezManager : public Manager {
 public:
  // Opens a new connection per call and shares it among the adapters returned and the peripherals
  // they list. A listing without adapters gives an empty vector, not an error.
  Result<std::vector<std::shared_ptr<Adapter>>> adapters() override {
    auto bus = open_system_bus();
    if (!bus) return std::unexpected(bus.error());
    auto shared = std::make_shared<Shared>();
    shared->bus = std::move(*bus);
    auto objects = shared->objects();
    if (!objects) return std::unexpected(objects.error());
    std::vector<std::shared_ptr<Adapter>> out;
    for (const auto& [path, ifaces] : *objects)
      if (ifaces.contains(kAdapter)) out.push_back(std::make_shared<BluezAdapter>(shared, path));
    return out;
  }
};

}  // namespace

Manager& bluez_manager() {
  // Created on the first call, which C++ makes thread-safe, and kept until the program exits, so
  // the reference may be stored.
  static BluezManager manager;
  return manager;
}

}  // namespace platform::ble
