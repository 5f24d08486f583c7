#include "runtime/thread_set.h"

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

TEST(ThreadSet, JobsRunOnTheirOwnThreadsAndStopWaitsThenCancels) {
  runtime::ThreadSet set;
  std::atomic<int> ran{0};
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(set.start([&](const std::atomic<bool>&) { ++ran; }));
  ASSERT_TRUE(set.wait_idle(10s));
  EXPECT_EQ(ran, 3);
  EXPECT_EQ(set.running(), 0u);

  // A job that would run for a long time ends when the flag rises after the grace.
  std::atomic<bool> saw_cancel{false};
  std::atomic<bool> started{false};
  ASSERT_TRUE(set.start([&](const std::atomic<bool>& cancel) {
    started = true;
    for (int i = 0; i < 3000 && !cancel; ++i) std::this_thread::sleep_for(10ms);
    saw_cancel = cancel.load();
  }));
  // And one that finishes inside the grace is not cancelled.
  std::atomic<bool> quick_cancelled{true};
  ASSERT_TRUE(set.start([&](const std::atomic<bool>& cancel) {
    std::this_thread::sleep_for(20ms);
    quick_cancelled = cancel.load();
  }));
  while (!started) std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(set.wait_idle(50ms));
  set.stop(300ms);
  EXPECT_TRUE(saw_cancel);
  EXPECT_FALSE(quick_cancelled);
  EXPECT_EQ(set.running(), 0u);
  // Stopped: nothing new starts.
  auto refused = set.start([&](const std::atomic<bool>&) { ++ran; });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "stopped: no new job is started");
  EXPECT_EQ(ran, 3);
}

TEST(ThreadSet, AThrowingJobIsCountedAsEnded) {
  runtime::ThreadSet set;
  ASSERT_TRUE(set.start([](const std::atomic<bool>&) { throw std::runtime_error("boom"); }));
  EXPECT_TRUE(set.wait_idle(10s));
}

// Guards say what runs until the last one ends, moved into the thread that does the work.
TEST(WorkGuard, NamesTheWorkAliveAndIsWaitedFor) {
  EXPECT_TRUE(runtime::wait_for_work(0ms));
  std::atomic<bool> go{false};
  std::thread worker([&go, g = runtime::WorkGuard("the summary run of meeting m1")] {
    while (!go) std::this_thread::sleep_for(1ms);
  });
  {
    runtime::WorkGuard second("filing");
    runtime::WorkGuard moved = std::move(second);  // one entry, ended once
    EXPECT_EQ(runtime::running_work(), (std::vector<std::string>{"the summary run of meeting m1", "filing"}));
  }
  EXPECT_EQ(runtime::running_work(), (std::vector<std::string>{"the summary run of meeting m1"}));
  EXPECT_FALSE(runtime::wait_for_work(20ms));
  go = true;
  EXPECT_TRUE(runtime::wait_for_work(30s));
  worker.join();
  EXPECT_TRUE(runtime::running_work().empty());
}

}  // namespace
