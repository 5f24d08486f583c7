/*
 * Hands a message to the user's mail client. compose_email filters the attachment paths, writes
 * the optional note to a file in a fresh folder, then queues the composer call on the main thread
 * and waits for its answer through a promise and future. Stale note folders are swept just before
 * a new one is made, because each folder has to stay behind for the client to read.
 * email_file_size stands apart and answers size queries under the same folder check.
 */
#include "commands/mail_calendar/email.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>

#include <fmt/format.h>

#include "commands/mail_calendar/email_smtp.h"
#include "commands/base/file_scope.h"
#include "fs/fs.h"
#include "storage/meetings.h"
#include "text/text.h"

namespace commands::email {

namespace fsys = std::filesystem;

namespace {

// Both the folder maker and the sweep use this prefix; if it changes, folders made under the
// former one are no longer swept.
constexpr std::string_view kPrefix = "quorvane-email-";

// status() follows links, so a link to a regular file passes; a missing path or an error gives
// false instead of an exception.
bool is_regular_following_links(const std::string& p) {
  std::error_code ec;
  return fsys::is_regular_file(fsys::status(p, ec));
}

}  // namespace

fsys::path note_folder_root() {
  // An empty or relative value is passed over, since a relative root would depend on the working
  // directory.
  if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && *run && fsys::path(run).is_absolute()) return run;
  return storage::meetings::app_cache_dir();
}

void remove_old_note_folders(const fsys::path& root) {
  std::error_code ec;
  const auto cutoff = fsys::file_time_type::clock::now() - std::chrono::hours(24);
  // A failed open or step sets ec and ends the sweep quietly; e2 takes the errors of single
  // entries, so one bad entry does not stop the rest.
  for (fsys::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code e2;
    const auto name = it->path().filename().string();
    // Only our own folders, never through a link.
    if (!name.starts_with(kPrefix) || it->is_symlink(e2) || !it->is_directory(e2)) continue;
    // last_write_time returns the smallest time on failure, which would look older than the
    // cutoff; the !e2 test keeps such a folder.
    if (it->last_write_time(e2) < cutoff && !e2) fsys::remove_all(it->path(), e2);
  }
}

std::expected<std::string, std::string> write_note_html_attachment(const fsys::path& temp_root, unsigned __int128 ms,
                                                                   const std::string& note_html) {
  std::error_code ec;
  // The error is left unread because mkdtemp fails in turn when the root is missing and reports
  // the reason.
  fsys::create_directories(temp_root, ec);
  // mkdtemp makes a new folder at 0700 that nobody else can have prepared or linked.
  std::string templ = (temp_root / fmt::format("{}{}-XXXXXX", kPrefix, static_cast<unsigned long long>(ms))).string();
  // mkdtemp fills in the six X in place, so on success templ holds the real folder name.
  if (::mkdtemp(templ.data()) == nullptr)
    return std::unexpected(fmt::format("failed to create temp dir {}: {}", templ, std::strerror(errno)));
  const fsys::path file = fsys::path(templ) / "note.html";
  if (auto w = fs::atomic_write(file, note_html); !w) return std::unexpected(fmt::format("failed to write {}: {}", file.string(), w.error()));
  return text::lossy_utf8(file.string());
}

std::expected<void, std::string> perform_compose_on_main_thread(platform::MailComposer& composer, const std::string& subject,
                                                                const std::string& html,
                                                                const std::vector<std::string>& attachments) {
  return composer.compose({subject, html, email_smtp::html_to_text(html), attachments});
}

std::expected<void, std::string> compose_email(const shell::AppHandle& app, const std::string& subject, const std::string& html,
                                               const std::vector<std::string>& attachment_paths,
                                               const std::optional<std::string>& note_html) {
  std::vector<std::string> attachments;
  for (const auto& p : attachment_paths) {
    if (!is_regular_following_links(p)) {
      std::fprintf(stderr, "compose_email: skipping missing attachment: %s\n", p.c_str());
      continue;
    }
    if (!file_scope::check(p)) {
      std::fprintf(stderr, "compose_email: skipping attachment outside the app's folders: %s\n", p.c_str());
      continue;
    }
    attachments.push_back(p);
  }
  if (note_html) {
    const fsys::path root = note_folder_root();
    remove_old_note_folders(root);
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    // A clock set before 1970 gives a negative count, which the cast to unsigned would turn into a
    // huge number, so it is clamped to 0.
    const auto ms = std::max<long long>(0, std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
    // A note that cannot be written is logged and left out; the message still goes to the
    // composer.
    auto note = write_note_html_attachment(root, static_cast<unsigned __int128>(ms), *note_html);
    if (note)
      attachments.push_back(*note);
    else
      std::fprintf(stderr, "compose_email: failed to write note.html attachment: %s\n", note.error().c_str());
  }

  std::shared_ptr<platform::MailComposer> composer = app.state<platform::MailComposer>();
  if (!composer) composer = platform::xdg_email_composer();
  auto done = std::make_shared<std::promise<std::expected<void, std::string>>>();
  auto answer = done->get_future();
  const bool queued = app.run_on_main_thread([done, composer, subject, html, attachments] {
    done->set_value(perform_compose_on_main_thread(*composer, subject, html, attachments));
  });
  if (!queued) return std::unexpected(std::string("failed to schedule compose_email on the main thread: the main thread has stopped"));
  try {
    return answer.get();
  } catch (const std::future_error&) {
    return std::unexpected(std::string("compose_email: main-thread task dropped before completing"));
  }
}

std::expected<std::uint64_t, std::string> email_file_size(const std::string& path) {
  // The folders first: a path outside them learns nothing, not even whether it exists.
  if (auto in = file_scope::check(path); !in) return std::unexpected(in.error());
  // stat follows links, so the type and size tested here are those of the target.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(fmt::format("failed to stat {}: {}", path, std::strerror(errno)));
  if (!S_ISREG(st.st_mode)) return std::unexpected(path + " is not a regular file");
  return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace commands::email
