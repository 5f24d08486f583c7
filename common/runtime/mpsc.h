// A channel with many senders and one receiver, bounded or not. The receiver learns that the
// channel is closed once every sender is gone and what they sent is drained; a sender learns that
// the receiver is gone from a failed send. A bounded send waits while the channel is full.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace runtime::mpsc {

template <class T>
struct Shared {
  std::mutex mu;
  std::condition_variable readable;  // a value arrived or the last sender went
  std::condition_variable writable;  // room appeared or the receiver went
  std::deque<T> queue;
  std::size_t capacity = 0;  // 0: unbounded
  std::size_t senders = 1;
  bool receiver_alive = true;
};

enum class RecvStatus { value, timed_out, closed };

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<Shared<T>> s) : s_(std::move(s)) {}
  Sender(const Sender& o) : s_(o.s_) {
    if (s_) {
      std::lock_guard l(s_->mu);
      ++s_->senders;
    }
  }
  Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~Sender() { reset(); }

  // Drops this sending end; the receiver sees the channel closed once no sender is left.
  void reset() {
    if (!s_) return;
    {
      std::lock_guard l(s_->mu);
      --s_->senders;
    }
    s_->readable.notify_all();
    s_.reset();
  }
  explicit operator bool() const { return s_ != nullptr; }

  // Waits while a bounded channel is full; false when the receiver is gone (the value is dropped).
  bool send(T value) {
    if (!s_) return false;
    std::unique_lock l(s_->mu);
    s_->writable.wait(l, [&] { return !s_->receiver_alive || s_->capacity == 0 || s_->queue.size() < s_->capacity; });
    if (!s_->receiver_alive) return false;
    s_->queue.push_back(std::move(value));
    l.unlock();
    s_->readable.notify_one();
    return true;
  }

 private:
  std::shared_ptr<Shared<T>> s_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<Shared<T>> s) : s_(std::move(s)) {}
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  Receiver(Receiver&& o) noexcept : s_(std::move(o.s_)) {}
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      close();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~Receiver() { close(); }

  // Senders' later sends fail; what is queued is dropped.
  void close() {
    if (!s_) return;
    {
      std::lock_guard l(s_->mu);
      s_->receiver_alive = false;
      s_->queue.clear();
    }
    s_->writable.notify_all();
    s_.reset();
  }

  // Waits at most `timeout` for a value.
  template <class Rep, class Period>
  RecvStatus recv_for(std::chrono::duration<Rep, Period> timeout, T& out) {
    if (!s_) return RecvStatus::closed;
    std::unique_lock l(s_->mu);
    s_->readable.wait_for(l, timeout, [&] { return !s_->queue.empty() || s_->senders == 0; });
    return take(l, out);
  }
  // Waits for a value or the close.
  std::optional<T> recv() {
    if (!s_) return std::nullopt;
    std::unique_lock l(s_->mu);
    s_->readable.wait(l, [&] { return !s_->queue.empty() || s_->senders == 0; });
    T out;
    if (take(l, out) != RecvStatus::value) return std::nullopt;
    return out;
  }
  // Takes a waiting value without waiting.
  RecvStatus try_recv(T& out) {
    if (!s_) return RecvStatus::closed;
    std::unique_lock l(s_->mu);
    return take(l, out);
  }

 private:
  RecvStatus take(std::unique_lock<std::mutex>& l, T& out) {
    if (!s_->queue.empty()) {
      out = std::move(s_->queue.front());
      s_->queue.pop_front();
      l.unlock();
      s_->writable.notify_one();
      return RecvStatus::value;
    }
    return s_->senders == 0 ? RecvStatus::closed : RecvStatus::timed_out;
  }
  std::shared_ptr<Shared<T>> s_;
};

// capacity 0: unbounded.
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity = 0) {
  auto s = std::make_shared<Shared<T>>();
  s->capacity = capacity;
  return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace runtime::mpsc
