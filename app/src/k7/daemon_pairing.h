// Taking a recorder in over Bluetooth LE and letting it go: the scan the front end shows, pairing
// (connect, register, bond, start its BLE loop) and unpairing, with the keychain items that
// remember a pairing under the service "quorvane-k7-bond".
//
// A bond is two items: the marker (account: the peripheral id, secret "bonded") and the serial the
// recorder reported when it was paired (account "recorder-serial:" + the peripheral id). The
// auto-connect supervisor imports only from a peripheral whose marker exists and whose reported
// serial matches the stored one, so a look-alike advertising the same name is never synced.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "k7/daemon.h"

namespace k7::daemon {

inline constexpr std::string_view BOND_SERVICE = "quorvane-k7-bond";
inline constexpr std::string_view LAST_PERIPHERAL_ACCOUNT = "last-peripheral-id";
inline constexpr std::string_view BOND_VALUE = "bonded";
inline constexpr std::chrono::seconds SCAN_WINDOW{5};
inline constexpr std::chrono::seconds PAIR_LOOKUP_WINDOW{3};

// ---- keychain items ----
std::expected<void, std::string> keychain_set_bond(const Context& ctx, std::string_view account, std::string_view value);
void keychain_delete_bond(const Context& ctx, std::string_view account);
// True when the marker of this peripheral exists with its value.
bool keychain_has_bond(const Context& ctx, std::string_view peripheral_id);
std::optional<std::string> keychain_get_last_peripheral_id(const Context& ctx);
void keychain_set_last_peripheral_id(const Context& ctx, std::string_view id);
void keychain_delete_last_peripheral_id(const Context& ctx);
std::expected<void, std::string> keychain_set_bonded_serial(const Context& ctx, std::string_view peripheral_id,
                                                            std::string_view serial);
std::optional<std::string> keychain_get_bonded_serial(const Context& ctx, std::string_view peripheral_id);
void keychain_delete_bonded_serial(const Context& ctx, std::string_view peripheral_id);

// A scan hit is a recorder: a name of at least 6 bytes beginning with "Tovrin", or no name and
// the Nordic UART service advertised.
bool is_recorder_advertisement(const platform::ble::Properties& props);

// ---- commands ----
std::expected<std::vector<contract::BleScanResult>, K7Error> scan(const Context& ctx);
// Errors as the front end reads them: "already_pairing", or the failed step's K7Error text.
std::expected<void, std::string> pair(const Context& ctx, std::string_view peripheral_id);
std::expected<void, std::string> unpair(const Context& ctx, std::string_view serial);

}  // namespace k7::daemon
