// Audio input: the system's default input device, its default configuration and input streams
// that hand captured samples to a callback on a thread of their own.
//
// Backends: ALSA (default_host(), the real one on Linux: the "default" capture device) and an
// in-memory host for tests whose streams deliver silence at the configured rate.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace platform::audio_input {

enum class SampleFormat { I16, I32, F32 };
std::string_view sample_format_name(SampleFormat format);
std::size_t bytes_per_sample(SampleFormat format);

struct StreamConfig {
  std::uint16_t channels = 1;
  std::uint32_t sample_rate = 48000;
  SampleFormat format = SampleFormat::I16;
  friend bool operator==(const StreamConfig&, const StreamConfig&) = default;
};

// Interleaved samples in the stream's format; the bytes are valid only during the call, which
// runs on the stream's own thread.
using DataCallback = std::function<void(std::span<const std::byte> samples)>;
// A failure while the stream runs; the stream stops delivering after it.
using ErrorCallback = std::function<void(const std::string& error)>;

class InputStream {
 public:
  // Stops capturing and closes the device.
  virtual ~InputStream() = default;
  virtual std::expected<void, std::string> start() = 0;
};

class Device {
 public:
  virtual ~Device() = default;
  virtual std::string name() const = 0;
  virtual std::expected<StreamConfig, std::string> default_input_config() = 0;
  virtual std::expected<std::unique_ptr<InputStream>, std::string> build_input_stream(const StreamConfig& config,
                                                                                      DataCallback on_data,
                                                                                      ErrorCallback on_error) = 0;
};

class Host {
 public:
  virtual ~Host() = default;
  // Null when the system has no default input device.
  virtual std::unique_ptr<Device> default_input_device() = 0;
};

// The system's audio host (ALSA).
Host& default_host();

// ---- in-memory backend ----
namespace memory {

struct Behaviour {
  bool has_input_device = true;
  StreamConfig config{};
  std::optional<std::string> config_error;  // default_input_config fails with this text
  std::optional<std::string> build_error;   // build_input_stream fails with this text
  std::optional<std::string> start_error;   // start fails with this text
};

// What the host's devices did, for tests.
struct Counts {
  std::size_t devices = 0;         // default_input_device answers with a device
  std::size_t streams_built = 0;
  std::size_t streams_started = 0;
  std::size_t streams_closed = 0;
  std::size_t buffers_delivered = 0;
};

class Host : public audio_input::Host {
 public:
  explicit Host(Behaviour behaviour = {});
  void set_behaviour(Behaviour behaviour);
  Counts counts() const;
  std::size_t open_streams() const;

  std::unique_ptr<Device> default_input_device() override;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace memory
}  // namespace platform::audio_input
