// Secrets of the app (mail password, session token, provider keys, the recorder bond) live only
// in the user's keychain: the Secret Service through libsecret, items addressed by service and
// account. A secret never passes through a command line, a log or a file of ours.
//
// QUORVANE_KEYCHAIN=memory replaces the Secret Service by a store in this process's memory
// (tests, and machines without a Secret Service where losing secrets at exit is accepted).
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace platform::keychain {

class Backend {
 public:
  virtual ~Backend() = default;
  // The secret, none when no item has this service and account, or the keychain's error text. An
  // item in a locked keychain that stays locked is an error ("the keychain is locked"), never none.
  virtual std::expected<std::optional<std::string>, std::string> get(std::string_view service, std::string_view account) = 0;
  // Creates the item or replaces its secret in place.
  virtual std::expected<void, std::string> set(std::string_view service, std::string_view account, std::string_view secret) = 0;
  // True when an item was removed, false when there was none; an error when an item is left
  // behind in a locked keychain.
  virtual std::expected<bool, std::string> remove(std::string_view service, std::string_view account) = 0;
};

// Errors that mean this machine has no Secret Service to ask (no session bus, no keyring daemon)
// begin with this, so callers can tell a headless machine from a keychain that failed.
inline constexpr std::string_view kNoSecretService = "no Secret Service: ";
inline bool no_secret_service(std::string_view error) { return error.starts_with(kNoSecretService); }

std::shared_ptr<Backend> secret_service();
std::shared_ptr<Backend> memory();
// A store of its own in this process's memory (a test's keychain, empty when made).
std::shared_ptr<Backend> make_memory();
// The process's keychain: memory() when QUORVANE_KEYCHAIN is "memory", else secret_service().
Backend& current();

inline std::expected<std::optional<std::string>, std::string> get(std::string_view service, std::string_view account) {
  return current().get(service, account);
}
inline std::expected<void, std::string> set(std::string_view service, std::string_view account, std::string_view secret) {
  return current().set(service, account, secret);
}
inline std::expected<bool, std::string> remove(std::string_view service, std::string_view account) {
  return current().remove(service, account);
}

}  // namespace platform::keychain
