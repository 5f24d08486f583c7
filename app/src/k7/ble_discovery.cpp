/*
 * Finds the recorder over Bluetooth in two stages that share one DiscoveryEnv of manager, adapter
 * cell, clock and rejection cache. scan_peripherals_body listens for the given window and sorts
 * what it saw into matches and unnamed devices; probe_unnamed_body takes a list of unnamed ones,
 * connects to the strongest few and looks for the NUS service. Rejected devices go into the cache,
 * so later passes leave them out until their entries expire. confirm_bonded_recorder compares
 * serial numbers once a client can talk to the device.
 */
#include "k7/client.h"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "log/log.h"
#include "runtime/clock.h"
#include "text/ascii.h"

namespace k7::client {

namespace {

// The client's log target, which discovery has always logged under.
constexpr std::string_view kDiscoveryTarget = "quorvane::k7::client";

}  // namespace

std::expected<K7DeviceInfo, K7Error> confirm_bonded_recorder(const ClientBase& client, std::string_view bonded_serial) {
  auto info = client.query_device_info();
  if (!info) return std::unexpected(std::move(info.error()));
  // An empty serial is refused on its own: without that test, a device reporting none would match
  // an empty bonded_serial.
  if (info->serial.empty() || info->serial != bonded_serial)
    return std::unexpected(K7Error::protocol(
        fmt::format("peer serial {} does not match the bonded recorder {}", info->serial, bonded_serial)));
  return info;
}

const platform::ble::Uuid NUS_SERVICE_UUID = *platform::ble::Uuid::parse("6E400001-B5A3-F393-E0A9-E50E24DCCA9E");

// The lock is held through the enumeration, so threads asking at the same time wait for one result
// and share it. Only success is stored; after a failure the next call asks the manager again.
std::expected<std::shared_ptr<platform::ble::Adapter>, K7Error> AdapterCell::get(platform::ble::Manager& manager) {
  std::lock_guard lk(mu_);
  if (adapter_) return adapter_;
  auto list = manager.adapters();
  if (!list) return std::unexpected(K7Error::ble_unavailable(fmt::format("adapters: {}", list.error().message)));
  if (list->empty()) return std::unexpected(K7Error::ble_unavailable("no Bluetooth adapter"));
  adapter_ = list->front();
  return adapter_;
}

// The statics live until the process ends, so the raw pointers in the returned copy stay valid,
// and each copy refers to the same cell, cache and mutex.
DiscoveryEnv DiscoveryEnv::process() {
  static AdapterCell cell;
  static ProbedCache cache;
  static std::mutex cache_mutex;
  return DiscoveryEnv{&platform::ble::system_manager(), &cell, &runtime::real_clock(), &cache, &cache_mutex};
}

std::expected<std::shared_ptr<platform::ble::Adapter>, K7Error> shared_adapter(const DiscoveryEnv& env) {
  return env.adapter->get(*env.manager);
}

std::expected<std::shared_ptr<platform::ble::Adapter>, K7Error> shared_adapter() {
  return shared_adapter(DiscoveryEnv::process());
}

// The result is either the lists, an adapter error, or a marker that the caller asked to stop. A
// stop is looked for during the wait and before each peripheral.
std::variant<ScanLists, K7Error, InterruptedMarker> scan_peripherals_body(std::stop_token interrupt,
                                                                          std::chrono::nanoseconds window,
                                                                          const std::optional<std::string>& known_id,
                                                                          const DiscoveryEnv& env) {
  auto adapter = shared_adapter(env);
  if (!adapter) return std::move(adapter.error());
  if (auto s = (*adapter)->start_scan({}); !s)
    return K7Error::ble_unavailable(fmt::format("start_scan: {}", s.error().message));
  if (!env.clock->sleep_for(window, interrupt)) return InterruptedMarker{};
  auto peripherals = (*adapter)->peripherals();
  if (!peripherals) return K7Error::io(fmt::format("peripherals: {}", peripherals.error().message));
  (void)(*adapter)->stop_scan();

  ScanLists lists;
  std::vector<std::string> seen;
  std::size_t unnamed = 0;
  bool known_present = false;
  for (const auto& p : *peripherals) {
    if (interrupt.stop_requested()) return InterruptedMarker{};
    const std::string id = p->id();
    auto props = p->properties();
    // A device whose properties can't be read or are absent is left out of both lists and of the
    // counts.
    if (!props || !*props) continue;
    const std::string name = (*props)->local_name.value_or("");
    const auto& services = (*props)->services;
    const bool has_nus = std::find(services.begin(), services.end(), NUS_SERVICE_UUID) != services.end();
    // Case is ignored for ASCII letters, so a known id of ab12 still matches AB12.
    const bool is_known = known_id && text::ascii_iequal(*known_id, id);
    if (is_known) known_present = true;
    bool matched;
    if (!name.empty()) {
      seen.push_back(has_nus ? fmt::format("{} [NUS]", name) : name);
      // A named device needs the six-letter prefix or the known id. NUS alone isn't enough here
      // and only adds a tag to the seen list.
      matched = (name.size() >= 6 && name.compare(0, 6, "Tovrin") == 0) || is_known;
      if (!matched) continue;
    } else {
      ++unnamed;
      // Without a name, the advertised service or the known id decides. The rest is kept for
      // probing, as a device may offer the service without advertising it.
      matched = has_nus || is_known;
      if (!matched) {
        lists.unnamed.push_back(p);
        continue;
      }
    }
    logging::info(kDiscoveryTarget, "k7 scan: matched Tovrin peripheral",
                  {{"name", name},
                   {"id", id},
                   {"rssi", (*props)->rssi ? fmt::format("{}", *(*props)->rssi) : std::string("none")},
                   {"has_nus", has_nus},
                   {"is_known", is_known}});
    lists.matched.push_back(p);
  }
  logging::debug(kDiscoveryTarget, "k7 scan: BLE scan window complete",
                 {{"seen", fmt::format("[{}]", fmt::join(seen, ", "))},
                  {"unnamed", unnamed},
                  {"known_id", known_id.value_or("none")},
                  {"known_present", known_present},
                  {"matched", lists.matched.size()}});
  return lists;
}

std::variant<ProbeFound, ProbeNotFound, InterruptedMarker> probe_unnamed_body(std::stop_token interrupt,
                                                                              const PeripheralList& unnamed,
                                                                              std::chrono::nanoseconds budget,
                                                                              const DiscoveryEnv& env) {
  using platform::ble::Error;
  auto adapter = shared_adapter(env);
  // ProbeNotFound also stands for a failed precondition, since the result type has no error case;
  // the debug lines tell the reasons apart.
  if (!adapter) {
    logging::debug(kDiscoveryTarget, fmt::format("k7 probe: no adapter available: {}", adapter.error().display()));
    return ProbeNotFound{};
  }
  auto state = (*adapter)->adapter_state();
  if (!state) {
    logging::debug(kDiscoveryTarget, fmt::format("k7 probe: adapter_state query failed: {}", state.error().message));
    return ProbeNotFound{};
  }
  if (*state != platform::ble::AdapterState::PoweredOn) {
    logging::debug(kDiscoveryTarget, "k7 probe: adapter not powered on, skipping probe pass",
                   {{"state", platform::ble::state_name(*state)}});
    return ProbeNotFound{};
  }

  runtime::Clock& clock = *env.clock;
  const auto start = clock.now();
  std::vector<ProbeListEntry> list;
  for (const auto& p : unnamed) {
    ProbeListEntry e{p->id(), std::nullopt, p};
    if (auto props = p->properties(); props && *props) e.rssi = (*props)->rssi;
    list.push_back(std::move(e));
  }
  std::vector<ProbeCandidate> candidates;
  {
    // Held only for the selection: connecting can take seconds, and other users of the cache
    // shouldn't wait for it.
    std::lock_guard lk(*env.cache_mutex);
    candidates = select_probe_candidates(list, *env.cache, clock.now());
  }
  const std::size_t selected = candidates.size();
  std::size_t probed = 0, rejected = 0;
  // Takes cache_mutex itself, so it must not be called with that mutex held.
  auto reject = [&](const std::string& id) {
    ++rejected;
    std::lock_guard lk(*env.cache_mutex);
    env.cache->mark_rejected(id, clock.now());
  };

  for (const auto& c : candidates) {
    if (interrupt.stop_requested()) return InterruptedMarker{};
    const auto elapsed = clock.now() - start;
    if (elapsed >= budget) {
      logging::debug(kDiscoveryTarget, "k7 probe: budget exhausted, stopping", {{"probed", probed}, {"rejected", rejected}});
      break;
    }
    auto it = std::find_if(list.begin(), list.end(), [&](const ProbeListEntry& e) { return e.id == c.id; });
    if (it == list.end()) continue;
    // Each device gets four seconds or what is left of the budget, whichever is less: with a 10 s
    // budget and 7.5 s gone, the limit is 2.5 s.
    const auto hard = std::min<std::chrono::nanoseconds>(budget - elapsed, std::chrono::seconds(4));
    if (hard <= std::chrono::nanoseconds::zero()) break;
    ++probed;
    // One absolute deadline covers both connect and discover_services, so a slow connect leaves
    // less time for discovery.
    const platform::ble::Limit limit{clock.now() + hard, interrupt};
    auto& p = *it->peripheral;

    std::optional<Error> failure;
    std::string failure_text;
    bool has_nus = false;
    if (auto r = p.connect(limit); !r) {
      failure = r.error();
      failure_text = fmt::format("probe connect: {}", r.error().message);
    } else if (auto d = p.discover_services(limit); !d) {
      failure = d.error();
      failure_text = fmt::format("probe discover_services: {}", d.error().message);
    } else {
      for (const auto& s : p.services())
        if (s.uuid == NUS_SERVICE_UUID) has_nus = true;
    }
    // A cancelled attempt says nothing about the device, so it isn't marked as rejected and can be
    // chosen again.
    if (failure && failure->kind == Error::Kind::Cancelled) return InterruptedMarker{};
    if (failure && failure->kind == Error::Kind::TimedOut) {
      logging::debug(kDiscoveryTarget, "k7 probe: hard-timeout, disconnecting", {{"id", c.id}});
      (void)p.disconnect({});
      reject(c.id);
      continue;
    }
    if (failure) {
      logging::debug(kDiscoveryTarget, fmt::format("k7 probe: connect/discover failed: {}", K7Error::io(failure_text).display()),
                     {{"id", c.id}});
      (void)p.disconnect({});
      reject(c.id);
      continue;
    }
    if (!has_nus) {
      (void)p.disconnect({});
      reject(c.id);
      continue;
    }
    logging::info(kDiscoveryTarget, "k7 probe: unnamed peripheral is a Tovrin — self-healing bond id",
                  {{"id", c.id}, {"rssi", c.rssi ? fmt::format("{}", *c.rssi) : std::string("none")}});
    // The peripheral is handed over without a disconnect, and the remaining candidates are not
    // tried.
    return ProbeFound{it->peripheral};
  }
  logging::debug(kDiscoveryTarget, "k7 probe: fallback pass complete, no Tovrin found",
                 {{"probed", probed}, {"rejected", rejected}, {"selected", selected}});
  return ProbeNotFound{};
}

}  // namespace k7::client
