// A broadcast channel with lag: every receiver sees every value sent after it subscribed, in
// order, unless it falls more than `capacity` values behind; then it is told how many it missed
// and goes on from the oldest value still kept. Senders never block on slow receivers.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <variant>

namespace runtime {

struct Lagged {
  std::uint64_t missed = 0;
};
struct TimedOut {};
struct Closed {};

template <class T>
class Broadcast {
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<T> kept;       // values with sequence numbers [first, next)
    std::uint64_t first = 0;  // sequence number of kept.front()
    std::uint64_t next = 0;   // sequence number of the next value sent
    std::size_t capacity;
    bool closed = false;
    explicit Shared(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}
  };

 public:
  using Received = std::variant<T, Lagged, TimedOut, Closed>;

  class Receiver {
   public:
    Receiver() = default;
    // Waits at most `timeout` for the next value.
    template <class Rep, class Period>
    Received recv(std::chrono::duration<Rep, Period> timeout) {
      if (!shared_) return Closed{};
      std::unique_lock lock(shared_->mu);
      shared_->cv.wait_for(lock, timeout, [&] { return cursor_ < shared_->next || shared_->closed; });
      if (cursor_ < shared_->first) {
        Lagged lag{shared_->first - cursor_};
        cursor_ = shared_->first;
        return lag;
      }
      if (cursor_ < shared_->next) {
        const T& v = shared_->kept[static_cast<std::size_t>(cursor_ - shared_->first)];
        ++cursor_;
        return v;
      }
      if (shared_->closed) return Closed{};
      return TimedOut{};
    }

   private:
    friend class Broadcast;
    Receiver(std::shared_ptr<Shared> s, std::uint64_t cursor) : shared_(std::move(s)), cursor_(cursor) {}
    std::shared_ptr<Shared> shared_;
    std::uint64_t cursor_ = 0;
  };

  explicit Broadcast(std::size_t capacity) : shared_(std::make_shared<Shared>(capacity)) {}
  ~Broadcast() { close(); }
  Broadcast(const Broadcast&) = delete;
  Broadcast& operator=(const Broadcast&) = delete;

  // Sends to every current receiver; returns false once closed.
  bool send(T value) {
    {
      std::lock_guard lock(shared_->mu);
      if (shared_->closed) return false;
      shared_->kept.push_back(std::move(value));
      ++shared_->next;
      while (shared_->kept.size() > shared_->capacity) {
        shared_->kept.pop_front();
        ++shared_->first;
      }
    }
    shared_->cv.notify_all();
    return true;
  }

  // A receiver that sees the values sent from now on.
  Receiver subscribe() {
    std::lock_guard lock(shared_->mu);
    return Receiver(shared_, shared_->next);
  }

  // Receivers drain what is kept, then see Closed.
  void close() {
    {
      std::lock_guard lock(shared_->mu);
      shared_->closed = true;
    }
    shared_->cv.notify_all();
  }

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace runtime
