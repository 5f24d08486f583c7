// Small reply records of the live-note session, engine, speaker and firmware commands: what a
// started or switched session reports and its status, the outcome of an engine connection test,
// one turn of a speaker, and what the firmware check found. Written as compact JSON, keys in the order below, absent texts as null.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "json/record.h"
#include "types/enums.h"  // LiveNoteSessionState

namespace types {

// Reply of `livenote_start` and `livenote_switch_source`.
struct LiveNoteStartReply {
  std::string meeting_id;
  std::uint64_t elapsed_ms = 0;
  LiveNoteSessionState state = LiveNoteSessionState::recording;
  std::optional<std::string> device_id;
  std::string device_name;
  bool is_tovrin = false;  // the input is one of the maker's recorders
  bool operator==(const LiveNoteStartReply&) const = default;
};

// Reply of `livenote_session_status`: the same facts without the meeting id, in the other key
// order that the status view reads.
struct LiveNoteStatusReply {
  LiveNoteSessionState state = LiveNoteSessionState::recording;
  std::uint64_t elapsed_ms = 0;
  std::string device_name;
  bool is_tovrin = false;
  std::optional<std::string> device_id;
  bool operator==(const LiveNoteStatusReply&) const = default;

  static LiveNoteStatusReply of(const LiveNoteStartReply& r) {
    return {r.state, r.elapsed_ms, r.device_name, r.is_tovrin, r.device_id};
  }
};

// The two shapes of a connection test's reply; `ok` tells them apart, there is no tag key.
struct ConnectionSucceeded {
  bool ok = true;
  std::string detected_model;
  std::uint64_t latency_ms = 0;
  bool operator==(const ConnectionSucceeded&) const = default;
};
struct ConnectionFailed {
  bool ok = false;
  std::string error_kind;  // a short class such as "network" or "unknown"
  std::string message;
  bool operator==(const ConnectionFailed&) const = default;
};
using TestConnectionResult = std::variant<ConnectionSucceeded, ConnectionFailed>;

// One turn of a speaker in a meeting's speaker segments (reply of `get_speaker_turns`).
struct TurnSpan {
  float start_s = 0;
  float end_s = 0;
  bool operator==(const TurnSpan&) const = default;
};

// Reply of `tvrn4b_engine_status`: the on-device engine's state, whether its model is installed,
// and its URL while one is published.
struct TvrnEngineStatus {
  TvrnEngineState state = TvrnEngineState::idle;
  bool model_present = false;
  std::optional<std::string> url;
  bool operator==(const TvrnEngineStatus&) const = default;
};

// Reply of `firmware_check`.
struct FirmwareCheckResult {
  std::string model;  // the firmware codename, "" for a model without one
  std::optional<std::string> current_version;
  std::optional<std::string> bundled_version;
  std::optional<std::uint64_t> image_size;
  bool update_available = false;
  std::vector<std::string> available_versions;
  bool newer_bundled_version = false;
  bool ota_enabled = false;
  bool operator==(const FirmwareCheckResult&) const = default;
};

}  // namespace types

template <>
struct json::Record<types::LiveNoteStartReply> {
  using R = types::LiveNoteStartReply;
  static constexpr std::string_view name = "LiveNoteStartReply";
  static constexpr auto fields = std::tuple{
      json::required("meetingId", &R::meeting_id),   json::required("elapsedMs", &R::elapsed_ms),
      json::required("state", &R::state),            json::optional("deviceId", &R::device_id),
      json::required("deviceName", &R::device_name), json::required("isTovrin", &R::is_tovrin),
  };
};
template <>
struct json::Record<types::LiveNoteStatusReply> {
  using R = types::LiveNoteStatusReply;
  static constexpr std::string_view name = "LiveNoteStatusReply";
  static constexpr auto fields = std::tuple{
      json::required("state", &R::state),            json::required("elapsedMs", &R::elapsed_ms),
      json::required("deviceName", &R::device_name), json::required("isTovrin", &R::is_tovrin),
      json::optional("deviceId", &R::device_id),
  };
};
template <>
struct json::Record<types::ConnectionSucceeded> {
  using R = types::ConnectionSucceeded;
  static constexpr std::string_view name = "ConnectionSucceeded";
  static constexpr auto fields = std::tuple{json::required("ok", &R::ok),
                                            json::required("detectedModel", &R::detected_model),
                                            json::required("latencyMs", &R::latency_ms)};
};
template <>
struct json::Record<types::ConnectionFailed> {
  using R = types::ConnectionFailed;
  static constexpr std::string_view name = "ConnectionFailed";
  static constexpr auto fields = std::tuple{json::required("ok", &R::ok), json::required("errorKind", &R::error_kind),
                                            json::required("message", &R::message)};
};
template <>
struct json::Record<types::TurnSpan> {
  using R = types::TurnSpan;
  static constexpr std::string_view name = "TurnSpan";
  static constexpr auto fields = std::tuple{json::required("start_s", &R::start_s), json::required("end_s", &R::end_s)};
};

template <>
struct json::Record<types::TvrnEngineStatus> {
  using R = types::TvrnEngineStatus;
  static constexpr std::string_view name = "TvrnEngineStatus";
  static constexpr auto fields = std::tuple{json::required("state", &R::state),
                                            json::required("model_present", &R::model_present),
                                            json::optional("url", &R::url)};
};

template <>
struct json::Record<types::FirmwareCheckResult> {
  using T = types::FirmwareCheckResult;
  static constexpr std::string_view name = "FirmwareCheckResult";
  static constexpr auto fields = std::tuple{
      json::required("model", &T::model),
      json::optional("current_version", &T::current_version),
      json::optional("bundled_version", &T::bundled_version),
      json::optional("image_size", &T::image_size),
      json::required("update_available", &T::update_available),
      json::required("available_versions", &T::available_versions),
      json::required("newer_bundled_version", &T::newer_bundled_version),
      json::required("ota_enabled", &T::ota_enabled),
  };
};
