#include "shell/main_executor.h"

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

  // The thread keeps its own reference, so it may outlive the executor object.
  static void loop(std::shared_ptr<Inner> self) {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(self->mu);
        self->cv.wait(lock, [&] { return self->stopping || !self->jobs.empty(); });
        if (self->jobs.empty()) return;
        job = std::move(self->jobs.front());
        self->jobs.pop_front();
      }
      try {
        job();
      } catch (const std::exception& e) {
        logging::error("quorvane::shell::main_executor", "main thread: job failed", {{"error", e.what()}});
      } catch (...) {
        logging::error("quorvane::shell::main_executor", "main thread: job failed", {{"error", "unknown exception"}});
      }
    }
  }
};

MainExecutor::MainExecutor() : inner_(std::make_shared<Inner>()), thread_(&Inner::loop, inner_) {}

MainExecutor::~MainExecutor() { shutdown(); }

bool MainExecutor::post(std::function<void()> job) {
  {
    std::lock_guard lock(inner_->mu);
    if (inner_->stopping) return false;
    inner_->jobs.push_back(std::move(job));
  }
  inner_->cv.notify_one();
  return true;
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
