// One lock per meeting: whoever rewrites a meeting's files (meta.md, its audio, its caches) holds
// it, so two writers of one meeting never interleave while other meetings go on in parallel.
#pragma once

#include <memory>
#include <mutex>
#include <string_view>

namespace storage::meetings {

class MeetingLock {
 public:
  MeetingLock(MeetingLock&&) noexcept = default;
  MeetingLock& operator=(MeetingLock&&) noexcept = default;

 private:
  friend MeetingLock lock_meeting(std::string_view id);
  explicit MeetingLock(std::shared_ptr<std::mutex> m) : mutex_(std::move(m)), lock_(*mutex_) {}
  std::shared_ptr<std::mutex> mutex_;  // kept alive while held
  std::unique_lock<std::mutex> lock_;
};

// Blocks until this thread holds the meeting's lock; released when the result goes.
MeetingLock lock_meeting(std::string_view id);

}  // namespace storage::meetings
