// Injectable time: the real clock for the program, a fake one that tests move by hand.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <stop_token>
#include <vector>

namespace runtime {

// Steady time for waits, system time for stamps.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::steady_clock::time_point now() const = 0;
  virtual std::chrono::system_clock::time_point system_now() const = 0;
  // Sleeps until `d` has passed or `stop` is requested; returns false when stopped.
  virtual bool sleep_for(std::chrono::nanoseconds d, std::stop_token stop = {}) = 0;
};

// The process's real clock.
Clock& real_clock();

// Time moves only by advance(); a sleeper wakes once its deadline is reached, or when stopped.
class FakeClock : public Clock {
 public:
  // Steady time starts at the epoch of steady_clock; system time at `system_start`
  // (2025-01-01T00:00:00Z unless given).
  explicit FakeClock(std::chrono::system_clock::time_point system_start = default_system_start());
  FakeClock(const FakeClock&) = delete;
  FakeClock& operator=(const FakeClock&) = delete;

  std::chrono::steady_clock::time_point now() const override;
  std::chrono::system_clock::time_point system_now() const override;
  bool sleep_for(std::chrono::nanoseconds d, std::stop_token stop = {}) override;

  // Moves both times forward and wakes the sleepers whose deadline has passed. They stop
  // counting as sleepers at once, so a following wait_for_sleepers() waits for them to sleep again.
  void advance(std::chrono::nanoseconds d);
  void set_system(std::chrono::system_clock::time_point t);

  // Threads currently waiting in sleep_for().
  std::size_t sleepers() const;
  // Waits (in real time, at most `real_timeout`) until at least `n` threads sleep.
  bool wait_for_sleepers(std::size_t n, std::chrono::milliseconds real_timeout);

  static std::chrono::system_clock::time_point default_system_start();

 private:
  struct Sleeper;
  mutable std::mutex mu_;
  std::condition_variable_any wake_;       // sleepers wait here
  std::condition_variable sleepers_changed_;
  std::chrono::steady_clock::time_point now_{};
  std::chrono::system_clock::time_point system_;
  std::vector<Sleeper*> sleeping_;
};

}  // namespace runtime
