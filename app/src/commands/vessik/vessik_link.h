// The Vessik device connection: the managed state every Vessik and source-of-truth command
// shares, and the commands that find, connect, drive and disconnect the Q9.
#pragma once

#include <atomic>
#include <chrono>
#include <ctime>
#include <vector>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <string>

#include "json/value.h"
#include "platform/ble.h"
#include "commands/mail_calendar/calendar.h"
#include "commands/vessik/vessik.h"
#include "firmware/firmware.h"
#include "q9lib/client.h"
#include "q9lib/wifi.h"
#include "platform/wifi.h"
#include "runtime/clock.h"
#include "runtime/fifo_mutex.h"
#include "shell/app.h"

namespace commands::vessik {

struct ClientSlot {
  // Shared so that an exchange abandoned at its time limit can finish against the dropped client.
  std::shared_ptr<q9lib::Q9Client> client;
  // The peripheral the user last connected to by id: a later connect without an id goes only to
  // it, never to whichever other "q9demo" happens to be listed first. Set only by a connect that
  // succeeded; cleared by vessik_disconnect.
  std::optional<std::string> chosen_device_id;
};

// A running Mac-side capture; its contents belong to the capture commands.
struct RunningCapture;

// Four slots, each admitting one holder at a time in the order of asking. The client slot is the
// device lock: an exchange holds it from its first write to its last wait.
struct VessikState {
  runtime::FifoGuarded<ClientSlot> client;
  runtime::FifoGuarded<std::map<std::string, std::shared_ptr<RunningCapture>>> captures;
  runtime::FifoGuarded<std::optional<q9lib::TaskHandle>> listener;
  runtime::FifoGuarded<std::optional<q9lib::TaskHandle>> forwarder;

  // The BLE central and the clock of every wait; tests put the in-memory central and a fake clock.
  platform::ble::Manager* central = &platform::ble::system_manager();
  runtime::Clock* clock = &runtime::real_clock();
  q9lib::ConnectTiming connect_timing;
  std::chrono::milliseconds scan_window{8000};
  std::chrono::milliseconds disconnect_limit{8000};
  std::chrono::milliseconds sim_check_limit{5000};
  q9lib::DownloadLimits download_limits;
  // The Mac's Wi-Fi for pushes over the device's access point; tests put the in-memory one.
  platform::wifi::Wifi* wifi = nullptr;  // none: NetworkManager's tool from the settings
  q9lib::Timing wifi_timing;
  // How long a device listing collects "list" events.
  std::chrono::milliseconds list_window{5000};
  // Mac captures: where their ids come from (tests repeat one) and how long a stop lets ffmpeg
  // finish its file after "q" before it is killed.
  std::function<std::string()> make_capture_id = [] { return vessik_capture_id(); };
  std::chrono::milliseconds capture_stop_grace{5000};
  // One bulk backfill at a time.
  std::atomic<bool> backfill_running{false};
  // The modification time (seconds since the epoch) of each file the device's last listing gave
  // one for: a recording brought in later is dated by it, not by its download.
  struct ListedTimes {
    std::mutex mutex;
    std::map<std::string, std::uint64_t> by_name;
  } listed_times;
};

// The front-end commands.
std::expected<json::Value, std::string> vessik_scan_devices(VessikState& state);
std::expected<void, std::string> vessik_connect(VessikState& state, const shell::AppHandle& app,
                                                std::optional<std::string> device_id);
void vessik_disconnect(VessikState& state);
void vessik_ping();
std::expected<void, std::string> vessik_set_state(VessikState& state, json::Object object);
std::expected<std::string, std::string> vessik_debug_fire(VessikState& state);
std::expected<std::optional<std::string>, std::string> vessik_sim_check(VessikState& state);
// Brings a recording the device announced in as a meeting: the mirror copy when there is one,
// else a download, with the device shown syncing; the meeting keeps the audio in its own folder.
std::expected<VessikIngestOutcome, std::string> vessik_run_sim(VessikState& state, const shell::AppHandle& app,
                                                               const std::string& file);


// Firmware. Device firmware writing is off in this build: vessik_ota_push refuses before the
// device or the lock is touched. The streaming body is what the switch, when on, runs: the image
// must be one the firmware index vouches for (model "Q9", by length and SHA-256) before the
// first frame is sent.
inline constexpr bool kDeviceOtaEnabled = false;
inline constexpr std::string_view kOtaDisabled = "device_ota_disabled: device OTA is temporarily disabled in this build (REQ-412)";
std::expected<q9lib::FirmwareVersion, std::string> vessik_get_firmware_version(VessikState& state);
std::expected<q9lib::OtaPushResult, std::string> vessik_ota_push(VessikState& state, const shell::AppHandle& app,
                                                                 const std::string& bin_path);
std::expected<q9lib::OtaPushResult, std::string> vessik_ota_push_streaming(VessikState& state, const shell::AppHandle& app,
                                                                           const std::string& bin_path,
                                                                           const firmware::FirmwareIndex& index);

// Upcoming calendar events on the device's screen. Events whose start does not parse are left
// out; the rest are taken at or after `now`, ordered by their instant (stable).
std::vector<const calendar::CalendarEvent*> collect_upcoming_events(const std::vector<calendar::CalendarEvent>& events,
                                                                    std::chrono::system_clock::time_point now);
// "<title, 22 characters or 20 and …> / <HH:MM today, else Ddd HH:MM>" in local time.
std::vector<std::string> format_upcoming_event_lines(const std::vector<const calendar::CalendarEvent*>& events, std::size_t n,
                                                     std::time_t now);
std::expected<std::vector<std::string>, std::string> vessik_push_upcoming_events(VessikState& state);
// "YYYY-MM-DDTHH:MM:SS[.fff|.ffffff|.fffffffff]+00:00"
std::string rfc3339_utc(std::chrono::system_clock::time_point t);

// Turns the device's "vessik_sim_pending" events into "vessik://sim-pending" for the front end
// until the channel closes or the handle is aborted.
q9lib::TaskHandle spawn_event_listener(const shell::AppHandle& app, q9lib::EventChannel::Receiver events);

// The simulated flow's download: `get_file` into `<downloads>/<file>` with progress forwarded
// as "vessik://download-progress". The destination must stay inside `downloads`.
std::expected<q9lib::DownloadedFile, std::string> download_to(VessikState& state, const shell::AppHandle& app,
                                                              const std::string& file,
                                                              const std::filesystem::path& downloads);

}  // namespace commands::vessik

template <>
struct json::Record<q9lib::FirmwareVersion> {
  using T = q9lib::FirmwareVersion;
  static constexpr std::string_view name = "VessikFirmwareVersion";
  static constexpr auto fields = std::tuple{json::required("app", &T::app), json::required("version", &T::version),
                                            json::required("git_sha", &T::git_sha), json::required("build_date", &T::build_date),
                                            json::required("running_partition", &T::running_partition),
                                            json::required("next_partition", &T::next_partition)};
};

template <>
struct json::Record<q9lib::OtaPushResult> {
  using T = q9lib::OtaPushResult;
  static constexpr std::string_view name = "VessikOtaPushResult";
  static constexpr auto fields = std::tuple{json::required("size", &T::size), json::required("sha256", &T::sha256),
                                            json::required("partition", &T::partition),
                                            json::required("reboot_in_ms", &T::reboot_in_ms)};
};
