/*
 * Exercises the sidecar lookup and the three start functions against a real child: a shell script
 * written to a temporary folder and named by QUORVANE_MORDANE_CLI. The script echoes what it
 * received and exits with 3, so the tests compare its output and exit code with the MordaneRun
 * they passed. Failures are provoked by pointing the variable at a missing file, by removing the
 * script's execute permission and by naming a log in a folder that does not exist.
 */
#include "pipeline/sidecars.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "fs/test_files.h"

namespace storage::sidecars {
namespace {

namespace fsys = std::filesystem;
using namespace std::chrono_literals;

// A stand-in `mordane` that tells what it was started with: its arguments, its standard input
// and the variables the runs set or take away; "sleep" makes it hang.
constexpr const char* kScript = R"sh(#!/bin/sh
if [ "$1" = sleep ]; then sleep 30; exit 0; fi
echo "args: $*"
echo "input: $(cat)"
echo "root: ${QUORVANE_MEETING_ROOT-unset}"
echo "extra: ${SIDECARS_TEST_EXTRA-unset}"
echo "stub: ${QUORVANE_TEST_STUB-unset}"
exit 3
)sh";

// Gives each test its own folder, script and environment. The variables belong to the whole test
// process, so TearDown removes them; a test may overwrite QUORVANE_MORDANE_CLI because SetUp sets
// it again for the next one.
class MordaneStart : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the generated name over the X's, so the template has to be a writable array.
    char tmpl[] = "/tmp/sidecars-test-XXXXXX";
    tmp_ = ::mkdtemp(tmpl);
    script_ = tmp_ / "mordane";
    // The temporary stream closes at the end of this statement, so the script is complete and no
    // longer open for writing when a test executes it.
    std::ofstream(script_) << kScript;
    fsys::permissions(script_, fsys::perms::owner_all);
    ::setenv("QUORVANE_MORDANE_CLI", script_.c_str(), 1);
    ::setenv("QUORVANE_MEETING_ROOT", (tmp_ / "meetings").c_str(), 1);
    ::setenv("QUORVANE_TEST_STUB", "1", 1);
  }
  void TearDown() override {
    for (const char* v : {"QUORVANE_MORDANE_CLI", "QUORVANE_MEETING_ROOT", "QUORVANE_TEST_STUB"}) ::unsetenv(v);
    fsys::remove_all(tmp_);
  }
  fsys::path tmp_, script_;
};

TEST_F(MordaneStart, NoSidecarIsToldApartFromAFailedStart) {
  ::setenv("QUORVANE_MORDANE_CLI", (tmp_ / "missing").c_str(), 1);
  const MordaneRun run{.args = {"embed"}};
  auto r = run_mordane(run);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, MordaneStartError::Kind::NotFound);
  EXPECT_EQ(r.error().text, kMordaneNotFound);
  auto c = start_mordane(run);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().kind, MordaneStartError::Kind::NotFound);
  auto p = start_mordane_process(run, -1, -1);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().kind, MordaneStartError::Kind::NotFound);

  // A path the caller found earlier is used as it is; one the system cannot start is its error.
  fsys::permissions(script_, fsys::perms::owner_read | fsys::perms::owner_write);
  // The variable still names the missing file, so getting proc's error shows that `program`
  // bypassed the lookup.
  auto refused = run_mordane({.args = {"embed"}, .program = script_});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().kind, MordaneStartError::Kind::NotFound);
  EXPECT_TRUE(refused.error().text.starts_with("spawn " + script_.string() + ": ")) << refused.error().text;
}

// The kind of a failed start is kept where it happens, with proc's program and errno, so callers
// word it without reading the text.
TEST_F(MordaneStart, AFailedStartKeepsItsKind) {
  using Kind = MordaneStartError::Kind;
  ::setenv("QUORVANE_MORDANE_CLI", (tmp_ / "missing").c_str(), 1);
  auto none = run_mordane({.args = {"embed"}});
  ASSERT_FALSE(none);
  EXPECT_EQ(start_reason(none.error()), kMordaneNotFound);
  EXPECT_TRUE(none.error().start.program.empty());

  const fsys::path log = tmp_ / "no-dir" / "run.log";
  // The script itself could run; the missing `no-dir` folder makes opening the log fail with
  // ENOENT, and the kind is OutputFile rather than Refused.
  auto no_log = start_mordane({.args = {"summary"}, .output_file = log, .program = script_});
  ASSERT_FALSE(no_log);
  EXPECT_EQ(no_log.error().kind, Kind::OutputFile);
  EXPECT_EQ(no_log.error().start.error, ENOENT);
  EXPECT_EQ(no_log.error().text, "open log " + log.string() + ": No such file or directory");
  EXPECT_EQ(start_reason(no_log.error()), no_log.error().text);

  fsys::permissions(script_, fsys::perms::owner_read | fsys::perms::owner_write);
  auto refused = start_mordane_process({.args = {"embed"}, .program = script_}, -1, -1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, Kind::Refused);
  EXPECT_EQ(refused.error().start.program, script_.string());
  EXPECT_EQ(refused.error().start.error, EACCES);
  EXPECT_EQ(refused.error().text, "spawn " + script_.string() + ": Permission denied");
  EXPECT_EQ(start_reason(refused.error()), "Permission denied");
}

TEST_F(MordaneStart, ARunGetsItsArgumentsInputAndEnvironment) {
  auto r = run_mordane({.args = {"engrams", "--id", "a b"},
                        .input = "the task",
                        .env = {meeting_root_env(), {"SIDECARS_TEST_EXTRA", "x"}},
                        .unset_env = {"QUORVANE_TEST_STUB"},
                        .limit = 60s});
  ASSERT_TRUE(r) << r.error().text;
  // A nonzero exit is still a successful start: the 3 is in the Result, not in the error.
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_FALSE(r->timed_out);
  // SetUp defined QUORVANE_TEST_STUB as 1, so `unset` here proves the removal: `${NAME-unset}`
  // prints that word for an undefined variable.
  EXPECT_EQ(r->out, "args: engrams --id a b\ninput: the task\nroot: " + (tmp_ / "meetings").string() +
                        "\nextra: x\nstub: unset\n");

  // Nothing stated: nothing added, the app's own environment as it is, no input.
  auto bare = run_mordane({.args = {"embed"}});
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->out, "args: embed\ninput: \nroot: " + (tmp_ / "meetings").string() + "\nextra: unset\nstub: 1\n");
}

TEST_F(MordaneStart, ARunPastItsLimitIsKilled) {
  // The script would sleep for 30 seconds. The timeout arrives in a Result, not as an error, since
  // the run did start.
  auto r = run_mordane({.args = {"sleep"}, .limit = 100ms});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->timed_out);
  EXPECT_FALSE(r->ok());
}

TEST_F(MordaneStart, StartedChildrenAndDetachedProcesses) {
  auto child = start_mordane({.args = {"ask"}, .input = "question"});
  ASSERT_TRUE(child) << child.error().text;
  // The script's `cat` returns at end of input, so standard input is closed before the line that
  // depends on it is read.
  child->close_stdin();
  EXPECT_EQ(child->read_line(60s), "args: ask");
  EXPECT_EQ(child->read_line(60s), "input: question");
  EXPECT_EQ(child->wait(), 3);

  // Output on the caller's descriptor, in a session of its own.
  const fsys::path log = tmp_ / "run.log";
  proc::Fd out(::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  ASSERT_TRUE(out);
  auto hung = start_mordane_process({.args = {"sleep"}, .own_session = true}, out.get(), out.get());
  ASSERT_TRUE(hung) << hung.error().text;
  EXPECT_EQ(::getsid(hung->pid()), hung->pid());
  // Killing the group also ends the `sleep` that the shell started; without the kill, reap would
  // wait out the 30 seconds.
  hung->kill_group();
  hung->reap();
  auto done = start_mordane_process({.args = {"voiceprint-enroll"}}, out.get(), out.get());
  ASSERT_TRUE(done);
  EXPECT_EQ(done->reap(), 3);
  // reap has returned, so the script has exited and its lines are in the log.
  EXPECT_NE(fs::testing::slurp(log).find("args: voiceprint-enroll\n"), std::string::npos);
}

}  // namespace
}  // namespace storage::sidecars
