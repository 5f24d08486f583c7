// The simulated Q9's own life: a download it streams from its own thread may outlive everyone
// else's hold on it.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "q9sim/device.h"

namespace {

using namespace std::chrono_literals;
namespace ble = platform::ble;

// The app lets go of the link while a download is still on its way: the streaming thread is then
// the last holder of the peripheral, and with it of the device. The device ends there, the
// process goes on (joining that thread from itself would end it).
TEST(Q9Device, ADownloadOutlivingEveryOtherHolderEndsTheDeviceOnItsOwnThread) {
  auto device = std::make_shared<q9sim::Device>();
  device->put_file("rec-1.opus", std::vector<std::uint8_t>(20'000, 'a'));
  std::mutex mu;
  std::condition_variable cv;
  bool streaming = false, go = false;
  device->set_pacer([&] {
    std::unique_lock lock(mu);
    streaming = true;
    cv.notify_all();
    cv.wait(lock, [&] { return go; });
  });
  auto peripheral = q9sim::Device::make_peripheral(runtime::real_clock(), device, "q9", "Q9DEMO-T");
  const auto services = q9sim::uart_services();
  ASSERT_TRUE(peripheral->connect({}));
  ASSERT_TRUE(peripheral->discover_services({}));
  const std::string get = "{\"cmd\":\"get\",\"path\":\"rec-1.opus\"}\n";
  ASSERT_TRUE(peripheral->write(services[0].characteristics[0],
                                std::span(reinterpret_cast<const std::uint8_t*>(get.data()), get.size()),
                                ble::WriteType::WithoutResponse, {}));
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 60s, [&] { return streaming; })) << "the download never started";
  }
  const std::weak_ptr<q9sim::Device> held = device;
  device.reset();
  peripheral.reset();
  ASSERT_FALSE(held.expired()) << "the streaming thread holds the device through its peripheral";
  {
    std::lock_guard lock(mu);
    go = true;
  }
  cv.notify_all();
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!held.expired() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(held.expired()) << "the device outlived its download";
}

}  // namespace
