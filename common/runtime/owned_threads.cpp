/*
 * Keeps background threads in one list under a mutex, each with a flag its thread sets as its last
 * step. Starting a thread also takes out those whose flag is set and joins them; the exit path
 * empties the list in rounds until nothing new has appeared.
 */
#include "runtime/owned_threads.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "log/log.h"

namespace runtime {

namespace {

struct Owned {
  std::string name;
  std::shared_ptr<std::atomic<bool>> done;
  std::jthread thread;
};

// The mutex and the list are allocated once and never destroyed, so threads still running during
// static destruction can use them.
std::mutex& registry_mutex() {
  static auto* m = new std::mutex;
  return *m;
}
std::vector<Owned>& registry() {
  static auto* list = new std::vector<Owned>;
  return *list;
}

}  // namespace

void spawn_owned(std::string name, std::function<void(std::stop_token)> work) {
  std::vector<Owned> finished;
  {
    std::lock_guard lock(registry_mutex());
    auto& list = registry();
    for (auto it = list.begin(); it != list.end();) {
      if (it->done->load()) {
        finished.push_back(std::move(*it));
        it = list.erase(it);
      } else {
        ++it;
      }
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::jthread t([work = std::move(work), done, name](std::stop_token stop) {
      try {
        work(stop);
      } catch (const std::exception& e) {
        logging::error("quorvane::runtime", "owned thread threw", {{"thread", name}, {"error", e.what()}});
      }
      done->store(true);
    });
    list.push_back(Owned{std::move(name), std::move(done), std::move(t)});
  }
  // Joined after the lock is released, so other threads can reach the list meanwhile. A caller
  // that is itself an owned thread isn't among these, because its flag is still unset.
  for (auto& f : finished) f.thread.join();
}

void join_owned(bool request_stop) {
  for (;;) {
    std::vector<Owned> taken;
    {
      std::lock_guard lock(registry_mutex());
      taken.swap(registry());
    }
    if (taken.empty()) return;
    // Every thread is asked before the first join, so they wind down side by side.
    if (request_stop)
      for (auto& o : taken) o.thread.request_stop();
    for (auto& o : taken) o.thread.join();
  }
}

std::size_t owned_thread_count() {
  std::lock_guard lock(registry_mutex());
  return registry().size();
}

}  // namespace runtime
