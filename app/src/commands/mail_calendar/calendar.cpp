/*
 * Runs the almanor program once per command and turns what it prints into calendar records. A
 * command builds its arguments, takes the text from run_almanor and hands it to parsed with the
 * matching reader, so a failure at either step reaches the caller as plain error text. No result
 * is kept between calls. Opening the privacy settings takes a path of its own: it starts the
 * desktop opener and only puts into words how that ended.
 */
#include "commands/mail_calendar/calendar.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "commands/base/system.h"
#include "fs/fs.h"
#include "log/log.h"
#include "proc/proc.h"
#include "text/text.h"

namespace commands::calendar {

// The readers differ only in their record type; which keys are required is set by the json::Record
// specialisations in the header.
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
// An unset notes or location is written as null, not left out, so an event has the same eleven
// keys whatever the sidecar sent.
std::string write_events(const std::vector<CalendarEvent>& events) { return json::to_text(events); }
std::string write_calendars(const std::vector<CalendarSource>& calendars) { return json::to_text(calendars); }
std::string write_permission_status(const CalendarPermissionStatus& status) { return json::to_text(status); }

// ---- the calendar sidecar ----

namespace {

constexpr std::string_view kCalendarTarget = "quorvane::calendar";
// The sidecar answers from local calendars in well under a second; a hung one is killed after
// this, and the commands wait for it on the blocking pool, never on the main thread.
constexpr auto kAlmanorLimit = std::chrono::seconds(30);

// A child ended by a signal or by the time limit has no exit code worth showing, so both give
// "None"; a plain exit with code 3 gives "Some(3)".
std::string exit_text(const proc::Result& r) {
  if (r.signal != 0 || r.timed_out) return "None";
  return fmt::format("Some({})", r.exit_code);
}

// Callers name T themselves, since it can't be deduced from the reader. The error text carries the
// whole raw output after the reader's message.
template <class T, class Read>
std::expected<T, std::string> parsed(std::string_view command, const std::string& out, Read read) {
  auto r = read(out);
  if (!r) return std::unexpected(fmt::format("{} parse error: {}\nraw: {}", command, r.error().text(), out));
  // The reader's result has another error type than this function's, so the value is moved out and
  // wrapped anew.
  return std::move(*r);
}

}  // namespace

// The fallback path is not checked here; if nothing is there, run_almanor reports a failed spawn
// that names it.
std::string almanor_path() {
  if (auto p = proc::find_program("almanor", "QUORVANE_CALENDAR_CLI")) return p->string();
  return "/usr/local/bin/almanor";
}

std::expected<std::string, std::string> run_almanor(const std::vector<std::string>& args) {
  // The arguments play no part in a mock's answer, so one file serves all commands and must fit
  // the reader of the one called: {"status":"denied"} suits the permission commands but gives
  // list_events a parse error.
  if (const char* mock = std::getenv("QUORVANE_CALENDAR_MOCK")) {
    // A mock that cannot be read is not an error: the real sidecar answers instead.
    if (auto bytes = fs::read_file(mock); bytes && text::valid_utf8(*bytes)) return std::move(*bytes);
  }
  const std::string bin = almanor_path();
  std::string joined;
  // Joined for the log only; the run below gets the separate arguments.
  for (const auto& a : args) joined += (joined.empty() ? "" : " ") + a;
  logging::info(kCalendarTarget, "invoking almanor", {{"bin", bin}, {"args", joined}});
  auto run = proc::run(bin, args, proc::Options{.timeout = kAlmanorLimit, .ends_with_call = true});
  if (!run) return std::unexpected(fmt::format("almanor spawn failed (binary: {}): {}", bin, run.error().reason));
  // Error output may hold any bytes, so it is made valid text before it goes into the log and the
  // error: "  no access \n" becomes "no access".
  const std::string err = text::trim(text::lossy_utf8(run->err));
  // Logged before the checks below so that failed runs leave a trace too; of the output only its
  // length is logged.
  logging::info(kCalendarTarget, "almanor returned",
                {{"exit", exit_text(*run)}, {"stdout_len", run->out.size()}, {"stderr", err}});
  // The exit is judged before the encoding, so a failed run reports its own error output even if
  // its standard output is broken as well.
  if (!run->ok()) return std::unexpected(fmt::format("almanor exited {}: {}", exit_text(*run), err));
  // npos means no bad byte was found; for the bytes "[\xff]" the index is 1.
  if (std::size_t bad = text::first_invalid_utf8(run->out); bad != std::string::npos)
    return std::unexpected(fmt::format("almanor stdout not UTF-8: invalid utf-8 sequence from index {}", bad));
  return std::move(run->out);
}

std::expected<std::vector<CalendarEvent>, std::string> list_events(
    const std::string& from, const std::string& to, const std::optional<std::vector<std::string>>& calendar_ids) {
  std::vector<std::string> args{"list-events", "--from", from, "--to", to};
  // A missing list and an empty one both leave the flag out, which means no filter; "work" and
  // "home" go over as the single argument "work,home".
  if (calendar_ids && !calendar_ids->empty()) {
    std::string ids;
    for (const auto& id : *calendar_ids) ids += (ids.empty() ? "" : ",") + id;
    args.push_back("--calendar-ids");
    args.push_back(std::move(ids));
  }
  auto out = run_almanor(args);
  if (!out) return std::unexpected(out.error());
  return parsed<std::vector<CalendarEvent>>("list_events", *out, read_events);
}

std::expected<std::vector<CalendarSource>, std::string> list_calendars() {
  auto out = run_almanor({"list-calendars"});
  if (!out) return std::unexpected(out.error());
  return parsed<std::vector<CalendarSource>>("list_calendars", *out, read_calendars);
}

std::expected<CalendarPermissionStatus, std::string> calendar_check_permission() {
  auto out = run_almanor({"check-permission"});
  if (!out) return std::unexpected(out.error());
  return parsed<CalendarPermissionStatus>("calendar_check_permission", *out, read_permission_status);
}

std::expected<CalendarPermissionStatus, std::string> calendar_request_permission() {
  auto out = run_almanor({"request-permission"});
  if (!out) return std::unexpected(out.error());
  return parsed<CalendarPermissionStatus>("calendar_request_permission", *out, read_permission_status);
}

std::expected<void, std::string> open_calendar_privacy_settings() {
  auto run = proc::run(commands::system::opener_program(),
                       {"x-apple.systempreferences:com.apple.preference.security?Privacy_Calendars"},
                       proc::Options{.timeout = commands::system::kOpenerLimit});
  if (!run) return std::unexpected("failed to open System Settings: " + run.error().reason);
  if (run->ok()) return {};
  // Tested before the time limit, so a timed-out run that carries a signal number is reported
  // here.
  if (run->signal != 0) {
    // Gives the name without its SIG prefix, or null for a number it doesn't know; signal 9 reads
    // "signal: 9 (SIGKILL)".
    const char* name = sigabbrev_np(run->signal);
    return std::unexpected(fmt::format("`open` exited with status signal: {} (SIG{}){}", run->signal,
                                       name ? name : "UNKNOWN", run->core_dumped ? " (core dumped)" : ""));
  }
  // For a timed-out run without a signal number; the wording matches what the branch above gives
  // for signal 9.
  if (run->timed_out) return std::unexpected(std::string("`open` exited with status signal: 9 (SIGKILL)"));
  return std::unexpected(fmt::format("`open` exited with status exit status: {}", run->exit_code));
}

}  // namespace commands::calendar
