#include "shell/main_executor.h"

#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <mutex>
#include <vector>

#include "log/log.h"
#include "runtime/turn.h"

namespace shell {

namespace {

using Clock = std::chrono::steady_clock;

// How long the thread looks for a new job before it sleeps: about what a round trip to a caller
// on this machine takes, so a caller that answers and asks again finds it awake, while an idle
// app costs one such look after its last job.
constexpr auto kLookBeforeSleep = std::chrono::microseconds(50);

static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) && std::atomic<std::uint32_t>::is_always_lock_free);

void futex_wait(std::atomic<std::uint32_t>& word, std::uint32_t expected) {
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

void futex_wake(std::atomic<std::uint32_t>& word) {
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

// Looking while the caller would need the very same core only keeps the caller from handing in.
bool has_a_core_to_spare() {
  cpu_set_t set;
  CPU_ZERO(&set);
  return ::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 1;
}

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace

struct MainExecutor::Inner {
  // Guards jobs and the flags; the atomics mirror them for the looks made without it.
  std::mutex mu;
  std::vector<std::function<void()>> jobs;  // queued, oldest first
  bool stopping = false;
  // A job runs, on the executor's thread or on a caller's in its stead.
  bool busy = false;
  std::atomic<bool> queued_flag{false}, busy_flag{false}, stopping_flag{false};
  // 1 while the thread sleeps or is about to; a waker that turns it to 0 wakes the thread.
  std::atomic<std::uint32_t> sleeping{0};
  // The thread running a job in the executor's stead, while it does.
  std::atomic<std::thread::id> deputy{};
  const bool look_before_sleep = has_a_core_to_spare();

  // Whether the thread has something to do: take the queue, or end.
  bool has_work() const {
    const bool queued = queued_flag.load();
    return (queued && !busy_flag.load()) || (!queued && stopping_flag.load());
  }

  // Every change that gives the thread work (a job queued, a deputy done, the stop) is stored
  // before this looks whether the thread sleeps, and the thread announces its sleep before it
  // looks for work a last time; so either the thread sees the work or the waker sees the sleep.
  void wake() {
    if (sleeping.load() == 0) return;
    if (sleeping.exchange(0) == 1) futex_wake(sleeping);
  }

  void idle() {
    if (look_before_sleep) {
      const auto until = Clock::now() + kLookBeforeSleep;
      for (unsigned i = 1; !has_work(); ++i) {
        cpu_relax();
        if (i % 64 == 0 && Clock::now() >= until) break;
      }
      if (has_work()) return;
    } else {
      // On one core the caller cannot hand in anything while this thread runs: it is let run
      // once (it has the replies of the turn to send, and may meet new calls) before the sleep.
      ::sched_yield();
      if (has_work()) return;
    }
    sleeping.store(1);
    if (has_work()) {
      sleeping.store(0);
      return;
    }
    while (sleeping.load() == 1) futex_wait(sleeping, 1);
  }

  // The thread keeps its own reference, so it may outlive the executor object. Each turn takes
  // every job queued and runs them in order; what is queued meanwhile waits for the next turn.
  static void loop(std::shared_ptr<Inner> self) {
    std::vector<std::function<void()>> turn;
    for (;;) {
      {
        std::lock_guard lock(self->mu);
        if (!self->busy && !self->jobs.empty()) {
          turn.swap(self->jobs);
          self->queued_flag.store(false);
          self->busy = true;
          self->busy_flag.store(true);
        } else if (self->stopping && self->jobs.empty()) {
          return;
        }
      }
      if (turn.empty()) {
        self->idle();
        continue;
      }
      {
        const runtime::turn::Scope in_turn(Clock::now());
        for (auto& job : turn) {
          run_guarded(job);
          job = nullptr;  // what the job holds goes before the next one starts
        }
      }
      turn.clear();
      std::lock_guard lock(self->mu);
      self->busy = false;
      self->busy_flag.store(false);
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

namespace {
// The wake-ups a thread that holds them owes, and what it asked to be told when the first is owed.
struct HeldWakes {
  std::function<void()> first_owed;
  std::vector<std::shared_ptr<MainExecutor::Inner>> owed;
};
thread_local HeldWakes held_wakes;
}  // namespace

bool MainExecutor::post(std::function<void()> job) {
  {
    std::lock_guard lock(inner_->mu);
    if (inner_->stopping) return false;
    inner_->jobs.push_back(std::move(job));
    inner_->queued_flag.store(true);
  }
  HeldWakes& held = held_wakes;
  if (!held.first_owed) {
    inner_->wake();
    return true;
  }
  if (std::find(held.owed.begin(), held.owed.end(), inner_) != held.owed.end()) return true;
  held.owed.push_back(inner_);
  if (held.owed.size() == 1) held.first_owed();
  return true;
}

void MainExecutor::hold_wakes_here(std::function<void()> first_owed) {
  give_owed_wakes();
  held_wakes.first_owed = std::move(first_owed);
}

void MainExecutor::give_owed_wakes() {
  std::vector<std::shared_ptr<Inner>> owed;
  owed.swap(held_wakes.owed);
  for (const auto& inner : owed) inner->wake();
}

bool MainExecutor::enter_here() {
  std::lock_guard lock(inner_->mu);
  if (inner_->stopping || inner_->busy || !inner_->jobs.empty()) return false;
  inner_->busy = true;
  inner_->busy_flag.store(true);
  inner_->deputy.store(std::this_thread::get_id());
  return true;
}

void MainExecutor::leave_here() {
  bool more = false;
  {
    std::lock_guard lock(inner_->mu);
    inner_->busy = false;
    inner_->busy_flag.store(false);
    inner_->deputy.store(std::thread::id());
    more = !inner_->jobs.empty() || inner_->stopping;
  }
  if (more) inner_->wake();
}

bool MainExecutor::on_main_thread() const {
  const auto me = std::this_thread::get_id();
  return me == thread_.get_id() || me == inner_->deputy.load();
}

void MainExecutor::shutdown() {
  {
    std::lock_guard lock(inner_->mu);
    inner_->stopping = true;
    inner_->stopping_flag.store(true);
  }
  inner_->wake();
  if (!thread_.joinable()) return;
  if (on_main_thread())
    thread_.detach();
  else
    thread_.join();
}

}  // namespace shell
