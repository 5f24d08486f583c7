#include "runtime/pool.h"

#include <algorithm>
#include <exception>

#include <pthread.h>

#include "log/log.h"

namespace runtime {
namespace {

constexpr std::string_view target = "quorvane::runtime";

// The pool whose worker is running on this thread, if any.
thread_local const WorkerPool* current_pool = nullptr;

void name_this_thread(const std::string& pool, std::size_t index) {
  // Linux limits thread names to 15 bytes.
  auto name = fmt::format("{}-{}", pool.substr(0, 10), index).substr(0, 15);
  pthread_setname_np(pthread_self(), name.c_str());
}

void run_guarded(const std::string& pool, std::function<void()>& task) {
  try {
    task();
  } catch (const std::exception& e) {
    logging::error(target, "runtime: task failed", {{"pool", pool}, {"error", e.what()}});
  } catch (...) {
    logging::error(target, "runtime: task failed", {{"pool", pool}, {"error", "unknown exception"}});
  }
}

}  // namespace

WorkerPool::WorkerPool(std::size_t threads, std::string name, std::size_t max_threads)
    : name_(std::move(name)), max_threads_(std::max({threads, max_threads, std::size_t{1}})) {
  std::lock_guard lock(mu_);
  for (std::size_t i = 0; i < std::max<std::size_t>(threads, 1); ++i) start_thread_locked();
}

WorkerPool::~WorkerPool() { shutdown(); }

void WorkerPool::start_thread_locked() {
  try {
    std::size_t index = threads_.size();
    threads_.emplace_back([this, index] {
      name_this_thread(name_, index);
      work();
    });
    ++running_;
    ++idle_;  // counted idle from the start, so that work queued meanwhile is not double-counted
  } catch (const std::system_error& e) {
    // The pool goes on with the threads it has; with none, enqueue runs work inline.
    logging::error(target, "runtime: cannot start thread", {{"pool", name_}, {"error", e.what()}});
  }
}

void WorkerPool::spawn(std::function<void()> task) { enqueue(std::move(task)); }

void WorkerPool::enqueue(std::function<void()> task) {
  std::unique_lock lock(mu_);
  // While shutting down, the pool's own threads may still queue follow-up work: they drain it
  // before exiting. Outside threads are refused, because nothing may be left to run it.
  bool from_inside = current_pool == this;
  if ((stopping_ && !from_inside) || running_ == 0) {
    bool no_threads = !stopping_ && running_ == 0;
    lock.unlock();
    if (no_threads) {
      run_guarded(name_, task);
      return;
    }
    logging::error(target, "runtime: task refused after shutdown", {{"pool", name_}});
    return;  // a submit()'s future now reports a broken promise
  }
  queue_.push_back(std::move(task));
  // More waiting tasks than threads free to take them: grow, so that tasks which wait on each
  // other (or a long child process) cannot starve the rest.
  if (queue_.size() > idle_ && threads_.size() < max_threads_ && !stopping_) start_thread_locked();
  ready_.notify_one();
}

void WorkerPool::work() {
  current_pool = this;
  std::unique_lock lock(mu_);
  while (true) {
    ready_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) break;  // stopping and drained
    --idle_;
    auto task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    run_guarded(name_, task);
    task = nullptr;  // release captures outside the lock
    lock.lock();
    ++idle_;
  }
  --idle_;
  --running_;
}

void WorkerPool::shutdown() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    ready_.notify_all();
    threads.swap(threads_);  // no thread is added once stopping_ is set
  }
  for (auto& t : threads) {
    if (!t.joinable()) continue;
    if (t.get_id() == std::this_thread::get_id())
      t.detach();  // shutdown from inside one of our own tasks: that thread exits by itself
    else
      t.join();
  }
}

std::size_t WorkerPool::thread_count() const {
  std::lock_guard lock(mu_);
  return threads_.size();
}

namespace {
std::size_t cores() { return std::max(2u, std::thread::hardware_concurrency()); }
}  // namespace

// The process-wide pools live until the process ends: exit does not wait for long-lived tasks,
// so they are deliberately never destroyed.
WorkerPool& async_pool() {
  static WorkerPool* pool = new WorkerPool(cores(), "async", 64);
  return *pool;
}

WorkerPool& blocking_pool() {
  static WorkerPool* pool = new WorkerPool(2, "blocking", 128);
  return *pool;
}

}  // namespace runtime
