// Threads that run one job each and that nobody waits for while the process runs, kept by an
// owner the process waits for when it ends: a one-shot process may finish while such a job is
// still on the network, and its statics must not go away under the thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <expected>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include <cstdint>

namespace runtime {

class ThreadSet {
 public:
  ThreadSet() = default;
  ~ThreadSet();  // stop(0)
  ThreadSet(const ThreadSet&) = delete;
  ThreadSet& operator=(const ThreadSet&) = delete;

  // Starts `job` on a new thread of its own and returns at once. The job is handed the set's
  // cancel flag, raised when the set stops: long waits should end early when it is set. The
  // error says why no thread runs: the set has stopped, or the system gave no thread.
  std::expected<void, std::string> start(std::function<void(const std::atomic<bool>& cancel)> job);

  // Waits (at most `limit`) until no job runs; true when none does.
  bool wait_idle(std::chrono::milliseconds limit);

  // Refuses new jobs, lets the running ones end by themselves for at most `grace`, then raises
  // the cancel flag and joins every thread.
  void stop(std::chrono::milliseconds grace);

  std::size_t running() const;

 private:
  struct Entry {
    std::thread thread;
    bool done = false;
  };
  void join_finished_locked(std::unique_lock<std::mutex>& lock);

  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::list<std::shared_ptr<Entry>> threads_;
  std::size_t running_ = 0;
  bool stopping_ = false;
  std::atomic<bool> cancel_{false};
};

// Work that runs on its own (a detached thread, a pool task) and that a one-shot process must
// not end under: each piece holds a guard with a name saying what it is for as long as it runs.
// The running app never waits for it; `quorvane invoke` waits before it exits.
class WorkGuard {
 public:
  explicit WorkGuard(std::string what);
  ~WorkGuard();
  WorkGuard(WorkGuard&& other) noexcept;
  WorkGuard(const WorkGuard&) = delete;
  WorkGuard& operator=(const WorkGuard&) = delete;
  WorkGuard& operator=(WorkGuard&&) = delete;

 private:
  std::uint64_t id_ = 0;  // 0: moved from
};
// What the guards alive say, oldest first.
std::vector<std::string> running_work();
// Waits (at most `limit`) until no guard is alive; true when none is.
bool wait_for_work(std::chrono::milliseconds limit);

// The process's own set: background work that nobody waits for while the process runs (a remote
// wake-up, a waveform pre-warm, a model download), stopped once on the way out. Never destroyed,
// so a job still running at exit finds it there.
ThreadSet& background_threads();

}  // namespace runtime
