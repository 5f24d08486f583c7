/*
 * Converts calendar events, calendar sources and the permission status between JSON text and their
 * types, each function being one call into the json library. A read gives either the complete
 * value or a json::Error, so a caller never has to deal with a partly read list.
 */
#include "commands/calendar.h"

namespace commands::calendar {

std::expected<std::vector<CalendarEvent>, json::Error> read_events(std::string_view output) {
  return json::from_text<std::vector<CalendarEvent>>(output);
}
std::expected<CalendarEvent, json::Error> read_event(std::string_view text) {
  return json::from_text<CalendarEvent>(text);
}
std::expected<std::vector<CalendarSource>, json::Error> read_calendars(std::string_view output) {
  return json::from_text<std::vector<CalendarSource>>(output);
}
std::expected<CalendarPermissionStatus, json::Error> read_permission_status(std::string_view output) {
  return json::from_text<CalendarPermissionStatus>(output);
}
std::string write_events(const std::vector<CalendarEvent>& events) { return json::to_text(events); }
std::string write_calendars(const std::vector<CalendarSource>& calendars) { return json::to_text(calendars); }
std::string write_permission_status(const CalendarPermissionStatus& status) { return json::to_text(status); }

}  // namespace commands::calendar
