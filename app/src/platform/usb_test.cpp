/*
 * Checks the real backend without relying on attached hardware, then takes the in-memory bus
 * through one device's life: arrival, claim, reads, time-out and removal. The steps of the second
 * test share the device, its queue and the list of notices seen, so their order matters. A fake
 * clock lets the time-out pass without a real wait.
 */
#include "platform/usb.h"

#include <thread>

#include <gtest/gtest.h>

#include "runtime/clock.h"

using namespace platform::usb;

namespace {

TEST(LibusbBackend, EnumeratesOrFailsWithATextAndOpensNothingUnknown) {
  Backend& b = libusb_backend();
  auto list = b.list_devices();
  if (!list) {
    EXPECT_FALSE(list.error().empty());
  } else {
    for (const auto& d : *list) EXPECT_FALSE(d.bus_id.empty());
  }
  // USB device addresses are 7 bits wide, at most 127, so address 250 matches no real device.
  DeviceInfo ghost;
  ghost.bus_id = "250";
  ghost.device_address = 250;
  auto h = b.open(ghost);
  ASSERT_FALSE(h);
  EXPECT_FALSE(h.error().empty());
  // Hot-plug notices either start or say why they cannot.
  auto w = b.watch_hotplug([](HotplugEvent, const DeviceInfo&) {});
  if (!w) {
    EXPECT_FALSE(w.error().empty());
  }
}

TEST(MemoryBus, TransfersHotplugAndUnplug) {
  runtime::FakeClock clock;
  memory::Bus bus;
  std::vector<std::pair<HotplugEvent, std::uint8_t>> seen;
  auto watch = bus.watch_hotplug([&](HotplugEvent e, const DeviceInfo& d) { seen.emplace_back(e, d.device_address); });
  ASSERT_TRUE(watch);

  DeviceInfo info;
  info.bus_id = "1";
  info.device_address = 4;
  ConfigDescriptor cfg{1, {InterfaceDescriptor{0, {AltSetting{0, 0, 0, 0, 0,
      {{0x81, Direction::In, TransferType::Bulk, 512}, {0x01, Direction::Out, TransferType::Bulk, 512}}}}}}};
  auto dev = std::make_shared<memory::Device>(clock, info, cfg);
  bus.add(dev);
  auto h = bus.open(info);
  ASSERT_TRUE(h);
  EXPECT_FALSE((*h)->open_endpoint(0x81));  // not claimed yet
  ASSERT_TRUE((*h)->claim_interface(0));
  EXPECT_TRUE((*h)->open_endpoint(0x81));

  // A transfer larger than the request stays queued for the next one.
  dev->push_in(0x81, {1, 2, 3, 4, 5});
  std::vector<std::uint8_t> buf(3);
  EXPECT_EQ((*h)->bulk_read(0x81, buf, std::chrono::milliseconds(10)), 3u);
  EXPECT_EQ((*h)->bulk_read(0x81, buf, std::chrono::milliseconds(10)), 2u);
  EXPECT_EQ(buf[0], 4);

  // The read blocks this thread, so another one has to move the clock. It waits for the sleeper
  // first; advancing by the full 10 ms then just meets now >= deadline.
  std::jthread later([&] {
    clock.wait_for_sleepers(1, std::chrono::seconds(5));
    clock.advance(std::chrono::milliseconds(10));
  });
  auto t = (*h)->bulk_read(0x81, buf, std::chrono::milliseconds(10));
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().kind, TransferError::Kind::TimedOut);
  later.join();

  bus.remove(dev);
  auto gone = (*h)->bulk_read(0x81, buf, std::chrono::milliseconds(10));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind, TransferError::Kind::NoDevice);
  EXPECT_EQ(seen, (std::vector<std::pair<HotplugEvent, std::uint8_t>>{{HotplugEvent::Arrived, 4}, {HotplugEvent::Left, 4}}));
  // This resets the unique_ptr inside the expected, which destroys the watch and takes its
  // callback off the bus.
  watch->reset();
  bus.add(dev);
  EXPECT_EQ(seen.size(), 2u);  // no notices once the watch is gone
}

}  // namespace
