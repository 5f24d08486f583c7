/*
 * Talks to the cloud account service over HTTP and turns its replies into tokens, JSON data or an
 * AccountError. The POST operations go down through call, post_form and exchange, while sign-out
 * sends a GET through exchange directly. Transport trouble ends as an offline or server error, and
 * a non-zero error inside a well-formed envelope is sorted by map_envelope_error. The free
 * functions at the top read device rows, index them by serial and parse the endpoint override that
 * resolve_base_url uses to choose a setting.
 */
#include "account/caprell.h"

#include <curl/curl.h>

#include <atomic>
#include <cstdlib>

#include <fmt/format.h>

#include "fs/fs.h"
#include "json/writer.h"
#include "log/log.h"
#include "net/net.h"
#include "storage/user_config.h"
#include "text/ascii.h"

namespace account::caprell {

std::expected<std::vector<CaprellDeviceRow>, json::Error> read_device_rows(json::Value data) {
  // A null or an object is an error here, not an empty list, so a caller can tell "no devices"
  // ([]) from a reply of the wrong shape.
  if (!data.is_array()) return std::unexpected(json::Error{json::message::invalid_type(json::describe::of(data), "a sequence")});
  std::vector<CaprellDeviceRow> rows;
  rows.reserve(data.as_array().size());
  for (const json::Value& element : data.as_array()) {
    auto row = read_device_row(element);
    // The first bad row ends the read with its own error, and the rows already collected are
    // dropped.
    if (!row) return std::unexpected(std::move(row.error()));
    rows.push_back(std::move(*row));
  }
  return rows;
}

std::expected<CaprellDeviceRow, json::Error> read_device_row(const json::Value& row) {
  return json::from_value<CaprellDeviceRow>(row);
}

DeviceIndex index_device_rows(std::vector<CaprellDeviceRow> rows) {
  DeviceIndex index;
  index.reserve(rows.size());
  for (CaprellDeviceRow& row : rows) {
    // The key is copied out first because the row, deviceSn included, is moved into the map in the
    // same call.
    std::string serial = row.deviceSn;
    index.insert_or_assign(std::move(serial), std::move(row));  // a later row replaces an earlier one
  }
  return index;
}

std::expected<EndpointOverride, json::Error> read_endpoint_override(std::string_view text) {
  return json::from_text<EndpointOverride>(text);
}

}  // namespace account::caprell

namespace account {

json::Value to_value(const AccountError& e) {
  // Indexed by the numeric value of e.kind, so the order of these names must follow the
  // declaration order of AccountError::Kind. A kind added there needs an entry at the same
  // position here.
  static constexpr std::string_view kinds[] = {"bad_credentials", "session_expired", "offline", "device_already_bound",
                                               "too_many_retries", "server", "keychain"};
  json::Object o{{"kind", json::Value(std::string(kinds[static_cast<int>(e.kind)]))}};
  // Only these three kinds carry extra members. The others are sent as the bare {"kind": ...}
  // object.
  switch (e.kind) {
    case AccountError::Kind::bad_credentials:
      o.emplace_back("message", json::Value(e.message));
      break;
    case AccountError::Kind::device_already_bound:
      o.emplace_back("owner_masked", json::Value(e.owner_masked));
      break;
    case AccountError::Kind::server:
      o.emplace_back("code", json::Value(e.code));
      o.emplace_back("message", json::Value(e.message));
      break;
    default:
      break;
  }
  return json::Value(std::move(o));
}

}  // namespace account

namespace account::caprell {
namespace {

constexpr std::string_view kCaprellTarget = "quorvane::account";

// Builds a percent-encoded key=value list joined by '&', used both as a POST body and as a query
// string. For example {{"email","a@b"},{"platform","x"}} gives "email=a%40b&platform=x".
std::string form_encode(const Form& fields) {
  std::string out;
  for (const auto& [k, v] : fields) {
    if (!out.empty()) out += '&';
    for (const std::string* part : {&k, &v}) {
      char* e = curl_easy_escape(nullptr, part->data(), static_cast<int>(part->size()));
      // A null from curl adds nothing, so the pair keeps its '=' and its place. The buffer belongs
      // to curl and has to go back through curl_free, which accepts null.
      out += e ? e : "";
      curl_free(e);
      if (part == &k) out += '=';
    }
  }
  return out;
}

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

}  // namespace

std::expected<Envelope, AccountError> parse_envelope(std::string_view body) {
  auto env = json::from_text<Envelope>(body);
  // The code -1 marks errors raised on this side rather than numbers sent by the service. The same
  // value is used for a sign-in reply without a token.
  if (!env) return std::unexpected(AccountError::server(-1, "malformed envelope: " + env.error().text()));
  return std::move(*env);
}

// Sorts a non-zero envelope error. The two known codes are tested first and win over any wording;
// after that the message text decides, and what matches nothing stays a server error with its code
// and message.
AccountError map_envelope_error(std::int64_t code, std::string_view message) {
  if (code == 10000) return AccountError::session_expired();
  if (code == 10001) return AccountError::bad_credentials(std::string(message));
  // Lower-casing is for matching only: "TOO_MANY_RETRIES" and "Too many attempts" both end as
  // too_many_retries, while the errors that carry text get the message in its original case.
  const std::string lower = text::ascii_lower(message);
  if (lower.find("too_many_retries") != std::string::npos || lower.find("too many") != std::string::npos)
    return AccountError::too_many_retries();
  if (lower.find("already_bound") != std::string::npos) return AccountError::already_bound(std::string(message));
  return AccountError::server(code, std::string(message));
}

std::string resolve_base_url() {
  const char* setting = "QUORVANE_CAPRELL_URL";
  // A file that is absent, over 64 KiB, malformed or naming another environment leaves the default
  // setting in place, with no error reported.
  if (auto text = fs::read_file_bounded(storage::user_config::config_dir() / "account-endpoint.json", 64 * 1024)) {
    if (auto o = read_endpoint_override(*text)) {
      if (o->env == "d3v") setting = "QUORVANE_CAPRELL_URL_D3V";
      else if (o->env == "marrowlune") setting = "QUORVANE_CAPRELL_URL_MARROWLUNE";
    }
  }
  std::string url = env_text(setting).value_or("");
  while (!url.empty() && url.back() == '/') url.pop_back();
  // Normal on a machine that was never given the service's address: said once, not per call.
  static std::atomic<bool> told{false};
  // The emptiness test comes first so that the flag is set only when the message is really logged.
  // The atomic exchange lets one thread log when several arrive together.
  if (url.empty() && !told.exchange(true))
    logging::info(kCaprellTarget, fmt::format("account service address not set ({}); account commands answer offline", setting));
  return url;
}

// Sends one request and parses the reply. It stops at the first failure: no base address, a
// refused URL, a failed transfer, a status outside 2xx, then a body that is no envelope. The
// envelope's own error number is left to the caller.
Result<Envelope> CaprellProvider::exchange(const std::string& method, const std::string& url,
                                           const std::optional<std::string>& token, std::string body) const {
  // The base is tested rather than url, because url holds the path even when the base is empty.
  if (base_url_.empty()) return std::unexpected(AccountError::offline());
  if (auto refused = net::refuse_url(url)) {
    logging::warn(kCaprellTarget, "account request refused", {{"why", *refused}});
    return std::unexpected(AccountError::offline());
  }
  net::HttpRequest req;
  req.url = url;
  req.method = method;
  req.headers = {{"Accept", "application/json"}};
  if (token) req.headers.emplace_back("accesstoken", *token);
  // The body is used for POST alone; a GET has to carry its fields in the URL, as sign_out does.
  if (method == "POST") {
    req.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    req.body = std::move(body);
  }
  req.fail = false;
  req.follow = false;  // the token header goes to this host and no other
  req.connect_timeout = limits_.connect;
  req.max_time = limits_.total;
  req.max_bytes = limits_.max_body;
  net::HttpResponse res = net::http(req);
  if (!res.outcome.ok()) return std::unexpected(AccountError::offline());
  // The HTTP status becomes the error's code, so a 404 is reported as server error 404 and its
  // body is not parsed.
  const long status = res.outcome.reply_code;
  if (status < 200 || status > 299)
    return std::unexpected(AccountError::server(status, "unexpected HTTP status (business errors are HTTP 200)"));
  return parse_envelope(res.body);
}

Result<Envelope> CaprellProvider::post_form(const std::optional<std::string>& token, std::string_view path,
                                            const Form& fields) const {
  return exchange("POST", base_url_ + std::string(path), token, form_encode(fields));
}

Result<json::Value> CaprellProvider::call(const std::optional<std::string>& token, std::string_view path,
                                          const Form& fields) const {
  auto env = post_form(token, path, fields);
  if (!env) return std::unexpected(std::move(env.error()));
  // An envelope with a non-zero error is a failure even when it also carries data, and that data
  // is dropped.
  if (env->error != 0) return std::unexpected(map_envelope_error(env->error, env->message));
  return std::move(env->data);
}

Result<std::string> CaprellProvider::sign_in(const std::string& email, const std::string& password) const {
  auto data = call(std::nullopt, "/v2/user/signin", {{"email", email}, {"password", password}, {"platform", platform_}});
  if (!data) return std::unexpected(std::move(data.error()));
  // Two reply shapes are accepted: the token as the bare data string, or an object with a string
  // accessToken.
  if (data->is_string()) return data->as_string();
  if (const json::Value* t = data->find("accessToken"); t != nullptr && t->is_string()) return t->as_string();
  return std::unexpected(AccountError::server(-1, "signin response missing accessToken"));
}

Result<std::string> CaprellProvider::register_account(const std::string& email, const std::string& password,
                                                      const std::string& password2, const std::string& activate_code) const {
  auto data = call(std::nullopt, "/v2/user/register",
                   {{"email", email}, {"password", password}, {"password2", password2}, {"activateCode", activate_code}});
  if (!data) return std::unexpected(std::move(data.error()));
  // The register reply's data is not used; the token comes from a second request. If that sign-in
  // fails the caller gets its error although the account has already been created.
  return sign_in(email, password);
}

Result<void> CaprellProvider::sign_out(const std::string& token) const {
  // The platform travels in the query string and the token in the header, so the form helpers for
  // POST don't fit here.
  auto env = exchange("GET", base_url_ + "/v2/user/logout?" + form_encode({{"platform", platform_}}), token, {});
  if (!env) return std::unexpected(std::move(env.error()));
  if (env->error != 0) return std::unexpected(map_envelope_error(env->error, env->message));
  return {};
}

Result<void> CaprellProvider::bind_device(const std::string& token, const DeviceBindRequest& r) const {
  auto data = call(token, "/v1/user/device/bind",
                   {{"deviceSn", r.serial}, {"name", r.name}, {"firmwareVersion", r.firmware_version},
                    {"accessibility", "private"}, {"deviceType", r.kalvor_type ? "kalvor" : "perin"}});
  if (!data) return std::unexpected(std::move(data.error()));
  return {};
}

}  // namespace account::caprell
