/*
 * Carries out the account commands: sign-in, registration, password reset, sign-out, profile
 * refresh, and listing and binding devices. Commands call the provider held by AccountRuntime,
 * keep token and profile through session, and turn an AccountError into JSON for the reply. Those
 * that change what the user sees then build a payload and emit it as an event. The runtime's state
 * and generation are shared with a delayed background refresh, which uses the generation to notice
 * that its answer is out of date.
 */
#include "account/commands.h"

#include <algorithm>
#include <unordered_set>

#include "account/gateway_config.h"
#include "k7/device.h"
#include "log/log.h"
#include "text/civil_time.h"

namespace account::commands {
namespace {

struct DeviceStatusResp {
  std::string ownership;
  std::optional<std::string> owner;
};

}  // namespace
}  // namespace account::commands

// The specialization must sit outside account::commands and come before the first
// from_value<DeviceStatusResp>, which is why the namespaces are closed and opened again around it.
template <>
struct json::Record<account::commands::DeviceStatusResp> {
  using T = account::commands::DeviceStatusResp;
  static constexpr std::string_view name = "DeviceStatusResp";
  // A reply without ownership is rejected as malformed, while owner may be absent or null.
  static constexpr auto fields = std::tuple{json::required("ownership", &T::ownership), json::optional("owner", &T::owner)};
};

namespace account::commands {
namespace {

constexpr std::string_view kCommandsTarget = "quorvane::account";

json::Value err(const AccountError& e) { return to_value(e); }

// Shared by sign-in and registration once the provider gave a token.
Reply<AccountStatusPayload> finish_sign_in(const shell::AppHandle& app, AccountRuntime& rt, Result<std::string> token) {
  if (!token) return std::unexpected(err(token.error()));
  // The token is stored before anything else changes. If that fails, the command ends with the
  // provider setting, the profile and the runtime state untouched.
  if (auto w = session::write_token(*token); !w) return std::unexpected(err(w.error()));
  // A failed gateway write is only logged; the sign-in still succeeds.
  if (auto g = gateway_config::write_gateway_layer(*token); !g)
    logging::warn(kCommandsTarget, "account gateway layer not written", {{"error", g.error()}});
  session::persist_account_provider("caprell");
  AccountProfile profile;
  bool retry = false;
  // A valid token is enough to be signed in, so a failed profile fetch does not fail the command.
  // The stored profile is shown instead and a second attempt is scheduled.
  if (auto fresh = session::refresh_profile(rt, *token)) {
    profile = std::move(*fresh);
    if (profile.email) session::persist_account_email(profile.email);
  } else {
    profile = session::read_profile();
    retry = true;
  }
  // Must come before the retry is scheduled and the payload built: the delayed task gives up
  // unless the state is signed_in, and the payload reports this state.
  rt.set_state(AccountState::signed_in);
  if (retry) delayed_account_refresh(app, rt);
  auto payload = build_payload(rt.state(), profile);
  emit_changed(app, payload);
  return payload;
}

// For the steps that work without a session: no token is sent, and only success or failure is kept
// from the reply.
Reply<void> send(const AccountRuntime& rt, std::string_view path, const caprell::Form& form) {
  auto r = rt.provider().call(std::nullopt, path, form);
  if (!r) return std::unexpected(err(r.error()));
  return {};
}

}  // namespace

std::optional<std::int64_t> parse_rfc3339_ns(std::string_view s) {
  const auto at = civil::parse_rfc3339(s, {.space_separator = true});
  // Instants past the range of 64-bit nanoseconds (about the years 1678 to 2262) are none.
  constexpr std::int64_t kMaxSeconds = 9'223'372'035;
  // The range is checked before the multiplication, since signed overflow is undefined. At the
  // limit, 9,223,372,035 s plus 999,999,999 ns is 9,223,372,035,999,999,999, still below the
  // 64-bit maximum of 9,223,372,036,854,775,807.
  if (!at || at->seconds > kMaxSeconds || at->seconds < -kMaxSeconds) return std::nullopt;
  return at->seconds * 1'000'000'000 + at->nanos;
}

AccountStatusPayload build_payload(AccountState state, const AccountProfile& p, std::chrono::system_clock::time_point now) {
  // The payload starts out stale, and stays so when the fetch time is missing or cannot be parsed.
  AccountStatusPayload out{state, p.provider, p.email, p.fetched_at, true, p.avatar_url};
  if (p.fetched_at) {
    if (auto at = parse_rfc3339_ns(*p.fetched_at)) {
      const std::int64_t now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
      // The limit is 900 s, or 15 minutes, and is exclusive: a profile fetched at 12:00:00 is
      // still fresh at 12:15:00 and stale one second later. A fetch time slightly ahead of the
      // clock gives a negative age and counts as fresh.
      out.stale = now_ns - *at > 900'000'000'000LL;
    }
  }
  return out;
}

void emit_changed(const shell::AppHandle& app, const AccountStatusPayload& payload) { app.emit(kChanged, payload); }

AccountStatusPayload account_status(const AccountRuntime& rt) {
  const AccountProfile profile = session::read_profile();
  return build_payload(rt.state(), profile);
}

Reply<AccountStatusPayload> account_sign_in(const shell::AppHandle& app, AccountRuntime& rt, const std::string& email,
                                            const std::string& password) {
  return finish_sign_in(app, rt, rt.identity().sign_in(email, password));
}

Reply<AccountStatusPayload> account_register(const shell::AppHandle& app, AccountRuntime& rt, const std::string& email,
                                             const std::string& password, const std::string& password2,
                                             const std::string& activate_code) {
  return finish_sign_in(app, rt, rt.identity().register_account(email, password, password2, activate_code));
}

Reply<void> account_send_activate_code(const AccountRuntime& rt, const std::string& email) {
  return send(rt, "/v2/user/activateCode/send", {{"email", email}});
}

Reply<void> account_send_reset_code(const AccountRuntime& rt, const std::string& email) {
  return send(rt, "/v1/user/reset/authcode/send", {{"email", email}});
}

Reply<void> account_reset_password(const AccountRuntime& rt, const std::string& email, const std::string& code,
                                   const std::string& new_password) {
  // The code is checked first, and the new password is sent only if the service accepts it. Note
  // that the code's field is "code" here but "authcode" in the save request.
  if (auto r = send(rt, "/v1/user/reset/check", {{"email", email}, {"code", code}}); !r) return r;
  return send(rt, "/v1/user/reset/save",
              {{"email", email}, {"authcode", code}, {"password", new_password}, {"password2", new_password}});
}

Reply<void> account_sign_out(const shell::AppHandle& app, AccountRuntime& rt) {
  rt.supersede();  // a delayed refresh still out keeps neither its profile nor its state
  auto token = session::read_token();
  if (!token) return std::unexpected(err(token.error()));
  // Two levels: the outer result says whether the store could be read, the inner one whether a
  // token is there. Without a token the service call and the deletion are skipped, but the local
  // clean-up below still runs.
  if (*token) {
    if (auto out = rt.identity().sign_out(**token); !out)
      logging::info(kCommandsTarget, "service sign-out failed; signing out here anyway");
    if (auto d = session::delete_token(); !d) return std::unexpected(err(d.error()));
  }
  // Errors from the token store or the profile reset end the command early, before the state
  // changes or an event goes out. Service and gateway failures are only logged.
  if (auto reset = session::reset_profile(); !reset) return std::unexpected(err(AccountError::server(-1, reset.error())));
  if (auto g = gateway_config::clear_gateway_layer(); !g)
    logging::warn(kCommandsTarget, "account gateway layer not removed", {{"error", g.error()}});
  session::persist_account_provider(std::nullopt);
  session::persist_account_email(std::nullopt);
  rt.set_state(AccountState::signed_out);
  // The profile is read again after the reset, so the event describes the cleared record.
  emit_changed(app, build_payload(AccountState::signed_out, session::read_profile()));
  return {};
}

Reply<AccountStatusPayload> account_refresh(const shell::AppHandle& app, AccountRuntime& rt) {
  auto profile = session::refresh_account(rt);
  if (!profile) {
    // Only an expired session changes the state. Being offline, for instance, leaves a signed-in
    // user signed in.
    if (profile.error().kind == AccountError::Kind::session_expired) rt.set_state(AccountState::expired);
    return std::unexpected(err(profile.error()));
  }
  rt.set_state(AccountState::signed_in);
  auto payload = build_payload(rt.state(), *profile);
  emit_changed(app, payload);
  return payload;
}

void delayed_account_refresh(const shell::AppHandle& app, AccountRuntime& rt) {
  AccountRuntime* runtime = &rt;  // the runtime joins this task before it goes
  // The task holds its own copy of app, because the caller's reference may be gone by the time it
  // runs.
  rt.spawn([app, runtime] {
    // A false result means the wait did not run its course, so the task ends without touching the
    // account.
    if (!runtime->sleep(std::chrono::seconds(5))) return;
    // State and generation are taken together, after the wait, so the generation belongs to the
    // state just tested. It then guards both the refresh and the state change that follows.
    const auto [state, generation] = runtime->state_and_generation();
    if (state != AccountState::signed_in) return;
    auto profile = session::refresh_account(*runtime, generation);
    if (profile) {
      // A sign-out or any other change since the check wins over this late answer.
      if (!runtime->set_state_if(generation, AccountState::signed_in)) return;
      emit_changed(app, build_payload(runtime->state(), *profile));
    } else if (profile.error().kind == AccountError::Kind::session_expired) {
      runtime->set_state_if(generation, AccountState::expired);
    }
  });
}

// Joins the locally known devices with those bound to the account. Known devices come first in
// their own order, then bound ones that are not known here. If the token or the device list can't
// be had, the local devices are still returned.
std::vector<types::AccountDeviceRow> account_devices(const AccountRuntime& rt, k7::daemon::K7DaemonState& daemon) {
  const auto known = k7::daemon::list_known_devices(daemon);
  const auto first = session::read_token();
  const bool signed_in = first && *first;
  caprell::DeviceIndex bound;
  std::vector<std::string> bound_order;
  if (signed_in) {
    if (auto token = session::read_token(); token && *token) {
      if (auto data = rt.provider().call(**token, "/v1/user/device/list", {})) {
        if (auto rows = caprell::read_device_rows(std::move(*data))) {
          // The serials are noted before the rows are moved away, because the index is an
          // unordered map and loses the service's order.
          for (const auto& r : *rows)
            if (!bound.contains(r.deviceSn)) bound_order.push_back(r.deviceSn);
          bound = caprell::index_device_rows(std::move(*rows));
        }
      }
    }
  }
  std::vector<types::AccountDeviceRow> out;
  std::unordered_set<std::string> seen;
  for (const auto& k : known) {
    auto it = bound.find(k.serial);
    const bool is_bound = it != bound.end();
    // The is_bound test guards the iterator, which must not be dereferenced at the end. A bound
    // device without a name falls back to its model, as an unbound one does.
    out.push_back({k.serial, is_bound && it->second.name ? *it->second.name : k.model, k.model, is_bound, true,
                   !is_bound && signed_in, std::nullopt});
    seen.insert(k.serial);
  }
  for (const auto& serial : bound_order) {
    // Keeps a device that is both known and bound from being listed again: known A with service
    // rows B, A gives A, then B.
    if (seen.contains(serial)) continue;
    const auto& r = bound.at(serial);
    out.push_back({serial, r.name.value_or("Tovrin"), r.deviceType.value_or(""), true, false, false, std::nullopt});
  }
  return out;
}

Reply<AccountStatusPayload> account_bind_device(const shell::AppHandle& app, const AccountRuntime& rt,
                                                k7::daemon::K7DaemonState& daemon, const std::string& serial) {
  std::string firmware;
  {
    // The lock covers just the lookup and the copy of the version text, so it is not held during
    // the network calls below. Firmware stays empty when the device or its info is not there.
    std::lock_guard lock(daemon.mutex);
    if (auto it = daemon.devices.find(serial); it != daemon.devices.end() && it->second.device_info)
      firmware = it->second.device_info->fw_version;
  }
  const auto known = k7::daemon::list_known_devices(daemon);
  auto device = std::find_if(known.begin(), known.end(), [&](const auto& k) { return k.serial == serial; });
  if (device == known.end()) return std::unexpected(err(AccountError::server(-1, "device is not currently connected")));
  const auto model = k7::device::from_product_string(device->model);
  // Only a recognized K7 or K7Mini makes this false. A product string that is not recognized is
  // bound as "kalvor" too.
  const bool kalvor = !(model && (*model == k7::device::TovrinModel::K7 || *model == k7::device::TovrinModel::K7Mini));
  auto token = session::read_token();
  if (!token) return std::unexpected(err(token.error()));
  // No stored token is reported as an expired session, before any request is made.
  if (!*token) return std::unexpected(err(AccountError::session_expired()));
  auto status = rt.provider().call(**token, "/v1/user/device/status", {{"deviceSn", serial}});
  if (!status) return std::unexpected(err(status.error()));
  auto resp = json::from_value<DeviceStatusResp>(*status);
  if (!resp) return std::unexpected(err(AccountError::server(-1, "malformed device status body: " + resp.error().text())));
  if (resp->ownership == "mine")
    return std::unexpected(err(AccountError::server(-1, "device is already bound to this account")));
  // Binding goes ahead only for "new". Any other value, unknown ones included, is taken as bound
  // to someone else, with an empty owner if none was given.
  if (resp->ownership != "new") return std::unexpected(err(AccountError::already_bound(resp->owner.value_or(""))));
  if (auto b = rt.identity().bind_device(**token, {serial, device->model, firmware, kalvor}); !b)
    return std::unexpected(err(b.error()));
  // The device is already bound at this point, so an error from the profile refresh does not mean
  // that the binding failed.
  auto profile = session::refresh_profile(rt, **token);
  if (!profile) return std::unexpected(err(profile.error()));
  auto payload = build_payload(rt.state(), *profile);
  emit_changed(app, payload);
  return payload;
}

}  // namespace account::commands
