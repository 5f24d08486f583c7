// The USB carrier over the real libusb backend: with no recorder on the bus its failure paths are
// what a user without a device sees. (The carrier's frame handling is tested against the simulated
// recorder in k7sim.)
#include "k7/usb_transport.h"

#include <gtest/gtest.h>

#include "json/writer.h"

using namespace k7::usb_transport;

namespace {

TEST(UsbSmokeOnThisMachine, NoRecorderGivesTheClearError) {
  auto& backend = platform::usb::libusb_backend();
  if (!collect_recorder_ids(collect_usb_devices(backend)).empty()) GTEST_SKIP() << "a recorder is attached";
  auto listed = backend.list_devices();
  const std::string reply = json::write(k7_usb_smoke(backend));
  if (listed) {
    EXPECT_EQ(reply, R"j({"ok":false,"error":"UsbError(\"no Tovrin comms device connected\")"})j");
  } else {
    EXPECT_EQ(reply, R"j({"ok":false,"error":"UsbError(\"list_devices: )j" + listed.error() + R"j(\")"})j");
  }
  UsbServiceIterator it(backend);
  EXPECT_EQ(connected_serials_next(it), std::nullopt);
}

}  // namespace
