// The account commands of the settings screen, the status record they answer with and the event
// that announces every change of the account.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "account/session.h"
#include "json/record.h"
#include "json/value.h"
#include "k7/daemon.h"
#include "shell/app.h"
#include "types/meeting_rows.h"

namespace account::commands {

struct AccountStatusPayload {
  AccountState state = AccountState::signed_out;
  std::optional<std::string> provider;
  std::optional<std::string> email;
  std::optional<std::string> fetched_at;
  bool stale = true;
  std::optional<std::string> avatar_url;
};

inline constexpr std::string_view kChanged = "account://changed";

// "stale": no valid RFC 3339 `fetched_at`, or one more than 900 s before `now`.
AccountStatusPayload build_payload(AccountState state, const AccountProfile& profile,
                                   std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
void emit_changed(const shell::AppHandle& app, const AccountStatusPayload& payload);
// Nanoseconds since the epoch of an RFC 3339 date and time (a space may stand for the "T"); none
// when it is not one or lies beyond 64-bit nanoseconds (about 1678 to 2262).
std::optional<std::int64_t> parse_rfc3339_ns(std::string_view text);

template <class T>
using Reply = std::expected<T, json::Value>;  // errors are the AccountError object

AccountStatusPayload account_status(const AccountRuntime& rt);
Reply<AccountStatusPayload> account_sign_in(const shell::AppHandle& app, AccountRuntime& rt, const std::string& email,
                                            const std::string& password);
Reply<AccountStatusPayload> account_register(const shell::AppHandle& app, AccountRuntime& rt, const std::string& email,
                                             const std::string& password, const std::string& password2,
                                             const std::string& activate_code);
Reply<void> account_send_activate_code(const AccountRuntime& rt, const std::string& email);
Reply<void> account_send_reset_code(const AccountRuntime& rt, const std::string& email);
Reply<void> account_reset_password(const AccountRuntime& rt, const std::string& email, const std::string& code,
                                   const std::string& new_password);
Reply<void> account_sign_out(const shell::AppHandle& app, AccountRuntime& rt);
Reply<AccountStatusPayload> account_refresh(const shell::AppHandle& app, AccountRuntime& rt);
std::vector<types::AccountDeviceRow> account_devices(const AccountRuntime& rt, k7::daemon::K7DaemonState& daemon);
Reply<AccountStatusPayload> account_bind_device(const shell::AppHandle& app, const AccountRuntime& rt,
                                                k7::daemon::K7DaemonState& daemon, const std::string& serial);

// Started when the profile refresh right after a sign-in failed: one more try after 5 s, unless
// the state changed meanwhile.
void delayed_account_refresh(const shell::AppHandle& app, AccountRuntime& rt);

}  // namespace account::commands

template <>
struct json::Record<account::commands::AccountStatusPayload> {
  using T = account::commands::AccountStatusPayload;
  static constexpr std::string_view name = "AccountStatusPayload";
  static constexpr auto fields = std::tuple{
      json::required("state", &T::state),        json::optional("provider", &T::provider),
      json::optional("email", &T::email),        json::optional("fetchedAt", &T::fetched_at),
      json::required("stale", &T::stale),        json::optional("avatarUrl", &T::avatar_url),
  };
};
