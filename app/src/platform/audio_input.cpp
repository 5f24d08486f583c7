/*
 * Provides two input backends that need no sound hardware: `memory` delivers silence and can be
 * told to fail, and `file` plays 16-bit WAV files as if they were devices. In both, a Host hands
 * out Devices, a Device builds an InputStream, and start() launches a thread that passes buffers
 * to the data callback until the stream is destroyed or, for a file, playback ends. Host, devices
 * and streams hold one Shared object through shared_ptr, so it lasts as long as any of them. Its
 * mutex is not recursive and is not held during callbacks, which may therefore ask the Host for
 * its counts.
 */
#include "platform/audio_input.h"
#include "bytes.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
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

// State common to a memory Host and everything it handed out. `open` counts streams built and not
// yet destroyed, started or not; `mu` guards the other fields.
struct Host::Shared {
  mutable std::mutex mu;
  Behaviour behaviour;
  Counts counts;
  std::size_t open = 0;
};

namespace {

constexpr auto BUFFER_PERIOD = std::chrono::milliseconds(10);

// Delivers silence from its own thread. It must not be destroyed from inside its data callback,
// because the destructor joins the thread that the callback runs on.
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
    // A hundredth of a second of frames, matching BUFFER_PERIOD: 48000 Hz gives 480 frames, and
    // with two I16 channels a 1920-byte buffer. Rates under 100 Hz would divide to 0, so one frame
    // is the least.
    const std::size_t frames = std::max<std::size_t>(1, config_.sample_rate / 100);
    const std::vector<std::byte> silence(frames * config_.channels * bytes_per_sample(config_.format));
    while (!stop.stop_requested()) {
      if (on_data_) on_data_(silence);
      {
        std::lock_guard lock(shared_->mu);
        ++shared_->counts.buffers_delivered;
      }
      std::unique_lock lk(sleep_mu_);
      // The predicate is always false, so the wait ends after the period, or at once on a stop
      // request; closing the stream does not sit out the period.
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
  std::expected<std::string, std::string> name() const override { return std::string("memory input"); }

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

// Devices read the behaviour at call time, so this also changes what those already handed out will
// do.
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

std::expected<std::vector<std::unique_ptr<Device>>, std::string> Host::input_devices() {
  std::vector<std::unique_ptr<Device>> out;
  // Called without holding `mu`, which default_input_device locks itself. A listing therefore adds
  // to counts.devices too, and with no device the list is empty rather than an error.
  if (auto d = default_input_device()) out.push_back(std::move(d));
  return out;
}

}  // namespace memory

// ---- file backend ----
namespace file {

// A file's samples; Host::Shared keeps them, so the type lives beside it rather than in the file's own names.
struct Pcm {
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  std::vector<std::int16_t> samples;  // interleaved
};

namespace {

// Walks the RIFF chunks up to the first `data` chunk that follows a `fmt ` chunk. A returned Pcm
// has nonzero channels and rate and holds whole frames; play() relies on this when it divides by
// them.
std::expected<Pcm, std::string> read_wav(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected("cannot open " + path.string());
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  if (bytes.size() < 12 || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 4, "WAVE") != 0)
    return std::unexpected("not a WAV file: " + path.string());
  Pcm pcm;
  bool fmt_seen = false;
  std::size_t pos = 12;
  while (pos + 8 <= bytes.size()) {
    const std::string id = bytes.substr(pos, 4);
    const std::uint64_t len = bytes::le32(bytes.data() + pos + 4);
    const std::size_t body = pos + 8;
    if (id == "fmt " && len >= 16 && body + 16 <= bytes.size()) {
      if (bytes::le16(bytes.data() + body) != 1 || bytes::le16(bytes.data() + body + 14) != 16)
        return std::unexpected("only 16-bit PCM WAV files can be played: " + path.string());
      pcm.channels = bytes::le16(bytes.data() + body + 2);
      pcm.sample_rate = bytes::le32(bytes.data() + body + 4);
      fmt_seen = true;
    } else if (id == "data" && fmt_seen) {
      // The stated length is cut to what the file holds, so a truncated recording still plays. The
      // halving turns bytes into samples.
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(len, bytes.size() - body)) / 2;
      pcm.samples.resize(n);
      std::memcpy(pcm.samples.data(), bytes.data() + body, n * 2);
      if (pcm.channels == 0 || pcm.sample_rate == 0) return std::unexpected("bad WAV format: " + path.string());
      // Drops an incomplete last frame: 7 samples in 2 channels become 6. It comes after the zero
      // check because `n % 0` is undefined.
      pcm.samples.resize(n - n % pcm.channels);
      return pcm;
    }
    // Chunks are padded to an even length: a 5-byte chunk at 12 has its body at 20 and the next
    // chunk at 26.
    pos = body + static_cast<std::size_t>(len) + (len & 1);
  }
  return std::unexpected("no audio in WAV file: " + path.string());
}

}  // namespace

struct Host::Shared {
  mutable std::mutex mu;
  std::vector<DeviceSpec> devices;
  std::optional<std::size_t> default_index;
  // Keyed by device name, so devices with the same name add to the same counts; std::less<> allows
  // the string_view lookup in played().
  std::map<std::string, Played, std::less<>> played;
  std::map<std::filesystem::path, std::shared_ptr<const Pcm>> cache;  // files read once
};

namespace {

class FileStream : public InputStream {
 public:
  FileStream(std::shared_ptr<Host::Shared> shared, DeviceSpec spec, std::shared_ptr<const Pcm> pcm,
             DataCallback on_data, ErrorCallback on_error)
      : shared_(std::move(shared)), spec_(std::move(spec)), pcm_(std::move(pcm)), on_data_(std::move(on_data)),
        on_error_(std::move(on_error)) {}
  ~FileStream() override {
    // Stops and joins before `mu` is taken: play() locks it after each buffer, so joining under
    // the lock could deadlock. The stream stays counted as open through close_delay.
    thread_ = {};
    if (spec_.close_delay.count() > 0) std::this_thread::sleep_for(spec_.close_delay);
    std::lock_guard l(shared_->mu);
    --shared_->played[spec_.name].open;
  }
  std::expected<void, std::string> start() override {
    // A thread that has finished playing stays joinable, so a second start() does not replay the
    // file.
    if (!thread_.joinable()) thread_ = std::jthread([this](std::stop_token stop) { play(stop); });
    return {};
  }

 private:
  void play(std::stop_token stop) {
    const std::size_t ch = pcm_->channels;
    const std::size_t frames_per = spec_.frames_per_buffer ? spec_.frames_per_buffer : std::max<std::size_t>(1, pcm_->sample_rate / 100);
    const std::uint64_t total = pcm_->samples.size() / ch;
    std::vector<std::int16_t> i16(frames_per * ch);
    std::vector<float> f32(frames_per * ch);
    const auto begun = std::chrono::steady_clock::now();
    std::uint64_t pos = 0;
    std::mutex sleep_mu;
    std::condition_variable_any sleep_cv;
    while (!stop.stop_requested()) {
      // Tested before the stall point, so if both are reached together the device is lost. The
      // error goes out once, as the thread then ends.
      if (spec_.lose_after_frames && pos >= *spec_.lose_after_frames) {
        if (on_error_) on_error_("device disconnected: " + spec_.name);
        return;
      }
      if (spec_.stall_after_frames && pos >= *spec_.stall_after_frames) {
        std::unique_lock lk(sleep_mu);
        // Nothing but a stop request ends this wait; until then the stream delivers no data and
        // reports no error.
        sleep_cv.wait(lk, stop, [] { return false; });
        return;
      }
      if (pos >= total && !spec_.silence_after_end) return;
      std::uint64_t n = frames_per;
      // Shortens the buffer to land exactly on the limit: with 480-frame buffers and a loss after
      // 1000 frames of a longer file, 480, 480 and 40 are delivered, then the error. `pos` is
      // below the limit here, so the unsigned subtraction cannot wrap.
      if (spec_.lose_after_frames) n = std::min<std::uint64_t>(n, *spec_.lose_after_frames - pos);
      if (spec_.stall_after_frames) n = std::min<std::uint64_t>(n, *spec_.stall_after_frames - pos);
      for (std::uint64_t f = 0; f < n; ++f) {
        // Testing `total` avoids a modulo by zero for an empty file. Past the end without looping,
        // samples are 0, so a 1000-frame file in 480-frame buffers has 40 real frames and 440
        // silent ones in its third buffer.
        const std::uint64_t at = spec_.loop && total ? (pos + f) % total : pos + f;
        for (std::size_t c = 0; c < ch; ++c) i16[f * ch + c] = at < total ? pcm_->samples[at * ch + c] : std::int16_t{0};
      }
      const std::size_t count = static_cast<std::size_t>(n) * ch;
      if (spec_.format == SampleFormat::F32) {
        // Maps the 16-bit range to [-1, 1): -32768 becomes -1.0 and 16384 becomes 0.5.
        for (std::size_t k = 0; k < count; ++k) f32[k] = static_cast<float>(i16[k]) / 32768.0f;
        if (on_data_) on_data_(std::as_bytes(std::span(f32.data(), count)));
      } else if (on_data_) {
        on_data_(std::as_bytes(std::span(i16.data(), count)));
      }
      pos += n;
      {
        std::lock_guard l(shared_->mu);
        shared_->played[spec_.name].frames += n;
      }
      // Due times are reckoned from the start of playback, not from the last buffer, so callback
      // time and late wake-ups do not add up. At 48000 Hz and speed 2, frame 4800 is due after 50
      // ms. A speed of 0 or less delivers without pausing.
      if (spec_.speed > 0) {
        const auto due = begun + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                     std::chrono::duration<double>(static_cast<double>(pos) / pcm_->sample_rate / spec_.speed));
        std::unique_lock lk(sleep_mu);
        sleep_cv.wait_until(lk, stop, due, [] { return false; });
      }
    }
  }

  std::shared_ptr<Host::Shared> shared_;
  DeviceSpec spec_;
  std::shared_ptr<const Pcm> pcm_;
  DataCallback on_data_;
  ErrorCallback on_error_;
  std::jthread thread_;
};

// Keeps its own copy of the DeviceSpec, so a later set_devices does not alter a device already
// handed out.
class FileDevice : public Device {
 public:
  FileDevice(std::shared_ptr<Host::Shared> shared, DeviceSpec spec) : shared_(std::move(shared)), spec_(std::move(spec)) {}
  std::expected<std::string, std::string> name() const override {
    if (spec_.name_error) return std::unexpected(*spec_.name_error);
    return spec_.name;
  }
  std::expected<StreamConfig, std::string> default_input_config() override {
    if (spec_.config_error) return std::unexpected(*spec_.config_error);
    auto pcm = load();
    if (!pcm) return std::unexpected(pcm.error());
    return StreamConfig{(*pcm)->channels, (*pcm)->sample_rate, spec_.format};
  }
  std::expected<std::unique_ptr<InputStream>, std::string> build_input_stream(const StreamConfig& config,
                                                                              DataCallback on_data,
                                                                              ErrorCallback on_error) override {
    if (spec_.build_error) return std::unexpected(*spec_.build_error);
    auto pcm = load();
    if (!pcm) return std::unexpected(pcm.error());
    // No conversion is done: channels, rate and format must equal what default_input_config
    // reports.
    if (config.channels != (*pcm)->channels || config.sample_rate != (*pcm)->sample_rate || config.format != spec_.format)
      return std::unexpected(std::string("stream configuration not supported by this device"));
    {
      std::lock_guard l(shared_->mu);
      auto& p = shared_->played[spec_.name];
      ++p.streams_built;
      ++p.open;
    }
    return std::make_unique<FileStream>(shared_, spec_, *pcm, std::move(on_data), std::move(on_error));
  }

 private:
  // `mu` is held through the read, so two threads asking for the same path read it once. Failures
  // are not cached, and the next call tries again.
  std::expected<std::shared_ptr<const Pcm>, std::string> load() {
    std::lock_guard l(shared_->mu);
    if (auto it = shared_->cache.find(spec_.wav); it != shared_->cache.end()) return it->second;
    auto pcm = read_wav(spec_.wav);
    if (!pcm) return std::unexpected(pcm.error());
    auto shared = std::make_shared<const Pcm>(std::move(*pcm));
    shared_->cache[spec_.wav] = shared;
    return shared;
  }
  std::shared_ptr<Host::Shared> shared_;
  DeviceSpec spec_;
};

}  // namespace

Host::Host(std::vector<DeviceSpec> devices, std::optional<std::size_t> default_index) : shared_(std::make_shared<Shared>()) {
  set_devices(std::move(devices), default_index);
}
Host::~Host() = default;

void Host::set_devices(std::vector<DeviceSpec> devices, std::optional<std::size_t> default_index) {
  std::lock_guard l(shared_->mu);
  shared_->devices = std::move(devices);
  // An index past the list becomes no default: 2 with two devices gives nullopt, and
  // default_input_device then returns null instead of indexing out of range.
  shared_->default_index = default_index && *default_index < shared_->devices.size() ? default_index : std::nullopt;
}

Played Host::played(std::string_view name) const {
  std::lock_guard l(shared_->mu);
  auto it = shared_->played.find(name);
  return it == shared_->played.end() ? Played{} : it->second;
}

std::unique_ptr<Device> Host::default_input_device() {
  std::lock_guard l(shared_->mu);
  if (!shared_->default_index) return nullptr;
  return std::make_unique<FileDevice>(shared_, shared_->devices[*shared_->default_index]);
}

std::expected<std::vector<std::unique_ptr<Device>>, std::string> Host::input_devices() {
  std::lock_guard l(shared_->mu);
  std::vector<std::unique_ptr<Device>> out;
  for (const auto& d : shared_->devices) out.push_back(std::make_unique<FileDevice>(shared_, d));
  return out;
}

}  // namespace file
}  // namespace platform::audio_input
