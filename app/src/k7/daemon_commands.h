// The recorder commands that talk to one connected recorder over its current link: device
// information, deleting recordings, the recorder's clock and the companion-device (skimlet)
// family. Each picks the link the same way: USB when the recorder has a USB session, else the
// one BLE connection, and that only when it belongs to the asked recorder.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "k7/daemon.h"

namespace k7::daemon {

using contract::K7DeviceInfo;
using contract::K7DeviceTime;
using contract::SkimletDevice;
using contract::SkimletInfo;

// ---- device information ----

// Live from the recorder when it is reachable (cached in the registry and announced with
// "k7://device-info-changed"), else the registry's copy; none when nothing is known.
std::expected<std::optional<K7DeviceInfo>, std::string> get_device_info(const Context& ctx, std::string_view serial);
std::expected<std::optional<K7DeviceInfo>, std::string> k7_get_device_info(const Context& ctx, std::string_view serial);

// ---- deleting recordings ----

// W_FILEDEL per name, then a fresh listing into the registry and "k7://files-changed". Only names
// the recorder lists right now, each one plain file name, are sent; any other name refuses the
// whole call before anything is deleted.
std::expected<void, std::string> delete_files(const Context& ctx, std::string_view serial,
                                              const std::vector<std::string>& file_names);

// ---- clock ----

struct ClockReading {
  K7DeviceTime time;
  std::int64_t drift_s = 0;
};
struct K7Clock {
  std::string serial;
  std::string device_time;
  std::int64_t drift_s = 0;
};
struct K7ClockSync {
  std::string serial;
  std::string device_time;
  std::optional<std::int64_t> drift_before_s;
  std::int64_t drift_after_s = 0;
};

// R_TIME with up to 3 attempts (pauses of 150 ms and 300 ms on `clock`) for transient errors.
std::expected<ClockReading, contract::K7Error> read_clock(const client::ClientBase& client, runtime::Clock& clock);
struct ClockSetResult {
  K7DeviceTime time;
  std::optional<std::int64_t> drift_before_s;
  std::int64_t drift_after_s = 0;
};
// Pre-read, W_TIME of the host's local time + 500 ms, read-back within 5 s.
std::expected<ClockSetResult, contract::K7Error> sync_time_from_host(const client::ClientBase& client,
                                                                     runtime::Clock& clock);
std::expected<K7Clock, std::string> k7_get_time(const Context& ctx, std::string_view serial);
std::expected<K7ClockSync, std::string> sync_time(const Context& ctx, std::string_view serial);

// ---- skimlet ----

std::expected<SkimletInfo, std::string> skimlet_info(const Context& ctx, std::string_view serial);
std::expected<std::uint8_t, std::string> skimlet_scan(const Context& ctx, std::string_view serial,
                                                      std::optional<std::uint8_t> count);
std::expected<std::uint8_t, std::string> skimlet_stop_scan(const Context& ctx, std::string_view serial);
std::expected<std::vector<SkimletDevice>, std::string> skimlet_poll(const Context& ctx, std::string_view serial);
std::expected<std::vector<SkimletDevice>, std::string> skimlet_paired(const Context& ctx, std::string_view serial);
std::expected<std::uint8_t, std::string> skimlet_connect(const Context& ctx, std::string_view serial,
                                                         std::string_view mac);
std::expected<std::uint8_t, std::string> skimlet_disconnect(const Context& ctx, std::string_view serial,
                                                            std::string_view mac);
std::expected<std::uint8_t, std::string> skimlet_forget(const Context& ctx, std::string_view serial,
                                                        std::string_view mac);
std::expected<std::uint8_t, std::string> skimlet_clear(const Context& ctx, std::string_view serial);

}  // namespace k7::daemon

template <>
struct json::Record<k7::daemon::K7Clock> {
  using T = k7::daemon::K7Clock;
  static constexpr std::string_view name = "K7Clock";
  static constexpr auto fields = std::tuple{json::required("serial", &T::serial),
                                            json::required("device_time", &T::device_time),
                                            json::required("drift_s", &T::drift_s)};
};
template <>
struct json::Record<k7::daemon::K7ClockSync> {
  using T = k7::daemon::K7ClockSync;
  static constexpr std::string_view name = "K7ClockSync";
  static constexpr auto fields = std::tuple{
      json::required("serial", &T::serial), json::required("device_time", &T::device_time),
      json::optional("drift_before_s", &T::drift_before_s), json::required("drift_after_s", &T::drift_after_s)};
};
