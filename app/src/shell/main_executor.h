// The shell's main thread: invocations are handled here one after another, in the order they
// arrive, so a synchronous command runs alone and its reply goes out before the next call is
// looked at.
//
// The main thread is a role as much as a thread: a caller that finds it idle, with nothing
// queued, may run a job at once on its own thread in the main thread's stead (run_here). The
// executor's own thread then waits until that job is done, and whatever was queued meanwhile
// runs after it, in order; so jobs still run one at a time, in the order they were handed in,
// and a transport that delivers invocations need not wake a second thread for each one.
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
  // Runs `job` here and now as the main thread when no job runs and none is queued; false (the
  // job untouched) otherwise, or once shut down.
  template <class F>
  bool run_here(F&& job) {
    if (!enter_here()) return false;
    struct Leave {
      MainExecutor* e;
      ~Leave() { e->leave_here(); }
    } leave{this};
    run_guarded(job);
    return true;
  }
  // True on the executor's thread, and on a thread while it runs a job in its stead.
  bool on_main_thread() const;
  void shutdown();

 private:
  bool enter_here();
  void leave_here();
  template <class F>
  static void run_guarded(F& job) {
    try {
      job();
    } catch (...) {
      log_failure(std::current_exception());
    }
  }
  static void log_failure(std::exception_ptr e);

  struct Inner;
  std::shared_ptr<Inner> inner_;
  std::thread thread_;
};

}  // namespace shell
