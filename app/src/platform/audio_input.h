// Audio input: the system's default input device, its default configuration and input streams
// that hand captured samples to a callback on a thread of their own.
//
// Backends: ALSA (default_host(), the real one on Linux: the "default" capture device and every
// capture PCM the configuration names), an in-memory host for tests whose streams deliver silence
// at the configured rate, and a file host for tests whose devices play WAV files as a microphone
// would, and can vanish, stall or refuse to open on request.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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
  // The device's name; reading it can fail (a device that is going away).
  virtual std::expected<std::string, std::string> name() const = 0;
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
  // Every device that offers at least one input configuration, in the host's order.
  virtual std::expected<std::vector<std::unique_ptr<Device>>, std::string> input_devices() = 0;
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
  std::expected<std::vector<std::unique_ptr<Device>>, std::string> input_devices() override;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace memory

// ---- file backend ----
namespace file {

// One device: a 16-bit PCM WAV file played as the device's input, at its own rate and channels.
struct DeviceSpec {
  std::string name;
  std::filesystem::path wav;
  SampleFormat format = SampleFormat::I16;  // I16 or F32 (the file's samples scaled to [-1, 1))
  double speed = 1.0;                       // 1: real time; 0: as fast as the receiver takes it
  std::size_t frames_per_buffer = 0;        // 0: 10 ms of frames
  std::optional<std::string> name_error;    // name() fails with this text
  std::optional<std::string> config_error;  // default_input_config fails
  std::optional<std::string> build_error;   // build_input_stream fails
  std::optional<std::uint64_t> lose_after_frames;   // the device disappears (error callback) here
  std::optional<std::uint64_t> stall_after_frames;  // delivery stops without an error here
  // After the file's last frame: silence at the same pace (a microphone in a quiet room).
  bool silence_after_end = true;
  bool loop = false;  // after the last frame, the file again (long runs from a short file)
  // Closing a stream takes this long (a driver that hangs on close).
  std::chrono::milliseconds close_delay{0};
};

// What one device's streams did, for tests.
struct Played {
  std::uint64_t frames = 0;  // frames handed to callbacks, silence included
  std::size_t streams_built = 0;
  std::size_t open = 0;
};

class Host : public audio_input::Host {
 public:
  // `default_index`: which device is the default input; none: no default.
  explicit Host(std::vector<DeviceSpec> devices, std::optional<std::size_t> default_index = 0);
  ~Host() override;
  // Replaces the devices (a device unplugged or plugged in); open streams go on as they were.
  void set_devices(std::vector<DeviceSpec> devices, std::optional<std::size_t> default_index = 0);
  Played played(std::string_view name) const;

  std::unique_ptr<Device> default_input_device() override;
  std::expected<std::vector<std::unique_ptr<Device>>, std::string> input_devices() override;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace file
}  // namespace platform::audio_input
