// The account service seen by the session: the error every account operation ends with, and the
// four operations of an identity provider. Calls are made from command tasks and block them.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "json/value.h"

namespace account {

struct AccountError {
  enum class Kind { bad_credentials, session_expired, offline, device_already_bound, too_many_retries, server, keychain };
  Kind kind = Kind::server;
  std::string message;       // bad_credentials, server
  std::string owner_masked;  // device_already_bound
  std::int64_t code = 0;     // server

  static AccountError bad_credentials(std::string m) { return {Kind::bad_credentials, std::move(m), {}, 0}; }
  static AccountError session_expired() { return {Kind::session_expired, {}, {}, 0}; }
  static AccountError offline() { return {Kind::offline, {}, {}, 0}; }
  static AccountError already_bound(std::string owner) { return {Kind::device_already_bound, {}, std::move(owner), 0}; }
  static AccountError too_many_retries() { return {Kind::too_many_retries, {}, {}, 0}; }
  static AccountError server(std::int64_t code, std::string m) { return {Kind::server, std::move(m), {}, code}; }
  static AccountError keychain() { return {Kind::keychain, {}, {}, 0}; }
  friend bool operator==(const AccountError&, const AccountError&) = default;
};

// The front end's form: one object, "kind" first, then the variant's fields.
json::Value to_value(const AccountError& e);

template <class T>
using Result = std::expected<T, AccountError>;

struct DeviceBindRequest {
  std::string serial;
  std::string name;
  std::string firmware_version;
  bool kalvor_type = false;
};

class IdentityProvider {
 public:
  virtual ~IdentityProvider() = default;
  virtual Result<std::string> sign_in(const std::string& email, const std::string& password) const = 0;
  virtual Result<void> sign_out(const std::string& token) const = 0;
  virtual Result<std::string> register_account(const std::string& email, const std::string& password,
                                               const std::string& password2, const std::string& activate_code) const = 0;
  virtual Result<void> bind_device(const std::string& token, const DeviceBindRequest& request) const = 0;
};

}  // namespace account
