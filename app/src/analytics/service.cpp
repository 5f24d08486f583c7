#include "analytics/service.h"

#include <thread>

#include "log/log.h"
#include "storage/user_config.h"

namespace analytics {

struct AnalyticsHandle::Shared {
  std::mutex mu;
  std::condition_variable cv;       // a message, a withdrawal or the end
  std::condition_variable idle_cv;  // the service went idle
  std::deque<std::pair<std::uint64_t, event::QueuedEvent>> events;  // with the order they came in
  std::uint64_t next_seq = 0;
  bool clear_requested = false;
  std::uint64_t drop_before = 0;  // events that came before the last withdrawal
  bool closed = false;
  bool busy = false;
  bool ended = false;  // the service thread is through, its queue and sender gone
  // The service thread: joined once it has ended, so that what its libraries keep per thread
  // (OpenSSL's state, freed as the thread exits) is gone before the process is; left to end on
  // its own only when the last handle goes while an upload still runs.
  std::mutex thread_mu;
  std::thread thread;
  std::atomic<bool> enabled{false};
  // The consent the settings file holds now, when the service follows it (set before the thread
  // starts, never changed): another process of this home may say no.
  std::function<bool()> stored_consent;
};

namespace {

constexpr std::string_view kServiceTarget = "quorvane::analytics::service";

void run(std::shared_ptr<AnalyticsHandle::Shared> s, queue::AnalyticsQueue q, sender::Sender sender,
         std::string install_id) {
  // Asked before every append and every upload attempt. The flag is this process's; the settings
  // file is every process's, so a "no" said by another process (a one-shot command line while this
  // one is still uploading) stops the upload here too.
  auto consent = [&s] {
    return s->enabled.load(std::memory_order_relaxed) && (!s->stored_consent || s->stored_consent());
  };
  auto drop_queue = [&] {
    if (auto c = q.clear(); !c)
      logging::warn(kServiceTarget, "REQ-332: failed to drop analytics queue on consent OFF", {{"error", c.error()}});
  };
  while (true) {
    std::optional<event::QueuedEvent> next;
    bool clear = false;
    {
      std::unique_lock lock(s->mu);
      s->busy = false;
      s->idle_cv.notify_all();
      s->cv.wait(lock, [&] { return s->closed || s->clear_requested || !s->events.empty(); });
      if (s->clear_requested) {
        s->clear_requested = false;
        clear = true;
        // Waiting events tracked before the user said no are not ours to keep; later ones are.
        while (!s->events.empty() && s->events.front().first < s->drop_before) s->events.pop_front();
      } else if (!s->events.empty()) {
        next = std::move(s->events.front().second);
        s->events.pop_front();
      } else {
        return;  // closed and drained
      }
      s->busy = true;
    }
    if (clear) {
      drop_queue();
      continue;
    }
    if (!consent()) {
      // Withdrawn where this process's flag did not hear of it: what waits is dropped too.
      if (s->enabled.load(std::memory_order_relaxed)) drop_queue();
      continue;
    }
    if (auto a = q.append(*next); !a) {
      logging::warn(kServiceTarget, "REQ-332: analytics queue append failed", {{"error", a.error()}});
      continue;
    }
    if (!sender.configured()) continue;  // kept, capped, until an endpoint is set
    const auto events = q.read_valid_events();
    if (!events.empty()) {
      switch (sender.upload(sender::build_wire_payload(install_id, events), consent)) {
        case sender::Upload::failed: continue;  // kept for the next event
        case sender::Upload::withdrawn: drop_queue(); continue;
        case sender::Upload::accepted:
        case sender::Upload::rejected: break;
      }
    }
    if (auto c = q.clear(); !c)
      logging::warn(kServiceTarget, "REQ-332: analytics queue clear-after-send failed", {{"error", c.error()}});
  }
}

// Held by every handle; the last one gone closes the channel and the service ends.
struct Life {
  explicit Life(std::shared_ptr<AnalyticsHandle::Shared> shared) : s(std::move(shared)) {}
  Life(const Life&) = delete;
  Life& operator=(const Life&) = delete;
  std::shared_ptr<AnalyticsHandle::Shared> s;
  ~Life() {
    bool ended = false;
    {
      std::lock_guard lock(s->mu);
      s->closed = true;
      s->cv.notify_all();
      ended = s->ended;
    }
    // The thread holds `s` too: it is joined or let go here, never left joinable for the last
    // owner of `s`, which may be the thread itself.
    std::lock_guard joining(s->thread_mu);
    if (s->thread.joinable()) ended ? s->thread.join() : s->thread.detach();
  }
};

std::mutex g_slot_mu;
std::optional<AnalyticsHandle>& slot() {
  static auto* cell = new std::optional<AnalyticsHandle>();
  return *cell;
}

}  // namespace

std::uint64_t now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

AnalyticsHandle AnalyticsHandle::spawn(std::filesystem::path queue_path, bool enabled, std::string install_id,
                                       sender::Sender sender, std::function<bool()> stored_consent) {
  auto shared = std::make_shared<Shared>();
  shared->enabled.store(enabled, std::memory_order_relaxed);
  shared->stored_consent = std::move(stored_consent);
  shared->busy = true;
  std::lock_guard joining(shared->thread_mu);
  shared->thread = std::thread([shared, q = queue::AnalyticsQueue(std::move(queue_path)), sender = std::move(sender),
               id = std::move(install_id)]() mutable {
    run(shared, std::move(q), std::move(sender), std::move(id));
    std::lock_guard lock(shared->mu);
    shared->ended = true;
    shared->idle_cv.notify_all();
  });
  auto life = std::make_shared<Life>(shared);
  return AnalyticsHandle(shared, life);
}

AnalyticsHandle AnalyticsHandle::spawn(std::filesystem::path queue_path, bool enabled, std::string install_id) {
  std::string why;
  auto settings = sender::load_settings(&why);
  if (!settings)
    logging::info(kServiceTarget, "REQ-332: analytics endpoint not configured; events stay queued on this machine",
                  {{"reason", why}});
  return spawn(std::move(queue_path), enabled, std::move(install_id), sender::Sender(std::move(settings)),
               [] { return storage::user_config::load().analytics_enabled; });
}

void AnalyticsHandle::track(event::AnalyticsEvent event) const {
  if (!enabled()) return;
  event::QueuedEvent queued{now_ms(), std::move(event)};
  std::lock_guard lock(shared_->mu);
  if (shared_->closed || shared_->events.size() >= kCapacity) return;
  shared_->events.emplace_back(shared_->next_seq++, std::move(queued));
  shared_->cv.notify_one();
}

bool AnalyticsHandle::enabled() const { return shared_->enabled.load(std::memory_order_relaxed); }

void AnalyticsHandle::set_enabled(bool enabled) const {
  shared_->enabled.store(enabled, std::memory_order_relaxed);
  if (enabled) return;
  std::lock_guard lock(shared_->mu);
  shared_->clear_requested = true;
  shared_->drop_before = shared_->next_seq;
  shared_->cv.notify_one();
}

bool AnalyticsHandle::wait_idle(std::chrono::milliseconds limit) const {
  std::unique_lock lock(shared_->mu);
  return shared_->idle_cv.wait_for(lock, limit, [&] {
    return !shared_->busy && shared_->events.empty() && !shared_->clear_requested;
  });
}

std::size_t AnalyticsHandle::pending() const {
  std::lock_guard lock(shared_->mu);
  return shared_->events.size();
}

bool AnalyticsHandle::close_and_wait(std::chrono::milliseconds limit) const {
  std::unique_lock lock(shared_->mu);
  shared_->closed = true;
  shared_->cv.notify_all();
  if (!shared_->idle_cv.wait_for(lock, limit, [&] { return shared_->ended; })) return false;
  lock.unlock();
  // Ended: what is left of the thread is its exit, which the join waits for.
  std::lock_guard joining(shared_->thread_mu);
  if (shared_->thread.joinable()) shared_->thread.join();
  return true;
}

bool set_global_handle(const AnalyticsHandle& handle) {
  std::lock_guard lock(g_slot_mu);
  if (slot()) return false;
  slot() = handle;
  return true;
}

}  // namespace analytics
