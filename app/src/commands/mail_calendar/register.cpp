// The mail and calendar commands, one line each: name, mode, arguments in order, body and reply.
#include "commands/mail_calendar/register.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commands/base/rows.h"
#include "commands/mail_calendar/calendar.h"
#include "commands/mail_calendar/email.h"
#include "commands/mail_calendar/email_smtp.h"
#include "shell/blocking_jobs.h"
#include "shell/dispatch.h"
#include "storage/user_config.h"

namespace commands {

// Each row ties a command name to its body. Arguments reach the body by position, so their order
// in the row must match the parameters of the function given to with; the names are the JSON keys
// the front end sends.
void register_mail_calendar(shell::CommandTable& t) {
  using namespace rows;  // the names of the rows (commands/base/rows.h)
  using shell::blocking_jobs::on_blocking_pool;
  t.area("Mail and calendar");
  // The calendar functions are plain calls that may take long, so the calendar rows hand them to
  // the blocking pool instead of running them where async commands are served.
  t.add(async("calendar_check_permission").with([] { return on_blocking_pool(&commands::calendar::calendar_check_permission); })
            .about("Whether the app may read the calendars."));
  t.add(async("calendar_request_permission").with([] { return on_blocking_pool(&commands::calendar::calendar_request_permission); })
            .about("Asks for access to the calendars."));
  // The app argument is supplied by the dispatcher and not by the caller, which is why the example
  // has no such key. Without noteHtml no note file is attached.
  t.add(async("compose_email", app("app"), text("subject"), text("html"), text_list("attachmentPaths"), opt(text("noteHtml")))
            .with(&commands::email::compose_email)
            .about("Opens the desktop's mail composer with a note and its attachments.", R"({"subject":"Stand-up notes","html":"<p>Notes</p>","attachmentPaths":[]})"));
  t.add(sync("email_file_size", text("path")).with(&commands::email::email_file_size)
            .about("The size of a file to attach, in bytes.", R"({"path":"/home/ana/Tovrin/standup.pdf"})"));
  // Answers only whether a password exists; no command in this table returns the password itself.
  t.add(sync("email_smtp_password_exists").with(&commands::email_smtp::email_smtp_password_exists)
            .about("Whether an SMTP password is stored in the keychain."));
  t.add(sync("email_smtp_set_password", text("password")).with(&commands::email_smtp::email_smtp_set_password)
            .about("Stores the SMTP password in the keychain.", R"({"password":"an app password"})"));
  // Takes no arguments, so the settings under test are not part of the request.
  t.add(async("email_smtp_test").with(&commands::email_smtp::email_smtp_test)
            .about("Tests the SMTP settings: connects, secures the link and logs in."));
  t.add(async("list_calendars").with([] { return on_blocking_pool(&commands::calendar::list_calendars); })
            .about("The calendars that can be read."));
  // A caller may leave out calendarIds; the body then gets an empty optional, which differs from
  // an empty list.
  t.add(async("list_events", text("from"), text("to"), opt(text_list("calendarIds")))
            .with([](std::string from, std::string to, std::optional<std::vector<std::string>> ids) {
              // The job borrows the three parameters by reference, so it has to finish before this
              // lambda returns; keep that in mind when changing how the pool is called.
              return on_blocking_pool([&] { return commands::calendar::list_events(from, to, ids); });
            })
            .about("The calendar events between two times.", R"({"from":"2026-12-17T00:00:00Z","to":"2026-12-18T00:00:00Z"})"));
  t.add(async("open_calendar_privacy_settings").with([] { return on_blocking_pool(&commands::calendar::open_calendar_privacy_settings); })
            .about("Opens the system's calendar privacy settings."));
  // cc is not optional: a caller with no copies to send passes an empty list, as the example does.
  // Only noteHtml may be missing.
  t.add(async("send_email_html", text_list("to"), text_list("cc"), text("subject"), text("html"), opt(text("noteHtml")))
            .with(&commands::email_smtp::send_email_html)
            .about("Sends a note as HTML mail through the SMTP settings.", R"({"to":["ana@example.com"],"cc":[],"subject":"Stand-up notes","html":"<p>Notes</p>"})"));
  // The return type is spelled out because the two return statements have different types and
  // could not be deduced. Whatever a successful save yields is dropped; only its error text is
  // passed on.
  t.add(sync("set_calendar_enabled", boolean("enabled")).with([](bool enabled) -> std::expected<void, std::string> {
    if (auto saved = storage::user_config::update_calendar_enabled(enabled); !saved) return std::unexpected(saved.error());
    return {};
  })
            .about("Switches reading the calendars on or off.", R"({"enabled":true})"));
}

}  // namespace commands
