/*
 * Records an audio input into a 16-bit PCM WAV segment on a thread of its own and reports levels
 * and device loss meanwhile. start_segment_for_device picks the route, start_segment spawns the
 * thread, and detail::await_ready blocks until it reports a running stream, an error or nothing in
 * time. Audio callbacks convert, meter and queue the samples; the capture thread writes the file
 * and emits the events. Starter and thread share the stop flag, the result, the end mark and the
 * handshake, which decides whether the file is kept. Stopping or destroying the handle joins the
 * thread.
 */
#include "livenote/capture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <variant>

#include <fmt/format.h>

#include "bytes.h"
#include "fs/umask.h"
#include "json/writer.h"
#include "livenote/capture_detail.h"
#include "livenote/sources.h"
#include "log/log.h"
#include "runtime/thread_set.h"
#include "shell/current_app.h"
#include "text/text.h"

namespace livenote::capture {

namespace ai = platform::audio_input;

namespace {

constexpr std::string_view kCaptureTarget = "quorvane::livenote::capture";
// Bounds how long the capture loop sleeps without samples, and so how late it notices the stop and
// interruption flags.
constexpr auto kLoopWait = std::chrono::milliseconds(50);
// Measures the time without any chunk, not quiet sound: a device that delivers zero-valued samples
// keeps resetting it.
constexpr auto kSilenceWatchdog = std::chrono::seconds(2);

std::string capture_os_error(int err) { return std::strerror(err); }

// Loops because pwrite may write less than asked. The explicit offset lets the header be rewritten
// at 0 between appends without a file position to save and restore.
std::expected<void, std::string> pwrite_all(int fd, const char* data, std::size_t n, off_t at) {
  while (n > 0) {
    const ssize_t w = ::pwrite(fd, data, n, at);
    if (w < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(capture_os_error(errno));
    }
    data += w;
    n -= static_cast<std::size_t>(w);
    at += w;
  }
  return {};
}

// Allocated once and never destroyed, so a thread still running while the process tears down its
// statics can go on using it. The same holds for the map and the abandoned list below.
std::mutex& cache_mu() {
  static auto* mu = new std::mutex;
  return *mu;
}
std::map<std::string, InputConfig>& cache_map() {
  static auto* m = new std::map<std::string, InputConfig>;
  return *m;
}

std::atomic<ai::Host*>& host_override() {
  static std::atomic<ai::Host*> h{nullptr};
  return h;
}

std::mutex& abandoned_mu() {
  static auto* mu = new std::mutex;
  return *mu;
}
// Destroying a vector that holds joinable threads would end the process through std::terminate;
// this one is never destroyed, and join_abandoned_threads empties it.
std::vector<std::thread>& abandoned() {
  static auto* v = new std::vector<std::thread>;
  return *v;
}

void emit(std::string_view event, std::string payload) {
  if (auto app = shell::current_app()) app->emit_json(event, std::move(payload));
}

std::string id_name_payload(std::string_view meeting_id, std::string_view device_name) {
  json::Writer w;
  w.begin_object();
  w.key("meetingId");
  w.string(meeting_id);
  w.key("deviceName");
  w.string(device_name);
  w.end_object();
  return w.take();
}

}  // namespace

// ---- WAV ----

std::string wav_header_bytes(std::uint16_t channels, std::uint32_t sample_rate, std::uint64_t data_len) {
  // The size fields have 32 bits. The cap is 0xFFFFFFFF - 36, so that the data + 36 below cannot
  // wrap; a longer recording keeps its samples but states the capped length.
  const auto data = static_cast<std::uint32_t>(std::min<std::uint64_t>(data_len, 0xFFFFFFDBull));
  std::string h;
  h.reserve(44);
  h += "RIFF";
  // The RIFF size leaves out its own 8-byte prefix: 44 - 8 = 36 header bytes plus the data.
  bytes::put_le32(h, data + 36);
  h += "WAVEfmt ";
  bytes::put_le32(h, 16);
  bytes::put_le16(h, 1);
  bytes::put_le16(h, channels);
  bytes::put_le32(h, sample_rate);
  // Bytes per second, two for each sample: 48,000 Hz in stereo gives 192,000, and the block size
  // that follows is 4.
  bytes::put_le32(h, sample_rate * channels * 2u);
  bytes::put_le16(h, static_cast<std::uint16_t>(channels * 2));
  bytes::put_le16(h, 16);
  h += "data";
  bytes::put_le32(h, data);
  return h;
}

std::expected<void, std::string> write_wav_header(int fd, std::uint16_t channels, std::uint32_t sample_rate,
                                                  std::uint64_t data_len) {
  const std::string h = wav_header_bytes(channels, sample_rate, data_len);
  return pwrite_all(fd, h.data(), h.size(), 0);
}

std::expected<WavWriter, std::string> WavWriter::create(const std::filesystem::path& path, std::uint16_t channels,
                                                        std::uint32_t sample_rate) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(capture_os_error(errno));
  WavWriter w;
  // The writer owns the descriptor from here on, so the early returns below close it through the
  // destructor.
  w.fd_ = fd;
  // The recording is the user's, as the meeting's other files: 0666 less the user's umask (the
  // app itself runs under a private one).
  if (::fchmod(fd, 0666 & ~fs::user_umask()) != 0) return std::unexpected(capture_os_error(errno));
  w.channels_ = channels;
  w.sample_rate_ = sample_rate;
  // A header with length 0 makes the file a valid, empty WAV before the first sample arrives, and
  // reserves the 44 bytes that write_samples skips.
  if (auto h = write_wav_header(fd, channels, sample_rate, 0); !h) return std::unexpected(h.error());
  w.last_header_update_ = std::chrono::steady_clock::now();
  return w;
}

// The source is left with fd_ at -1: its destructor then closes nothing, and its write_samples and
// finalize report a closed writer.
WavWriter::WavWriter(WavWriter&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), data_bytes_(o.data_bytes_), channels_(o.channels_), sample_rate_(o.sample_rate_),
      last_header_update_(o.last_header_update_) {}
WavWriter& WavWriter::operator=(WavWriter&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
    data_bytes_ = o.data_bytes_;
    channels_ = o.channels_;
    sample_rate_ = o.sample_rate_;
    last_header_update_ = o.last_header_update_;
  }
  return *this;
}
// Closes without touching the header. Samples written since the last header update are counted in
// it only if finalize ran first.
WavWriter::~WavWriter() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<void, std::string> WavWriter::write_samples(std::span<const std::int16_t> samples) {
  if (fd_ < 0) return std::unexpected(std::string("writer is closed"));
  // Little-endian on every machine this runs on; the samples are the bytes.
  static_assert(std::endian::native == std::endian::little);
  const auto* bytes = reinterpret_cast<const char*>(samples.data());
  // Appends right after the header and the bytes counted so far. data_bytes_ grows only after a
  // full write, so after a failure the next chunk starts at the same offset and overwrites what
  // was partly written.
  if (auto w = pwrite_all(fd_, bytes, samples.size_bytes(), static_cast<off_t>(44 + data_bytes_)); !w) return w;
  data_bytes_ += samples.size_bytes();
  const auto now = std::chrono::steady_clock::now();
  // The length in the header is refreshed on a write, at most once a second, so a recording cut
  // short by a crash still opens with most of its sound. If the refresh fails, last_header_update_
  // stays as it was and the next write tries again.
  if (now - last_header_update_ >= std::chrono::seconds(1)) {
    if (auto h = write_wav_header(fd_, channels_, sample_rate_, data_bytes_); !h) return h;
    last_header_update_ = now;
  }
  return {};
}

// Stores the final length and flushes the file to disk. The descriptor stays open; the destructor
// closes it.
std::expected<void, std::string> WavWriter::finalize() {
  if (fd_ < 0) return std::unexpected(std::string("writer is closed"));
  if (auto h = write_wav_header(fd_, channels_, sample_rate_, data_bytes_); !h) return h;
  if (::fsync(fd_) != 0) return std::unexpected(capture_os_error(errno));
  return {};
}

// ---- conversion and metering ----

std::int16_t f32_to_i16(float x) {
  // NaN has to go first: std::clamp passes it through, and lround has no defined result for it.
  // Both signs scale by 32767, so -1.0 becomes -32767 and 0.5 becomes 16384.
  if (std::isnan(x)) return 0;
  const float c = std::clamp(x, -1.0f, 1.0f);
  return static_cast<std::int16_t>(std::lround(static_cast<double>(c) * 32767.0));
}

float window_level_dbfs(std::span<const std::int16_t> samples) {
  if (samples.empty()) return -120.0f;
  double sum = 0;
  for (std::int16_t s : samples) sum += static_cast<double>(s) * s;
  const auto rms = static_cast<float>(std::sqrt(sum / static_cast<double>(samples.size())));
  // The lower bound 0.000001 keeps the logarithm finite for silence: 20 * log10(0.000001) = -120,
  // the value returned above for an empty window. A constant amplitude of 32767 gives 0.
  return 20.0f * std::log10(std::max(rms / 32767.0f, 0.000001f));
}

// ---- cache and host ----

std::optional<InputConfig> cached_input_config(const std::string& device_name) {
  // Returns a copy taken under the lock. Entries are keyed by device name alone and stay until
  // cache_input_config overwrites them.
  std::lock_guard l(cache_mu());
  auto it = cache_map().find(device_name);
  if (it == cache_map().end()) return std::nullopt;
  return it->second;
}

void cache_input_config(const std::string& device_name, InputConfig config) {
  std::lock_guard l(cache_mu());
  cache_map()[device_name] = config;
}

ai::Host& audio_host() {
  if (ai::Host* h = host_override().load()) return *h;
  return ai::default_host();
}
// Stores the pointer without owning it: the host must outlive its use here. Null brings back the
// default host.
void set_audio_host_for_testing(ai::Host* host) { host_override().store(host); }

// ---- events ----

void emit_level(std::string_view meeting_id, float db) {
  // Spares building the payload when there is no app to receive it; emit looks the app up again,
  // since it may be gone by then.
  if (!shell::current_app()) return;
  json::Writer w;
  w.begin_object();
  w.key("meetingId");
  w.string(meeting_id);
  w.key("db");
  w.f32(db);  // not finite: null
  w.end_object();
  emit("livenote:level", w.take());
}
void emit_capture_interrupted(std::string_view meeting_id, std::string_view device_name) {
  if (!shell::current_app()) return;
  emit("livenote:capture-interrupted", id_name_payload(meeting_id, device_name));
}
void emit_capture_resumed(std::string_view meeting_id, std::string_view device_name) {
  if (!shell::current_app()) return;
  emit("livenote:capture-resumed", id_name_payload(meeting_id, device_name));
}

// ---- handle ----

void ThreadEnd::mark() {
  {
    std::lock_guard l(mu_);
    done_ = true;
  }
  // done_ is never set back, so a wait_for that starts after this returns true at once.
  cv_.notify_all();
}
// True once the thread has marked its end, false when the limit passes first. The predicate covers
// a mark made before the wait as well as spurious wakeups.
bool ThreadEnd::wait_for(std::chrono::milliseconds limit) {
  std::unique_lock l(mu_);
  return cv_.wait_for(l, limit, [&] { return done_; });
}

CaptureHandle::CaptureHandle(std::string device_name, bool is_tovrin, std::shared_ptr<std::atomic<bool>> stop,
                             std::shared_ptr<std::optional<std::string>> result, std::shared_ptr<ThreadEnd> end,
                             std::thread thread)
    : device_name_(std::move(device_name)), is_tovrin_(is_tovrin), stop_(std::move(stop)), result_(std::move(result)),
      end_(std::move(end)), thread_(std::move(thread)) {}

// Blocks until the thread has finalized its file, and drops its result; a caller that wants the
// error must call stop first. Without the join, destroying a joinable std::thread would terminate
// the process.
CaptureHandle::~CaptureHandle() {
  if (thread_.joinable()) {
    stop_->store(true);
    thread_.join();
  }
}

std::expected<void, std::string> CaptureHandle::stop() {
  if (stop_) stop_->store(true);
  if (!thread_.joinable()) return {};
  thread_.join();
  // Read without a lock: the thread has been joined, so its write is complete and visible. A
  // second stop finds nothing to join and returns success, so the error is reported once.
  if (*result_) return std::unexpected(**result_);
  return {};
}

void park_abandoned(std::thread thread) {
  std::lock_guard l(abandoned_mu());
  abandoned().push_back(std::move(thread));
}

void join_abandoned_threads() {
  // The list is swapped out so that the joins run without the lock and park_abandoned is not held
  // up. A thread parked meanwhile waits for the next call.
  std::vector<std::thread> threads;
  {
    std::lock_guard l(abandoned_mu());
    threads.swap(abandoned());
  }
  for (auto& t : threads)
    if (t.joinable()) t.join();
}

// ---- shared open machinery ----

namespace detail {

void Handshake::resolve(State s) {
  {
    std::lock_guard l(mu);
    state = s;
  }
  cv.notify_all();
}
// Has no time limit, so whoever starts a thread must resolve the handshake on each path, as
// await_ready does.
Handshake::State Handshake::wait_resolved() {
  std::unique_lock l(mu);
  cv.wait(l, [&] { return state != State::pending; });
  return state;
}

// Copies of the result point to the same four objects, which therefore live on when the starter
// gives up before the thread ends.
ThreadShared make_shared_state() {
  ThreadShared s;
  s.stop = std::make_shared<std::atomic<bool>>(false);
  s.result = std::make_shared<std::optional<std::string>>();
  s.end = std::make_shared<ThreadEnd>();
  s.handshake = std::make_shared<Handshake>();
  return s;
}

std::expected<void, std::string> create_segment_dir(const std::filesystem::path& segment) {
  const auto dir = segment.parent_path();
  std::error_code ec;
  // A bare file name has no parent and needs no directory. A directory that already exists is no
  // error.
  if (!dir.empty()) std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(fmt::format("create segment dir {}: {}", dir.string(), ec.message()));
  return {};
}

void finish_thread(const ThreadShared& s, const std::filesystem::path& segment, bool created_file,
                   std::optional<std::string> result) {
  // A file that was never reported ready belongs to no session: it must not linger beside the
  // segments a later attempt writes.
  if (created_file && s.handshake->wait_resolved() != Handshake::State::accepted) {
    std::error_code ec;
    std::filesystem::remove(segment, ec);
  }
  *s.result = std::move(result);
  // Comes last: whoever sees the end mark finds the result stored and a rejected file already
  // removed.
  s.end->mark();
}

// Turns the thread's first message into a handle or an error. It takes over the thread on each
// path: into the handle, joined here, or parked.
std::expected<CaptureHandle, std::string> await_ready(ThreadShared s, ReadyReceiver& ready, std::thread thread,
                                                      std::string_view timeout_text) {
  Ready msg;
  const auto deadline = std::chrono::steady_clock::now() + kReadyTimeout;
  runtime::mpsc::RecvStatus st = runtime::mpsc::RecvStatus::timed_out;
  // A receive that times out early is repeated with what is left of the time. A closed channel
  // ends the loop at once, as the thread can no longer report.
  while (st == runtime::mpsc::RecvStatus::timed_out && std::chrono::steady_clock::now() < deadline)
    st = ready.recv_for(deadline - std::chrono::steady_clock::now(), msg);
  if (st == runtime::mpsc::RecvStatus::value) {
    if (auto* ok = std::get_if<ReadyOk>(&msg)) {
      s.handshake->resolve(Handshake::State::accepted);
      return CaptureHandle(ok->device_name, ok->is_tovrin, s.stop, s.result, s.end, std::move(thread));
    }
    // Must come before the join: with a file created, the thread waits in finish_thread for this
    // answer, and joining first would block both sides for good.
    s.handshake->resolve(Handshake::State::abandoned);
    thread.join();
    return std::unexpected(std::get<std::string>(msg));
  }
  // Nothing in time, or the thread ended without a word: it is told to stop and left to end on
  // its own; it is joined at quit.
  s.stop->store(true);
  // If the stream opens after all, the thread finds the stop flag on its first pass through the
  // loop, and finish_thread then removes the file.
  s.handshake->resolve(Handshake::State::abandoned);
  park_abandoned(std::move(thread));
  return std::unexpected(std::string(timeout_text));
}

}  // namespace detail

namespace {

using detail::Ready;
using detail::ReadyOk;
using detail::ThreadShared;

// Held by value, because start_segment can return on a timeout while the thread still uses them.
struct MicArgs {
  std::filesystem::path segment;
  std::string meeting_id;
  std::optional<std::string> device_id;
  std::optional<std::string> env_device;
  ThreadShared shared;
  runtime::mpsc::Sender<Ready> ready;
  DeviceLostSender lost;
};

struct Resolved {
  std::unique_ptr<ai::Device> device;
  bool system_default = false;
};

// Accepts one leading plus sign and otherwise digits alone: "+3" gives 3, while "", "-1", "3x" and
// a value beyond 32 bits give nothing.
std::optional<std::uint32_t> parse_ordinal(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint32_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// An explicit id wins over the environment's device name, and with neither the system default is
// used. A named device that is missing is an error, not a reason to fall back to the default.
std::expected<Resolved, std::string> resolve_device(ai::Host& host, const std::optional<std::string>& id,
                                                    const std::optional<std::string>& env) {
  auto default_device = [&]() -> std::expected<Resolved, std::string> {
    auto d = host.default_input_device();
    if (!d) return std::unexpected(std::string("no default input device available"));
    return Resolved{std::move(d), true};
  };
  if (!id && !env) return default_device();
  if (!id) {
    auto list = host.input_devices();
    if (!list) return std::unexpected(fmt::format("enumerate input devices: {}", list.error()));
    for (auto& d : *list) {
      auto n = d->name();
      if (n && *n == *env) return Resolved{std::move(d), false};
    }
    return std::unexpected(fmt::format("no input device named {}", *env));
  }
  if (id->starts_with("ThisMacDefault:")) return default_device();
  const std::string gone = fmt::format("device_id {} no longer resolves (device count/ordinal changed since listing)", *id);
  // The id reads prefix, name, ordinal. Cutting at the first and the last colon lets the name hold
  // colons itself: "x:USB:Mic:1" gives the name "USB:Mic" and the ordinal 1.
  const auto first = id->find(':');
  if (first == std::string::npos) return std::unexpected(gone);
  const std::string_view rest = std::string_view(*id).substr(first + 1);
  const auto last = rest.rfind(':');
  if (last == std::string_view::npos) return std::unexpected(gone);
  const std::string_view name = rest.substr(0, last);
  const auto ordinal = parse_ordinal(rest.substr(last + 1));
  if (!ordinal) return std::unexpected(gone);
  auto list = host.input_devices();
  if (!list) return std::unexpected(gone);
  std::uint32_t seen = 0;
  for (auto& d : *list) {
    const std::string n = d->name().value_or("");
    if (n != name) continue;
    // Counts only devices of the same name, from 0, so ordinal 1 is the second of them in the
    // host's order.
    if (seen++ == *ordinal) return Resolved{std::move(d), false};
  }
  return std::unexpected(gone);
}

// The level window of the data callback: samples of every channel together.
struct Meter {
  // Must be at least 1: with 0, feed would take nothing from its input and loop forever.
  std::size_t window;
  std::vector<std::int16_t> pending;
  runtime::mpsc::Sender<float> levels;
  void feed(std::span<const std::int16_t> s) {
    while (!s.empty()) {
      // Takes what completes the window and no more. With a window of 2,400 and 2,000 pending, a
      // chunk of 1,000 gives 400 to this window and leaves 600 pending for the next.
      const std::size_t take = std::min(window - pending.size(), s.size());
      pending.insert(pending.end(), s.begin(), s.begin() + static_cast<std::ptrdiff_t>(take));
      s = s.subspan(take);
      if (pending.size() == window) {
        levels.send(window_level_dbfs(pending));
        pending.clear();
      }
    }
  }
};

// Runs on the capture thread, so the events are not emitted from inside the audio callback.
void drain_levels(runtime::mpsc::Receiver<float>& levels, std::string_view meeting_id) {
  float db = 0;
  while (levels.try_recv(db) == runtime::mpsc::RecvStatus::value) emit_level(meeting_id, db);
}

void run_syscap_capture_thread(MicArgs a) {
  ai::Host& host = audio_host();
  bool created = false;
  // The message goes out before finish_thread, which may wait for the handshake that the starter
  // resolves only on receiving it. created is captured by reference, so a failure after the file
  // was made also removes the file.
  auto fail = [&](std::string text) {
    a.ready.send(text);
    a.ready.reset();
    detail::finish_thread(a.shared, a.segment, created, std::move(text));
  };

  auto resolved = resolve_device(host, a.device_id, a.env_device);
  if (!resolved) return fail(resolved.error());
  const std::string name = resolved->device->name().value_or("unknown input device");
  const bool is_tovrin = sources::name_is_tovrin(name);
  logging::info(kCaptureTarget, "livenote::capture: open phase — resolve_input_device resolved", {{"device_name", name}});

  InputConfig config;
  if (auto cached = cached_input_config(name)) {
    config = *cached;
    logging::info(kCaptureTarget, "livenote::capture: open phase — default_input_config served from cache (no CoreAudio call at all)");
  } else {
    // This platform has no separate path for the system default: its configuration comes from
    // the same facility query as any other device.
    auto c = resolved->device->default_input_config();
    if (!c) {
      logging::warn(kCaptureTarget, "livenote::capture: open phase — default_input_config FAILED", {{"error", c.error()}});
      return fail(fmt::format("default_input_config: {}", c.error()));
    }
    config = {c->sample_rate, c->channels, c->format};
    cache_input_config(name, config);
    logging::info(kCaptureTarget,
                  "livenote::capture: open phase — default_input_config resolved (real CoreAudio call, now cached for this "
                  "device name)",
                  {{"via_raw_hal", false}});
  }

  auto writer = WavWriter::create(a.segment, config.channels, config.sample_rate);
  if (!writer) {
    logging::warn(kCaptureTarget, "livenote::capture: open phase — WavWriter::create FAILED", {{"error", writer.error()}});
    return fail(fmt::format("create wav writer {}: {}", a.segment.string(), writer.error()));
  }
  created = true;
  logging::info(kCaptureTarget, "livenote::capture: open phase — WavWriter::create resolved (file now exists on disk)");

  auto [sample_tx, sample_rx] = runtime::mpsc::channel<std::vector<std::int16_t>>();
  auto [level_tx, level_rx] = runtime::mpsc::channel<float>();
  auto interrupted = std::make_shared<std::atomic<bool>>(false);
  // A twentieth of a second for mono: 2,400 samples at 48,000 Hz. Channels are counted together,
  // so in stereo the same window lasts 25 ms.
  const std::size_t window = std::max<std::size_t>(config.sample_rate / 20, 1);

  // By now the file exists and created is set, so fail has it removed.
  if (config.format != ai::SampleFormat::I16 && config.format != ai::SampleFormat::F32)
    return fail(fmt::format("unsupported input sample format {} (only f32/i16 handled — see livenote::capture module doc)",
                            ai::sample_format_name(config.format)));
  const bool is_f32 = config.format == ai::SampleFormat::F32;
  auto meter = std::make_shared<Meter>(Meter{window, {}, level_tx});
  // Leaves the meter inside the callback as the one sender of levels.
  level_tx.reset();
  ai::DataCallback on_data = [meter, tx = sample_tx, is_f32](std::span<const std::byte> bytes) mutable {
    std::vector<std::int16_t> out;
    if (is_f32) {
      // Bytes of an incomplete sample at the end are dropped. The memcpy below avoids assuming
      // that the buffer is aligned for float.
      const std::size_t n = bytes.size() / sizeof(float);
      out.resize(n);
      for (std::size_t i = 0; i < n; ++i) {
        float f;
        std::memcpy(&f, bytes.data() + i * sizeof(float), sizeof f);
        out[i] = f32_to_i16(f);
      }
    } else {
      out.resize(bytes.size() / 2);
      std::memcpy(out.data(), bytes.data(), out.size() * 2);
    }
    // An empty buffer is not queued, so it does not reset the silence watchdog.
    if (out.empty()) return;
    // The meter must read the samples before they are moved into the channel.
    meter->feed(out);
    tx.send(std::move(out));
  };
  // The callback now holds the only sender, so the loop below sees a closed channel once the
  // callback is destroyed.
  sample_tx.reset();
  // Only logs and raises the flag; the capture loop does the closing and signalling.
  ai::ErrorCallback on_error = [interrupted](const std::string& error) {
    logging::error(kCaptureTarget, "livenote::capture: stream error (audio device callback)", {{"error", error}});
    interrupted->store(true);
  };
  auto stream = resolved->device->build_input_stream({config.channels, config.sample_rate, config.format},
                                                     std::move(on_data), std::move(on_error));
  if (!stream) {
    logging::warn(kCaptureTarget, "livenote::capture: open phase — build_input_stream FAILED", {{"error", stream.error()}});
    return fail(fmt::format("build_input_stream: {}", stream.error()));
  }
  logging::info(kCaptureTarget, "livenote::capture: open phase — build_input_stream resolved");
  if (auto p = (*stream)->start(); !p) {
    logging::warn(kCaptureTarget, "livenote::capture: open phase — stream.play FAILED", {{"error", p.error()}});
    // Ends the stream before fail waits for the starter, so no callback runs during the wait.
    stream->reset();
    return fail(fmt::format("stream.play: {}", p.error()));
  }
  logging::info(kCaptureTarget, "livenote::capture: open phase — stream.play resolved, stream is running");

  // Sent only once the stream runs, so a handle stands for a started device. The watchdog counts
  // from here: a device that delivers nothing at all is taken as interrupted after 2 s.
  a.ready.send(ReadyOk{name, is_tovrin});
  a.ready.reset();
  auto last_data = std::chrono::steady_clock::now();
  bool was_interrupted = false;
  for (;;) {
    std::vector<std::int16_t> chunk;
    const auto st = sample_rx.recv_for(kLoopWait, chunk);
    if (st == runtime::mpsc::RecvStatus::value) {
      last_data = std::chrono::steady_clock::now();
      // A failed write is logged and recording goes on; it does not become the result that stop
      // returns.
      if (auto w = writer->write_samples(chunk); !w)
        logging::error(kCaptureTarget, "livenote::capture: write failed (segment may be short)", {{"error", w.error()}});
    } else if (st == runtime::mpsc::RecvStatus::closed) {
      break;
    }
    drain_levels(level_rx, a.meeting_id);
    // Checked before the interruption, so a stop requested while the device fails ends normally
    // and starts no recovery.
    if (a.shared.stop->load()) break;
    if (interrupted->load() || std::chrono::steady_clock::now() - last_data >= kSilenceWatchdog) {
      was_interrupted = true;
      break;
    }
  }
  stream->reset();  // the callbacks end here
  // Chunks queued before the stream closed still go into the file, so stopping does not cut off
  // its end.
  std::vector<std::int16_t> chunk;
  while (sample_rx.try_recv(chunk) == runtime::mpsc::RecvStatus::value) (void)writer->write_samples(chunk);
  drain_levels(level_rx, a.meeting_id);

  std::optional<std::string> result;
  // Of the failures after the ready message, this is the one that stop reports. An interruption is
  // signalled through the event and the lost channel instead.
  if (auto f = writer->finalize(); !f) result = fmt::format("finalize wav {}: {}", a.segment.string(), f.error());
  if (was_interrupted) {
    logging::error(kCaptureTarget,
                   "livenote::capture: device interrupted mid-recording (StreamError or silence watchdog) — segment "
                   "finalized in place, signaling for device-lost recovery",
                   {{"device_name", name}});
    emit_capture_interrupted(a.meeting_id, name);
    // Sent after finalize, so whoever reacts to the loss finds a segment with its final length.
    if (a.lost) a.lost.send(name);
  }
  a.lost.reset();
  { WavWriter closing = std::move(*writer); }  // the file is let go before the end is told
  detail::finish_thread(a.shared, a.segment, created, std::move(result));
}

}  // namespace

// Blocks the caller until the thread reports or kReadyTimeout passes. The environment variable is
// read on each call, and ignored when empty or not valid UTF-8; it counts only without a
// device_id.
std::expected<CaptureHandle, std::string> start_segment(const std::filesystem::path& segment, const std::string& meeting_id,
                                                         const std::optional<std::string>& device_id,
                                                         DeviceLostSender device_lost) {
  if (auto d = detail::create_segment_dir(segment); !d) return std::unexpected(d.error());
  std::optional<std::string> env;
  if (const char* v = std::getenv("QUORVANE_LIVENOTE_AUDIO_DEVICE"); v && *v && text::valid_utf8(v)) env = v;
  auto shared = detail::make_shared_state();
  auto [ready_tx, ready_rx] = runtime::mpsc::channel<Ready>();
  MicArgs args{segment, meeting_id, device_id, env, shared, std::move(ready_tx), std::move(device_lost)};
  std::thread thread;
  try {
    thread = std::thread([a = std::move(args)]() mutable {
      pthread_setname_np(pthread_self(), "livenote-captur");  // "livenote-capture", cut to the 15 Linux keeps
      // Copies kept for the handler below, since a is moved into the capture function.
      const ThreadShared shared = a.shared;
      const std::filesystem::path segment = a.segment;
      try {
        run_syscap_capture_thread(std::move(a));
      } catch (const std::exception&) {
        detail::finish_thread(shared, segment, false, std::string("livenote capture thread panicked"));
      }
    });
  } catch (const std::system_error& e) {
    return std::unexpected(fmt::format("spawn capture thread: {}", e.what()));
  }
  return detail::await_ready(shared, ready_rx, std::move(thread), "livenote capture: mic thread did not report ready within 5s");
}

std::expected<CaptureHandle, std::string> start_segment_for_device(const std::filesystem::path& segment,
                                                                    const std::string& meeting_id,
                                                                    const std::optional<std::string>& device_id,
                                                                    DeviceLostSender device_lost) {
  // The system default is passed on as no id at all, which lets the environment's device take its
  // place.
  if (!device_id || *device_id == kSystemDefaultId) return start_segment(segment, meeting_id, std::nullopt, std::move(device_lost));
  // The prefix has 9 characters, and something must follow it: a bare "K7Stream:" goes to the
  // microphone path, where it resolves to no device.
  if (device_id->size() > 9 && device_id->starts_with("K7Stream:"))
    return start_k7_segment(segment, meeting_id, device_id->substr(9), std::move(device_lost));
  return start_segment(segment, meeting_id, device_id, std::move(device_lost));
}

// Fills the cache that the capture thread consults, so that a later open of the same device skips
// the query. A failure caches nothing, and that open then makes the query itself.
void prewarm_default_input_config() {
  auto device = audio_host().default_input_device();
  if (!device) {
    logging::info(kCaptureTarget, "livenote::capture: prewarm — no default input device, skipping");
    return;
  }
  const std::string name = device->name().value_or("unknown input device");
  if (cached_input_config(name)) return;
  const auto started = std::chrono::steady_clock::now();
  auto c = device->default_input_config();
  const auto elapsed = std::chrono::steady_clock::now() - started;
  // Whole seconds times 1000 plus the remaining milliseconds: 2,345 ms is 2 * 1000 + 345.
  const auto elapsed_ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count()) * 1000 +
                          static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count() % 1000);
  if (!c) {
    logging::warn(kCaptureTarget,
                  "livenote::capture: prewarm — default_input_config query failed (harmless; the first real open just "
                  "pays the cost this was meant to avoid, same as before this existed)",
                  {{"device_name", name}, {"elapsed_ms", elapsed_ms}, {"error", c.error()}});
    return;
  }
  cache_input_config(name, {c->sample_rate, c->channels, c->format});
  logging::info(kCaptureTarget, "livenote::capture: prewarm — default_input_config cached at app start",
                {{"device_name", name}, {"elapsed_ms", elapsed_ms}, {"channels", c->channels}, {"sample_rate", c->sample_rate}});
}

// True means that the thread was started, not that a configuration has been cached. The query
// ignores the stop flag it is given and runs to its end.
bool spawn_prewarm_default_input_config() {
  // Owned by the process's background set, so a quick exit waits for the query instead of
  // tearing the audio host down under it.
  auto started = runtime::background_threads().start([](const std::atomic<bool>&) {
    pthread_setname_np(pthread_self(), "livenote-prewar");  // "livenote-prewarm-default-input-config", cut to 15
    prewarm_default_input_config();
  });
  if (!started) {
    logging::warn(kCaptureTarget, "spawn prewarm thread", {{"error", started.error()}});
    return false;
  }
  return true;
}

}  // namespace livenote::capture
