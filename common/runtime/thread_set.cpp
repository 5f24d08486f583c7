/*
 * Runs each job on a thread of its own, and apart from that keeps a process-wide list of named
 * pieces of work that can be waited for. A job's thread marks its entry done under the set's mutex
 * and wakes the waiters; a later start() or stop() then joins it. Guards add and remove their
 * names in a registry with its own mutex, so the two waits are independent of each other.
 */
#include "runtime/thread_set.h"

#include <system_error>
#include <utility>
#include <vector>

#include "log/log.h"

namespace runtime {

ThreadSet::~ThreadSet() { stop(std::chrono::milliseconds(0)); }

ThreadSet& background_threads() {
  static auto* set = new ThreadSet();
  return *set;
}

// Enters and leaves with the lock held but lets go of it while joining, so the caller must check
// the set's state again afterwards.
void ThreadSet::join_finished_locked(std::unique_lock<std::mutex>& lock) {
  std::vector<std::thread> finished;
  for (auto it = threads_.begin(); it != threads_.end();) {
    if ((*it)->done) {
      finished.push_back(std::move((*it)->thread));
      it = threads_.erase(it);
    } else {
      ++it;
    }
  }
  lock.unlock();
  for (auto& t : finished)
    if (t.joinable()) t.join();  // it has only its last lock release left to do
  lock.lock();
}

std::expected<void, std::string> ThreadSet::start(std::function<void(const std::atomic<bool>& cancel)> job) {
  std::unique_lock lock(mu_);
  if (stopping_) return std::unexpected(std::string("stopped: no new job is started"));
  join_finished_locked(lock);
  // A stop() may have emptied the list during the joins; an entry added now would be missed by it.
  if (stopping_) return std::unexpected(std::string("stopped: no new job is started"));
  auto entry = std::make_shared<Entry>();
  // Listed and counted before the thread exists: the job's ending needs mu_, held here until
  // entry->thread is assigned.
  threads_.push_back(entry);
  ++running_;
  try {
    entry->thread = std::thread([this, entry, job = std::move(job)]() mutable {
      try {
        job(cancel_);
      } catch (const std::exception& e) {
        logging::error("quorvane::runtime", "runtime: background job threw", {{"error", e.what()}});
      } catch (...) {
        logging::error("quorvane::runtime", "runtime: background job threw", {{"error", "unknown exception"}});
      }
      job = nullptr;  // what the job holds goes before the owner may
      std::lock_guard done_lock(mu_);
      entry->done = true;
      --running_;
      changed_.notify_all();
    });
  } catch (const std::system_error& e) {
    threads_.pop_back();
    --running_;
    return std::unexpected(std::string("failed to spawn thread: ") + e.what());
  }
  return {};
}

// True means that every job has ended, though its thread may still await joining.
bool ThreadSet::wait_idle(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, limit, [&] { return running_ == 0; });
}

void ThreadSet::stop(std::chrono::milliseconds grace) {
  std::unique_lock lock(mu_);
  stopping_ = true;
  changed_.wait_for(lock, grace, [&] { return running_ == 0; });
  cancel_ = true;
  std::list<std::shared_ptr<Entry>> all;
  all.swap(threads_);
  // Ending jobs take mu_ to mark themselves done, so joining under it would deadlock.
  lock.unlock();
  for (auto& e : all) {
    if (!e->thread.joinable()) continue;
    if (e->thread.get_id() == std::this_thread::get_id())
      e->thread.detach();  // stopped from inside one of its own jobs: that thread ends by itself
    else
      e->thread.join();
  }
}

namespace {
struct WorkRegistry {
  std::mutex mu;
  std::condition_variable changed;
  std::uint64_t next = 1;
  std::vector<std::pair<std::uint64_t, std::string>> alive;
};
WorkRegistry& work_registry() {
  static auto* r = new WorkRegistry();  // never destroyed: guards may outlive main
  return *r;
}
}  // namespace

WorkGuard::WorkGuard(std::string what) {
  auto& r = work_registry();
  std::lock_guard lock(r.mu);
  id_ = r.next++;
  r.alive.emplace_back(id_, std::move(what));
}

// The source is left with id 0, so its destructor removes nothing.
WorkGuard::WorkGuard(WorkGuard&& other) noexcept : id_(std::exchange(other.id_, 0)) {}

WorkGuard::~WorkGuard() {
  if (id_ == 0) return;
  auto& r = work_registry();
  std::lock_guard lock(r.mu);
  // Matched by id, as two guards may carry the same text.
  std::erase_if(r.alive, [this](const auto& e) { return e.first == id_; });
  r.changed.notify_all();
}

std::vector<std::string> running_work() {
  auto& r = work_registry();
  std::lock_guard lock(r.mu);
  std::vector<std::string> out;
  for (const auto& e : r.alive) out.push_back(e.second);
  return out;
}

bool wait_for_work(std::chrono::milliseconds limit) {
  auto& r = work_registry();
  std::unique_lock lock(r.mu);
  return r.changed.wait_for(lock, limit, [&] { return r.alive.empty(); });
}

std::size_t ThreadSet::running() const {
  std::lock_guard lock(mu_);
  return running_;
}

}  // namespace runtime
