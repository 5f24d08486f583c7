// The shell's main thread: invocations are handled here one after another, in the order they
// arrive, so a synchronous command runs alone and its reply goes out before the next call is
// looked at.
#pragma once

#include <functional>
#include <memory>
#include <thread>

namespace shell {

class MainExecutor {
 public:
  MainExecutor();
  // Runs what is queued, then joins; from the main thread itself it lets the thread finish alone.
  ~MainExecutor();
  MainExecutor(const MainExecutor&) = delete;
  MainExecutor& operator=(const MainExecutor&) = delete;

  // Queues `job`; false (and the job is dropped) once shut down.
  bool post(std::function<void()> job);
  bool on_main_thread() const { return std::this_thread::get_id() == thread_.get_id(); }
  void shutdown();

 private:
  struct Inner;
  std::shared_ptr<Inner> inner_;
  std::thread thread_;
};

}  // namespace shell
