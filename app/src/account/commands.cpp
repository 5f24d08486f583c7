#include "account/commands.h"

#include <algorithm>
#include <unordered_set>

#include "account/gateway_config.h"
#include "k7/device.h"
#include "log/log.h"

namespace account::commands {
namespace {

struct DeviceStatusResp {
  std::string ownership;
  std::optional<std::string> owner;
};

}  // namespace
}  // namespace account::commands

template <>
struct json::Record<account::commands::DeviceStatusResp> {
  using T = account::commands::DeviceStatusResp;
  static constexpr std::string_view name = "DeviceStatusResp";
  static constexpr auto fields = std::tuple{json::required("ownership", &T::ownership), json::optional("owner", &T::owner)};
};

namespace account::commands {
namespace {

constexpr std::string_view kCommandsTarget = "quorvane::account";

json::Value err(const AccountError& e) { return to_value(e); }

std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Shared by sign-in and registration once the provider gave a token.
Reply<AccountStatusPayload> finish_sign_in(const shell::AppHandle& app, AccountRuntime& rt, Result<std::string> token) {
  if (!token) return std::unexpected(err(token.error()));
  if (auto w = session::write_token(*token); !w) return std::unexpected(err(w.error()));
  if (auto g = gateway_config::write_gateway_layer(*token); !g)
    logging::warn(kCommandsTarget, "account gateway layer not written", {{"error", g.error()}});
  session::persist_account_provider("caprell");
  AccountProfile profile;
  bool retry = false;
  if (auto fresh = session::refresh_profile(rt, *token)) {
    profile = std::move(*fresh);
    if (profile.email) session::persist_account_email(profile.email);
  } else {
    profile = session::read_profile();
    retry = true;
  }
  rt.set_state(AccountState::signed_in);
  if (retry) delayed_account_refresh(app, rt);
  auto payload = build_payload(rt.state(), profile);
  emit_changed(app, payload);
  return payload;
}

Reply<void> send(const AccountRuntime& rt, std::string_view path, const caprell::Form& form) {
  auto r = rt.provider().call(std::nullopt, path, form);
  if (!r) return std::unexpected(err(r.error()));
  return {};
}

}  // namespace

std::optional<std::int64_t> parse_rfc3339_ns(std::string_view s) {
  auto digits = [&](std::size_t at, std::size_t n) -> std::optional<int> {
    if (at + n > s.size()) return std::nullopt;
    int v = 0;
    for (std::size_t i = at; i < at + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return std::nullopt;
      v = v * 10 + (s[i] - '0');
    }
    return v;
  };
  auto y = digits(0, 4), mo = digits(5, 2), d = digits(8, 2), h = digits(11, 2), mi = digits(14, 2), se = digits(17, 2);
  if (!y || !mo || !d || !h || !mi || !se || s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') ||
      s[13] != ':' || s[16] != ':')
    return std::nullopt;
  static constexpr int mdays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (*mo < 1 || *mo > 12 || *d < 1 || *d > mdays[*mo - 1] || *h > 23 || *mi > 59 || *se > 60) return std::nullopt;
  const bool leap = (*y % 4 == 0 && *y % 100 != 0) || *y % 400 == 0;
  if (*mo == 2 && *d == 29 && !leap) return std::nullopt;
  std::size_t i = 19;
  std::int64_t frac = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    std::size_t n = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      if (n < 9) frac = frac * 10 + (s[i] - '0');
      ++i, ++n;
    }
    if (n == 0) return std::nullopt;
    for (; n < 9; ++n) frac *= 10;
  }
  std::int64_t offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    auto oh = digits(i + 1, 2), om = digits(i + 4, 2);
    if (!oh || !om || s[i + 3] != ':' || *oh > 23 || *om > 59) return std::nullopt;
    offset = (s[i] == '-' ? -1 : 1) * (*oh * 3600 + *om * 60);
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  const std::int64_t secs = days_from_civil(*y, *mo, *d) * 86400 + *h * 3600 + *mi * 60 + *se - offset;
  return secs * 1'000'000'000 + frac;
}

AccountStatusPayload build_payload(AccountState state, const AccountProfile& p, std::chrono::system_clock::time_point now) {
  AccountStatusPayload out{state, p.provider, p.email, p.fetched_at, true, p.avatar_url};
  if (p.fetched_at) {
    if (auto at = parse_rfc3339_ns(*p.fetched_at)) {
      const std::int64_t now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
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
  if (auto r = send(rt, "/v1/user/reset/check", {{"email", email}, {"code", code}}); !r) return r;
  return send(rt, "/v1/user/reset/save",
              {{"email", email}, {"authcode", code}, {"password", new_password}, {"password2", new_password}});
}

Reply<void> account_sign_out(const shell::AppHandle& app, AccountRuntime& rt) {
  rt.supersede();  // a delayed refresh still out keeps neither its profile nor its state
  auto token = session::read_token();
  if (!token) return std::unexpected(err(token.error()));
  if (*token) {
    if (auto out = rt.identity().sign_out(**token); !out)
      logging::info(kCommandsTarget, "service sign-out failed; signing out here anyway");
    if (auto d = session::delete_token(); !d) return std::unexpected(err(d.error()));
  }
  if (auto reset = session::reset_profile(); !reset) return std::unexpected(err(AccountError::server(-1, reset.error())));
  if (auto g = gateway_config::clear_gateway_layer(); !g)
    logging::warn(kCommandsTarget, "account gateway layer not removed", {{"error", g.error()}});
  session::persist_account_provider(std::nullopt);
  session::persist_account_email(std::nullopt);
  rt.set_state(AccountState::signed_out);
  emit_changed(app, build_payload(AccountState::signed_out, session::read_profile()));
  return {};
}

Reply<AccountStatusPayload> account_refresh(const shell::AppHandle& app, AccountRuntime& rt) {
  auto profile = session::refresh_account(rt);
  if (!profile) {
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
  rt.spawn([app, runtime] {
    if (!runtime->sleep(std::chrono::seconds(5))) return;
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
    out.push_back({k.serial, is_bound && it->second.name ? *it->second.name : k.model, k.model, is_bound, true,
                   !is_bound && signed_in, std::nullopt});
    seen.insert(k.serial);
  }
  for (const auto& serial : bound_order) {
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
    std::lock_guard lock(daemon.mutex);
    if (auto it = daemon.devices.find(serial); it != daemon.devices.end() && it->second.device_info)
      firmware = it->second.device_info->fw_version;
  }
  const auto known = k7::daemon::list_known_devices(daemon);
  auto device = std::find_if(known.begin(), known.end(), [&](const auto& k) { return k.serial == serial; });
  if (device == known.end()) return std::unexpected(err(AccountError::server(-1, "device is not currently connected")));
  const auto model = k7::device::from_product_string(device->model);
  const bool kalvor = !(model && (*model == k7::device::TovrinModel::K7 || *model == k7::device::TovrinModel::K7Mini));
  auto token = session::read_token();
  if (!token) return std::unexpected(err(token.error()));
  if (!*token) return std::unexpected(err(AccountError::session_expired()));
  auto status = rt.provider().call(**token, "/v1/user/device/status", {{"deviceSn", serial}});
  if (!status) return std::unexpected(err(status.error()));
  auto resp = json::from_value<DeviceStatusResp>(*status);
  if (!resp) return std::unexpected(err(AccountError::server(-1, "malformed device status body: " + resp.error().text())));
  if (resp->ownership == "mine")
    return std::unexpected(err(AccountError::server(-1, "device is already bound to this account")));
  if (resp->ownership != "new") return std::unexpected(err(AccountError::already_bound(resp->owner.value_or(""))));
  if (auto b = rt.identity().bind_device(**token, {serial, device->model, firmware, kalvor}); !b)
    return std::unexpected(err(b.error()));
  auto profile = session::refresh_profile(rt, **token);
  if (!profile) return std::unexpected(err(profile.error()));
  auto payload = build_payload(rt.state(), *profile);
  emit_changed(app, payload);
  return payload;
}

}  // namespace account::commands
