/*
 * Runs one meeting's summary again in a child process, lets the user cancel that run, and sends a
 * meeting back through the whole pipeline from its audio. A regeneration moves the old summary and
 * to-dos to backups, marks the note as summarizing, starts the child and leaves a detached watcher
 * thread to judge how it ends. The in-flight table settles the race between that watcher and a
 * cancel: whichever removes the meeting's entry first decides what happens to the note. A cancel
 * kills the child, waits for its reaping and only then renames the backups into place. Errors
 * travel as raw text through the _raw functions and are sanitised in the thin command bodies.
 */
#include "commands/library/reprocess.h"
#include "commands/library/reprocess_internal.h"

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "commands/base/error_sanitize.h"
#include "commands/library/meetings.h"
#include "commands/library/sidecar_run.h"
#include "commands/library/viewed.h"
#include "fs/fs.h"
#include "log/log.h"
#include "runtime/thread_set.h"
#include "pipeline/pipeline_queue.h"
#include "proc/proc.h"
#include "storage/meetings.h"
#include "pipeline/sidecars.h"
#include "storage/user_config.h"
#include "text/text.h"
#include "text/lines.h"
#include "tvrn_llm/tvrn_llm.h"

namespace commands::reprocess {

namespace fsys = std::filesystem;

namespace {

constexpr std::string_view kReprocessTarget = "quorvane::commands::reprocess";
// Appended to the whole file name, so summary.md is stashed as summary.md.cancel-bak in the same
// folder, where a plain rename moves it there and back.
constexpr std::string_view kBackupSuffix = ".cancel-bak";
// Tried as audio.mp3, audio.wav and so on. The search stops at the first hit, since it matters
// only that some audio exists, not which file it is.
constexpr std::array<std::string_view, 7> kAudioExtensions{"mp3", "wav", "m4a", "opus", "flac", "aac", "ogg"};
// What a reprocess moves aside and then deletes. Anything else in the meeting folder, such as the
// audio or segments.rttm, is left alone by that step.
constexpr std::array<std::string_view, 4> kDerivedFiles{"transcript.md", "summary.md", "index.md", "todos.md"};

// One summary child between its start and its reaping. The watcher alone reaps; a cancel
// signals the child's group only while it is not reaped (so the pid cannot belong to anyone else)
// and waits for the reaping before it puts the note back.
struct SummaryRun {
  // Guards reaped, and is held across both the kill and the reaping, so a signal goes out either
  // before the pid is given up or not at all.
  std::mutex mu;
  std::condition_variable cv;
  // Set once before the watcher thread starts and not changed afterwards. As the child leads its
  // own session, this is also its process group id.
  pid_t pid = -1;
  bool reaped = false;
};

// The table and the watcher thread each hold the run through a shared pointer, so a cancel that
// has taken the entry can still lock it after the watcher is gone.
struct InFlightEntry {
  InFlightSummary summary;
  std::shared_ptr<SummaryRun> run;
};

// Guards the table below. None of the mutexes here is taken while another is held; keep it so, and
// no lock order is needed.
std::mutex g_in_flight_mu;
// Keyed by meeting id. An entry means the run can still be cancelled; runs started without a prior
// status are not entered. The transparent comparator allows lookup by string_view without building
// a string.
std::map<std::string, InFlightEntry, std::less<>> g_in_flight;

std::mutex g_watchers_mu;
std::condition_variable g_watchers_cv;
// Detached threads cannot be joined, so this count of watchers still at work stands in for a join.
int g_watchers = 0;

// Finds, moves out and erases under one lock, so of two callers racing for the same id exactly one
// gets the entry and the other gets nullopt. The cancel and the watcher rely on this to agree on
// who owns the ending.
std::optional<InFlightEntry> take_entry(std::string_view id) {
  std::lock_guard lock(g_in_flight_mu);
  auto it = g_in_flight.find(id);
  if (it == g_in_flight.end()) return std::nullopt;
  InFlightEntry e = std::move(it->second);
  g_in_flight.erase(it);
  return e;
}

// Looks at the name itself, so a dangling symlink counts as present. That suits the stash and
// restore steps, because rename also acts on the link and not on its target.
bool reprocess_exists_no_follow(const fsys::path& p) {
  std::error_code ec;
  return fsys::exists(fsys::symlink_status(p, ec));
}

// Follows links, so a link whose target is gone counts as absent. A lookup that fails for another
// reason also gives false, since the unknown status it yields is not an existing one.
bool exists_following(const fsys::path& p) {
  std::error_code ec;
  return fsys::exists(fsys::status(p, ec));
}

fsys::path backup_of(const fsys::path& folder, std::string_view file) {
  return folder / (std::string(file) + std::string(kBackupSuffix));
}

using text::lines_of;

// An indented `status:` belongs to a nested key and must not be rewritten, hence the first-column
// test. The value is not looked at, so a bare `status:` of exactly 7 characters matches too.
bool is_status_line(std::string_view line) {
  return line.size() >= 7 && line.front() != ' ' && line.front() != '\t' && line.starts_with("status:");
}

std::expected<std::string, std::string> read_meta_text(const fsys::path& meta) {
  auto text = fs::read_file(meta);
  if (!text) return std::unexpected(fmt::format("read meta.md {}: {}", meta.string(), text.error()));
  return text;
}

// The watcher of one summary run: waits for the child's end without reaping it, then reaps it
// under the run's lock and judges the end.
void watch(std::string meeting_id, proc::Child child, std::shared_ptr<SummaryRun> run, bool has_prior) {
  siginfo_t info{};
  int rc;
  do {
    // WNOWAIT leaves the ended child as a zombie, which keeps its pid reserved until the wait
    // below. Blocking here, without the lock, lets a cancel take the lock and kill the child while
    // it runs. EINTR is not an end, so the call is repeated.
    rc = ::waitid(P_PID, static_cast<id_t>(child.pid()), &info, WEXITED | WNOWAIT);
  } while (rc < 0 && errno == EINTR);
  // errno is turned into text at once, before the calls that follow can overwrite it.
  const std::string wait_error = rc < 0 ? std::error_code(errno, std::generic_category()).message() : std::string();
  int code;
  {
    std::lock_guard lock(run->mu);
    // After a successful waitid the child has already ended, so this reaps without a long wait and
    // the lock is held briefly. Setting reaped under the same lock stops a later cancel from
    // signalling a pid the system may have reused.
    code = child.wait();
    run->reaped = true;
  }
  run->cv.notify_all();

  const fsys::path folder = storage::meetings::meeting_root() / meeting_id;
  // With a prior status, a missing entry means a cancel took it and is restoring the note, so
  // nothing in the folder may be touched from here. Without one there was no entry to lose, and
  // the short circuit skips the test.
  if (has_prior && !take_in_flight_summary(meeting_id)) {
    logging::info(kReprocessTarget, "summary subprocess ended after user cancel — leaving restored state alone", {{"meeting_id", meeting_id}});
    return;
  }
  // The entry is now out of the table, so no cancel can ask for these backups any more. Removing
  // them earlier could take away files that a cancel was about to restore.
  remove_cancel_backups(folder);
  if (!wait_error.empty()) {
    logging::warn(kReprocessTarget, "summary subprocess wait() failed — marking meeting failed", {{"meeting_id", meeting_id}, {"error", wait_error}});
    settle_unfinalized_summary(meeting_id);
    return;
  }
  if (code != 0) {
    // 128 + n is an end by signal n: no exit code then.
    const std::string shown = code > 128 ? std::string() : std::to_string(code);
    logging::warn(kReprocessTarget, "summary subprocess exited non-zero — marking meeting failed", {{"meeting_id", meeting_id}, {"code", shown}});
    settle_unfinalized_summary(meeting_id);
    return;
  }
  logging::info(kReprocessTarget, "summary subprocess exited 0", {{"meeting_id", meeting_id}});
  // An exit code of 0 is not enough: the child writes its final status into meta.md itself, so
  // that status is read back before the run counts as a success.
  const auto status = commands::meetings::get_meeting_status(meeting_id);
  if (status == types::MeetingStatus::complete || status == types::MeetingStatus::processed) {
    logging::info(kReprocessTarget, "regenerate_summary: firing memory encode trigger after successful summary regeneration",
                  {{"meeting_id", meeting_id}});
    pipeline_queue::fire_encode_trigger(meeting_id);
    return;
  }
  logging::warn(kReprocessTarget,
                "regenerate_summary: subprocess exited 0 but meta.md status is not complete/processed — settling the note "
                "instead of leaving it stuck",
                {{"meeting_id", meeting_id}, {"status", status ? std::string(json::enum_name(*status)) : std::string()}});
  // Reached on exit 0 with an unexpected status. If meta.md still says `summarizing` and a
  // finished summary is on disk, the note becomes complete and the encode trigger fires now, as
  // the normal branch above was not taken.
  switch (settle_unfinalized_summary(meeting_id)) {
    case SettleOutcome::ReconciledComplete:
      logging::info(kReprocessTarget,
                    "regenerate_summary: real summary on disk — reconciled to complete; firing the encode trigger that the "
                    "stuck status had skipped",
                    {{"meeting_id", meeting_id}});
      pipeline_queue::fire_encode_trigger(meeting_id);
      break;
    case SettleOutcome::MarkedFailed:
      logging::warn(kReprocessTarget,
                    "regenerate_summary: no usable summary on disk — marked failed so the user gets a Retry instead of an "
                    "endless spinner",
                    {{"meeting_id", meeting_id}});
      break;
    // Either the status was not one of the unfinished ones, for instance a `failed` the child
    // wrote itself, or meta.md could not be read or written.
    case SettleOutcome::Unchanged:
      break;
  }
}

}  // namespace

// Copies the text line by line through three states: before the opening fence, inside the front
// matter, and after it. With `---`, `title: a`, `---` and no status, the line is added just ahead
// of the closing fence. Text without a fence, or with an unclosed front matter that has no status
// line, keeps its lines and still counts as success.
std::expected<void, std::string> reset_meta_status(const fsys::path& meta_path, std::string_view status) {
  auto text = read_meta_text(meta_path);
  if (!text) return std::unexpected(text.error());
  enum class At { before, inside, after } at = At::before;
  bool written = false;
  std::string out;
  // Leaves room for one added line and a final newline; `status: pending_pipeline` with its line
  // end takes 25 bytes.
  out.reserve(text->size() + 32);
  const std::string status_line = fmt::format("status: {}", status);
  for (std::string_view line : lines_of(*text)) {
    const bool fence = text::trim(line) == "---";
    if (at == At::before) {
      if (fence) at = At::inside;
      out.append(line);
    } else if (at == At::inside) {
      if (fence) {
        if (!written) out += status_line + "\n";
        out.append(line);
        at = At::after;
      } else if (is_status_line(line)) {
        out += status_line;
        written = true;
      } else {
        out.append(line);
      }
    } else {
      out.append(line);
    }
    // Each line gets its end back here, including a last line that had none, so the rewritten file
    // finishes with a newline.
    out += '\n';
  }
  if (auto w = storage::meetings::atomic_write(meta_path, out); !w)
    return std::unexpected(fmt::format("atomic_write meta.md {}: {}", meta_path.string(), w.error()));
  return {};
}

// Keeps the value as written, quotes included: `status: "processed"` gives `"processed"` with its
// quotes, so writing it back after a cancel restores the same text. Lines are trimmed before the
// test, so an indented status line counts here, unlike in reset_meta_status.
std::string prior_status_of(std::string_view meta_text) {
  // Only the front matter counts: a `status:` line of the body is the user's text.
  bool inside = false;
  for (std::string_view line : lines_of(meta_text)) {
    const std::string trimmed = text::trim(line);
    if (trimmed == "---") {
      if (inside) break;
      inside = true;
      continue;
    }
    if (!inside) {
      // Blank lines may precede the opening fence. Any other text there means there is no front
      // matter, and the default applies.
      if (trimmed.empty()) continue;
      break;
    }
    if (trimmed.size() >= 7 && trimmed.starts_with("status:")) {
      std::string value = text::trim(std::string_view(trimmed).substr(7));
      return value.empty() ? std::string("complete") : value;
    }
  }
  return "complete";
}

// Succeeds with nothing moved when the live file does not exist; a later restore then finds no
// backup and does nothing.
std::expected<void, std::string> stash_for_cancel(const fsys::path& folder, std::string_view file) {
  const fsys::path live = folder / std::string(file);
  const fsys::path backup = backup_of(folder, file);
  std::error_code ec;
  if (reprocess_exists_no_follow(backup)) {
    // Left by a run that never ended in this process (a crash or a quit): it is the note from
    // before that run.
    if (!reprocess_exists_no_follow(live)) {
      // After this rename the live file exists again, so the code below stashes it once more under
      // the plain backup name, and a cancel of the new run can find it.
      fsys::rename(backup, live, ec);
      if (ec) return std::unexpected(fmt::format("restore {}: {}", backup.string(), ec.message()));
      logging::warn(kReprocessTarget, "stash_for_cancel: restored a backup left by an earlier run", {{"file", live.string()}});
    } else {
      const fsys::path kept = folder / fmt::format("{}{}.{}", file, kBackupSuffix,
                                                   std::chrono::duration_cast<std::chrono::seconds>(
                                                       std::chrono::system_clock::now().time_since_epoch()).count());
      fsys::rename(backup, kept, ec);
      if (ec) return std::unexpected(fmt::format("keep {}: {}", backup.string(), ec.message()));
      logging::warn(kReprocessTarget, "stash_for_cancel: kept a backup left by an earlier run", {{"file", kept.string()}});
    }
  }
  if (!reprocess_exists_no_follow(live)) return {};
  fsys::rename(live, backup, ec);
  if (ec) {
    logging::warn(kReprocessTarget, "stash_for_cancel: rename failed, refusing the run", {{"file", live.string()}, {"error", ec.message()}});
    return std::unexpected(fmt::format("stash {}: {}", live.string(), ec.message()));
  }
  return {};
}

// The rename replaces whatever the stopped child had already written under the live name. Callers
// must be sure that no child is still writing to the folder.
void restore_from_cancel_backup(const fsys::path& folder, std::string_view file) {
  const fsys::path backup = backup_of(folder, file);
  if (!reprocess_exists_no_follow(backup)) return;
  std::error_code ec;
  fsys::rename(backup, folder / std::string(file), ec);
}

// Removes just the two plain backup names; backups kept under a stamped name stay. A name that
// does not exist is not an error for remove.
void remove_cancel_backups(const fsys::path& folder) {
  std::error_code ec;
  for (std::string_view f : {"summary.md", "todos.md"}) fsys::remove(backup_of(folder, f), ec);
}

std::optional<InFlightSummary> take_in_flight_summary(std::string_view meeting_id) {
  auto e = take_entry(meeting_id);
  if (!e) return std::nullopt;
  return e->summary;
}

bool summary_in_flight(std::string_view meeting_id) {
  std::lock_guard lock(g_in_flight_mu);
  return g_in_flight.contains(meeting_id);
}

// Acts only on a note whose status still says that work is under way, so a final status written by
// the child is left as it is. Whether the note then becomes complete or failed depends on the
// summary found on disk, not on the exit code.
SettleOutcome settle_unfinalized_summary(std::string_view meeting_id) {
  const fsys::path folder = storage::meetings::meeting_root() / std::string(meeting_id);
  auto text = fs::read_file(folder / "meta.md");
  if (!text) return SettleOutcome::Unchanged;
  bool unfinalized = false;
  for (std::string_view line : lines_of(*text)) {
    const std::string t = text::trim(line);
    if (t == "status: pending_summary" || t == "status: summarizing" || t == "status: burstcell") {
      unfinalized = true;
      break;
    }
  }
  if (!unfinalized) return SettleOutcome::Unchanged;
  const bool complete = storage::meetings::summary_is_complete(folder);
  const std::string_view target = complete ? "complete" : "failed";
  if (auto r = reset_meta_status(folder / "meta.md", target); !r) {
    logging::warn(kReprocessTarget, "settle_unfinalized_summary: reset_meta_status failed",
                  {{"meeting_id", meeting_id}, {"target", target}, {"error", r.error()}});
    return SettleOutcome::Unchanged;
  }
  return complete ? SettleOutcome::ReconciledComplete : SettleOutcome::MarkedFailed;
}

// Returns as soon as the child and its watcher are running; the result of the summary shows up
// later in meta.md. The caller must have stashed the files and set the status beforehand, and must
// undo both when this fails.
std::expected<void, std::string> run_summary_sidecar(const std::string& meeting_id, std::optional<std::string> prior_status) {
  if (auto ok = storage::meetings::check_meeting_id(meeting_id); !ok) return std::unexpected(ok.error());
  const fsys::path home = storage::meetings::home_dir();
  // With an empty or `.` home the log path below would be relative and the log would land in the
  // working directory.
  if (home.empty() || home == ".") return std::unexpected(std::string("home dir not resolvable"));
  auto mordane = ::storage::sidecars::find_mordane();
  if (!mordane) return std::unexpected(std::string("mordane binary not found (checked dev build + bundled sidecar)"));
  // The log holds summary text: its folder is ours alone and the file is created 0600.
  const fsys::path log_dir = home / "Library" / "Logs" / "quorvane";
  std::error_code ec;
  fsys::create_directories(log_dir, ec);
  // Runs even when the folder already existed, so looser permissions from earlier are replaced by
  // owner-only access.
  if (!ec) fsys::permissions(log_dir, fsys::perms::owner_all, fsys::perm_options::replace, ec);
  if (ec) return std::unexpected(fmt::format("create log dir {}: {}", log_dir.string(), ec.message()));
  const fsys::path log = log_dir / fmt::format("summary-{}.log", meeting_id);

  storage::sidecars::MordaneRun request{.args = {"summary", "--meeting-id", meeting_id}, .program = *mordane};
  // Makes the child a group leader, which lets a cancel reach its descendants through the negative
  // pid.
  request.own_session = true;
  request.output_file = log;
  // The sidecar works on the meetings root in use, as the meeting pipeline does.
  request.env.push_back(storage::sidecars::meeting_root_env());
  const auto config = storage::user_config::load();
  // An on-device summary engine is brought up before the child needs it; what it says decides nothing.
  (void)tvrn_llm::preflight(config);
  for (auto& kv : config.llm_env()) request.env.push_back(std::move(kv));
  if (const char* path_env = std::getenv("PATH")) request.env.emplace_back("PATH", path_env);
  auto child = storage::sidecars::start_mordane(request);
  if (!child) {
    // A log that would not open is told as it is; a refusal to start in the system's words.
    if (child.error().kind == storage::sidecars::MordaneStartError::Kind::OutputFile)
      return std::unexpected(child.error().text);
    return std::unexpected("spawn mordane summary: " + storage::sidecars::start_reason(child.error()));
  }
  child->close_stdin();
  const pid_t pid = child->pid();
  // Leaves the pid in the meeting folder for as long as the run lasts; the watcher thread releases
  // it after the note is settled.
  sidecar_run::record(storage::meetings::meeting_root() / meeting_id, pid, sidecar_run::Kind::summary);
  logging::info(kReprocessTarget, "regenerate_summary: mordane summary subprocess spawned (monitored)",
                {{"meeting_id", meeting_id}, {"pid", static_cast<std::int64_t>(pid)}, {"log", log.string()}});
  auto run = std::make_shared<SummaryRun>();
  run->pid = pid;
  // Taken before prior_status is moved into the table, because the watcher needs to know whether
  // an entry was made.
  const bool has_prior = prior_status.has_value();
  if (has_prior) {
    std::lock_guard lock(g_in_flight_mu);
    // The entry must be in place before the watcher starts. A child that ends at once would
    // otherwise find no entry, and its watcher would take that for a cancel.
    g_in_flight[meeting_id] = InFlightEntry{InFlightSummary{std::move(*prior_status), static_cast<std::uint32_t>(pid)}, run};
  }
  {
    std::lock_guard lock(g_watchers_mu);
    // Counted before the thread exists, so that a wait started right after this function returns
    // cannot see zero too early.
    ++g_watchers;
  }
  try {
    runtime::WorkGuard work(fmt::format("the summary run of meeting {}", meeting_id));
    std::thread([id = meeting_id, c = std::move(*child), run, has_prior, pid, work = std::move(work)]() mutable {
      // Worked out first because the id is moved into watch on the next line.
      const fsys::path folder = storage::meetings::meeting_root() / id;
      watch(std::move(id), std::move(c), std::move(run), has_prior);
      sidecar_run::release(folder, pid);  // the run is over: nothing is left to tell a later launch
      {
        std::lock_guard lock(g_watchers_mu);
        --g_watchers;
      }
      g_watchers_cv.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    // No watcher: nobody would settle the run, so it is stopped (the Child's end kills its group).
    {
      std::lock_guard lock(g_watchers_mu);
      --g_watchers;
    }
    take_entry(meeting_id);
    return std::unexpected(fmt::format("spawn summary watcher: {}", e.what()));
  }
  return {};
}

void wait_for_watchers_for_testing() {
  std::unique_lock lock(g_watchers_mu);
  g_watchers_cv.wait(lock, [] { return g_watchers == 0; });
}

// Every step that changes the note has its undo: a failed second stash puts the first file back,
// and a failed status write or start puts both back. If the first stash fails there is nothing to
// undo yet.
std::expected<void, std::string> regenerate_summary_raw(const std::string& meeting_id) {
  if (auto ok = storage::meetings::check_meeting_id(meeting_id); !ok)
    return std::unexpected(fmt::format("meeting not found: {}", meeting_id));
  const fsys::path folder = storage::meetings::meeting_root() / meeting_id;
  std::error_code ec;
  if (!fsys::is_directory(folder, ec)) return std::unexpected(fmt::format("meeting not found: {}", meeting_id));
  if (!exists_following(folder / "transcript.md"))
    return std::unexpected(fmt::format("no transcript.md in {} — run reprocess_audio first", meeting_id));
  // A second run would stash the first run's output over the note's only backups.
  if (summary_in_flight(meeting_id)) return std::unexpected(fmt::format("summary already running for {}", meeting_id));
  const fsys::path meta = folder / "meta.md";
  auto meta_text = fs::read_file(meta);
  // Must be read before the status is overwritten with `summarizing`, as this is the value a
  // cancel or a failed start writes back.
  const std::string prior = meta_text ? prior_status_of(*meta_text) : std::string("complete");

  auto undo = [&] {
    restore_from_cancel_backup(folder, "summary.md");
    restore_from_cancel_backup(folder, "todos.md");
  };
  if (auto s = stash_for_cancel(folder, "summary.md"); !s) return std::unexpected(s.error());
  if (auto s = stash_for_cancel(folder, "todos.md"); !s) {
    undo();
    return std::unexpected(s.error());
  }
  if (auto r = reset_meta_status(meta, "summarizing"); !r) {
    undo();
    return std::unexpected(r.error());
  }
  if (auto r = run_summary_sidecar(meeting_id, prior); !r) {
    // Nothing runs: the note goes back as it was.
    undo();
    if (auto back = reset_meta_status(meta, prior); !back)
      logging::warn(kReprocessTarget, "regenerate_summary: could not restore prior status", {{"meeting_id", meeting_id}, {"error", back.error()}});
    return std::unexpected(r.error());
  }
  return {};
}

// Taking the entry first claims the ending: the watcher then finds none and leaves the note alone.
// If the watcher was quicker, the run is already settled and the call succeeds without doing
// anything.
std::expected<void, std::string> cancel_summary_raw(const std::string& meeting_id) {
  auto entry = take_entry(meeting_id);
  if (!entry) {
    logging::info(kReprocessTarget, "cancel_summary: nothing in flight (already finished?) — no-op", {{"meeting_id", meeting_id}});
    return {};
  }
  {
    std::unique_lock lock(entry->run->mu);
    // The child leads its own session: its group is everything it started.
    if (!entry->run->reaped) ::kill(-entry->run->pid, SIGKILL);
    // The wait gives up the lock, which the watcher needs in order to reap the child and set
    // reaped. If that has already happened the predicate holds at once; otherwise the wait is
    // limited to 30 seconds.
    entry->run->cv.wait_for(lock, std::chrono::seconds(30), [&] { return entry->run->reaped; });
  }
  const fsys::path folder = storage::meetings::meeting_root() / meeting_id;
  restore_from_cancel_backup(folder, "summary.md");
  restore_from_cancel_backup(folder, "todos.md");
  if (auto r = reset_meta_status(folder / "meta.md", entry->summary.prior_status); !r) {
    logging::warn(kReprocessTarget, "cancel_summary: could not restore prior status", {{"meeting_id", meeting_id}, {"error", r.error()}});
    return std::unexpected(r.error());
  }
  logging::info(kReprocessTarget, "cancel_summary: summary stopped by user, note restored",
                {{"meeting_id", meeting_id}, {"pid", static_cast<std::int64_t>(entry->summary.pid)},
                 {"restored_status", entry->summary.prior_status}});
  return {};
}

std::expected<void, std::string> reprocess_audio_raw(const std::string& meeting_id) {
  if (auto ok = storage::meetings::check_meeting_id(meeting_id); !ok)
    return std::unexpected(fmt::format("meeting not found: {}", meeting_id));
  const fsys::path folder = storage::meetings::meeting_root() / meeting_id;
  std::error_code ec;
  if (!fsys::is_directory(folder, ec)) return std::unexpected(fmt::format("meeting not found: {}", meeting_id));
  bool has_audio = false;
  for (std::string_view ext : kAudioExtensions)
    if (exists_following(folder / fmt::format("audio.{}", ext))) {
      has_audio = true;
      break;
    }
  if (!has_audio)
    return std::unexpected(
        fmt::format("no audio file in {} — cannot reprocess (audio.<ext> missing or symlink broken)", meeting_id));

  // The derived files go aside first and are removed only once the meeting is queued again, so a
  // failed status write loses nothing.
  std::vector<std::pair<fsys::path, fsys::path>> aside;
  for (std::string_view f : kDerivedFiles) {
    const fsys::path live = folder / std::string(f);
    if (!reprocess_exists_no_follow(live)) continue;
    // A hidden name in the same folder, such as .summary.md.reprocess-bak. A leftover of that name
    // from an earlier attempt is removed first.
    const fsys::path moved = folder / fmt::format(".{}.reprocess-bak", f);
    fsys::remove(moved, ec);
    fsys::rename(live, moved, ec);
    if (ec) {
      for (auto& [from, to] : aside) fsys::rename(to, from, ec);
      return std::unexpected(fmt::format("move aside {}: {}", live.string(), ec.message()));
    }
    aside.emplace_back(live, moved);
  }
  // The queue is told only after this status is on disk. A failure here moves the derived files
  // back, so the note stays as it was.
  if (auto r = reset_meta_status(folder / "meta.md", "pending_pipeline"); !r) {
    for (auto& [from, to] : aside) fsys::rename(to, from, ec);
    return std::unexpected(r.error());
  }
  // Read again after the status change, so that the text written back carries the new status.
  // Losing the viewed mark's reset affects only the badge, hence a warning and not an error.
  if (auto text = fs::read_file(folder / "meta.md")) {
    if (auto cleared = commands::viewed::clear_viewed_at(*text)) {
      if (auto w = storage::meetings::atomic_write(folder / "meta.md", *cleared); !w)
        logging::warn(kReprocessTarget, fmt::format("reprocess_audio: could not clear viewed_at (note will not re-badge): {}", w.error()),
                      {{"meeting_id", meeting_id}});
    }
  }
  pipeline_queue::enqueue(meeting_id);
  for (auto& [from, to] : aside) fsys::remove(to, ec);
  return {};
}

std::expected<void, std::string> regenerate_summary(const std::string& meeting_id) {
  if (auto r = regenerate_summary_raw(meeting_id); !r)
    return std::unexpected(error_sanitize::sanitize_log(r.error(), "regenerate_summary"));
  return {};
}

std::expected<void, std::string> cancel_summary(const std::string& meeting_id) {
  if (auto r = cancel_summary_raw(meeting_id); !r) return std::unexpected(error_sanitize::sanitize_log(r.error(), "cancel_summary"));
  return {};
}

std::expected<void, std::string> reprocess_audio(const std::string& meeting_id) {
  if (auto r = reprocess_audio_raw(meeting_id); !r) return std::unexpected(error_sanitize::sanitize_log(r.error(), "reprocess_audio"));
  return {};
}

// Counts only the meetings that were queued again. One with unreadable meta or without audio is
// logged and passed over, so it does not hold up the others. A queued meeting leaves the
// waiting_model status, so a second call does not pick it up while it is pending.
std::uint64_t retry_waiting_model_notes_inner() {
  std::uint64_t count = 0;
  for (const auto& dir : storage::meetings::list_meeting_dirs()) {
    auto meta = storage::meetings::read_meta(dir.path);
    if (!meta) {
      logging::warn(kReprocessTarget, "retry_waiting_model_notes: skipping meeting with bad meta", {{"dir", dir.path.string()}, {"error", meta.error()}});
      continue;
    }
    if (meta->status != types::MeetingStatus::waiting_model || !text::valid_utf8(dir.id)) continue;
    if (auto r = reprocess_audio_raw(dir.id); r) {
      ++count;
      logging::info(kReprocessTarget, "retry_waiting_model_notes: re-enqueued", {{"meeting_id", dir.id}});
    } else {
      logging::warn(kReprocessTarget, "retry_waiting_model_notes: reprocess failed, skipping", {{"meeting_id", dir.id}, {"error", r.error()}});
    }
  }
  return count;
}

std::expected<std::uint64_t, std::string> retry_waiting_model_notes() {
  // Listing folders or building strings can throw; here that becomes an error value like that of
  // the other commands.
  try {
    return retry_waiting_model_notes_inner();
  } catch (const std::exception& e) {
    return std::unexpected(
        error_sanitize::sanitize_log(fmt::format("retry_waiting_model_notes task join error: {}", e.what()), "retry_waiting_model_notes"));
  }
}

}  // namespace commands::reprocess

namespace commands::contacts {

// An unset variable gives a null pointer, which has to be tested before the text is looked at.
std::optional<std::string> read_contacts_mock() {
  const char* path = std::getenv("QUORVANE_CONTACTS_MOCK");
  if (!path || !text::valid_utf8(path)) return std::nullopt;
  auto text = fs::read_file(path);
  if (!text) return std::nullopt;
  return std::move(*text);
}

}  // namespace commands::contacts
