// The capture engine of live notes: one recording run into one WAV segment, from an audio input
// of this machine or from a recorder's live stream. Each run is a thread of its own that alone
// writes its segment file; the opener waits at most 5 s for its ready report. The audio thread
// of the input only converts, meters and hands samples over: it never touches the file.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/audio_input.h"
#include "runtime/mpsc.h"

namespace livenote::capture {

inline constexpr auto kReadyTimeout = std::chrono::seconds(5);
inline constexpr std::string_view kSystemDefaultId = "ThisMacDefault:__system_default__";

using DeviceLostSender = runtime::mpsc::Sender<std::string>;

// ---- WAV segments ----

// The 44-byte header of 16-bit PCM; both size fields saturate so RIFF never exceeds 0xFFFFFFFF.
std::string wav_header_bytes(std::uint16_t channels, std::uint32_t sample_rate, std::uint64_t data_len);
std::expected<void, std::string> write_wav_header(int fd, std::uint16_t channels, std::uint32_t sample_rate,
                                                  std::uint64_t data_len);

// One open segment. Samples go straight to the file with write(2), so what a crash cuts off is
// only what had not been handed over; the header follows at most about a second behind.
class WavWriter {
 public:
  static std::expected<WavWriter, std::string> create(const std::filesystem::path& path, std::uint16_t channels,
                                                      std::uint32_t sample_rate);
  WavWriter(WavWriter&&) noexcept;
  WavWriter& operator=(WavWriter&&) noexcept;
  ~WavWriter();
  std::expected<void, std::string> write_samples(std::span<const std::int16_t> samples);
  // The final header, then a full sync.
  std::expected<void, std::string> finalize();
  std::uint64_t data_bytes() const { return data_bytes_; }

 private:
  WavWriter() = default;
  int fd_ = -1;
  std::uint64_t data_bytes_ = 0;
  std::uint16_t channels_ = 1;
  std::uint32_t sample_rate_ = 0;
  std::chrono::steady_clock::time_point last_header_update_{};
};

// ---- conversion and metering ----

// clamp(x, -1, 1) x 32767, rounded half away from zero; NaN gives 0.
std::int16_t f32_to_i16(float x);
// 20 log10(max(rms / 32767, 1e-6)): -120 for silence, 0 for a full-scale square wave.
float window_level_dbfs(std::span<const std::int16_t> samples);

// ---- the input configuration cache ----

struct InputConfig {
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  platform::audio_input::SampleFormat format = platform::audio_input::SampleFormat::I16;
  bool operator==(const InputConfig&) const = default;
};
std::optional<InputConfig> cached_input_config(const std::string& device_name);
void cache_input_config(const std::string& device_name, InputConfig config);

// The audio host the microphone path uses: the system's (ALSA) unless a test installed another.
platform::audio_input::Host& audio_host();
void set_audio_host_for_testing(platform::audio_input::Host* host);  // null: the system's again

// ---- events ----

void emit_level(std::string_view meeting_id, float db);
void emit_capture_interrupted(std::string_view meeting_id, std::string_view device_name);
void emit_capture_resumed(std::string_view meeting_id, std::string_view device_name);

// ---- the handle ----

// Told once when a capture thread ends: whoever waits for the file to be let go (the join at stop
// waits for threads abandoned by a stop time-out).
struct ThreadEnd {
  void mark();
  // False when `limit` passed first.
  bool wait_for(std::chrono::milliseconds limit);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
};

class CaptureHandle {
 public:
  CaptureHandle(std::string device_name, bool is_tovrin, std::shared_ptr<std::atomic<bool>> stop,
                std::shared_ptr<std::optional<std::string>> result, std::shared_ptr<ThreadEnd> end, std::thread thread);
  CaptureHandle(CaptureHandle&&) noexcept = default;
  CaptureHandle& operator=(CaptureHandle&&) noexcept = default;
  // A handle dropped without stop() still ends its thread.
  ~CaptureHandle();

  const std::string& device_name() const { return device_name_; }
  bool is_tovrin() const { return is_tovrin_; }
  std::shared_ptr<ThreadEnd> end() const { return end_; }
  // Sets the stop flag and waits for the thread; its result ("finalize wav ..." on failure).
  std::expected<void, std::string> stop();

 private:
  std::string device_name_;
  bool is_tovrin_ = false;
  std::shared_ptr<std::atomic<bool>> stop_;
  std::shared_ptr<std::optional<std::string>> result_;  // the thread's error, when it had one
  std::shared_ptr<ThreadEnd> end_;
  std::thread thread_;
};

// Opens a segment on the device named by `device_id` (forms in sources.h): absent or the system
// default id → the default input (or QUORVANE_LIVENOTE_AUDIO_DEVICE), "K7Stream:<serial>" → the
// recorder's live stream, anything else → that listed input. Returns once the capture runs, has
// failed, or 5 s have passed.
std::expected<CaptureHandle, std::string> start_segment_for_device(const std::filesystem::path& segment,
                                                                    const std::string& meeting_id,
                                                                    const std::optional<std::string>& device_id,
                                                                    DeviceLostSender device_lost);
std::expected<CaptureHandle, std::string> start_segment(const std::filesystem::path& segment, const std::string& meeting_id,
                                                         const std::optional<std::string>& device_id,
                                                         DeviceLostSender device_lost);
// The recorder branch (capture_k7.cpp).
std::expected<CaptureHandle, std::string> start_k7_segment(const std::filesystem::path& segment,
                                                            const std::string& meeting_id, const std::string& serial,
                                                            DeviceLostSender device_lost);

// The launch's one look at the default input's configuration, so the first note opens at once:
// on a thread of its own, "livenote-prewarm-default-input-config". False (and a warning) when the
// thread could not be started.
bool spawn_prewarm_default_input_config();
// That thread's body: asks the default input once, unless its configuration is cached already.
void prewarm_default_input_config();

// Joins the capture threads that were given up on at open (they end on their own within one loop
// pass); called at quit so no capture thread outlives the app.
void join_abandoned_threads();

// Given up on at open: joined by join_abandoned_threads().
void park_abandoned(std::thread thread);

}  // namespace livenote::capture
