// A mutex that admits waiters in the order they asked (ticket order), and a value guarded by one.
// Device commands queue on the Vessik slots: a long download must not let a later command jump
// ahead of an earlier one, which std::mutex does not promise.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

namespace runtime {

class FifoMutex {
 public:
  void lock() {
    std::unique_lock lk(mu_);
    const std::uint64_t ticket = next_ticket_++;
    cv_.wait(lk, [&] { return serving_ == ticket; });
  }
  void unlock() {
    {
      std::lock_guard lk(mu_);
      ++serving_;
    }
    cv_.notify_all();
  }
  // Takes the lock only when nobody holds it or waits for it; never waits.
  bool try_lock() {
    std::lock_guard lk(mu_);
    if (next_ticket_ != serving_) return false;
    ++next_ticket_;
    return true;
  }
  // Holders plus waiters.
  std::uint64_t queued() const {
    std::lock_guard lk(mu_);
    return next_ticket_ - serving_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t next_ticket_ = 0;
  std::uint64_t serving_ = 0;
};

// A value that is only reached through a held lock.
template <class T>
class FifoGuarded {
 public:
  class Guard {
   public:
    explicit Guard(FifoGuarded& owner) : owner_(&owner) { owner_->mu_.lock(); }
    struct Adopt {};
    Guard(FifoGuarded& owner, Adopt) : owner_(&owner) {}
    Guard(Guard&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (owner_ != nullptr) owner_->mu_.unlock();
    }
    T& operator*() { return owner_->value_; }
    T* operator->() { return &owner_->value_; }

   private:
    FifoGuarded* owner_;
  };

  FifoGuarded() = default;
  explicit FifoGuarded(T value) : value_(std::move(value)) {}
  Guard lock() { return Guard(*this); }
  // The guard when the lock was free, else none at once.
  std::optional<Guard> try_lock() {
    if (!mu_.try_lock()) return std::nullopt;
    return std::optional<Guard>(std::in_place, *this, typename Guard::Adopt{});
  }
  std::uint64_t queued() const { return mu_.queued(); }

 private:
  FifoMutex mu_;
  T value_{};
};

}  // namespace runtime
