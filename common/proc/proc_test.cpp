#include "proc/proc.h"
#include "proc/lookup.h"
#include "proc/procfs.h"

#include <dirent.h>
#include <fcntl.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <memory>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

std::expected<proc::Result, proc::StartError> sh(const std::string& script, const proc::Options& o = {}) {
  return proc::run("/bin/sh", {"-c", script}, o);
}

// Descriptors open in this process, to show that nothing leaks across a test.
std::set<int> open_fds() {
  std::set<int> fds;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) fds.insert(std::stoi(e.path().filename()));
  return fds;
}

// The pids of our children that are zombies (exited but not reaped).
bool has_zombie_children() {
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::ifstream stat(e.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    auto close_paren = line.rfind(')');
    if (close_paren == std::string::npos) continue;
    char state;
    int ppid;
    if (sscanf(line.c_str() + close_paren + 1, " %c %d", &state, &ppid) == 2 && ppid == getpid() && state == 'Z')
      return true;
  }
  return false;
}

// Whether any process of the group `pgid` is still running (zombies do not count).
bool group_has_live_member(pid_t pgid) {
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::ifstream stat(e.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    auto close_paren = line.rfind(')');
    if (close_paren == std::string::npos) continue;
    char state;
    int ppid, pgrp;
    if (sscanf(line.c_str() + close_paren + 1, " %c %d %d", &state, &ppid, &pgrp) == 3 && pgrp == pgid &&
        state != 'Z')
      return true;
  }
  return false;
}

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::path(::testing::TempDir()) / "proc_test_XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

void write_script(const std::filesystem::path& p, const std::string& body) {
  std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
  chmod(p.c_str(), 0755);
}

// Each test checks it left no descriptor open and no zombie behind.
class Proc : public ::testing::Test {
 protected:
  void SetUp() override { fds_before_ = open_fds(); }
  void TearDown() override {
    EXPECT_EQ(open_fds(), fds_before_) << "descriptors leaked";
    EXPECT_FALSE(has_zombie_children());
  }
  std::set<int> fds_before_;
};

TEST_F(Proc, ExitCodesSignalsAndOutputOfBothStreams) {
  struct Case {
    std::string script;
    int exit_code, signal;
    std::string out, err;
    bool ok;
  };
  const Case cases[] = {
      {"echo hello; echo oops >&2", 0, 0, "hello\n", "oops\n", true},
      {"exit 3", 3, 0, "", "", false},
      {"printf partial; kill -TERM $$", -1, SIGTERM, "partial", "", false},
      {"kill -KILL $$", -1, SIGKILL, "", "", false},
      {"exec 1>&- 2>&-; exit 0", 0, 0, "", "", true},  // closes its pipes before exiting
  };
  for (const auto& c : cases) {
    auto r = sh(c.script);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->exit_code, c.exit_code) << c.script;
    EXPECT_EQ(r->signal, c.signal) << c.script;
    EXPECT_EQ(r->out, c.out) << c.script;
    EXPECT_EQ(r->err, c.err) << c.script;
    EXPECT_EQ(r->ok(), c.ok) << c.script;
    EXPECT_FALSE(r->timed_out) << c.script;
  }
}

TEST_F(Proc, ArgumentsReachTheProgramVerbatimWithoutAShell) {
  auto r = proc::run("printf", {"%s|", "two words", "$HOME", "; rm -rf /", "*", ""});
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->out, "two words|$HOME|; rm -rf /|*||");
}

TEST_F(Proc, MissingOrUnrunnableProgramIsASpawnError) {
  auto missing = proc::run("/nonexistent/prog", {});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text, "spawn /nonexistent/prog: No such file or directory");

  auto not_on_path = proc::run("quorvane-no-such-program", {});
  ASSERT_FALSE(not_on_path.has_value());
  EXPECT_EQ(not_on_path.error().text, "spawn quorvane-no-such-program: No such file or directory");

  TempDir dir;
  std::ofstream(dir.path() / "plain") << "not a program";
  auto not_exec = proc::run(dir.path() / "plain", {});
  ASSERT_FALSE(not_exec.has_value());
  EXPECT_EQ(not_exec.error().text, "spawn " + (dir.path() / "plain").string() + ": Permission denied");

  auto nul = proc::run("/bin/echo", {std::string("a\0b", 3)});
  ASSERT_FALSE(nul.has_value());
  EXPECT_EQ(nul.error().text, "spawn /bin/echo: Invalid argument");

  auto bad_cwd = proc::run("/bin/true", {}, {.cwd = dir.path() / "missing"});
  EXPECT_FALSE(bad_cwd.has_value());
}

// A start error keeps what happened: the kind, the program, the errno and the system's words,
// whichever way the child was to be started; the text is made of them.
TEST_F(Proc, StartErrorsCarryTheProgramAndErrno) {
  TempDir dir;
  std::ofstream(dir.path() / "plain") << "not a program";
  const std::string plain = (dir.path() / "plain").string();
  const std::string log = (dir.path() / "no-dir" / "out.log").string();
  using Kind = proc::StartError::Kind;
  struct Case {
    std::string program;
    std::vector<std::string> args;
    proc::Options options;
    Kind kind;
    int error;
    std::string text;
  };
  const Case cases[] = {
      {"/nonexistent/prog", {}, {}, Kind::Refused, ENOENT, "spawn /nonexistent/prog: No such file or directory"},
      {"quorvane-no-such-program", {}, {}, Kind::Refused, ENOENT,
       "spawn quorvane-no-such-program: No such file or directory"},
      {plain, {}, {}, Kind::Refused, EACCES, "spawn " + plain + ": Permission denied"},
      {"/bin/echo", {std::string("a\0b", 3)}, {}, Kind::Refused, EINVAL, "spawn /bin/echo: Invalid argument"},
      {"/bin/true", {}, {.output_file = log}, Kind::OutputFile, ENOENT, "open log " + log + ": No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto check = [&](const proc::StartError& e) {
      EXPECT_EQ(e.kind, c.kind);
      EXPECT_EQ(e.program, c.program);
      EXPECT_EQ(e.error, c.error);
      EXPECT_EQ(e.reason, std::strerror(c.error));
      EXPECT_EQ(e.text, c.text);
    };
    auto run = proc::run(c.program, c.args, c.options);
    ASSERT_FALSE(run);
    check(run.error());
    auto child = proc::Child::spawn(c.program, c.args, c.options);
    ASSERT_FALSE(child);
    check(child.error());
    if (c.kind == Kind::OutputFile) continue;  // a Process has no output file of its own
    auto process = proc::Process::spawn(c.program, c.args, c.options, -1, -1, -1);
    ASSERT_FALSE(process);
    check(process.error());
  }
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "no-dir"));
}

TEST_F(Proc, TimeoutKillsAHangingChildAndItsGroup) {
  TempDir dir;
  auto marker = dir.path() / "grandchild-survived";
  // The grandchild would write the marker after the parent's kill unless the whole group dies.
  auto r = sh(fmt::format("(sleep 1; touch {}) & echo started; sleep 30", marker.string()), {.timeout = 300ms});
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_TRUE(r->timed_out);
  EXPECT_EQ(r->signal, SIGKILL);
  EXPECT_FALSE(r->ok());
  EXPECT_EQ(r->out, "started\n");  // output before the kill is kept
  sleep(2);
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST_F(Proc, TimeoutAlsoCoversAChildThatClosedItsPipes) {
  auto r = sh("exec >&- 2>&-; sleep 30", {.timeout = 300ms});
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->timed_out);
  EXPECT_EQ(r->signal, SIGKILL);
}

TEST_F(Proc, ChildFinishingInTimeIsNotTimedOut) {
  auto r = sh("echo quick", {.timeout = 30s});
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->ok());
  EXPECT_EQ(r->out, "quick\n");
}

TEST_F(Proc, LargeOutputOnBothStreamsDoesNotDeadlock) {
  // 4 MiB on each stream, interleaved, far beyond any pipe buffer.
  auto r = sh("yes out | head -c 4194304 & yes err | head -c 4194304 >&2; wait");
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->ok());
  EXPECT_EQ(r->out.size(), 4194304u);
  EXPECT_EQ(r->err.size(), 4194304u);
  EXPECT_EQ(r->out.substr(0, 8), "out\nout\n");
}

TEST_F(Proc, OutputBeyondTheCapIsDiscardedWhileTheChildRunsToTheEnd) {
  auto r = sh("yes | head -c 1000000; yes | head -c 1000000 >&2; echo done >&2", {.max_output = 1000});
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->ok());
  std::string first_kept;
  for (int i = 0; i < 500; ++i) first_kept += "y\n";
  EXPECT_EQ(r->out, first_kept);  // the first max_output bytes
  EXPECT_EQ(r->err, first_kept);  // "done" came after the cap and is gone
}

TEST_F(Proc, StdinDataIsWrittenAndClosedAndLargeInputFlowsBothWays) {
  auto small = proc::run("cat", {}, {.stdin_data = std::string("line one\nline two")});
  ASSERT_TRUE(small.has_value());
  EXPECT_EQ(small->out, "line one\nline two");

  std::string big(3 << 20, 'x');
  for (std::size_t i = 0; i < big.size(); i += 1000) big[i] = '\n';
  auto echoed = proc::run("cat", {}, {.stdin_data = big});
  ASSERT_TRUE(echoed.has_value());
  EXPECT_EQ(echoed->out, big);

  // Without stdin data the child reads /dev/null and gets EOF at once.
  auto none = proc::run("cat", {});
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->ok());
  EXPECT_EQ(none->out, "");

  // A child that never reads its input must not break us (no SIGPIPE, no hang).
  auto ignored = sh("exit 0", {.stdin_data = std::string(1 << 20, 'z')});
  ASSERT_TRUE(ignored.has_value());
  EXPECT_TRUE(ignored->ok());
}

TEST_F(Proc, EnvironmentSetUnsetAndClear) {
  setenv("QUORVANE_PROC_TEST_INHERITED", "kept", 1);
  setenv("QUORVANE_PROC_TEST_GONE", "x", 1);
  auto r = sh("echo \"$QUORVANE_PROC_TEST_INHERITED|${QUORVANE_PROC_TEST_GONE-unset}|$QUORVANE_PROC_TEST_NEW\"",
              {.env = {{"QUORVANE_PROC_TEST_NEW", "a b=c"}}, .unset_env = {"QUORVANE_PROC_TEST_GONE"}});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->out, "kept|unset|a b=c\n");

  auto replaced = sh("echo $QUORVANE_PROC_TEST_INHERITED", {.env = {{"QUORVANE_PROC_TEST_INHERITED", "new"}}});
  ASSERT_TRUE(replaced.has_value());
  EXPECT_EQ(replaced->out, "new\n");

  auto cleared = proc::run("/usr/bin/env", {}, {.env = {{"ONLY", "1"}}, .clear_env = true});
  ASSERT_TRUE(cleared.has_value());
  EXPECT_EQ(cleared->out, "ONLY=1\n");

  // A bare name is looked up in the child's PATH.
  TempDir dir;
  write_script(dir.path() / "quorvane-proc-test-tool", "echo found tool");
  auto via_path = proc::run("quorvane-proc-test-tool", {}, {.env = {{"PATH", dir.path().string()}}});
  ASSERT_TRUE(via_path.has_value()) << via_path.error();
  EXPECT_EQ(via_path->out, "found tool\n");
  unsetenv("QUORVANE_PROC_TEST_INHERITED");
  unsetenv("QUORVANE_PROC_TEST_GONE");
}

TEST_F(Proc, AppChildEnvironmentIsMergedIntoEverySpawnWithoutTouchingOurs) {
  proc::set_child_env("QUORVANE_PROC_TEST_APP", "first");
  proc::set_child_env("QUORVANE_PROC_TEST_APP", "second");  // replaces
  EXPECT_EQ(std::getenv("QUORVANE_PROC_TEST_APP"), nullptr);
  EXPECT_EQ(proc::child_env("QUORVANE_PROC_TEST_APP"), "second");
  EXPECT_EQ(proc::child_env("QUORVANE_PROC_TEST_NEVER_SET"), std::nullopt);
  auto r = sh("echo \"$QUORVANE_PROC_TEST_APP\"");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "second\n");
  // A caller's own value still wins, and a cleared environment gets none of the additions.
  auto own = sh("echo \"$QUORVANE_PROC_TEST_APP\"", {.env = {{"QUORVANE_PROC_TEST_APP", "own"}}});
  EXPECT_EQ(own->out, "own\n");
  auto cleared = proc::run("/usr/bin/env", {}, {.clear_env = true});
  EXPECT_EQ(cleared->out, "");
  proc::unset_child_env("QUORVANE_PROC_TEST_APP");
  EXPECT_EQ(sh("echo \"${QUORVANE_PROC_TEST_APP-unset}\"")->out, "unset\n");
}

TEST_F(Proc, KeptDescriptorsReachTheChildAtTheirNumbersAndNothingElseDoes) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  int other[2];
  ASSERT_EQ(::pipe2(other, O_CLOEXEC), 0);
  // The child writes into the kept pipe by its number; the other pipe is closed in the child.
  auto r = sh(fmt::format("echo through >&{}; ls /proc/self/fd | tr '\\n' ' '", p[1]), {.keep_fds = {p[1]}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->out, fmt::format("0 1 2 3 {} ", p[1]));
  char buf[16] = {};
  ASSERT_EQ(::read(p[0], buf, sizeof buf), 8);
  EXPECT_EQ(std::string(buf, 8), "through\n");
  EXPECT_EQ(::fcntl(p[1], F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);  // ours stays close-on-exec
  EXPECT_FALSE(sh("true", {.keep_fds = {1}}));                // the standard streams are not ours to hand on
  for (int fd : {p[0], p[1], other[0], other[1]}) ::close(fd);
  EXPECT_FALSE(sh("true", {.keep_fds = {p[1]}}));  // a closed descriptor cannot be kept
}

TEST_F(Proc, ProcessWithCallerDescriptorsIsKilledWithItsGroupAndReaped) {
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  // The grandchild holds the pipe too; only a kill of the group ends both.
  auto p = proc::Process::spawn("/bin/sh", {"-c", "echo up; sleep 60 & wait"}, {}, -1, out[1], -1);
  ASSERT_TRUE(p) << p.error();
  ::close(out[1]);
  char buf[8] = {};
  ASSERT_EQ(::read(out[0], buf, 3), 3);
  EXPECT_EQ(p->try_wait(), std::nullopt);
  p->kill_group();
  EXPECT_EQ(p->reap(), 128 + SIGKILL);
  EXPECT_EQ(::read(out[0], buf, 1), 0);  // every holder of the write end is gone
  EXPECT_TRUE(p->reaped());
  p->kill_group();  // after the reap: nothing is signalled
  ::close(out[0]);
  auto missing = proc::Process::spawn("/nonexistent/daemon", {}, {}, -1, -1, -1);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "spawn /nonexistent/daemon: No such file or directory");
}

TEST_F(Proc, WorkingFolderAndCleanChildState) {
  TempDir dir;
  auto r = proc::run("/bin/pwd", {}, {.cwd = dir.path()});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->out, std::filesystem::canonical(dir.path()).string() + "\n");

  // Only the three standard streams are open in the child, and it leads its own process group.
  auto fds = sh("ls /proc/self/fd");  // ls itself opens one descriptor to read the folder
  ASSERT_TRUE(fds.has_value());
  EXPECT_EQ(fds->out, "0\n1\n2\n3\n");
  auto group = sh("ps -o pgid= -p $$ | tr -d ' '; echo $$");
  ASSERT_TRUE(group.has_value());
  auto nl = group->out.find('\n');
  EXPECT_EQ(group->out.substr(0, nl), group->out.substr(nl + 1, group->out.size() - nl - 2));
}

TEST_F(Proc, SignalsIgnoredOrBlockedHereAreDefaultInTheChild) {
  struct sigaction ignore{}, old{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGTERM, &ignore, &old);
  auto r = sh("kill -TERM $$; sleep 5");
  sigaction(SIGTERM, &old, nullptr);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->signal, SIGTERM);
}

// The child shares this process's memory until its exec and sets every signal to its default
// there: this process keeps its own handlers and mask, and the child's failed exec reports its
// error without touching them.
TEST_F(Proc, StartingAChildLeavesThisProcesssSignalsAsTheyWere) {
  static volatile sig_atomic_t caught = 0;
  struct sigaction mine{}, old{};
  mine.sa_handler = [](int) { caught = 1; };
  ASSERT_EQ(sigaction(SIGUSR1, &mine, &old), 0);
  sigset_t blocked, before;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR2);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &blocked, &before), 0);
  auto ok = sh("exit 0");
  TempDir dir;
  std::ofstream(dir.path() / "plain") << "not a program";
  std::filesystem::permissions(dir.path() / "plain", std::filesystem::perms::owner_all);
  auto refused = proc::run(dir.path() / "plain", {});
  struct sigaction now{};
  sigaction(SIGUSR1, nullptr, &now);
  sigset_t mask;
  pthread_sigmask(SIG_SETMASK, &before, &mask);
  EXPECT_EQ(now.sa_handler, mine.sa_handler);
  EXPECT_TRUE(sigismember(&mask, SIGUSR2));
  EXPECT_FALSE(sigismember(&mask, SIGUSR1));
  ::raise(SIGUSR1);
  sigaction(SIGUSR1, &old, nullptr);
  EXPECT_EQ(caught, 1);
  ASSERT_TRUE(ok.has_value());
  EXPECT_TRUE(ok->ok());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text, "spawn " + (dir.path() / "plain").string() + ": Exec format error");
}

TEST_F(Proc, ChildExchangesLinesWithAServer) {
  // A line-echoing server: answers each request line with one JSON line.
  auto child = proc::Child::spawn("/bin/sh", {"-c", "while read -r l; do echo \"{\\\"echo\\\":\\\"$l\\\"}\"; done"});
  ASSERT_TRUE(child.has_value()) << child.error();
  EXPECT_GT(child->pid(), 0);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(child->write(fmt::format("req{}\n", i)).has_value());
    EXPECT_EQ(child->read_line(10s), fmt::format("{{\"echo\":\"req{}\"}}", i));
  }
  EXPECT_EQ(child->try_wait(), std::nullopt);
  child->close_stdin();
  EXPECT_EQ(child->read_line(10s), std::nullopt);
  EXPECT_TRUE(child->at_eof());
  EXPECT_EQ(child->wait(), 0);
  EXPECT_EQ(child->try_wait(), 0);
}

TEST_F(Proc, ChildReadLineTimesOutThenStillGetsTheLine) {
  auto child = proc::Child::spawn("/bin/sh", {"-c", "read -r go; printf 'half'; read -r go; echo ' line'; echo last"});
  ASSERT_TRUE(child.has_value());
  EXPECT_EQ(child->read_line(50ms), std::nullopt);  // nothing written yet
  ASSERT_TRUE(child->write("go\n").has_value());
  EXPECT_EQ(child->read_line(100ms), std::nullopt);  // a partial line is not a line
  EXPECT_FALSE(child->at_eof());
  ASSERT_TRUE(child->write("go\n").has_value());
  EXPECT_EQ(child->read_line(10s), "half line");
  EXPECT_EQ(child->read_line(10s), "last");
  EXPECT_EQ(child->read_line(), std::nullopt);
  EXPECT_EQ(child->wait(), 0);
}

TEST_F(Proc, ChildLastLineWithoutNewlineAndOverlongLines) {
  auto child = proc::Child::spawn("/bin/sh", {"-c", "printf '0123456789abc\\nshort\\nend'"}, {.max_output = 8});
  ASSERT_TRUE(child.has_value());
  EXPECT_EQ(child->read_line(10s), "01234567");  // cut at the cap
  EXPECT_EQ(child->read_line(10s), "short");
  EXPECT_EQ(child->read_line(10s), "end");
  EXPECT_EQ(child->read_line(10s), std::nullopt);
  EXPECT_EQ(child->wait(), 0);
}

TEST_F(Proc, ChildReadToEndKeepsEveryByteAndWaitsPastATimeout) {
  // Bytes that are no text (a NUL, line feeds, a carriage return), after a pause.
  auto child = proc::Child::spawn("/bin/sh", {"-c", "read -r go; printf 'a\\000b\\n\\r\\n'; read -r go; printf 'end\\n'"});
  ASSERT_TRUE(child.has_value());
  ASSERT_TRUE(child->write("go\n").has_value());
  EXPECT_EQ(child->read_to_end(100ms), std::nullopt);  // not ended yet: what came stays
  ASSERT_TRUE(child->write("go\n").has_value());
  EXPECT_EQ(child->read_to_end(10s), std::string("a\0b\n\r\nend\n", 10));
  EXPECT_TRUE(child->at_eof());
  EXPECT_EQ(child->wait(), 0);
  // At most max_output bytes are kept.
  auto capped = proc::Child::spawn("/bin/sh", {"-c", "printf '0123456789'"}, {.max_output = 4});
  ASSERT_TRUE(capped.has_value());
  EXPECT_EQ(capped->read_to_end(10s), "0123");
  EXPECT_EQ(capped->wait(), 0);
}

TEST_F(Proc, ChildStderrIsDrainedSoAChattyChildNeverBlocks) {
  // 2 MiB on stderr before the answer: without a drain the child would block on a full pipe.
  auto child = proc::Child::spawn("/bin/sh", {"-c", "yes noise | head -c 2097152 >&2; echo ready; read -r x; echo bye >&2"},
                                  {.max_output = 1024});
  ASSERT_TRUE(child.has_value());
  EXPECT_EQ(child->read_line(30s), "ready");
  ASSERT_TRUE(child->write("x\n").has_value());
  EXPECT_EQ(child->wait(), 0);
  // wait() has reaped the child; the drainer may still be reading the last bytes from the pipe.
  std::string tail;
  for (int i = 0; i < 2000 && !tail.ends_with("bye\n"); ++i) {
    tail += child->drain_stderr();
    if (!tail.ends_with("bye\n")) std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(tail.ends_with("bye\n")) << tail.size();
  EXPECT_NE(tail.find("noise\nnoise\n"), std::string::npos);
  EXPECT_LE(tail.size(), 2 * 1024u);  // at most max_output is kept between two drains
}

TEST_F(Proc, ChildExitCodesAndKill) {
  auto exits = proc::Child::spawn("/bin/sh", {"-c", "exit 7"});
  ASSERT_TRUE(exits.has_value());
  EXPECT_EQ(exits->wait(), 7);

  auto killed = proc::Child::spawn("sleep", {"30"});
  ASSERT_TRUE(killed.has_value());
  killed->kill(SIGTERM);
  EXPECT_EQ(killed->wait(), 128 + SIGTERM);

  auto writes_after_exit = proc::Child::spawn("/bin/sh", {"-c", "exit 0"});
  ASSERT_TRUE(writes_after_exit.has_value());
  EXPECT_EQ(writes_after_exit->read_line(30s), std::nullopt);  // EOF: it has exited, not yet reaped
  auto w = writes_after_exit->write(std::string(1 << 20, 'x'));
  ASSERT_FALSE(w.has_value());  // EPIPE is an error, not a SIGPIPE that ends us
  EXPECT_EQ(w.error(), "write to /bin/sh stdin: Broken pipe");

  auto missing = proc::Child::spawn("/nonexistent/server", {});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text, "spawn /nonexistent/server: No such file or directory");
}

TEST_F(Proc, DestroyingARunningChildKillsAndReapsItsGroup) {
  pid_t pid;
  {
    auto child = proc::Child::spawn("/bin/sh", {"-c", "sleep 30 & sleep 30; wait"});
    ASSERT_TRUE(child.has_value());
    pid = child->pid();
    auto moved = std::move(*child);  // ownership moves; only one of them reaps
    EXPECT_EQ(moved.pid(), pid);
    EXPECT_EQ(moved.read_line(20ms), std::nullopt);
  }
  EXPECT_NE(::kill(pid, 0), 0);  // gone and reaped, not a zombie
  // The backgrounded sleep was killed too (it may linger as a zombie until init reaps it).
  bool alive = true;
  for (int i = 0; i < 1000 && (alive = group_has_live_member(pid)); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(alive);
}

// A call's children are those started for it in its scope with ends_with_call: cancelling the call
// ends them (and what they started), leaves the others running, and starts nothing more for it.
TEST_F(Proc, CancellingACallEndsOnlyItsChildren) {
  auto call = std::make_shared<proc::Call>();
  std::optional<proc::Child> mine, kept, other;
  {
    const proc::CallScope scope(call);
    auto a = proc::Child::spawn("/bin/sh", {"-c", "sleep 30 & sleep 30; wait"}, {.ends_with_call = true});
    auto b = proc::Child::spawn("sleep", {"30"});  // not the call's: kept for later calls
    ASSERT_TRUE(a && b);
    mine.emplace(std::move(*a));
    kept.emplace(std::move(*b));
  }
  auto c = proc::Child::spawn("sleep", {"30"}, {.ends_with_call = true});  // outside any scope
  ASSERT_TRUE(c);
  other.emplace(std::move(*c));
  EXPECT_FALSE(call->cancelled());
  call->cancel();
  EXPECT_TRUE(call->cancelled());
  EXPECT_EQ(mine->wait(), 128 + SIGTERM);
  bool alive = true;
  for (int i = 0; i < 1000 && (alive = group_has_live_member(mine->pid())); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(alive) << "what the call's child started outlived the call";
  EXPECT_EQ(kept->try_wait(), std::nullopt);
  EXPECT_EQ(other->try_wait(), std::nullopt);
  {
    const proc::CallScope scope(call);
    auto late = proc::run("/bin/true", {}, {.ends_with_call = true});
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().text, "spawn /bin/true: Operation canceled");
    EXPECT_TRUE(proc::run("/bin/true", {}));  // what is not the call's still starts
  }
  EXPECT_EQ(proc::CallScope::current(), nullptr);
}

TEST_F(Proc, NewSessionChildLeadsItsOwnSession) {
  auto r = proc::run("/bin/sh", {"-c", "ps -o sid= -p $$ | tr -d ' '; echo $$"}, {.new_session = true});
  ASSERT_TRUE(r.has_value());
  auto nl = r->out.find('\n');
  EXPECT_EQ(r->out.substr(0, nl), r->out.substr(nl + 1, r->out.size() - nl - 2));
}

TEST(FindProgram, OverrideThenNextToUsThenPath) {
  TempDir dir;
  write_script(dir.path() / "quorvane-find-test", "true");
  write_script(dir.path() / "proc_test", "true");  // a namesake of this test program on PATH
  std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  setenv("PATH", (std::string("relative/bin::") + dir.path().string() + ":" + old_path).c_str(), 1);

  EXPECT_EQ(proc::find_program("quorvane-find-test"), dir.path() / "quorvane-find-test");
  EXPECT_EQ(proc::find_program("proc_test"), proc::self_exe());  // next to us wins over PATH
  EXPECT_EQ(proc::find_program("quorvane-surely-missing"), std::nullopt);
  EXPECT_EQ(proc::find_program(""), std::nullopt);

  setenv("QUORVANE_FIND_TEST_OVERRIDE", "/opt/custom/tool", 1);
  EXPECT_EQ(proc::find_program("quorvane-find-test", "QUORVANE_FIND_TEST_OVERRIDE"), "/opt/custom/tool");
  setenv("QUORVANE_FIND_TEST_OVERRIDE", "", 1);  // empty counts as unset
  EXPECT_EQ(proc::find_program("quorvane-find-test", "QUORVANE_FIND_TEST_OVERRIDE"), dir.path() / "quorvane-find-test");
  unsetenv("QUORVANE_FIND_TEST_OVERRIDE");

  // A relative PATH entry never decides: a program there is not found.
  std::filesystem::create_directories(dir.path() / "relative" / "bin");
  write_script(dir.path() / "relative" / "bin" / "quorvane-relative-only", "true");
  auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  EXPECT_EQ(proc::find_program("quorvane-relative-only"), std::nullopt);
  EXPECT_FALSE(proc::run("quorvane-relative-only", {}).has_value());
  std::filesystem::current_path(cwd);

  setenv("PATH", old_path.c_str(), 1);
  EXPECT_EQ(proc::self_exe().filename(), "proc_test");
}

// Override, beside the executable, then /usr/local/bin; the build tree's folders (before
// /usr/local/bin) only in a build configured for development, so a release build never runs a
// program out of a build folder.
TEST(FindProgram, BuildTreeOnlyInADevelopmentBuild) {
  const auto beside = proc::self_exe().parent_path();
  const auto build = beside.parent_path().parent_path();  // <build>/common/proc/proc_test
  const auto release = proc::program_candidates("quorvane-dev-probe", false);
  ASSERT_GE(release.size(), 2u);
  EXPECT_EQ(release[0], beside / "quorvane-dev-probe");
  EXPECT_EQ(release[1], std::filesystem::path("/usr/local/bin/quorvane-dev-probe"));
  const auto dev = proc::program_candidates("quorvane-dev-probe", true);
  if (proc::development_lookup()) {
    ASSERT_GT(dev.size(), release.size());
    EXPECT_EQ(dev[0], release[0]);
    const auto tree = std::find(dev.begin(), dev.end(), build / "sidecars" / "quorvane-dev-probe" / "quorvane-dev-probe");
    const auto installed = std::find(dev.begin(), dev.end(), std::filesystem::path("/usr/local/bin/quorvane-dev-probe"));
    EXPECT_LT(tree, installed);
  } else {
    EXPECT_EQ(dev, release);
  }
  // A program only in the build tree is found exactly when this build looks there.
  const auto probe_dir = build / "standins" / fmt::format("find-probe-{}", ::getpid());
  std::filesystem::create_directories(probe_dir);
  write_script(probe_dir / "quorvane-dev-probe", "true");
  const auto found = proc::find_program("quorvane-dev-probe");
  std::filesystem::remove_all(probe_dir);
  if (proc::development_lookup())
    EXPECT_EQ(found, probe_dir / "quorvane-dev-probe");
  else
    EXPECT_EQ(found, std::nullopt);
}

// Waits, at most `limit`, until `done` holds.
template <class Done>
bool eventually(Done done, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// A process of its own (forked from this one) plays the app: it starts its children from a
// thread that ends at once, tells their pids, and is then killed. A child ends with its process,
// not with the thread that asked for it; a grandchild its parent-death signal cannot reach
// (started in the background by a shell) is ended by the next process's sweep of the job
// records, which never touches a live recorder's job nor a pid that another process has taken.
TEST(Process, ChildrenEndWithTheirProcessAndTheSweepEndsWhatOutlivesIt) {
  std::string made = (std::filesystem::temp_directory_path() / "jobs.XXXXXX").string();
  const std::filesystem::path top = ::mkdtemp(made.data());
  const std::filesystem::path jobs = top / "jobs", left = top / "left-behind";
  int report[2];
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  const pid_t app = ::fork();
  ASSERT_GE(app, 0);
  if (app == 0) {
    proc::record_jobs_in(jobs);
    pid_t direct = -1, shell = -1;
    pid_t starter_tid = 0;
    std::thread starter([&] {
      starter_tid = static_cast<pid_t>(::syscall(SYS_gettid));
      auto a = proc::Process::spawn("/bin/sh", {"-c", "exec sleep 600"}, {}, -1, -1, -1);
      auto b = proc::Process::spawn("/bin/sh", {"-c", fmt::format("sleep 600 & echo $! > {}; wait", left.string())}, {},
                                    -1, -1, -1);
      if (a) direct = a->pid();
      if (b) shell = b->pid();
    });
    starter.join();
    // The starting thread is gone for good (its task too) before the children are looked at.
    const auto task = fmt::format("/proc/self/task/{}", starter_tid);
    const bool ok = direct > 0 && shell > 0 && eventually([&] { return !std::filesystem::exists(task); }) &&
                    eventually([&] { return std::filesystem::exists(left); });
    const std::string line = ok && proc::start_time(direct) && proc::start_time(shell)
                                 ? fmt::format("{} {}\n", direct, shell)
                                 : std::string("fail\n");
    (void)!::write(report[1], line.data(), line.size());
    for (;;) ::pause();
  }
  ::close(report[1]);
  // However the test ends, the stand-in app and what it started go.
  struct Cleanup {
    pid_t app;
    std::filesystem::path top;
    ~Cleanup() {
      if (app > 0 && ::kill(app, SIGKILL) == 0) ::waitpid(app, nullptr, 0);
      (void)proc::end_orphaned_jobs(top / "jobs");
      std::error_code ec;
      std::filesystem::remove_all(top, ec);
    }
  } cleanup{app, top};
  char buf[64] = {};
  ASSERT_GT(::read(report[0], buf, sizeof buf - 1), 0);
  ::close(report[0]);
  long direct = 0, shell = 0;
  ASSERT_EQ(std::sscanf(buf, "%ld %ld", &direct, &shell), 2) << "the children did not outlive their starting thread";
  std::string left_pid;
  std::ifstream(left) >> left_pid;
  const auto grandchild = static_cast<pid_t>(std::stol(left_pid));
  ASSERT_TRUE(proc::start_time(grandchild));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(jobs), std::filesystem::directory_iterator()), 2);

  // Two records of other kinds beside them: a live recorder's job (ours), and a pid whose start
  // time is not the recorded one (given to another process since).
  auto mine = proc::Process::spawn("/bin/sh", {"-c", "exec sleep 600"}, {}, -1, -1, -1);
  ASSERT_TRUE(mine) << mine.error();
  const auto me = fmt::format("{} {}", ::getpid(), *proc::start_time(::getpid()));
  std::ofstream(jobs / "mine") << fmt::format("{} {} {}\n", mine->pid(), *proc::start_time(mine->pid()), me);
  std::ofstream(jobs / "reused") << fmt::format("{} {} {} 1\n", mine->pid(), *proc::start_time(mine->pid()) + 1, app);

  ::kill(app, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(app, &status, 0), app);
  cleanup.app = -1;
  EXPECT_TRUE(eventually([&] { return !proc::start_time(static_cast<pid_t>(direct)); })) << "a child outlived its app";
  EXPECT_TRUE(eventually([&] { return !proc::start_time(static_cast<pid_t>(shell)); }));
  EXPECT_TRUE(proc::start_time(grandchild)) << "the shell's background child outlives the app";

  const auto ended = proc::end_orphaned_jobs(jobs);
  EXPECT_EQ(ended, std::vector<pid_t>{static_cast<pid_t>(shell)});
  EXPECT_FALSE(proc::start_time(grandchild));
  EXPECT_FALSE(mine->try_wait()) << "a live recorder's job, and a reused pid, are left alone";
  std::set<std::string> records;
  for (const auto& e : std::filesystem::directory_iterator(jobs)) records.insert(e.path().filename().string());
  EXPECT_EQ(records, std::set<std::string>{"mine"});
  mine->kill_group();
  mine->reap();

  proc::Options o;
  o.parent_death_signal = SIGKILL;
  auto missing = proc::Process::spawn("/nonexistent/program", {}, o, -1, -1, -1);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().text.find("No such file"), std::string::npos) << missing.error();
}

// The kernel tells a half-closed loopback peer (it still holds its end) from one whose program
// let go of it.
TEST(Procfs, ALoopbackPeerIsHeldUntilItsProgramClosesItsEnd) {
  proc::Fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(listener);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener.get(), 1), 0);
  ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&a), &len), 0);
  proc::Fd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  proc::Fd served(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(served);
  EXPECT_EQ(proc::loopback_peer_held(served.get()), true);
  ::shutdown(client.get(), SHUT_WR);  // a half-close
  char byte = 0;
  ASSERT_EQ(::recv(served.get(), &byte, 1, 0), 0);
  EXPECT_EQ(proc::loopback_peer_held(served.get()), true);
  client.reset();  // its program lets go
  EXPECT_TRUE(eventually([&] { return proc::loopback_peer_held(served.get()) == false; }));
  EXPECT_EQ(proc::loopback_peer_held(listener.get()), std::nullopt);  // not a connection
}

// What the app does at exit, in a process of its own (it closes this process to new children):
// a child that honours SIGTERM ends with it, one that ignores it is killed after the grace
// period, an owner blocked in run() or waiting later gets the real status, and nothing new starts
// afterwards.
[[noreturn]] void end_children_then_exit() {
  std::string made = (std::filesystem::temp_directory_path() / "end-children.XXXXXX").string();
  const std::filesystem::path dir = ::mkdtemp(made.data());
  auto check = [](bool ok, const char* what) {
    if (!ok) {
      std::fprintf(stderr, "failed: %s\n", what);
      std::_Exit(1);
    }
  };
  auto wait_for = [](const std::filesystem::path& p) {
    for (int i = 0; i < 1000 && !std::filesystem::exists(p); ++i) std::this_thread::sleep_for(10ms);
    return std::filesystem::exists(p);
  };
  auto stubborn = [&](const char* mark) {
    return fmt::format("trap '' TERM; touch {}; exec sleep 600", (dir / mark).string());
  };
  auto polite = proc::Child::spawn("/bin/sh", {"-c", "exec sleep 600"});
  auto deaf = proc::Child::spawn("/bin/sh", {"-c", stubborn("deaf")});
  check(polite && deaf, "spawn");
  std::optional<proc::Result> blocked;
  std::thread owner([&] {
    if (auto r = sh(stubborn("blocked"))) blocked = *r;
  });
  check(wait_for(dir / "deaf") && wait_for(dir / "blocked"), "the stubborn children set their traps");
  check(proc::live_children() == 3, "three children");

  const auto ended = proc::end_children(2s);
  check(ended.terminated == 1 && ended.killed == 2, "one ended by SIGTERM, two needed SIGKILL");
  owner.join();
  check(blocked && blocked->signal == SIGKILL && !blocked->ok(), "run() reports the kill");
  check(polite->try_wait() == 128 + SIGTERM, "the polite child's status");
  check(deaf->wait() == 128 + SIGKILL, "the stubborn child's status");
  check(proc::live_children() == 0, "every child reaped");
  auto late = sh("true");
  check(!late && late.error().text == "spawn /bin/sh: the app is shutting down", "nothing starts afterwards");
  check(!late && late.error().kind == proc::StartError::Kind::ShuttingDown && late.error().error == 0 &&
            late.error().program == "/bin/sh" && late.error().reason == "the app is shutting down",
        "and says why in its fields");
  std::filesystem::remove_all(dir);
  std::_Exit(0);
}

TEST(ProcDeathTest, EndChildrenTerminatesKillsTheStubbornAndReapsAll) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(end_children_then_exit(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
