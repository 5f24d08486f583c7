// Stand-in for the calendar sidecar `almanor`: the four subcommands the app passes, answered from
// a folder of iCalendar files (one calendar per .ics file), printed as one JSON document.
//
//   almanor list-calendars
//   almanor list-events --from <RFC 3339> --to <RFC 3339> [--calendar-ids a,b]
//   almanor check-permission | request-permission
//
// The folder is QUORVANE_CALENDAR_DIR, else $XDG_DATA_HOME/quorvane/calendars (~/.local/share/…);
// a missing folder holds no calendars. Permission is granted by request-permission once and
// remembered in the folder (".granted"). A calendar's id is its file name without ".ics", its
// title X-WR-CALNAME, its colour X-APPLE-CALENDAR-COLOR. Times without a zone are read as UTC.
//
// Faults on request, by environment:
//   ALMANOR_STANDIN_EXIT     write ALMANOR_STANDIN_STDERR to standard error and exit with this code
//   ALMANOR_STANDIN_SIGNAL   end by this signal
//   ALMANOR_STANDIN_STDOUT   print this file's bytes as they are instead of the answer
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "cli/args.h"

#include <fmt/format.h>

#include "json/value.h"
#include "json/writer.h"
#include "text/civil_time.h"

namespace {

namespace fsys = std::filesystem;

// Turns iCalendar text into JSON on standard output, reading the folder afresh on each run. main
// parses the arguments, lets a requested fault take the place of the answer, then hands over to
// one function per subcommand. Both listings go through read_calendars, which unfolds each file
// into content lines; parse_property splits those lines once for the calendar's own title and
// colour, and again in list_events for its events. Nothing is kept between runs except the
// permission marker in the calendar folder. An environment variable that is unset reads as an
// empty string, so unset and empty mean the same throughout.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// An empty variable falls through to the next choice. The path is worked out anew on each call, so
// the listings and the permission marker agree as long as the environment stays the same.
fsys::path calendar_dir() {
  if (auto d = env("QUORVANE_CALENDAR_DIR"); !d.empty()) return d;
  if (auto x = env("XDG_DATA_HOME"); !x.empty()) return fsys::path(x) / "quorvane" / "calendars";
  return fsys::path(env("HOME")) / ".local" / "share" / "quorvane" / "calendars";
}

// One content line taken apart. Property and parameter names are held in upper case, so param must
// be asked with an upper-case key; it gives the first match, and an empty string when there is
// none.
struct Property {
  std::string name;
  std::vector<std::pair<std::string, std::string>> params;
  std::string value;
  std::string param(std::string_view key) const {
    for (const auto& [k, v] : params)
      if (k == key) return v;
    return {};
  }
};

// Content lines with folded continuations joined.
std::vector<std::string> unfolded_lines(const std::string& bytes) {
  std::vector<std::string> lines;
  std::istringstream in(bytes);
  for (std::string line; std::getline(in, line);) {
    // getline splits at the line feed only, so the carriage return of a CRLF file is dropped here;
    // files with bare line feeds come out the same.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Just one leading blank marks the fold and is removed; further blanks are text. "Planning for
    // the" followed by "  launch" becomes "Planning for the launch". A blank-led first line has
    // nothing to join, so it stays a line of its own.
    if (!line.empty() && (line[0] == ' ' || line[0] == '\t') && !lines.empty())
      lines.back() += line.substr(1);
    else
      lines.push_back(line);
  }
  return lines;
}

// Changes ASCII letters only, whatever the locale, so the bytes of UTF-8 text pass through
// untouched.
std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

Property parse_property(const std::string& line) {
  Property p;
  // The value starts at the first colon outside a quoted parameter value.
  bool quoted = false;
  std::size_t colon = std::string::npos;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '"') quoted = !quoted;
    if (line[i] == ':' && !quoted) {
      colon = i;
      break;
    }
  }
  std::string head = line.substr(0, colon);
  p.value = colon == std::string::npos ? "" : line.substr(colon + 1);
  std::size_t semi = head.find(';');
  p.name = upper(head.substr(0, semi));
  while (semi != std::string::npos) {
    std::size_t next = head.find(';', semi + 1);
    std::string kv = head.substr(semi + 1, next == std::string::npos ? std::string::npos : next - semi - 1);
    std::size_t eq = kv.find('=');
    std::string v = eq == std::string::npos ? "" : kv.substr(eq + 1);
    // The size test keeps a lone quote, which is both front and back, from making size() - 2 wrap
    // around.
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    p.params.emplace_back(upper(kv.substr(0, eq)), v);
    semi = next;
  }
  return p;
}

// Backslash n or N becomes a line feed, and any other escaped character stands for itself, so
// "Work\, mostly" gives "Work, mostly". The escaped character is consumed with its backslash, so a
// doubled backslash before an n yields a backslash and an n. A backslash at the very end is kept.
std::string unescape_text(std::string_view v) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '\\' && i + 1 < v.size()) {
      char c = v[++i];
      out += (c == 'n' || c == 'N') ? '\n' : c;
    } else {
      out += v[i];
    }
  }
  return out;
}

// A date or date-time of iCalendar: seconds since the epoch (UTC) and whether it was a date.
struct Instant {
  std::int64_t seconds = 0;
  bool date_only = false;
};

std::optional<Instant> parse_ical_time(std::string_view v) {
  int y, mo, d, h = 0, mi = 0, s = 0;
  if (v.size() >= 8 && std::sscanf(std::string(v.substr(0, 8)).c_str(), "%4d%2d%2d", &y, &mo, &d) == 3) {
    Instant at;
    // Exactly eight characters make a date, which counts from midnight. A longer value needs a T
    // and six digits: 20250304T093000Z gives 9 * 3600 + 30 * 60 = 34200 seconds into its day. What
    // follows the fifteenth character is not looked at, so the same value without the Z gives the
    // same instant.
    at.date_only = v.size() == 8;
    if (!at.date_only && !(v.size() >= 15 && v[8] == 'T' &&
                           std::sscanf(std::string(v.substr(9, 6)).c_str(), "%2d%2d%2d", &h, &mi, &s) == 3))
      return std::nullopt;
    at.seconds = civil::days_from_civil<std::int64_t>(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 +
                 h * 3600 + mi * 60 + s;
    return at;
  }
  return std::nullopt;
}

// RFC 3339 "2025-03-04T09:30:00+01:00" (or Z, fractions ignored) as seconds since the epoch.
std::optional<std::int64_t> parse_rfc3339(std::string_view v) {
  const auto at = civil::parse_rfc3339(v);
  if (!at) return std::nullopt;
  return at->seconds;
}

// gmtime_r breaks the time down in UTC, which is what makes the fixed +00:00 suffix true. With a
// four-digit year the text takes 25 characters and its terminator, within the buffer.
std::string rfc3339(std::int64_t seconds) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S+00:00", &tm);
  return buf;
}

// Keeps the unfolded lines beside the title and colour, so list_events can walk the events with
// both already known, even where the file names them after its events.
struct Calendar {
  std::string id, title, color;
  std::vector<std::string> lines;
};

std::vector<Calendar> read_calendars() {
  std::vector<Calendar> out;
  std::error_code ec;
  std::vector<fsys::path> files;
  // The error code overload makes a folder that cannot be opened end the loop at once instead of
  // throwing, which gives an empty list.
  for (fsys::directory_iterator it(calendar_dir(), ec), end; !ec && it != end; it.increment(ec))
    if (it->path().extension() == ".ics" && it->is_regular_file(ec)) files.push_back(it->path());
  // Directory order is unspecified; sorting by path fixes the order of calendars, and with it that
  // of the events listed.
  std::sort(files.begin(), files.end());
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    // The file name stands in as the title, and a default as the colour, until a property below
    // replaces them. If a property is repeated, its last line wins.
    Calendar c{f.stem().string(), f.stem().string(), "#1badf8", unfolded_lines(bytes)};
    for (const auto& line : c.lines) {
      Property p = parse_property(line);
      if (p.name == "X-WR-CALNAME") c.title = unescape_text(p.value);
      if (p.name == "X-APPLE-CALENDAR-COLOR") c.color = p.value;
    }
    out.push_back(std::move(c));
  }
  return out;
}

void print(const json::Value& v) {
  std::string out = json::write(v);
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fputc('\n', stdout);
}

// Hands the code back so that a caller can report and return in one statement.
int fail(int code, const std::string& message) {
  std::fprintf(stderr, "almanor: %s\n", message.c_str());
  return code;
}

int list_calendars() {
  json::Array rows;
  for (const auto& c : read_calendars()) {
    json::Object o;
    o.emplace_back("id", json::Value(c.id));
    o.emplace_back("title", json::Value(c.title));
    o.emplace_back("color", json::Value(c.color));
    o.emplace_back("source_type", json::Value("local"));
    rows.push_back(json::Value(std::move(o)));
  }
  print(json::Value(std::move(rows)));
  return 0;
}

int list_events(const cli::Args& args) {
  std::optional<std::int64_t> from, to;
  // No value means no filter, which differs from an empty set, as that would match no calendar.
  std::optional<std::set<std::string>> ids;
  if (auto v = args.value("from")) from = parse_rfc3339(*v);
  if (auto v = args.value("to")) to = parse_rfc3339(*v);
  if (auto v = args.value("calendar-ids")) {
    ids.emplace();
    std::istringstream in(*v);
    for (std::string id; std::getline(in, id, ',');) ids->insert(id);
  }
  // The subcommand itself is the one operand allowed. A missing bound and an unreadable one both
  // leave the optional empty and get the same refusal, before anything is printed.
  if (args.operands.size() != 1 || !from || !to) return fail(2, "list-events needs --from and --to as RFC 3339 times");

  json::Array rows;
  for (const auto& c : read_calendars()) {
    if (ids && !ids->count(c.id)) continue;
    // Holds a value only between BEGIN:VEVENT and its END, so properties outside an event are
    // skipped.
    std::optional<json::Object> ev;
    std::optional<Instant> start, end;
    for (const auto& line : c.lines) {
      Property p = parse_property(line);
      if (p.name == "BEGIN" && upper(p.value) == "VEVENT") {
        ev.emplace();
        start.reset();
        end.reset();
        // Every key is laid down with its default first, because set only replaces keys that
        // exist. This fixes the output order and keeps a key whose property is absent, such as a
        // null location.
        ev->emplace_back("id", json::Value(""));
        ev->emplace_back("calendar_id", json::Value(c.id));
        ev->emplace_back("calendar_name", json::Value(c.title));
        ev->emplace_back("calendar_color", json::Value(c.color));
        ev->emplace_back("title", json::Value(""));
        ev->emplace_back("notes", json::Value(nullptr));
        ev->emplace_back("location", json::Value(nullptr));
        ev->emplace_back("attendees", json::Value(json::Array{}));
        continue;
      }
      if (!ev) continue;
      auto set = [&](std::string_view key, json::Value v) {
        for (auto& [k, old] : *ev)
          if (k == key) old = std::move(v);
      };
      if (p.name == "UID") set("id", json::Value(p.value));
      if (p.name == "SUMMARY") set("title", json::Value(unescape_text(p.value)));
      if (p.name == "DESCRIPTION") set("notes", json::Value(unescape_text(p.value)));
      if (p.name == "LOCATION") set("location", json::Value(unescape_text(p.value)));
      if (p.name == "DTSTART") start = parse_ical_time(p.value);
      if (p.name == "DTEND") end = parse_ical_time(p.value);
      if (p.name == "ATTENDEE") {
        std::string mail = p.value;
        // The prefix is matched in either case, and a match proves there are at least seven
        // characters, so the second substr stays in range.
        if (upper(mail.substr(0, 7)) == "MAILTO:") mail = mail.substr(7);
        json::Object a;
        a.emplace_back("name", json::Value(p.param("CN")));
        a.emplace_back("email", json::Value(mail));
        for (auto& [k, v] : *ev)
          if (k == "attendees") v.as_array().push_back(json::Value(std::move(a)));
      }
      if (p.name == "END" && upper(p.value) == "VEVENT") {
        // An all-day event without an end lasts its day, so it meets a range that starts later that day.
        const std::int64_t e = !start ? 0 : end ? end->seconds : start->seconds + (start->date_only ? 86400 : 0);
        // The range's end is exclusive and its start inclusive. An event from 09:30 to 10:00 meets
        // a range starting at 10:00:00 but not one starting at 10:00:01, and an event starting at
        // 08:00 is outside a range ending at 08:00. An event without a readable start is dropped.
        if (start && start->seconds < *to && e >= *from) {
          json::Object row;
          for (auto& [k, v] : *ev) {
            // The times are known only once the event is complete, so they are slotted in here,
            // ahead of the attendees.
            if (k == "attendees") {
              row.emplace_back("start", json::Value(rfc3339(start->seconds)));
              row.emplace_back("end", json::Value(rfc3339(e)));
              row.emplace_back("all_day", json::Value(start->date_only));
            }
            row.emplace_back(k, std::move(v));
          }
          rows.push_back(json::Value(std::move(row)));
        }
        // The values were moved into the row, so the event must not be used again; this also
        // closes it to the lines that follow.
        ev.reset();
      }
    }
  }
  print(json::Value(std::move(rows)));
  return 0;
}

int permission(bool request) {
  const fsys::path marker = calendar_dir() / ".granted";
  std::error_code ec;
  // Only a request writes; a check leaves even a missing folder uncreated. The folder is made
  // first because opening the marker for writing would not create it.
  if (request && !fsys::exists(marker, ec)) {
    fsys::create_directories(calendar_dir(), ec);
    std::ofstream(marker) << "granted\n";
  }
  json::Object o;
  // The status is read back from the disk, so a marker that could not be written reports
  // notDetermined.
  o.emplace_back("status", json::Value(fsys::exists(marker, ec) ? "authorized" : "notDetermined"));
  print(json::Value(std::move(o)));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const cli::Spec spec{"almanor",
                       "usage: almanor list-calendars\n"
                       "       almanor list-events --from <RFC 3339> --to <RFC 3339> [--calendar-ids a,b]\n"
                       "       almanor check-permission | request-permission\n",
                       {{"from", 0, true}, {"to", 0, true}, {"calendar-ids", 0, true}}};
  // Arguments are parsed before the faults, so a malformed option is refused even when a fault is
  // set. A missing subcommand is noticed only after them.
  auto args = cli::parse(spec, argc, argv);
  if (!args) return args.error();
  // When several faults are set, the exit comes first, then the signal, then the file. The error
  // text is written as given, with no prefix or line feed added.
  if (auto code = env("ALMANOR_STANDIN_EXIT"); !code.empty()) {
    std::fputs(env("ALMANOR_STANDIN_STDERR").c_str(), stderr);
    return std::atoi(code.c_str());
  }
  if (auto sig = env("ALMANOR_STANDIN_SIGNAL"); !sig.empty()) {
    // An ignored signal stays ignored across exec, so the default action is restored before
    // raising it.
    std::signal(std::atoi(sig.c_str()), SIG_DFL);
    std::raise(std::atoi(sig.c_str()));
  }
  if (auto file = env("ALMANOR_STANDIN_STDOUT"); !file.empty()) {
    std::ifstream in(file, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    std::fwrite(bytes.data(), 1, bytes.size(), stdout);
    return 0;
  }
  if (args->operands.empty()) return cli::usage_error(spec, "a subcommand is needed");
  const std::string cmd = args->operands[0];
  // list-events checks its own operands and options. The test precedes the lookup of names, so an
  // unknown subcommand with an extra operand is told that it takes no arguments.
  if (cmd != "list-events" && (!args->options.empty() || args->operands.size() > 1))
    return cli::usage_error(spec, cmd + " takes no arguments");
  if (cmd == "list-calendars") return list_calendars();
  if (cmd == "list-events") return list_events(*args);
  if (cmd == "check-permission") return permission(false);
  if (cmd == "request-permission") return permission(true);
  return fail(2, "unknown subcommand: " + cmd);
}
