#include "lib/simulated.h"

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "k7sim/folder.h"
#include "k7sim/live_source.h"
#include "k7sim/recorder.h"
#include "log/log.h"
#include "q9sim/device.h"
#include "runtime/clock.h"

namespace lib::simulated {
namespace {

constexpr std::string_view kSimulatedTarget = "quorvane::lib::simulated";
// A recorder whose cable was pulled comes back after this long, as a user plugging it in again.
constexpr std::chrono::seconds kReplugAfter{2};
// How often the Q9 looks at its folder for new recordings.
constexpr std::chrono::seconds kQ9Poll{1};
// The Q9 sends a download in bursts of about 4 KiB; one every this long is about 128 KiB/s, a
// BLE link's pace, which the app's reader keeps up with (an unpaced device would outrun it).
constexpr std::chrono::milliseconds kQ9BurstGap{32};

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

k7sim::FolderCard::Report reporter(std::string device) {
  return [device = std::move(device)](const std::string& name, const std::string& why) {
    if (name.empty())
      logging::warn(kSimulatedTarget, fmt::format("simulated {}: its folder shows no recordings: {}", device, why));
    else
      logging::warn(kSimulatedTarget, fmt::format("simulated {}: left off the card: {}", device, why), {{"file_name", name}});
  };
}

platform::usb::DeviceInfo k7_identity(std::uint8_t address) {
  auto id = k7sim::usb_identity(Recorders::kK7Serial, "Tovrin K7", address);
  id.vendor_id = id.descriptor.vendor_id = 0x10D6;
  id.product_id = id.descriptor.product_id = 0xB00E;
  return id;
}

}  // namespace

struct Recorders::Parts {
  // First, so it outlives the Q9, whose download thread reads it until the Q9 is gone.
  std::atomic<bool> stopping{false};
  std::mutex mu;
  std::condition_variable_any wake;
  std::shared_ptr<k7sim::Recorder> k7;
  bool k7_on_usb = false;
  platform::usb::memory::Bus bus;
  std::shared_ptr<platform::usb::memory::Device> k7_device;
  std::uint8_t next_address = 5;
  bool replug_due = false;
  platform::ble::memory::Manager central;
  std::shared_ptr<platform::ble::memory::Adapter> adapter = std::make_shared<platform::ble::memory::Adapter>();
  bool ble_used = false;
  std::shared_ptr<platform::ble::memory::Peripheral> k7_peripheral;
  std::shared_ptr<q9sim::Device> q9;
  std::shared_ptr<platform::ble::memory::Peripheral> q9_peripheral;
  std::unique_ptr<platform::wifi::memory::Wifi> wifi;
  std::jthread worker;  // re-plugs the K7 and refreshes the Q9's folder

  // Puts the K7 on the bus; when a read fails mid-pull it leaves the bus, as an unplugged cable.
  void plug_k7() {
    auto device = k7sim::UsbLink::plug(bus, runtime::real_clock(), k7, k7_identity(next_address++));
    {
      std::lock_guard lk(mu);
      k7_device = std::move(device);
    }
    k7->on_disconnect([this] {
      std::shared_ptr<platform::usb::memory::Device> gone;
      {
        std::lock_guard lk(mu);
        gone = std::exchange(k7_device, nullptr);
        replug_due = true;
      }
      logging::warn(kSimulatedTarget, "simulated K7: a recording changed or vanished while it was read — unplugged, back in 2 s");
      if (gone) bus.remove(gone);
      wake.notify_all();
    });
  }

  void run(std::stop_token stop) {
    std::unique_lock lk(mu);
    while (!stop.stop_requested()) {
      if (replug_due) {
        wake.wait_for(lk, stop, kReplugAfter, [] { return false; });
        if (stop.stop_requested()) break;
        replug_due = false;
        lk.unlock();
        plug_k7();
        logging::info(kSimulatedTarget, "simulated K7: plugged in again");
        lk.lock();
        continue;
      }
      wake.wait_for(lk, stop, kQ9Poll, [this] { return replug_due; });
      if (stop.stop_requested()) break;
      if (q9 && !replug_due) {
        lk.unlock();
        q9->refresh_folder();
        lk.lock();
      }
    }
  }
};

std::shared_ptr<Recorders> Recorders::from_env() {
  const auto k7_folder = env("QUORVANE_SIMULATED_K7");
  const bool k7_ble = env("QUORVANE_SIMULATED_K7_BLE") == "1";
  const auto q9_folder = env("QUORVANE_SIMULATED_Q9");
  if (k7_ble && !k7_folder)
    logging::warn(kSimulatedTarget, "simulated K7: QUORVANE_SIMULATED_K7_BLE is set without QUORVANE_SIMULATED_K7 — no recorder");
  if (!k7_folder && !q9_folder) return nullptr;

  auto r = std::shared_ptr<Recorders>(new Recorders());
  r->parts_ = std::make_unique<Parts>();
  Parts& p = *r->parts_;
  if (k7_folder) {
    p.k7 = std::make_shared<k7sim::Recorder>();
    p.k7->set_serial(kK7Serial);
    auto card = std::make_shared<k7sim::FolderCard>(*k7_folder, k7sim::refuse_for_k7, reporter("K7"));
    p.k7->attach_folder(card);
    // Its live stream plays the card's newest recording (or a tone) as the microphone, so a live
    // note from the recorder records something.
    p.k7->set_live_feed([card] { return k7sim::live_audio_from_card(*card); });
    const auto count = p.k7->recordings().size();
    if (k7_ble) {
      p.ble_used = true;
      p.k7_peripheral = k7sim::BleLink::make_peripheral(runtime::real_clock(), p.k7, kK7PeripheralId, "Tovrin K7");
      p.adapter->add(p.k7_peripheral);
    } else {
      p.k7_on_usb = true;
      p.plug_k7();
    }
    logging::info(kSimulatedTarget, "startup: a simulated recorder is in use — simulated K7",
                  {{"serial", kK7Serial}, {"transport", k7_ble ? "ble" : "usb"}, {"folder", *k7_folder},
                   {"recordings", count}});
  }
  if (q9_folder) {
    p.ble_used = true;
    p.q9 = std::make_shared<q9sim::Device>();
    p.q9->set_pacer([&p] {
      if (!p.stopping.load()) std::this_thread::sleep_for(kQ9BurstGap);
    });
    p.q9_peripheral = q9sim::Device::make_peripheral(runtime::real_clock(), p.q9, "sim-q9-0001", kQ9Name);
    p.adapter->add(p.q9_peripheral);
    p.q9->attach_folder(std::make_shared<k7sim::FolderCard>(*q9_folder, q9sim::refuse_for_q9, reporter("Q9")));
    p.wifi = std::make_unique<platform::wifi::memory::Wifi>();
    p.wifi->network = "SIM-HOME";
    logging::info(kSimulatedTarget, "startup: a simulated recorder is in use — simulated Q9",
                  {{"name", kQ9Name}, {"folder", *q9_folder}, {"wifi_endpoint_port", p.q9->wifi_endpoint().port()}});
  }
  if (p.ble_used) p.central.add(p.adapter);
  p.worker = std::jthread([&p](std::stop_token stop) { p.run(stop); });
  return r;
}

Recorders::~Recorders() {
  if (!parts_) return;
  parts_->stopping = true;
  parts_->worker.request_stop();
  if (parts_->worker.joinable()) parts_->worker.join();
  if (parts_->k7) parts_->k7->on_disconnect({});
}

platform::usb::Backend* Recorders::usb() { return parts_->k7_on_usb ? &parts_->bus : nullptr; }
platform::ble::Manager* Recorders::ble() { return parts_->ble_used ? &parts_->central : nullptr; }
platform::wifi::Wifi* Recorders::wifi() { return parts_->wifi.get(); }

}  // namespace lib::simulated
