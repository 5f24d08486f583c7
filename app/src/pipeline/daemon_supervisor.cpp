// One supervisor of the speech daemons: spawns, the orphan guard, leases and respawns share the state its internal header declares for this file alone.
#include "pipeline/daemon_supervisor.h"
#include "pipeline/daemon_supervisor_internal.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "bytes.h"
#include "fs/fs.h"
#include "log/log.h"
#include "proc/proc.h"
#include "storage/user_config.h"
#include "text/ascii.h"
#include "text/text.h"

namespace daemon_supervisor {
namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

constexpr std::string_view kDaemonSupervisorTarget = "quorvane::daemon_supervisor";
// Longest line kept from a daemon; the rest of a longer one is dropped, so a daemon that never
// writes a line feed cannot grow our memory.
constexpr std::size_t kMaxLine = 64 * 1024;
// How often a ready wait looks at the clock and the stop request while no line arrives.
constexpr auto kPollSlice = 50ms;

std::string os_error(int err) { return std::strerror(err); }

using proc::Fd;

}  // namespace

// The daemon's standard output, read line by line through an 8 KiB buffer under its own lock.
// DaemonHandle::State holds one, so it lives beside that type rather than in the file's own names.
class LineReader {
 public:
  explicit LineReader(Fd fd) : fd_(std::move(fd)) {}
  // `nothing_yet` means the slice passed or a signal broke the wait, and the caller may ask again.
  // `eof` is final: once `eof_` is set the descriptor is not read again.
  enum class Got { line, eof, nothing_yet };
  // Waits at most `slice` for more input.
  Got next(std::string& line, std::chrono::milliseconds slice) {
    std::lock_guard lock(mu_);
    while (true) {
      // Buffered lines are handed out before the pipe is polled again, so several lines that
      // arrive in one chunk come out one per call without waiting.
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        line = buf_.substr(0, std::min(nl, kMaxLine));
        buf_.erase(0, nl + 1);
        if (!cutting_) return Got::line;
        cutting_ = false;
        continue;  // the tail of a line already cut
      }
      // No line feed in 65536 or more bytes: the first 65536 are returned as the line and the rest
      // of the buffer is dropped. While `cutting_` is set, later full buffers are dropped without
      // being returned, until a line feed ends the long line. As a read adds at most 8192 bytes,
      // the buffer never holds more than 65535 + 8192 bytes.
      if (buf_.size() >= kMaxLine) {
        if (!cutting_) line = buf_.substr(0, kMaxLine);
        buf_.clear();
        bool first = !cutting_;
        cutting_ = true;
        if (first) return Got::line;
      }
      if (eof_) {
        // A last line without a line feed is still returned once, and the call after it finds the
        // buffer empty and reports `eof`. The unfinished tail of a cut line is not returned, since
        // its beginning already was.
        if (buf_.empty() || cutting_) return Got::eof;
        line = std::exchange(buf_, {});
        return Got::line;
      }
      pollfd p{fd_.get(), POLLIN, 0};
      int rc = ::poll(&p, 1, static_cast<int>(slice.count()));
      if (rc < 0 && errno != EINTR) {
        eof_ = true;  // a read error counts as the end
        continue;
      }
      // Zero is a timeout, and a negative value here can only be EINTR. Both go back to the
      // caller, so it can look at its clock and stop request.
      if (rc <= 0) return Got::nothing_yet;
      char chunk[8192];
      ssize_t n = ::read(fd_.get(), chunk, sizeof chunk);
      if (n > 0)
        buf_.append(chunk, static_cast<std::size_t>(n));
      else if (n == 0 || (errno != EINTR && errno != EAGAIN))
        eof_ = true;
    }
  }
  int fd() const { return fd_.get(); }

 private:
  std::mutex mu_;
  Fd fd_;
  std::string buf_;
  bool eof_ = false;
  // True from the moment an overlong line has been returned until its line feed is found. Whatever
  // arrives in between belongs to that line and must not be taken for a new one.
  bool cutting_ = false;
};

namespace {

// An unset variable, an empty one and one that is not valid UTF-8 all give no value, so callers
// fall through to their next choice.
std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v || !text::valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

// Writes `whole.frac` without trailing zeros. `digits` is the full width of the fraction and
// restores its leading zeros: whole 1, frac 50000, digits 6 gives "050000", then "05", so the
// result is "1.05" plus the unit. A zero fraction leaves out the point as well.
std::string trim_fraction(std::uint64_t whole, std::uint64_t frac, int digits, std::string_view unit) {
  std::string out = std::to_string(whole);
  if (frac != 0) {
    std::string f = fmt::format("{:0{}}", frac, digits);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  return out + std::string(unit);
}

// Whether two executable paths name the same file: equal bytes, or equal once both resolve.
bool same_executable(const std::string& recorded, const std::string& live) {
  if (recorded == live) return true;
  std::error_code e1, e2;
  auto a = std::filesystem::canonical(recorded, e1);
  auto b = std::filesystem::canonical(live, e2);
  return !e1 && !e2 && a == b;
}

}  // namespace

// ---- folders, names, small helpers ----

std::filesystem::path home_dir() {
  if (auto h = env_text("QUORVANE_USER_HOME")) return *h;
  if (auto h = env_text("HOME")) return *h;
  if (auto dir = fs::private_fallback_dir()) return *dir;
  return "/nonexistent";  // no folder of anyone else's: every write fails and is ignored
}

std::filesystem::path pid_file_path() { return Paths{home_dir()}.pid_file(); }

// A file that cannot be read and one that does not parse look the same to the caller: no value.
std::optional<DaemonPids> read_pid_file(const std::filesystem::path& path) {
  auto text = fs::read_file(path);
  if (!text) return std::nullopt;
  auto pids = json::from_text<DaemonPids>(*text);
  if (!pids) return std::nullopt;
  return *pids;
}

// Creates the parent folder first, then replaces the file atomically, so a reader does not meet
// half-written JSON. False means the folder or the write failed.
bool write_pid_file(const std::filesystem::path& path, const DaemonPids& pids) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return false;
  return fs::atomic_write(path, json::to_text(pids)).has_value();
}

// The text form that goes into the pid file. `live_exe_path` applies the same lossy conversion, so
// a path with invalid UTF-8 can still compare equal in `same_executable`.
std::string path_text(const std::filesystem::path& p) { return text::lossy_utf8(p.native()); }

// The name used in log lines. For the whisper slot it differs from the executable's name, so the
// two functions cannot stand in for each other.
std::string_view label_of(Slot slot) {
  switch (slot) {
    case Slot::rastik: return "rastik";
    case Slot::benquil: return "benquil";
    case Slot::whisper: return "whisper-cli";
  }
  return "";
}

std::string_view executable_of(Slot slot) {
  switch (slot) {
    case Slot::rastik: return "rastik";
    case Slot::benquil: return "benquil";
    case Slot::whisper: return "ostrel";
  }
  return "";
}

std::string_view fd_variable_of(Slot slot) {
  switch (slot) {
    case Slot::rastik: return "QUORVANE_RASTIK_DAEMON_FDS";
    case Slot::benquil: return "QUORVANE_BENQUIL_DAEMON_FDS";
    case Slot::whisper: return "QUORVANE_WHISPER_DAEMON_FDS";
  }
  return "";
}

std::string_view target_name(AsrPrewarmTarget target) {
  switch (target) {
    case AsrPrewarmTarget::Parakeet: return "Parakeet";
    case AsrPrewarmTarget::Whisper: return "Whisper";
    case AsrPrewarmTarget::None: return "None";
  }
  return "";
}

// Case and surrounding spaces do not matter, but the code must match as a whole: " ZH-Hans "
// counts, "zh-cn" does not. Korean is not in this set; `asr_prewarm_target` handles it separately.
bool is_cjk_language(std::string_view code) {
  const std::string c = text::ascii_lower(text::trim(code));
  return c == "zh" || c == "ja" || c == "zh-hans" || c == "zh-hant";
}

// For the CJK codes the configured engine decides, and any engine other than whisper_turbo means
// that no recogniser is warmed. Korean, Arabic, Hebrew and Hindi go to Whisper whatever the engine
// setting is. Everything else, an empty language included, ends at Parakeet.
AsrPrewarmTarget asr_prewarm_target(const types::UserConfig& config) {
  const std::string lang = text::ascii_lower(text::trim(config.primary_language));
  if (is_cjk_language(lang))
    return config.cjk_asr_engine == types::CjkAsrEngine::whisper_turbo ? AsrPrewarmTarget::Whisper
                                                                       : AsrPrewarmTarget::None;
  if (lang == "ko" || lang == "ar" || lang == "he" || lang == "hi") return AsrPrewarmTarget::Whisper;
  return AsrPrewarmTarget::Parakeet;
}

AsrPrewarmTarget asr_prewarm_target() { return asr_prewarm_target(storage::user_config::load()); }

// For "rastik" the variable is QUORVANE_RASTIK_CLI. Its value is used only if it is an absolute
// path; otherwise the program is expected beside our own executable. The result is empty when our
// own path is unknown, and `spawn_daemon` then reports a missing binary. Whether the file exists
// is checked there, not here.
std::filesystem::path resolve_sidecar_path(std::string_view name) {
  const std::string variable = "QUORVANE_" + [&] {
    std::string up(name);
    for (char& c : up) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    return up;
  }() + "_CLI";
  if (auto v = proc::child_env(variable); v && !v->empty() && v->front() == '/') return *v;
  const auto self = proc::self_exe();
  if (self.empty()) return {};
  return self.parent_path() / name;
}

// One second of silence: 16000 samples of 2 bytes make 32000 data bytes, and the 44-byte header
// brings the file to 32044. The RIFF size leaves out its own first 8 bytes, hence 32036. Changing
// the length means changing the reserve, both sizes and the append together.
std::string silence_wav() {
  std::string w;
  w.reserve(32044);
  w += "RIFF";
  bytes::put_le32(w, 32036);
  w += "WAVEfmt ";
  bytes::put_le32(w, 16);
  bytes::put_le16(w, 1);      // PCM
  bytes::put_le16(w, 1);      // mono
  bytes::put_le32(w, 16000);  // samples per second
  bytes::put_le32(w, 32000);  // bytes per second
  bytes::put_le16(w, 2);      // block align
  bytes::put_le16(w, 16);     // bits per sample
  w += "data";
  bytes::put_le32(w, 32000);
  w.append(32000, '\0');
  return w;
}

std::string daemon_log_line(std::chrono::system_clock::time_point at, std::string_view message) {
  auto secs = std::chrono::floor<std::chrono::seconds>(at);
  // Times before 1970 are written as the epoch itself.
  if (secs.time_since_epoch().count() < 0) secs = std::chrono::sys_seconds{};
  const auto day = std::chrono::floor<std::chrono::days>(secs);
  const std::chrono::year_month_day ymd{day};
  const std::chrono::hh_mm_ss hms{secs - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z {}\n", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count(), message);
}

// Logging must not disturb the supervisor, so a failed open or write is ignored. The folder is not
// created here; `run_daemons` does that before its first log line.
void append_daemon_log(const std::filesystem::path& log, std::string_view message,
                       std::chrono::system_clock::time_point at) {
  int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return;
  const std::string line = daemon_log_line(at, message);
  // One write, so lines from several threads never mix.
  [[maybe_unused]] ssize_t n = ::write(fd, line.data(), line.size());
  ::close(fd);
}

// Picks the largest unit that gives at least 1 and keeps the exact fraction: 1,500,000 ns becomes
// "1.5ms" and 300 s becomes "300s". Negative durations are shown as "0ns".
std::string short_duration(std::chrono::nanoseconds d) {
  const auto ns = static_cast<std::uint64_t>(std::max<std::int64_t>(d.count(), 0));
  if (ns >= 1'000'000'000) return trim_fraction(ns / 1'000'000'000, ns % 1'000'000'000, 9, "s");
  if (ns >= 1'000'000) return trim_fraction(ns / 1'000'000, ns % 1'000'000, 6, "ms");
  if (ns >= 1'000) return trim_fraction(ns / 1'000, ns % 1'000, 3, "\u00b5s");
  return std::to_string(ns) + "ns";
}

// Doubles from 5 s: counts 0 to 5 give 5, 10, 20, 40, 80 and 160 s, and 6 gives 320, cut to 300.
// Capping the shift at 6 keeps it defined for huge counts. `check_and_respawn` raises the count
// before it asks, so the first wait there is 10 s.
std::chrono::seconds backoff_for(std::uint32_t quick_deaths) {
  const auto shift = std::min<std::uint32_t>(quick_deaths, 6);
  return std::min(std::chrono::seconds(5 * (1u << shift)), std::chrono::seconds(300));
}

// ---- one daemon ----

struct DaemonHandle::State {
  // Guards `process` and `killed`, so that an aliveness check cannot touch the process while
  // `kill_and_reap` is moving it away.
  std::mutex process_mu;
  proc::Process process;
  // A copy of the process id that stays readable without the lock, even after `process` has been
  // moved to the reaper thread.
  pid_t pid = -1;
  std::shared_ptr<Fd> writer;          // the daemon's stdin, kept open; never written
  std::shared_ptr<LineReader> reader;  // the daemon's stdout; read only by ready waits
  Fd child_write, child_read;          // duplicates for children
  // Starts as loading and is set once a ready wait has ended. Only a daemon marked ready is
  // leased.
  std::atomic<DaemonReadiness> readiness{DaemonReadiness::loading};
  // Set while one `DaemonFdLease` holds this daemon's descriptors. The atomic exchange in
  // `get_daemon_fd_env_vars` decides who gets it, and `DaemonFdLease::release` clears it.
  std::atomic<bool> leased{false};
  bool killed = false;  // under process_mu; the process may have gone to the background reaper
};

DaemonHandle::DaemonHandle(std::unique_ptr<State> state) : s_(std::move(state)) {}
DaemonHandle::~DaemonHandle() = default;

pid_t DaemonHandle::pid() const { return s_->pid; }

// `killed` is tested first because `process` may already have been moved away by then. A killed
// daemon counts as dead even if its reaper is still waiting for it.
bool DaemonHandle::is_alive() {
  std::lock_guard lock(s_->process_mu);
  return !s_->killed && !s_->process.try_wait().has_value();
}

// Works once per handle, and later calls return at once. It signals the process group, then polls
// every 5 ms until the process is reaped or `wait` has passed. The lock is held all that time, so
// a concurrent `is_alive` blocks until this returns.
void DaemonHandle::kill_and_reap(std::chrono::milliseconds wait) {
  std::lock_guard lock(s_->process_mu);
  if (s_->killed) return;
  s_->killed = true;
  s_->process.kill_group();
  const auto give_up = steady::now() + wait;
  while (!s_->process.try_wait()) {
    if (steady::now() >= give_up) {
      // A daemon stuck in the kernel: the reap may take long, but it must happen.
      std::thread([p = std::move(s_->process)]() mutable { p.reap(); }).detach();
      return;
    }
    std::this_thread::sleep_for(5ms);
  }
}

DaemonReadiness DaemonHandle::readiness() const { return s_->readiness.load(); }
void DaemonHandle::set_readiness(DaemonReadiness r) { s_->readiness.store(r); }
int DaemonHandle::child_read_fd() const { return s_->child_read.get(); }
int DaemonHandle::child_write_fd() const { return s_->child_write.get(); }

// Reads the daemon's output until a JSON object has "status" equal to "ready" or "error". Blank
// lines are skipped; other lines that are not such an object reach `on_line` but do not end the
// wait. The stop request comes before the deadline, so a stop is not reported as a timeout.
DaemonHandle::ReadyOutcome DaemonHandle::wait_ready(runtime::Clock& clock, std::chrono::nanoseconds limit,
                                                    std::stop_token stop,
                                                    const std::function<void(const std::string&)>& on_line) {
  using Kind = ReadyOutcome::Kind;
  auto reader = s_->reader;      // shared: the slot may be emptied meanwhile
  auto writer = s_->writer;
  const auto deadline = clock.now() + limit;
  std::string line;
  while (true) {
    if (stop.stop_requested()) return {Kind::stopped, {}};
    if (clock.now() >= deadline) return {Kind::timeout, {}};
    // The short slice bounds how late a stop request or the deadline is noticed while the daemon
    // is silent.
    auto got = reader->next(line, kPollSlice);
    if (got == LineReader::Got::eof) return {Kind::eof, {}};
    if (got == LineReader::Got::nothing_yet) continue;
    const std::string trimmed = text::trim(line);
    if (trimmed.empty()) continue;
    if (on_line) on_line(trimmed);
    auto value = json::parse(trimmed);
    if (!value || !value->is_object()) continue;
    const json::Value* status = value->find("status");
    if (!status || !status->is_string()) continue;
    if (status->as_string() == "ready") return {Kind::ready, {}};
    if (status->as_string() == "error") {
      const json::Value* error = value->find("error");
      // An error report without a text is passed on as "unknown", so the caller has something to
      // log.
      return {Kind::error, error && error->is_string() ? error->as_string() : std::string("unknown")};
    }
  }
}

// Starts one daemon with a pipe to its input and one from its output, and returns a handle that
// owns our ends. It does not wait for readiness: the handle begins as loading and the caller runs
// `wait_ready`. On an early return the `Fd` objects close whatever was opened so far.
std::expected<HandlePtr, std::string> spawn_daemon(const std::filesystem::path& exe, const std::filesystem::path& warmup,
                                                   const std::filesystem::path& log, Slot slot,
                                                   std::chrono::system_clock::time_point at) {
  const std::string label(label_of(slot));
  std::error_code ec;
  // Only an absolute path: a relative one would run whatever the working folder holds.
  if (exe.empty() || !exe.is_absolute() || !std::filesystem::is_regular_file(exe, ec))
    return std::unexpected(fmt::format("{}: binary not found at {}", label,
                                       exe.empty() ? std::string(executable_of(slot)) : exe.string()));
  // Pipe `a` carries data to the daemon's input and pipe `b` carries its output back.
  // Close-on-exec keeps the ends out of other children; a stray copy of `b`'s write end would keep
  // us from seeing end of file when the daemon dies.
  int a[2], b[2];
  if (::pipe2(a, O_CLOEXEC) != 0) return std::unexpected(fmt::format("pipe() failed: {}", os_error(errno)));
  Fd a_read(a[0]), a_write(a[1]);
  if (::pipe2(b, O_CLOEXEC) != 0) return std::unexpected(fmt::format("pipe() failed: {}", os_error(errno)));
  Fd b_read(b[0]), b_write(b[1]);
  // Second descriptors for the same pipe ends, meant for a child that talks to the daemon
  // directly. The 3 asks for a number of at least 3, which keeps clear of standard input, output
  // and error.
  Fd child_write(::fcntl(a_write.get(), F_DUPFD_CLOEXEC, 3));
  if (!child_write) return std::unexpected(fmt::format("dup({}) failed: {}", a_write.get(), os_error(errno)));
  Fd child_read(::fcntl(b_read.get(), F_DUPFD_CLOEXEC, 3));
  if (!child_read) return std::unexpected(fmt::format("dup({}) failed: {}", b_read.get(), os_error(errno)));
  // Opened for appending, like `append_daemon_log` does, so the daemon's own output and our lines
  // go to the end of the file without overwriting each other.
  Fd log_fd(::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
  if (!log_fd) return std::unexpected(fmt::format("{}: open log failed: {}", label, os_error(errno)));

  // Looked up at each spawn rather than once, so a model folder that appears later is used from
  // the next respawn on. `retire_benquil_for_local_models` relies on this.
  std::optional<std::string> model_dir;
  if (slot == Slot::benquil) {
    auto dir = proc::child_env("QUORVANE_BENQUIL_MODEL_DIR");
    if (dir && text::valid_utf8(*dir) && !dir->empty() && std::filesystem::exists(*dir, ec)) {
      model_dir = *dir;
      append_daemon_log(log, "benquil: using bundled model dir " + *dir, at);
    } else {
      append_daemon_log(log, "benquil: bundled model dir absent — falling back to HF download", at);
    }
  }
  std::vector<std::string> args{"--server", "--warmup-audio"};
  args.push_back(text::valid_utf8(warmup.native()) ? warmup.string() : std::string());
  if (model_dir) {
    args.emplace_back("--model-dir");
    args.push_back(*model_dir);
  }
  // A warm daemon outlives an app that is killed: the next launch finds it through the pid file.
  auto process = proc::Process::spawn(exe, args, {.parent_death_signal = 0}, a_read.get(), b_write.get(), log_fd.get());
  if (!process) return std::unexpected(fmt::format("{}: spawn failed: {}", label, process.error().reason));
  auto s = std::make_unique<DaemonHandle::State>();
  // The pid is read before the move, because `*process` must not be asked for it afterwards.
  s->pid = process->pid();
  s->process = std::move(*process);
  s->writer = std::make_shared<Fd>(std::move(a_write));
  s->reader = std::make_shared<LineReader>(std::move(b_read));
  s->child_write = std::move(child_write);
  s->child_read = std::move(child_read);
  append_daemon_log(log, fmt::format("daemon: {} spawned pid={}", label, s->pid), at);
  return std::make_shared<DaemonHandle>(std::move(s));
  // The child's ends (a_read, b_write, log_fd) close here.
}

// ---- orphans ----

std::optional<std::string> live_exe_path(pid_t pid) {
  char buf[4096];
  const std::string link = fmt::format("/proc/{}/exe", pid);
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  if (n <= 0) return std::nullopt;
  // `readlink` does not write a terminating zero, so the length has to come from its return value.
  std::string path(buf, static_cast<std::size_t>(n));
  // After an update replaced the file, the kernel shows the old one with this suffix.
  constexpr std::string_view deleted = " (deleted)";
  if (path.ends_with(deleted)) path.erase(path.size() - deleted.size());
  return text::lossy_utf8(path);
}

// Sends SIGKILL to a recorded pid only if it is plausible, is not our own, still exists and runs
// the recorded executable. A pid can be given to an unrelated process after the daemon ends, so
// the number alone proves nothing. Each check that fails leaves the process untouched and logs
// why.
void kill_verified_orphan(std::uint64_t pid, std::string_view recorded_path, std::string_view label,
                          const std::filesystem::path& log) {
  const std::string l(label);
  const auto now = std::chrono::system_clock::now();
  // A pid past INT_MAX would turn negative as a pid_t, and kill() of a negative pid signals a
  // whole process group (-1: every process we may signal).
  if (pid <= 1 || pid > static_cast<std::uint64_t>(INT_MAX)) {
    append_daemon_log(log, fmt::format("daemon: orphan {} pid={} — refusing (implausible pid)", l, pid), now);
    logging::warn(kDaemonSupervisorTarget,
                  pid <= 1 ? "daemon_supervisor: refusing orphan kill — implausible pid (0/1)"
                           : "daemon_supervisor: refusing orphan kill — implausible pid (out of range)",
                  {{"pid", pid}, {"label", l}});
    return;
  }
  // The cast comes after the range check, so `p` is a positive number above 1 here.
  const auto p = static_cast<pid_t>(pid);
  if (p == ::getpid()) {
    append_daemon_log(log, fmt::format("daemon: orphan {} pid={} == our own pid — REFUSING self-SIGKILL (B-008 guard)", l, pid), now);
    logging::warn(kDaemonSupervisorTarget, "daemon_supervisor: B-008 guard fired — recorded orphan pid is our OWN process; refusing SIGKILL",
                  {{"pid", pid}, {"label", l}});
    return;
  }
  // Signal 0 delivers nothing; it only asks whether the pid can be signalled.
  if (::kill(p, 0) != 0) {
    logging::debug(kDaemonSupervisorTarget, "daemon_supervisor: recorded orphan pid no longer exists — nothing to do",
                   {{"pid", pid}, {"label", l}});
    return;
  }
  if (recorded_path.empty()) {
    append_daemon_log(log, fmt::format("daemon: orphan {} pid={} — no recorded exe path (old-format daemon-pids.json); refusing SIGKILL", l, pid), now);
    logging::warn(kDaemonSupervisorTarget, "daemon_supervisor: no recorded exe path for live orphan pid (old pids.json format) — refusing SIGKILL",
                  {{"pid", pid}, {"label", l}});
    return;
  }
  // The last check and the decisive one: a pid that was reused normally shows another executable
  // here.
  auto live = live_exe_path(p);
  if (!live) {
    append_daemon_log(log, fmt::format("daemon: orphan {} pid={} — proc_pidpath lookup failed; refusing SIGKILL", l, pid), now);
    logging::warn(kDaemonSupervisorTarget, "daemon_supervisor: proc_pidpath failed for live orphan pid — refusing SIGKILL",
                  {{"pid", pid}, {"label", l}});
    return;
  }
  const std::string recorded(recorded_path);
  if (!same_executable(recorded, *live)) {
    append_daemon_log(log, fmt::format("daemon: orphan {} pid={} — exe path mismatch (recorded={}, live={}); refusing SIGKILL (PID reuse)", l, pid, recorded, *live), now);
    logging::warn(kDaemonSupervisorTarget, "daemon_supervisor: exe path mismatch on orphan pid — PID reuse detected, refusing SIGKILL",
                  {{"pid", pid}, {"label", l}, {"recorded", recorded}, {"live", *live}});
    return;
  }
  ::kill(p, SIGKILL);
  append_daemon_log(log, fmt::format("daemon: orphan {} pid={} SIGKILL'd (exe path verified: {})", l, pid, *live), now);
  logging::info(kDaemonSupervisorTarget, "daemon_supervisor: SIGKILL'd verified orphan daemon", {{"pid", pid}, {"label", l}, {"path", *live}});
}

// Cleans up after an earlier run of the app. The pid file is removed at the end even if it did not
// parse or a kill was refused, so the same stale entries are not tried again at the next launch. A
// file that cannot be read is left in place.
void clear_orphans(const std::filesystem::path& pid_file, const std::filesystem::path& log) {
  std::error_code ec;
  if (!std::filesystem::exists(pid_file, ec)) return;
  auto text = fs::read_file(pid_file);
  if (!text) return;
  if (auto pids = json::from_text<DaemonPids>(*text)) {
    kill_verified_orphan(pids->rastik_pid, pids->rastik_path, "rastik", log);
    kill_verified_orphan(pids->benquil_pid, pids->benquil_path, "benquil", log);
    // A pid of 0 means that no daemon was recorded for the slot, so there is nothing to verify.
    if (pids->whisper_pid != 0) kill_verified_orphan(pids->whisper_pid, pids->whisper_path, "whisper-cli", log);
  }
  std::filesystem::remove(pid_file, ec);
}

// ---- leases ----

DaemonFdLease& DaemonFdLease::operator=(DaemonFdLease&& o) noexcept {
  if (this != &o) {
    release();
    vars_ = std::move(o.vars_);
    held_ = std::move(o.held_);
    o.held_.clear();
  }
  return *this;
}

DaemonFdLease::~DaemonFdLease() { release(); }

// May be called more than once: the list is empty after the first call. The handles in `held_` are
// shared, so the descriptor numbers stay valid for the life of the lease even if the supervisor
// empties the slot meanwhile.
void DaemonFdLease::release() {
  for (auto& h : held_) h->s_->leased.store(false);
  held_.clear();
  vars_ = {};
}

// Variables for the environment of the child that will use the daemons. A slot that was not leased
// has no entry.
std::vector<std::pair<std::string, std::string>> DaemonFdLease::env() const {
  std::vector<std::pair<std::string, std::string>> out;
  if (vars_.rastik) out.emplace_back(fd_variable_of(Slot::rastik), *vars_.rastik);
  if (vars_.benquil) out.emplace_back(fd_variable_of(Slot::benquil), *vars_.benquil);
  if (vars_.whisper) out.emplace_back(fd_variable_of(Slot::whisper), *vars_.whisper);
  return out;
}

// The same descriptors that `env` names. They are marked close-on-exec, so whoever starts the
// child must let exactly these numbers through, or the values in the variables point at nothing.
std::vector<int> DaemonFdLease::fds() const {
  std::vector<int> out;
  for (const auto& h : held_) {
    out.push_back(h->child_read_fd());
    out.push_back(h->child_write_fd());
  }
  return out;
}

// ---- the supervisor ----

const std::filesystem::path& Supervisor::Exes::of(Slot s) const {
  switch (s) {
    case Slot::rastik: return rastik;
    case Slot::benquil: return benquil;
    case Slot::whisper: return ostrel;
  }
  return rastik;
}

// The initialisers read `settings_` and not the parameter, which has been moved from by then. That
// needs `settings_` to be declared before `paths_` and `clock_`. The clock pointer must not be
// null and is used for the supervisor's whole life.
Supervisor::Supervisor(Settings settings)
    : settings_(std::move(settings)), paths_{settings_.home}, clock_(*settings_.clock) {}

// The threads are stopped and joined first, so that none of them can put a new daemon into a slot
// while the old ones are killed.
Supervisor::~Supervisor() {
  shutdown();
  std::array<HandlePtr, 3> left;
  {
    std::lock_guard lock(state_mu_);
    // Taken out under the lock but killed outside it, because `kill_and_reap` may wait.
    left = std::exchange(slots_, {});
  }
  for (auto& h : left)
    if (h) h->kill_and_reap();
}

void Supervisor::log(std::string_view message) const {
  append_daemon_log(paths_.log_file(), message, clock_.system_now());
}

Supervisor::Exes Supervisor::resolve_exes() const {
  return Exes{settings_.resolve("rastik"), settings_.resolve("benquil"), settings_.resolve("ostrel")};
}

std::optional<pid_t> Supervisor::pid_in(Slot slot) const {
  std::lock_guard lock(state_mu_);
  const auto& h = slots_[static_cast<std::size_t>(slot)];
  if (!h) return std::nullopt;
  return h->pid();
}

// Copies the pids under the lock and writes the file after releasing it, so leases and status
// queries do not wait for the disk. An empty slot is recorded as pid 0, while its path is written
// all the same.
void Supervisor::write_pids(const Exes& exes) {
  DaemonPids pids;
  {
    std::lock_guard lock(state_mu_);
    auto pid_of = [&](Slot s) -> std::uint32_t {
      const auto& h = slots_[static_cast<std::size_t>(s)];
      return h ? static_cast<std::uint32_t>(h->pid()) : 0;
    };
    pids.rastik_pid = pid_of(Slot::rastik);
    pids.benquil_pid = pid_of(Slot::benquil);
    pids.whisper_pid = pid_of(Slot::whisper);
  }
  pids.rastik_path = path_text(exes.rastik);
  pids.benquil_path = path_text(exes.benquil);
  pids.whisper_path = path_text(exes.ostrel);
  write_pid_file(paths_.pid_file(), pids);
}

// Runs `fn` on a thread that `shutdown` will join. The token comes from the supervisor's own stop
// source, so one request reaches all such threads.
void Supervisor::start_background(std::function<void(std::stop_token)> fn) {
  std::lock_guard lock(threads_mu_);
  // Threads that have finished are joined here, so their resources do not pile up.
  background_.remove_if([](Background& b) { return b.done->load(); });
  // Tested under `threads_mu_`. `shutdown` requests the stop before it takes this lock, so a
  // thread is either already in the list when `shutdown` collects it or is not started at all.
  if (stop_.stop_requested()) return;
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto token = stop_.get_token();
  background_.push_back(Background{done, std::jthread([fn = std::move(fn), done, token] {
                                     fn(token);
                                     done->store(true);
                                   })});
}

// The launch sequence, which takes effect only on the first call. It blocks until the rastik and
// benquil waits have ended, so it belongs on a thread that may wait for models to load.
void Supervisor::run_daemons() {
  if (started_.exchange(true)) return;
  std::error_code ec;
  for (const auto& dir : {paths_.log_dir(), paths_.cache_dir(), paths_.prewarm_dir()})
    std::filesystem::create_directories(dir, ec);
  log("daemon: supervisor starting");
  // Must come before the first spawn is recorded: this kills whatever the pid file names and then
  // deletes the file.
  clear_orphans(paths_.pid_file(), paths_.log_file());

  const auto warmup = paths_.warmup_audio();
  if (!std::filesystem::exists(warmup, ec)) {
    if (auto w = fs::atomic_write(warmup, silence_wav()); !w)
      log(fmt::format("daemon: silence-wav error: write silence wav {}: {}", warmup.string(), w.error()));
  }
  const Exes exes = resolve_exes();
  const auto target = settings_.target();
  log(fmt::format("daemon: ASR pre-warm target = {} (from UserConfig.primary_language)", target_name(target)));

  // A failed spawn is logged and leaves the slot empty. The launch goes on without that daemon,
  // and the watchdog tries it again later.
  auto spawn = [&](Slot slot) -> HandlePtr {
    auto h = spawn_daemon(exes.of(slot), warmup, paths_.log_file(), slot, clock_.system_now());
    if (!h) {
      log(fmt::format("daemon: {} spawn failed: {}", label_of(slot), h.error()));
      return nullptr;
    }
    log(fmt::format("daemon: {} pid={}", label_of(slot), (*h)->pid()));
    return *h;
  };
  std::array<HandlePtr, 3> spawned;
  // The names are bound by position, and the array is later indexed by the value of `Slot`, so the
  // order here must match that enumeration.
  auto& [rastik, benquil, whisper] = spawned;
  // Benquil is started whatever the target is; the target only chooses between the two
  // recognisers.
  benquil = spawn(Slot::benquil);
  if (target == AsrPrewarmTarget::Parakeet) {
    rastik = spawn(Slot::rastik);
    log("daemon: whisper-cli not pre-warmed (not the primary-language ASR)");
  } else if (target == AsrPrewarmTarget::Whisper) {
    log("daemon: rastik not pre-warmed (not the primary-language ASR)");
    whisper = spawn(Slot::whisper);
  } else {
    log("daemon: rastik not pre-warmed (not the primary-language ASR)");
    log("daemon: whisper-cli not pre-warmed (not the primary-language ASR)");
  }
  auto pid_of = [](const HandlePtr& h) -> std::uint32_t { return h ? static_cast<std::uint32_t>(h->pid()) : 0; };
  // Written before the ready waits, so that if the app dies while models are loading, the next
  // launch still finds the pids.
  write_pid_file(paths_.pid_file(), DaemonPids{pid_of(rastik), pid_of(benquil), pid_of(whisper), path_text(exes.rastik),
                                               path_text(exes.benquil), path_text(exes.ostrel)});

  // Both daemons are already running and load side by side, but the waits come one after the
  // other, each with its own limit. The launch can therefore take up to twice
  // `initial_ready_limit`. Whisper is left to a background wait.
  for (Slot slot : {Slot::rastik, Slot::benquil}) {
    const HandlePtr& h = spawned[static_cast<std::size_t>(slot)];
    if (!h) continue;
    const std::string label(label_of(slot));
    auto r = h->wait_ready(clock_, settings_.initial_ready_limit, stop_.get_token(),
                           [&](const std::string& line) { log(fmt::format("daemon: {} <- {}", label, line)); });
    using Kind = DaemonHandle::ReadyOutcome::Kind;
    switch (r.kind) {
      case Kind::ready: log(fmt::format("daemon: {} READY", label)); break;
      case Kind::error: log(fmt::format("daemon: {} reported error: {}", label, r.message)); break;
      case Kind::eof: log(fmt::format("daemon: {} EOF before ready", label)); break;
      case Kind::timeout: log(fmt::format("daemon: {} timed out waiting for ready", label)); break;
      case Kind::stopped: break;
    }
    // An error, end of file, a timeout and a stop all leave the daemon marked down, so it is not
    // leased even if its process is still running.
    h->set_readiness(r.kind == Kind::ready ? DaemonReadiness::ready : DaemonReadiness::down);
  }
  {
    // Leases and status queries look only at `slots_`, so the daemons started above become visible
    // to them here, with their readiness already decided.
    std::lock_guard lock(state_mu_);
    slots_ = spawned;
  }
  log("daemon: supervisor init complete (whisper warming in background)");
  start_whisper_ready_wait();
  std::lock_guard lock(threads_mu_);
  // The same rule as in `start_background`: with the stop tested under the lock, `shutdown` cannot
  // miss a watchdog that is just being started.
  if (!stop_.stop_requested())
    watchdog_ = std::jthread([this, exes, token = stop_.get_token()] { watchdog(token, exes); });
}

// Called at launch whatever the target is; with an empty whisper slot the thread ends at once. The
// handle is copied under the lock and the long wait runs without it, so other users of the slots
// are not held up.
void Supervisor::start_whisper_ready_wait() {
  start_background([this](std::stop_token stop) {
    HandlePtr h;
    {
      std::lock_guard lock(state_mu_);
      h = slot_ref(Slot::whisper);
    }
    if (!h) return;
    auto r = h->wait_ready(clock_, settings_.whisper_ready_limit, stop,
                           [&](const std::string& line) { log("daemon: whisper-cli <- " + line); });
    using Kind = DaemonHandle::ReadyOutcome::Kind;
    switch (r.kind) {
      case Kind::ready: log("daemon: whisper-cli READY"); break;
      case Kind::error: log("daemon: whisper-cli error: " + r.message); break;
      case Kind::eof: log("daemon: whisper-cli EOF before ready"); break;
      case Kind::timeout: log("daemon: whisper-cli timed out waiting for ready"); break;
      // At shut-down the readiness keeps its last value, since the wait has learned nothing about
      // the daemon.
      case Kind::stopped: return;
    }
    std::lock_guard lock(state_mu_);
    if (auto& now_held = slot_ref(Slot::whisper))
      now_held->set_readiness(r.kind == Kind::ready ? DaemonReadiness::ready : DaemonReadiness::down);
  });
}

// Sleeps first, so the first pass comes one full period after launch. It keeps using the
// executable paths resolved at launch, whereas `reconcile` resolves them afresh.
void Supervisor::watchdog(std::stop_token stop, Exes exes) {
  // Runs until shut-down, also while every slot is empty: a daemon whose respawn is deferred or
  // whose executable is missing is retried when its back-off has passed.
  while (clock_.sleep_for(settings_.watchdog_period, stop)) reconcile_with(exes);
  log("daemon: watchdog detected shutdown — exiting");
}

// Returns at once. The pass itself may kill one daemon and wait for another to load, so it runs on
// a background thread.
void Supervisor::retarget_now() {
  start_background([this](std::stop_token) {
    log("daemon: retarget_now (Settings language/engine change)");
    reconcile();
  });
}

void Supervisor::reconcile() { reconcile_with(resolve_exes()); }

// One pass that brings the running daemons in line with the current settings: benquil is kept
// running, along with at most one of the two recognisers. `reconcile_mu_` lets the watchdog and a
// retarget run only one after the other, so they cannot both respawn the same slot.
void Supervisor::reconcile_with(const Exes& exes) {
  std::lock_guard pass(reconcile_mu_);
  // Nothing to reconcile before the launch has started the daemons, or after shut-down.
  if (!started_ || stop_.stop_requested()) return;
  const auto target = settings_.target();
  check_and_respawn(Slot::benquil, exes.benquil, false);
  switch (target) {
    case AsrPrewarmTarget::Parakeet:
      check_and_respawn(Slot::rastik, exes.rastik, false);
      stop_if_running(Slot::whisper);
      break;
    case AsrPrewarmTarget::Whisper:
      stop_if_running(Slot::rastik);
      // True sends the ready wait to a background thread, so a long whisper warm-up does not hold
      // `reconcile_mu_` and block the next pass.
      check_and_respawn(Slot::whisper, exes.ostrel, true);
      break;
    case AsrPrewarmTarget::None:
      stop_if_running(Slot::rastik);
      stop_if_running(Slot::whisper);
      break;
  }
  // Written after every pass, so the file follows each respawn and stop, and the next launch does
  // not go by old pids.
  write_pids(exes);
}

// The handle leaves the slot under the lock, so no new lease can pick it up, and is killed after
// the lock is released. A lease already given out keeps the descriptors open but not the process
// alive. The slot is then empty, so this stop is not counted as a quick death.
void Supervisor::stop_if_running(Slot slot) {
  HandlePtr h;
  {
    std::lock_guard lock(state_mu_);
    h = std::exchange(slot_ref(slot), nullptr);
  }
  if (!h) return;
  log(fmt::format("daemon: {} stopped — no longer the target ASR (pid={})", label_of(slot), h->pid()));
  h->kill_and_reap();
}

void Supervisor::check_and_respawn(Slot slot, const std::filesystem::path& exe, bool background_wait) {
  const std::string label(label_of(slot));
  HandlePtr dead;
  {
    std::lock_guard lock(state_mu_);
    auto& h = slot_ref(slot);
    // Only the process counts here, not its readiness: a daemon that runs but is marked down is
    // left alone.
    if (h && h->is_alive()) return;
    dead = std::exchange(h, nullptr);
  }
  const auto now = clock_.now();
  bool allowed = false;
  std::chrono::nanoseconds remaining{};
  {
    std::lock_guard lock(backoff_mu_);
    // Entries are made on the first need. `run_daemons` makes none, so the first death of a daemon
    // it started finds a fresh entry.
    auto [it, fresh] = backoff_.try_emplace(slot);
    Backoff& b = it->second;
    if (fresh) {
      b.next_allowed = now;
      // Pretends that the last spawn was 30 s ago. A first death then has a lifetime of exactly 30
      // s, which is not below the limit, so the respawn is immediate. If the clock itself reads
      // less than 30 s, `now` is used instead and the death counts as quick.
      b.last_spawn = now.time_since_epoch() >= 30s ? now - 30s : now;
    }
    // A daemon that dies within 30 s of its spawn raises the count and the wait: 10 s after the
    // first quick death, 20 s after the second, up to 300 s. A longer life resets the count and
    // allows a respawn in this same pass. An empty slot skips this and only obeys the time set
    // earlier.
    if (dead) {
      const auto lifetime = now - b.last_spawn;
      if (lifetime < 30s) {
        if (b.quick_deaths < UINT32_MAX) ++b.quick_deaths;
        const auto wait = backoff_for(b.quick_deaths);
        b.next_allowed = now + wait;
        log(fmt::format("daemon: {} died after {} (quick-death #{}) — backing off {}", label, short_duration(lifetime),
                        b.quick_deaths, short_duration(wait)));
      } else {
        b.quick_deaths = 0;
        b.next_allowed = now;
      }
    }
    if (now >= b.next_allowed) {
      // Noted when the spawn is allowed, so the lifetime measured later includes the time the
      // daemon spent loading.
      b.last_spawn = now;
      allowed = true;
    } else {
      remaining = b.next_allowed - now;
    }
  }
  if (!allowed) {
    log(fmt::format("daemon: {} respawn deferred {} (circuit breaker)", label, short_duration(remaining)));
    // The handle has already left the slot, so it must be dealt with here even though no
    // replacement is started yet.
    if (dead) dead->kill_and_reap();
    return;
  }
  if (dead) {
    log(fmt::format("daemon: {} found dead — reaping pid={}", label, dead->pid()));
    dead->kill_and_reap();
    dead.reset();
  }
  log(fmt::format("daemon: {} respawning", label));
  auto spawned = spawn_daemon(exe, paths_.warmup_audio(), paths_.log_file(), slot, clock_.system_now());
  if (!spawned) {
    log(fmt::format("daemon: {} respawn failed: {}", label, spawned.error()));
    // A failed spawn counts like a quick death. A missing executable is therefore retried after
    // 10, 20, 40 s and so on up to 300 s, not on every watchdog pass. The lock is taken anew
    // because it was not held during the spawn.
    std::lock_guard lock(backoff_mu_);
    Backoff& b = backoff_[slot];
    if (b.quick_deaths < UINT32_MAX) ++b.quick_deaths;
    b.next_allowed = clock_.now() + backoff_for(b.quick_deaths);
    return;
  }
  HandlePtr fresh = *spawned;
  log(fmt::format("daemon: {} respawned pid={}", label, fresh->pid()));
  {
    std::lock_guard lock(state_mu_);
    // The new daemon enters the slot while still loading, so the status shows it, but it cannot be
    // leased until it is marked ready.
    slot_ref(slot) = fresh;
  }
  if (background_wait) {
    start_whisper_ready_wait();
    return;
  }
  // This wait runs inside the pass with `reconcile_mu_` held, so other passes queue behind it.
  // Without a line callback the daemon's output is not copied to the log, unlike at launch.
  auto r = fresh->wait_ready(clock_, settings_.respawn_ready_limit, stop_.get_token(), nullptr);
  using Kind = DaemonHandle::ReadyOutcome::Kind;
  switch (r.kind) {
    case Kind::ready: log(fmt::format("daemon: {} READY after respawn", label)); break;
    case Kind::error: log(fmt::format("daemon: {} error on respawn: {}", label, r.message)); break;
    case Kind::eof: log(fmt::format("daemon: {} EOF on respawn ready-wait", label)); break;
    case Kind::timeout: log(fmt::format("daemon: {} timed out on respawn ready-wait", label)); break;
    case Kind::stopped: return;
  }
  {
    std::lock_guard lock(state_mu_);
    if (auto& h = slot_ref(slot)) h->set_readiness(r.kind == Kind::ready ? DaemonReadiness::ready : DaemonReadiness::down);
  }
  // Reaching ready clears the count, so a death soon afterwards starts again at 10 s. The whisper
  // path has returned before this point; its count is cleared only when a daemon that lived 30 s
  // or longer is found dead.
  if (r.kind == Kind::ready) {
    std::lock_guard lock(backoff_mu_);
    Backoff& b = backoff_[slot];
    b.quick_deaths = 0;
    b.next_allowed = clock_.now();
  }
}

// Stops the supervisor's threads but leaves the daemons running; only the destructor kills them.
// The stop is final, as nothing resets it. Do not call this from a background or watchdog thread,
// which would then have to join itself.
void Supervisor::shutdown() {
  stop_.request_stop();
  std::list<Background> threads;
  std::jthread dog;
  {
    std::lock_guard lock(threads_mu_);
    // The threads are moved out and joined without the lock. A background pass may itself call
    // `start_background`, which needs `threads_mu_`, so joining while holding it could deadlock.
    threads = std::move(background_);
    background_.clear();
    dog = std::move(watchdog_);
  }
  threads.clear();  // joins
  if (dog.joinable()) dog.join();
}

// Leases every daemon that is ready and not in use by another child. Slots that are empty,
// loading, down or taken are left out, so the lease may hold none at all. The daemons are free
// again when the lease is released or destroyed.
DaemonFdLease Supervisor::get_daemon_fd_env_vars() {
  DaemonFdLease lease;
  std::lock_guard lock(state_mu_);
  for (Slot slot : kSlots) {
    const auto& h = slot_ref(slot);
    if (!h || h->readiness() != DaemonReadiness::ready) continue;
    if (h->s_->leased.exchange(true)) continue;  // another child has it
    // The descriptor to read from comes first, then the one to write to: with 9 for reading and 7
    // for writing the value is "9,7".
    std::string value = fmt::format("{},{}", h->child_read_fd(), h->child_write_fd());
    (slot == Slot::rastik ? lease.vars_.rastik : slot == Slot::benquil ? lease.vars_.benquil : lease.vars_.whisper) =
        std::move(value);
    lease.held_.push_back(h);
  }
  return lease;
}

PipelineDaemonStatus Supervisor::pipeline_daemon_status() const {
  std::lock_guard lock(state_mu_);
  auto of = [&](Slot s) {
    const auto& h = slots_[static_cast<std::size_t>(s)];
    return h ? h->readiness() : DaemonReadiness::down;
  };
  return {of(Slot::rastik), of(Slot::benquil), of(Slot::whisper)};
}

// Kills by way of the pid file and the same checks as for orphans, and leaves the slot alone. The
// next watchdog pass finds the process dead and respawns it, and `spawn_daemon` then looks for the
// model folder again. If the daemon had lived less than 30 s since a respawn, this counts as a
// quick death and delays the new one.
void Supervisor::retire_benquil_for_local_models() {
  auto text = fs::read_file(paths_.pid_file());
  if (!text) return;
  auto pids = json::from_text<DaemonPids>(*text);
  if (!pids) return;
  log("benquil: local model dir just arrived — retiring the daemon so the watchdog respawns it with the local models");
  kill_verified_orphan(pids->benquil_pid, pids->benquil_path, "benquil", paths_.log_file());
}

// ---- the app's supervisor ----

Supervisor& global() {
  // Deliberately never deleted: the destructor would kill the daemons, which are meant to stay
  // warm for the next launch. The language makes the first initialisation safe when several
  // threads arrive at once.
  static Supervisor* supervisor = new Supervisor();
  return *supervisor;
}

void run_daemons() { global().run_daemons(); }
void retarget_now() { global().retarget_now(); }
DaemonFdLease get_daemon_fd_env_vars() { return global().get_daemon_fd_env_vars(); }
PipelineDaemonStatus pipeline_daemon_status() { return global().pipeline_daemon_status(); }
void retire_benquil_for_local_models() { global().retire_benquil_for_local_models(); }
void shutdown() { global().shutdown(); }

}  // namespace daemon_supervisor
