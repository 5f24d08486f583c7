#include "runtime/fifo_mutex.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

// Waiters are let in strictly in the order they queued, whatever the scheduler prefers.
TEST(FifoMutex, AdmitsInOrderOfAsking) {
  runtime::FifoGuarded<std::vector<int>> order;
  auto first = order.lock();
  std::vector<std::jthread> waiters;
  for (int i = 0; i < 8; ++i) {
    const auto before = order.queued();
    waiters.emplace_back([&order, i] { order.lock()->push_back(i); });
    // The next waiter starts only once this one holds its ticket.
    while (order.queued() == before) std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(order.queued(), 9u);
  { auto moved = std::move(first); }  // released when the moved-to guard ends
  waiters.clear();
  EXPECT_EQ(*order.lock(), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(order.queued(), 0u);
}

TEST(FifoGuarded, TryLockNeverWaitsAndNeverJumpsTheQueue) {
  runtime::FifoGuarded<int> value{1};
  {
    auto held = value.lock();
    EXPECT_FALSE(value.try_lock().has_value());
  }
  auto first = value.try_lock();
  ASSERT_TRUE(first.has_value());
  **first = 2;
  EXPECT_FALSE(value.try_lock().has_value());
  first.reset();
  EXPECT_EQ(**value.try_lock(), 2);
}
