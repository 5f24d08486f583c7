#include "pipeline/idle_rebuild.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>

#include "fs/fs.h"
#include "fs/test_files.h"
#include "json/writer.h"
#include "log/log.h"
#include "proc/proc.h"

namespace storage::idle_rebuild {
namespace {

using namespace std::chrono_literals;
namespace fsys = std::filesystem;

// Uses the path fixed at build time if there is one, else a mordane that find_program locates,
// else the bare name.
std::filesystem::path idle_standin() {
#ifdef MORDANE_STANDIN
  return MORDANE_STANDIN;
#else
  return proc::find_program("mordane").value_or("mordane");
#endif
}

using fs::testing::put;
using fs::testing::slurp;

// TearDown clears these, because tests may leave some set: AggregateRunOutcomes ends with the hang
// and the stderr text still in place. A variable newly used by a test belongs in this list too.
const char* const kStandinEnv[] = {"MORDANE_STANDIN_FAIL_EXIT", "MORDANE_STANDIN_FAIL_STDERR",
                                   "MORDANE_STANDIN_HANG_AT", "MORDANE_STANDIN_STEP_MS", "MORDANE_STANDIN_LOG"};

class IdleRebuild : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/idle-rebuild-test-XXXXXX";
    tmp_ = mkdtemp(tmpl);
    root_ = tmp_ / "root";
    fsys::create_directories(root_);
    if (const char* home = std::getenv("HOME")) saved_home_ = home;
    setenv("HOME", (tmp_ / "home").c_str(), 1);
    setenv("QUORVANE_MEETING_ROOT", (tmp_ / "data" / "meetings").c_str(), 1);
    setenv("QUORVANE_REBUILD_ROOT", root_.c_str(), 1);
    setenv("MORDANE_STANDIN_LOG", (tmp_ / "mordane.log").c_str(), 1);

    // A refused event is not recorded, so events() holds successful emissions only. The lock is
    // needed because pool and scheduler threads emit while the test thread reads.
    host_.emit = [this](std::string_view name, const json::Value& payload) -> std::expected<void, std::string> {
      if (fail_emits_) return std::unexpected(std::string("window gone"));
      std::lock_guard lock(mu_);
      events_.emplace_back(std::string(name), json::write(payload));
      return {};
    };
    host_.queue_busy = [this] { return busy_.load(); };
    host_.find_mordane = [] { return std::optional(idle_standin()); };
    host_.clock = &clock_;
    host_.tasks = &pool_;
    host_.blocking = &pool_;
    // The scheduler's two waiting messages are logged at debug level, and tests look for them.
    logging::set_filter("quorvane=debug");
  }
  void TearDown() override {
    // The pool goes first because its tasks use the environment and the files that are taken away
    // below.
    pool_.shutdown();
    logging::set_filter(logging::default_filter);
    for (auto* v : kStandinEnv) unsetenv(v);
    unsetenv("QUORVANE_REBUILD_ROOT");
    unsetenv("QUORVANE_MEETING_ROOT");
    if (saved_home_)
      setenv("HOME", saved_home_->c_str(), 1);
    else
      unsetenv("HOME");
    fsys::remove_all(tmp_);
  }
  std::optional<std::string> saved_home_;

  std::vector<std::pair<std::string, std::string>> events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::size_t count(std::string_view name) {
    std::size_t n = 0;
    for (const auto& [e, _] : events()) n += e == name;
    return n;
  }
  std::size_t aggregate_runs() {
    std::size_t n = 0;
    std::ifstream in(tmp_ / "mordane.log");
    for (std::string line; std::getline(in, line);) n += line == "start aggregate --force";
    return n;
  }
  // Polls in real time, not on the fake clock: 2000 waits of 5 ms, about 10 s at the least, and
  // then one last look.
  template <class Pred>
  bool eventually(Pred pred) {
    for (int i = 0; i < 2000; ++i) {
      if (pred()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return pred();
  }

  fsys::path tmp_, root_;
  runtime::FakeClock clock_;
  // Serves as both the task pool and the blocking pool. The consolidation catch-up occupies one
  // worker while it waits for its job, so that job needs a second worker to run on.
  runtime::WorkerPool pool_{2, "idle-rebuild-test"};
  Host host_;
  std::atomic<bool> busy_{false};
  std::atomic<bool> fail_emits_{false};
  std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> events_;
};

TEST_F(IdleRebuild, FlagLivesUnderTheRebuildRoot) {
  ASSERT_TRUE(schedule_rebuild_flag().has_value());
  const auto flag = root_ / "index" / ".rebuild_needed";
  EXPECT_EQ(rebuild_flag_path(), flag);
  const auto stamp = slurp(flag);
  EXPECT_EQ(stamp.size(), 20u) << stamp;  // YYYY-MM-DDTHH:MM:SSZ, no line end
  EXPECT_EQ(stamp.back(), 'Z');
  EXPECT_EQ(pending_events_path(), root_ / "contacts" / ".pending_events.jsonl");

  unsetenv("QUORVANE_REBUILD_ROOT");
  EXPECT_EQ(rebuild_root(), tmp_ / "data");  // the parent of the meetings root

  // A regular file in place of the root directory makes creating index/ below it fail.
  put(tmp_ / "blocker", "x");
  setenv("QUORVANE_REBUILD_ROOT", (tmp_ / "blocker").c_str(), 1);
  auto r = schedule_rebuild_flag();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("create index/ dir: ")) << r.error();
}

TEST_F(IdleRebuild, AggregateRunOutcomes) {
  EXPECT_TRUE(run_aggregate_index(host_).has_value());
  EXPECT_EQ(aggregate_runs(), 1u);

  setenv("MORDANE_STANDIN_FAIL_EXIT", "2", 1);
  setenv("MORDANE_STANDIN_FAIL_STDERR", "boom\n", 1);
  EXPECT_EQ(run_aggregate_index(host_).error(), "mordane aggregate exited Some(2): boom");
  unsetenv("MORDANE_STANDIN_FAIL_EXIT");

  Host not_executable = host_;
  put(tmp_ / "not-a-program", "text");
  not_executable.find_mordane = [this] { return std::optional(tmp_ / "not-a-program"); };
  EXPECT_TRUE(run_aggregate_index(not_executable).error().starts_with("spawn mordane aggregate: "));

  Host missing = host_;
  missing.find_mordane = [] { return std::optional<fsys::path>(); };
  EXPECT_EQ(run_aggregate_index(missing).error(), "mordane binary not found (checked dev build + bundled sidecar)");

  // A stalled run is killed at its limit rather than holding the scheduler for ever.
  setenv("MORDANE_STANDIN_HANG_AT", "start", 1);
  Host limited = host_;
  // Short enough to end the test quickly. The message gives whole seconds, so only its start is
  // compared below.
  limited.aggregate_time_limit = 300ms;
  auto hung = run_aggregate_index(limited);
  ASSERT_FALSE(hung.has_value());
  EXPECT_TRUE(hung.error().starts_with("mordane aggregate timed out after ")) << hung.error();
}

TEST_F(IdleRebuild, RebuildClearsTheFlagOnlyWhenTheSidecarSucceeded) {
  ASSERT_TRUE(schedule_rebuild_flag().has_value());
  const auto flag = rebuild_flag_path();

  setenv("MORDANE_STANDIN_FAIL_EXIT", "3", 1);
  do_rebuild(host_, flag);
  EXPECT_TRUE(fsys::exists(flag));
  EXPECT_EQ(count("memory_rebuilt"), 0u);
  unsetenv("MORDANE_STANDIN_FAIL_EXIT");

  Host missing = host_;
  missing.find_mordane = [] { return std::optional<fsys::path>(); };
  do_rebuild(missing, flag);
  EXPECT_TRUE(fsys::exists(flag)) << "a missing sidecar rebuilt nothing";
  EXPECT_EQ(count("memory_rebuilt"), 0u);

  logging::CaptureSink logs;
  // The flag is removed before the event is emitted, so a lost event does not bring the rebuild
  // back.
  fail_emits_ = true;
  do_rebuild(host_, flag);
  EXPECT_FALSE(fsys::exists(flag));
  EXPECT_TRUE(logs.contains("idle_rebuild: emit memory_rebuilt failed"));
  EXPECT_TRUE(logs.contains("idle_rebuild: complete, flag cleared, event emitted"));

  fail_emits_ = false;
  ASSERT_TRUE(schedule_rebuild_flag().has_value());
  do_rebuild(host_, flag);
  EXPECT_FALSE(fsys::exists(flag));
  EXPECT_EQ(events(), (std::vector<std::pair<std::string, std::string>>{{"memory_rebuilt", "{}"}}));

  do_rebuild(host_, flag);  // nothing asked for: no run
  // The call with the missing sidecar and the last one, which found no flag, started nothing and
  // are not in this count.
  EXPECT_EQ(aggregate_runs(), 3u);  // failed, emission failed, succeeded
}

TEST_F(IdleRebuild, StartupRebuildsAtOnceAndCatchesUpConsolidation) {
  ASSERT_TRUE(schedule_rebuild_flag().has_value());
  busy_ = true;  // a start-up rebuild does not wait for the queue
  std::atomic<int> runs{0};
  host_.consolidation = Consolidation{
      .utc_today_ymd = [] { return std::string("2025-01-01"); },
      .is_due = [](const std::string& day) { return day == "2025-01-01"; },
      .run = [&runs](const std::string&) -> std::expected<void, std::string> {
        ++runs;
        return std::unexpected(std::string("lock busy"));
      },
  };
  logging::CaptureSink logs;
  on_app_start(host_);
  EXPECT_TRUE(eventually([&] { return count("memory_rebuilt") == 1 && runs == 1; }));
  // This line is logged after the job has returned, so once it is seen the job no longer touches
  // the local counter.
  EXPECT_TRUE(eventually([&] { return logs.contains("idle_rebuild: on_app_start consolidation failed"); }));
  EXPECT_FALSE(fsys::exists(rebuild_flag_path()));
  EXPECT_TRUE(logs.contains("idle_rebuild: consolidation stale at startup — running catch-up"));
}

// A start that is encoding meetings consolidates once they are all encoded, and only then.
TEST_F(IdleRebuild, StartupCatchUpWaitsForTheEncodesInHand) {
  std::atomic<bool> pending{true};
  std::atomic<int> runs{0};
  std::atomic<bool> pending_at_run{false};
  host_.encodes_pending = [&pending] { return pending.load(); };
  host_.consolidation = Consolidation{
      .utc_today_ymd = [] { return std::string("2025-01-01"); },
      .is_due = [&runs](const std::string&) { return runs == 0; },
      .run = [&](const std::string&) -> std::expected<void, std::string> {
        // Recorded before the counter goes up, so a test that sees runs at 1 also sees this value.
        pending_at_run = pending.load();
        ++runs;
        return {};
      },
  };
  on_app_start(host_);
  for (int i = 0; i < 3; ++i) {
    // The clock may move only once the task is asleep; an advance made earlier would not count
    // towards its sleep and the test would hang until the limit.
    ASSERT_TRUE(clock_.wait_for_sleepers(1, 30s));
    clock_.advance(TICK);
  }
  ASSERT_TRUE(clock_.wait_for_sleepers(1, 30s));  // asleep again, having seen the encodes still going
  EXPECT_EQ(runs, 0);
  pending = false;
  clock_.advance(TICK);
  EXPECT_TRUE(eventually([&] { return runs == 1; }));
  EXPECT_FALSE(pending_at_run);
}

class Scheduler : public IdleRebuild {
 protected:
  void start() {
    // The loop reads host_ by reference from this thread, so a test fills in host_ before calling
    // start().
    thread_ = std::jthread([this](std::stop_token stop) { run_idle_scheduler(host_, stop); });
    ASSERT_TRUE(clock_.wait_for_sleepers(1, 30s));
  }
  // One tick: advance 5 s and wait until the scheduler sleeps again (the tick is then done).
  void tick() {
    clock_.advance(TICK);
    ASSERT_TRUE(clock_.wait_for_sleepers(1, 30s));
  }
  void TearDown() override {
    // Assigning an empty jthread requests a stop and joins the old thread. That must come before
    // the base TearDown, which removes the files and variables the loop works with.
    thread_ = {};
    IdleRebuild::TearDown();
  }
  std::jthread thread_;
};

TEST_F(Scheduler, RebuildWaitsForIdleTimeAndAFreeQueue) {
  start();
  tick();  // first tick: idle time counts from here
  ASSERT_TRUE(schedule_rebuild_flag().has_value());
  logging::CaptureSink logs;
  // The first tick gave idle_s 0, so these two give 5 and 10, and the three after the log check
  // give 15, 20 and 25, all short of the 30 needed.
  tick();
  tick();  // idle_s 10
  bool saw_ten = false;
  for (const auto& e : logs.events())
    if (e.message == "idle_rebuild: flag present but not idle enough — waiting")
      for (const auto& f : e.fields) saw_ten |= f.key == "idle_s" && f.value == "10";
  EXPECT_TRUE(saw_ten);
  tick();
  tick();
  tick();  // idle_s 25
  EXPECT_EQ(aggregate_runs(), 0u);

  busy_ = true;
  tick();
  tick();  // idle_s 35, but the queue is busy
  EXPECT_EQ(aggregate_runs(), 0u);
  EXPECT_TRUE(logs.contains("idle_rebuild: flag present but pipeline active — waiting"));

  busy_ = false;
  // idle_s is now 40. The busy ticks did not restart the count, so the rebuild runs on the first
  // tick with a free queue.
  tick();
  EXPECT_EQ(aggregate_runs(), 1u);
  EXPECT_EQ(count("memory_rebuilt"), 1u);
  EXPECT_FALSE(fsys::exists(rebuild_flag_path()));
  tick();
  EXPECT_EQ(aggregate_runs(), 1u);
}

TEST_F(Scheduler, AFailingSidecarIsRetriedOnLaterTicks) {
  // Each run fails and leaves the flag, and there is no growing pause between attempts: past the
  // threshold, every tick starts another run.
  setenv("MORDANE_STANDIN_FAIL_EXIT", "1", 1);
  ASSERT_TRUE(schedule_rebuild_flag().has_value());
  start();
  for (int i = 0; i < 9; ++i) tick();  // idle_s 40 at the last tick: runs at 30, 35, 40
  EXPECT_EQ(aggregate_runs(), 3u);
  EXPECT_TRUE(fsys::exists(rebuild_flag_path()));
  EXPECT_EQ(count("memory_rebuilt"), 0u);
}

TEST_F(Scheduler, ConsolidationLaunchesAfterFifteenIdleMinutesWhileDue) {
  std::atomic<int> runs{0};
  std::atomic<bool> due{true};
  host_.consolidation = Consolidation{
      .utc_today_ymd = [] { return std::string("2025-01-01"); },
      .is_due = [&due](const std::string&) { return due.load(); },
      .run = [&](const std::string&) -> std::expected<void, std::string> {
        // Ends the due state from inside the second pass; until then each idle tick with a free
        // queue launches one more.
        if (++runs == 2) due = false;
        return {};
      },
  };
  start();
  for (int i = 0; i < 180; ++i) tick();  // idle_s 895
  EXPECT_EQ(runs, 0);
  tick();  // 900
  // No polling is needed: the loop waits for the consolidation job before it sleeps again, so the
  // pass is over when tick() returns.
  EXPECT_EQ(runs, 1);
  busy_ = true;
  tick();
  EXPECT_EQ(runs, 1);
  busy_ = false;
  tick();
  tick();
  EXPECT_EQ(runs, 2);  // no longer due after the second pass
}

TEST_F(IdleRebuild, PendingEventsAreForwardedAndBadLinesKeptAside) {
  // Six lines: one ending in a carriage return, an empty one, one of spaces, two that do not parse
  // (text after a complete value counts as an error), and a last one without a line end. Two are
  // emitted, two rejected and the two blank ones dropped without a warning.
  put(pending_events_path(), "{\"contact_name\":\"Ann\",\"meeting_id\":\"m1\"}\r\n\n   \nnot json\n{} x\n{}");
  logging::CaptureSink logs;
  drain_pending_events(host_);
  EXPECT_EQ(events(), (std::vector<std::pair<std::string, std::string>>{
                          {"speaker_label_pending", "{\"contact_name\":\"Ann\",\"meeting_id\":\"m1\"}"},
                          {"speaker_label_pending", "{}"}}));
  EXPECT_FALSE(fsys::exists(pending_events_path()));
  EXPECT_FALSE(fsys::exists(draining_path()));
  EXPECT_EQ(slurp(rejected_events_path()), "not json\n{} x\n");
  std::size_t bad = 0;
  for (const auto& e : logs.events()) {
    bad += e.message == "idle_rebuild: bad pending_events line — skipping";
    if (e.message == "idle_rebuild: speaker_label_pending events emitted") {
      ASSERT_EQ(e.fields.size(), 1u);
      EXPECT_EQ(e.fields[0].value, "2");
    }
  }
  EXPECT_EQ(bad, 2u);

  drain_pending_events(host_);  // nothing waiting: nothing happens
  EXPECT_EQ(events().size(), 2u);
}

TEST_F(IdleRebuild, LeftoverFilesAreForwardedFirstAndInOrder) {
  put(draining_path(), "{\"n\":1}");             // an earlier pass stopped here
  put(merging_path(), "{\"n\":2}\n");            // ... and before finishing this merge
  put(pending_events_path(), "{\"n\":3}\n");
  // The merging file is folded in first, giving 1, 2 in the drain file; the events file then takes
  // the merging name and is folded in behind them, giving 1, 2, 3. The first file has no line end,
  // so the fold must add one or 1 and 2 would share a line.
  drain_pending_events(host_);
  std::vector<std::string> payloads;
  for (const auto& [_, p] : events()) payloads.push_back(p);
  EXPECT_EQ(payloads, (std::vector<std::string>{"{\"n\":1}", "{\"n\":2}", "{\"n\":3}"}));
  for (const auto& p : {draining_path(), merging_path(), pending_events_path()}) EXPECT_FALSE(fsys::exists(p)) << p;
}

TEST_F(IdleRebuild, EventsWhoseEmissionFailedAreKeptForTheNextPass) {
  put(pending_events_path(), "{\"n\":1}\n{\"n\":2}\n");
  fail_emits_ = true;
  drain_pending_events(host_);
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(slurp(draining_path()), "{\"n\":1}\n{\"n\":2}\n");

  // A new events file now meets a drain file that still holds 1 and 2, so its line is added behind
  // them and goes out last in the same pass.
  put(pending_events_path(), "{\"n\":3}\n");
  fail_emits_ = false;
  drain_pending_events(host_);
  EXPECT_EQ(events().size(), 3u);
  EXPECT_EQ(events().back().second, "{\"n\":3}");
  EXPECT_FALSE(fsys::exists(draining_path()));
}

}  // namespace
}  // namespace storage::idle_rebuild
