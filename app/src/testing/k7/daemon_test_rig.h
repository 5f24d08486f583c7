// Test rig of the recorder daemon: a temporary home with its meetings and whispers roots, a real
// shell app running the real command table, the daemon's state registered with an in-memory USB
// bus, a FakeClock, a queue entry and a whisper processing that record what they were given, and
// every daemon event seen.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

#include "ipc/command_table.h"
#include "json/reader.h"
#include "k7/daemon.h"
#include "k7/usb_transport.h"
#include "k7sim/recorder.h"
#include "log/log.h"
#include "platform/ble.h"
#include "platform/usb.h"
#include "proc/proc.h"
#include "runtime/clock.h"
#include "runtime/pool.h"
#include "runtime/thread_set.h"
#include "shell/app.h"
#include "shell/dispatch.h"
#include "testing/shell/test_app.h"

namespace k7rig {

using shell::SeenEvent;

class DaemonRig : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/quorvane-k7d-XXXXXX";
    home = ::mkdtemp(tmpl);
    for (const auto& [k, v] : std::vector<std::pair<const char*, std::filesystem::path>>{
             {"HOME", home}, {"QUORVANE_USER_HOME", home}, {"QUORVANE_MEETING_ROOT", home / "meetings"},
             {"QUORVANE_WHISPER_ROOT", home / "whispers"}, {"TZ", "UTC"}}) {
      if (const char* old = std::getenv(k)) saved.emplace_back(k, old);
      else saved.emplace_back(k, std::nullopt);
      ::setenv(k, v.c_str(), 1);
    }
    ::tzset();
    auto created = shell::App::create(shell::AppOptions{ipc::command_table(), &pool, {}});
    ASSERT_TRUE(created) << created.error();
    app = std::move(*created);
    k7::daemon::K7DaemonLinks links{&bus, &ble, &clock, [this](std::string_view id) {
                                      std::lock_guard l(mu);
                                      enqueued.emplace_back(id);
                                    }};
    links.process_whisper = [this](const shell::AppHandle&, std::string id) {
      std::lock_guard l(mu);
      whispers_processed.push_back(std::move(id));
    };
    k7::daemon::register_managed_state(handle(), std::move(links));
    ctx.emplace(k7::daemon::Context{handle(), handle().state<k7::daemon::K7DaemonState>(), handle().state<k7::daemon::K7BleState>(),
           handle().state<k7::daemon::K7UsbState>(), handle().state<k7::daemon::K7DaemonLinks>()});
    for (const char* name : {"k7://status-changed", "k7://file-progress", "k7://files-changed", "k7://sync-complete",
                             "k7://sync-failed", "k7://meeting-importing-started", "k7://meeting-importing-failed",
                             "w://importing-started", "w://failed"})
      handle().listen(name, [this](const shell::Event& e) {
        std::lock_guard l(mu);
        events.push_back({e.name, *json::parse(e.payload)});
      });
  }
  void TearDown() override {
    pool.shutdown();  // background runs of the commands end first
    // So do the waveform pre-warms staging starts: they read the environment the next test's
    // set-up rewrites, and write into the home removed below.
    EXPECT_TRUE(runtime::background_threads().wait_idle(std::chrono::seconds(60)));
    {
      std::lock_guard l(ctx->usb->mutex);
      ctx->usb->sessions.clear();
    }
    app.reset();
    for (const auto& [k, v] : saved) {
      if (v) ::setenv(k, v->c_str(), 1);
      else ::unsetenv(k);
    }
    ::tzset();
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
  }

  const shell::AppHandle& handle() const { return app->handle(); }
  std::filesystem::path meetings() const { return home / "meetings"; }

  // Plugs a simulated recorder in and registers its session as the USB supervisor does.
  std::shared_ptr<k7sim::Recorder> plug_usb(const std::string& serial, k7::contract::K7DeviceState state =
                                                                            k7::contract::K7DeviceState::idle) {
    auto rec = std::make_shared<k7sim::Recorder>();
    rec->set_serial(serial);
    auto dev = k7sim::UsbLink::plug(bus, clock, rec, k7sim::usb_identity(serial));
    auto t = k7::usb_transport::UsbTransport::open_device_info(bus, dev->info(), k7::device::TovrinModel::K7, clock);
    EXPECT_TRUE(t) << t.error().display();
    auto slot = std::make_shared<k7::daemon::UsbClientSlot>();
    slot->client = std::make_unique<k7::client::K7Client<k7::usb_transport::UsbTransport>>(std::move(*t));
    {
      std::lock_guard l(ctx->usb->mutex);
      ctx->usb->sessions[serial] = k7::daemon::UsbSession{slot};
    }
    auto entry = k7::contract::DeviceEntry::make(serial, "Tovrin K7");
    entry.state = state;
    entry.transport_kind = "usb";
    {
      std::lock_guard l(ctx->registry->mutex);
      ctx->registry->devices[serial] = std::move(entry);
    }
    devices.push_back(dev);
    return rec;
  }
  // Sets the registry's listing of a recorder to what the recorder itself lists.
  void list_into_registry(const std::string& serial, const std::shared_ptr<k7sim::Recorder>& rec) {
    std::vector<k7::contract::K7FileEntry> files;
    for (const auto& r : rec->recordings())
      files.push_back({r.name, r.bytes.size(), r.year, r.month, r.day, r.hour, r.minute, "", false, std::nullopt});
    std::lock_guard l(ctx->registry->mutex);
    ctx->registry->devices[serial].files = files;
    ctx->registry->devices[serial].listing_read = true;  // as the session's own read leaves it
  }

  // Runs a command through the dispatcher as the front end would.
  shell::Reply invoke(const std::string& command, const std::string& args_json) {
    auto promise = std::make_shared<std::promise<shell::Reply>>();
    auto f = promise->get_future();
    shell::InvokeMessage m;
    m.command = command;
    m.payload = shell::Payload(*json::parse(args_json));
    m.reply = shell::Responder([promise](shell::Reply r) { promise->set_value(std::move(r)); });
    handle().invoke(std::move(m));
    EXPECT_EQ(f.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    return f.get();
  }

  std::vector<SeenEvent> seen(std::string_view name) { return shell::seen_named(mu, events, name); }
  std::vector<std::string> queue() {
    std::lock_guard l(mu);
    return enqueued;
  }
  k7::contract::K7DeviceState state_of(const std::string& serial) {
    std::lock_guard l(ctx->registry->mutex);
    return ctx->registry->devices.at(serial).state;
  }

  std::filesystem::path home;
  std::vector<std::pair<const char*, std::optional<std::string>>> saved;
  runtime::FakeClock clock;
  k7sim::TimeDriver driver{clock};
  platform::usb::memory::Bus bus;
  platform::ble::memory::Manager ble;
  runtime::WorkerPool pool{2, "k7d-test", 8};
  std::unique_ptr<shell::App> app;
  std::optional<k7::daemon::Context> ctx;
  std::vector<std::shared_ptr<platform::usb::memory::Device>> devices;
  std::mutex mu;
  std::vector<SeenEvent> events;
  std::vector<std::string> enqueued;
  std::vector<std::string> whispers_processed;  // the staged whispers handed on to processing
  logging::CaptureSink sink;
};

// PyYAML's reading of a meta.md front matter, as JSON (dates as text).
inline json::Value pyyaml_front_matter(const std::filesystem::path& meta) {
  const std::string py = std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
  auto run = proc::run(py,
                       {"-c",
                        "import sys, json, yaml\n"
                        "t = open(sys.argv[1], encoding='utf-8').read().split('---\\n')\n"
                        "print(json.dumps(yaml.safe_load(t[1]), default=str))\n",
                        meta.string()},
                       proc::Options{.timeout = std::chrono::seconds(60)});
  if (!run || !run->ok()) return json::Value(std::string("ERROR: ") + (run ? run->err : run.error().text));
  auto v = json::parse(run->out);
  return v ? *v : json::Value(std::string("ERROR: unparsable"));
}

}  // namespace k7rig
