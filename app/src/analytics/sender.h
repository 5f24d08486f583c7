// The upload of the queued events to the ingestion endpoint: one POST of the whole queue as
// {"events":[{install_id, name, props}, …]} with the ingestion token in its header.
//
// The endpoint and the token are settings with no value shipped: QUORVANE_ANALYTICS_ENDPOINT and
// QUORVANE_ANALYTICS_TOKEN, else "endpoint" and "token" of analytics-endpoint.json in the
// configuration folder. Without both nothing is sent. The endpoint is https (plain http only to a
// numeric loopback address); redirects are not followed, so the token never reaches another
// host, and it appears in no log, error or command line.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "analytics/event.h"
#include "json/value.h"

namespace analytics::sender {

struct Settings {
  std::string endpoint;  // the full URL, ending in /v1/events
  std::string token;     // 48 lower-case hexadecimal characters
};

// The settings from the environment or the configuration folder's file; none (with the reason in
// `why`) when either is missing or not of its form.
std::optional<Settings> load_settings(std::string* why = nullptr);

json::Value to_wire_event(const std::string& install_id, const event::QueuedEvent& queued);
json::Value build_wire_payload(const std::string& install_id, const std::vector<event::QueuedEvent>& events);

enum class Upload { accepted, rejected, failed, withdrawn };

class Sender {
 public:
  explicit Sender(std::optional<Settings> settings);
  bool configured() const { return settings_.has_value(); }

  // Up to 3 attempts: 2xx accepted, 4xx rejected (dropped), anything else retried after
  // 200 ms × attempt. `allowed` is asked before every attempt; when it says no the upload stops
  // as withdrawn.
  Upload upload(const json::Value& body, const std::function<bool()>& allowed) const;

  static constexpr int kAttempts = 3;
  static constexpr std::chrono::milliseconds kBackoff{200};
  std::chrono::milliseconds connect_timeout{5000};
  std::chrono::milliseconds total_timeout{15000};
  // How the pause between attempts is spent (tests record it instead of sleeping).
  std::function<void(std::chrono::milliseconds)> pause;

 private:
  std::optional<Settings> settings_;
};

}  // namespace analytics::sender
