// Threads, not coroutines: pools that run tasks, and the two process-wide pools.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace runtime {

class WorkerPool {
 public:
  // Starts `threads` threads named after `name`; when every thread is busy and work is waiting,
  // the pool grows up to `max_threads` (never below `threads`).
  explicit WorkerPool(std::size_t threads, std::string name, std::size_t max_threads = 0);
  ~WorkerPool();  // shutdown()
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // A detached task. A task that throws is logged and the pool goes on. After shutdown the
  // task is refused: it is logged and dropped.
  void spawn(std::function<void()> task);

  // A task whose result (or exception) arrives through the future. After shutdown the future
  // holds std::future_error (broken promise).
  template <class F>
  auto submit(F f) -> std::future<std::invoke_result_t<F>> {
    auto task = std::make_shared<std::packaged_task<std::invoke_result_t<F>()>>(std::move(f));
    auto future = task->get_future();
    enqueue([task] { (*task)(); });
    return future;
  }

  // Refuses new outside work, lets the queued tasks (and tasks they spawn) run, joins the threads.
  void shutdown();

  std::size_t thread_count() const;
  const std::string& name() const { return name_; }

 private:
  void enqueue(std::function<void()> task);
  void start_thread_locked();
  void work();

  std::string name_;
  std::size_t max_threads_;
  mutable std::mutex mu_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  std::size_t running_ = 0;  // threads not yet exited
  bool stopping_ = false;
};

// Tasks of asynchronous commands, long-lived tasks.
WorkerPool& async_pool();
// File system, SQLite, child processes.
WorkerPool& blocking_pool();

// Daemons are std::jthread with std::stop_token; use Clock::sleep_for(d, token) for waits.

}  // namespace runtime
