// The front end's view of the Q9's source-of-truth store: objects and refs, the per-client event
// log, the events-changed forwarder and the device's diagnostics. Every device command goes
// through the client slot of VessikState and holds it for its whole exchange.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <tuple>
#include <vector>

#include "commands/vessik/vessik_link.h"
#include "json/record.h"
#include "json/value.h"
#include "shell/app.h"

namespace commands::srcoftruth {

inline constexpr std::size_t kByteCap = 1048576;
inline constexpr std::uint64_t kFileCap = 16777216;

struct EventsStatus {
  std::string head;
  std::uint64_t count = 0;
  std::string drained;
  std::string acked;
};

std::expected<std::string, std::string> srcoftruth_ref_get(vessik::VessikState& state, const std::string& name);
std::expected<void, std::string> srcoftruth_ref_cas(vessik::VessikState& state, const std::string& name,
                                                    const std::string& old_value, const std::string& new_value);
std::expected<std::string, std::string> srcoftruth_obj_put_bytes(vessik::VessikState& state, const std::vector<std::uint8_t>& bytes);
// Only files inside the app's folders (the file-system scope of the front end) are read.
std::expected<std::string, std::string> srcoftruth_obj_put_file(vessik::VessikState& state, const std::string& path);
std::expected<std::vector<std::uint8_t>, std::string> srcoftruth_obj_get_bytes(vessik::VessikState& state, const std::string& sha);
// Only paths inside the app's folders are written, through "<path>.part" and a rename.
std::expected<std::uint64_t, std::string> srcoftruth_obj_get_to_file(vessik::VessikState& state, const std::string& sha,
                                                                     const std::string& path);

std::expected<EventsStatus, std::string> srcoftruth_events_status(vessik::VessikState& state, const std::string& client);
std::expected<json::Value, std::string> srcoftruth_events_tail(vessik::VessikState& state, const std::string& client,
                                                               const std::string& since, std::uint64_t max);
std::expected<void, std::string> srcoftruth_events_ack(vessik::VessikState& state, const std::string& client,
                                                       const std::string& event_id);
std::expected<json::Value, std::string> srcoftruth_diag(vessik::VessikState& state);
std::expected<void, std::string> srcoftruth_subscribe_start(vessik::VessikState& state, const shell::AppHandle& app);
void srcoftruth_subscribe_stop(vessik::VessikState& state);

// Runs `op` on the connected client with the slot held; "<command>: not connected — connect via
// Vessik tab first" with no client.
template <class Op>
auto with_connected_client(vessik::VessikState& state, std::string_view command, Op&& op) -> decltype(op(std::declval<q9lib::Q9Client&>())) {
  auto slot = state.client.lock();
  if (!slot->client) return std::unexpected(std::string(command) + ": not connected — connect via Vessik tab first");
  return op(*slot->client);
}

}  // namespace commands::srcoftruth

template <>
struct json::Record<commands::srcoftruth::EventsStatus> {
  using T = commands::srcoftruth::EventsStatus;
  static constexpr std::string_view name = "EventsStatus";
  static constexpr auto fields = std::tuple{json::required("head", &T::head), json::required("count", &T::count),
                                            json::required("drained", &T::drained), json::required("acked", &T::acked)};
};
