/*
 * Pulls recordings from a recorder over USB or Bluetooth and hands them to staging, and keeps the
 * cached listing in the registry up to date. A sync command first makes sure the listing was read
 * in this session, copies what it needs under the registry lock, and then pulls one file after
 * another with the lock released. Each pull writes a placeholder, streams replies into a temporary
 * file through a writer thread, and ends in staging or in a failure mark. The registry lock and a
 * session's lock are taken in turn, not nested, so a slow transfer does not hold up readers of the
 * registry.
 */
#include "k7/daemon_sync.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <cstring>
#include <system_error>
#include <tuple>

#include <fmt/format.h>

#include "k7/daemon_staging.h"
#include "k7/files_cache.h"
#include "k7/whisper_staging.h"
#include "log/log.h"
#include "runtime/clock.h"
#include "storage/meetings.h"
#include "storage/whispers.h"
#include "text/ascii.h"

namespace k7::daemon {
namespace {

constexpr std::string_view kDaemonSyncTarget = "quorvane::k7::daemon";
// How long a sync waits for the USB transport of a recorder that has just appeared.
using Steady = std::chrono::steady_clock;

double seconds_between(Steady::time_point from, Steady::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// How a pull ended when it did not deliver the file.
struct PullFailure {
  // Shown to the user and written into the failed note as it is; failures on this machine's side
  // begin with "io: ".
  std::string reason;
  bool link_lost = true;  // the recorder is gone (offline); false: the link still answers (idle)
};

// An open pull file, written from the start for every attempt. Bytes gather in 1 MiB buffers,
// so a pull costs one write per MiB rather than one per reply, and memory stays bounded (two
// buffers). Whole blocks go to the disk directly (O_DIRECT) where the file system takes that:
// the recording does not pass through the page cache on its way, so writing it costs no copy
// and no reclaim there, and the fsync at the end has only the last block and the file's own
// records left. A writer thread writes one buffer while the pull fills the other, so the disk
// and the link work at the same time. The tail that is not a whole block goes through the
// cache; a file system that refuses direct writes gets every write that way.
class PullFile {
 public:
  // BUFFER must stay a multiple of BLOCK (here 256 blocks). Full buffers are then valid direct
  // writes and leave the file offset on a block boundary for the next one.
  static constexpr std::size_t BUFFER = 1u << 20;
  static constexpr std::size_t BLOCK = 4096;
  // The file must exist already, since nothing here creates it. A failed open or mapping is not
  // reported from the constructor; restart() finds it and returns the error, so call restart()
  // before append(). The writer thread starts last, once descriptor and buffers are set.
  explicit PullFile(const std::filesystem::path& path) : path_(path) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_DIRECT);
    if (fd_ >= 0) {
      direct_ = true;
    } else {
      fd_ = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    }
    // Mapped, not taken from the heap: page-aligned as direct writes want, and given back whole
    // when the pull ends (heap blocks this large would stay in the process between pulls).
    for (auto& b : bufs_) {
      void* m = ::mmap(nullptr, BUFFER, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (m != MAP_FAILED) b.reset(static_cast<std::uint8_t*>(m));
    }
    writer_ = std::thread([this] { write_loop(); });
  }
  // A write already handed over is still completed, because the loop looks at the job before it
  // gives up. The join comes before the close, so the descriptor is not closed under a running
  // write. Bytes still gathering in a buffer are dropped unless finish() ran.
  ~PullFile() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    writer_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  PullFile(const PullFile&) = delete;
  PullFile& operator=(const PullFile&) = delete;

  // Must run before each attempt. It waits for the last attempt's write first; otherwise old bytes
  // could land in the file after the truncation.
  std::expected<void, std::string> restart() {
    if (fd_ < 0) return std::unexpected(fmt::format("open {}: {}", path_.string(), std::strerror(errno)));
    if (!bufs_[0] || !bufs_[1]) return std::unexpected(fmt::format("buffers for {}: out of memory", path_.string()));
    (void)idle();
    // An error from the attempt before says nothing about this one, so it is dropped. The index in
    // filling_ can stay, as both buffers are free by now.
    error_.clear();
    head_.clear();
    used_ = 0;
    if (::ftruncate(fd_, 0) != 0 || ::lseek(fd_, 0, SEEK_SET) != 0)
      return std::unexpected(fmt::format("truncate {}: {}", path_.string(), std::strerror(errno)));
    return {};
  }
  // Copies the bytes, so the caller's reply can go away at once. With 1,500,000 bytes, the first
  // 1,048,576 go to the writer and 451,424 wait in the other buffer. An error from an earlier
  // background write shows up here at the next full buffer, or in finish().
  std::expected<void, std::string> append(std::span<const std::uint8_t> bytes) {
    // Collects the first four bytes of the file even if the replies are shorter than that; the
    // integrity check looks at them later.
    if (head_.size() < 4) head_.insert(head_.end(), bytes.begin(), bytes.begin() + std::min<std::size_t>(4 - head_.size(), bytes.size()));
    while (!bytes.empty()) {
      const std::size_t n = std::min(bytes.size(), BUFFER - used_);
      std::memcpy(bufs_[filling_].get() + used_, bytes.data(), n);
      used_ += n;
      bytes = bytes.subspan(n);
      if (used_ == BUFFER) {
        if (auto f = hand_over(BUFFER); !f) return f;
        // hand_over() returned only after the previous job was done, and that job was the other
        // buffer. So it is free to fill now, and there is never a third one to wait for.
        filling_ ^= 1;
        used_ = 0;
      }
    }
    return {};
  }
  // Call it once after the last append(). The writer is idle after the wait, so this thread writes
  // the rest itself without two threads sharing the file offset.
  std::expected<void, std::string> finish() {
    if (auto f = idle(); !f) return f;
    // Splits what is left into whole blocks and a tail: 10,000 bytes give 8,192 for a direct write
    // and 1,808 for the cache.
    const std::size_t whole = used_ / BLOCK * BLOCK;
    std::uint8_t* buf = bufs_[filling_].get();
    if (auto f = write_all(buf, whole); !f) return f;
    if (used_ > whole) {
      // A direct write must be a multiple of the block size, so the tail needs the flag cleared
      // first. The flag is not set again: a retry after this writes through the page cache from
      // the start.
      if (direct_ && !buffered()) return std::unexpected(fmt::format("write {}: {}", path_.string(), std::strerror(errno)));
      if (auto f = write_all(buf + whole, used_ - whole); !f) return f;
    }
    used_ = 0;
    // A write error that the kernel held back can surface here, so the pull counts as complete
    // only after this call succeeds.
    if (::fsync(fd_) != 0) return std::unexpected(fmt::format("sync {}: {}", path_.string(), std::strerror(errno)));
    return {};
  }
  const std::vector<std::uint8_t>& head() const { return head_; }

 private:
  struct Unmap {
    // The length is fixed, which is right because each mapping is made with exactly BUFFER bytes.
    void operator()(std::uint8_t* p) const { ::munmap(p, BUFFER); }
  };

  // Waits for the write in flight; its error, if it had one.
  std::expected<void, std::string> idle() {
    std::unique_lock lock(mu_);
    // A null job_ means the writer is done. An error stays set until restart(), so each later call
    // reports it again and no further buffer is accepted.
    cv_.wait(lock, [&] { return job_ == nullptr; });
    if (!error_.empty()) return std::unexpected(error_);
    return {};
  }
  // The full buffer goes to the writer once the one before it is written.
  std::expected<void, std::string> hand_over(std::size_t n) {
    if (auto f = idle(); !f) return f;
    {
      std::lock_guard lock(mu_);
      // job_ is the pointer and the "busy" mark in one. The pulling thread must not touch that
      // buffer until the writer sets it back to null.
      job_ = bufs_[filling_].get();
      job_size_ = n;
    }
    cv_.notify_all();
    return {};
  }
  // Takes one job at a time. The lock is released during the write, so the pulling thread can go
  // on filling and wait on the condition meanwhile.
  void write_loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return stop_ || job_ != nullptr; });
      // Reached with no job when stop_ is set. A job posted before the stop is written first, and
      // the loop ends on the next turn.
      if (job_ == nullptr) return;
      const std::uint8_t* buf = job_;
      const std::size_t n = job_size_;
      lock.unlock();
      auto r = write_all(buf, n);
      lock.lock();
      // Error and cleared job are set under one lock, so whoever wakes in idle() sees the result
      // of the write together with its end.
      if (!r && error_.empty()) error_ = r.error();
      job_ = nullptr;
      // Both sides wait on the same condition variable, each with its own test.
      cv_.notify_all();
    }
  }
  // A write may take fewer bytes than asked, so it loops until all are out. An interrupted call is
  // repeated, and a result of 0 counts as a failure, as the loop would otherwise never end.
  std::expected<void, std::string> write_all(const std::uint8_t* p, std::size_t n) {
    while (n > 0) {
      const ssize_t w = ::write(fd_, p, n);
      if (w < 0 && errno == EINTR) continue;
      // A file system that takes no direct write says so at the first one.
      if (w < 0 && errno == EINVAL && direct_ && buffered()) continue;
      if (w <= 0) return std::unexpected(fmt::format("write {}: {}", path_.string(), std::strerror(errno)));
      p += w;
      n -= static_cast<std::size_t>(w);
    }
    return {};
  }
  // From here on through the page cache. Only one thread writes at a time.
  bool buffered() {
    // Changes the flag on the open descriptor instead of opening the file again, so the file
    // offset is kept and the failed write can be repeated in place.
    const int flags = ::fcntl(fd_, F_GETFL);
    if (flags < 0 || ::fcntl(fd_, F_SETFL, flags & ~O_DIRECT) != 0) return false;
    direct_ = false;
    return true;
  }

  std::filesystem::path path_;
  int fd_ = -1;
  // Either thread can clear it: the writer when a direct write is refused, the pulling thread for
  // the tail.
  std::atomic<bool> direct_{false};
  std::vector<std::uint8_t> head_;
  std::unique_ptr<std::uint8_t, Unmap> bufs_[2];
  int filling_ = 0;
  // Bytes gathered in bufs_[filling_]. Like head_ and filling_, it belongs to the pulling thread
  // and needs no lock.
  std::size_t used_ = 0;
  // Covers the hand-over between the two threads: job_, job_size_, error_ and stop_.
  std::mutex mu_;
  std::condition_variable cv_;
  const std::uint8_t* job_ = nullptr;
  std::size_t job_size_ = 0;
  std::string error_;
  bool stop_ = false;
  std::thread writer_;
};

// One attempt's read loop over a held client: requests of `chunk` bytes from offset 0 until the
// listed size is reached or the recorder answers empty. Complete only with the listed size.
std::expected<std::uint64_t, PullFailure> read_whole_file(const client::ClientBase& client, std::string_view file_name,
                                                          std::uint64_t expected, std::uint32_t chunk, PullFile& out,
                                                          PullProgress& progress) {
  // Disk errors are marked as not losing the link, so the recorder goes back to idle rather than
  // offline.
  if (auto r = out.restart(); !r) return std::unexpected(PullFailure{"io: " + r.error(), false});
  std::uint64_t offset = 0;
  for (;;) {
    if (offset > MAX_PULL_BYTES)
      return std::unexpected(PullFailure{"io: the recorder sent more than 4 GiB, past what its offsets can address", false});
    auto reply = client.send_command(client.request(
        contract::opcode::R_FILE_ANY, client::build_r_file_any_payload(file_name, static_cast<std::uint32_t>(offset), chunk)));
    if (!reply) return std::unexpected(PullFailure{reply.error().display(), true});
    // An empty reply is the recorder's end of file. With a listed size of 0 it is the normal way
    // out of the loop.
    if (reply->payload.empty()) break;
    if (auto w = out.append(reply->payload); !w) return std::unexpected(PullFailure{"io: " + w.error(), false});
    // Advances by what arrived, not by `chunk`: a reply of 300 bytes makes the next request start
    // at offset 300.
    offset += reply->payload.size();
    progress(offset, expected);
    // With a known size the loop stops as soon as it is reached and spares the extra request for
    // an empty reply.
    if (expected > 0 && offset >= expected) break;
  }
  // A read that ends short is a failed pull like any other: the recorder is offline until it is
  // seen again.
  if (offset < expected)
    return std::unexpected(PullFailure{
        fmt::format("io: short read: the recorder sent {} of {} bytes of {}", offset, expected, file_name), true});
  // The check above cannot catch this when the listed size is 0, as no offset is below 0.
  if (offset == 0) return std::unexpected(PullFailure{fmt::format("io: the recorder sent no bytes of {}", file_name), true});
  // The data is on disk before the caller judges the attempt, so a file that passes is complete
  // when it goes to staging.
  if (auto f = out.finish(); !f) return std::unexpected(PullFailure{"io: " + f.error(), false});
  return offset;
}

std::string corrupted_reason() {
  return fmt::format(
      "io: Bluetooth transfer was corrupted (integrity check failed after {} attempts) — connect USB for a reliable "
      "transfer",
      BLE_ATTEMPTS);
}

// A recorder that has left the registry is not put back; the call then does nothing. It tells no
// listener, so callers follow it with emit_status().
void set_state(const Context& ctx, std::string_view serial, K7DeviceState state) {
  std::lock_guard lock(ctx.registry->mutex);
  if (auto it = ctx.registry->devices.find(std::string(serial)); it != ctx.registry->devices.end()) it->second.state = state;
}

void emit_sync_failed(const Context& ctx, std::string_view serial, std::string_view file_name, std::string_view reason) {
  ctx.emit(contract::EVENT_SYNC_FAILED,
           contract::K7FileFailure{std::string(serial), std::string(file_name), std::string(reason)});
}

json::Value pair_object(std::string_view k1, std::string_view v1, std::string_view k2, std::string_view v2) {
  json::Value v = json::Value::object();
  v.set(std::string(k1), std::string(v1));
  v.set(std::string(k2), std::string(v2));
  return v;
}

}  // namespace

// ---- progress ----

PullProgress::PullProgress(const Context& ctx, std::string serial, std::string file_name, std::string transport)
    : ctx_(ctx), serial_(std::move(serial)), file_name_(std::move(file_name)), transport_(std::move(transport)) {
  // Both windows start now, so the first rate is measured from the start of the pull and not from
  // the clock's zero.
  const auto now = ctx_.clock().now();
  event_.at = now;
  window_.at = now;
}

// Runs after each reply and holds two separate limits, one for progress events and one for
// throughput lines in the log. For a file of 10,000,000 bytes, an event needs PROGRESS_INTERVAL
// and another 100,000 bytes, while a log line comes after each further 1,000,000. Reaching the
// listed size sends an event whatever the interval says.
void PullProgress::operator()(std::uint64_t done, std::uint64_t expected) {
  const auto now = ctx_.clock().now();
  bool report = false;
  {
    std::lock_guard lock(event_.mutex);
    const std::uint64_t step = expected == 0 ? 4096 : std::max<std::uint64_t>(expected / 100, 1);
    // One progress object serves all attempts of a pull, so a retry starts below the last count.
    // The comparison keeps the unsigned subtraction from wrapping to a huge number.
    const std::uint64_t grown = done > event_.bytes ? done - event_.bytes : 0;
    report = done == 0 || done >= expected || (now - event_.at >= PROGRESS_INTERVAL && grown >= step);
    if (report) {
      event_.bytes = done;
      event_.at = now;
    }
  }
  // Sent after the lock is released, so a listener cannot hold it up.
  if (report) ctx_.emit(contract::EVENT_FILE_PROGRESS, contract::K7FileProgress{serial_, file_name_, done, expected});
  std::lock_guard lock(window_.mutex);
  const std::uint64_t grown = done > window_.bytes ? done - window_.bytes : 0;
  const std::uint64_t step = expected == 0 ? 1048576 : expected / 10;
  if (grown >= step) {
    // The lower bound of 1 ms keeps the division finite when two replies fall on the same clock
    // reading.
    const double secs = std::max(seconds_between(window_.at, now), 0.001);
    logging::info(kDaemonSyncTarget, "k7 throughput",
                  {{"file", file_name_},
                   {"pct", expected == 0 ? 0 : done * 100 / expected},
                   {"chunk_kbps", fmt::format("{:.1f}", static_cast<double>(grown) / 1024.0 / secs)},
                   {"done_bytes", done},
                   {"transport", transport_}});
    window_.bytes = done;
    window_.at = now;
  }
}

// Looks at the start of the file only: a ".hda" or ".mp3" must begin with an MPEG frame sync or an
// ID3 tag. FF FB passes, because FB & E0 is E0; FF 1B does not. Other extensions pass unchecked,
// and fewer than four bytes fail.
bool tovrin_audio_pull_intact(std::string_view file_name, std::span<const std::uint8_t> head) {
  if (file_name.empty()) return true;
  const std::string lower = text::ascii_lower(file_name);
  if (!lower.ends_with(".hda") && !lower.ends_with(".mp3")) return true;
  if (head.size() < 4) return false;
  if (head[0] == 0xFF && (head[1] & 0xE0) == 0xE0) return true;
  return head[0] == 'I' && head[1] == 'D' && head[2] == '3';
}

// ---- pull and stage ----

std::optional<std::string> pull_and_stage(const Context& ctx, std::string_view serial, std::string_view file_name,
                                          std::uint64_t expected_size, bool use_usb) {
  // Comes before any id, placeholder or path is made from the name. A refused name therefore
  // leaves no folder behind, just the event and the returned reason.
  if (auto ok = check_recorder_file_name(file_name); !ok) {
    const std::string reason = fmt::format("refusing recorder file name: {}", ok.error());
    logging::warn(kDaemonSyncTarget, "k7 sync: file name refused, not pulled", {{"file_name", file_name}, {"error", ok.error()}});
    emit_sync_failed(ctx, serial, file_name, reason);
    return reason;
  }

  // 1. Source device.
  std::optional<std::string> source_device;
  {
    // The model is copied out under the lock and may be missing; the stub then gets no device.
    std::lock_guard lock(ctx.registry->mutex);
    if (auto it = ctx.registry->devices.find(std::string(serial)); it != ctx.registry->devices.end() && !it->second.model.empty())
      source_device = it->second.model;
  }

  // 2. Placeholder.
  const std::tm started_local = local_time(ctx.clock().system_now());
  const bool whisper = whisper_staging::is_whisper_file(file_name);
  std::optional<std::string> whisper_id, meeting_id;
  // The meeting is dated when it was recorded, not when it was pulled; its id keeps the pull's time.
  const std::optional<std::tm> recorded = whisper ? std::nullopt : recorded_time_of(ctx, serial, file_name);
  if (whisper) {
    whisper_id = whisper_staging::whisper_id_for(file_name, started_local);
    // A placeholder is a convenience for the user: when it cannot be written, the pull goes on,
    // and staging still gets the id.
    if (auto r = whisper_staging::emit_whisper_importing_stub(*whisper_id, started_local, ctx.app); !r)
      logging::error(kDaemonSyncTarget, "k7 sync: pre-pull whisper stub failed (continuing)", {{"file_name", file_name}, {"error", r.error()}});
  } else {
    meeting_id = meeting_id_for(file_name, serial, started_local);
    auto r = emit_meeting_importing_stub(ctx, *meeting_id, file_name, serial, source_device, started_local, recorded);
    // The id may have changed, to an earlier failed folder or to one with a suffix such as "-2".
    // Staging and the failure mark must use this one, or they would touch another recording's
    // folder.
    if (r) meeting_id = *r;
    else logging::error(kDaemonSyncTarget, "k7 sync: pre-pull meeting stub failed (continuing)", {{"file_name", file_name}, {"error", r.error()}});
  }

  // 3. Transferring.
  set_state(ctx, serial, K7DeviceState::transferring);
  ctx.emit_status(serial, K7DeviceState::transferring);

  // 4-6. Attempts.
  const auto started = ctx.clock().now();
  const std::string transport = use_usb ? "usb" : "ble";
  PullProgress progress(ctx, std::string(serial), std::string(file_name), transport);
  std::optional<PullFailure> failure;
  std::uint64_t pulled_bytes = 0;
  // Made in the root where the note will live, which is also where the start sweep looks for pull
  // files left by a killed app.
  auto pull_file = make_pull_file(whisper ? storage::whispers::whisper_root() : storage::meetings::meeting_root());
  if (!pull_file) {
    failure = PullFailure{"io: " + pull_file.error(), false};
  } else if (expected_size > MAX_PULL_BYTES) {
    // Refused before the first request, with the link left as it is: the recorder goes back to
    // idle.
    failure = PullFailure{fmt::format("io: {} is {} bytes, past the 4 GiB the recorder's offsets can address; it cannot "
                                      "be pulled",
                                      file_name, expected_size),
                          false};
  } else {
    // Lives in this branch alone, so the writer thread has ended and the descriptor is closed
    // before staging moves the file or the failure path removes it.
    PullFile out(*pull_file);
    // USB gets a single attempt; the repeats exist for content damaged over Bluetooth, which a
    // second transfer may cure.
    const int attempts = use_usb ? 1 : BLE_ATTEMPTS;
    for (int attempt = 1; attempt <= attempts; ++attempt) {
      // Starts as "not connected". A missing session, a closed client or a Bluetooth session that
      // belongs to another recorder leaves it so, and the pull ends with the recorder offline.
      std::expected<std::uint64_t, PullFailure> got = std::unexpected(PullFailure{contract::K7Error::not_connected().display(), true});
      if (use_usb) {
        if (auto slot = usb_session_for(*ctx.usb, serial)) {
          // Held for the whole file, so another user of this session cannot put its own command
          // between two reads.
          std::lock_guard lock(slot->mutex);
          if (slot->client) got = read_whole_file(*slot->client, file_name, expected_size, USB_CHUNK, out, progress);
        }
      } else {
        auto& slot = *ctx.ble->session;
        std::lock_guard lock(slot.mutex);
        // There is one Bluetooth session for all recorders, so the key must match before anything
        // is read from it.
        if (slot.client && slot.device_key == serial)
          got = read_whole_file(*slot.client, file_name, expected_size, BLE_CHUNK, out, progress);
      }
      if (!got) {
        // A read error is not retried, not even over Bluetooth; only a complete transfer that
        // fails the integrity check is.
        failure = std::move(got.error());
        break;
      }
      if (use_usb || tovrin_audio_pull_intact(file_name, out.head())) {
        // Clears the failure an earlier corrupted attempt left, otherwise a good retry would still
        // be treated as failed.
        failure.reset();
        pulled_bytes = *got;
        break;
      }
      logging::warn(kDaemonSyncTarget, "k7 pull: BLE audio integrity check failed (scrambled — likely dropped notification); retrying",
                    {{"file", file_name}, {"attempt", attempt}, {"max_attempts", attempts}, {"bytes", *got}, {"transport", transport}});
      // The link answered; the bytes did not survive it.
      failure = PullFailure{corrupted_reason(), false};
      // No pause after the last attempt, since nothing follows it.
      if (attempt < attempts) ctx.clock().sleep_for(RETRY_PAUSE);
    }
  }
  const double elapsed = seconds_between(started, ctx.clock().now());

  // 7. Stage.
  if (!failure) {
    // Staging owns the pull file from here on, also when it fails, so this function removes it
    // only when the pull itself failed.
    StageRequest req{std::string(file_name), std::string(serial), *pull_file, whisper_id, meeting_id, source_device, recorded};
    auto staged = stage_k7_file(ctx, std::move(req));
    if (staged) {
      {
        std::lock_guard lock(ctx.registry->mutex);
        // The entry is looked up again because the lock was not held during the transfer and the
        // recorder may have gone.
        if (auto it = ctx.registry->devices.find(std::string(serial)); it != ctx.registry->devices.end()) {
          auto& e = it->second;
          // Keeps the file out of later sync queues in this registry, even if a new listing
          // arrives without its synced mark.
          e.staged_names.insert(std::string(file_name));
          e.state = K7DeviceState::idle;
          if (auto row = std::find_if(e.files.begin(), e.files.end(), [&](const K7FileEntry& f) { return f.file_name == file_name; });
              row != e.files.end())
            row->synced = true;
          ctx.emit(contract::EVENT_FILES_CHANGED, contract::K7FilesListing{std::string(serial), e.files});
        }
      }
      ctx.emit_status(serial, K7DeviceState::idle);
      ctx.emit(contract::EVENT_SYNC_COMPLETE, contract::K7FileStaged{std::string(serial), std::string(file_name), *staged});
      logging::info(kDaemonSyncTarget, "k7 sync: complete",
                    {{"file_name", file_name},
                     {"bytes", pulled_bytes},
                     {"elapsed_s", fmt::format("{:.2f}", elapsed)},
                     {"avg_kbps", fmt::format("{:.1f}", static_cast<double>(pulled_bytes) / 1024.0 / std::max(elapsed, 0.001))}});
      return std::nullopt;
    }
    // Not queued, so not left pending either.
    if (meeting_id) mark_meeting_failed(*meeting_id, file_name, staged.error());
    if (whisper_id) mark_whisper_failed(*whisper_id);
    // The transfer itself went well, so a staging error leaves the recorder connected and idle.
    set_state(ctx, serial, K7DeviceState::idle);
    ctx.emit_status(serial, K7DeviceState::idle);
    emit_sync_failed(ctx, serial, file_name, staged.error());
    logging::error(kDaemonSyncTarget, "k7 sync: stage failed", {{"file_name", file_name}, {"reason", staged.error()}});
    return staged.error();
  }

  // 8. Pull failed: nothing partial is kept.
  if (pull_file) {
    std::error_code ec;
    // The error code form does not throw, so a file that is already gone does not hide the real
    // reason.
    std::filesystem::remove(*pull_file, ec);
  }
  const std::string& reason = failure->reason;
  if (whisper_id) {
    ctx.app.emit_json("w://failed", json::write(pair_object("whisper_id", *whisper_id, "reason", reason)));
    mark_whisper_failed(*whisper_id);
    logging::error(kDaemonSyncTarget, "k7 sync: pull failed, whisper marked failed",
                   {{"file_name", file_name}, {"whisper_id", *whisper_id}, {"reason", reason}});
  } else if (meeting_id) {
    ctx.app.emit_json("k7://meeting-importing-failed", json::write(pair_object("meeting_id", *meeting_id, "reason", reason)));
    mark_meeting_failed(*meeting_id, file_name, reason);
    logging::error(kDaemonSyncTarget, "k7 sync: pull failed, meeting marked failed",
                   {{"file_name", file_name}, {"meeting_id", *meeting_id}, {"reason", reason}});
  }
  // Offline makes the next sync answer "not_connected" until the recorder is seen again; idle lets
  // the user retry at once.
  const K7DeviceState after = failure->link_lost ? K7DeviceState::offline : K7DeviceState::idle;
  set_state(ctx, serial, after);
  ctx.emit_status(serial, after);
  emit_sync_failed(ctx, serial, file_name, reason);
  logging::error(kDaemonSyncTarget, "k7 sync: pull failed", {{"file_name", file_name}, {"reason", reason}});
  return reason;
}

// ---- listing ----

std::vector<K7FileEntry> sync_now_queue(std::vector<K7FileEntry> listing, const std::set<std::string>& staged) {
  // Builds the list of files still to pull. Rows still being recorded, already in the library or
  // staged earlier are left out, as are names that could not be used as a file name.
  std::vector<K7FileEntry> out;
  std::set<std::string> seen;
  for (auto& row : listing) {
    if (row.recording == true || row.synced || staged.contains(row.file_name)) continue;
    if (auto ok = check_recorder_file_name(row.file_name); !ok) {
      logging::warn(kDaemonSyncTarget, "k7 sync: listed file name refused, not queued", {{"file_name", row.file_name}, {"error", ok.error()}});
      continue;
    }
    if (!seen.insert(row.file_name).second) continue;  // a listing that names a file twice pulls it once
    out.push_back(std::move(row));
  }
  // Newest first, as the comparison is reversed: 14 March 09:30 comes before 14 March 09:05.
  // Within one minute the higher name leads, so Rec08 is pulled before Rec07.
  std::stable_sort(out.begin(), out.end(), [](const K7FileEntry& a, const K7FileEntry& b) {
    return std::tie(a.year, a.month, a.day, a.hour, a.minute, a.file_name) >
           std::tie(b.year, b.month, b.day, b.hour, b.minute, b.file_name);
  });
  return out;
}

// Fills in what the library already holds. A row marked as synced is trusted and costs no look at
// the disk; the mark is never taken back here.
void annotate_synced(std::vector<K7FileEntry>& listing, std::string_view serial) {
  for (auto& row : listing)
    if (!row.synced) row.synced = is_file_synced_on_disk(row.file_name, serial);
}

// Removes rows of recordings still in progress and says whether there were any, so the caller
// knows if the listing changed.
bool drop_in_flight_rows(std::vector<K7FileEntry>& listing) {
  return std::erase_if(listing, [](const K7FileEntry& e) { return e.recording == true; }) > 0;
}

// Replaces the cached rows with what the recorder just sent. The row of the recording in progress
// is carried over if the new listing does not name it yet, as it would otherwise vanish from view
// until the recording ends. Both callers here hold the registry lock.
void merge_fresh_listing(DeviceEntry& entry, std::vector<K7FileEntry> fresh, std::string_view serial) {
  std::vector<K7FileEntry> kept;
  // Copied before entry.files is overwritten. Only the current recording counts, so a leftover row
  // of an earlier one is dropped.
  if (entry.in_flight)
    for (const auto& row : entry.files)
      if (row.recording == true && row.file_name == *entry.in_flight) kept.push_back(row);
  entry.files = std::move(fresh);
  // Lets later syncs in this session skip their own read.
  entry.listing_read = true;
  annotate_synced(entry.files, serial);
  for (auto it = kept.rbegin(); it != kept.rend(); ++it) {
    const bool listed = std::any_of(entry.files.begin(), entry.files.end(),
                                    [&](const K7FileEntry& f) { return f.file_name == it->file_name; });
    // Goes to the top of the list. All kept rows have the same name, so after the first insertion
    // the others count as listed.
    if (!listed) entry.files.insert(entry.files.begin(), *it);
  }
}

// ---- commands ----

namespace {

// A sync asked for as soon as the recorder shows up would work on the cached listing, or on none:
// the recorder's own listing is read first when its current session has not read it yet (over
// USB as a refresh reads it, over BLE through the session's client). A read that fails leaves the
// listing as it is; the sync goes on with what is known.
void read_listing_if_unread(const Context& ctx, std::string_view serial) {
  bool over_usb = false;
  {
    std::lock_guard lock(ctx.registry->mutex);
    auto it = ctx.registry->devices.find(std::string(serial));
    // Nothing to do for an unknown recorder, or when this session has read its listing already.
    if (it == ctx.registry->devices.end() || it->second.listing_read) return;
    over_usb = it->second.transport_kind == "usb";
  }
  // A recorder marked as USB may still be opening its session, so that case goes through
  // usb_session_once_open(). Otherwise an existing session is used if there is one, and Bluetooth
  // is the fallback.
  auto slot = over_usb ? usb_session_once_open(ctx, serial) : usb_session_for(*ctx.usb, serial);
  std::expected<std::vector<K7FileEntry>, K7Error> listing = std::unexpected(K7Error::not_connected());
  std::string transport = "usb";
  if (slot) {
    // The registry lock is already released: reading a long listing takes time, and other users of
    // the registry must not wait for it.
    std::lock_guard lock(slot->mutex);
    if (slot->client) listing = slot->client->list_files_all_inner();
  } else {
    transport = "ble";
    auto& ble = *ctx.ble->session;
    std::lock_guard lock(ble.mutex);
    if (ble.client && ble.device_key == serial) listing = ble.client->list_files_all_inner();
  }
  if (!listing) {
    logging::warn(kDaemonSyncTarget, "k7 sync: the recorder's listing could not be read first; syncing what is known",
                  {{"serial", serial}, {"transport", transport}, {"error", listing.error().display()}});
    return;
  }
  std::optional<std::vector<K7FileEntry>> files;
  {
    std::lock_guard lock(ctx.registry->mutex);
    // Looked up again, since the recorder may have been unplugged during the read. `files` then
    // stays empty and no event goes out.
    if (auto it = ctx.registry->devices.find(std::string(serial)); it != ctx.registry->devices.end()) {
      merge_fresh_listing(it->second, std::move(*listing), serial);
      (void)files_cache::save(serial, it->second.files);
      files = it->second.files;
    }
  }
  if (!files) return;
  logging::info(kDaemonSyncTarget, "k7 sync: listing read before the sync", {{"serial", serial}, {"transport", transport}, {"count", files->size()}});
  ctx.emit(contract::EVENT_FILES_CHANGED, contract::K7FilesListing{std::string(serial), std::move(*files)});
}

// A sync's look at the recorder's entry, under the registry's lock, once its listing has been
// read; "not_connected" for a recorder that is not connected before the read or after it.
std::expected<void, std::string> with_listing_read(const Context& ctx, std::string_view serial,
                                                   const std::function<std::expected<void, std::string>(const DeviceEntry&)>& look) {
  // Checked before the read to avoid talking to a recorder that is gone, and after it because the
  // state may have changed meanwhile.
  auto connected = [&](const auto& it) { return it != ctx.registry->devices.end() && is_connected(it->second.state); };
  {
    std::lock_guard lock(ctx.registry->mutex);
    if (!connected(ctx.registry->devices.find(std::string(serial)))) return std::unexpected(std::string("not_connected"));
  }
  read_listing_if_unread(ctx, serial);
  std::lock_guard lock(ctx.registry->mutex);
  auto it = ctx.registry->devices.find(std::string(serial));
  if (!connected(it)) return std::unexpected(std::string("not_connected"));
  // `look` runs with the registry lock held, so it should just copy out what it needs. The pulls
  // start after this returns, as pull_and_stage() takes the same lock itself.
  return look(it->second);
}

}  // namespace

// Pulls everything that is not in the library yet, newest first. One failed file does not stop the
// rest: the queue runs to its end and the first reason is returned.
std::expected<void, std::string> k7_sync_now(const Context& ctx, std::string_view serial) {
  logging::info(kDaemonSyncTarget, "k7_sync_now: invoked", {{"serial", serial}});
  std::vector<K7FileEntry> files;
  std::set<std::string> staged;
  if (auto ok = with_listing_read(ctx, serial, [&](const DeviceEntry& e) -> std::expected<void, std::string> {
        // Copied, so the queue is built from one consistent state while the registry goes on
        // changing during the pulls.
        files = e.files;
        staged = e.staged_names;
        return {};
      });
      !ok)
    return ok;
  // Chosen once for the whole queue: a USB session is preferred, and Bluetooth is used when none
  // exists.
  const bool use_usb = usb_session_for(*ctx.usb, serial) != nullptr;
  std::optional<std::string> first_failure;
  for (const auto& row : sync_now_queue(std::move(files), staged)) {
    auto failed = pull_and_stage(ctx, serial, row.file_name, row.file_size, use_usb);
    if (failed && !first_failure) first_failure = std::move(failed);
  }
  if (first_failure) return std::unexpected(std::move(*first_failure));
  return {};
}

// Pulls one named file. Errors are "not_connected", "already_synced", "file_not_found: <name>" or
// the reason of the failed pull.
std::expected<void, std::string> k7_sync_file(const Context& ctx, std::string_view serial, std::string_view file_name) {
  logging::info(kDaemonSyncTarget, "k7_sync_file: invoked", {{"serial", serial}, {"file_name", file_name}});
  std::uint64_t size = 0;
  if (auto ok = with_listing_read(ctx, serial, [&](const DeviceEntry& e) -> std::expected<void, std::string> {
        if (e.staged_names.contains(std::string(file_name))) return std::unexpected(std::string("already_synced"));
        auto row = std::find_if(e.files.begin(), e.files.end(), [&](const K7FileEntry& f) { return f.file_name == file_name; });
        if (row == e.files.end()) return std::unexpected(fmt::format("file_not_found: {}", file_name));
        // The listed size decides when the read is complete, so a file without a row in the
        // listing cannot be pulled.
        size = row->file_size;
        return {};
      });
      !ok)
    return ok;
  const bool use_usb = usb_session_for(*ctx.usb, serial) != nullptr;
  if (auto failed = pull_and_stage(ctx, serial, file_name, size, use_usb)) return std::unexpected(std::move(*failed));
  return {};
}

// Answers from the cache without talking to the recorder. The rows are copied under the lock; an
// unknown serial gives an empty list.
std::vector<K7FileEntry> k7_get_files(K7DaemonState& registry, std::string_view serial) {
  logging::info(kDaemonSyncTarget, "k7_get_files: invoked", {{"serial", serial}});
  std::lock_guard lock(registry.mutex);
  auto it = registry.devices.find(std::string(serial));
  return it == registry.devices.end() ? std::vector<K7FileEntry>{} : it->second.files;
}

// Reads the listing over USB on request, even if this session has read it before. A recorder
// without an open USB session gives "not_connected", also when it is reachable over Bluetooth.
std::expected<std::vector<K7FileEntry>, std::string> refresh_files(const Context& ctx, std::string_view serial) {
  logging::info(kDaemonSyncTarget, "k7_refresh_files: invoked", {{"serial", serial}});
  {
    std::lock_guard lock(ctx.registry->mutex);
    auto it = ctx.registry->devices.find(std::string(serial));
    if (it == ctx.registry->devices.end() || !is_connected(it->second.state)) return std::unexpected(std::string("not_connected"));
  }
  auto slot = usb_session_for(*ctx.usb, serial);
  if (!slot) return std::unexpected(std::string("not_connected"));
  std::expected<std::vector<K7FileEntry>, K7Error> listing = std::unexpected(K7Error::not_connected());
  {
    // As in the read before a sync, the registry lock is free while the recorder answers.
    std::lock_guard lock(slot->mutex);
    if (slot->client) listing = slot->client->list_files_all_inner();
  }
  if (!listing) return std::unexpected("Couldn't read the recordings on this device: " + listing.error().display());
  std::vector<K7FileEntry> result;
  {
    std::lock_guard lock(ctx.registry->mutex);
    if (auto it = ctx.registry->devices.find(std::string(serial)); it != ctx.registry->devices.end()) {
      // Merged rather than assigned, so synced marks and the row of a running recording survive
      // the refresh; the merged rows are what is cached and returned.
      merge_fresh_listing(it->second, std::move(*listing), serial);
      (void)files_cache::save(serial, it->second.files);
      result = it->second.files;
    }
  }
  ctx.emit(contract::EVENT_FILES_CHANGED, contract::K7FilesListing{std::string(serial), result});
  logging::info(kDaemonSyncTarget, "k7 refresh_files: listing refreshed on request", {{"serial", serial}, {"count", result.size()}});
  return result;
}

}  // namespace k7::daemon
