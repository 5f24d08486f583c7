// A turn: the jobs a thread took from its queue at one time, every one of them handed in before
// the turn began. A job that runs in a turn may rely on what was looked at after the turn began as
// no older than the job itself: a change made before the job was handed in had been made by then.
// A read whose answer must follow changes made before it was asked (a kept copy of a file checked
// against a change watch) may then skip a look already made in this turn.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <vector>

namespace runtime::turn {

using Clock = std::chrono::steady_clock;

namespace detail {
inline thread_local std::optional<Clock::time_point> began_at;
inline thread_local std::vector<std::function<void()>> at_end;
}  // namespace detail

// When the turn this thread is in began; none outside a turn.
inline std::optional<Clock::time_point> began() { return detail::began_at; }

// Runs `then` when this thread's turn ends, at once outside a turn: what a job hands on to another
// thread (a reply to send) may wait for the turn's other jobs and go in one hand-off with theirs.
inline void at_end(std::function<void()> then) {
  if (!detail::began_at) return then();
  detail::at_end.push_back(std::move(then));
}

// While alive, this thread is in a turn that began at `at`, read once every job of the turn had
// been taken. Its end runs what at_end was given meanwhile, in order.
class Scope {
 public:
  explicit Scope(Clock::time_point at) : outer_(detail::began_at) {
    detail::began_at = at;
    outer_at_end_.swap(detail::at_end);
  }
  ~Scope() {
    std::vector<std::function<void()>> now;
    now.swap(detail::at_end);
    detail::at_end.swap(outer_at_end_);
    detail::began_at = outer_;
    for (auto& f : now) f();
  }
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

 private:
  std::optional<Clock::time_point> outer_;
  std::vector<std::function<void()>> outer_at_end_;
};

}  // namespace runtime::turn
