/*
 * Runs real threads through the shared registry, checking that joining covers nested starts, that
 * a stop request reaches the work, and that starting threads clears finished ones. Each test ends
 * by joining everything, because the work refers to the test's local variables.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "runtime/owned_threads.h"

namespace {

TEST(OwnedThreads, JoinWaitsForWorkAndCanAskItToStop) {
  std::atomic<int> finished{0};
  runtime::spawn_owned("slow", [&](std::stop_token) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ++finished;
  });
  // A thread that starts another one while the owner is joining: both are waited for.
  runtime::spawn_owned("parent", [&](std::stop_token) {
    runtime::spawn_owned("child", [&](std::stop_token) { ++finished; });
    ++finished;
  });
  // The child is registered before its parent's work ends, so a joiner that took only the parent
  // finds the child in its next round.
  runtime::join_owned(false);
  EXPECT_EQ(finished.load(), 3);
  EXPECT_EQ(runtime::owned_thread_count(), 0u);

  std::atomic<bool> saw_stop{false};
  runtime::spawn_owned("until-stopped", [&](std::stop_token stop) {
    while (!stop.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    saw_stop = true;
  });
  runtime::join_owned(true);
  EXPECT_TRUE(saw_stop.load());
}

TEST(OwnedThreads, FinishedThreadsArePrunedAsNewOnesStart) {
  std::atomic<int> ran{0};
  for (int i = 0; i < 20; ++i) {
    runtime::spawn_owned("quick", [&](std::stop_token) { ++ran; });
    while (ran.load() <= i) std::this_thread::yield();
  }
  // The counter rises before a thread's finished flag is set; this pause gives the flags time to
  // follow.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  runtime::spawn_owned("last", [](std::stop_token) {});
  EXPECT_LT(runtime::owned_thread_count(), 5u);
  runtime::join_owned(false);
}

}  // namespace
