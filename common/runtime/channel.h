// A broadcast channel with lag: every receiver sees every value sent after it subscribed, in
// order, unless it falls more than `capacity` values behind; then it is told how many it missed
// and goes on from the oldest value still kept. Senders never block on slow receivers.
//
// The Broadcast object is one sender; `sender()` hands out more. The channel closes when the last
// of them is gone (or on close()): receivers then drain what is kept and see Closed. A send with no
// receiver alive is discarded and reported as failed.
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
    std::size_t senders = 1;  // the Broadcast itself
    std::size_t receivers = 0;
    bool closed = false;
    explicit Shared(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}
  };

 public:
  using Received = std::variant<T, Lagged, TimedOut, Closed>;

  class Receiver {
   public:
    Receiver() = default;
    Receiver(const Receiver& o) : shared_(o.shared_), cursor_(o.cursor_) { attach(); }
    Receiver(Receiver&& o) noexcept : shared_(std::move(o.shared_)), cursor_(o.cursor_) {}
    Receiver& operator=(Receiver o) noexcept {
      std::swap(shared_, o.shared_);
      std::swap(cursor_, o.cursor_);
      return *this;
    }
    ~Receiver() {
      if (!shared_) return;
      std::lock_guard lock(shared_->mu);
      --shared_->receivers;
    }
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
        T& v = shared_->kept[static_cast<std::size_t>(cursor_ - shared_->first)];
        ++cursor_;
        // A receiver subscribes at the newest value, so with one receiver alive no one else can
        // ever read this one: it is handed over rather than copied.
        if (shared_->receivers == 1) return std::move(v);
        return v;
      }
      if (shared_->closed) return Closed{};
      return TimedOut{};
    }

    // Values sent that this receiver has not read yet (lost ones included).
    std::uint64_t pending() const {
      if (!shared_) return 0;
      std::lock_guard lock(shared_->mu);
      return shared_->next - cursor_;
    }

   private:
    friend class Broadcast;
    // Called with the lock held.
    Receiver(std::shared_ptr<Shared> s, std::uint64_t cursor) : shared_(std::move(s)), cursor_(cursor) {
      ++shared_->receivers;
    }
    void attach() {
      if (!shared_) return;
      std::lock_guard lock(shared_->mu);
      ++shared_->receivers;
    }
    std::shared_ptr<Shared> shared_;
    std::uint64_t cursor_ = 0;
  };

  // Another sending end of the channel; copies count as senders too.
  class Sender {
   public:
    Sender(const Sender& o) : shared_(o.shared_) {
      std::lock_guard lock(shared_->mu);
      ++shared_->senders;
    }
    Sender(Sender&& o) noexcept = default;
    Sender& operator=(Sender o) noexcept {
      std::swap(shared_, o.shared_);
      return *this;
    }
    ~Sender() { release(shared_); }
    bool send(T value) { return shared_ && send_to(*shared_, std::move(value)); }
    template <class Range>
    bool send_all(Range&& values) { return shared_ && send_many_to(*shared_, std::forward<Range>(values)); }
    Receiver subscribe() { return shared_ ? subscribe_to(shared_) : Receiver(); }

   private:
    friend class Broadcast;
    explicit Sender(std::shared_ptr<Shared> s) : shared_(std::move(s)) {}
    std::shared_ptr<Shared> shared_;
  };

  explicit Broadcast(std::size_t capacity) : shared_(std::make_shared<Shared>(capacity)) {}
  ~Broadcast() { release(shared_); }
  Broadcast(const Broadcast&) = delete;
  Broadcast& operator=(const Broadcast&) = delete;

  Sender sender() {
    std::lock_guard lock(shared_->mu);
    ++shared_->senders;
    return Sender(shared_);
  }

  // Sends to every current receiver; false once closed or when no receiver is alive (the value
  // is then discarded).
  bool send(T value) { return send_to(*shared_, std::move(value)); }

  // Sends a batch with one wake-up of the waiting receivers; false as for send.
  template <class Range>
  bool send_all(Range&& values) { return send_many_to(*shared_, std::forward<Range>(values)); }

  // A receiver that sees the values sent from now on.
  Receiver subscribe() { return subscribe_to(shared_); }

  // Receivers drain what is kept, then see Closed.
  void close() { close_shared(*shared_); }

  std::size_t receiver_count() const {
    std::lock_guard lock(shared_->mu);
    return shared_->receivers;
  }

 private:
  static bool send_to(Shared& sh, T value) {
    T one[] = {std::move(value)};
    return send_many_to(sh, one);
  }
  template <class Range>
  static bool send_many_to(Shared& sh, Range&& values) {
    {
      std::lock_guard lock(sh.mu);
      if (sh.closed || sh.receivers == 0) return false;
      for (auto& v : values) {
        sh.kept.push_back(std::move(v));
        ++sh.next;
      }
      while (sh.kept.size() > sh.capacity) {
        sh.kept.pop_front();
        ++sh.first;
      }
    }
    sh.cv.notify_all();
    return true;
  }
  static Receiver subscribe_to(const std::shared_ptr<Shared>& sh) {
    std::lock_guard lock(sh->mu);
    return Receiver(sh, sh->next);
  }
  static void close_shared(Shared& sh) {
    {
      std::lock_guard lock(sh.mu);
      sh.closed = true;
    }
    sh.cv.notify_all();
  }
  static void release(std::shared_ptr<Shared>& sh) {
    if (!sh) return;
    bool last;
    {
      std::lock_guard lock(sh->mu);
      last = --sh->senders == 0;
    }
    if (last) close_shared(*sh);
  }

  std::shared_ptr<Shared> shared_;
};

}  // namespace runtime
