#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "pipeline/daemon_supervisor.h"
#include "pipeline/daemon_supervisor_internal.h"
#include "fs/fs.h"
#include "proc/proc.h"

namespace {

namespace ds = daemon_supervisor;
using namespace std::chrono_literals;

// A fresh home for one test, published through QUORVANE_USER_HOME. Declare it before a supervisor
// or a daemon log, because locals are destroyed in reverse order and the folder has to go last.
// The variable is unset at the end, not put back to an earlier value, so two of these must not
// overlap.
struct TempHome {
  std::filesystem::path path;
  TempHome() {
    // mkdtemp overwrites the six X's in the buffer it is given, so the template has to be a
    // mutable string.
    std::string t = (std::filesystem::temp_directory_path() / "daemon_test.XXXXXX").string();
    path = ::mkdtemp(t.data());
    ::setenv("QUORVANE_USER_HOME", path.c_str(), 1);
  }
  ~TempHome() {
    ::unsetenv("QUORVANE_USER_HOME");
    std::filesystem::remove_all(path);
  }
};

// The knobs of the daemon stand-ins reach them through the app's child environment.
struct Knobs {
  // A name set twice is listed twice and then unset twice.
  std::vector<std::string> keys;
  void set(std::string key, std::string value) {
    // The key is passed here by name and moved only on the next line; the other order would hand
    // over an empty key.
    proc::set_child_env(key, std::move(value));
    keys.push_back(std::move(key));
  }
  // A knob left set would also reach daemons spawned by later blocks and tests, so the scope of
  // this object bounds its effect.
  ~Knobs() {
    for (const auto& k : keys) proc::unset_child_env(k);
  }
};

// Reads the whole file afresh and returns the messages in file order with the 20-character stamp
// and its space cut off. A missing file gives an empty list, so a test can remove the log and
// later see only what was written since.
std::vector<std::string> log_messages(const std::filesystem::path& log) {
  std::vector<std::string> out;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) {
    // "YYYY-MM-DDTHH:MM:SSZ message"; the daemons' own standard error has no stamp.
    if (line.size() > 21 && line[10] == 'T' && line[19] == 'Z' && line[20] == ' ') out.push_back(line.substr(21));
  }
  return out;
}

// Matching by prefix lets callers leave off the pids, paths and system error texts that vary from
// run to run.
bool has_line(const std::vector<std::string>& lines, std::string_view prefix) {
  return std::ranges::any_of(lines, [&](const std::string& l) { return l.starts_with(prefix); });
}

// Index of the first line starting with `prefix` at or after `from`, or -1.
long find_from(const std::vector<std::string>& lines, std::string_view prefix, long from = 0) {
  // `from` must not be negative: -1 would turn into a huge index. Callers that chain searches
  // therefore assert that a result is at least 0 before passing it on.
  for (long i = from; i < static_cast<long>(lines.size()); ++i)
    if (lines[static_cast<std::size_t>(i)].starts_with(prefix)) return i;
  return -1;
}

// Whether the pid has exited (a zombie or gone).
bool exited(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  // No stat entry means the process has ended and been reaped.
  if (!std::getline(stat, line)) return true;
  // The state letter follows the command name, which stands in parentheses and may itself hold
  // spaces or a ')'. Searching from the right copes with that: in "42 (a) b) Z 1" the last ')' is
  // the one before " Z", and two places on is the state.
  auto paren = line.rfind(')');
  return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] == 'Z';
}

// Polls every 10 ms of real time, whatever the fake clock does. The condition is tried before the
// first sleep and not again once it has been true, so it may have an effect, as Victim::killed has
// when it reaps.
bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds limit = 20s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Settings that keep a supervisor inside the temporary home and on the given clock. The clock is
// kept by pointer, so it must outlive the supervisor. The 1 s ready limits count on that clock
// too: with a fake clock nobody advances, they do not run out, however slow the machine is.
ds::Settings settings_for(const TempHome& home, runtime::Clock& clock, ds::AsrPrewarmTarget target,
                          std::filesystem::path rastik = BENQUIL_STANDIN) {
  ds::Settings s;
  s.clock = &clock;
  s.home = home.path;
  s.resolve = [rastik](std::string_view name) -> std::filesystem::path {
    if (name == "rastik") return rastik;
    if (name == "benquil") return BENQUIL_STANDIN;
    return OSTREL_STANDIN;
  };
  s.target = [target] { return target; };
  s.initial_ready_limit = 1s;
  s.respawn_ready_limit = 1s;
  s.whisper_ready_limit = 1s;
  return s;
}

TEST(DaemonSupervisor, SmallRulesAndForms) {
  using T = ds::AsrPrewarmTarget;
  using E = types::CjkAsrEngine;
  // The language is trimmed and lowered first, so " ZH-Hant " counts as Chinese. For such a code
  // the engine decides: whisper_turbo keeps Whisper warm, sensevoice and whisper_cpp keep nothing.
  // "ko", "ar", "he" and "hi" get Whisper even with those engines set. "zh-TW" is not among the
  // recognised codes and falls to Parakeet, as an empty language does.
  struct Case {
    const char* lang;
    E engine;
    T want;
  } cases[] = {
      {" ZH-Hant ", E::whisper_turbo, T::Whisper}, {"zh-hant", E::sensevoice, T::None}, {"ja", E::whisper_cpp, T::None},
      {"ko", E::sensevoice, T::Whisper},          {"ar", E::whisper_turbo, T::Whisper}, {"he", E::whisper_cpp, T::Whisper},
      {"hi", E::sensevoice, T::Whisper},          {"fr", E::whisper_turbo, T::Parakeet}, {"", E::sensevoice, T::Parakeet},
      {"pt-BR", E::whisper_turbo, T::Parakeet},   {"zh-TW", E::whisper_turbo, T::Parakeet},
  };
  for (const auto& c : cases) {
    types::UserConfig cfg;
    cfg.primary_language = c.lang;
    cfg.cjk_asr_engine = c.engine;
    EXPECT_EQ(ds::asr_prewarm_target(cfg), c.want) << c.lang;
  }

  const std::string wav = ds::silence_wav();
  // A 44-byte header plus 16000 samples of 2 bytes each makes 32044.
  ASSERT_EQ(wav.size(), 32044u);
  EXPECT_EQ(wav.substr(0, 4), "RIFF");
  EXPECT_EQ(wav.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(wav.substr(36, 4), "data");
  // The sample rate is stored little-endian at offset 24: 0x80 + 0x3e × 256 = 16000. The explicit
  // length 4 is needed because the expected text contains NUL bytes.
  EXPECT_EQ(std::string(wav.data() + 24, 4), std::string("\x80\x3e\0\0", 4));  // 16000
  EXPECT_EQ(wav.find_first_not_of('\0', 44), std::string::npos);

  EXPECT_EQ(ds::daemon_log_line(std::chrono::sys_days{std::chrono::year{2026} / 3 / 4} + 5h + 6min + 7s, "x"),
            "2026-03-04T05:06:07Z x\n");
  EXPECT_EQ(ds::daemon_log_line(std::chrono::system_clock::time_point{} - 5s, "old"), "1970-01-01T00:00:00Z old\n");

  // The unit is the largest that gives at least 1, with seconds as the top one, so 300 s is not
  // turned into minutes. Trailing zeros of the fraction go and inner ones stay: 12500 ms gives
  // "12.5s", 2003000000 ns gives "2.003s".
  struct D {
    std::chrono::nanoseconds d;
    const char* text;
  } durations[] = {{10s, "10s"}, {12500ms, "12.5s"}, {300s, "300s"}, {2'003'000'000ns, "2.003s"},
                   {250ms, "250ms"}, {1500ns, "1.5\u00b5s"}, {0ns, "0ns"}, {1'000'000'001ns, "1.000000001s"}};
  for (const auto& d : durations) EXPECT_EQ(ds::short_duration(d.d), d.text);
  // Doubling from 5 reaches 160 at five quick deaths; the sixth would give 320 and is cut to 300.
  const int backoffs[] = {5, 10, 20, 40, 80, 160, 300, 300};
  for (std::uint32_t n = 0; n < 8; ++n) EXPECT_EQ(ds::backoff_for(n).count(), backoffs[n]) << n;
  // The exponent is capped before the multiplication, so even the largest count cannot overflow
  // into a short wait.
  EXPECT_EQ(ds::backoff_for(UINT32_MAX).count(), 300);

  // Never a bare name: next to the running executable, or an absolute override.
  EXPECT_EQ(ds::resolve_sidecar_path("rastik"), proc::self_exe().parent_path() / "rastik");
  {
    Knobs k;
    k.set("QUORVANE_OSTREL_CLI", "/opt/q/ostrel");
    k.set("QUORVANE_BENQUIL_CLI", "benquil");  // relative: ignored
    EXPECT_EQ(ds::resolve_sidecar_path("ostrel"), "/opt/q/ostrel");
    EXPECT_EQ(ds::resolve_sidecar_path("benquil"), proc::self_exe().parent_path() / "benquil");
  }
}

TEST(DaemonSupervisor, HomeFolder) {
  ::setenv("QUORVANE_USER_HOME", "/srv/q", 1);
  // The folder need not exist: home_dir and pid_file_path only build paths.
  EXPECT_EQ(ds::home_dir(), "/srv/q");
  EXPECT_EQ(ds::pid_file_path(), "/srv/q/Library/Caches/quorvane/daemon-pids.json");
  ::setenv("QUORVANE_USER_HOME", "/srv/\xff", 1);  // not UTF-8: HOME next
  // The fallback can be compared only where the test runner has a HOME; without one the answer is
  // the private per-user folder, which is not checked here.
  const char* home = std::getenv("HOME");
  if (home && *home) {
    EXPECT_EQ(ds::home_dir(), home);
  }
  ::setenv("QUORVANE_USER_HOME", "", 1);
  if (home && *home) {
    EXPECT_EQ(ds::home_dir(), home);
  }
  ::unsetenv("QUORVANE_USER_HOME");
}

TEST(DaemonPids, WritesCompactRecordWithAllKeysAndReadsItBack) {
  TempHome home;
  const auto file = ds::pid_file_path();
  EXPECT_EQ(file, home.path / "Library/Caches/quorvane/daemon-pids.json");
  // Only rastik runs in this record, yet all three paths are filled in: a pid of 0 is what marks a
  // daemon as not running.
  ds::DaemonPids only_rastik{4242, 0, 0, "/opt/q/rastik", "/opt/q/benquil", "/opt/q/ostrel"};
  ASSERT_TRUE(ds::write_pid_file(file, only_rastik));
  // The exact text fixes the key order and the absence of spaces, and shows that zero pids are
  // written out and not dropped.
  EXPECT_EQ(*fs::read_file(file),
            R"({"rastik_pid":4242,"benquil_pid":0,"whisper_pid":0,"rastik_path":"/opt/q/rastik","benquil_path":"/opt/q/benquil","whisper_path":"/opt/q/ostrel"})");
  EXPECT_EQ(ds::read_pid_file(file), only_rastik);
}

TEST(DaemonPids, OlderAndInvalidFiles) {
  TempHome home;
  const auto file = home.path / "daemon-pids.json";
  // The two older pids are required and the other fields have defaults, so the first row reads as
  // a record. An array is accepted as the fields in their declared order. The refused rows lack a
  // required pid, go outside 32 bits without sign (-1, and 4294967296, one past the maximum),
  // repeat a key, or carry text after the record.
  struct Case {
    const char* text;
    bool valid;
  } cases[] = {
      {R"({"rastik_pid":1,"benquil_pid":2})", true},
      {R"([1,2])", true},
      {R"({"rastik_pid":1})", false},
      {R"({"rastik_pid":-1,"benquil_pid":2})", false},
      {R"({"rastik_pid":4294967296,"benquil_pid":2})", false},
      {R"({"rastik_pid":1,"benquil_pid":2,"rastik_pid":3})", false},
      {R"({"rastik_pid":1,"benquil_pid":2} {})", false},
      {"", false},
  };
  for (const auto& c : cases) {
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // read below.
    std::ofstream(file, std::ios::trunc) << c.text;
    auto r = ds::read_pid_file(file);
    EXPECT_EQ(r.has_value(), c.valid) << c.text;
    if (r) {
      EXPECT_EQ(r->whisper_pid, 0u);
      EXPECT_EQ(r->rastik_path, "");
    }
  }
  EXPECT_FALSE(ds::read_pid_file(home.path / "missing.json"));
  // A lone 0xE9 announces a three-byte UTF-8 sequence but is followed by '/', so that one byte
  // becomes U+FFFD, which is EF BF BD in UTF-8.
  EXPECT_EQ(ds::path_text("/opt/caf\xe9/r"), "/opt/caf\xEF\xBF\xBD/r");
}

// A live process of ours to aim the guard at: `sleep` from a copy we can link to and delete.
struct Victim {
  std::filesystem::path exe;
  // Set back to -1 once the process is reaped, so that the destructor does not signal a number the
  // system may have given to another process.
  pid_t pid = -1;
  explicit Victim(const std::filesystem::path& dir) {
    exe = dir / "victim-sleep";
    std::filesystem::copy_file("/bin/sleep", exe);
    std::filesystem::permissions(exe, std::filesystem::perms::owner_all);
    pid = ::fork();
    if (pid == 0) {
      ::execl(exe.c_str(), "victim-sleep", "60", nullptr);
      ::_exit(127);
    }
    // Between fork and exec the child still runs the test's own executable. Aiming the guard at it
    // that early would give a path mismatch, so construction waits until /proc names the copy.
    wait_until([&] { return ds::live_exe_path(pid) == exe.string(); });
  }
  // Does not block: false while the process still runs, true only if SIGKILL ended it. A call that
  // finds it ended also reaps it, so do not call again after that; waitpid with -1 would take any
  // child.
  bool killed() {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) != pid) return false;
    pid = -1;
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  }
  ~Victim() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

TEST(DaemonOrphans, GuardKillsOnlyVerifiedDaemonsOfEarlierLaunches) {
  TempHome home;
  const auto log = home.path / "daemon.log";
  // Runs the guard on an emptied log and returns its first message, or an empty string when it
  // logged nothing.
  auto guard = [&](std::uint64_t pid, std::string path, const char* label = "rastik") {
    std::filesystem::remove(log);
    ds::kill_verified_orphan(pid, path, label, log);
    auto lines = log_messages(log);
    return lines.empty() ? std::string() : lines.front();
  };
  // Implausible pids are never signalled, not even with signal 0.
  for (std::uint64_t pid : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{INT_MAX} + 1, std::uint64_t{4294967295}})
    EXPECT_EQ(guard(pid, "/bin/x"), "daemon: orphan rastik pid=" + std::to_string(pid) + " — refusing (implausible pid)");
  // The recorded path is the test's own executable and would pass the path check, so the refusal
  // rests on comparing the pid with our own.
  EXPECT_EQ(guard(static_cast<std::uint64_t>(::getpid()), proc::self_exe().string()),
            "daemon: orphan rastik pid=" + std::to_string(::getpid()) + " == our own pid — REFUSING self-SIGKILL (B-008 guard)");

  // A pid that no longer exists: nothing to do, nothing logged.
  pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  // The waitpid above matters: an unreaped child would be a zombie, and its pid would still count
  // as existing.
  EXPECT_EQ(guard(static_cast<std::uint64_t>(gone), "/bin/x"), "");

  Victim v(home.path);
  const auto pid = static_cast<std::uint64_t>(v.pid);
  const std::string p = std::to_string(pid);
  EXPECT_EQ(guard(pid, ""), "daemon: orphan rastik pid=" + p +
                                " — no recorded exe path (old-format daemon-pids.json); refusing SIGKILL");
  EXPECT_EQ(guard(pid, "/usr/bin/env"), "daemon: orphan rastik pid=" + p + " — exe path mismatch (recorded=/usr/bin/env, live=" +
                                            v.exe.string() + "); refusing SIGKILL (PID reuse)");
  // Both refusals must have left the process running; it is the target of the verified kill below.
  EXPECT_FALSE(v.killed());

  // Reached through a symbolic link, the recorded path still names the live executable.
  std::filesystem::create_symlink(v.exe, home.path / "link");
  // The recorded path is the link while /proc names its target, so the guard has to resolve links
  // before comparing. The message shows the live path, not the recorded one.
  EXPECT_EQ(guard(pid, (home.path / "link").string()),
            "daemon: orphan rastik pid=" + p + " SIGKILL'd (exe path verified: " + v.exe.string() + ")");
  // The signal takes effect after the guard returns, and the process is a child of this test, so
  // the test has to poll and reap it itself.
  EXPECT_TRUE(wait_until([&] { return v.killed(); }));

  // After an update removed the file, /proc shows " (deleted)"; the recorded path still matches.
  std::filesystem::create_directory(home.path / "updated");
  // A second folder is needed because Victim uses a fixed file name and copy_file refuses to
  // overwrite the copy that is still in the home folder.
  Victim updated(home.path / "updated");
  std::filesystem::remove(updated.exe);
  EXPECT_EQ(ds::live_exe_path(updated.pid), updated.exe.string());
  ds::kill_verified_orphan(static_cast<std::uint64_t>(updated.pid), updated.exe.string(), "benquil", log);
  EXPECT_TRUE(wait_until([&] { return updated.killed(); }));
}

TEST(DaemonOrphans, PassReadsThenDeletesTheFile) {
  TempHome home;
  const auto log = home.path / "daemon.log";
  const auto file = home.path / "daemon-pids.json";
  Victim v(home.path);
  const std::string p = std::to_string(v.pid);
  // Older form: live pids refused, dead ones skipped; no whisper line for pid 0; the file goes.
  std::ofstream(file) << R"({"rastik_pid":)" << p << R"(,"benquil_pid":0})";
  // The victim survives this pass, as its record has no path, and is used again at the end of the
  // test.
  ds::clear_orphans(file, log);
  auto lines = log_messages(log);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "daemon: orphan rastik pid=" + p + " — no recorded exe path (old-format daemon-pids.json); refusing SIGKILL");
  EXPECT_EQ(lines[1], "daemon: orphan benquil pid=0 — refusing (implausible pid)");
  EXPECT_FALSE(std::filesystem::exists(file));

  // A record that cannot be read names no pid to act on, so nothing is killed or logged. The file
  // still goes, or the next launch would meet it again.
  for (const char* hostile : {"{not json", R"({"rastik_pid":-1,"benquil_pid":-1})", ""}) {
    std::filesystem::remove(log);
    std::ofstream(file) << hostile;
    ds::clear_orphans(file, log);
    EXPECT_TRUE(log_messages(log).empty()) << hostile;
    EXPECT_FALSE(std::filesystem::exists(file)) << hostile;
  }
  // This record has the path, so the pass that spared the same process above now kills it.
  std::ofstream(file) << R"({"rastik_pid":0,"benquil_pid":0,"whisper_pid":)" << p << R"(,"whisper_path":")"
                      << v.exe.string() << R"("})";
  ds::clear_orphans(file, log);
  EXPECT_TRUE(wait_until([&] { return v.killed(); }));
}

TEST(DaemonHandle, ReadyHandshakeOutcomes) {
  TempHome home;
  const auto log = home.path / "daemon.log";
  const auto wav = home.path / "silence.wav";
  runtime::FakeClock clock;
  using Kind = ds::DaemonHandle::ReadyOutcome::Kind;
  // In the GARBAGE row the '|' separates lines of output. The blank one is trimmed away and not
  // reported; plain text, an array and a numeric status are reported but do not end the wait. The
  // value "-" makes an error status without a text, which comes back as "unknown".
  struct Case {
    const char* knob;
    const char* value;
    Kind kind;
    const char* message;
    std::vector<std::string> lines;
  } cases[] = {
      {"SLOW_START_MS", "50", Kind::ready, "", {R"({"status":"loading"})", R"({"status":"ready"})"}},
      {"ERROR", "model file corrupt", Kind::error, "model file corrupt",
       {R"({"status":"loading"})", R"({"status":"error","error":"model file corrupt"})"}},
      {"ERROR", "-", Kind::error, "unknown", {R"({"status":"loading"})", R"({"status":"error"})"}},
      {"GARBAGE", "banner v1|  |[1,2]|{\"status\":7}", Kind::ready, "",
       {"banner v1", "[1,2]", R"({"status":7})", R"({"status":"loading"})", R"({"status":"ready"})"}},
  };
  for (const auto& c : cases) {
    Knobs k;
    // The environment is handed over when the process starts, so the knob has to be set before the
    // spawn.
    k.set(std::string("BENQUIL_STANDIN_") + c.knob, c.value);
    auto h = ds::spawn_daemon(BENQUIL_STANDIN, wav, log, ds::Slot::benquil, clock.system_now());
    ASSERT_TRUE(h) << h.error();
    EXPECT_EQ((*h)->readiness(), ds::DaemonReadiness::loading);
    std::vector<std::string> seen;
    auto r = (*h)->wait_ready(clock, 10s, {}, [&](const std::string& l) { seen.push_back(l); });
    EXPECT_EQ(r.kind, c.kind) << c.knob;
    EXPECT_EQ(r.message, c.message);
    EXPECT_EQ(seen, c.lines);
    (*h)->kill_and_reap();
    EXPECT_FALSE((*h)->is_alive());
  }
  {
    // Exits during warm-up: end of input.
    Knobs k;
    k.set("BENQUIL_STANDIN_SLOW_START_MS", "x");
    auto h = ds::spawn_daemon("/bin/true", wav, log, ds::Slot::rastik, clock.system_now());
    ASSERT_TRUE(h);
    // /bin/true ignores the server arguments and exits without output, so the pipe closes before
    // any status line.
    EXPECT_EQ((*h)->wait_ready(clock, 10s, {}, nullptr).kind, Kind::eof);
  }
  {
    // Never ready: the limit ends the wait although no line comes; the daemon is not killed.
    Knobs k;
    k.set("BENQUIL_STANDIN_NEVER_READY", "1");
    auto h = ds::spawn_daemon(BENQUIL_STANDIN, wav, log, ds::Slot::benquil, clock.system_now());
    ASSERT_TRUE(h);
    std::atomic<bool> waited{false};
    std::thread advance([&] {
      while (!waited) {  // until the wait has seen its deadline pass, however late it started
        std::this_thread::sleep_for(100ms);
        clock.advance(181s);
      }
    });
    // Until the join below, a failed check must not leave the test: destroying a thread that is
    // still joinable ends the whole program. That is why this is an EXPECT and not an ASSERT.
    EXPECT_EQ((*h)->wait_ready(clock, 180s, {}, nullptr).kind, Kind::timeout);
    waited = true;
    advance.join();
    EXPECT_TRUE((*h)->is_alive());
    (*h)->kill_and_reap();
  }
  // The model folder is passed only when it exists, and the log says which.
  {
    Knobs k;
    k.set("BENQUIL_STANDIN_LOG", (home.path / "args.log").string());
    k.set("QUORVANE_BENQUIL_MODEL_DIR", (home.path / "missing").string());
    auto h1 = ds::spawn_daemon(BENQUIL_STANDIN, wav, log, ds::Slot::benquil, clock.system_now());
    ASSERT_TRUE(h1);
    (*h1)->wait_ready(clock, 10s, {}, nullptr);
    k.set("QUORVANE_BENQUIL_MODEL_DIR", home.path.string());
    auto h2 = ds::spawn_daemon(BENQUIL_STANDIN, wav, log, ds::Slot::benquil, clock.system_now());
    ASSERT_TRUE(h2);
    (*h2)->wait_ready(clock, 10s, {}, nullptr);
    // Both daemons append their arguments to one file. The first was waited for before the second
    // was started, which keeps their lines in that order.
    std::ifstream args(home.path / "args.log");
    std::string a1, a2;
    std::getline(args, a1);
    std::getline(args, a2);
    EXPECT_EQ(a1, "args --server --warmup-audio " + wav.string());
    EXPECT_EQ(a2, "args --server --warmup-audio " + wav.string() + " --model-dir " + home.path.string());
    auto lines = log_messages(log);
    EXPECT_TRUE(has_line(lines, "benquil: bundled model dir absent — falling back to HF download"));
    EXPECT_TRUE(has_line(lines, "benquil: using bundled model dir " + home.path.string()));
    (*h1)->kill_and_reap();
    (*h2)->kill_and_reap();
  }
  auto missing = ds::spawn_daemon("rastik", wav, log, ds::Slot::rastik, clock.system_now());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "rastik: binary not found at rastik");
  // The log's folder does not exist and spawn_daemon does not create it. The end of the message is
  // the system's own text, so only the start is compared.
  auto no_log = ds::spawn_daemon(BENQUIL_STANDIN, wav, home.path / "no" / "daemon.log", ds::Slot::benquil, clock.system_now());
  ASSERT_FALSE(no_log);
  EXPECT_TRUE(no_log.error().starts_with("benquil: open log failed: ")) << no_log.error();
}

// The real speech-to-text daemon, started as the app starts it, answers a processing child
// through the lent descriptors.
TEST(DaemonSupervisor, LaunchStartsRealRastikAndLendsItsPipesToOneChildAtATime) {
  TempHome home;
  runtime::FakeClock clock;
  auto s = settings_for(home, clock, ds::AsrPrewarmTarget::Parakeet, RASTIK_DAEMON);
  s.initial_ready_limit = 180s;  // the fake clock does not move: only a ready line ends the wait
  ds::Supervisor sup(s);
  EXPECT_EQ(sup.pipeline_daemon_status(), (ds::PipelineDaemonStatus{}));  // all down before the launch
  sup.run_daemons();
  const auto lines = log_messages(sup.paths().log_file());
  // Prefixes to be found in this order, with other lines allowed between them. Benquil is spawned
  // first but rastik is waited for first; benquil's status lines stay in its pipe until its turn,
  // so they are logged after "rastik READY".
  const std::vector<std::string> order = {
      "daemon: supervisor starting",
      "daemon: ASR pre-warm target = Parakeet (from UserConfig.primary_language)",
      "benquil: bundled model dir absent",
      "daemon: benquil spawned pid=",
      "daemon: benquil pid=",
      "daemon: rastik spawned pid=",
      "daemon: rastik pid=",
      "daemon: whisper-cli not pre-warmed (not the primary-language ASR)",
      "daemon: rastik <- {\"status\":\"loading\"}",
      "daemon: rastik <- {\"status\":\"ready\"}",
      "daemon: rastik READY",
      "daemon: benquil <- {\"status\":\"loading\"}",
      "daemon: benquil READY",
      "daemon: supervisor init complete (whisper warming in background)",
  };
  long at = 0;
  for (const auto& want : order) {
    long found = find_from(lines, want, at);
    ASSERT_GE(found, 0) << want;
    // Searching on from the next line keeps one log line from satisfying two entries.
    at = found + 1;
  }
  EXPECT_EQ(*fs::read_file(sup.paths().warmup_audio()), ds::silence_wav());
  EXPECT_EQ(sup.pipeline_daemon_status(),
            (ds::PipelineDaemonStatus{ds::DaemonReadiness::ready, ds::DaemonReadiness::ready, ds::DaemonReadiness::down}));
  auto pids = ds::read_pid_file(sup.paths().pid_file());
  ASSERT_TRUE(pids);
  EXPECT_EQ(pids->rastik_pid, static_cast<std::uint32_t>(*sup.pid_in(ds::Slot::rastik)));
  EXPECT_EQ(pids->whisper_pid, 0u);
  EXPECT_EQ(pids->rastik_path, RASTIK_DAEMON);
  EXPECT_EQ(pids->whisper_path, OSTREL_STANDIN);

  {
    auto lease = sup.get_daemon_fd_env_vars();
    ASSERT_TRUE(lease.vars().rastik && lease.vars().benquil);
    EXPECT_FALSE(lease.vars().whisper);
    auto second = sup.get_daemon_fd_env_vars();
    EXPECT_TRUE(second.empty());  // lent to the first child only

    // The child writes one request to rastik's stdin and reads its answer from rastik's stdout.
    proc::Options o;
    // The child needs both: the variables carry only descriptor numbers, and those mean something
    // in the child only if the same descriptors are kept open across the spawn.
    o.env = lease.env();
    o.keep_fds = lease.fds();
    o.timeout = 60s;
    // The script splits "<read fd>,<write fd>" at the comma, so "12,15" gives r=12 and w=15, then
    // sends one JSON line to w and reads one line from r.
    auto r = proc::run("/bin/bash",  // dash takes only one-digit descriptors
                       {"-c", "IFS=, read r w <<E\n$QUORVANE_RASTIK_DAEMON_FDS\nE\n"
                              "echo '{\"id\":\"q1\",\"audio_path\":\"/nonexistent.wav\",\"output_json\":\"/tmp/x.json\"}' >&$w\n"
                              "IFS= read -r line <&$r; echo \"$line\""},
                       o);
    ASSERT_TRUE(r) << r.error();
    EXPECT_NE(r->out.find("\"id\":\"q1\""), std::string::npos) << r->out << r->err;
    // The audio file does not exist, so a refusal is the right answer; a reply carrying the
    // request's id is enough to show that both pipes work.
    EXPECT_NE(r->out.find("\"ok\":false"), std::string::npos) << r->out;
  }
  auto after = sup.get_daemon_fd_env_vars();  // released with the first lease
  EXPECT_TRUE(after.vars().rastik && after.vars().benquil);
}

TEST(DaemonSupervisor, RespawnBackOffFollowsQuickDeaths) {
  TempHome home;
  runtime::FakeClock clock;
  clock.advance(1h);  // a new back-off record can then put its last spawn 30 s back
  Knobs k;
  k.set("BENQUIL_STANDIN_DIE_AFTER_MS", "0");  // ready, then exits at once
  ds::Supervisor sup(settings_for(home, clock, ds::AsrPrewarmTarget::None));
  sup.run_daemons();
  const auto log = sup.paths().log_file();
  // One watchdog pass, seen alone: the log is removed while the watchdog sleeps, the clock moves
  // by its 5 s period, and its next sleep shows that the pass is over. A failed ASSERT in here
  // leaves only the lambda, not the test.
  auto tick = [&] {
    // The watchdog sleeps; the daemon must have exited before it looks.
    ASSERT_TRUE(clock.wait_for_sleepers(1, 20s));
    // The slot is empty after a deferral has reaped the daemon, and then there is no exit to wait
    // for. A zombie counts as exited because the supervisor reaps it only during the pass.
    if (auto pid = sup.pid_in(ds::Slot::benquil)) {
      ASSERT_TRUE(wait_until([&] { return exited(*pid); }));
    }
    std::filesystem::remove(log);
    clock.advance(5s);
    ASSERT_TRUE(clock.wait_for_sleepers(1, 20s));
  };
  // Started at launch and dead now: no back-off record yet, so a long-lived death.
  tick();
  auto lines = log_messages(log);
  EXPECT_FALSE(has_line(lines, "daemon: benquil died after"));
  EXPECT_EQ(find_from(lines, "daemon: benquil found dead — reaping pid="), 0);
  EXPECT_TRUE(has_line(lines, "daemon: benquil respawning"));
  EXPECT_TRUE(has_line(lines, "daemon: benquil respawned pid="));
  EXPECT_TRUE(has_line(lines, "daemon: benquil READY after respawn"));
  // Dies 5 s after the respawn (on the fake clock): a quick death, but READY had reset the count.
  tick();
  lines = log_messages(log);
  ASSERT_GE(lines.size(), 2u);
  // One quick death gives 5 × 2 = 10 s. The respawn is therefore put off at this pass with 10 s
  // left and at the next with 5 s left, and goes ahead at the third.
  EXPECT_EQ(lines[0], "daemon: benquil died after 5s (quick-death #1) — backing off 10s");
  EXPECT_EQ(lines[1], "daemon: benquil respawn deferred 10s (circuit breaker)");
  tick();
  lines = log_messages(log);
  EXPECT_EQ(lines.at(0), "daemon: benquil respawn deferred 5s (circuit breaker)");
  tick();
  lines = log_messages(log);
  EXPECT_EQ(lines.at(0), "daemon: benquil respawning");  // reaped at the first deferral: no "found dead"
  EXPECT_TRUE(has_line(lines, "daemon: benquil READY after respawn"));
  // The daemon exits right after its ready line, so it may be gone by now. The status gives the
  // readiness last recorded, and a later pass corrects it.
  EXPECT_EQ(sup.pipeline_daemon_status().diarizer, ds::DaemonReadiness::ready);
}

TEST(DaemonSupervisor, MissingExecutablesAreRetriedWithGrowingBackOffAndTheWatchdogKeepsRunning) {
  TempHome home;
  runtime::FakeClock clock;
  auto s = settings_for(home, clock, ds::AsrPrewarmTarget::Parakeet, "/nonexistent/rastik");
  s.resolve = [](std::string_view name) { return std::filesystem::path("/nonexistent") / name; };
  ds::Supervisor sup(s);
  sup.run_daemons();
  auto lines = log_messages(sup.paths().log_file());
  EXPECT_TRUE(has_line(lines, "daemon: benquil spawn failed: benquil: binary not found at /nonexistent/benquil"));
  EXPECT_TRUE(has_line(lines, "daemon: rastik spawn failed: rastik: binary not found at /nonexistent/rastik"));
  std::vector<std::string> rastik_lines;
  // Eight passes cover 40 s on the clock. Attempts fail at 5, 15 and 35 s and set waits of 10, 20
  // and 40 s, so the deferrals show 5 s at 10, then 15, 10 and 5 s at 20 to 30, and 35 s at 40.
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(clock.wait_for_sleepers(1, 20s));
    std::filesystem::remove(sup.paths().log_file());
    clock.advance(5s);
    ASSERT_TRUE(clock.wait_for_sleepers(1, 20s));
    // Benquil fails in the same passes, so its lines are left out to get one daemon's sequence.
    for (const auto& l : log_messages(sup.paths().log_file()))
      if (l.starts_with("daemon: rastik")) rastik_lines.push_back(l);
  }
  // All slots empty: the watchdog still ticks, and the spawns come after 10 s, then 20 s.
  const std::vector<std::string> want = {
      "daemon: rastik respawning",
      "daemon: rastik respawn failed: rastik: binary not found at /nonexistent/rastik",
      "daemon: rastik respawn deferred 5s (circuit breaker)",
      "daemon: rastik respawning",
      "daemon: rastik respawn failed: rastik: binary not found at /nonexistent/rastik",
      "daemon: rastik respawn deferred 15s (circuit breaker)",
      "daemon: rastik respawn deferred 10s (circuit breaker)",
      "daemon: rastik respawn deferred 5s (circuit breaker)",
      "daemon: rastik respawning",
      "daemon: rastik respawn failed: rastik: binary not found at /nonexistent/rastik",
      "daemon: rastik respawn deferred 35s (circuit breaker)",
  };
  EXPECT_EQ(rastik_lines, want);
  sup.shutdown();
  EXPECT_TRUE(has_line(log_messages(sup.paths().log_file()), "daemon: watchdog detected shutdown — exiting"));
}

TEST(DaemonSupervisor, RetargetSwitchesTheSpeechDaemon) {
  TempHome home;
  runtime::FakeClock clock;
  // Atomic because the pass started by retarget_now reads it on another thread. It is declared
  // before the supervisor, which holds a reference to it through the target function.
  std::atomic<ds::AsrPrewarmTarget> target{ds::AsrPrewarmTarget::Parakeet};
  auto s = settings_for(home, clock, ds::AsrPrewarmTarget::Parakeet);
  s.target = [&] { return target.load(); };
  s.whisper_ready_limit = 300s;
  Knobs k;
  // The delay is real time and leaves a window in which the whisper daemon can be seen still
  // loading.
  k.set("OSTREL_STANDIN_SLOW_START_MS", "300");
  ds::Supervisor sup(s);
  sup.run_daemons();
  const auto rastik_pid = *sup.pid_in(ds::Slot::rastik);
  std::filesystem::remove(sup.paths().log_file());
  target = ds::AsrPrewarmTarget::Whisper;
  // Returns before the pass has run, so its results are polled for. The fake clock stands still,
  // which keeps the watchdog asleep and leaves this pass as the only one writing to the log.
  sup.retarget_now();
  // Until the background wait sees ready: asr down, diarizer ready, asr_alt loading.
  ASSERT_TRUE(wait_until([&] { return sup.pid_in(ds::Slot::whisper).has_value(); }));
  // Rastik is stopped before whisper is spawned, so once the whisper slot is filled the speech
  // slot is already down.
  auto status = sup.pipeline_daemon_status();
  EXPECT_EQ(status.asr, ds::DaemonReadiness::down);
  EXPECT_EQ(status.diarizer, ds::DaemonReadiness::ready);
  EXPECT_EQ(status.asr_alt, ds::DaemonReadiness::loading);
  ASSERT_TRUE(wait_until([&] { return sup.pipeline_daemon_status().asr_alt == ds::DaemonReadiness::ready; }));
  auto lines = log_messages(sup.paths().log_file());
  long at = find_from(lines, "daemon: retarget_now (Settings language/engine change)");
  ASSERT_GE(at, 0);
  at = find_from(lines, "daemon: rastik stopped — no longer the target ASR (pid=" + std::to_string(rastik_pid) + ")", at);
  ASSERT_GE(at, 0);
  for (const char* next : {"daemon: whisper-cli respawning", "daemon: whisper-cli respawned pid=",
                           "daemon: whisper-cli <- {\"status\":\"ready\"}", "daemon: whisper-cli READY"}) {
    at = find_from(lines, next, at);
    ASSERT_GE(at, 0) << next;
  }
  EXPECT_TRUE(exited(rastik_pid));  // killed and reaped
  EXPECT_FALSE(sup.pid_in(ds::Slot::rastik));
  // The pass rewrote the record, so a later launch does not go after the stopped rastik's old pid.
  auto pids = ds::read_pid_file(sup.paths().pid_file());
  ASSERT_TRUE(pids);
  EXPECT_EQ(pids->rastik_pid, 0u);
  EXPECT_EQ(pids->whisper_pid, static_cast<std::uint32_t>(*sup.pid_in(ds::Slot::whisper)));

  // The next launch kills what this one left running, after checking each executable.
  const auto benquil_pid = *sup.pid_in(ds::Slot::benquil);
  const auto whisper_pid = *sup.pid_in(ds::Slot::whisper);
  {
    // Uses the same home, so its orphan pass reads the record the first supervisor wrote. That one
    // still exists, but its watchdog sleeps on the unmoved clock and does not restart what is
    // killed here.
    ds::Supervisor next(settings_for(home, clock, ds::AsrPrewarmTarget::None));
    next.run_daemons();
    auto l = log_messages(next.paths().log_file());
    EXPECT_TRUE(has_line(l, "daemon: orphan benquil pid=" + std::to_string(benquil_pid) + " SIGKILL'd (exe path verified: "));
    EXPECT_TRUE(has_line(l, "daemon: orphan whisper-cli pid=" + std::to_string(whisper_pid) + " SIGKILL'd"));
    EXPECT_TRUE(has_line(l, "daemon: orphan rastik pid=0 — refusing (implausible pid)"));
  }
}

}  // namespace
