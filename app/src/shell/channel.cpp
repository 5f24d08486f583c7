/*
 * Carries messages from a running command to the reader of its channel, through one queue per
 * channel id. The hub maps ids to shared queues; sender and attach hand out the two ends, which
 * keep their queue alive even after the hub has evicted it. With a direct sink, messages skip the
 * queue and go to the sink on the sending thread. Where both locks are needed, the hub's is taken
 * before the queue's, an order new code must keep.
 */
#include "shell/channel.h"

#include <charconv>

namespace shell {

// mu guards messages, closed and attached. id and direct are set under the hub's lock before the
// queue is handed out and stay unchanged, so they are read without mu.
struct ChannelQueue {
  std::uint32_t id = 0;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> messages;
  bool closed = false;
  bool attached = false;
  std::shared_ptr<ChannelHub::DirectSink> direct;
};

struct Channel::Hold {
  std::shared_ptr<ChannelQueue> q;
  ~Hold() {
    {
      std::lock_guard lock(q->mu);
      q->closed = true;
    }
    q->cv.notify_all();
  }
};

std::optional<std::uint32_t> parse_channel_ref(std::string_view text) {
  if (!text.starts_with(kChannelPrefix)) return std::nullopt;
  std::string_view digits = text.substr(kChannelPrefix.size());
  std::uint32_t id = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  // The whole rest must be digits that fit 32 bits: "7" gives 7, while "7x", "-1" and "4294967296"
  // give none.
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return id;
}

std::string channel_ref(std::uint32_t id) { return std::string(kChannelPrefix) + std::to_string(id); }

std::uint32_t Channel::id() const { return hold_ ? hold_->q->id : 0; }

bool Channel::send_json(std::string json_text) const {
  if (!hold_) return false;
  ChannelQueue& q = *hold_->q;
  if (q.direct) {
    (*q.direct)(q.id, json_text);
    return true;
  }
  {
    std::lock_guard lock(q.mu);
    q.messages.push_back(std::move(json_text));
    while (q.messages.size() > ChannelHub::kQueueLimit) q.messages.pop_front();
  }
  q.cv.notify_all();
  return true;
}

ChannelReader::Received ChannelReader::recv(std::chrono::milliseconds timeout) {
  std::unique_lock lock(q_->mu);
  q_->cv.wait_for(lock, timeout, [&] { return !q_->messages.empty() || q_->closed; });
  // Messages come before the closed flag, so what was sent before the end is still delivered, and
  // Closed is reported only once the queue is empty.
  if (!q_->messages.empty()) {
    std::string m = std::move(q_->messages.front());
    q_->messages.pop_front();
    return m;
  }
  if (q_->closed) return runtime::Closed{};
  return runtime::TimedOut{};
}

ChannelReader::~ChannelReader() {
  // A moved-from reader has no queue, and so does not free the place its successor holds.
  if (!q_) return;
  std::lock_guard lock(q_->mu);
  q_->attached = false;
}

std::uint32_t ChannelHub::create() {
  std::lock_guard lock(mu_);
  while (channels_.count(next_id_) != 0 || next_id_ == 0) ++next_id_;
  std::uint32_t id = next_id_++;
  auto q = std::make_shared<ChannelQueue>();
  q->id = id;
  q->direct = direct_;
  channels_.emplace(id, std::move(q));
  evict_locked();
  return id;
}

Channel ChannelHub::sender(std::uint32_t id) {
  std::lock_guard lock(mu_);
  auto& slot = channels_[id];
  if (!slot) {
    slot = std::make_shared<ChannelQueue>();
    slot->id = id;
    slot->direct = direct_;
  } else {
    // A reference used again opens the channel again.
    std::lock_guard qlock(slot->mu);
    slot->closed = false;
  }
  auto hold = std::make_shared<Channel::Hold>();
  hold->q = slot;
  evict_locked();
  return Channel(std::move(hold));
}

std::optional<ChannelReader> ChannelHub::attach(std::uint32_t id) {
  std::shared_ptr<ChannelQueue> q;
  {
    std::lock_guard lock(mu_);
    auto it = channels_.find(id);
    if (it == channels_.end()) return std::nullopt;
    q = it->second;
  }
  std::lock_guard qlock(q->mu);
  if (q->attached) return std::nullopt;
  q->attached = true;
  return ChannelReader(std::move(q));
}

// Reaches only channels made afterwards; a queue keeps the sink it was made with. An empty sink
// brings back queueing for new ones.
void ChannelHub::set_direct_sink(DirectSink sink) {
  std::lock_guard lock(mu_);
  direct_ = sink ? std::make_shared<DirectSink>(std::move(sink)) : nullptr;
}

std::size_t ChannelHub::size() const {
  std::lock_guard lock(mu_);
  return channels_.size();
}

// The caller holds mu_. The map is sorted by id, so the lowest id counts as oldest.
void ChannelHub::evict_locked() {
  // Ended channels first (oldest ids first), then the oldest of all.
  for (auto it = channels_.begin(); channels_.size() > kChannelLimit && it != channels_.end();) {
    // Set in an inner scope so that the queue's lock is released before erase, which may destroy
    // the mutex.
    bool ended;
    {
      std::lock_guard qlock(it->second->mu);
      ended = it->second->closed && !it->second->attached;
    }
    it = ended ? channels_.erase(it) : std::next(it);
  }
  while (channels_.size() > kChannelLimit) channels_.erase(channels_.begin());
}

}  // namespace shell
