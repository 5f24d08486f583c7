// The shell's main thread: invocations are handled here one after another, in the order they
// arrive, so a synchronous command runs alone and its reply goes out before the next call is
// looked at.
//
// The main thread is a role as much as a thread: a caller that finds it idle, with nothing
// queued, may run a job at once on its own thread in the main thread's stead (run_here). The
// executor's own thread then waits until that job is done, and whatever was queued meanwhile
// runs after it, in order; so jobs still run one at a time, in the order they were handed in,
// and a transport that delivers invocations need not wake a second thread for each one.
//
// A hand-off costs little: the thread takes every job queued at once and runs them in order (a
// turn, runtime/turn.h), and when the queue is empty it looks again for a few microseconds before
// it sleeps, when the process has a core to spare for that, so a job handed in meanwhile starts at
// once. A post wakes it only when it sleeps. A transport's thread that hands in jobs as it meets
// them (the bridge's event loop) holds the wake-ups its posts owe while it goes through what it has
// at hand and gives them at once after (hold_wakes_here), so a batch of calls costs one wake-up and
// the main thread does not take the core from the loop after the first call of a batch.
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

  // From now on, posts made on this thread leave the executor's wake-up owed; the first one owed
  // calls `first_owed` (on this thread), which must see to it that give_owed_wakes() is called on
  // this thread soon (when it has gone through what it has at hand). Empty: posts wake at once.
  static void hold_wakes_here(std::function<void()> first_owed);
  // Gives the wake-ups this thread owes.
  static void give_owed_wakes();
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

 public:
  struct Inner;  // the queue and the thread's state, which the thread keeps alive as long as it runs

 private:
  std::shared_ptr<Inner> inner_;
  std::thread thread_;
};

}  // namespace shell
