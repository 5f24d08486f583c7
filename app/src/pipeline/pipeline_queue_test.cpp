#include "pipeline/pipeline_queue.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <fstream>
#include <iterator>
#include <condition_variable>
#include <limits>
#include <map>
#include <mutex>
#include <thread>

#include "commands/ask/memory.h"
#include "pipeline/daemon_supervisor.h"
#include "fs/fs.h"
#include "fs/test_files.h"
#include "json/writer.h"
#include "lib/queue_hooks.h"
#include "livenote/pipeline.h"
#include "livenote/storage.h"
#include "log/log.h"
#include "memory/encode.h"
#include "memory/storage.h"
#include "testing/memory/test_support.h"
#include "proc/proc.h"
#include "storage/user_config.h"

namespace pipeline_queue {
namespace {

using namespace std::chrono_literals;
namespace fsys = std::filesystem;
using types::MeetingStatus;

std::string standin() {
#ifdef MORDANE_STANDIN
  return MORDANE_STANDIN;
#else
  return proc::find_program("mordane").value_or(fsys::path("mordane")).string();
#endif
}

std::string front_matter(const std::string& id, const std::string& status, const std::string& extra = "") {
  return "---\nmeeting_id: " + id + "\ntitle: Weekly\ndate: 2025-01-02\nstart_time: \"09:30\"\n" +
         "duration_seconds: 60\nduration_human: 1m\nspeakers: []\nclusters: []\nstatus: " + status +
         "\nsource: imported\n" + extra + "---\n";
}

using fs::testing::slurp;

const char* const kEnv[] = {"MORDANE_STANDIN_STATUSES", "MORDANE_STANDIN_HANG_AT", "MORDANE_STANDIN_STEP_MS",
                            "MORDANE_STANDIN_FAIL_EXIT", "MORDANE_STANDIN_LOG", "QUORVANE_MORDANE_CLI",
                            "QUORVANE_MEETING_ROOT"};

// What the stand-in's run records of its speech-to-text, as the analytics hand-off gets it.
const char kStandinEvent[] = "analytics parakeet en 0.12";

// Calls in the order they happened, shared by the fakes of the other areas.
struct Journal {
  std::mutex mu;
  std::vector<std::string> calls;
  void add(std::string s) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(s));
  }
  std::vector<std::string> all() {
    std::lock_guard lock(mu);
    return calls;
  }
};

class RecordingMemory : public MemoryHandle {
 public:
  explicit RecordingMemory(Journal& j) : j_(j) {}
  void log_encode_attempt_started(const std::string& id) override { j_.add("encode-log " + id); }
  std::expected<EncodeResult, std::string> encode_with_lock(const std::string& id) override {
    j_.add("encode " + id);
    if (fail) return std::unexpected(std::string("the engine is away"));
    return EncodeResult{.was_no_op = false, .files_written = {"a", "b"}, .llm_tokens = 7};
  }
  std::atomic<bool> fail{false};
  Journal& j_;
};

// Records the meeting record it was handed (the props are built from it by the launch's link).
class RecordingAnalytics : public AnalyticsHandle {
 public:
  explicit RecordingAnalytics(Journal& j) : j_(j) {}
  bool enabled() const override { return on; }
  void track_transcription_completed(const types::MeetingMeta& m) override {
    if (busy) busy_at_track = busy();
    j_.add(fmt::format("analytics {} {} {}", m.asr_engine.value_or("-"), m.detected_language.value_or("-"),
                       m.asr_rtf ? fmt::format("{}", *m.asr_rtf) : std::string("-")));
  }
  std::atomic<bool> on{true};
  std::function<bool()> busy;
  std::atomic<bool> busy_at_track{false};
  Journal& j_;
};

class PipelineQueue : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/pipeline-queue-test-XXXXXX";
    tmp_ = mkdtemp(tmpl);
    root_ = tmp_ / "meetings";
    fsys::create_directories(root_);
    if (const char* home = std::getenv("HOME")) saved_home_ = home;
    setenv("HOME", (tmp_ / "home").c_str(), 1);
    setenv("QUORVANE_MEETING_ROOT", root_.c_str(), 1);
    setenv("QUORVANE_MORDANE_CLI", standin().c_str(), 1);
    setenv("MORDANE_STANDIN_LOG", (tmp_ / "mordane.log").c_str(), 1);
    memory_ = std::make_shared<RecordingMemory>(journal_);
    analytics_ = std::make_shared<RecordingAnalytics>(journal_);
  }
  void TearDown() override {
    queue_.reset();
    pool_.shutdown();
    for (auto* v : kEnv) unsetenv(v);
    if (saved_home_)
      setenv("HOME", saved_home_->c_str(), 1);
    else
      unsetenv("HOME");
    fsys::remove_all(tmp_);
  }
  std::optional<std::string> saved_home_;

  Services services() {
    Services s;
    s.start = lib::queue_hooks::start_meeting_run;
    s.clock = &clock_;
    s.tasks = &pool_;
    s.run_placing_ink = [this](const std::string& id) -> std::expected<void, std::string> {
      journal_.add("ink " + id);
      return {};
    };
    return s;
  }
  Queue& make_queue(Services s) {
    queue_ = std::make_unique<Queue>(std::move(s));
    queue_->set_memory_handle(memory_);
    queue_->set_analytics_handle(analytics_);
    return *queue_;
  }
  Queue& make_queue() { return make_queue(services()); }

  fsys::path meeting(const std::string& id, const std::string& status = "pending_pipeline",
                     const std::string& extra = "") {
    auto dir = root_ / id;
    fsys::create_directories(dir);
    std::ofstream(dir / "meta.md", std::ios::binary) << front_matter(id, status, extra) << "\n# Notes\n";
    return dir;
  }
  std::vector<std::string> log_lines(std::string_view prefix) {
    std::vector<std::string> out;
    std::ifstream in(tmp_ / "mordane.log");
    for (std::string line; std::getline(in, line);)
      if (line.starts_with(prefix)) out.push_back(line);
    return out;
  }
  std::vector<pid_t> pids() {
    std::vector<pid_t> out;
    for (const auto& l : log_lines("pid ")) out.push_back(static_cast<pid_t>(std::stol(l.substr(4))));
    return out;
  }
  // Moves fake time a second at a time until `pred` holds; real time stays short. Each fake second
  // also lets 2 ms of real time pass, so a stand-in that is slow to start on a loaded machine
  // still writes its first lines long before the queue's hour-long limit runs out in fake time.
  template <class Pred>
  bool drive(Pred pred, int max_seconds = 8000) {
    for (int i = 0; i < max_seconds; ++i) {
      if (pred()) return true;
      clock_.wait_for_sleepers(1, 50ms);
      std::this_thread::sleep_for(2ms);
      clock_.advance(1s);
    }
    return pred();
  }
  // Waits in real time (for the stand-in, which runs in real time).
  template <class Pred>
  bool eventually(Pred pred) {
    for (int i = 0; i < 2000 && !pred(); ++i) std::this_thread::sleep_for(5ms);
    return pred();
  }
  std::string status_of(const std::string& id) {
    auto s = meeting_status(id);
    return s ? std::string(types::status_name(*s)) : "none";
  }
  // Meetings A and B queued in that order, A's run writing "preparing" then "transcribing" and
  // then meeting the stand-in's fault `fault`=`value` (a hang, an exit with an error): the pid of
  // A's run, once it has started.
  pid_t queue_a_then_b(const char* fault, const char* value) {
    setenv("MORDANE_STANDIN_STATUSES", "preparing,transcribing", 1);
    setenv(fault, value, 1);
    meeting("A");
    meeting("B");
    auto& q = make_queue();
    q.enqueue("A");
    q.enqueue("B");
    if (!eventually([&] { return pids().size() == 1; })) return -1;
    return pids()[0];
  }
  bool journal_has(const std::string& entry) {
    auto all = journal_.all();
    return std::find(all.begin(), all.end(), entry) != all.end();
  }

  fsys::path tmp_, root_;
  runtime::FakeClock clock_;
  runtime::WorkerPool pool_{4, "pipeline-queue-test"};
  Journal journal_;
  std::shared_ptr<RecordingMemory> memory_;
  std::shared_ptr<RecordingAnalytics> analytics_;
  std::unique_ptr<Queue> queue_;
};

// Each run of the sidecar gets the warm daemons' pipes while no other run holds them.
TEST_F(PipelineQueue, RunsGetTheDaemonPipesOneAtATime) {
  setenv("QUORVANE_USER_HOME", (tmp_ / "home").c_str(), 1);
  proc::set_child_env("QUORVANE_RASTIK_CLI", BENQUIL_STANDIN);  // any daemon speaking the ready lines
  proc::set_child_env("QUORVANE_BENQUIL_CLI", BENQUIL_STANDIN);
  daemon_supervisor::run_daemons();
  ASSERT_EQ(daemon_supervisor::pipeline_daemon_status().asr, daemon_supervisor::DaemonReadiness::ready);
  setenv("MORDANE_STANDIN_HANG_AT", "start", 1);
  for (auto id : {"A", "B", "C"}) meeting(id);
  auto a = lib::queue_hooks::start_meeting_run("A");
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE(eventually([&] { return log_lines("daemon-fds").size() == 2; }));
  for (const auto& l : log_lines("daemon-fds")) EXPECT_TRUE(l.ends_with(" open")) << l;
  auto b = lib::queue_hooks::start_meeting_run("B");  // while A runs: nothing for it
  ASSERT_TRUE(b);
  ASSERT_TRUE(eventually([&] { return pids().size() == 2; }));
  EXPECT_EQ(log_lines("daemon-fds").size(), 2u);
  a->reset();  // A's run ends, and its lease with it
  auto c = lib::queue_hooks::start_meeting_run("C");
  ASSERT_TRUE(c);
  ASSERT_TRUE(eventually([&] { return log_lines("daemon-fds").size() == 4; }));
  b->reset();
  c->reset();
  daemon_supervisor::shutdown();
  proc::unset_child_env("QUORVANE_RASTIK_CLI");
  proc::unset_child_env("QUORVANE_BENQUIL_CLI");
  unsetenv("QUORVANE_USER_HOME");
}

// The re-encode mark of a meeting whose names changed stays until an encode succeeds, so a failed
// one is tried again at the next launch.
TEST_F(PipelineQueue, TheReencodeMarkGoesOnlyWithASuccessfulEncode) {
  const auto dir = meeting("A", "complete");
  const auto mark = dir / std::string(REENCODE_MARK);
  std::ofstream(mark) << "1\n";
  memory_->fail = true;
  make_queue().fire_encode_trigger("A");
  queue_.reset();  // waits for its tasks
  EXPECT_TRUE(journal_has("encode A"));
  EXPECT_TRUE(fsys::exists(mark));
  memory_->fail = false;
  make_queue().fire_encode_trigger("A");
  ASSERT_TRUE(eventually([&] { return !fsys::exists(mark); }));
}

TEST_F(PipelineQueue, SnapshotPayload) {
  EXPECT_EQ(write_snapshot({}), R"({"running":null,"pending":[]})");
  EXPECT_EQ(write_snapshot({"A", {"B", "C"}}), R"({"running":"A","pending":["B","C"]})");
}

TEST_F(PipelineQueue, MeetingsRunOneAtATimeInArrivalOrder) {
  setenv("MORDANE_STANDIN_STATUSES", "preparing,transcribing,complete", 1);
  for (auto id : {"A", "B"}) meeting(id);
  auto s = services();
  // Which run starts while another still holds the slot is what matters here.
  Queue* qp = nullptr;
  s.start = [this, &qp](const std::string& id) {
    journal_.add("start " + id + (qp && qp->snapshot().running == id ? "" : " (slot not held)"));
    return lib::queue_hooks::start_meeting_run(id);
  };
  auto& q = make_queue(std::move(s));
  qp = &q;
  q.enqueue("A");
  EXPECT_TRUE(q.is_busy());
  EXPECT_EQ(q.snapshot(), (PipelineQueueSnapshot{"A", {}}));
  q.enqueue("B");
  q.enqueue("B");
  q.enqueue("A");  // the running id is queued again and runs again after the others
  EXPECT_EQ(q.snapshot(), (PipelineQueueSnapshot{"A", {"B", "B", "A"}}));

  ASSERT_TRUE(drive([&] { return !q.is_busy() && log_lines("start").size() == 4; }));
  EXPECT_EQ(q.snapshot(), PipelineQueueSnapshot{});
  ASSERT_TRUE(eventually([&] {
    auto j = journal_.all();
    return std::count(j.begin(), j.end(), "encode A") == 2 && std::count(j.begin(), j.end(), "encode B") == 2;
  }));
  std::vector<std::string> starts;
  for (const auto& c : journal_.all())
    if (c.starts_with("start ")) starts.push_back(c);
  EXPECT_EQ(starts, (std::vector<std::string>{"start A", "start B", "start B", "start A"}));
  // Each start came after the previous run's completion was handed on.
  auto j = journal_.all();
  auto pos = [&j](const std::string& e, int nth) {
    int seen = 0;
    for (std::size_t i = 0; i < j.size(); ++i)
      if (j[i] == e && seen++ == nth) return i;
    return j.size();
  };
  EXPECT_LT(pos(kStandinEvent, 0), pos("start B", 0));
}

TEST_F(PipelineQueue, CompletionSendsAnalyticsThenEncodesThenFreesTheSlot) {
  setenv("MORDANE_STANDIN_STATUSES", "transcribing,complete", 1);
  const auto dir = meeting("A");
  auto& q = make_queue();
  analytics_->busy = [&q] { return q.is_busy(); };
  q.enqueue("A");
  ASSERT_TRUE(drive([&] { return !q.is_busy(); }));
  EXPECT_TRUE(analytics_->busy_at_track.load()) << "the slot is held until the event is handed over";
  ASSERT_TRUE(eventually([&] { return journal_has("encode A"); }));
  EXPECT_EQ(journal_.all(), (std::vector<std::string>{kStandinEvent, "encode-log A", "encode A"}));
  EXPECT_NE(slurp(dir / "meta.md").find("analytics_emitted: true\n---\n"), std::string::npos);

  // Processing the meeting again sends no second event.
  q.enqueue("A");
  ASSERT_TRUE(drive([&] { return !q.is_busy(); }));
  ASSERT_TRUE(eventually([&] { return journal_.all().size() == 5; }));
  EXPECT_EQ(journal_.all().back(), "encode A");
}

TEST_F(PipelineQueue, HandOffStatusesFreeTheSlot) {
  struct Case {
    const char* statuses;
    const char* log;
    const char* journal;  // the hand-off expected, or "" for none
  };
  const Case cases[] = {
      {"preparing,failed", "pipeline_queue: pipeline failed; releasing slot, no encode", ""},
      {"transcribing,waiting_model", "pipeline_queue: note parked at waiting_model", ""},
      {"transcribing,placing_ink", "pipeline_queue: note parked at placing_ink", "ink M"},
      {"processed", "pipeline_queue: pipeline complete", "encode M"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.statuses);
    journal_.calls.clear();
    setenv("MORDANE_STANDIN_STATUSES", c.statuses, 1);
    meeting("M");
    logging::CaptureSink logs;
    auto& q = make_queue();
    q.enqueue("M");
    ASSERT_TRUE(drive([&] { return !q.is_busy(); }));
    EXPECT_TRUE(logs.contains(c.log));
    if (*c.journal) {
      EXPECT_TRUE(eventually([&] { return journal_has(c.journal); }));
    }
    queue_.reset();  // waits for its tasks
    if (!*c.journal) {
      EXPECT_TRUE(journal_.all().empty());
    }
    fsys::remove_all(root_ / "M");
  }
}

TEST_F(PipelineQueue, LiveNoteGoesThroughInkPlacementToSummarizing) {
  setenv("MORDANE_STANDIN_STATUSES", "transcribing,placing_ink", 1);
  const auto dir = meeting("LN");
  // The stand-in writes its own transcript.md while it transcribes.
  types::LiveNoteMeta note;
  note.jots = {{25'000, "budget approved Q3"}, {40'000, "unrelated thought"}};
  ASSERT_TRUE(livenote::storage::write_live_note(dir, note));
  std::vector<std::string> events, summaries;
  std::mutex mu;
  livenote::pipeline::Hooks hooks;
  hooks.emit = [&](std::string_view, std::string payload) {
    std::lock_guard g(mu);
    events.push_back(std::move(payload));
  };
  hooks.start_summary = [&](const std::string& id) -> std::expected<void, std::string> {
    std::lock_guard g(mu);
    summaries.push_back(id);
    return {};
  };
  livenote::pipeline::set_hooks(hooks);
  Services s = services();
  s.run_placing_ink = {};
  auto& q = make_queue(std::move(s));
  ASSERT_TRUE(q.set_ink_placement(livenote::pipeline::run_placing_ink));
  q.enqueue("LN");
  ASSERT_TRUE(drive([&] { return !q.is_busy(); }));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard g(mu);
    return !summaries.empty();
  }));
  queue_.reset();
  livenote::pipeline::set_hooks({});
  EXPECT_NE(slurp(dir / "meta.md").find("status: summarizing"), std::string::npos);
  auto block = livenote::storage::read_live_note(dir);
  ASSERT_TRUE(block);
  ASSERT_EQ(block->anchors.size(), 2u);
  EXPECT_EQ(block->jots, note.jots);
  EXPECT_TRUE(block->anchors[1].loose);
  EXPECT_FALSE(block->anchor_version);  // a jot stayed loose and the semantic pass had no sidecar
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1], R"({"meetingId":"LN","jotIdx":1,"anchored":false,"turnIdx":null,"span":null})");
  EXPECT_EQ(summaries, std::vector<std::string>{"LN"});
}

TEST_F(PipelineQueue, SummaryContinuationFiresTheEncoderOnCompletion) {
  setenv("MORDANE_STANDIN_STATUSES", "transcribing,summarizing", 1);
  setenv("MORDANE_STANDIN_HANG_AT", "summarizing", 1);  // still summarising
  const auto dir = meeting("A");
  logging::CaptureSink logs;
  auto& q = make_queue();
  q.enqueue("A");
  ASSERT_TRUE(drive([&] { return !q.is_busy(); }));
  EXPECT_TRUE(logs.contains("pipeline_queue: local stages done"));
  EXPECT_FALSE(journal_has("encode A"));

  // The summary finishes (written here, as the remote summariser would).
  std::string text = slurp(dir / "meta.md");
  text.replace(text.find("status: summarizing"), 19, "status: complete");
  ASSERT_TRUE(fs::atomic_write(dir / "meta.md", text).has_value());
  ASSERT_TRUE(drive([&] { return journal_has("encode A"); }));
  EXPECT_TRUE(logs.contains("pipeline_queue: continuation watcher saw summary complete; firing memory encoder"));
  EXPECT_TRUE(journal_has(kStandinEvent));
}

TEST_F(PipelineQueue, AHungRunIsReleasedAfterItsBudgetAndKilled) {
  logging::CaptureSink logs;
  const pid_t a = queue_a_then_b("MORDANE_STANDIN_HANG_AT", "transcribing");
  ASSERT_GT(a, 0);
  auto& q = *queue_;
  ASSERT_TRUE(eventually([&] { return status_of("A") == "transcribing"; }));

  // 3599 reads leave the slot held; the 3600th frees it and starts B.
  for (std::uint64_t i = 0; i < MAX_RUNTIME_S - 1; ++i) {
    ASSERT_TRUE(clock_.wait_for_sleepers(1, 30s));
    clock_.advance(1s);
  }
  ASSERT_TRUE(clock_.wait_for_sleepers(1, 30s));
  EXPECT_EQ(q.snapshot(), (PipelineQueueSnapshot{"A", {"B"}}));
  clock_.advance(1s);
  ASSERT_TRUE(eventually([&] { return q.snapshot().running == "B"; }));
  EXPECT_TRUE(logs.contains("pipeline_queue: MAX_RUNTIME_S exceeded; releasing slot. Pipeline may still be running."));
  EXPECT_TRUE(logs.contains("pipeline_queue: mordane killed after MAX_RUNTIME_S"));
  EXPECT_EQ(::kill(a, 0), -1) << "the stalled run is killed and reaped";
  EXPECT_EQ(errno, ESRCH);
  EXPECT_FALSE(journal_has("encode A"));

  ASSERT_TRUE(eventually([&] { return pids().size() == 2; }));
  const pid_t b = pids()[1];
  queue_.reset();  // the app going away takes its runs with it
  EXPECT_EQ(::kill(b, 0), -1);
}

// A run that ends (here with an error) before its meeting is settled moves it on no further: the
// slot goes to the next meeting at the first look after its end, not after the hour's budget, and
// nothing is encoded.
TEST_F(PipelineQueue, ARunThatEndsUnsettledFreesTheSlotAtOnce) {
  logging::CaptureSink logs;
  const pid_t a = queue_a_then_b("MORDANE_STANDIN_FAIL_EXIT", "3");
  ASSERT_GT(a, 0);
  auto& q = *queue_;
  // Ended, not yet reaped: a zombie until the watcher's next look.
  auto ended = [a] {
    std::ifstream in(fmt::format("/proc/{}/stat", a));
    const std::string stat((std::istreambuf_iterator<char>(in)), {});
    return stat.find(") Z ") != std::string::npos;
  };
  ASSERT_TRUE(eventually(ended)) << "the run of A never ended";
  // Three fake seconds at most: the look that reaps the run frees the slot.
  ASSERT_TRUE(drive([&] { return q.snapshot().running == "B"; }, 3)) << "A still holds the slot";
  EXPECT_TRUE(logs.contains("pipeline_queue: the run ended before its meeting was settled; releasing slot"));
  EXPECT_EQ(status_of("A"), "transcribing");  // left for the next launch's sweep to settle
  EXPECT_FALSE(journal_has("encode A"));
}

TEST_F(PipelineQueue, ContinuationGetsWhatIsLeftOfTheBudget) {
  setenv("MORDANE_STANDIN_HANG_AT", "start", 1);
  meeting("A");
  for (std::uint64_t seen_at : {std::uint64_t{1}, MAX_RUNTIME_S}) {
    SCOPED_TRACE(seen_at);
    auto reads = std::make_shared<std::atomic<std::uint64_t>>(0);
    auto s = services();
    s.status = [reads, seen_at](const std::string&) {
      return ++*reads >= seen_at ? MeetingStatus::summarizing : MeetingStatus::transcribing;
    };
    logging::CaptureSink logs;
    auto& q = make_queue(std::move(s));
    q.enqueue("A");
    ASSERT_TRUE(drive([&] { return !q.is_busy(); }));
    std::string remaining;
    for (const auto& e : logs.events())
      if (e.message.starts_with("pipeline_queue: local stages done"))
        for (const auto& f : e.fields)
          if (f.key == "remaining_polls") remaining = f.value;
    EXPECT_EQ(remaining, std::to_string(MAX_RUNTIME_S - seen_at));
    const bool exhausted = logs.contains("continuation watcher exhausted remaining MAX_RUNTIME_S budget");
    if (seen_at == MAX_RUNTIME_S) {
      EXPECT_TRUE(eventually([&] { return logs.contains("continuation watcher exhausted"); }));
    } else {
      EXPECT_FALSE(exhausted);
    }
    queue_.reset();
  }
}

TEST_F(PipelineQueue, AFailedStartFreesTheSlotAndTheNextMeetingStarts) {
  meeting("B");
  setenv("MORDANE_STANDIN_STATUSES", "complete", 1);
  auto s = services();
  Queue* qp = nullptr;
  s.start = [&qp](const std::string& id) -> std::expected<JobPtr, std::string> {
    if (id == "A") {
      qp->enqueue("B");  // B arrives while A is being started: the lock is not held here
      return std::unexpected(std::string("spawn mordane: no such file"));
    }
    return lib::queue_hooks::start_meeting_run(id);
  };
  logging::CaptureSink logs;
  auto& q = make_queue(std::move(s));
  qp = &q;
  q.enqueue("A");
  EXPECT_TRUE(logs.contains("pipeline_queue: spawn failed; clearing slot and draining next"));
  EXPECT_EQ(q.snapshot(), (PipelineQueueSnapshot{std::nullopt, {"B"}}));
  ASSERT_TRUE(clock_.wait_for_sleepers(1, 30s));
  clock_.advance(START_RETRY_DELAY);
  ASSERT_TRUE(eventually([&] { return q.snapshot().running == "B"; }));
  EXPECT_TRUE(q.snapshot().pending.empty());
}

TEST_F(PipelineQueue, AMissingSidecarOrMeetingFreesTheSlot) {
  setenv("QUORVANE_MORDANE_CLI", (tmp_ / "no-such-mordane").c_str(), 1);
  EXPECT_EQ(lib::queue_hooks::start_meeting_run("A").error(), "mordane binary not found (checked bundled sidecar and dev build)");
  setenv("QUORVANE_MORDANE_CLI", standin().c_str(), 1);
  EXPECT_FALSE(lib::queue_hooks::start_meeting_run("../A").has_value());

  setenv("MORDANE_STANDIN_STATUSES", "preparing", 1);
  setenv("MORDANE_STANDIN_HANG_AT", "preparing", 1);
  meeting("A");
  logging::CaptureSink logs;
  auto& q = make_queue();
  q.enqueue("A");
  ASSERT_TRUE(eventually([&] { return status_of("A") == "preparing"; }));
  fsys::remove_all(root_ / "A");  // moved away during the watch
  ASSERT_TRUE(drive([&] { return !q.is_busy(); }));
  EXPECT_TRUE(logs.contains("pipeline_queue: meta.md missing during watch; releasing slot"));
  EXPECT_FALSE(journal_has("encode A"));
}

TEST_F(PipelineQueue, ClearRunningFreesOnlyTheGivenId) {
  setenv("MORDANE_STANDIN_HANG_AT", "start", 1);
  meeting("A");
  auto& q = make_queue();
  logging::CaptureSink logs;
  q.clear_running("X");
  q.enqueue("A");
  q.clear_running("X");
  EXPECT_EQ(q.snapshot().running, "A");
  std::vector<std::string> actual;
  for (const auto& e : logs.events())
    if (e.message == "pipeline_queue: clear_running id mismatch") actual.push_back(e.fields.at(1).value);
  EXPECT_EQ(actual, (std::vector<std::string>{"none", "A"}));
}

// A start that finds many meetings without their pages encodes them in a few lanes, each meeting
// once however often it is asked for while it waits, and every one in the end.
// A memory whose encodes wait for the test to open the gate.
struct GatedMemory : MemoryHandle {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int running = 0, most = 0;
  std::map<std::string, int> done;
  void log_encode_attempt_started(const std::string&) override {}
  std::expected<EncodeResult, std::string> encode_with_lock(const std::string& id) override {
    std::unique_lock lock(mu);
    most = std::max(most, ++running);
    cv.wait(lock, [&] { return open; });
    --running;
    ++done[id];
    if (id == "m3") throw std::runtime_error("the encoder broke");  // the lane carries on
    return EncodeResult{};
  }
  void let_through() {
    {
      std::lock_guard lock(mu);
      open = true;
    }
    cv.notify_all();
  }
};

TEST_F(PipelineQueue, EncodesRunInAFewLanesEachMeetingOnce) {
  auto gated = std::make_shared<GatedMemory>();
  runtime::WorkerPool pool(2, "encode-lanes-test", 64);
  Services s = services();
  s.tasks = &pool;
  {
    Queue q(std::move(s));
    q.set_memory_handle(gated);
    for (int i = 0; i < 40; ++i) q.fire_encode_trigger(fmt::format("m{}", i));
    for (int i = 0; i < 5; ++i) q.fire_encode_trigger("m39");  // still waiting: merged
    ASSERT_TRUE(eventually([&] {
      std::lock_guard lock(gated->mu);
      return gated->running == static_cast<int>(kEncodeLanes);
    }));
    EXPECT_LE(pool.thread_count(), kEncodeLanes + 2);
    gated->let_through();
    ASSERT_TRUE(eventually([&] {
      std::lock_guard lock(gated->mu);
      return gated->done.size() == 40;
    }));
    q.fire_encode_trigger("m0");  // asked again once done: encoded again
    ASSERT_TRUE(eventually([&] {
      std::lock_guard lock(gated->mu);
      return gated->done["m0"] == 2;
    }));
  }
  EXPECT_EQ(gated->most, static_cast<int>(kEncodeLanes));
  for (const auto& [id, n] : gated->done) EXPECT_EQ(n, id == "m0" ? 2 : 1) << id;
  pool.shutdown();
}

// At shutdown the encodes under way go on to their end and none starts after them: each meeting
// still waiting, and one asked for afterwards, is marked for the next launch's encode instead.
TEST_F(PipelineQueue, AClosedQueueFinishesTheEncodesUnderWayAndMarksTheRest) {
  auto gated = std::make_shared<GatedMemory>();
  runtime::WorkerPool pool(2, "encode-close-test", 64);
  Services s = services();
  s.tasks = &pool;
  std::vector<std::string> ids;
  for (int i = 0; i < 6; ++i) {
    ids.push_back(fmt::format("c{}", i));
    meeting(ids.back(), "complete");
  }
  {
    Queue q(std::move(s));
    q.set_memory_handle(gated);
    for (const auto& id : ids) q.fire_encode_trigger(id);
    ASSERT_TRUE(eventually([&] {
      std::lock_guard lock(gated->mu);
      return gated->running == static_cast<int>(kEncodeLanes);
    }));
    q.close_encodes();
    ids.push_back("late");
    meeting("late", "complete");
    q.fire_encode_trigger("late");
    EXPECT_TRUE(q.encodes_pending());  // those under way
    gated->let_through();
    ASSERT_TRUE(eventually([&] { return !q.encodes_pending(); }));
  }
  EXPECT_EQ(gated->done.size(), kEncodeLanes);
  for (const auto& id : ids) {
    const bool marked = fsys::exists(root_ / id / std::string(REENCODE_MARK));
    EXPECT_NE(gated->done.count(id) == 1, marked) << id;
  }
  pool.shutdown();
}

TEST_F(PipelineQueue, TranscriptionEventIsMarkedOnceAndOnlyWhenEnabled) {
  auto& q = make_queue();
  const std::string body = "\nBody with --- inside\r\nand more\n";
  auto dir = meeting("A", "complete", "asr_engine: whisper_small\nasr_rtf: 0.7\ndetected_language: fr\n");
  std::ofstream(dir / "meta.md", std::ios::app | std::ios::binary) << body;
  const std::string before = slurp(dir / "meta.md");

  analytics_->on = false;
  q.emit_transcription_completed("A");
  EXPECT_TRUE(journal_.all().empty());
  EXPECT_EQ(slurp(dir / "meta.md"), before);

  analytics_->on = true;
  q.emit_transcription_completed("A");
  EXPECT_EQ(journal_.all(), std::vector<std::string>{"analytics whisper_small fr 0.7"});
  std::string expected = before;
  expected.insert(expected.find("---\n", 4), "analytics_emitted: true\n");
  EXPECT_EQ(slurp(dir / "meta.md"), expected);

  q.emit_transcription_completed("A");  // already marked: nothing sent, nothing written
  EXPECT_EQ(journal_.all().size(), 1u);
  EXPECT_EQ(slurp(dir / "meta.md"), expected);

  // A marker line with another value: the event goes, the file stays as it is.
  auto b = meeting("B", "complete", "analytics_emitted: false\n");
  const std::string b_text = slurp(b / "meta.md");
  q.emit_transcription_completed("B");
  EXPECT_EQ(journal_.all().size(), 2u);
  EXPECT_EQ(slurp(b / "meta.md"), b_text);

  q.emit_transcription_completed("missing");
  q.emit_transcription_completed("../A");
  EXPECT_EQ(journal_.all().size(), 2u);
}

TEST_F(PipelineQueue, AFailedMarkerWriteSendsNothing) {
  if (::geteuid() == 0) GTEST_SKIP() << "folder permissions do not bind root";
  auto& q = make_queue();
  auto dir = meeting("A", "complete");
  fsys::permissions(dir, fsys::perms::owner_read | fsys::perms::owner_exec);
  logging::CaptureSink logs;
  q.emit_transcription_completed("A");
  fsys::permissions(dir, fsys::perms::owner_all);
  EXPECT_TRUE(logs.contains("pipeline_queue: analytics_emitted marker write failed"));
  EXPECT_TRUE(journal_.all().empty()) << "a later completion would send it a second time";
}

TEST_F(PipelineQueue, MissingHandlesAreLoggedAndSkipped) {
  Queue q(services());
  const auto dir = meeting("A", "complete");
  logging::CaptureSink logs;
  // Without the memory the meeting is marked, so that the next running app encodes it.
  q.fire_encode_trigger("A");
  q.emit_transcription_completed("A");
  EXPECT_TRUE(fsys::is_regular_file(dir / std::string(pipeline_queue::REENCODE_MARK)));
  EXPECT_TRUE(logs.contains("pipeline_queue: no memory in this process; the meeting is marked for the next app's encode"));
  q.fire_encode_trigger("../A");
  EXPECT_TRUE(logs.contains("pipeline_queue: MEMORY_HANDLE not set; skipping encode trigger"));
  EXPECT_TRUE(logs.contains("pipeline_queue: ANALYTICS_HANDLE not set; skipping transcription_completed"));
  EXPECT_TRUE(q.set_memory_handle(memory_));
  EXPECT_FALSE(q.set_memory_handle(memory_));
}

#ifdef LUMARIS_STANDIN
// The whole way with the real stand-ins: the processing sidecar takes the meeting to complete,
// the queue fires the memory's encoder, the engine stand-in answers the extraction, and the
// meeting's sentences are searchable afterwards.
TEST_F(PipelineQueue, AProcessedMeetingEndsUpAsPagesAndSearchableSentences) {
  memory::testing::EnvVar user_home("QUORVANE_USER_HOME", (tmp_ / "home").string());
  memory::testing::EnvVar memory_root("QUORVANE_MEMORY_ROOT", (tmp_ / "memory").string());
  memory::testing::EnvVar brain_root("QUORVANE_BRAIN_ROOT", (tmp_ / "brain").string());
  storage::user_config::reset_cache_for_testing();
  memory::testing::StandinEngine engine(LUMARIS_STANDIN);
  ASSERT_TRUE(engine.child);
  ASSERT_TRUE(engine.configure());
  auto handle = std::make_shared<memory::hippocampus::HippocampusHandle>(&pool_);
  ASSERT_TRUE(handle->store().init());

  // The sidecar's processing is scripted here: it writes the statuses of a run; the transcript
  // and summary are the ones a run leaves behind.
  setenv("MORDANE_STANDIN_STATUSES", "transcribing,complete", 1);
  const auto dir = root_ / "E";
  fsys::create_directories(dir);
  std::ofstream(dir / "meta.md", std::ios::binary)
      << "---\nmeeting_id: E\ntitle: Office planning\ndate: 2024-05-01\nstart_time: \"09:30\"\nduration_seconds: 90\n"
         "duration_human: 1m 30s\nspeakers:\n  - id: SPEAKER_00\n    display_name: Ana Lima\n    color: \"#aa3355\"\nclusters: []\n"
         "status: pending_pipeline\nsource: imported\n---\n";
  std::ofstream(dir / "transcript.md", std::ios::binary)
      << "# Transcript\n\n[00:00:05] **Ana Lima**: The Berlin office budget is forty thousand euros this year.\n"
         "[00:00:40] **Ana Lima**: Facilities will move the servers before the lease starts in June.\n";
  std::ofstream(dir / "summary.md", std::ios::binary) << "# Summary\n\nThe Berlin office.\n";

  ASSERT_EQ(status_of("E"), "pending_pipeline");

  queue_ = std::make_unique<Queue>(services());
  queue_->set_memory_handle(lib::queue_hooks::memory_link(handle));
  queue_->set_analytics_handle(analytics_);
  queue_->enqueue("E");
  ASSERT_TRUE(drive([&] { return !queue_->is_busy(); }));
  EXPECT_EQ(status_of("E"), "complete");
  // The encoder runs as a task of the queue; the queue waits for its tasks when it goes.
  queue_.reset();
  const fsys::path log_md = tmp_ / "memory/log.md";
  const std::string journal = slurp(log_md);
  EXPECT_LT(journal.find("  E  START  encode dispatched"), journal.find("  E  PASS  meeting/2024-05-01-office-planning.md person/ana-lima.md"));

  auto hits = commands::memory::query_memory("Berlin office budget", memory::types::ScopeMeeting{"E"});
  ASSERT_TRUE(hits) << hits.error();
  ASSERT_FALSE(hits->as_array().empty());
  EXPECT_EQ(hits->as_array()[0].find("meeting_id")->as_string(), "E") << json::write(*hits);
  memory::testing::expect_fsck_clean(tmp_ / "memory");
  EXPECT_EQ(memory::testing::sqlite3_cli(memory::storage::brain_db_path(), "PRAGMA integrity_check"), "ok\n");

  pool_.shutdown();  // the dossier projection runs on the same pool
  EXPECT_TRUE(fsys::exists(tmp_ / "brain/cortex/person/ana-lima.dossier.json")) << slurp(tmp_ / "memory/person/ana-lima.md");
  storage::user_config::reset_cache_for_testing();
}
#endif

}  // namespace
}  // namespace pipeline_queue
