// Per-call channels: a command that streams (asking a question, importing the demo pack) gets a
// Channel from its argument, a text "__CHANNEL__:<id>" that the front end made, and sends its
// messages through it while it runs. The messages wait in the hub until the front end reads
// them; the channel ends when the command lets go of its last copy.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "runtime/channel.h"
#include "shell/json_text.h"

namespace shell {

inline constexpr std::string_view kChannelPrefix = "__CHANNEL__:";

// The id of a reference "__CHANNEL__:<id>" (a decimal unsigned 32-bit number), or none.
std::optional<std::uint32_t> parse_channel_ref(std::string_view text);
std::string channel_ref(std::uint32_t id);

struct ChannelQueue;

// The sending end. Copies share the channel; it closes when the last copy is gone.
class Channel {
 public:
  Channel() = default;
  std::uint32_t id() const;
  // Sends a message (compact JSON text). False when the channel has no queue.
  bool send_json(std::string json_text) const;
  template <class T>
  bool send(const T& message) const {
    return send_json(to_json_text(message));
  }

 private:
  friend class ChannelHub;
  struct Hold;
  explicit Channel(std::shared_ptr<Hold> hold) : hold_(std::move(hold)) {}
  std::shared_ptr<Hold> hold_;
};

// The reading end the front end (the bridge) attaches to.
class ChannelReader {
 public:
  using Received = std::variant<std::string, runtime::TimedOut, runtime::Closed>;
  Received recv(std::chrono::milliseconds timeout);
  ~ChannelReader();
  ChannelReader(ChannelReader&&) = default;

 private:
  friend class ChannelHub;
  explicit ChannelReader(std::shared_ptr<ChannelQueue> q) : q_(std::move(q)) {}
  std::shared_ptr<ChannelQueue> q_;
};

class ChannelHub {
 public:
  using DirectSink = std::function<void(std::uint32_t id, std::string_view message)>;

  // Messages kept per channel for a reader that is slow or not there yet; older ones are dropped.
  static constexpr std::size_t kQueueLimit = 4096;
  // Channels kept at once; the oldest ended ones go first.
  static constexpr std::size_t kChannelLimit = 1024;

  // A fresh id no one has used.
  std::uint32_t create();
  // The sender of channel `id`, making the channel when the front end has not yet.
  Channel sender(std::uint32_t id);
  // Attaches the one reader of channel `id`; none when the channel does not exist or has one.
  std::optional<ChannelReader> attach(std::uint32_t id);
  // Hands every message straight to `sink` instead of queueing it (the command-line client).
  void set_direct_sink(DirectSink sink);

  std::size_t size() const;

 private:
  void evict_locked();
  mutable std::mutex mu_;
  std::uint32_t next_id_ = 1;
  std::map<std::uint32_t, std::shared_ptr<ChannelQueue>> channels_;
  std::shared_ptr<DirectSink> direct_;
};

}  // namespace shell
