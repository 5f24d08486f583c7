#include "runtime/pool.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <latch>
#include <stdexcept>

#include <gtest/gtest.h>

#include "log/log.h"

namespace {

using namespace std::chrono_literals;

// A gate that tasks wait on; it opens once, with a bounded wait so a fault fails instead of hanging.
class Gate {
 public:
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool wait() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 30s, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

TEST(WorkerPool, SubmitGivesResultsAndExceptionsThroughTheFuture) {
  runtime::WorkerPool pool(2, "test");
  std::vector<std::future<int>> results;
  for (int i = 0; i < 50; ++i) results.push_back(pool.submit([i] { return i * i; }));
  for (int i = 0; i < 50; ++i) EXPECT_EQ(results[i].get(), i * i);

  auto failing = pool.submit([]() -> int { throw std::runtime_error("boom"); });
  EXPECT_THROW(failing.get(), std::runtime_error);
  auto nothing = pool.submit([] {});
  nothing.get();
}

TEST(WorkerPool, ShutdownRunsQueuedTasksAndTheirFollowUpsFirst) {
  std::atomic<int> ran{0};
  Gate gate;
  {
    runtime::WorkerPool pool(1, "drain");
    pool.spawn([&] { gate.wait(); ++ran; });
    for (int i = 0; i < 10; ++i) pool.spawn([&] { ++ran; });
    pool.spawn([&] { pool.spawn([&] { ++ran; }); });  // a follow-up queued while draining
    std::jthread opener([&] {
      std::this_thread::sleep_for(10ms);
      gate.open();
    });
    pool.shutdown();
    EXPECT_EQ(ran, 12);
  }
}

TEST(WorkerPool, WorkAfterShutdownIsRefusedAndLogged) {
  logging::CaptureSink capture;
  runtime::WorkerPool pool(1, "closed");
  pool.shutdown();
  std::atomic<bool> ran{false};
  pool.spawn([&] { ran = true; });
  auto future = pool.submit([] { return 1; });
  EXPECT_THROW(future.get(), std::future_error);
  EXPECT_FALSE(ran);
  EXPECT_TRUE(capture.contains("runtime: task refused after shutdown"));
  pool.shutdown();  // twice is harmless
}

TEST(WorkerPool, ThrowingDetachedTaskIsLoggedAndThePoolGoesOn) {
  logging::CaptureSink capture;
  runtime::WorkerPool pool(1, "throwing");
  pool.spawn([] { throw std::runtime_error("disk on fire"); });
  EXPECT_EQ(pool.submit([] { return 7; }).get(), 7);
  auto events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "runtime: task failed");
  ASSERT_EQ(events[0].fields.size(), 2u);
  EXPECT_EQ(events[0].fields[1].value, "disk on fire");
}

TEST(WorkerPool, GrowsWhenEveryThreadIsBusyUpToItsLimit) {
  // Four tasks that only finish together: with one thread and no growth this would never end.
  runtime::WorkerPool pool(1, "grow", 4);
  std::latch all_running(4);
  Gate gate;
  std::vector<std::future<bool>> done;
  for (int i = 0; i < 4; ++i)
    done.push_back(pool.submit([&] {
      all_running.count_down();
      return gate.wait();
    }));
  all_running.wait();
  EXPECT_EQ(pool.thread_count(), 4u);
  pool.spawn([] {});  // at the limit: queued, no fifth thread
  EXPECT_EQ(pool.thread_count(), 4u);
  gate.open();
  for (auto& f : done) EXPECT_TRUE(f.get());
}

TEST(ProcessPools, AsyncAndBlockingPoolsAreDistinctAndRunWork) {
  EXPECT_NE(&runtime::async_pool(), &runtime::blocking_pool());
  EXPECT_EQ(runtime::async_pool().submit([] { return 1; }).get(), 1);
  EXPECT_EQ(runtime::blocking_pool().submit([] { return 2; }).get(), 2);
  // A command task on the async pool handing blocking work to the blocking pool.
  auto nested = runtime::async_pool().submit([] { return runtime::blocking_pool().submit([] { return 3; }).get(); });
  EXPECT_EQ(nested.get(), 3);
}

}  // namespace
