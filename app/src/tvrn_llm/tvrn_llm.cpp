/*
 * Runs the `lumaris` sidecar as a supervised child process: picks what it serves, starts it on a
 * free loopback port, waits until /health answers, then publishes that port in an atomic and a URL
 * file. ensure_started, ensure_healthy and note_inference_failure hold lifecycle_mu throughout, so
 * they take turns, while status readers use only the short locks and atomics of Cells and are not
 * held up by a start. Stopping works in the opposite order: port and URL go first, then the
 * process and its pid file. A pid file left by an earlier run lets the launch thread end that
 * run's engine before starting its own.
 */
#include "tvrn_llm/tvrn_llm.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <csignal>
#include <ctime>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "pipeline/daemon_supervisor.h"
#include "fs/fs.h"
#include "log/log.h"
#include "net/net.h"
#include "proc/proc.h"
#include "runtime/clock.h"
#include "runtime/pool.h"
#include "storage/user_config.h"
#include "tvrn_llm/standin_models.h"

namespace tvrn_llm {
namespace fsys = std::filesystem;
namespace {

constexpr std::string_view kTvrnLlmTarget = "quorvane::tvrn_llm";

// State shared by all callers. lifecycle_mu is the outer lock, held through a whole bring-up;
// state_mu, child_mu and settings_mu are taken inside it for brief reads and writes. None of them
// is recursive, so code reached from bring_up must not lock lifecycle_mu again.
struct Cells {
  std::mutex state_mu;
  TvrnEngineState state = TvrnEngineState::idle;
  // Failed starts in a row: fail() adds one, a ready engine or reset_failures() sets it back to 0.
  // At 3, bring_up refuses to try again.
  std::atomic<std::uint32_t> failures{0};
  std::mutex child_mu;
  std::optional<proc::Process> child;
  // Guarded by child_mu like the slot itself. It stays true after the child is gone, and tells
  // stop() whether this process has ever owned an engine and so a pid file.
  bool ever_stored = false;
  std::mutex lifecycle_mu;
  std::mutex settings_mu;
  Settings settings;
};

// Left undestroyed on purpose, so threads still running while static objects are torn down can go
// on using the locks.
Cells& cells() {
  static auto* c = new Cells;  // lives until the process ends
  return *c;
}

// The port lives in llm_server, so code there sees the same value. 0 means that nothing is
// published.
std::atomic<std::uint16_t>& port_cell() { return llm_server::TVRN4B_PORT; }

// Set once by shutdown() and not cleared here. It makes the readiness loop give up and keeps
// bring_up and start_launch_thread from starting anything new.
std::atomic<bool> g_shutting_down{false};
std::mutex g_launch_mu;
// Never destroyed: a process that ends without shutdown() (tests) must not meet a joinable thread.
std::thread& g_launch = *new std::thread;

// Hands out a copy, so the callbacks inside run without settings_mu held and a configure() during
// a long start does not change the settings that start is using.
Settings current_settings() {
  std::lock_guard lock(cells().settings_mu);
  return cells().settings;
}

// The "=" after each column name suppresses the header, so the output holds process lines only.
std::expected<std::string, std::string> run_ps() {
  proc::Options o;
  o.timeout = std::chrono::seconds(10);
  auto r = proc::run("ps", {"-axo", "pid=,ppid=,comm="}, o);
  if (!r) return std::unexpected(r.error().text);
  return r->out;
}

std::optional<fsys::path> proc_exe(pid_t pid) {
  std::error_code ec;
  auto p = fsys::read_symlink(fmt::format("/proc/{}/exe", pid), ec);
  if (ec) return std::nullopt;
  return p;
}

void kill_tool(pid_t pid) {
  proc::Options o;
  o.timeout = std::chrono::seconds(10);
  (void)proc::run("kill", {std::to_string(pid)}, o);
}

// Only builds the path: for /opt/q/bin/app it gives
// /opt/q/bin/../Resources/tvrn4b/chat_template.jinja. Whether the file exists is checked by
// bring_up.
std::optional<fsys::path> default_chat_template() {
  auto self = proc::self_exe();
  if (self.empty() || !self.has_parent_path()) return std::nullopt;
  return self.parent_path() / ".." / "Resources" / "tvrn4b" / "chat_template.jinja";
}

// Fills only the callbacks and the clock left empty, so a test can replace one part and keep the
// rest. It is applied at each use and not in configure(), which is why configure(Settings{})
// brings the defaults back.
Settings with_defaults(Settings s) {
  if (!s.model_path) s.model_path = [] { return model_path(); };
  if (!s.log_path) s.log_path = [] { return engine_log_path(); };
  if (!s.url_file) s.url_file = [] { return engine_url_file(); };
  if (!s.pid_file) s.pid_file = [] { return engine_pid_file(); };
  if (!s.chat_template) s.chat_template = default_chat_template;
  if (!s.standin_manifest) s.standin_manifest = [] { return standin_models::manifest_path(standin_models::kLanguageModel); };
  if (!s.sidecar) s.sidecar = [] { return daemon_supervisor::resolve_sidecar_path("lumaris"); };
  if (!s.clock) s.clock = &runtime::real_clock();
  if (!s.list_processes) s.list_processes = run_ps;
  if (!s.exe_of) s.exe_of = proc_exe;
  if (!s.kill_pid) s.kill_pid = kill_tool;
  return s;
}

// None covers a missing file as well as an unreadable one, so callers need no separate existence
// check.
std::optional<std::uint64_t> size_of(const fsys::path& p) {
  std::error_code ec;
  auto n = fsys::file_size(p, ec);  // follows symbolic links
  if (ec) return std::nullopt;
  return n;
}

bool regular_file(const fsys::path& p) {
  std::error_code ec;
  return !p.empty() && fsys::is_regular_file(p, ec);
}

// "2025-03-04T09:30:00+01:00"
std::string local_rfc3339() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S%z", &tm);
  std::string s = buf;
  // strftime writes the offset as "+0100"; a colon put two characters before the end makes it
  // "+01:00".
  if (s.size() >= 5) s.insert(s.size() - 2, ":");
  return s;
}

// Binding to port 0 makes the kernel choose a free port, which getsockname then reads back. The
// socket is closed before returning so that the sidecar can bind the same number itself.
std::optional<std::uint16_t> free_loopback_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
  ::close(fd);
  if (!ok) return std::nullopt;
  return ntohs(addr.sin_port);
}

void write_pid_file(const fsys::path& file, pid_t pid) {
  std::error_code ec;
  fsys::create_directories(file.parent_path(), ec);
  (void)fs::atomic_write(file, fmt::format("{}\n", pid));
}

// Accepts one decimal number followed by nothing but newlines and spaces: "4242\n" gives 4242,
// while "4242x" or an empty file gives none. Values of 1 and below are refused because they would
// name init or, for kill, whole groups of processes.
std::optional<pid_t> read_pid_file(const fsys::path& file) {
  auto text = fs::read_file(file);
  if (!text) return std::nullopt;
  std::string_view t = *text;
  while (!t.empty() && (t.back() == '\n' || t.back() == ' ')) t.remove_suffix(1);
  pid_t pid = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), pid);
  if (ec != std::errc() || p != t.data() + t.size() || pid <= 1) return std::nullopt;
  return pid;
}

// Kills and reaps the sidecar in the slot, if any.
void kill_slot_child() {
  auto& c = cells();
  std::optional<proc::Process> child;
  {
    std::lock_guard lock(c.child_mu);
    // The slot is emptied under the lock but the kill and the wait happen outside it, so child_mu
    // is not held while the process ends. A second caller finds the slot empty and does nothing.
    child = std::exchange(c.child, std::nullopt);
  }
  if (child) {
    child->kill_group();
    child->reap();
  }
}

// Counts the failure as well as setting the state. Paths that are not the engine's fault, such as
// a missing model or an app exit, set their state directly and leave the count alone.
TvrnEngineState fail(TvrnEngineState s = TvrnEngineState::failed) {
  cells().failures.fetch_add(1);
  set_state(s);
  return s;
}

// Callers hold lifecycle_mu. The checks run from cheap to costly, and nothing is spawned until the
// model, the sidecar, a port and the chat template have been found. The port is published only
// after a probe has passed, so a loading engine is not offered to clients.
TvrnEngineState bring_up() {
  auto& c = cells();
  const Settings st = with_defaults(current_settings());
  // Both conditions matter: stop() clears the port but leaves the state, so a state still reading
  // ready with port 0 must lead to a new start.
  if (state() == TvrnEngineState::ready && published_port() != 0) return TvrnEngineState::ready;
  if (g_shutting_down) return state();
  const ServedModel served = served_model();
  if (served.kind == ServedModel::Kind::none) {
    if (served.damage.empty()) {
      logging::info(kTvrnLlmTarget, "tvrn4b: model not installed — engine stays down");
    } else {
      logging::warn(kTvrnLlmTarget, "tvrn4b: model not installed — engine stays down", {{"standin", served.damage}});
    }
    set_state(TvrnEngineState::model_missing);
    return TvrnEngineState::model_missing;
  }
  // Three failures in a row block further starts: with the count at 2 another attempt is made,
  // with 3 it is refused until reset_failures(). The model check comes first, so a missing model
  // is reported as such even then.
  if (c.failures.load() >= 3) {
    set_state(TvrnEngineState::failed);
    return TvrnEngineState::failed;
  }
  const fsys::path sidecar = st.sidecar();
  if (!regular_file(sidecar)) {
    logging::warn(kTvrnLlmTarget, "tvrn4b: sidecar binary not found", {{"path", sidecar.string()}});
    return fail();
  }
  auto port = free_loopback_port();
  if (!port) return fail();

  if (served.kind == ServedModel::Kind::standin)
    logging::info(kTvrnLlmTarget, "tvrn4b: no model installed — serving the stand-in set from the app's resources",
                  {{"manifest", served.path.string()}, {"served_by", served.served_by}});
  std::vector<std::string> args = {"-m",     served.path.string(), "-c", "65536", "-ngl", "99", "--port",
                                    std::to_string(*port), "--host", "127.0.0.1", "--alias", "tvrn4b"};

  // The engine log: a fresh file past 8 MiB, a start banner, the child's output appended.
  const fsys::path log = st.log_path();
  std::error_code ec;
  fsys::create_directories(log.parent_path(), ec);
  // A log of exactly 8,388,608 bytes is kept; one byte more and it is removed, to be created anew
  // by the open below.
  if (auto n = size_of(log); n && *n > kLogMaxBytes) fsys::remove(log, ec);
  proc::Fd out, err;
  out = proc::Fd(::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
  // A second descriptor on the same open file, numbered 3 or higher to stay clear of the standard
  // streams. Both share one append position, so stdout and stderr end up in the same log.
  if (out) err = proc::Fd(::fcntl(out.get(), F_DUPFD_CLOEXEC, 3));
  // Logging is optional: if either descriptor is lacking both are dropped, and the engine starts
  // with -1 for each.
  if (!out || !err) {
    logging::warn(kTvrnLlmTarget, "tvrn4b: engine log unavailable — starting without it", {{"path", log.string()}});
    out.reset();
    err.reset();
  } else {
    const std::string banner = "\n=== tvrn4b engine start " + local_rfc3339() + " ===\n";
    (void)!::write(out.get(), banner.data(), banner.size());
  }

  auto tmpl = st.chat_template();
  if (!tmpl || !regular_file(*tmpl)) {
    logging::error(kTvrnLlmTarget, "tvrn4b: chat template missing — refusing to start (without it the model returns empty summaries)",
                   {{"path", tmpl ? tmpl->string() : std::string()}});
    return fail();
  }
  args.insert(args.end(), {"--jinja", "--chat-template-file", tmpl->string()});

  // The old sidecar goes before its handle is replaced, so no engine is left without an owner.
  kill_slot_child();
  const int out_fd = out ? out.get() : -1, err_fd = err ? err.get() : -1;
  // It ends with the app (its parent-death signal), however the app ends.
  auto child = proc::Process::spawn(sidecar, args, {}, -1, out_fd, err_fd);
  // This process needs its copies of the log descriptors only for the spawn, so they are closed
  // whether it worked or not.
  out.reset();
  err.reset();
  if (!child) {
    logging::warn(kTvrnLlmTarget, "tvrn4b: spawn failed", {{"error", child.error().text}});
    return fail();
  }
  const pid_t pid = child->pid();
  // Written before the engine is ready, so that if the app dies during loading the next launch can
  // still find the process.
  write_pid_file(st.pid_file(), pid);
  {
    std::lock_guard lock(c.child_mu);
    c.child = std::move(*child);
    c.ever_stored = true;
  }
  set_state(TvrnEngineState::loading);

  runtime::Clock& clock = *st.clock;
  const auto deadline = clock.now() + st.ready_budget;
  bool ready = false;
  // Probes first and sleeps afterwards, so a quick engine is noticed without a delay. The deadline
  // is tested only between rounds: the last probe and sleep may run past the budget.
  while (clock.now() < deadline && !g_shutting_down) {
    if (probe_health(*port)) {
      ready = true;
      break;
    }
    // An engine that died will never answer: no point waiting out the budget.
    std::optional<int> exited;
    {
      std::lock_guard lock(c.child_mu);
      // The slot is checked again under the lock because stop() from shutdown() does not take
      // lifecycle_mu and may have emptied it meanwhile.
      if (c.child && c.child->pid() == pid) exited = c.child->try_wait();
    }
    if (exited) {
      logging::warn(kTvrnLlmTarget, "tvrn4b: engine exited during start-up", {{"port", *port}, {"exit_code", *exited}});
      // stop() removes the child and its pid file but leaves the state at loading; fail() then
      // sets it and counts the attempt.
      stop();
      return fail();
    }
    clock.sleep_for(st.poll_interval);
  }
  if (!ready && g_shutting_down) {  // the app is exiting: no failure of the engine's
    stop();
    set_state(TvrnEngineState::idle);
    return TvrnEngineState::idle;
  }
  if (!ready) {
    logging::warn(kTvrnLlmTarget, "tvrn4b: engine did not become ready within budget", {{"port", *port}});
    stop();
    return fail();
  }
  // The port is stored before the state turns ready, so a reader that sees ready after this start
  // also finds a port. The URL file comes last, and a failure to write it is logged without
  // undoing the start.
  port_cell().store(*port);
  c.failures.store(0);
  set_state(TvrnEngineState::ready);
  publish_engine_url(*port);
  const std::string url = fmt::format("http://127.0.0.1:{}", *port);
  logging::info(kTvrnLlmTarget, "tvrn4b: engine ready (on-device)", {{"port", *port}, {"url", url}});
  return TvrnEngineState::ready;
}

}  // namespace

// The switch has no default label; a value outside the enum falls through to "failed".
std::string_view serialize_engine_state(TvrnEngineState s) {
  switch (s) {
    case TvrnEngineState::idle: return "idle";
    case TvrnEngineState::loading: return "loading";
    case TvrnEngineState::ready: return "ready";
    case TvrnEngineState::model_missing: return "model_missing";
    case TvrnEngineState::failed: break;
  }
  return "failed";
}

TvrnEngineState state() {
  std::lock_guard lock(cells().state_mu);
  return cells().state;
}

void set_state(TvrnEngineState s) {
  std::lock_guard lock(cells().state_mu);
  cells().state = s;
}

std::uint16_t published_port() { return port_cell().load(); }
std::uint32_t failure_count() { return cells().failures.load(); }

// Replaces the whole set, including parts set earlier. A bring-up already running keeps most of
// its old copy, but helpers such as stop() and probe_health() read the new one.
void configure(Settings settings) {
  std::lock_guard lock(cells().settings_mu);
  cells().settings = std::move(settings);
}

// Takes a ready state at its word and does not probe it. Use ensure_healthy when the engine may
// have died since.
TvrnEngineState ensure_started() {
  std::lock_guard lock(cells().lifecycle_mu);
  return bring_up();
}

TvrnEngineState ensure_healthy() {
  std::lock_guard lock(cells().lifecycle_mu);
  if (state() == TvrnEngineState::ready && published_port() != 0) {
    const std::uint16_t port = published_port();
    if (probe_health(port)) return TvrnEngineState::ready;
    logging::warn(kTvrnLlmTarget, "tvrn4b: cached Ready failed its health probe — restarting", {{"port", port}});
    // Clears the port, which is what makes bring_up pass its "already ready" shortcut although the
    // state still reads ready.
    stop();
  }
  return bring_up();
}

// The probe tells a bad request from a dead engine. With no port published there is nothing to
// demote, so the result is false. A demotion does not add to the failure count, and the restart is
// left to the next ensure call.
bool note_inference_failure(std::string_view detail) {
  std::lock_guard lock(cells().lifecycle_mu);
  const std::uint16_t port = published_port();
  if (port == 0) return false;
  if (probe_health(port)) {
    logging::info(kTvrnLlmTarget, "tvrn4b: inference failed but /health is green — treating as a request-level fault",
                  {{"detail", truncate_detail(detail)}});
    return false;
  }
  logging::warn(kTvrnLlmTarget, "tvrn4b: inference failed AND /health is down — demoting engine for restart",
                {{"detail", truncate_detail(detail)}});
  port_cell().store(0);
  clear_engine_url();
  // A sidecar that stopped answering is ended now rather than left running beside its successor.
  kill_slot_child();
  std::error_code ec;
  fsys::remove(with_defaults(current_settings()).pid_file(), ec);
  set_state(TvrnEngineState::idle);
  return true;
}

void reset_failures() {
  cells().failures.store(0);
  set_state(TvrnEngineState::idle);
}

// Takes no lifecycle lock, since bring_up and ensure_healthy call it while holding that lock. The
// port and URL go before the process, so new clients are no longer sent to an engine about to end.
void stop() {
  port_cell().store(0);
  clear_engine_url();
  {
    std::lock_guard lock(cells().child_mu);
    // Without an engine of its own this process leaves the pid file in place: it may record an
    // earlier run's engine, which the reaper still has to find.
    if (!cells().ever_stored) return;
  }
  kill_slot_child();
  std::error_code ec;
  fsys::remove(with_defaults(current_settings()).pid_file(), ec);
}

// Splits the line at white space into pid, parent pid and command. "  4242     1 lumaris" gives
// the fields 4242, 1 and lumaris, hence 4242; with parent 900 it gives none, because the process
// that started it is still there.
std::optional<pid_t> orphan_pid_of_line(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    std::size_t start = i;
    while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  if (fields.size() < 2 || fields[1] != "1") return std::nullopt;
  std::string command;
  // A command containing spaces was split as well, so the pieces from the third field on are
  // joined again with single spaces before the search.
  for (std::size_t k = 2; k < fields.size(); ++k) command += (k > 2 ? " " : "") + std::string(fields[k]);
  if (command.find("lumaris") == std::string::npos) return std::nullopt;
  std::string_view p = fields[0];
  if (!p.empty() && p.front() == '+') p.remove_prefix(1);
  std::int32_t pid = 0;
  auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), pid);
  // The number must fill the whole field: "42a" parses as 42 but stops short of the end and is
  // refused, as is a value that overflows 32 bits.
  if (p.empty() || ec != std::errc() || end != p.data() + p.size()) return std::nullopt;
  return static_cast<pid_t>(pid);
}

// Must run before this process starts its own engine, because it removes the pid file at the end.
// If the listing fails it returns earlier and keeps the file, so a later run can try again.
std::size_t reap_orphaned_sidecars() {
  const Settings st = with_defaults(current_settings());
  auto listing = st.list_processes();
  if (!listing) {
    logging::warn(kTvrnLlmTarget, "tvrn4b: could not list processes to reap orphans", {{"error", listing.error()}});
    return 0;
  }
  // Only the engine this app recorded starting, still running our own sidecar executable.
  const auto recorded = read_pid_file(st.pid_file());
  std::error_code ec;
  // Both executable paths are put in canonical form before comparison, so a symbolic link or a
  // ".." does not make the same file look different. On an error the path is empty and nothing is
  // killed.
  const fsys::path ours = fsys::weakly_canonical(st.sidecar(), ec);
  std::size_t reaped = 0;
  std::string_view rest = *listing;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    auto pid = orphan_pid_of_line(line);
    // A pid can be reused by an unrelated process, so several signs must agree: the recorded
    // number, parent pid 1, the command name and, below, the executable file.
    if (!pid || !recorded || *pid != *recorded || *pid <= 1) continue;
    auto exe = st.exe_of(*pid);
    if (!exe || ours.empty() || fsys::weakly_canonical(*exe, ec) != ours) continue;
    st.kill_pid(*pid);
    logging::info(kTvrnLlmTarget, "tvrn4b: reaped orphaned sidecar", {{"pid", *pid}});
    ++reaped;
  }
  // The record has been dealt with even if nothing matched; leaving it would let a later run
  // compare against a stale pid.
  if (recorded) fsys::remove(st.pid_file(), ec);
  if (reaped > 0) logging::warn(kTvrnLlmTarget, "tvrn4b: cleared orphaned sidecars from a previous run", {{"reaped", reaped}});
  return reaped;
}

// None means the on-device engine is not involved, which callers must keep apart from a state that
// is not ready. This may block for a full start.
std::optional<TvrnEngineState> preflight(const types::UserConfig& config) {
  if (config.debug_byok_enabled || config.burstcell_backend != types::BurstcellBackend::tvrn4b) return std::nullopt;
  auto s = ensure_healthy();
  if (s != TvrnEngineState::ready)
    logging::warn(kTvrnLlmTarget, "tvrn4b: pre-flight could not bring the engine up", {{"state", serialize_engine_state(s)}});
  return s;
}

// Status 200 alone is not enough: the quoted word "status" must also appear, so another server
// that happens to answer on the port is less likely to pass for the engine. Redirects are not
// followed and count as a failed probe.
bool probe_health(std::uint16_t port) {
  const Settings st = with_defaults(current_settings());
  net::HttpRequest req;
  req.url = fmt::format("http://127.0.0.1:{}/health", port);
  req.headers = {{"Connection", "close"}};
  req.fail = false;
  req.follow = false;
  req.connect_timeout = st.probe_timeout;
  // With the default probe_timeout of 3,000 ms, connecting may take 3 s and the whole request 6 s.
  req.max_time = st.probe_timeout * 2;
  req.max_bytes = 1 << 20;
  auto r = net::http(req);
  if (!r.outcome.ok() || r.outcome.reply_code != 200) return false;
  if (r.body.find("\"status\"") != std::string::npos) return true;
  for (const auto& [k, v] : r.headers)
    if (k.find("\"status\"") != std::string::npos || v.find("\"status\"") != std::string::npos) return true;
  return false;
}

fsys::path model_dir() { return ::storage::user_config::config_dir() / "models" / "tvrn4b"; }
fsys::path model_path() { return model_dir() / "tvrn4b-q4_k_m.gguf"; }

// Judges by size alone, without reading the contents. The range reaches about 64 MiB to either
// side of kModelCurrentBytes, so builds of slightly different size count as present while a
// partial download far below it does not.
bool real_model_present() {
  auto n = size_of(with_defaults(current_settings()).model_path());
  return n && *n >= kModelMinBytes && *n < kModelMaxBytes;
}

// Looks at the disk on each call, so a model installed while the app runs is picked up at the next
// start. A real model wins without the manifest being read. Kind none with empty damage means
// nothing is there; with text it means a manifest exists but was rejected.
ServedModel served_model() {
  const Settings st = with_defaults(current_settings());
  ServedModel out;
  if (real_model_present()) {
    out.kind = ServedModel::Kind::real;
    out.path = st.model_path();
    return out;
  }
  const auto manifest = st.standin_manifest();
  if (!manifest) return out;
  auto m = standin_models::read_manifest(*manifest, standin_models::kLanguageModel);
  if (!m) {
    out.damage = m.error();
  } else if (*m) {
    out.kind = ServedModel::Kind::standin;
    out.path = (*m)->path;
    out.served_by = (*m)->served_by;
  }
  return out;
}

std::optional<std::string> served_model_id() {
  switch (served_model().kind) {
    case ServedModel::Kind::real: return "tvrn4b";
    case ServedModel::Kind::standin: return std::string(standin_models::kModelId);
    case ServedModel::Kind::none: break;
  }
  return std::nullopt;
}

bool model_present() { return served_model().kind != ServedModel::Kind::none; }

// Needs the exact size: a file of 2,700,000,000 bytes is present but not current, which is what
// leads launch_bring_up to the upgrade.
bool model_current() {
  auto n = size_of(with_defaults(current_settings()).model_path());
  return n && *n == kModelCurrentBytes;
}

fsys::path engine_log_path() { return daemon_supervisor::home_dir() / "Library/Logs/quorvane" / "lumaris.log"; }
fsys::path engine_url_file() { return ::storage::user_config::config_dir() / "tvrn4b-url"; }
fsys::path engine_pid_file() { return daemon_supervisor::home_dir() / "Library/Caches/quorvane" / "lumaris.pid"; }

void publish_engine_url(std::uint16_t port) {
  const fsys::path file = with_defaults(current_settings()).url_file();
  std::error_code ec;
  fsys::create_directories(file.parent_path(), ec);
  auto w = fs::atomic_write(file, fmt::format("http://127.0.0.1:{}", port));
  if (!w) logging::warn(kTvrnLlmTarget, "tvrn4b: could not publish engine URL", {{"error", w.error()}});
}

// A file that is already gone is no error, so this can be called whether or not a URL was
// published.
void clear_engine_url() {
  std::error_code ec;
  fsys::remove(with_defaults(current_settings()).url_file(), ec);
}

// Counts UTF-8 characters by their lead byte so that the cut does not split one: 201 two-byte
// characters give the first 400 bytes and "…", while exactly 200 come back whole. A stray byte
// counts as one character.
std::string truncate_detail(std::string_view detail) {
  std::size_t i = 0, count = 0;
  while (i < detail.size() && count < 200) {
    unsigned char c = static_cast<unsigned char>(detail[i]);
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    // A sequence cut off at the end of the input would otherwise carry the index past the last
    // byte.
    i = std::min(detail.size(), i + len);
    ++count;
  }
  if (i >= detail.size()) return std::string(detail);
  return std::string(detail.substr(0, i)) + "…";
}

// Avoids lifecycle_mu, so it answers while a start is in progress. The URL follows the published
// port and not the state.
types::TvrnEngineStatus engine_status() {
  types::TvrnEngineStatus st;
  st.state = state();
  st.model_present = model_present();
  if (std::uint16_t port = published_port(); port != 0) st.url = fmt::format("http://127.0.0.1:{}", port);
  return st;
}

// The reset comes first because it lifts the three-failure block, and the idle state it sets makes
// ensure_started go through a real start. The caller waits for the result; an exception from the
// task becomes the error text.
std::expected<TvrnEngineState, std::string> retry_engine() {
  auto job = runtime::blocking_pool().submit([] {
    reset_failures();
    return ensure_started();
  });
  try {
    return job.get();
  } catch (const std::exception& e) {
    return std::unexpected(std::string("retry join error: ") + e.what());
  }
}

namespace {
std::mutex g_upgrade_mu;
std::function<std::expected<void, std::string>()> g_upgrade;
}  // namespace

void set_model_upgrade(std::function<std::expected<void, std::string>()> upgrade) {
  std::lock_guard lock(g_upgrade_mu);
  g_upgrade = std::move(upgrade);
}

TvrnEngineState launch_bring_up() {
  reap_orphaned_sidecars();
  auto s = ensure_started();
  logging::info(kTvrnLlmTarget, "tvrn4b: launch bring-up finished", {{"state", serialize_engine_state(s)}});
  // Only a real model that is outdated is upgraded: the stand-in set is not an older build.
  if (real_model_present() && !model_current()) {
    std::function<std::expected<void, std::string>()> upgrade;
    {
      std::lock_guard lock(g_upgrade_mu);
      // Copied under the lock and called after it is released, so a long download does not block
      // set_model_upgrade().
      upgrade = g_upgrade;
    }
    if (upgrade) {
      logging::info(kTvrnLlmTarget, "tvrn4b: installed model is outdated — upgrading in background");
      if (auto r = upgrade(); !r)
        logging::warn(kTvrnLlmTarget, "tvrn4b: background model upgrade failed — the previous model keeps serving", {{"error", r.error()}});
    }
  }
  return s;
}

// A joinable handle means the thread was started before, even if its work is done, so a second
// call does nothing. The exit flag is tested under g_launch_mu, the lock shutdown() joins under,
// so no thread can appear after that join.
void start_launch_thread() {
  std::lock_guard lock(g_launch_mu);
  if (g_launch.joinable() || g_shutting_down) return;
  try {
    g_launch = std::thread([] { launch_bring_up(); });
  } catch (const std::system_error& e) {
    // The engine is then brought up by the first request that needs it.
    logging::warn(kTvrnLlmTarget, "tvrn4b: launch bring-up thread not started", {{"error", e.what()}});
  }
}

void shutdown() {
  // Set before the join: the launch thread may be waiting for readiness, and without the flag the
  // join could last for the rest of the budget. stop() comes after it, to end whatever engine that
  // thread left running.
  g_shutting_down = true;
  {
    std::lock_guard lock(g_launch_mu);
    if (g_launch.joinable()) g_launch.join();
  }
  stop();
}

}  // namespace tvrn_llm
