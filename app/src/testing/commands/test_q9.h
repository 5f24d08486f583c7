// Test support: the library fixture with a simulated Q9 behind the in-memory BLE central, the
// managed VessikState over it, and the front-end events the Vessik commands emit, recorded.
#pragma once

#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "testing/commands/test_library.h"
#include "commands/vessik/vessik_link.h"
#include "json/reader.h"
#include "json/writer.h"
#include "q9sim/device.h"

namespace commands::testing {

class Q9Library : public Library {
 protected:
  void SetUp() override {
    Library::SetUp();
    ::setenv("QUORVANE_IMPORT_NO_SPAWN", "1", 1);
    ::unsetenv("Q9_DEVICE_ID");
    ::unsetenv("Q9_DEVICE_NAME");
    state->central = &central;
    state->clock = &clock;
    central.add(adapter);
    q9 = std::make_shared<q9sim::Device>();
    peripheral = q9sim::Device::make_peripheral(clock, q9, "id-1", "Q9DEMO-1");
    adapter->add(peripheral);
    the_app().handle().manage(state);
  }
  void TearDown() override {
    commands::vessik::vessik_disconnect(*state);
    ::unsetenv("QUORVANE_IMPORT_NO_SPAWN");
    Library::TearDown();
  }
  // The Wi-Fi leg for tests that send files: the home network to come back to, and time limits
  // short enough for the loopback endpoint's faults.
  void use_wifi_leg() {
    using namespace std::chrono_literals;
    wifi.network = "HomeNet";
    state->wifi = &wifi;
    state->list_window = 300ms;
    auto& t = state->wifi_timing;
    t.probe_connect = t.probe_write = 500ms;
    t.endpoint_limit = 1s;
    t.endpoint_retry = 10ms;
    t.upload_connect = t.upload_read = t.upload_write = 1s;
  }
  // Records every emission of these events as "<name> <payload>".
  void record(std::initializer_list<const char*> names) {
    for (const char* name : names)
      the_app().handle().listen(name, [this](const shell::Event& e) {
        std::lock_guard lk(mu);
        events.push_back(e.name + " " + e.payload);
      });
  }
  // What was recorded since the last call.
  std::vector<std::string> seen() {
    std::lock_guard lk(mu);
    return std::exchange(events, {});
  }
  // The commands the device received with this "cmd", as written.
  std::vector<std::string> sent(std::string_view cmd) {
    std::vector<std::string> out;
    for (const auto& c : q9->received_commands())
      if (const json::Value* v = c.find("cmd"); v != nullptr && v->is_string() && v->as_string() == cmd) out.push_back(json::write(c));
    return out;
  }
  static std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }
  // Polls `f` until it holds, for up to a minute: a loaded machine may take seconds to start a
  // child, and a state that comes is seen at once.
  template <class F>
  static bool eventually(F f) {
    for (int i = 0; i < 12000; ++i) {
      if (f()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return f();
  }

  // Holds the fake time still from now until the device's next "list" event has reached the app
  // (at most a minute), so a listing window counted in fake time never closes before a loaded
  // machine has delivered the device's reply. Made after the connect, before the listing.
  class TimeHeldUntilListed {
   public:
    explicit TimeHeldUntilListed(Q9Library& f) : ticker_(f.ticker) {
      auto slot = f.state->client.lock();
      if (!slot->client) return;
      ticker_.pause();
      watcher_ = std::jthread([this, rx = slot->client->subscribe_events()](std::stop_token stop) mutable {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        while (!stop.stop_requested() && std::chrono::steady_clock::now() < give_up) {
          auto got = rx.recv(std::chrono::milliseconds(20));
          if (std::holds_alternative<runtime::Closed>(got)) break;
          const json::Value* m = std::get_if<json::Value>(&got);
          const json::Value* evt = m == nullptr ? nullptr : m->find("evt");
          if (evt != nullptr && evt->is_string() && evt->as_string() == "list") break;
        }
        ticker_.resume();
      });
    }
    ~TimeHeldUntilListed() {
      if (watcher_.joinable()) watcher_.request_stop(), watcher_.join();
      ticker_.resume();
    }

   private:
    q9sim::Ticker& ticker_;
    std::jthread watcher_;
  };

  runtime::FakeClock clock;
  q9sim::Ticker ticker{clock};
  platform::ble::memory::Manager central;
  std::shared_ptr<platform::ble::memory::Adapter> adapter = std::make_shared<platform::ble::memory::Adapter>();
  std::shared_ptr<platform::ble::memory::Peripheral> peripheral;
  std::shared_ptr<q9sim::Device> q9;
  platform::wifi::memory::Wifi wifi;
  std::shared_ptr<commands::vessik::VessikState> state = std::make_shared<commands::vessik::VessikState>();
  std::mutex mu;
  std::vector<std::string> events;
};

}  // namespace commands::testing
