// The ALSA backend of audio input: the "default" capture device, which routes to the sound server
// or the first card the way the user's ALSA configuration says, and the other capture PCMs the
// configuration names (its device hints), each opened by its name.
#include <alsa/asoundlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "log/log.h"
#include "platform/audio_input.h"

namespace platform::audio_input {

namespace {

// Passed to both the level check and the debug calls, so the check in quiet_alsa_errors asks about
// the same target it then logs to.
constexpr std::string_view kAudioInputAlsaTarget = "quorvane::platform::audio_input";
constexpr const char* DEFAULT_DEVICE = "default";
// The period asked for, not always the one granted. At 48000 Hz, 1024 frames are about 21 ms of
// sound per read.
constexpr snd_pcm_uframes_t PERIOD_FRAMES = 1024;
constexpr int WAIT_SLICE_MS = 100;  // how soon a closing stream's thread notices

// ALSA prints its own diagnostics to stderr; they belong in our log.
void quiet_alsa_errors(const char* file, int line, const char* function, int err, const char* fmt, ...) {
  // Checked before any formatting, so ALSA's messages cost almost nothing while debug logging is
  // off. Text that does not fit the 512-byte buffer is cut, not overrun.
  if (!logging::enabled(logging::Level::debug, kAudioInputAlsaTarget)) return;
  char text[512];
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(text, sizeof text, fmt, args);
  va_end(args);
  logging::debug(kAudioInputAlsaTarget, "audio_input: alsa", {{"message", text}, {"err", err}, {"at", fmt::format("{}:{} {}", file ? file : "?", line, function ? function : "?")}});
}

// The handler is global to the ALSA library, so it is installed once, however many devices are
// opened and from whichever thread. It has to run before the first ALSA call that may print.
void route_alsa_errors() {
  static std::once_flag once;
  std::call_once(once, [] { snd_lib_error_set_handler(&quiet_alsa_errors); });
}

std::string alsa_error(std::string_view what, int err) { return fmt::format("{}: {}", what, snd_strerror(err)); }

struct PcmCloser {
  void operator()(snd_pcm_t* pcm) const {
    if (pcm) snd_pcm_close(pcm);
  }
};
using PcmHandle = std::unique_ptr<snd_pcm_t, PcmCloser>;

struct HwParamsFree {
  void operator()(snd_pcm_hw_params_t* p) const { snd_pcm_hw_params_free(p); }
};
using HwParams = std::unique_ptr<snd_pcm_hw_params_t, HwParamsFree>;

// Opens a PCM by name for capture, and the handle closes it on every path out of the caller.
// Because of the non-blocking mode, reads on this handle can answer -EAGAIN, which the capture
// loop handles.
std::expected<PcmHandle, std::string> open_capture(const std::string& device) {
  route_alsa_errors();
  snd_pcm_t* raw = nullptr;
  // Non-blocking, so opening never waits for a device another program holds.
  const int rc = snd_pcm_open(&raw, device.c_str(), SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK);
  if (rc < 0) return std::unexpected(alsa_error("snd_pcm_open", rc));
  return PcmHandle(raw);
}

std::expected<HwParams, std::string> all_params(snd_pcm_t* pcm) {
  snd_pcm_hw_params_t* raw = nullptr;
  if (int rc = snd_pcm_hw_params_malloc(&raw); rc < 0) return std::unexpected(alsa_error("snd_pcm_hw_params_malloc", rc));
  HwParams params(raw);
  // Fills the parameters with every configuration the PCM can take. The test calls then query that
  // space, and the set calls shrink it.
  if (int rc = snd_pcm_hw_params_any(pcm, params.get()); rc < 0) return std::unexpected(alsa_error("snd_pcm_hw_params_any", rc));
  return params;
}

// A capture PCM opened with the whole space of its hardware parameters, to test or narrow.
struct OpenedCapture {
  // Members are destroyed in reverse order, so the parameters are freed before the PCM closes.
  PcmHandle pcm;
  HwParams params;
};

std::expected<OpenedCapture, std::string> open_with_params(const std::string& device) {
  auto pcm = open_capture(device);
  if (!pcm) return std::unexpected(pcm.error());
  auto params = all_params(pcm->get());
  if (!params) return std::unexpected(params.error());
  return OpenedCapture{std::move(*pcm), std::move(*params)};
}

snd_pcm_format_t alsa_format(SampleFormat f) {
  switch (f) {
    case SampleFormat::I16: return SND_PCM_FORMAT_S16_LE;
    case SampleFormat::I32: return SND_PCM_FORMAT_S32_LE;
    case SampleFormat::F32: return SND_PCM_FORMAT_FLOAT_LE;
  }
  // Reached only by a value outside the enumeration. The switch has no default, so a compiler can
  // warn when a new format is not mapped.
  return SND_PCM_FORMAT_S16_LE;
}

// Owns an already configured PCM and the thread that reads it. The callbacks run on that thread,
// so they must not destroy the stream: the destructor would then be joining its own thread.
class AlsaStream : public InputStream {
 public:
  AlsaStream(PcmHandle pcm, StreamConfig config, snd_pcm_uframes_t period, DataCallback on_data, ErrorCallback on_error)
      : pcm_(std::move(pcm)), config_(config), period_(period), on_data_(std::move(on_data)), on_error_(std::move(on_error)) {}

  ~AlsaStream() override {
    // Assigning an empty jthread requests a stop and joins. The loop looks at the stop token at
    // least after each wait, so this normally takes up to about 100 ms, plus whatever time a
    // running callback needs.
    thread_ = {};  // stop and join before the device goes
    snd_pcm_drop(pcm_.get());
  }

  std::expected<void, std::string> start() override {
    // A repeated call leaves the running thread alone and reports success.
    if (thread_.joinable()) return {};
    // The device is started before the thread exists, so a failure goes back to the caller as a
    // return value rather than through on_error, and no thread is left behind.
    if (int rc = snd_pcm_start(pcm_.get()); rc < 0) return std::unexpected(alsa_error("snd_pcm_start", rc));
    thread_ = std::jthread([this](std::stop_token stop) { capture(stop); });
    return {};
  }

 private:
  void capture(std::stop_token stop) {
    // Bytes in one frame across all channels: two F32 channels give 2 * 4 = 8, so a period of 1024
    // frames needs a buffer of 8192 bytes.
    const std::size_t frame_bytes = config_.channels * bytes_per_sample(config_.format);
    std::vector<std::byte> buffer(period_ * frame_bytes);  // one period, reused
    while (!stop.stop_requested()) {
      // Zero means the slice passed without data, and the loop goes round to look at the stop
      // token. A negative result is an error code, carried into n below so that wait and read
      // failures share one path.
      const int ready = snd_pcm_wait(pcm_.get(), WAIT_SLICE_MS);
      if (ready == 0) continue;
      const snd_pcm_sframes_t n = ready < 0 ? ready : snd_pcm_readi(pcm_.get(), buffer.data(), period_);
      if (n == -EAGAIN) continue;
      if (n < 0) {
        // An overrun (or a suspend) is recovered; anything else ends the stream.
        if (snd_pcm_recover(pcm_.get(), static_cast<int>(n), 1) == 0) continue;
        if (on_error_) on_error_(alsa_error("snd_pcm_readi", static_cast<int>(n)));
        return;
      }
      // A read may return fewer frames than a period, so the span covers only the n frames just
      // written, not the whole buffer. The next read overwrites it.
      if (on_data_ && n > 0) on_data_(std::span(buffer.data(), static_cast<std::size_t>(n) * frame_bytes));
    }
  }

  PcmHandle pcm_;
  StreamConfig config_;
  snd_pcm_uframes_t period_;
  DataCallback on_data_;
  ErrorCallback on_error_;
  // Declared last because the thread uses the other members: they are constructed before it and
  // destroyed after it.
  std::jthread thread_;
};

// Holds only the PCM's name. Each query or build opens the PCM afresh, so an idle device object
// keeps nothing open, and a device that has since gone shows up as an open error.
class AlsaDevice : public Device {
 public:
  explicit AlsaDevice(std::string pcm_name) : pcm_name_(std::move(pcm_name)) {}
  std::expected<std::string, std::string> name() const override { return pcm_name_; }

  std::expected<StreamConfig, std::string> default_input_config() override {
    auto opened = open_with_params(pcm_name_);
    if (!opened) return std::unexpected(opened.error());
    snd_pcm_t* p = opened->pcm.get();
    snd_pcm_hw_params_t* hw = opened->params.get();

    StreamConfig c;
    bool have_format = false;
    // The first match wins, in order of preference: a device offering F32 and I32 but not I16 gets
    // F32. Testing does not narrow the parameters, so the channel and rate queries below still see
    // the full space.
    for (SampleFormat f : {SampleFormat::I16, SampleFormat::F32, SampleFormat::I32}) {
      if (snd_pcm_hw_params_test_format(p, hw, alsa_format(f)) == 0) {
        c.format = f;
        have_format = true;
        break;
      }
    }
    if (!have_format) return std::unexpected(std::string("no supported sample format"));

    unsigned channels = 0;
    // Takes the fewest channels the device accepts: 1 where mono is possible, 2 on hardware that
    // is stereo only. The clamp keeps the value within 1 to 64, so the narrowing cast cannot lose
    // anything.
    if (int rc = snd_pcm_hw_params_get_channels_min(hw, &channels); rc < 0)
      return std::unexpected(alsa_error("snd_pcm_hw_params_get_channels_min", rc));
    c.channels = static_cast<std::uint16_t>(std::clamp(channels, 1u, 64u));

    unsigned rate = 0;
    // Prefers 48000, then 44100, and otherwise the highest rate offered: a device limited to 8000
    // to 32000 Hz reports 32000.
    if (snd_pcm_hw_params_test_rate(p, hw, 48000, 0) == 0) {
      rate = 48000;
    } else if (snd_pcm_hw_params_test_rate(p, hw, 44100, 0) == 0) {
      rate = 44100;
    } else if (int rc = snd_pcm_hw_params_get_rate_max(hw, &rate, nullptr); rc < 0) {
      return std::unexpected(alsa_error("snd_pcm_hw_params_get_rate_max", rc));
    }
    if (rate == 0) return std::unexpected(std::string("no supported sample rate"));
    c.sample_rate = rate;
    return c;
  }

  std::expected<std::unique_ptr<InputStream>, std::string> build_input_stream(const StreamConfig& config,
                                                                              DataCallback on_data,
                                                                              ErrorCallback on_error) override {
    if (config.channels == 0 || config.sample_rate == 0) return std::unexpected(std::string("invalid stream config"));
    auto opened = open_with_params(pcm_name_);
    if (!opened) return std::unexpected(opened.error());
    snd_pcm_t* p = opened->pcm.get();
    snd_pcm_hw_params_t* hw = opened->params.get();
    // Each set call narrows what the later ones can choose from. Format, channels and rate are
    // exact requests, so an unsupported one fails here instead of being replaced by a near value
    // the receiver would not know about.
    if (int rc = snd_pcm_hw_params_set_access(p, hw, SND_PCM_ACCESS_RW_INTERLEAVED); rc < 0)
      return std::unexpected(alsa_error("snd_pcm_hw_params_set_access", rc));
    if (int rc = snd_pcm_hw_params_set_format(p, hw, alsa_format(config.format)); rc < 0)
      return std::unexpected(alsa_error("snd_pcm_hw_params_set_format", rc));
    if (int rc = snd_pcm_hw_params_set_channels(p, hw, config.channels); rc < 0)
      return std::unexpected(alsa_error("snd_pcm_hw_params_set_channels", rc));
    if (int rc = snd_pcm_hw_params_set_rate(p, hw, config.sample_rate, 0); rc < 0)
      return std::unexpected(alsa_error("snd_pcm_hw_params_set_rate", rc));
    snd_pcm_uframes_t period = PERIOD_FRAMES;
    int dir = 0;
    // ALSA writes the period it chose back into period, and both the buffer size and the stream's
    // read size follow from it.
    if (int rc = snd_pcm_hw_params_set_period_size_near(p, hw, &period, &dir); rc < 0)
      return std::unexpected(alsa_error("snd_pcm_hw_params_set_period_size_near", rc));
    // A few periods of buffer: devices without a hardware limit (plugins over "null") would
    // otherwise take the largest buffer they can, hundreds of megabytes.
    snd_pcm_uframes_t buffer = period * 8;
    if (int rc = snd_pcm_hw_params_set_buffer_size_near(p, hw, &buffer); rc < 0)
      return std::unexpected(alsa_error("snd_pcm_hw_params_set_buffer_size_near", rc));
    if (int rc = snd_pcm_hw_params(p, hw); rc < 0) return std::unexpected(alsa_error("snd_pcm_hw_params", rc));
    if (int rc = snd_pcm_prepare(p); rc < 0) return std::unexpected(alsa_error("snd_pcm_prepare", rc));
    // Changes only how many frames one read asks for; the device keeps the period already
    // installed above.
    if (period == 0 || period > 1u << 16) period = PERIOD_FRAMES;  // keep the read buffer bounded
    return std::make_unique<AlsaStream>(std::move(opened->pcm), config, period, std::move(on_data), std::move(on_error));
  }

 private:
  std::string pcm_name_;
};

// A PCM exists for capture when it opens; one that is busy exists too.
bool capture_exists(const std::string& name) {
  auto pcm = open_capture(name);
  // The error is known only as text, so the busy case is recognised by building the same message.
  // The "snd_pcm_open" prefix here must stay identical to the one in open_capture.
  if (!pcm && pcm.error() != alsa_error("snd_pcm_open", -EBUSY)) {
    logging::debug(kAudioInputAlsaTarget, "audio_input: capture device not available", {{"device", name}, {"error", pcm.error()}});
    return false;
  }
  return true;
}

struct HintsFree {
  void operator()(void** hints) const { snd_device_name_free_hint(hints); }
};

// Copies the hint and frees ALSA's malloc'ed string. A missing hint becomes an empty string, which
// for IOID means the PCM works in both directions.
std::string take_hint(void* hint, const char* id) {
  char* v = snd_device_name_get_hint(hint, id);
  std::string out = v ? v : "";
  std::free(v);
  return out;
}

class AlsaHost : public Host {
 public:
  std::unique_ptr<Device> default_input_device() override {
    if (!capture_exists(DEFAULT_DEVICE)) return nullptr;
    return std::make_unique<AlsaDevice>(DEFAULT_DEVICE);
  }

  // The configuration's PCM hints that capture (IOID absent or "Input") and open, in its order;
  // the configuration is read again first, so a device added since the last call is seen.
  std::expected<std::vector<std::unique_ptr<Device>>, std::string> input_devices() override {
    route_alsa_errors();
    snd_config_update();
    void** raw = nullptr;
    if (int rc = snd_device_name_hint(-1, "pcm", &raw); rc < 0) return std::unexpected(alsa_error("snd_device_name_hint", rc));
    // Owns the whole list until return, while the loop walks the raw pointer to its null
    // terminator.
    std::unique_ptr<void*, HintsFree> hints(raw);
    std::vector<std::unique_ptr<Device>> out;
    for (void** h = raw; h && *h; ++h) {
      const std::string name = take_hint(*h, "NAME");
      const std::string io = take_hint(*h, "IOID");
      if (name.empty() || (!io.empty() && io != "Input")) continue;
      // The "null" PCM is ALSA's dummy, with no device behind it, so it is not listed although it
      // opens.
      if (name == "null" || !capture_exists(name)) continue;
      out.push_back(std::make_unique<AlsaDevice>(name));
    }
    return out;
  }
};

}  // namespace

Host& default_host() {
  static AlsaHost host;
  return host;
}

}  // namespace platform::audio_input
