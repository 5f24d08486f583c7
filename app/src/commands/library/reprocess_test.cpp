// Summary regeneration, cancel and reprocessing on a temporary library, with the mordane
// stand-in as the sidecar.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdio>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "commands/library/reprocess.h"
#include "commands/library/reprocess_internal.h"
#include "commands/library/sidecar_run.h"
#include "testing/commands/test_library.h"
#include "log/log.h"
#include "pipeline/pipeline_queue.h"

namespace {

namespace fsys = std::filesystem;
namespace r = commands::reprocess;
using commands::testing::put;
using commands::testing::slurp;

// Both arguments must bring their own line ends, and either may be empty. The body line mentions a
// status on purpose: it lies after the closing fence and must survive each rewrite.
std::string meta_with(const std::string& status_line, const std::string& extra = "") {
  return "---\nmeeting_id: m\ntitle: Weekly\ndate: 2025-03-01\nstart_time: \"10:00\"\nduration_seconds: 60\n"
         "duration_human: 1m\nspeakers: []\nclusters: []\nsource: imported\n" + status_line + extra + "---\n\nbody status: nope\n";
}

class Reprocess : public commands::testing::Library {
 protected:
  void SetUp() override {
    Library::SetUp();
    ::setenv("QUORVANE_MORDANE_CLI", MORDANE_STANDIN, 1);
    for (const char* v : {"MORDANE_STANDIN_HANG_AT", "MORDANE_STANDIN_FAIL_EXIT", "MORDANE_STANDIN_SUMMARY_STATUS", "MORDANE_STANDIN_STEP_MS"})
      ::unsetenv(v);
  }
  void TearDown() override {
    // Watchers are detached and still write to the meeting folder, so they must be done before the
    // variables are cleared and the base class takes the library down.
    r::wait_for_watchers_for_testing();
    for (const char* v : {"QUORVANE_MORDANE_CLI", "MORDANE_STANDIN_HANG_AT", "MORDANE_STANDIN_SUMMARY_STATUS", "MORDANE_STANDIN_STEP_MS",
                          "MORDANE_STANDIN_STATUSES", "MORDANE_STANDIN_SUMMARY_CUT"})
      ::unsetenv(v);
    Library::TearDown();
  }
  fsys::path meeting(const std::string& id, const std::string& meta) {
    put(root / id / "meta.md", meta);
    put(root / id / "transcript.md", "[00:00:01] **Ana**: Hello all.\n[00:00:05] **Bo**: I will send the deck.\n");
    return root / id;
  }
  // Asks through the command and not through the file, so it sees the status as the app reports
  // it. A reply that is not a string, such as JSON null, comes back as the text `null`.
  std::string status_of(const std::string& id) {
    auto v = json::parse(call("get_meeting_status", R"({"id":")" + id + R"("})").json);
    return v && v->is_string() ? v->as_string() : "null";
  }
};

// The cases cover, in order: CRLF line ends with a body lacking a final newline, two status lines
// around an indented one, a missing status line, no front matter at all, and a front matter that
// is never closed. The last two get no status line, yet the call still succeeds.
TEST(ResetMetaStatus, RewritesOnlyFirstColumnStatusLinesOfTheFrontMatter) {
  const fsys::path dir = fsys::path(::testing::TempDir()) / ("reset-status-" + std::to_string(::getpid()));
  fsys::create_directories(dir);
  struct Case {
    std::string in, out;
  } cases[] = {
      {"---\r\nstatus: complete\r\ntitle: a\r\n---\r\nbody", "---\nstatus: summarizing\ntitle: a\n---\nbody\n"},
      {"---\nstatus: a\nnested:\n  status: keep\nstatus: b\n---\nstatus: body\n",
       "---\nstatus: summarizing\nnested:\n  status: keep\nstatus: summarizing\n---\nstatus: body\n"},
      {"---\ntitle: a\n---\n", "---\ntitle: a\nstatus: summarizing\n---\n"},
      {"no front matter\nstatus: x", "no front matter\nstatus: x\n"},
      {"---\ntitle: a\n", "---\ntitle: a\n"},
  };
  for (const auto& c : cases) {
    put(dir / "meta.md", c.in);
    ASSERT_TRUE(r::reset_meta_status(dir / "meta.md", "summarizing").has_value());
    EXPECT_EQ(slurp(dir / "meta.md"), c.out) << c.in;
  }
  EXPECT_TRUE(r::reset_meta_status(dir / "missing.md", "x").error().starts_with("read meta.md " + (dir / "missing.md").string()));
  // A status in the body is ignored and an empty value falls back to complete. The last case shows
  // that the first status line wins, even when indented, and that its quotes are kept.
  EXPECT_EQ(r::prior_status_of("---\ntitle: a\n---\nstatus: body\n"), "complete");
  EXPECT_EQ(r::prior_status_of("---\nstatus:\n---\n"), "complete");
  EXPECT_EQ(r::prior_status_of("---\n  status: \"done\" \nstatus: second\n---\n"), "\"done\"");
  fsys::remove_all(dir);
}

TEST_F(Reprocess, RegenerationRunsTheSidecarAndTheWatcherSettlesIt) {
  const fsys::path m = meeting("m1", meta_with("status: processed\n"));
  put(m / "summary.md", "old summary\n");
  auto reply = call("regenerate_summary", R"({"id":"m1"})");
  ASSERT_TRUE(reply.ok) << reply.json;
  EXPECT_EQ(reply.json, "null");
  // The command replies once the child has started, so the outcome can be checked only after the
  // watcher has settled it.
  r::wait_for_watchers_for_testing();
  EXPECT_EQ(status_of("m1"), "complete");
  EXPECT_NE(slurp(m / "summary.md").find("_LLM-summarized"), std::string::npos);
  EXPECT_NE(slurp(m / "todos.md").find("send the deck"), std::string::npos);
  // The run was not cancelled, so the watcher has dropped the backup of the old summary.
  EXPECT_FALSE(fsys::exists(m / "summary.md.cancel-bak"));
  EXPECT_FALSE(r::summary_in_flight("m1"));
  EXPECT_TRUE(fsys::exists(home / "Library" / "Logs" / "quorvane" / "summary-m1.log"));

  // The child leaves the status unfinished but a finished summary: reconciled to complete.
  ::setenv("MORDANE_STANDIN_SUMMARY_STATUS", "summarizing", 1);
  // Stays in place to the end of the test, so it also catches the warning from the failing run of
  // m2 below.
  logging::CaptureSink logs;
  ASSERT_TRUE(call("regenerate_summary", R"({"id":"m1"})").ok);
  r::wait_for_watchers_for_testing();
  EXPECT_EQ(status_of("m1"), "complete");
  EXPECT_TRUE(logs.contains("regenerate_summary: real summary on disk — reconciled to complete; firing the encode trigger that the stuck status had skipped"));

  // A child that fails before writing anything: the note is marked failed.
  ::unsetenv("MORDANE_STANDIN_SUMMARY_STATUS");
  const fsys::path m2 = meeting("m2", meta_with("status: complete\n"));
  fsys::remove(m2 / "transcript.md");
  // A directory of that name passes the existence check of regenerate_summary, so the failure
  // comes from the child's exit code and not from an early refusal.
  fsys::create_directories(m2 / "transcript.md");  // exists, but the sidecar cannot read it
  ASSERT_TRUE(call("regenerate_summary", R"({"id":"m2"})").ok);
  r::wait_for_watchers_for_testing();
  EXPECT_EQ(status_of("m2"), "failed");
  EXPECT_TRUE(logs.contains("summary subprocess exited non-zero — marking meeting failed"));
}

TEST_F(Reprocess, CancelKillsTheRunAndPutsTheNoteBack) {
  // The quotes are deliberate: the check after the cancel expects them back, which fails if the
  // prior status is normalised on the way.
  const fsys::path m = meeting("m1", meta_with("status: \"processed\"\n"));
  put(m / "summary.md", "the summary\n");
  ::setenv("MORDANE_STANDIN_HANG_AT", "start", 1);
  ASSERT_TRUE(call("regenerate_summary", R"({"id":"m1"})").ok);
  // The child hangs at its start, so the status and the missing summary seen here are the work of
  // the command itself, before any output from the child.
  EXPECT_EQ(status_of("m1"), "summarizing");
  EXPECT_FALSE(fsys::exists(m / "summary.md"));
  EXPECT_EQ(slurp(m / "summary.md.cancel-bak"), "the summary\n");
  // A second run while one is in flight would stash over the backups: refused.
  EXPECT_FALSE(call("regenerate_summary", R"({"id":"m1"})").ok);
  EXPECT_EQ(slurp(m / "summary.md.cancel-bak"), "the summary\n");

  logging::CaptureSink logs;
  ASSERT_TRUE(call("cancel_summary", R"({"id":"m1"})").ok);
  EXPECT_EQ(slurp(m / "summary.md"), "the summary\n");
  EXPECT_FALSE(fsys::exists(m / "summary.md.cancel-bak"));
  EXPECT_FALSE(fsys::exists(m / "todos.md"));  // it had none
  EXPECT_NE(slurp(m / "meta.md").find("status: \"processed\"\n"), std::string::npos);
  EXPECT_TRUE(logs.contains("cancel_summary: summary stopped by user, note restored"));
  // The cancel returns once the child is reaped, while the watcher may still be on its way out.
  // Waiting for it proves that its last steps do not touch the restored note.
  r::wait_for_watchers_for_testing();
  EXPECT_TRUE(logs.contains("summary subprocess ended after user cancel — leaving restored state alone"));
  EXPECT_EQ(slurp(m / "summary.md"), "the summary\n");
  // Nothing in flight any more: a no-op.
  EXPECT_EQ(call("cancel_summary", R"({"id":"m1"})").json, "null");
  EXPECT_EQ(call("cancel_summary", R"({"id":"never"})").json, "null");
}

// Summary children that end badly: one ended by a signal (the non-zero line carries no exit
// code) and one that exits 0 without a finished summary; each note ends failed, never spinning.
TEST_F(Reprocess, SummaryChildrenThatEndBadlyLeaveTheNoteFailed) {
  meeting("m1", meta_with("status: processed\n"));
  ::setenv("MORDANE_STANDIN_HANG_AT", "start", 1);
  logging::CaptureSink logs;
  ASSERT_TRUE(call("regenerate_summary", R"({"id":"m1"})").ok);
  long long pid = 0;
  // The run record in the meeting folder begins with the child's pid, which is how the test finds
  // the process to kill.
  ASSERT_EQ(std::sscanf(slurp(root / "m1" / commands::sidecar_run::kFileName).c_str(), "%lld", &pid), 1);
  ASSERT_GT(pid, 0);
  // Killed behind the back of cancel_summary, so the in-flight entry is still there and the
  // watcher treats the end as a failure, not as a cancel.
  ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0);
  r::wait_for_watchers_for_testing();
  EXPECT_EQ(status_of("m1"), "failed");
  EXPECT_FALSE(fsys::exists(root / "m1" / commands::sidecar_run::kFileName));  // the run is over
  // SIGKILL is signal 9, so the code reported is 128 + 9 = 137. Being above 128 it is logged as an
  // empty field, and the test insists on that field being present and empty.
  bool said = false;
  for (const auto& e : logs.events())
    if (e.message == "summary subprocess exited non-zero — marking meeting failed")
      for (const auto& f : e.fields)
        if (f.key == "code") said = f.value.empty();
  EXPECT_TRUE(said);
  EXPECT_FALSE(fsys::exists(root / "m1" / "summary.md.cancel-bak"));

  // A child that exits 0 with the status left unfinished and no finished summary on disk: the
  // stuck-status warning, then the note is marked failed so the user gets a Retry.
  ::unsetenv("MORDANE_STANDIN_HANG_AT");
  ::setenv("MORDANE_STANDIN_SUMMARY_STATUS", "summarizing", 1);
  ::setenv("MORDANE_STANDIN_SUMMARY_CUT", "1", 1);
  // Also shows that the failed run left no entry behind: had it stayed in flight, this second
  // start would be refused.
  ASSERT_TRUE(call("regenerate_summary", R"({"id":"m1"})").ok);
  r::wait_for_watchers_for_testing();
  EXPECT_EQ(status_of("m1"), "failed");
  EXPECT_TRUE(logs.contains("summary subprocess exited 0"));
  EXPECT_TRUE(logs.contains("regenerate_summary: subprocess exited 0 but meta.md status is not complete/processed"));
  EXPECT_TRUE(logs.contains("regenerate_summary: no usable summary on disk — marked failed so the user gets a Retry"));
}

TEST_F(Reprocess, RegenerationNeverLosesTheCurrentNote) {
  // A start failure after the stash puts the files and the status back.
  const fsys::path m = meeting("m1", meta_with("", "status: processed\n"));
  put(m / "summary.md", "keep me\n");
  put(m / "todos.md", "---\nmeeting_id: m1\ntodos: []\n---\n");
  ::setenv("QUORVANE_MORDANE_CLI", (base / "no-such-mordane").c_str(), 1);
  auto reply = call("regenerate_summary", R"({"id":"m1"})");
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.json.find("mordane"), std::string::npos) << reply.json;  // a class code, not the raw text
  EXPECT_EQ(slurp(m / "summary.md"), "keep me\n");
  EXPECT_TRUE(fsys::exists(m / "todos.md"));
  // The status was overwritten with summarizing before the start failed, so reading processed here
  // shows that it was written back.
  EXPECT_EQ(status_of("m1"), "processed");

  // Backups a crash left behind are put back, or kept, never deleted.
  ::setenv("QUORVANE_MORDANE_CLI", MORDANE_STANDIN, 1);
  ::setenv("MORDANE_STANDIN_HANG_AT", "start", 1);
  // Builds both leftover states at once: the summary exists only as a backup, while the to-dos
  // exist as a live file and as an older backup.
  fsys::rename(m / "summary.md", m / "summary.md.cancel-bak");
  put(m / "todos.md.cancel-bak", "older todos\n");
  ASSERT_TRUE(call("regenerate_summary", R"({"id":"m1"})").ok);
  // The leftover was first put back as summary.md and then stashed again by the new run, so the
  // same text is found under the backup name.
  EXPECT_EQ(slurp(m / "summary.md.cancel-bak"), "keep me\n");
  bool kept = false;
  // The stamped name ends in the time of the run, which the test cannot know, so it searches by
  // prefix.
  for (const auto& e : fsys::directory_iterator(m))
    if (e.path().filename().string().starts_with("todos.md.cancel-bak.")) kept = slurp(e.path()) == "older todos\n";
  EXPECT_TRUE(kept);
  ASSERT_TRUE(call("cancel_summary", R"({"id":"m1"})").ok);
  EXPECT_EQ(slurp(m / "summary.md"), "keep me\n");

  // Errors before anything is touched.
  EXPECT_EQ(r::regenerate_summary_raw("nope").error(), "meeting not found: nope");
  EXPECT_EQ(r::regenerate_summary_raw("../m1").error(), "meeting not found: ../m1");
  fsys::remove(m / "transcript.md");
  EXPECT_EQ(r::regenerate_summary_raw("m1").error(), "no transcript.md in m1 — run reprocess_audio first");
}

TEST_F(Reprocess, ReprocessQueuesTheMeetingAgainAndKeepsTheRest) {
  // The viewed mark is there to be cleared: a meeting processed again should show as new.
  const fsys::path m = meeting("m1", meta_with("status: complete\n", "viewed_at: 2025-03-01T10:00:00Z\n"));
  put(m / "audio.opus", "opus");
  put(m / "summary.md", "s");
  put(m / "segments.rttm", "r");
  ::setenv("MORDANE_STANDIN_STATUSES", "transcribing,complete", 1);  // the audio stages are scripted
  ASSERT_TRUE(call("reprocess_audio", R"({"id":"m1"})").ok);
  EXPECT_FALSE(fsys::exists(m / "transcript.md.reprocess-bak"));
  EXPECT_FALSE(fsys::exists(m / "summary.md"));
  // This file is not among the derived ones, so it must outlive the reprocess although the
  // transcript and the summary are removed.
  EXPECT_TRUE(fsys::exists(m / "segments.rttm"));
  EXPECT_NE(slurp(m / "meta.md").find("viewed_at: null"), std::string::npos);
  // The queue runs the meeting pipeline on it: the stand-in takes it through to complete.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Waits for the queue to go idle as well as for the status, because the status can turn complete
  // before the worker has finished. The deadline keeps a stuck run from hanging the test; the
  // check below then fails.
  while ((status_of("m1") != "complete" || pipeline_queue::is_busy()) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(status_of("m1"), "complete");
  ::unsetenv("MORDANE_STANDIN_STATUSES");

  // A dangling audio link is no audio; the reply is a class code.
  const fsys::path d = meeting("m2", meta_with("status: complete\n"));
  // The link itself exists but its target does not, so this fails if the audio search stops
  // following links.
  fsys::create_symlink(base / "gone.mp3", d / "audio.mp3");
  EXPECT_EQ(r::reprocess_audio_raw("m2").error(), "no audio file in m2 — cannot reprocess (audio.<ext> missing or symlink broken)");
  EXPECT_EQ(error_of("reprocess_audio", R"({"id":"m2"})").find("audio"), std::string::npos);
  // A status write that fails leaves the derived files where they were.
  put(d / "audio.wav", "w");
  // A directory in place of meta.md cannot be read as text, so the status change fails after the
  // transcript was already moved aside, and the move has to be undone.
  fsys::remove(d / "meta.md");
  fsys::create_directories(d / "meta.md");
  EXPECT_TRUE(r::reprocess_audio_raw("m2").error().starts_with("read meta.md "));
  EXPECT_TRUE(fsys::exists(d / "transcript.md"));
}

// One meeting can be queued again, one waits but has no audio, one is complete and one has
// unreadable meta, so the expected count is 1 and the two skipped with a problem each leave their
// own warning.
TEST_F(Reprocess, RetryRequeuesOnlyWaitingModelMeetings) {
  EXPECT_EQ(call("retry_waiting_model_notes").json, "0");
  meeting("w1", meta_with("status: waiting_model\n", "waiting_model_lang: de\n"));
  put(root / "w1" / "audio.mp3", "x");
  meeting("w2", meta_with("status: waiting_model\n"));  // no audio: skipped with a warning
  meeting("c1", meta_with("status: complete\n"));
  put(root / "bad" / "meta.md", "garbage");
  ::setenv("MORDANE_STANDIN_STEP_MS", "400", 1);  // the queue's run waits before its first step
  ::setenv("MORDANE_STANDIN_STATUSES", "transcribing,complete", 1);
  logging::CaptureSink logs;
  EXPECT_EQ(r::retry_waiting_model_notes_inner(), 1u);
  // Checks two adjacent lines together: the status is replaced in place and the language line
  // after it is kept.
  EXPECT_NE(slurp(root / "w1" / "meta.md").find("status: pending_pipeline\nwaiting_model_lang: de\n"), std::string::npos);
  EXPECT_TRUE(logs.contains("retry_waiting_model_notes: reprocess failed, skipping"));
  EXPECT_TRUE(logs.contains("retry_waiting_model_notes: skipping meeting with bad meta"));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while ((status_of("w1") != "complete" || pipeline_queue::is_busy()) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(status_of("w1"), "complete");
}

// Goes through the three outcomes in turn: variable unset, variable naming a file that does not
// exist, and a readable file whose text is returned unchanged.
TEST(ContactsMock, ReadsTheNamedFileOnly) {
  ::unsetenv("QUORVANE_CONTACTS_MOCK");
  EXPECT_FALSE(commands::contacts::read_contacts_mock());
  ::setenv("QUORVANE_CONTACTS_MOCK", "/nonexistent/contacts", 1);
  EXPECT_FALSE(commands::contacts::read_contacts_mock());
  // The process id in the name keeps test processes that run at the same time from sharing the
  // file.
  const std::string p = ::testing::TempDir() + "/contacts-mock-" + std::to_string(::getpid());
  put(p, "name,email\n");
  ::setenv("QUORVANE_CONTACTS_MOCK", p.c_str(), 1);
  EXPECT_EQ(commands::contacts::read_contacts_mock(), "name,email\n");
  ::unsetenv("QUORVANE_CONTACTS_MOCK");
  fsys::remove(p);
}

}  // namespace
