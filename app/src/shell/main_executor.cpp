#include "shell/main_executor.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>

#include "log/log.h"

namespace shell {

struct MainExecutor::Inner {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> jobs;
  bool stopping = false;
  // A job runs, on the executor's thread or on a caller's in its stead.
  bool busy = false;
  // The thread running a job in the executor's stead, while it does.
  std::atomic<std::thread::id> deputy{};

  // The thread keeps its own reference, so it may outlive the executor object.
  static void loop(std::shared_ptr<Inner> self) {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(self->mu);
        self->cv.wait(lock, [&] { return (self->stopping && self->jobs.empty()) || (!self->busy && !self->jobs.empty()); });
        if (self->jobs.empty()) return;
        job = std::move(self->jobs.front());
        self->jobs.pop_front();
        self->busy = true;
      }
      run_guarded(job);
      job = nullptr;  // what the job holds goes before the next one starts
      std::lock_guard lock(self->mu);
      self->busy = false;
    }
  }
};

void MainExecutor::log_failure(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    logging::error("quorvane::shell::main_executor", "main thread: job failed", {{"error", ex.what()}});
  } catch (...) {
    logging::error("quorvane::shell::main_executor", "main thread: job failed", {{"error", "unknown exception"}});
  }
}

MainExecutor::MainExecutor() : inner_(std::make_shared<Inner>()), thread_(&Inner::loop, inner_) {}

MainExecutor::~MainExecutor() { shutdown(); }

bool MainExecutor::post(std::function<void()> job) {
  bool wake = false;
  {
    std::lock_guard lock(inner_->mu);
    if (inner_->stopping) return false;
    inner_->jobs.push_back(std::move(job));
    // A job running now wakes the thread when it ends; waking it before would only let it look.
    wake = !inner_->busy;
  }
  if (wake) inner_->cv.notify_one();
  return true;
}

bool MainExecutor::enter_here() {
  std::lock_guard lock(inner_->mu);
  if (inner_->stopping || inner_->busy || !inner_->jobs.empty()) return false;
  inner_->busy = true;
  inner_->deputy.store(std::this_thread::get_id());
  return true;
}

void MainExecutor::leave_here() {
  bool more = false;
  {
    std::lock_guard lock(inner_->mu);
    inner_->busy = false;
    inner_->deputy.store(std::thread::id());
    more = !inner_->jobs.empty() || inner_->stopping;
  }
  if (more) inner_->cv.notify_one();
}

bool MainExecutor::on_main_thread() const {
  const auto me = std::this_thread::get_id();
  return me == thread_.get_id() || me == inner_->deputy.load();
}

void MainExecutor::shutdown() {
  {
    std::lock_guard lock(inner_->mu);
    inner_->stopping = true;
  }
  inner_->cv.notify_one();
  if (!thread_.joinable()) return;
  if (on_main_thread())
    thread_.detach();
  else
    thread_.join();
}

}  // namespace shell
