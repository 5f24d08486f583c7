#include "platform/audio_input.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <stop_token>
#include <thread>
#include <vector>

namespace platform::audio_input {

std::string_view sample_format_name(SampleFormat format) {
  switch (format) {
    case SampleFormat::I16: return "i16";
    case SampleFormat::I32: return "i32";
    case SampleFormat::F32: return "f32";
  }
  return "i16";
}

std::size_t bytes_per_sample(SampleFormat format) {
  switch (format) {
    case SampleFormat::I16: return 2;
    case SampleFormat::I32:
    case SampleFormat::F32: return 4;
  }
  return 2;
}

namespace memory {

struct Host::Shared {
  mutable std::mutex mu;
  Behaviour behaviour;
  Counts counts;
  std::size_t open = 0;
};

namespace {

constexpr auto BUFFER_PERIOD = std::chrono::milliseconds(10);

class Stream : public InputStream {
 public:
  Stream(std::shared_ptr<Host::Shared> shared, StreamConfig config, DataCallback on_data)
      : shared_(std::move(shared)), config_(config), on_data_(std::move(on_data)) {}
  ~Stream() override {
    thread_ = {};  // stops and joins the delivering thread first
    std::lock_guard lock(shared_->mu);
    ++shared_->counts.streams_closed;
    --shared_->open;
  }

  std::expected<void, std::string> start() override {
    {
      std::lock_guard lock(shared_->mu);
      if (shared_->behaviour.start_error) return std::unexpected(*shared_->behaviour.start_error);
      ++shared_->counts.streams_started;
    }
    if (thread_.joinable()) return {};
    thread_ = std::jthread([this](std::stop_token stop) { deliver(stop); });
    return {};
  }

 private:
  // Silence, one buffer per period, at the configured rate, until the stream is closed.
  void deliver(std::stop_token stop) {
    const std::size_t frames = std::max<std::size_t>(1, config_.sample_rate / 100);
    const std::vector<std::byte> silence(frames * config_.channels * bytes_per_sample(config_.format));
    while (!stop.stop_requested()) {
      if (on_data_) on_data_(silence);
      {
        std::lock_guard lock(shared_->mu);
        ++shared_->counts.buffers_delivered;
      }
      std::unique_lock lk(sleep_mu_);
      sleep_.wait_for(lk, stop, BUFFER_PERIOD, [] { return false; });
    }
  }

  std::shared_ptr<Host::Shared> shared_;
  StreamConfig config_;
  DataCallback on_data_;
  std::mutex sleep_mu_;
  std::condition_variable_any sleep_;
  std::jthread thread_;
};

class MemoryDevice : public Device {
 public:
  explicit MemoryDevice(std::shared_ptr<Host::Shared> shared) : shared_(std::move(shared)) {}
  std::string name() const override { return "memory input"; }

  std::expected<StreamConfig, std::string> default_input_config() override {
    std::lock_guard lock(shared_->mu);
    if (shared_->behaviour.config_error) return std::unexpected(*shared_->behaviour.config_error);
    return shared_->behaviour.config;
  }

  std::expected<std::unique_ptr<InputStream>, std::string> build_input_stream(const StreamConfig& config,
                                                                              DataCallback on_data,
                                                                              ErrorCallback) override {
    {
      std::lock_guard lock(shared_->mu);
      if (shared_->behaviour.build_error) return std::unexpected(*shared_->behaviour.build_error);
      if (config.channels == 0 || config.sample_rate == 0) return std::unexpected(std::string("invalid stream config"));
      ++shared_->counts.streams_built;
      ++shared_->open;
    }
    return std::make_unique<Stream>(shared_, config, std::move(on_data));
  }

 private:
  std::shared_ptr<Host::Shared> shared_;
};

}  // namespace

Host::Host(Behaviour behaviour) : shared_(std::make_shared<Shared>()) { shared_->behaviour = std::move(behaviour); }

void Host::set_behaviour(Behaviour behaviour) {
  std::lock_guard lock(shared_->mu);
  shared_->behaviour = std::move(behaviour);
}

Counts Host::counts() const {
  std::lock_guard lock(shared_->mu);
  return shared_->counts;
}

std::size_t Host::open_streams() const {
  std::lock_guard lock(shared_->mu);
  return shared_->open;
}

std::unique_ptr<Device> Host::default_input_device() {
  std::lock_guard lock(shared_->mu);
  if (!shared_->behaviour.has_input_device) return nullptr;
  ++shared_->counts.devices;
  return std::make_unique<MemoryDevice>(shared_);
}

}  // namespace memory
}  // namespace platform::audio_input
