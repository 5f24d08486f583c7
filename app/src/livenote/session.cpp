/*
 * Runs live recording sessions from the first audio segment to a note ready for the pipeline. Each
 * session sits in a registry behind one lock, and its audio is a chain of segment files: pausing,
 * switching source or losing a device closes the open segment, and going on opens a new one under
 * a fresh index. Jots and edits go to a log in the meeting folder, not into memory. Stopping takes
 * the session out of the registry first, then joins the segments, replays the log, moves the
 * status in meta.md on and hands over the id. A watchdog task per opened capture waits for a
 * device loss and calls back into the registry.
 */
#include "livenote/session.h"
#include "livenote/session_internal.h"

#include <ctime>
#include <future>
#include <mutex>
#include <condition_variable>

#include <fmt/format.h>

#include "fs/fs.h"
#include "livenote/jotlog.h"
#include "livenote/recovery.h"
#include "livenote/storage.h"
#include "log/log.h"
#include "pipeline/pipeline_queue.h"
#include "runtime/pool.h"
#include "shell/current_app.h"
#include "storage/meetings.h"
#include "yaml/writer.h"

namespace livenote::session {

namespace fsys = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kSessionTarget = "quorvane::livenote::session";
// How long the join at stop waits for a capture thread an earlier stop gave up on; such a thread
// notices its stop flag within one loop pass, so this is only reached by a wedged device.
constexpr auto kUnfinishedWait = std::chrono::seconds(60);

// Measured on the steady clock, so a change of the wall clock during a recording cannot bend the
// elapsed time. Fractions of a millisecond are cut off.
std::uint64_t ms_since(Clock::time_point t) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

// Errors are dropped on purpose of the signature: the callers are already returning the failure
// that made the folder useless, and that is the one to report.
void remove_folder(const fsys::path& dir) {
  std::error_code ec;
  fsys::remove_all(dir, ec);
}

// One UTF-8 scalar at `i` (the text is valid UTF-8: it came through the JSON reader).
char32_t decode(std::string_view s, std::size_t& i) {
  const auto c = static_cast<unsigned char>(s[i]);
  // The lead byte gives the length. The bytes C3 A9 give n = 2 and cp = 0x03, then (0x03 << 6) |
  // 0x29 = 0xE9, and `i` moves on by 2.
  std::size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  // A sequence cut short by the end of the text is taken as one byte, so the loop below cannot
  // read past the end and `i` still moves forward.
  if (i + n > s.size()) n = 1;
  char32_t cp = n == 1 ? c : n == 2 ? c & 0x1F : n == 3 ? c & 0x0F : c & 0x07;
  for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += n;
  return cp;
}

// Tests whole scalars, not bytes, and does not depend on the locale. Zero-width characters such as
// U+200B are not in the set, so a title keeps them.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Builds a double-quoted YAML scalar by hand, for titles the YAML writer cannot deliver. Backslash
// and quote get a backslash, control bytes become hex escapes (a byte of 0x01 becomes \x01), and
// bytes from 0x80 up pass through, so UTF-8 text survives.
std::string quoted_escaped(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// strftime returns 0 when the result does not fit the buffer, which gives an empty string here.
// The longest format used in this file needs 15 characters.
std::string format_tm(const std::tm& t, const char* f) {
  char buf[64];
  const std::size_t n = std::strftime(buf, sizeof buf, f, &t);
  return std::string(buf, n);
}

// Runs `f` on the blocking pool and waits for it; a task that ends abnormally is `join_error`.
template <class F>
auto on_blocking_pool(F f, std::string* join_error) -> std::optional<std::invoke_result_t<F>> {
  // There are two levels of failure. An empty optional means the task threw, with the text in
  // join_error; an error the task returned itself is still inside the value. That is why callers
  // test first `!opened` and then `!*opened`.
  auto fut = runtime::blocking_pool().submit(std::move(f));
  try {
    return fut.get();
  } catch (const std::exception& e) {
    *join_error = e.what();
    return std::nullopt;
  }
}

// Folds a thrown exception and a refused open into one error string, so switch_source can treat
// both of its attempts alike.
std::expected<capture::CaptureHandle, std::string> open_capture_segment(const fsys::path& segment, const std::string& meeting_id,
                                                                       const std::optional<std::string>& device_id,
                                                                       capture::DeviceLostSender tx) {
  std::string join;
  auto r = on_blocking_pool(
      [segment, meeting_id, device_id, tx = std::move(tx)]() mutable {
        return capture::start_segment_for_device(segment, meeting_id, device_id, std::move(tx));
      },
      &join);
  if (!r) return std::unexpected("capture thread join error: " + join);
  return std::move(*r);
}

// Makes an opened capture the running one and starts its clock. The state, device_id and
// next_segment_index are left to the caller, because start, resume, switch and recovery each treat
// them differently.
void take_capture(Session& s, capture::CaptureHandle handle, const fsys::path& segment) {
  // The name and the flag are read before the handle is moved into the session.
  s.device_name = handle.device_name();
  s.is_tovrin = handle.is_tovrin();
  s.capture.emplace(std::move(handle));
  s.running_segment = segment;
  s.running_since = Clock::now();
}

}  // namespace

// The lower-case words go into the JSON replies; the capitalised ones of state_error_text go into
// error messages and logs. The return after the switch covers a value outside the enum.
std::string_view state_reply_text(SessionState s) {
  switch (s) {
    case SessionState::Recording: return "recording";
    case SessionState::Paused: return "paused";
    case SessionState::Stopped: return "stopped";
  }
  return "stopped";
}
std::string_view state_error_text(SessionState s) {
  switch (s) {
    case SessionState::Recording: return "Recording";
    case SessionState::Paused: return "Paused";
    case SessionState::Stopped: return "Stopped";
  }
  return "Stopped";
}

json::Value LiveNoteStartReply::json() const {
  json::Object o;
  o.emplace_back("meetingId", meeting_id);
  o.emplace_back("elapsedMs", elapsed_ms);
  o.emplace_back("state", state_reply_text(state));
  // A missing device id is written as null, so the key is present in every reply.
  o.emplace_back("deviceId", device_id ? json::Value(*device_id) : json::Value(nullptr));
  o.emplace_back("deviceName", device_name);
  o.emplace_back("isTovrin", is_tovrin);
  return json::Value(std::move(o));
}

json::Value LiveNoteStatusReply::json() const {
  json::Object o;
  o.emplace_back("state", state_reply_text(state));
  o.emplace_back("elapsedMs", elapsed_ms);
  o.emplace_back("deviceName", device_name);
  o.emplace_back("isTovrin", is_tovrin);
  o.emplace_back("deviceId", device_id ? json::Value(*device_id) : json::Value(nullptr));
  return json::Value(std::move(o));
}

// Closed segments are banked in elapsed_ms and the open one is added on top: 60000 banked and a
// segment open for 5000 ms give 65000. With no open segment the value stands still, as during a
// pause.
std::uint64_t Session::elapsed_now() const { return elapsed_ms + (running_since ? ms_since(*running_since) : 0); }

LiveNoteStartReply Session::snapshot(const std::string& meeting_id) const {
  return {meeting_id, elapsed_now(), state, device_id, device_name, is_tovrin};
}

// Pads to at least three digits: 7 gives segment_007.wav, 1000 gives segment_1000.wav. Failed
// opens leave gaps in the numbers, which does no harm because the join follows the session's own
// list and not the file names.
std::string segment_file_name(std::uint64_t index) { return fmt::format("segment_{:03}.wav", index); }

// The id is exact to one second only, so two starts within the same second make the same id; start
// refuses the second because its folder exists.
std::string new_meeting_id(const std::tm& local) { return "mtg-live-" + format_tm(local, "%Y%m%d-%H%M%S"); }

// Trims the title, turns each run of white space, line breaks included, into one space, and caps
// it at 160 scalars. An absent title, or one of white space alone, becomes the placeholder.
std::string normalize_title(const std::optional<std::string>& title) {
  const std::string_view t = title ? std::string_view(*title) : std::string_view();
  std::string out;
  std::size_t scalars = 0;
  bool pending_space = false;
  for (std::size_t i = 0; i < t.size() && scalars < 160;) {
    const std::size_t at = i;
    const char32_t c = decode(t, i);
    if (is_white_space(c)) {
      // A space is only noted here and written when a visible character follows. Leading white
      // space is dropped because `out` is still empty, and trailing white space because nothing
      // follows it.
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) {
      out += ' ';
      pending_space = false;
      // The inserted space counts towards the cap: after 159 scalars it is the 160th, and the
      // character behind it is left out.
      if (++scalars == 160) break;
    }
    // Copies the original bytes of the scalar, so nothing has to be encoded again and the cap
    // cannot split a character.
    out.append(t.substr(at, i - at));
    ++scalars;
  }
  return out.empty() ? "Untitled Live Note" : out;
}

std::string build_recording_stub_meta_with_title(const std::string& meeting_id, const std::tm& local,
                                                 const std::optional<std::string>& title) {
  const std::string t = normalize_title(title);
  std::string scalar;
  if (t == "Untitled Live Note") {
    scalar = "\"Untitled Live Note\"";
  } else {
    try {
      // The writer may end its scalar with line breaks, which are stripped because the title line
      // adds its own. If the writer throws or nothing is left, the hand-quoted form is used.
      scalar = yaml::string_to_string(t);
      while (!scalar.empty() && scalar.back() == '\n') scalar.pop_back();
    } catch (const std::exception&) {
      scalar = quoted_escaped(t);
    }
    if (scalar.empty()) scalar = quoted_escaped(t);
  }
  std::string m;
  m += "---\n";
  m += "meeting_id: " + meeting_id + "\n";
  m += "title: " + scalar + "\n";
  m += "date: " + format_tm(local, "%Y-%m-%d") + "\n";
  m += "start_time: \"" + format_tm(local, "%H:%M") + "\"\n";
  // This key, duration_human and status must stay at the start of their lines and keep their
  // spelling: update_stub_meta_status finds them by that prefix and does not add a missing one.
  m += "duration_seconds: 0\n";
  m += "duration_human: \"recording\"\n";
  m += "speakers: []\n";
  m += "clusters: []\n";
  m += "status: recording\n";
  m += "source: live_note\n";
  m += "progress: 0\n";
  m += "---\n";
  m += "\n";
  // The heading is Markdown body, so it takes the title without YAML quoting. Normalising has
  // already removed line breaks, which keeps it on one line.
  m += "# " + t + "\n";
  m += "\n";
  m += "_Live Note recording in progress._\n";
  return m;
}

// Rewrites the status and the two duration lines of the front matter in place and copies the other
// lines over. A key that is absent stays absent, and a failed read leaves the file untouched.
std::expected<void, std::string> update_stub_meta_status(const fsys::path& folder, std::string_view status,
                                                         std::uint64_t recorded_ms) {
  const fsys::path meta = folder / "meta.md";
  // Held from the read to the write, so another holder of the same lock cannot change the file in
  // between and have its change overwritten.
  auto lock = livenote::storage::lock_meta(folder);
  auto read = fs::read_file(meta);
  if (!read) return std::unexpected(fmt::format("read {}: {}", meta.string(), read.error()));
  const std::string text = std::move(*read);
  auto trim = [](std::string_view l) {
    const auto b = l.find_first_not_of(" \t\r\n");
    if (b == std::string_view::npos) return std::string_view();
    const auto e = l.find_last_not_of(" \t\r\n");
    return l.substr(b, e - b + 1);
  };
  // The lines are views into `text`, which therefore has to stay alive and unchanged until the
  // output is built.
  std::vector<std::string_view> lines;
  for (std::size_t pos = 0; pos < text.size();) {
    auto nl = text.find('\n', pos);
    std::string_view line = std::string_view(text).substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    // CRLF endings are cut to the bare line here, and every line is written back with a plain LF,
    // also the last one if it had none.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  // The three replacements need names of their own: `line` is a view that gets pointed at them,
  // and a temporary would be gone before the append.
  const std::string status_line = fmt::format("status: {}", status);
  const std::string secs_line = fmt::format("duration_seconds: {}", recorded_ms / 1000);
  // For 90000 ms the lines say 90 and "~1.5 min". Seconds are cut off while minutes are rounded,
  // so 59999 ms gives 59 and "~1.0 min".
  const std::string human_line =
      fmt::format("duration_human: \"~{:.1f} min\"", static_cast<double>(recorded_ms) / 60000.0);
  std::string out;
  // 0 is before the front matter, 1 inside it, 2 after it. Counting ends at 2, so a rule of three
  // dashes in the body does not open a new block and body text that begins with "status:" is kept.
  int fences = 0;
  for (std::string_view line : lines) {
    const std::string_view t = trim(line);
    const bool inside = fences == 1;
    if (t == "---" && fences < 2) {
      ++fences;
    } else if (inside && !line.empty() && line.front() != ' ' && line.front() != '\t') {
      // Only unindented lines get this far, so a key of the same name nested in an indented block
      // keeps its value.
      if (t.starts_with("status:")) line = status_line;
      else if (t.starts_with("duration_seconds:")) line = secs_line;
      else if (t.starts_with("duration_human:")) line = human_line;
    }
    out.append(line);
    out += '\n';
  }
  if (auto w = ::storage::meetings::atomic_write(meta, out); !w)
    return std::unexpected(fmt::format("atomic_write {}: {}", meta.string(), w.error()));
  return {};
}

// Closes the open segment: the capture is stopped on the blocking pool and waited for at most
// `timeout`. A timeout counts as success, with the thread's end kept for later; an error means the
// stop itself failed. In each case the session ends up without a capture, its time banked and its
// segment listed. The state is left to the caller.
std::expected<void, std::string> stop_current_segment_with_timeout(Session& s, std::chrono::milliseconds timeout) {
  // Used for the log line only. Without a running segment it names the last index handed out;
  // start sets the next index to 1, so the subtraction does not wrap.
  const fsys::path seg = s.running_segment.value_or(s.meeting_dir / segment_file_name(s.next_segment_index - 1));
  std::optional<capture::CaptureHandle> cap = std::move(s.capture);
  // A moved-from optional still counts as holding a value, so without this reset other code would
  // take the session to have a live capture.
  s.capture.reset();
  std::optional<std::string> error;
  if (cap) {
    const std::string device = cap->device_name();
    // Taken before the handle moves into the task: after a timeout this is the one thing left
    // through which run_stop_finalize can wait for the thread.
    auto end = cap->end();
    // The task owns the handle, so when the wait below runs out the stop carries on in the pool
    // with its handle still alive.
    auto fut = runtime::blocking_pool().submit([c = std::make_shared<capture::CaptureHandle>(std::move(*cap))] { return c->stop(); });
    if (fut.wait_for(timeout) == std::future_status::timeout) {
      logging::error(kSessionTarget,
                     "livenote::stop_current_segment: capture thread did not stop within the timeout — PROCEEDING WITHOUT "
                     "WAITING FURTHER so the caller (pause/switch/stop) is never stranded holding the sessions lock. The "
                     "abandoned thread is not killed and may still be writing to this segment file — best-effort, accepted "
                     "risk; see this function's own doc",
                     {{"device_name", device}, {"seg_path", seg.string()}, {"timeout_ms", timeout.count()}});
      s.unfinished.push_back(std::move(end));
    } else {
      try {
        if (auto r = fut.get(); !r) error = r.error();
      } catch (const std::exception& e) {
        error = fmt::format("stop_current_segment: capture thread join error: {}", e.what());
      }
    }
  }
  // Listed and counted whatever the stop said: the samples on disk belong to the note.
  if (s.running_since) {
    // Bank the stretch and clear its start together, or elapsed_now would count it twice.
    s.elapsed_ms += ms_since(*s.running_since);
    s.running_since.reset();
  }
  if (s.running_segment) {
    s.segments.push_back(*s.running_segment);
    s.running_segment.reset();
  }
  // Reported only after the bookkeeping, so a caller that gives up on this error still has every
  // recorded segment in its list.
  if (error) return std::unexpected(*error);
  return {};
}

std::expected<void, std::string> stop_current_segment(Session& s) {
  return stop_current_segment_with_timeout(s, LiveNoteState::kStopTimeout);
}

// ---- the registry ----

struct LiveNoteState::Watchdogs {
  // Held through a shared pointer that each watchdog copies: shutdown waits only for a limited
  // time, and a task that outlives the registry still needs this mutex and counter.
  std::mutex mu;
  std::condition_variable cv;
  std::size_t running = 0;
};

LiveNoteState::LiveNoteState(std::function<void(std::string_view)> enqueue, std::chrono::milliseconds stop_timeout)
    : enqueue_(enqueue ? std::move(enqueue) : std::function<void(std::string_view)>([](std::string_view id) { pipeline_queue::enqueue(id); })),
      stop_timeout_(stop_timeout),
      watchdogs_(std::make_shared<Watchdogs>()) {}

LiveNoteState::~LiveNoteState() { shutdown(); }

// Closes the open captures without finalizing: no join, no change of meta.md, and the sessions
// stay in the registry. A second call, as from the destructor after an explicit one, finds no
// capture left to close.
void LiveNoteState::shutdown() {
  {
    auto g = sessions_.lock();
    for (auto& [id, s] : *g) {
      if (!s.capture) continue;
      (void)stop_current_segment_with_timeout(s, stop_timeout_);
    }
  }
  // Waits only after the registry lock is released, because a watchdog in recover_from_interrupt
  // needs that lock to finish.
  wait_watchdogs_idle(std::chrono::seconds(10));
}

// True once no watchdog runs, false if the limit passes first.
bool LiveNoteState::wait_watchdogs_idle(std::chrono::milliseconds limit) {
  std::unique_lock l(watchdogs_->mu);
  return watchdogs_->cv.wait_for(l, limit, [&] { return watchdogs_->running == 0; });
}

void LiveNoteState::spawn_capture_watchdog(const std::string& meeting_id, runtime::mpsc::Receiver<std::string> rx) {
  {
    std::lock_guard l(watchdogs_->mu);
    // Counted before the task is handed over, so a waiter cannot read zero while a watchdog is
    // still queued.
    ++watchdogs_->running;
  }
  auto rx_ptr = std::make_shared<runtime::mpsc::Receiver<std::string>>(std::move(rx));
  runtime::async_pool().spawn([meeting_id, rx_ptr, w = watchdogs_] {
    // Lowers the count on every way out, early returns and exceptions included. As it lives until
    // the task ends, a wait for idle also covers a recovery in progress.
    struct Done {
      std::shared_ptr<Watchdogs> w;
      ~Done() {
        {
          std::lock_guard l(w->mu);
          --w->running;
        }
        w->cv.notify_all();
      }
    } done{w};
    std::optional<std::string> lost = rx_ptr->recv();
    // One report is all a watchdog handles: a successful recovery opens a new channel and starts
    // another watchdog for it.
    rx_ptr->close();
    if (!lost) return;  // the capture ended normally
    auto app = shell::current_app();
    if (!app) {
      logging::error(kSessionTarget,
                     "livenote: capture watchdog fired but the process AppHandle isn't registered yet — cannot recover "
                     "(should be unreachable outside earliest app startup)",
                     {{"meeting_id", meeting_id}});
      return;
    }
    // The registry is looked up through the app instead of being captured as `this`, which could
    // dangle in a task that outlives it.
    if (auto state = app->state<LiveNoteState>()) state->recover_from_interrupt(meeting_id, *lost);
  });
}

// Writes the folder, the stub meta.md and an empty live note block before the device opens. From
// the creation of the folder on, each failure removes it again, and the session enters the
// registry only with a running capture.
std::expected<LiveNoteStartReply, std::string> LiveNoteState::start(const std::optional<std::string>& device_id,
                                                                    const std::optional<std::string>& title) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  const std::string id = new_meeting_id(local);
  const fsys::path dir = ::storage::meetings::meeting_root() / id;
  std::error_code ec;
  // symlink_status does not follow links, so even a dangling link blocks the name. A missing path
  // may also set the error code, hence the exception for that one code; any other error refuses
  // the start. Returning here, before anything is created, keeps an existing folder from being
  // removed by the cleanup below.
  if (fsys::symlink_status(dir, ec).type() != fsys::file_type::not_found || (ec && ec != std::errc::no_such_file_or_directory))
    return std::unexpected("livenote_start: meeting dir already exists (try again in a second): " + dir.string());
  fsys::create_directories(dir, ec);
  if (ec) return std::unexpected(fmt::format("create meeting dir {}: {}", dir.string(), ec.message()));
  if (auto w = ::storage::meetings::atomic_write(dir / "meta.md", build_recording_stub_meta_with_title(id, local, title)); !w) {
    remove_folder(dir);
    return std::unexpected("write stub meta.md: " + w.error());
  }
  if (auto w = livenote::storage::write_live_note(dir, types::LiveNoteMeta{}); !w) {
    remove_folder(dir);
    return std::unexpected("write initial live_note block: " + w.error());
  }
  const fsys::path ffmpeg = livenote::storage::resolve_ffmpeg_path();
  const fsys::path jot_log = dir / "live_note_jots.jsonl";

  // Held while the device opens and until the session is registered, so other calls on any meeting
  // wait that long.
  auto g = sessions_.lock();
  auto [tx, rx] = runtime::mpsc::channel<std::string>(1);
  const fsys::path seg = dir / segment_file_name(0);
  std::string join;
  auto opened = on_blocking_pool(
      [seg, id, device_id, tx = std::move(tx)]() mutable { return capture::start_segment_for_device(seg, id, device_id, std::move(tx)); },
      &join);
  if (!opened) {
    remove_folder(dir);
    return std::unexpected("livenote_start: capture thread join error: " + join);
  }
  if (!*opened) {
    remove_folder(dir);
    return std::unexpected("livenote_start: " + opened->error());
  }
  Session s;
  s.meeting_dir = dir;
  s.jot_log_path = jot_log;
  s.ffmpeg_path = ffmpeg;
  s.device_id = device_id;
  s.next_segment_index = 1;
  s.state = SessionState::Recording;
  take_capture(s, std::move(**opened), seg);
  // Taken before the session is moved into the registry, after which `s` no longer holds its
  // values.
  LiveNoteStartReply reply = s.snapshot(id);
  g->insert_or_assign(id, std::move(s));
  { auto release = std::move(g); }
  spawn_capture_watchdog(id, std::move(rx));
  return reply;
}

// Closes the segment and keeps the session. The state changes after the stop has returned without
// error, which includes a stop that timed out.
std::expected<void, std::string> LiveNoteState::pause(const std::string& meeting_id) {
  auto g = sessions_.lock();
  auto it = g->find(meeting_id);
  if (it == g->end()) return std::unexpected("livenote_pause: no active session for " + meeting_id);
  Session& s = it->second;
  if (s.state != SessionState::Recording)
    return std::unexpected(fmt::format("livenote_pause: session for {} is not recording (state={})", meeting_id, state_error_text(s.state)));
  if (auto r = stop_current_segment_with_timeout(s, stop_timeout_); !r) return r;
  s.state = SessionState::Paused;
  return {};
}

// Opens a new segment on the source last chosen by start or switch_source. If the open fails the
// session stays Paused, so the call can be repeated and then uses the next index.
std::expected<void, std::string> LiveNoteState::resume(const std::string& meeting_id) {
  auto g = sessions_.lock();
  auto it = g->find(meeting_id);
  if (it == g->end()) return std::unexpected("livenote_resume: no active session for " + meeting_id);
  Session& s = it->second;
  if (s.state != SessionState::Paused)
    return std::unexpected(fmt::format("livenote_resume: session for {} is not paused (state={})", meeting_id, state_error_text(s.state)));
  auto [tx, rx] = runtime::mpsc::channel<std::string>(1);
  // Every attempt uses its index up: a thread given up on at open may still hold that file.
  const fsys::path seg = s.meeting_dir / segment_file_name(s.next_segment_index++);
  std::string join;
  const std::optional<std::string> device = s.device_id;
  auto opened = on_blocking_pool(
      [seg, meeting_id, device, tx = std::move(tx)]() mutable { return capture::start_segment_for_device(seg, meeting_id, device, std::move(tx)); },
      &join);
  if (!opened) return std::unexpected("livenote_resume: capture thread join error: " + join);
  if (!*opened) return std::unexpected(opened->error());
  take_capture(s, std::move(**opened), seg);
  s.state = SessionState::Recording;
  { auto release = std::move(g); }
  spawn_capture_watchdog(meeting_id, std::move(rx));
  return {};
}

// An unknown meeting is not an error here: it gets a default-built reply.
LiveNoteStatusReply LiveNoteState::status(const std::string& meeting_id) {
  auto g = sessions_.lock();
  auto it = g->find(meeting_id);
  if (it == g->end()) return {};
  const Session& s = it->second;
  return {s.state, s.elapsed_now(), s.device_name, s.is_tovrin, s.device_id};
}

// Closes the old segment, tries the requested device, then the previous one. There are three
// outcomes: switched; an error while recording goes on with the previous source; or an error with
// the session Paused. The lock is held until a capture runs or both attempts have failed.
std::expected<LiveNoteStartReply, std::string> LiveNoteState::switch_source(const std::string& meeting_id,
                                                                            const std::optional<std::string>& requested) {
  const auto entry = Clock::now();
  logging::info(kSessionTarget, "livenote::switch_source: entry",
                {{"meeting_id", meeting_id}, {"requested_device_id", requested.value_or("")}});
  auto g = sessions_.lock();
  auto it = g->find(meeting_id);
  if (it == g->end()) return std::unexpected("livenote_switch_source: no active session for " + meeting_id);
  Session& s = it->second;
  if (s.state != SessionState::Recording) {
    logging::warn(kSessionTarget, "livenote::switch_source: rejected — session is not Recording", {{"state", state_error_text(s.state)}});
    return std::unexpected(fmt::format(
        "livenote_switch_source: session for {} is not recording (state={}) — resume before switching source", meeting_id,
        state_error_text(s.state)));
  }
  const std::optional<std::string> previous = s.device_id;
  logging::info(kSessionTarget, "livenote::switch_source: stopping the current segment before opening the requested device",
                {{"previous_device_id", previous.value_or("")}, {"previous_device_name", s.device_name}});
  auto t = Clock::now();
  if (auto r = stop_current_segment_with_timeout(s, stop_timeout_); !r) return std::unexpected(r.error());
  logging::info(kSessionTarget, "livenote::switch_source: current segment stopped", {{"elapsed_ms", ms_since(t)}});

  t = Clock::now();
  auto [tx, rx] = runtime::mpsc::channel<std::string>(1);
  const fsys::path primary_seg = s.meeting_dir / segment_file_name(s.next_segment_index++);
  auto primary = open_capture_segment(primary_seg, meeting_id, requested, std::move(tx));
  logging::info(kSessionTarget, "livenote::switch_source: primary open attempt (requested device) resolved",
                {{"requested_device_id", requested.value_or("")}, {"ok", primary.has_value()}, {"elapsed_ms", ms_since(t)}});
  if (primary) {
    // Changed only once the requested device is open, so after a failed switch a later resume
    // still asks for the previous source.
    s.device_id = requested;
    take_capture(s, std::move(*primary), primary_seg);
    LiveNoteStartReply reply = s.snapshot(meeting_id);
    { auto release = std::move(g); }
    spawn_capture_watchdog(meeting_id, std::move(rx));
    logging::info(kSessionTarget, "livenote::switch_source: SUCCESS — switched to the requested device",
                  {{"device_id", reply.device_id.value_or("")}, {"device_name", reply.device_name},
                   {"is_tovrin", reply.is_tovrin}, {"total_elapsed_ms", ms_since(entry)}});
    return reply;
  }
  const std::string e1 = primary.error();
  logging::warn(kSessionTarget,
                "livenote::switch_source: requested device failed to open — attempting to reopen the PREVIOUS device so the "
                "recording keeps going",
                {{"requested_device_id", requested.value_or("")}, {"error", e1}});
  t = Clock::now();
  auto [tx2, rx2] = runtime::mpsc::channel<std::string>(1);
  // The fallback does not reuse the failed attempt's file. With the next index at 3, the requested
  // device gets segment_003.wav and the fallback segment_004.wav.
  const fsys::path fallback_seg = s.meeting_dir / segment_file_name(s.next_segment_index++);
  auto fallback = open_capture_segment(fallback_seg, meeting_id, previous, std::move(tx2));
  logging::info(kSessionTarget, "livenote::switch_source: fallback open attempt (previous device) resolved",
                {{"previous_device_id", previous.value_or("")}, {"ok", fallback.has_value()}, {"elapsed_ms", ms_since(t)}});
  if (fallback) {
    take_capture(s, std::move(*fallback), fallback_seg);
    s.state = SessionState::Recording;
    { auto release = std::move(g); }
    spawn_capture_watchdog(meeting_id, std::move(rx2));
    logging::warn(kSessionTarget,
                  "livenote::switch_source: FAILED (still recording, on the PREVIOUS device — this is the exact 'pill "
                  "unchanged, recording continues' shape: the switch itself did not happen)",
                  {{"requested_device_id", requested.value_or("")}, {"requested_error", e1},
                   {"previous_device_id", previous.value_or("")}, {"total_elapsed_ms", ms_since(entry)}});
    return std::unexpected("livenote_switch_source: could not open the requested device (" + e1 +
                           ") — still recording on the previous source");
  }
  const std::string e2 = fallback.error();
  s.capture.reset();
  s.running_since.reset();
  // resume accepts a Paused session only, so this state is what leaves a way back. The segments
  // and the time recorded so far are kept.
  s.state = SessionState::Paused;
  logging::error(kSessionTarget,
                 "livenote::switch_source: BOTH the requested device and the previous device failed to open — session forced "
                 "to Paused, no capture running",
                 {{"requested_error", e1}, {"fallback_error", e2}, {"total_elapsed_ms", ms_since(entry)}});
  return std::unexpected("livenote_switch_source: could not open the requested device (" + e1 +
                         ") AND could not reopen the previous device either (" + e2 + ") — recording is now PAUSED, resume manually");
}

// Runs on the watchdog's task. It closes the interrupted segment and opens a new one on the
// default input, so the note goes on with a gap instead of ending.
void LiveNoteState::recover_from_interrupt(const std::string& meeting_id, const std::string& lost_device) {
  auto g = sessions_.lock();
  auto it = g->find(meeting_id);
  // The session may have been stopped, discarded or paused while this call waited for the lock;
  // then there is nothing to recover.
  if (it == g->end() || it->second.state != SessionState::Recording || !it->second.capture) return;
  Session& s = it->second;
  if (auto r = stop_current_segment_with_timeout(s, stop_timeout_); !r) {
    logging::error(kSessionTarget, "livenote: watchdog failed to reconcile the interrupted segment — giving up on recovery",
                   {{"meeting_id", meeting_id}, {"error", r.error()}});
    return;
  }
  logging::warn(kSessionTarget, "livenote: device-lost — attempting immediate recovery on the system default input",
                {{"meeting_id", meeting_id}, {"lost_device", lost_device}});
  auto [tx, rx] = runtime::mpsc::channel<std::string>(1);
  const fsys::path seg = s.meeting_dir / segment_file_name(s.next_segment_index++);
  std::string join;
  auto opened = on_blocking_pool(
      [seg, meeting_id, tx = std::move(tx)]() mutable { return capture::start_segment(seg, meeting_id, std::nullopt, std::move(tx)); },
      &join);
  if (!opened) {
    logging::error(kSessionTarget, "livenote: device-lost recovery capture thread join error", {{"meeting_id", meeting_id}, {"error", join}});
    return;
  }
  if (!*opened) {
    logging::error(kSessionTarget,
                   "livenote: device-lost recovery failed — recording continues with NO active capture until the user "
                   "pauses/stops (known residual gap, REQ-629 §11)",
                   {{"meeting_id", meeting_id}, {"error", opened->error()}});
    return;
  }
  // This updates the device name but not device_id, so the next resume asks for the user's chosen
  // source again, not for the default input.
  take_capture(s, std::move(**opened), seg);
  // Copied while the lock is held: `s` refers to the registry entry, which another call may erase
  // as soon as the lock is released.
  const std::string name = s.device_name;
  { auto release = std::move(g); }
  capture::emit_capture_resumed(meeting_id, name);
  spawn_capture_watchdog(meeting_id, std::move(rx));
}

// Works on a session already out of the registry, so it needs no lock. The first step that fails
// ends the sequence, the status becomes failed, and that step's error is returned.
std::expected<void, std::string> LiveNoteState::run_stop_finalize(const std::string& meeting_id, Session& s, Clock::time_point entry) {
  auto finalize = [&]() -> std::expected<void, std::string> {
    // A paused session has no open segment and goes straight to the waiting below.
    if (s.state == SessionState::Recording) {
      const auto t = Clock::now();
      if (auto r = stop_current_segment_with_timeout(s, stop_timeout_); !r) return r;
      logging::info(kSessionTarget, "livenote::stop: current segment stopped", {{"elapsed_ms", ms_since(t)}});
    }
    // A capture thread an earlier stop gave up on may still be writing its segment: the join
    // reads every file only once its writer has let go.
    for (const auto& end : s.unfinished)
      if (!end->wait_for(std::chrono::duration_cast<std::chrono::milliseconds>(kUnfinishedWait)))
        logging::error(kSessionTarget, "livenote::stop: a capture thread given up on earlier still runs — joining what is on disk",
                       {{"meeting_id", meeting_id}});
    s.unfinished.clear();
    // Comes after the waiting, so a header is not rewritten under a thread that is still finishing
    // its file. The result is ignored: a repair that fails does not by itself end the stop.
    for (const auto& seg : s.segments) (void)recovery::repair_segment_header(seg);
    const auto t = Clock::now();
    const fsys::path audio = s.meeting_dir / "audio.wav";
    if (auto r = livenote::storage::concat_segments(s.segments, audio, s.ffmpeg_path); !r) return r;
    logging::info(kSessionTarget, "livenote::stop: segments finalized into audio.wav", {{"elapsed_ms", ms_since(t)}, {"audio_path", audio.string()}});
    auto replay = livenote::jotlog::replay(s.jot_log_path);
    if (!replay) return std::unexpected(replay.error());
    types::LiveNoteMeta block;
    block.jots = livenote::storage::fold_draft_into_jots(s.meeting_dir, std::move(replay->jots));
    block.ink_visible = true;
    if (auto w = livenote::storage::write_live_note(s.meeting_dir, block); !w) return w;
    if (auto w = update_stub_meta_status(s.meeting_dir, "pending_pipeline", s.elapsed_now()); !w) return w;
    // The new status is on disk before the id is handed over, so whoever takes it up does not find
    // the note still marked as recording. If that write fails, nothing is enqueued.
    enqueue_(meeting_id);
    logging::info(kSessionTarget, "livenote::stop: SUCCESS — meta.md advanced to pending_pipeline, enqueued",
                  {{"total_elapsed_ms", ms_since(entry)}});
    return {};
  };
  auto r = finalize();
  if (!r) {
    logging::error(kSessionTarget, "livenote::stop: FAILED — marking meta.md status: failed rather than leaving the note silently stuck at status: recording",
                   {{"error", r.error()}, {"total_elapsed_ms", ms_since(entry)}});
    // A failure here is only logged, so the caller still gets the error that made the stop fail.
    if (auto w = update_stub_meta_status(s.meeting_dir, "failed", s.elapsed_now()); !w)
      logging::error(kSessionTarget,
                     "livenote::stop: ALSO failed to write the honest failed status — the note may stay stuck at status: "
                     "recording until the next app-launch zombie sweep (maintenance::rewrite_if_zombie)",
                     {{"error", w.error()}});
  }
  return r;
}

// Takes the session out under the lock and finalizes after releasing it, so a long join does not
// block other meetings. A second stop finds no session, and a failed one does not put it back.
std::expected<void, std::string> LiveNoteState::stop(const std::string& meeting_id) {
  logging::info(kSessionTarget, "livenote::stop: entry", {{"meeting_id", meeting_id}});
  const auto entry = Clock::now();
  std::optional<Session> taken;
  {
    auto g = sessions_.lock();
    const auto waited = ms_since(entry);
    if (waited > 500)
      logging::warn(kSessionTarget,
                    "livenote::stop: sessions lock was held by another in-flight command for a long time before this call "
                    "could even start",
                    {{"lock_wait_ms", waited}});
    auto it = g->find(meeting_id);
    if (it == g->end()) return std::unexpected("livenote_stop: no active session for " + meeting_id);
    // Moved out before the erase, which destroys the registry entry.
    taken.emplace(std::move(it->second));
    g->erase(it);
  }
  logging::info(kSessionTarget, "livenote::stop: session removed from the registry",
                {{"state", state_error_text(taken->state)}, {"segment_count", taken->segments.size()}});
  return run_stop_finalize(meeting_id, *taken, entry);
}

// Removes the session from the registry, then closes the capture before deleting the folder it
// writes to. A capture that fails to stop is logged and does not prevent the delete.
std::expected<void, std::string> LiveNoteState::discard(const std::string& meeting_id) {
  logging::info(kSessionTarget, "livenote::discard: entry", {{"meeting_id", meeting_id}});
  std::optional<Session> taken;
  {
    auto g = sessions_.lock();
    auto it = g->find(meeting_id);
    if (it == g->end()) return std::unexpected("livenote_discard: no active session for " + meeting_id);
    taken.emplace(std::move(it->second));
    g->erase(it);
  }
  if (auto r = stop_current_segment_with_timeout(*taken, stop_timeout_); !r)
    logging::error(kSessionTarget, "livenote::discard: could not cleanly stop capture — proceeding with delete anyway", {{"error", r.error()}});
  const fsys::path dir = taken->meeting_dir;
  std::string join;
  auto removed = on_blocking_pool(
      [dir]() -> std::expected<void, std::string> {
        std::error_code ec;
        // A folder that is already gone counts as removed.
        if (!fsys::is_directory(dir, ec)) return {};
        fsys::remove_all(dir, ec);
        if (ec) return std::unexpected(fmt::format("remove {}: {}", dir.string(), ec.message()));
        return {};
      },
      &join);
  if (!removed) return std::unexpected("livenote_discard: join error: " + join);
  if (!*removed) return *removed;
  logging::info(kSessionTarget, "livenote::discard: session dropped and directory removed");
  return {};
}

// Accepted while recording and while paused. The time comes from the caller and is not checked
// against the session's clock.
std::expected<void, std::string> LiveNoteState::commit_jot(const std::string& meeting_id, const std::string& text, std::uint64_t t_ms) {
  auto g = sessions_.lock();
  auto it = g->find(meeting_id);
  if (it == g->end()) return std::unexpected("livenote_commit_jot: no active session for " + meeting_id);
  if (it->second.state == SessionState::Stopped)
    return std::unexpected(fmt::format("livenote_commit_jot: session for {} already stopped", meeting_id));
  // Log first, then clear the draft: if the append fails, the draft is still there and the text is
  // not lost.
  if (auto r = livenote::jotlog::append(it->second.jot_log_path, types::JotLogRecord{t_ms, text, std::nullopt}); !r) return r;
  return livenote::storage::clear_draft(it->second.meeting_dir);
}

// Does not rewrite the log but appends an edit record. The lock is held from replay to append, so
// the checked index still means the same jot when it is written.
std::expected<void, std::string> LiveNoteState::edit_jot(const std::string& meeting_id, std::uint64_t index, const std::string& text) {
  auto g = sessions_.lock();
  auto it = g->find(meeting_id);
  if (it == g->end()) return std::unexpected("livenote_edit_jot: no active session for " + meeting_id);
  if (it->second.state == SessionState::Stopped)
    return std::unexpected(fmt::format("livenote_edit_jot: session for {} already stopped", meeting_id));
  auto replay = livenote::jotlog::replay(it->second.jot_log_path);
  if (!replay) return std::unexpected(replay.error());
  // Indexes count from 0 in replay order: with 3 jots, 2 is the last one accepted and 3 is
  // refused.
  if (index >= replay->jots.size())
    return std::unexpected(fmt::format("livenote_edit_jot: jot index {} out of range (session has {} jots)", index, replay->jots.size()));
  // The jot's own time is carried over, so an edit changes the words and not the place in the
  // recording.
  return livenote::jotlog::append_edit(it->second.jot_log_path, index, replay->jots[index].t_ms, text);
}

}  // namespace livenote::session
