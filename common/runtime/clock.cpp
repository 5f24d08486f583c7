/*
 * Two clocks behind one interface: one reads and waits on the standard clocks, the other keeps its
 * own times under a mutex. A fake sleep puts a pointer to its record into a shared list and blocks
 * until advance() marks that record woken and takes it off, or until a stop makes the sleeper
 * remove it itself. Each change to the list also signals whoever waits for a number of sleepers.
 */
#include "runtime/clock.h"

#include <algorithm>

namespace runtime {
namespace {

class RealClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point now() const override { return std::chrono::steady_clock::now(); }
  std::chrono::system_clock::time_point system_now() const override { return std::chrono::system_clock::now(); }

  bool sleep_for(std::chrono::nanoseconds d, std::stop_token stop) override {
    if (d <= std::chrono::nanoseconds::zero()) return !stop.stop_requested();
    // A private mutex and condition variable per wait: the stop callback that the
    // stop_token overload registers notifies exactly this waiter.
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    auto deadline = std::chrono::steady_clock::now() + d;
    // The predicate is constantly false, so a spurious wake-up goes back to waiting and only the
    // deadline or a stop ends the wait.
    cv.wait_until(lock, stop, deadline, [] { return false; });
    return !stop.stop_requested();
  }
};

}  // namespace

Clock& real_clock() {
  // Never destroyed: threads still waiting on it when the process exits (a daemon's ready wait)
  // must not find it torn down by the static destructors.
  static RealClock* clock = new RealClock();
  return *clock;
}

struct FakeClock::Sleeper {
  std::chrono::steady_clock::time_point deadline;
  bool woken = false;
};

std::chrono::system_clock::time_point FakeClock::default_system_start() {
  return std::chrono::sys_days{std::chrono::year{2025} / 1 / 1};
}

FakeClock::FakeClock(std::chrono::system_clock::time_point system_start) : system_(system_start) {}

std::chrono::steady_clock::time_point FakeClock::now() const {
  std::lock_guard lock(mu_);
  return now_;
}

std::chrono::system_clock::time_point FakeClock::system_now() const {
  std::lock_guard lock(mu_);
  return system_;
}

bool FakeClock::sleep_for(std::chrono::nanoseconds d, std::stop_token stop) {
  if (d <= std::chrono::nanoseconds::zero()) return !stop.stop_requested();
  std::unique_lock lock(mu_);
  if (stop.stop_requested()) return false;
  // The record lives on this stack frame, so its pointer must leave the list before the function
  // returns: advance() removes it when due, the branch below when stopped.
  Sleeper self{now_ + d};
  sleeping_.push_back(&self);
  sleepers_changed_.notify_all();
  wake_.wait(lock, stop, [&] { return self.woken; });
  if (!self.woken) {  // stopped before the deadline
    std::erase(sleeping_, &self);
    sleepers_changed_.notify_all();
    return false;
  }
  return true;
}

void FakeClock::advance(std::chrono::nanoseconds d) {
  std::lock_guard lock(mu_);
  now_ += d;
  system_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
  // Sleepers not yet due move to the front and the rest are returned. A deadline equal to the new
  // time is due: one at 30 s stays after advancing 29 s and goes after 1 s more.
  auto due = std::ranges::partition(sleeping_, [&](Sleeper* s) { return s->deadline > now_; });
  for (Sleeper* s : due) s->woken = true;
  sleeping_.erase(due.begin(), due.end());
  // All sleepers share this condition variable, so each one wakes and checks its own flag.
  wake_.notify_all();
  sleepers_changed_.notify_all();
}

void FakeClock::set_system(std::chrono::system_clock::time_point t) {
  std::lock_guard lock(mu_);
  system_ = t;
}

std::size_t FakeClock::sleepers() const {
  std::lock_guard lock(mu_);
  return sleeping_.size();
}

bool FakeClock::wait_for_sleepers(std::size_t n, std::chrono::milliseconds real_timeout) {
  std::unique_lock lock(mu_);
  return sleepers_changed_.wait_for(lock, real_timeout, [&] { return sleeping_.size() >= n; });
}

}  // namespace runtime
