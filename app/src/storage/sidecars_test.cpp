/*
 * Runs a shell script in place of the sidecar and checks what it was given by what it prints. The
 * fixture writes the script and points the lookup at it through the environment; the tests then
 * start it in three ways: run to its end, as a child with pipes, and as a process writing to a
 * given descriptor. They also tell a sidecar that was not found from one that would not start.
 */
#include "storage/sidecars.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

class MordaneStart : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/sidecars-test-XXXXXX";
    tmp_ = ::mkdtemp(tmpl);
    script_ = tmp_ / "mordane";
    // The unnamed stream is closed at the end of the statement, so the script is complete before
    // any test starts it.
    std::ofstream(script_) << kScript;
    // A newly created file has no execute permission.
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
  EXPECT_TRUE(r.error().not_found);
  EXPECT_EQ(r.error().text, kMordaneNotFound);
  auto c = start_mordane(run);
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().not_found);
  // No process is started, so the descriptors can be -1.
  auto p = start_mordane_process(run, -1, -1);
  ASSERT_FALSE(p);
  EXPECT_TRUE(p.error().not_found);

  // A path the caller found earlier is used as it is; one the system cannot start is its error.
  fsys::permissions(script_, fsys::perms::owner_read | fsys::perms::owner_write);
  // The variable still names the missing file, so a lookup here would have said not found.
  auto refused = run_mordane({.args = {"embed"}, .program = script_});
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.error().not_found);
  EXPECT_TRUE(refused.error().text.starts_with("spawn " + script_.string() + ": ")) << refused.error().text;
}

TEST_F(MordaneStart, ARunGetsItsArgumentsInputAndEnvironment) {
  auto r = run_mordane({.args = {"engrams", "--id", "a b"},
                        .input = "the task",
                        .env = {meeting_root_env(), {"SIDECARS_TEST_EXTRA", "x"}},
                        .unset_env = {"QUORVANE_TEST_STUB"},
                        .limit = 60s});
  ASSERT_TRUE(r) << r.error().text;
  // The script ends with 3 on purpose: a nonzero exit is part of the result, not a failed run.
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_FALSE(r->timed_out);
  EXPECT_EQ(r->out, "args: engrams --id a b\ninput: the task\nroot: " + (tmp_ / "meetings").string() +
                        "\nextra: x\nstub: unset\n");

  // Nothing stated: nothing added, the app's own environment as it is, no input.
  auto bare = run_mordane({.args = {"embed"}});
  ASSERT_TRUE(bare);
  // The script's cat returns only at the end of its input, so this also shows that a run without
  // input gets an empty one, not an open one.
  EXPECT_EQ(bare->out, "args: embed\ninput: \nroot: " + (tmp_ / "meetings").string() + "\nextra: unset\nstub: 1\n");
}

TEST_F(MordaneStart, ARunPastItsLimitIsKilled) {
  // Far below the script's 30 seconds of sleep. Running out of time is told in the result, not as
  // an error.
  auto r = run_mordane({.args = {"sleep"}, .limit = 100ms});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->timed_out);
  EXPECT_FALSE(r->ok());
}

TEST_F(MordaneStart, StartedChildrenAndDetachedProcesses) {
  auto child = start_mordane({.args = {"ask"}, .input = "question"});
  ASSERT_TRUE(child) << child.error().text;
  // The script prints its second line only after cat has seen the end of input; without this the
  // read below would wait out its limit.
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
  // A process that leads its own session has its own pid as session id.
  EXPECT_EQ(::getsid(hung->pid()), hung->pid());
  // Signals the whole group, so the sleep started by the shell goes too.
  hung->kill_group();
  hung->reap();
  auto done = start_mordane_process({.args = {"voiceprint-enroll"}}, out.get(), out.get());
  ASSERT_TRUE(done);
  EXPECT_EQ(done->reap(), 3);
  // Read after the reap, when the script has written everything.
  EXPECT_NE(fs::testing::slurp(log).find("args: voiceprint-enroll\n"), std::string::npos);
}

}  // namespace
}  // namespace storage::sidecars
