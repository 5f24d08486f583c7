// What the calendar sidecar prints: lists of events and calendars, and the permission state.
// Read afresh on every call and handed to the front end in compact form.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.h"

namespace commands::calendar {

struct CalendarAttendee {
  std::string name;
  std::string email;
  friend bool operator==(const CalendarAttendee&, const CalendarAttendee&) = default;
};

struct CalendarEvent {
  std::string id;
  std::string calendar_id;
  std::string calendar_name;
  std::string calendar_color;
  std::string title;
  std::optional<std::string> notes;
  std::optional<std::string> location;
  std::string start;  // RFC 3339 with offset, as printed; not checked here
  std::string end;
  bool all_day = false;
  std::vector<CalendarAttendee> attendees;
  friend bool operator==(const CalendarEvent&, const CalendarEvent&) = default;
};

struct CalendarSource {
  std::string id;
  std::string title;
  std::string color;
  std::string source_type;
  friend bool operator==(const CalendarSource&, const CalendarSource&) = default;
};

struct CalendarPermissionStatus {
  std::string status;
  friend bool operator==(const CalendarPermissionStatus&, const CalendarPermissionStatus&) = default;
};

// The sidecar's whole output; only white space may surround the one JSON value.
std::expected<std::vector<CalendarEvent>, json::Error> read_events(std::string_view output);
// One event object of that list, on its own.
std::expected<CalendarEvent, json::Error> read_event(std::string_view text);
std::expected<std::vector<CalendarSource>, json::Error> read_calendars(std::string_view output);
std::expected<CalendarPermissionStatus, json::Error> read_permission_status(std::string_view output);

std::string write_events(const std::vector<CalendarEvent>& events);
std::string write_calendars(const std::vector<CalendarSource>& calendars);
std::string write_permission_status(const CalendarPermissionStatus& status);

// ---- the calendar sidecar ----

// The sidecar's standard output for `args`: the file named by QUORVANE_CALENDAR_MOCK when it reads
// as UTF-8, else a run of the sidecar (QUORVANE_CALENDAR_CLI, beside our executable, the build
// tree, /usr/local/bin). A non-zero exit or output that is not UTF-8 is an error text.
std::expected<std::string, std::string> run_almanor(const std::vector<std::string>& args);
// The program `run_almanor` starts.
std::string almanor_path();

std::expected<std::vector<CalendarEvent>, std::string> list_events(
    const std::string& from, const std::string& to, const std::optional<std::vector<std::string>>& calendar_ids);
std::expected<std::vector<CalendarSource>, std::string> list_calendars();
std::expected<CalendarPermissionStatus, std::string> calendar_check_permission();
std::expected<CalendarPermissionStatus, std::string> calendar_request_permission();
// Opens the calendar page of the system's privacy settings through the desktop opener.
std::expected<void, std::string> open_calendar_privacy_settings();

}  // namespace commands::calendar

template <>
struct json::Record<commands::calendar::CalendarAttendee> {
  using T = commands::calendar::CalendarAttendee;
  static constexpr std::string_view name = "CalendarAttendee";
  static constexpr auto fields = std::tuple{json::required("name", &T::name), json::required("email", &T::email)};
};
template <>
struct json::Record<commands::calendar::CalendarEvent> {
  using T = commands::calendar::CalendarEvent;
  static constexpr std::string_view name = "CalendarEvent";
  static constexpr auto fields = std::tuple{
      json::required("id", &T::id),
      json::required("calendar_id", &T::calendar_id),
      json::required("calendar_name", &T::calendar_name),
      json::required("calendar_color", &T::calendar_color),
      json::required("title", &T::title),
      json::optional("notes", &T::notes),
      json::optional("location", &T::location),
      json::required("start", &T::start),
      json::required("end", &T::end),
      json::required("all_day", &T::all_day),
      json::required("attendees", &T::attendees),
  };
};
template <>
struct json::Record<commands::calendar::CalendarSource> {
  using T = commands::calendar::CalendarSource;
  static constexpr std::string_view name = "CalendarSource";
  static constexpr auto fields = std::tuple{
      json::required("id", &T::id),
      json::required("title", &T::title),
      json::required("color", &T::color),
      json::required("source_type", &T::source_type),
  };
};
template <>
struct json::Record<commands::calendar::CalendarPermissionStatus> {
  using T = commands::calendar::CalendarPermissionStatus;
  static constexpr std::string_view name = "CalendarPermissionStatus";
  static constexpr auto fields = std::tuple{json::required("status", &T::status)};
};
