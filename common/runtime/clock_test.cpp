/*
 * Checks the real clock with short real sleeps and the fake one by moving its time by hand. The
 * fake clock tests follow one handshake: start a thread, wait in real time until it is counted as
 * a sleeper, advance, then look at the effects. The atomics carry results out of the threads, and
 * a join comes before checks that need a thread to have finished.
 */
#include "runtime/clock.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

// Generous real-time bound for "this eventually happens" on a loaded machine.
constexpr auto patience = 30s;

TEST(RealClock, SleepsAtLeastTheDurationAndAStopCutsALongSleepShort) {
  auto& clock = runtime::real_clock();
  auto start = clock.now();
  EXPECT_TRUE(clock.sleep_for(20ms));
  EXPECT_GE(clock.now() - start, 20ms);

  // Starts at -1 so that a sleep cut short (0) differs from one that never reported.
  std::atomic<int> result{-1};
  std::jthread sleeper([&](std::stop_token stop) { result = clock.sleep_for(1h, stop) ? 1 : 0; });
  std::this_thread::sleep_for(20ms);
  sleeper.request_stop();
  sleeper.join();  // returns only if the stop woke the hour-long sleep
  EXPECT_EQ(result, 0);

  std::stop_source stopped;
  stopped.request_stop();
  EXPECT_FALSE(clock.sleep_for(1h, stopped.get_token()));
  // With nothing to wait for, the result depends on the token alone: true without a stop, false
  // with one.
  EXPECT_TRUE(clock.sleep_for(0ns));
  EXPECT_FALSE(clock.sleep_for(0ns, stopped.get_token()));
}

TEST(FakeClock, TimeMovesOnlyByAdvanceAndSystemTimeCanBeSet) {
  runtime::FakeClock clock;
  auto t0 = clock.now();
  auto s0 = clock.system_now();
  EXPECT_EQ(s0, runtime::FakeClock::default_system_start());
  std::this_thread::sleep_for(5ms);
  EXPECT_EQ(clock.now(), t0);
  clock.advance(3600s);
  EXPECT_EQ(clock.now() - t0, 3600s);
  EXPECT_EQ(clock.system_now() - s0, 3600s);
  auto later = std::chrono::sys_days{std::chrono::year{2030} / 6 / 1};
  clock.set_system(later);
  EXPECT_EQ(clock.system_now(), later);
  EXPECT_EQ(clock.now() - t0, 3600s);  // steady time is not affected
}

TEST(FakeClock, SleeperWakesOnlyOnceItsDeadlineHasPassed) {
  runtime::FakeClock clock;
  std::atomic<bool> woke{false};
  std::jthread sleeper([&] {
    EXPECT_TRUE(clock.sleep_for(30s));
    woke = true;
  });
  // The deadline is taken from the clock's time when the sleep begins. Advancing before the thread
  // sleeps would put its deadline at 59 s instead of 30 s, and the test would hang in the join.
  ASSERT_TRUE(clock.wait_for_sleepers(1, patience));
  clock.advance(29s);
  EXPECT_EQ(clock.sleepers(), 1u);
  EXPECT_FALSE(woke);
  clock.advance(1s);
  sleeper.join();
  EXPECT_TRUE(woke);
  EXPECT_EQ(clock.sleepers(), 0u);
}

TEST(FakeClock, AdvanceWakesOnlyTheSleepersThatAreDue) {
  runtime::FakeClock clock;
  std::atomic<int> done{0};
  std::jthread short_sleep([&] { clock.sleep_for(5s); ++done; });
  std::jthread long_sleep([&] { clock.sleep_for(3600s); ++done; });
  ASSERT_TRUE(clock.wait_for_sleepers(2, patience));
  clock.advance(10s);
  EXPECT_EQ(clock.sleepers(), 1u);  // the due one stops counting at once
  short_sleep.join();
  EXPECT_EQ(done, 1);
  // 10 s and 3590 s add up to exactly 3600 s, the long sleeper's deadline, which is enough to wake
  // it.
  clock.advance(3590s);
  long_sleep.join();
  EXPECT_EQ(done, 2);
}

// The pattern later daemons use: a loop that works, then sleeps with its stop token.
TEST(FakeClock, LoopingDaemonRunsOnceperAdvanceAndStopsPromptly) {
  runtime::FakeClock clock;
  std::atomic<int> rounds{0};
  std::atomic<bool> ended_by_stop{false};
  std::jthread daemon([&](std::stop_token stop) {
    while (true) {
      ++rounds;
      if (!clock.sleep_for(5s, stop)) break;
    }
    ended_by_stop = true;
  });
  // The round is counted before the sleep, so once a sleeper is seen the count is settled. Since
  // advance() drops the due sleeper at once, the next wait can't be satisfied by the sleep that
  // has just ended.
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(clock.wait_for_sleepers(1, patience));
    EXPECT_EQ(rounds, i);
    clock.advance(5s);
  }
  ASSERT_TRUE(clock.wait_for_sleepers(1, patience));
  // One round ran before the first advance and one after each of the three, which makes four.
  EXPECT_EQ(rounds, 4);
  daemon.request_stop();
  daemon.join();
  EXPECT_TRUE(ended_by_stop);
  EXPECT_EQ(rounds, 4);
  EXPECT_EQ(clock.sleepers(), 0u);
}

TEST(FakeClock, WaitForSleepersTimesOutWhenNobodySleeps) {
  runtime::FakeClock clock;
  EXPECT_FALSE(clock.wait_for_sleepers(1, 20ms));
  EXPECT_TRUE(clock.wait_for_sleepers(0, 20ms));
  EXPECT_TRUE(clock.sleep_for(0s));  // a zero sleep neither blocks nor counts
  std::stop_source stopped;
  stopped.request_stop();
  // The stop is noticed before the thread is listed, so nothing is left behind in the count.
  EXPECT_FALSE(clock.sleep_for(1s, stopped.get_token()));
  EXPECT_EQ(clock.sleepers(), 0u);
}

}  // namespace
