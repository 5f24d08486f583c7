// The BlueZ central against real D-Bus: no system bus at all, a private bus without BlueZ, and a
// private bus where a small stand-in takes the name org.bluez and publishes an adapter and one
// recorder-like device the way BlueZ does (ObjectManager, Adapter1, Device1).
#include <gtest/gtest.h>
#include <systemd/sd-bus.h>

#include <cstdlib>
#include <thread>

#include "platform/ble.h"
#include "proc/proc.h"

using namespace std::chrono_literals;

namespace {

// DBUS_SYSTEM_BUS_ADDRESS for the length of a test.
class SystemBusAddress {
 public:
  // The old value is copied into a std::string before setenv runs, because that call may
  // invalidate the pointer getenv returned. A variable that was unset leaves saved_ empty, which
  // the destructor tells apart from one set to an empty string.
  explicit SystemBusAddress(const std::string& address) {
    if (const char* old = std::getenv("DBUS_SYSTEM_BUS_ADDRESS")) saved_ = old;
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
  }
  ~SystemBusAddress() {
    if (saved_) ::setenv("DBUS_SYSTEM_BUS_ADDRESS", saved_->c_str(), 1);
    else ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  }

 private:
  std::optional<std::string> saved_;
};

// A private message bus of its own, ended with the test.
struct PrivateBus {
  std::optional<proc::Child> daemon;
  std::string address;
  // A constructor can't report failure to the test, so a daemon that doesn't start or prints
  // nothing leaves address empty. The tests assert on address before they point the environment at
  // it.
  PrivateBus() {
    auto c = proc::Child::spawn("dbus-daemon", {"--session", "--nofork", "--print-address=1"});
    EXPECT_TRUE(c.has_value());
    if (!c) return;
    daemon = std::move(*c);
    // The daemon prints its address on descriptor 1 once it listens, so reading the line also
    // waits until the bus can be used, for ten seconds at most.
    if (auto line = daemon->read_line(10s)) address = *line;
    EXPECT_FALSE(address.empty());
  }
  // The child is killed and reaped when it goes.
};

// What the stand-in publishes.
struct Published {
  // The field types must fit the D-Bus signatures in the vtables, since sd-bus reads them straight
  // from memory: int for "b", int16_t for "n", const char* for "s" and "o".
  int powered = 1;
  const char* address = "C4:7A:00:11:22:33";
  const char* name = "Tovrin K7";
  int16_t rssi = -61;
  const char* adapter = "/org/bluez/hci0";
  // Not a published property: the two discovery handlers write it, and the test reads it to see
  // that a scan call arrived.
  int discovering = 0;
};

// The 1 is the number of strings that follow for the "as" array, so another UUID needs a higher
// count as well.
int get_uuids(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
  return sd_bus_message_append(reply, "as", 1, "6e400001-b5a3-f393-e0a9-e50e24dcca9e");
}
int start_discovery(sd_bus_message* m, void* u, sd_bus_error*) {
  static_cast<Published*>(u)->discovering = 1;
  return sd_bus_reply_method_return(m, "");
}
int stop_discovery(sd_bus_message* m, void* u, sd_bus_error*) {
  static_cast<Published*>(u)->discovering = 0;
  return sd_bus_reply_method_return(m, "");
}
// Accepts the filter without reading it, so it has no effect on which device is published.
int set_filter(sd_bus_message* m, void*, sd_bus_error*) { return sd_bus_reply_method_return(m, ""); }

// With no getter given, sd-bus adds the offset to the pointer registered with the vtable and reads
// the field there. That pointer must therefore be a Published.
const sd_bus_vtable kAdapterVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Powered", "b", nullptr, offsetof(Published, powered), SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_METHOD("StartDiscovery", "", "", start_discovery, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("StopDiscovery", "", "", stop_discovery, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("SetDiscoveryFilter", "a{sv}", "", set_filter, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END};
const sd_bus_vtable kDeviceVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Address", "s", nullptr, offsetof(Published, address), SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Name", "s", nullptr, offsetof(Published, name), SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("RSSI", "n", nullptr, offsetof(Published, rssi), SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Adapter", "o", nullptr, offsetof(Published, adapter), SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("UUIDs", "as", get_uuids, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_VTABLE_END};

// The stand-in's connection, served on a thread of its own.
class StandIn {
 public:
  // The order matters. Opening the bus reads DBUS_SYSTEM_BUS_ADDRESS, so a SystemBusAddress must
  // already be in place. The objects are added before the name is requested, so a client that
  // finds org.bluez finds them too. The thread starts last, when the constructor is done with the
  // connection.
  StandIn(bool with_adapter) {
    EXPECT_GE(sd_bus_open_system(&bus_), 0);
    // Answers GetManagedObjects at the root path. It is added without an adapter as well, so that
    // case gives an empty list instead of an error.
    EXPECT_GE(sd_bus_add_object_manager(bus_, nullptr, "/"), 0);
    if (with_adapter) {
      EXPECT_GE(sd_bus_add_object_vtable(bus_, nullptr, "/org/bluez/hci0", "org.bluez.Adapter1", kAdapterVtable, &published), 0);
      EXPECT_GE(sd_bus_add_object_vtable(bus_, nullptr, "/org/bluez/hci0/dev_C4_7A_00_11_22_33", "org.bluez.Device1",
                                         kDeviceVtable, &published),
                0);
    }
    EXPECT_GE(sd_bus_request_name(bus_, "org.bluez", 0), 0);
    thread_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        // A positive result means something was handled and more may be queued, so the loop calls
        // again at once. Zero means idle, and a negative result ends the thread.
        int r = sd_bus_process(bus_, nullptr);
        if (r < 0) break;
        // The wait is in microseconds: 50000 is 50 ms, which bounds how long an idle thread takes
        // to notice a stop request.
        if (r == 0) sd_bus_wait(bus_, 50000);
      }
    });
  }
  ~StandIn() {
    // The jthread member would join by itself, but only after this body, when the bus it uses had
    // already been released.
    thread_.request_stop();
    thread_.join();
    sd_bus_flush_close_unref(bus_);
  }
  Published published;

 private:
  sd_bus* bus_ = nullptr;
  std::jthread thread_;
};

}  // namespace

TEST(BluezCentral, SaysWhyThereIsNoAdapter) {
  {
    SystemBusAddress none("unix:path=/nonexistent/quorvane-test/system_bus_socket");
    auto a = platform::ble::bluez_manager().adapters();
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().message.rfind("no D-Bus system bus (", 0), 0u) << a.error().message;
  }
  PrivateBus bus;
  ASSERT_FALSE(bus.address.empty());
  SystemBusAddress private_bus(bus.address);
  {
    // The bus answers here but nobody owns org.bluez yet, so this check has to come before a
    // StandIn exists.
    auto a = platform::ble::bluez_manager().adapters();
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().message, "BlueZ is not running (no org.bluez on the system bus)");
  }
  {
    StandIn bluez(false);
    auto a = platform::ble::bluez_manager().adapters();
    ASSERT_TRUE(a) << a.error().message;
    EXPECT_TRUE(a->empty());  // callers report "no Bluetooth adapter"
  }
}

TEST(BluezCentral, ScansAndReadsAdvertisementsFromBluez) {
  PrivateBus bus;
  ASSERT_FALSE(bus.address.empty());
  SystemBusAddress private_bus(bus.address);
  StandIn bluez(true);
  auto adapters = platform::ble::bluez_manager().adapters();
  ASSERT_TRUE(adapters) << adapters.error().message;
  ASSERT_EQ(adapters->size(), 1u);
  auto& adapter = *adapters->front();
  EXPECT_EQ(adapter.adapter_state(), platform::ble::AdapterState::PoweredOn);
  ASSERT_TRUE(adapter.start_scan({})) << adapter.start_scan({}).error().message;
  EXPECT_EQ(bluez.published.discovering, 1);
  auto peripherals = adapter.peripherals();
  ASSERT_TRUE(peripherals) << peripherals.error().message;
  ASSERT_EQ(peripherals->size(), 1u);
  auto& p = *peripherals->front();
  EXPECT_EQ(p.id(), "C4:7A:00:11:22:33");
  auto props = p.properties();
  ASSERT_TRUE(props && *props);
  EXPECT_EQ((*props)->local_name, std::optional<std::string>("Tovrin K7"));
  EXPECT_EQ((*props)->rssi, std::optional<std::int16_t>(-61));
  ASSERT_EQ((*props)->services.size(), 1u);
  // The UUID was published in lower case; to_string gives it in upper case.
  EXPECT_EQ((*props)->services[0].to_string(), "6E400001-B5A3-F393-E0A9-E50E24DCCA9E");
  ASSERT_TRUE(adapter.stop_scan());
  EXPECT_EQ(bluez.published.discovering, 0);
  // A method the stand-in lacks comes back as the bus's error, never as success.
  auto c = p.connect({std::chrono::steady_clock::now() + 5s, {}});
  ASSERT_FALSE(c);
  EXPECT_NE(c.error().message.find("Connect"), std::string::npos) << c.error().message;
}
