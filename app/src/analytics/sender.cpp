/*
 * Finds the endpoint and token, turns queued events into one JSON body and posts it with a few
 * retries. Settings are completed and checked before a Sender gets them from load_settings; a
 * Sender built without settings fails every upload at once. Uploading blocks the calling thread,
 * pauses included, and the result tells the caller whether the batch was taken, refused, worth
 * keeping or no longer allowed.
 */
#include "analytics/sender.h"

#include <thread>

#include <fmt/format.h>

#include "fs/fs.h"
#include "json/record.h"
#include "json/writer.h"
#include "log/log.h"
#include "net/net.h"
#include "storage/user_config.h"
#include "text/text.h"

namespace analytics::sender {
namespace {

constexpr std::string_view kSenderTarget = "quorvane::analytics::sender";

struct FileSettings {
  std::optional<std::string> endpoint;
  std::optional<std::string> token;
};

// An empty or non-UTF-8 variable counts as unset, which gives the settings file its turn.
std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v || !text::valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

bool token_form(std::string_view t) {
  if (t.size() != 48) return false;
  for (char c : t)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace
}  // namespace analytics::sender

// Stands outside the analytics namespaces because a specialization of json::Record must be
// declared in a namespace enclosing that template. Both fields are optional, so a file may hold
// just one of them.
template <>
struct json::Record<analytics::sender::FileSettings> {
  using T = analytics::sender::FileSettings;
  static constexpr std::string_view name = "AnalyticsEndpoint";
  static constexpr auto fields = std::tuple{json::optional("endpoint", &T::endpoint), json::optional("token", &T::token)};
};

namespace analytics::sender {

std::optional<Settings> load_settings(std::string* why) {
  auto say = [&](std::string reason) -> std::optional<Settings> {
    if (why) *why = std::move(reason);
    return std::nullopt;
  };
  std::optional<std::string> endpoint = env_text("QUORVANE_ANALYTICS_ENDPOINT");
  std::optional<std::string> token = env_text("QUORVANE_ANALYTICS_TOKEN");
  // Each value is taken from the environment first and from the file only where it is missing. A
  // file that can be read but not parsed ends the load, even if one value was already found; one
  // that cannot be read is passed over.
  if (!endpoint || !token) {
    const auto file = storage::user_config::config_dir() / "analytics-endpoint.json";
    if (auto bytes = fs::read_file_bounded(file, 64 * 1024)) {
      auto parsed = json::from_text<FileSettings>(*bytes);
      if (!parsed) return say(fmt::format("{} does not read: {}", file.string(), parsed.error().text()));
      if (!endpoint) endpoint = parsed->endpoint;
      if (!token) token = parsed->token;
    }
  }
  if (!endpoint || endpoint->empty() || !token || token->empty()) return say("no endpoint or token set");
  while (!endpoint->empty() && endpoint->back() == '/') endpoint->pop_back();
  // Trailing slashes are gone by now; otherwise an endpoint given as ".../v1/events/" would get
  // the path a second time.
  if (!endpoint->ends_with("/v1/events")) *endpoint += "/v1/events";
  // Checked after the path is added, so the test covers the exact URL that will be posted to.
  if (auto refused = net::refuse_url(*endpoint)) return say(*refused);
  if (!token_form(*token)) return say("the ingestion token is not 48 lower-case hexadecimal characters");
  return Settings{*endpoint, *token};
}

json::Value to_wire_event(const std::string& install_id, const event::QueuedEvent& queued) {
  json::Value object = event::event_to_value(queued.event);
  json::Object props = object.is_object() ? std::move(object.as_object()) : json::Object{};
  // Stays "unknown" when event_name is absent or not a string; a non-string entry is still removed
  // from the props.
  std::string name = "unknown";
  // The removal changes the order: [a, event_name, b, c] becomes [a, c, b]. When event_name is
  // already last it is simply popped, which avoids moving an entry onto itself.
  for (std::size_t i = 0; i < props.size(); ++i) {
    if (props[i].first != "event_name") continue;
    if (props[i].second.is_string()) name = props[i].second.as_string();
    // Removed by moving the last entry into its place, as the wire form has always had it.
    if (i + 1 != props.size()) props[i] = std::move(props.back());
    props.pop_back();
    break;
  }
  json::Object wire;
  wire.emplace_back("install_id", json::Value(install_id));
  wire.emplace_back("name", json::Value(name));
  wire.emplace_back("props", json::Value(std::move(props)));
  return json::Value(std::move(wire));
}

json::Value build_wire_payload(const std::string& install_id, const std::vector<event::QueuedEvent>& events) {
  json::Array list;
  list.reserve(events.size());
  for (const auto& e : events) list.push_back(to_wire_event(install_id, e));
  json::Object body;
  body.emplace_back("events", json::Value(std::move(list)));
  return json::Value(std::move(body));
}

Sender::Sender(std::optional<Settings> settings) : settings_(std::move(settings)) {
  pause = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
}

Upload Sender::upload(const json::Value& body, const std::function<bool()>& allowed) const {
  if (!settings_) return Upload::failed;
  net::HttpRequest req;
  req.url = settings_->endpoint;
  req.method = "POST";
  req.headers = {{"x-analytics-token", settings_->token}, {"content-type", "application/json"}};
  // Written once, so every attempt sends the same bytes.
  req.body = json::write(body);
  req.fail = false;    // the status decides
  req.follow = false;  // the token goes to the endpoint's host and nowhere else
  req.connect_timeout = connect_timeout;
  req.max_time = total_timeout;
  req.max_bytes = 64 * 1024;  // the answer is not read; a huge one is not kept either
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    if (!allowed()) return Upload::withdrawn;
    const net::HttpResponse r = net::http(req);
    const long status = r.outcome.reply_code;
    // Curl code 63 means the reply went past max_bytes. The status had arrived by then, so it
    // still decides the result.
    if ((r.outcome.ok() || r.outcome.curl_code == 63) && status >= 200 && status <= 299) return Upload::accepted;
    // Every 4xx ends the upload, 408 and 429 included. A 3xx matches neither test and is retried,
    // since redirects are not followed.
    if ((r.outcome.ok() || r.outcome.curl_code == 63) && status >= 400 && status <= 499) {
      logging::warn(kSenderTarget, "REQ-332: analytics batch rejected; dropped", {{"status", status}});
      return Upload::rejected;
    }
    logging::warn(kSenderTarget, "REQ-332: analytics upload attempt failed",
                  {{"attempt", attempt}, {"status", status}, {"curl_code", r.outcome.curl_code}});
    // Waits 200 ms after the first attempt and 400 ms after the second, with no wait after the
    // last.
    if (attempt < kAttempts) pause(kBackoff * attempt);
  }
  return Upload::failed;
}

}  // namespace analytics::sender
