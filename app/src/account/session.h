// What the cloud account keeps: the session token in the keychain, the account runtime (provider
// and sign-in state), the account keys of user.json and the stored profile; and the sequences of
// signing in, registering, signing out and refreshing that the commands run.
#pragma once

#include <array>
#include <chrono>
#include <filesystem>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "account/caprell.h"
#include "json/record.h"

namespace account {

enum class AccountState { signed_out, signed_in, expired };

struct AccountProfile {
  std::optional<std::string> provider;
  std::optional<std::string> email;
  std::optional<std::string> avatar_url;
  std::optional<std::string> fetched_at;
  friend bool operator==(const AccountProfile&, const AccountProfile&) = default;
};

namespace session {

// The keychain item: service QUORVANE_CAPRELL_TEST_SERVICE when set, else "quorvane-caprell";
// account "default".
std::string keychain_service();
Result<std::optional<std::string>> read_token();
Result<void> write_token(const std::string& token);
Result<void> delete_token();

void persist_account_email(std::optional<std::string> email);
void persist_account_provider(std::optional<std::string> provider);
std::string resolve_platform_suffix();

// The stored profile: account-profile.json in the configuration folder.
std::filesystem::path profile_path();
AccountProfile read_profile();
std::expected<void, std::string> reset_profile();

}  // namespace session

class AccountRuntime {
 public:
  // Waits the given time; false when the runtime is being torn down (the wait ends early).
  using Sleep = std::function<bool(std::chrono::milliseconds)>;

  // `AccountRuntime::new`: the platform suffix, the base URL, the state from the keychain.
  static std::shared_ptr<AccountRuntime> create();
  AccountRuntime(caprell::CaprellProvider provider, AccountState initial, Sleep sleep = {});
  ~AccountRuntime();
  AccountRuntime(const AccountRuntime&) = delete;
  AccountRuntime& operator=(const AccountRuntime&) = delete;

  const caprell::CaprellProvider& provider() const { return provider_; }
  const IdentityProvider& identity() const { return provider_; }

  AccountState state() const;
  // Every assignment moves the generation on, so a task that read the state earlier can tell
  // whether anyone changed it since.
  void set_state(AccountState s);
  std::pair<AccountState, std::uint64_t> state_and_generation() const;
  // Sets `s` only when nothing was assigned since `generation` was read; false otherwise.
  bool set_state_if(std::uint64_t generation, AccountState s);
  // Moves the generation on without changing the state: a sign-out has begun, and what a
  // background refresh is still waiting for must not be kept after it.
  void supersede();
  // Runs `write` under the state lock when the generation is still `generation`; false (nothing
  // run) otherwise. For small local writes only, never a network request.
  bool while_unchanged(std::uint64_t generation, const std::function<void()>& write) const;

  // Background tasks: run on their own thread, joined when the runtime goes.
  void spawn(std::function<void()> task);
  bool sleep(std::chrono::milliseconds d);
  // Waits for the background tasks started so far (tests).
  void join_tasks();

 private:
  caprell::CaprellProvider provider_;
  mutable std::shared_mutex lock_;
  AccountState state_;
  std::uint64_t generation_ = 0;
  Sleep sleep_;
  std::mutex tasks_mu_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;
  std::vector<std::thread> tasks_;
};

namespace session {

// Fetches the profile with the token (the profile path setting QUORVANE_CAPRELL_PROFILE_PATH),
// stores it when it changed, returns it. With `generation`, it is stored only while the runtime's
// generation is still that one (a background refresh that a sign-out overtook keeps nothing).
Result<AccountProfile> refresh_profile(const AccountRuntime& rt, const std::string& token,
                                       std::optional<std::uint64_t> generation = {});
// The token, then the profile; no token or an expired session removes the gateway layer.
Result<AccountProfile> refresh_account(const AccountRuntime& rt, std::optional<std::uint64_t> generation = {});

}  // namespace session
}  // namespace account

template <>
struct json::Record<account::AccountProfile> {
  using T = account::AccountProfile;
  static constexpr std::string_view name = "AccountProfile";
  static constexpr auto fields = std::tuple{json::optional("provider", &T::provider), json::optional("email", &T::email),
                                            json::optional("avatar_url", &T::avatar_url),
                                            json::optional("fetched_at", &T::fetched_at)};
};
template <>
struct json::Enum<account::AccountState> {
  using E = account::AccountState;
  static constexpr std::array entries{EnumEntry<E>{"signed_out", E::signed_out}, EnumEntry<E>{"signed_in", E::signed_in},
                                      EnumEntry<E>{"expired", E::expired}};
};
