/*
 * Checks the permission probes against in-memory audio and Bluetooth back ends, then once through
 * the command dispatcher on the real machine. The microphone cases use the real clock and count
 * streams built, started and closed. The Bluetooth cases run the call on a second thread while the
 * test moves a fake clock, so the 900 ms scan is checked to the millisecond without waiting for
 * it.
 */
#include "commands/app/permissions.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>

#include "ipc/command_table.h"
#include "json/reader.h"
#include "k7/client.h"
#include "platform/audio_input.h"
#include "platform/ble.h"
#include "runtime/clock.h"
#include "runtime/pool.h"
#include "shell/app.h"
#include "shell/dispatch.h"
#include "testing/shell/test_app.h"

namespace commands::permissions {
namespace {

using namespace std::chrono_literals;
namespace ai = platform::audio_input;

// The error_code overloads don't throw; a path that can't be examined counts as absent.
bool machine_has_sound() {
  std::error_code ec;
  return std::filesystem::exists("/dev/snd", ec) || std::filesystem::exists("/etc/asound.conf", ec) ||
         std::filesystem::exists("/usr/share/alsa/alsa.conf.d", ec);
}

TEST(MicrophonePermission, EachOutcomeOfTheProbe) {
  // built and started are counts for one call. The "start fails" row has 1 and 0: the stream
  // exists, so the answer is still "granted", and it must still be closed.
  struct Case {
    const char* name;
    void (*set)(ai::memory::Behaviour&);
    std::string result;
    std::size_t built, started;
  } cases[] = {
      {"no device", [](ai::memory::Behaviour& b) { b.has_input_device = false; }, "unavailable: no input device", 0, 0},
      {"no config", [](ai::memory::Behaviour& b) { b.config_error = "unreadable"; }, "requested", 0, 0},
      {"no stream", [](ai::memory::Behaviour& b) { b.build_error = "device busy"; }, "requested: device busy", 0, 0},
      {"start fails", [](ai::memory::Behaviour& b) { b.start_error = "cannot start"; }, "granted", 1, 0},
      {"stream runs", [](ai::memory::Behaviour&) {}, "granted", 1, 1},
  };
  // With the real clock, only the two rows that build a stream sleep, 300 ms in each of two calls,
  // about 1.2 s in all.
  runtime::WorkerPool blocking(1, "perm-test");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ai::memory::Behaviour b;
    c.set(b);
    ai::memory::Host host(b);
    // A second call opens and closes the device again and answers the same.
    for (std::size_t call = 1; call <= 2; ++call) {
      auto r = microphone_request_permission(host, blocking, runtime::real_clock());
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, c.result);
      // The host's counters add up over both calls, hence the factor: "stream runs" expects 1
      // after the first call and 2 after the second.
      EXPECT_EQ(host.counts().streams_built, c.built * call);
      EXPECT_EQ(host.counts().streams_started, c.started * call);
      // Compared with built rather than started, because a stream that never started has to be
      // closed too.
      EXPECT_EQ(host.counts().streams_closed, c.built * call);
      EXPECT_EQ(host.open_streams(), 0u);
    }
  }
}

TEST(MicrophonePermission, AFailedBlockingJobIsTheOnlyError) {
  runtime::WorkerPool blocking(1, "perm-test");
  blocking.shutdown();  // the job is refused, so it never runs
  ai::memory::Host host;
  auto r = microphone_request_permission(host, blocking, runtime::real_clock());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("microphone_request_permission join error: ")) << r.error();
  // Zero shows that the probe body never ran, so the error came from the pool and not from the
  // audio host.
  EXPECT_EQ(host.counts().devices, 0u);
}

// Owns everything a DiscoveryEnv points to. env() hands out raw pointers into this object, so it
// must outlive each call made with them, including one running on another thread.
struct Ble {
  platform::ble::memory::Manager manager;
  k7::client::AdapterCell cell;
  runtime::FakeClock clock;
  k7::client::ProbedCache cache;
  std::mutex cache_mutex;
  k7::client::DiscoveryEnv env() { return {&manager, &cell, &clock, &cache, &cache_mutex}; }
};

TEST(BluetoothPermission, ScansForAllPeripheralsThenStops) {
  Ble ble;
  auto adapter = std::make_shared<platform::ble::memory::Adapter>();
  ble.manager.add(adapter);
  // The call has to run on another thread, since it sleeps on the fake clock until this thread
  // advances it.
  auto result = std::async(std::launch::async, [&] { return bluetooth_request_permission(ble.env()); });
  // Waits until the call is really asleep. Advancing earlier could pass before the sleep begins,
  // and the steps below would no longer add up to its end.
  ASSERT_TRUE(ble.clock.wait_for_sleepers(1, 30s));
  EXPECT_TRUE(adapter->scanning());
  // 899 ms leaves the sleep one millisecond short; the later 1 ms brings it to exactly 900 and
  // lets the scan stop.
  ble.clock.advance(899ms);
  EXPECT_EQ(result.wait_for(20ms), std::future_status::timeout);  // still scanning before 900 ms
  EXPECT_TRUE(adapter->scanning());
  ble.clock.advance(1ms);
  EXPECT_EQ(result.get(), "requested");
  EXPECT_FALSE(adapter->scanning());
}

TEST(BluetoothPermission, NoAdapterIsAResultNotAnError) {
  // No adapter was added to this manager, while the next one reports an error of its own; both
  // must give the same text.
  Ble none;
  EXPECT_EQ(bluetooth_request_permission(none.env()), "unavailable: no Bluetooth adapter");
  Ble off;
  off.manager.set_error("Bluetooth is powered off");
  // The front end gets the one text the command promises, whatever the transport said.
  EXPECT_EQ(bluetooth_request_permission(off.env()), "unavailable: no Bluetooth adapter");
  // A scan that fails to start still counts as asked.
  Ble failing;
  auto adapter = std::make_shared<platform::ble::memory::Adapter>();
  adapter->set_start_scan_error("scan refused");
  failing.manager.add(adapter);
  auto result = std::async(std::launch::async, [&] { return bluetooth_request_permission(failing.env()); });
  ASSERT_TRUE(failing.clock.wait_for_sleepers(1, 30s));
  // The refused scan still sleeps its full 900 ms, so the clock must be advanced here or
  // result.get() would never return.
  failing.clock.advance(900ms);
  EXPECT_EQ(result.get(), "requested");
}

// Through the command table, on this machine's own audio and Bluetooth.
TEST(PermissionCommands, AnswerThroughTheDispatcherOnThisMachine) {
  runtime::WorkerPool pool(2, "perm-async");
  auto app = shell::App::create(shell::AppOptions{ipc::command_table(), &pool, {}});
  ASSERT_TRUE(app) << app.error();
  auto call = [&](const std::string& name) {
    auto reply = shell::invoke_async((*app)->handle(), name);
    EXPECT_EQ(reply.wait_for(60s), std::future_status::ready);
    shell::Reply r = reply.get();
    EXPECT_TRUE(r.ok) << r.json;
    return json::parse(r.json)->as_string();
  };
  const std::string bt = call("bluetooth_request_permission");
  EXPECT_EQ(bt, "unavailable: no Bluetooth adapter");  // this build has no BLE central
  // Where sound may be present the answer depends on the hardware, so the microphone command is
  // called only on machines without it.
  if (!machine_has_sound()) {
    EXPECT_EQ(call("microphone_request_permission"), "unavailable: no input device");
  }
  // The app was given a pointer to the pool, so it is destroyed before the pool shuts down.
  app->reset();
  pool.shutdown();
}

}  // namespace
}  // namespace commands::permissions
