// Simulated recorders in the running app, for trying the road from a recorder to an answer on a
// machine without one. Off unless the environment asks:
//
//   QUORVANE_SIMULATED_K7=<folder>   a K7 (serial "SIM-K7-0001", USB 0x10D6:0xB00E) on the in-memory
//                                    USB bus, holding each audio file of the folder as a recording;
//                                    its live stream plays the newest one (or a tone) on repeat
//   QUORVANE_SIMULATED_K7_BLE=1      the same K7 offered over the in-memory BLE central instead
//   QUORVANE_SIMULATED_Q9=<folder>   a Q9 ("Q9DEMO-SIM") behind the in-memory BLE central, with its
//                                    Wi-Fi access point's endpoint on 127.0.0.1
//
// Only the outside ends are simulated (the bus, the central, the Wi-Fi); the daemons, the
// protocol, staging and the processing queue are the app's own.
#pragma once

#include <memory>

#include "platform/ble.h"
#include "platform/usb.h"
#include "platform/wifi.h"

namespace lib::simulated {

class Recorders {
 public:
  inline static constexpr const char* kK7Serial = "SIM-K7-0001";
  inline static constexpr const char* kK7PeripheralId = "sim-k7-0001";
  inline static constexpr const char* kQ9Name = "Q9DEMO-SIM";

  // None when no simulator is asked for; logs what is in use.
  static std::shared_ptr<Recorders> from_env();
  ~Recorders();

  // Each is none when nothing simulated goes through it, so the real one stays.
  platform::usb::Backend* usb();
  platform::ble::Manager* ble();
  platform::wifi::Wifi* wifi();

  struct Parts;

 private:
  std::unique_ptr<Parts> parts_;
};

}  // namespace lib::simulated
