// Records of the cloud account service: the rows of the account's device list, keyed by serial,
// and the optional override of the service environment ("account-endpoint.json").
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "account/provider.h"
#include "json/record.h"
#include "json/value.h"

namespace account::caprell {

struct CaprellDeviceRow {
  std::string deviceSn;
  std::optional<std::string> name;
  std::optional<std::string> firmwareVersion;
  std::optional<std::string> deviceType;
  friend bool operator==(const CaprellDeviceRow&, const CaprellDeviceRow&) = default;
};

struct EndpointOverride {
  std::string env;
};

// Every reply body: {"error": i64, "message": string, "data": any}; other keys ignored.
struct Envelope {
  std::int64_t error = 0;
  std::string message;
  json::Value data;
};

std::expected<Envelope, AccountError> parse_envelope(std::string_view body);
AccountError map_envelope_error(std::int64_t code, std::string_view message);

// The service's base URL for this run: account-endpoint.json's "env" picks one of the three
// settings QUORVANE_CAPRELL_URL (production), QUORVANE_CAPRELL_URL_D3V, QUORVANE_CAPRELL_URL_MARROWLUNE.
// No URL ships: the empty text when the chosen setting is unset.
std::string resolve_base_url();

// Bounds on every request, so no account command hangs on a silent service.
struct Limits {
  std::chrono::milliseconds connect{10000};
  std::chrono::milliseconds total{30000};
  std::uint64_t max_body = 1 << 20;
};

using Form = std::vector<std::pair<std::string, std::string>>;

class CaprellProvider final : public IdentityProvider {
 public:
  CaprellProvider(std::string base_url, std::string platform, Limits limits = {})
      : base_url_(std::move(base_url)), platform_(std::move(platform)), limits_(limits) {}
  const std::string& base_url() const { return base_url_; }
  const std::string& platform() const { return platform_; }

  Result<std::string> sign_in(const std::string& email, const std::string& password) const override;
  Result<void> sign_out(const std::string& token) const override;
  Result<std::string> register_account(const std::string& email, const std::string& password, const std::string& password2,
                                       const std::string& activate_code) const override;
  Result<void> bind_device(const std::string& token, const DeviceBindRequest& request) const override;

  // The exchange of every POST: form body, Accept JSON, the token in "accesstoken" when given.
  Result<Envelope> post_form(const std::optional<std::string>& token, std::string_view path, const Form& fields) const;
  // post_form, then a non-zero error mapped; success gives the envelope's data.
  Result<json::Value> call(const std::optional<std::string>& token, std::string_view path, const Form& fields) const;

 private:
  Result<Envelope> exchange(const std::string& method, const std::string& url, const std::optional<std::string>& token,
                            std::string body) const;
  std::string base_url_;
  std::string platform_;
  Limits limits_;
};

// The device index: serial (exact text, letter case included) -> the last row with it.
using DeviceIndex = std::unordered_map<std::string, CaprellDeviceRow>;

// The `data` member of the device-list reply: an array of rows, all or nothing.
std::expected<std::vector<CaprellDeviceRow>, json::Error> read_device_rows(json::Value data);
std::expected<CaprellDeviceRow, json::Error> read_device_row(const json::Value& row);
DeviceIndex index_device_rows(std::vector<CaprellDeviceRow> rows);

// The whole text of account-endpoint.json; only white space may surround the record.
std::expected<EndpointOverride, json::Error> read_endpoint_override(std::string_view text);

}  // namespace account::caprell

template <>
struct json::Record<account::caprell::CaprellDeviceRow> {
  using T = account::caprell::CaprellDeviceRow;
  static constexpr std::string_view name = "CaprellDeviceRow";
  static constexpr auto fields = std::tuple{
      json::required("deviceSn", &T::deviceSn),
      json::optional("name", &T::name),
      json::optional("firmwareVersion", &T::firmwareVersion),
      json::optional("deviceType", &T::deviceType),
  };
};
template <>
struct json::Record<account::caprell::EndpointOverride> {
  using T = account::caprell::EndpointOverride;
  static constexpr std::string_view name = "EndpointOverride";
  static constexpr auto fields = std::tuple{json::required("env", &T::env)};
};
template <>
struct json::Record<account::caprell::Envelope> {
  using T = account::caprell::Envelope;
  static constexpr std::string_view name = "Envelope";
  static constexpr auto fields = std::tuple{json::required("error", &T::error), json::defaulted("message", &T::message),
                                            json::defaulted("data", &T::data)};
};
