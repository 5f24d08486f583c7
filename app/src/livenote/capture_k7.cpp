// The recorder branch of the capture engine: a connected recorder's live stream, polled over its
// open USB session, written as mono 16-bit segments.
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "k7/client.h"
#include "bytes.h"
#include "k7/contract.h"
#include "k7/daemon.h"
#include "livenote/capture.h"
#include "livenote/capture_detail.h"
#include "log/log.h"
#include "shell/current_app.h"

namespace livenote::capture {

namespace {

namespace op = k7::contract::opcode;
using detail::Ready;
using detail::ReadyOk;
using detail::ThreadShared;

// Records a recorder's live stream by polling it, one USB request at a time, on a thread of its
// own. start_k7_segment prepares the directory, starts the thread and waits in await_ready; the
// thread finds the session, asks for the stream's format, switches the stream on, creates the file
// and only then reports ready. Each poll's stereo is then split, reduced to one channel, metered
// and written until the stop flag is set or two reads in a row fail. Opener and thread share the
// flags and results in ThreadShared, and failures, normal ends and caught exceptions all go
// through finish_thread.
constexpr std::string_view kCaptureK7Target = "quorvane::livenote::capture";

// Which samples become the mono track. It leaves undecided at most once per run, and while
// undecided the downmix is written.
enum class Strategy { undecided, downmix, left_only, right_only };

std::string_view strategy_name(Strategy s) {
  switch (s) {
    case Strategy::undecided: return "Undecided";
    case Strategy::downmix: return "Downmix";
    case Strategy::left_only: return "LeftOnly";
    case Strategy::right_only: return "RightOnly";
  }
  // Reached only by a value outside the enumeration; the switch covers each named one.
  return "Downmix";
}

// RMS level against 32768. Empty or all-zero input gives minus infinity instead of log10(0) or a
// division by zero, so callers must not subtract two such levels: the difference is NaN.
double buffer_dbfs(const std::vector<std::int16_t>& s) {
  double sum = 0;
  bool any = false;
  for (std::int16_t v : s) {
    sum += static_cast<double>(v) * v;
    any = any || v != 0;
  }
  if (!any || s.empty()) return -std::numeric_limits<double>::infinity();
  return 20.0 * std::log10(std::sqrt(sum / static_cast<double>(s.size())) / 32768.0);
}

// Two words, high byte first: (1, 0) gives 00 00 00 01 00 00 00 00.
std::vector<std::uint8_t> be_words(std::uint32_t a, std::uint32_t b) {
  std::vector<std::uint8_t> out;
  for (std::uint32_t w : {a, b})
    bytes::put_be32(out, w);
  return out;
}

// Owned by the capture thread, which gets it by move, so nothing here refers to the opener's
// strings.
struct K7Args {
  std::filesystem::path segment;
  std::string meeting_id;
  std::string serial;
  ThreadShared shared;
  runtime::mpsc::Sender<Ready> ready;
  DeviceLostSender lost;
};

// Every request takes the session client's lock for its one exchange only, so the daemon's own
// users of the session interleave with the polling.
std::expected<std::vector<std::uint8_t>, k7::contract::K7Error> exchange(k7::daemon::UsbClientSlot& slot, std::uint16_t opcode,
                                                                          std::vector<std::uint8_t> payload) {
  // The client is looked up again under the lock on each call, because the slot can be without one
  // between two polls.
  std::lock_guard l(slot.mutex);
  if (!slot.client) return std::unexpected(k7::contract::K7Error::not_connected());
  return slot.client->send_command_for_live_audio(opcode, std::move(payload));
}
// Starts the stream with on = 1 and stops it with 0, under the same lock and the same client check
// as exchange().
std::expected<void, k7::contract::K7Error> ctrl(k7::daemon::UsbClientSlot& slot, std::uint8_t on) {
  std::lock_guard l(slot.mutex);
  if (!slot.client) return std::unexpected(k7::contract::K7Error::not_connected());
  return slot.client->rt_audio_ctrl(on, 2);
}

// The thread's body: set-up steps that leave through fail(), then the polling loop, then the
// orderly close. The stop flag is read only at the head of the loop, so a stop during set-up takes
// effect once set-up is done.
void run_k7_capture_thread(K7Args a) {
  bool created = false;
  // Reports the error to the opener and stores it as the thread's result. It reads `created` by
  // reference, so finish_thread learns whether a file exists at the moment of failure.
  auto fail = [&](std::string text) {
    a.ready.send(text);
    a.ready.reset();
    detail::finish_thread(a.shared, a.segment, created, std::move(text));
  };
  auto app = shell::current_app();
  if (!app) return fail("livenote k7 capture: process AppHandle not registered yet (should be unreachable outside earliest app startup)");
  auto usb = app->state<k7::daemon::K7UsbState>();
  // A missing USB state and a missing session both give null and share one message. The shared
  // pointer keeps the slot alive for the whole run, even when its client goes.
  std::shared_ptr<k7::daemon::UsbClientSlot> slot = usb ? k7::daemon::usb_session_for(*usb, a.serial) : nullptr;
  if (!slot)
    return fail(fmt::format("Tovrin K7 (serial {}) has no active USB session right now — unplugged, still connecting, or held "
                            "exclusively by another app (quit Chrome/Caprell and retry)",
                            a.serial));
  // From here on the daemon keeps its own traffic off this recorder, on every path out.
  k7::daemon::LiveAudioGuard guard(a.serial);

  // Fallback name; the registry's model replaces it when there is a non-empty one. The name goes
  // into the ready report, the interruption event and the device-lost message.
  std::string name = "Tovrin K7";
  if (auto registry = app->state<k7::daemon::K7DaemonState>()) {
    std::lock_guard l(registry->mutex);
    if (auto it = registry->devices.find(a.serial); it != registry->devices.end() && !it->second.model.empty())
      name = it->second.model;
  }

  auto format = exchange(*slot, op::R_RT_AUDIO_FORMAT, {});
  // A short answer becomes an ordinary error here, so be32 below has its four bytes.
  if (format && format->size() < 4)
    format = std::unexpected(k7::contract::K7Error::protocol(
        fmt::format("R_RT_AUDIO_FORMAT response too short: {} bytes (need 4)", format->size())));
  if (!format) return fail(fmt::format("R_RT_AUDIO_FORMAT (0x0020) failed: {}", format.error().display()));
  const std::uint32_t code = bytes::be32(format->data());
  if (code > 5) return fail(fmt::format("device returned an undefined R_RT_AUDIO_FORMAT code 0x{:08x}", code));
  // Codes 0 and 1 mean 16 kHz, 2 and 3 mean 32 kHz, 4 and 5 mean 48 kHz; larger ones were refused
  // above.
  const std::uint32_t rate = code <= 1 ? 16000 : code <= 3 ? 32000 : 48000;

  std::optional<k7::contract::K7Error> last;
  bool started = false;
  for (int attempt = 1; attempt <= 3 && !started; ++attempt) {
    auto r = ctrl(*slot, 1);
    if (r) {
      started = true;
      break;
    }
    logging::warn(kCaptureK7Target, fmt::format("livenote::capture (k7): W_RT_AUDIO_CTRL start attempt {} failed", attempt),
                  {{"attempt", attempt}, {"error", r.error().display()}});
    (void)ctrl(*slot, 0);
    // The pauses count against the opener's 5 s: an open that succeeds on the third attempt sleeps
    // 2 x 300 ms here and 500 ms below, 1.1 s in all, besides the requests themselves.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    last = r.error();
  }
  // `last` holds a value here, since each failed attempt stored its error.
  if (!started) return fail(fmt::format("W_RT_AUDIO_CTRL (0x0021) start failed after 3 attempts: {}", last->display()));

  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // One channel whatever the strategy, so a choice made in mid-file never changes the format in
  // the header.
  auto writer = WavWriter::create(a.segment, 1, rate);
  if (!writer) {
    (void)ctrl(*slot, 0);
    return fail(fmt::format("create wav writer {}: {}", a.segment.string(), writer.error()));
  }
  // Set before the ready report, so that finish_thread can delete the file if the opener has given
  // up meanwhile.
  created = true;
  a.ready.send(ReadyOk{name, true});
  a.ready.reset();

  Strategy strategy = Strategy::undecided;
  std::vector<std::int16_t> left_buf, right_buf, window;
  left_buf.reserve(rate);
  right_buf.reserve(rate);
  // 50 ms of samples for one level: 800 at 16 kHz, 2400 at 48 kHz.
  const std::size_t window_size = std::max<std::size_t>(rate / 20, 1);
  std::vector<float> levels;
  int failures = 0;
  bool interrupted = false;
  while (!a.shared.stop->load()) {
    auto reply = exchange(*slot, op::R_RT_AUDIO_STREAM, be_words(1, 0));
    // The reply starts with eight bytes ahead of the samples; anything shorter would make
    // subspan(8) below run past its end.
    if (reply && reply->size() < 8)
      reply = std::unexpected(k7::contract::K7Error::protocol(
          fmt::format("R_RT_AUDIO_STREAM response too short: {} bytes (need >= 8)", reply->size())));
    if (!reply) {
      ++failures;
      logging::warn(kCaptureK7Target, fmt::format("livenote::capture (k7): R_RT_AUDIO_STREAM read failed (attempt {})", failures),
                    {{"attempt", failures}, {"error", reply.error().display()}});
      // The first failure is retried at once and a good read resets the count, so only two in a
      // row end the run.
      if (failures >= 2) {
        interrupted = true;
        break;
      }
      continue;
    }
    failures = 0;
    const std::uint32_t pending = bytes::be32(reply->data());
    if (reply->size() > 8) {
      auto split = k7::client::deinterleave_stereo_downmix(std::span(*reply).subspan(8));
      // Points into `split`, so it is good only inside this block. The reply that settles the
      // strategy is itself still written as downmix.
      const std::vector<std::int16_t>* chosen = &split.mono;
      if (strategy == Strategy::undecided) {
        left_buf.insert(left_buf.end(), split.left.begin(), split.left.end());
        right_buf.insert(right_buf.end(), split.right.begin(), split.right.end());
        // One second per channel has been gathered, as `rate` is samples per second.
        if (left_buf.size() >= rate) {
          const double l = buffer_dbfs(left_buf), r = buffer_dbfs(right_buf);
          left_buf.clear();
          right_buf.clear();
          // Two quiet channels decide nothing: the buffers are empty again and the next second is
          // judged afresh. This also keeps two minus infinities away from the subtraction below.
          if (l <= -55 && r <= -55) {
            logging::debug(kCaptureK7Target, "livenote::capture (k7): channel strategy deferred — window carried no signal; staying on Downmix",
                           {{"left_dbfs", l}, {"right_dbfs", r}});
          } else {
            // One side is dropped only if it is at or below -55 and at least 15 dB under the
            // other. Left -30 and right -60 give left_only; -50 and -60 differ by just 10 and give
            // downmix; so do -20 and -40, as -40 is not quiet enough.
            strategy = r <= -55 && l - r >= 15 ? Strategy::left_only : l <= -55 && r - l >= 15 ? Strategy::right_only : Strategy::downmix;
            logging::info(kCaptureK7Target, "livenote::capture (k7): channel strategy locked",
                          {{"left_dbfs", l}, {"right_dbfs", r}, {"strategy", strategy_name(strategy)}});
          }
        }
      } else if (strategy == Strategy::left_only) {
        chosen = &split.left;
      } else if (strategy == Strategy::right_only) {
        chosen = &split.right;
      }
      // The meter sees the same samples as the file. An unfilled window carries over to the next
      // reply: at 16 kHz, 2000 samples give two levels and leave 400.
      for (std::int16_t s : *chosen) {
        window.push_back(s);
        if (window.size() == window_size) {
          levels.push_back(window_level_dbfs(window));
          window.clear();
        }
      }
      if (auto w = writer->write_samples(*chosen); !w)
        logging::error(kCaptureK7Target, "livenote::capture (k7): write failed (segment may be short)", {{"error", w.error()}});
    }
    for (float db : levels) emit_level(a.meeting_id, db);
    levels.clear();
    // Waits only when the reply's first word is zero; otherwise the next request follows at once.
    if (pending == 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (auto r = ctrl(*slot, 0); !r)
    logging::warn(kCaptureK7Target, "livenote::capture (k7): W_RT_AUDIO_CTRL stop failed (non-fatal)", {{"error", r.error().display()}});
  for (float db : levels) emit_level(a.meeting_id, db);
  std::optional<std::string> result;
  if (auto f = writer->finalize(); !f) result = fmt::format("finalize wav {}: {}", a.segment.string(), f.error());
  // The file is finalized before anyone hears of the loss, so whoever reacts finds a complete
  // segment. An interruption alone leaves the result empty, and stop() then reports no error.
  if (interrupted) {
    logging::error(kCaptureK7Target,
                   "livenote::capture (k7): device interrupted mid-recording (repeated read failure) — segment finalized in "
                   "place, signaling for device-lost recovery",
                   {{"serial", a.serial}});
    emit_capture_interrupted(a.meeting_id, name);
    if (a.lost) a.lost.send(name);
  }
  a.lost.reset();
  { WavWriter closing = std::move(*writer); }
  // The writer was moved out and destroyed just above, so the file is closed before the end is
  // marked for those waiting on it.
  detail::finish_thread(a.shared, a.segment, created, std::move(result));
}

}  // namespace

std::expected<CaptureHandle, std::string> start_k7_segment(const std::filesystem::path& segment,
                                                            const std::string& meeting_id, const std::string& serial,
                                                            DeviceLostSender device_lost) {
  // Done on the caller's thread, so a bad path is reported without starting one.
  if (auto d = detail::create_segment_dir(segment); !d) return std::unexpected(d.error());
  auto shared = detail::make_shared_state();
  auto [ready_tx, ready_rx] = runtime::mpsc::channel<Ready>();
  K7Args args{segment, meeting_id, serial, shared, std::move(ready_tx), std::move(device_lost)};
  std::thread thread;
  try {
    thread = std::thread([a = std::move(args)]() mutable {
      pthread_setname_np(pthread_self(), "livenote-k7-cap");  // "livenote-k7-capture", cut to 15
      // Copied before `a` is moved away, because the handler below still needs both.
      const ThreadShared shared = a.shared;
      const std::filesystem::path seg = a.segment;
      try {
        run_k7_capture_thread(std::move(a));
      } catch (const std::exception&) {
        detail::finish_thread(shared, seg, false, std::string("livenote capture thread panicked"));
      }
    });
  } catch (const std::system_error& e) {
    // No thread exists in this case, so there is nothing to join or finish.
    return std::unexpected(fmt::format("spawn k7 capture thread: {}", e.what()));
  }
  return detail::await_ready(shared, ready_rx, std::move(thread), "livenote k7 capture: device thread did not report ready within 5s");
}

}  // namespace livenote::capture
