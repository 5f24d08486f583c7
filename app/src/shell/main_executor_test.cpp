// The main thread's executor under contention: many threads handing in jobs, callers running jobs
// in its stead, hand-offs that race its going to sleep, and shut-down, each on all of the
// process's cores and on a single core (where it never looks for work before it sleeps).
#include "shell/main_executor.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "runtime/turn.h"

using namespace shell;
using namespace std::chrono_literals;

namespace {

// While alive, this thread (and the threads it starts, the executor's among them) runs on the one
// core it is on now; `all` leaves the affinity as it was.
class CoresForExecutorTest {
 public:
  explicit CoresForExecutorTest(bool all) {
    ::sched_getaffinity(0, sizeof before_, &before_);
    if (all) return;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(::sched_getcpu(), &one);
    ::sched_setaffinity(0, sizeof one, &one);
  }
  ~CoresForExecutorTest() { ::sched_setaffinity(0, sizeof before_, &before_); }

 private:
  cpu_set_t before_{};
};

const char* cores_name(bool all) { return all ? "all cores" : "one core"; }

}  // namespace

TEST(MainExecutor, JobsFromManyThreadsRunOneAtATimeInTheOrderEachHandedThemIn) {
  for (const bool all : {true, false}) {
    SCOPED_TRACE(cores_name(all));
    const CoresForExecutorTest cores(all);
    MainExecutor main;
    constexpr int kSenders = 4, kJobs = 5000;
    std::atomic<bool> running{false};
    std::atomic<int> overlaps{0}, out_of_order{0}, done{0}, deputy_runs{0};
    std::vector<int> last(kSenders, -1);  // touched by jobs only, which never overlap
    std::promise<void> all_done;
    auto run_one = [&] {
      if (running.exchange(true)) ++overlaps;
      running.store(false);
    };
    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; ++s)
      senders.emplace_back([&, s] {
        for (int i = 0; i < kJobs; ++i)
          ASSERT_TRUE(main.post([&, s, i] {
            run_one();
            if (last[static_cast<std::size_t>(s)] != i - 1) ++out_of_order;
            last[static_cast<std::size_t>(s)] = i;
            if (done.fetch_add(1) + 1 == kSenders * kJobs) all_done.set_value();
          }));
      });
    // A caller that runs jobs in the main thread's stead whenever it finds it idle.
    std::atomic<bool> stop_deputy{false};
    std::thread deputy([&] {
      while (!stop_deputy.load()) {
        if (main.run_here([&] {
              EXPECT_TRUE(main.on_main_thread());
              run_one();
            }))
          ++deputy_runs;
        std::this_thread::yield();
      }
    });
    for (auto& t : senders) t.join();
    EXPECT_EQ(all_done.get_future().wait_for(60s), std::future_status::ready) << done.load() << " jobs ran";
    stop_deputy = true;
    deputy.join();
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(out_of_order.load(), 0);
    EXPECT_EQ(done.load(), kSenders * kJobs);
  }
}

// Each round hands in one job while the executor goes idle after the last one, a little later
// each round (from at once to past the time it looks for work before it sleeps), so some rounds
// hand in just as it goes to sleep: a wake-up lost there leaves the round waiting for ever (here:
// the wait's limit). The same with wake-ups held by the handing thread and given after.
TEST(MainExecutor, AHandOffRacingTheSleepIsNeverLost) {
  for (const bool all : {true, false}) {
    for (const bool held : {false, true}) {
      SCOPED_TRACE(cores_name(all));
      SCOPED_TRACE(held ? "wake-ups held" : "wake-ups at once");
      const CoresForExecutorTest cores(all);
      MainExecutor main;
      int told = 0;
      if (held) MainExecutor::hold_wakes_here([&] { ++told; });
      constexpr int kRounds = 4000;
      int answered = 0;
      for (int i = 0; i < kRounds; ++i) {
        for (auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(i % 97); std::chrono::steady_clock::now() < until;) {
        }
        auto ran = std::make_shared<std::promise<void>>();  // a job run late finds it still there
        ASSERT_TRUE(main.post([ran] { ran->set_value(); }));
        if (held) {
          ASSERT_EQ(told, i + 1) << "the first wake-up owed is told once";
          ASSERT_TRUE(main.post([] {}));
          ASSERT_EQ(told, i + 1) << "a second post owes no second wake-up";
          MainExecutor::give_owed_wakes();
        }
        if (ran->get_future().wait_for(10s) != std::future_status::ready) break;
        ++answered;
      }
      if (held) MainExecutor::hold_wakes_here(nullptr);
      EXPECT_EQ(answered, kRounds);
    }
  }
}

TEST(MainExecutor, ShutdownRunsWhatIsQueuedAndRefusesTheRest) {
  for (const bool all : {true, false}) {
    SCOPED_TRACE(cores_name(all));
    const CoresForExecutorTest cores(all);
    auto main = std::make_unique<MainExecutor>();
    std::promise<void> gate;
    std::shared_future<void> opened = gate.get_future().share();
    std::promise<void> entered;
    ASSERT_TRUE(main->post([&] {
      entered.set_value();
      opened.wait();
    }));
    entered.get_future().wait();
    std::atomic<int> ran{0};
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(main->post([&] { ++ran; }));
    std::thread stopper([&] { main->shutdown(); });
    // The stop is under way once posts are refused; what was queued before still runs.
    while (main->post([] {})) std::this_thread::yield();
    gate.set_value();
    stopper.join();
    EXPECT_EQ(ran.load(), 1000);
    EXPECT_FALSE(main->post([&] { ++ran; }));
    main.reset();
    EXPECT_EQ(ran.load(), 1000);
  }
}

// Jobs queued while one runs are taken together as the next turn: each was handed in before the
// turn began, and what the turn's jobs leave for its end runs after the last of them.
TEST(MainExecutor, ATurnTakesWhatWasQueuedAndEndsAfterItsLastJob) {
  MainExecutor main;
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  std::promise<void> entered;
  ASSERT_TRUE(main.post([&] {
    entered.set_value();
    opened.wait();
  }));
  entered.get_future().wait();
  constexpr int kJobs = 3;
  std::atomic<int> ran{0};
  std::atomic<int> handed_in_after_turn_began{0};
  int ran_at_end = -1;
  std::promise<void> ended;
  for (int i = 0; i < kJobs; ++i) {
    const auto handed_in = runtime::turn::Clock::now();
    ASSERT_TRUE(main.post([&, i, handed_in] {
      const auto began = runtime::turn::began();
      if (!began || *began < handed_in) ++handed_in_after_turn_began;
      if (i == 0)
        runtime::turn::at_end([&] {
          ran_at_end = ran.load();
          ended.set_value();
        });
      ++ran;
    }));
  }
  EXPECT_FALSE(runtime::turn::began()) << "no turn outside the executor";
  gate.set_value();
  ASSERT_EQ(ended.get_future().wait_for(30s), std::future_status::ready);
  EXPECT_EQ(ran_at_end, kJobs);
  EXPECT_EQ(handed_in_after_turn_began.load(), 0);
}
