/*
 * Copies recordings off a connected recorder into the preview cache in the background, while
 * requests for the same recording share one PreviewPull. K7PreviewState::pull checks the recorder,
 * the listing and the cache path, stores the pull in a sharded map, and has the caller that
 * inserted it spawn the USB or BLE task. Both tasks run the same loop, run_pull, and differ in the
 * PullKind they hand it. Bytes go to a partial file and are published as they land; the rename to
 * the cache name comes before completion is announced. k7_audio_src decides whether the front end
 * gets a local path or a streaming URL.
 */
#include "k7audio/preview_state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <system_error>

#include <fmt/format.h>

#include "fs/fs.h"
#include "k7/client.h"
#include "k7audio/library.h"
#include "k7audio/request.h"
#include "log/log.h"
#include "proc/proc.h"
#include "text/text.h"

namespace k7::preview {

namespace {

constexpr std::string_view kPreviewStateTarget = "quorvane::k7::preview";

std::string os_error(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

// A single write may take fewer bytes than asked, so the loop goes on from where it stopped, and a
// call interrupted by a signal is repeated. On false, errno still holds the cause for the caller's
// message.
bool write_all(int fd, const std::vector<std::uint8_t>& bytes) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    at += static_cast<std::size_t>(n);
  }
  return true;
}

// What differs between the USB and the BLE pull.
struct PullKind {
  const char* name;  // "USB" / "BLE"
  std::uint32_t chunk;
  std::string vanished;        // "k7 preview-pull: ... vanished mid-pull"
  // Both format strings are handed to fmt::runtime, so the compiler does not check them: each
  // needs exactly two placeholders, the offset first and then the text.
  const char* request_error;   // format: offset, error
  const char* write_error;     // format: offset, error
  // One R_FILE_ANY exchange under the link's lock; none when the link is gone.
  std::function<std::optional<std::expected<contract::K7WireMessage, contract::K7Error>>(const std::vector<std::uint8_t>&)>
      exchange;
};

void run_pull(const std::string& serial, const std::string& file_name, const std::shared_ptr<PreviewPull>& pull,
              const std::shared_ptr<K7PreviewState>& state, const PullKind& kind) {
  // Zero means the size is not known; the loop then runs until the recorder sends an empty reply.
  const std::uint64_t total = pull->total_bytes();
  if (std::string_view(kind.name) == "USB")
    logging::info(kPreviewStateTarget, "k7 preview-pull: starting USB background pull",
                  {{"serial", serial}, {"file_name", file_name}, {"total_bytes", total}, {"cache", pull->cache_path().string()}});
  else
    logging::info(kPreviewStateTarget, "k7 preview-pull: starting BLE background pull",
                  {{"serial", serial}, {"file_name", file_name}, {"total_bytes", total}});

  // The opened flag decides what later requests see. With false, for a failure before the partial
  // file is open, the failed pull stays in the map and later requests share its error. With true
  // the entry goes, and the next request pulls again.
  auto failed = [&](std::string text, bool level_warn, bool opened) {
    if (level_warn) logging::warn(kPreviewStateTarget, "k7 preview-pull: failed", {{"msg", text}});
    else logging::error(kPreviewStateTarget, "k7 preview-pull: failed", {{"msg", text}});
    // Out of the map before the waiters hear of the failure, so that whoever asks next starts
    // a new pull.
    if (opened) state->remove(serial, file_name, pull.get());
    pull->fail(std::move(text));
  };

  const std::filesystem::path part = pull->part_path();
  const std::filesystem::path folder = part.parent_path();
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return failed(fmt::format("create preview cache dir {}: {}", folder.string(), ec.message()), false, false);
  // O_TRUNC discards what an earlier failed pull left behind, and O_NOFOLLOW makes the open fail
  // if the last path component is a symbolic link.
  proc::Fd out(::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (!out) return failed(fmt::format("create preview cache file {}: {}", part.string(), os_error(errno)), false, false);

  // The recorder's offsets are 32-bit; nothing past them can be read.
  if (total > 0xFFFFFFFFull)
    return failed(fmt::format("k7 preview-pull: {} is {} bytes, past what the recorder's offsets address", file_name, total),
                  false, true);
  std::uint32_t offset = 0;
  while (true) {
    // The next offset follows from the bytes received, not from the chunk size asked for. With
    // 20000 bytes over USB the requests start at 0, 8192 and 16384; the last reply brings 3616
    // bytes, which reaches the total, so no fourth request is sent.
    auto reply = kind.exchange(client::build_r_file_any_payload(file_name, offset, kind.chunk));
    // Two layers of failure: an empty optional means the link is gone and is logged as a warning,
    // while an error inside it means the exchange itself failed.
    if (!reply) return failed(kind.vanished, true, true);
    if (!*reply) return failed(fmt::format(fmt::runtime(kind.request_error), offset, reply->error().display()), false, true);
    const auto& payload = (*reply)->payload;
    if (payload.empty()) break;
    // Subtracting in 64 bits keeps the test itself from wrapping, and passing it guarantees that
    // the 32-bit offset below cannot overflow.
    if (payload.size() > 0xFFFFFFFFull - offset)
      return failed(fmt::format(fmt::runtime(kind.request_error), offset, "reply runs past 4 GiB"), false, true);
    // The bytes must be in the file before publish announces them, since a waiting request may be
    // answered at once from the partial file.
    if (!write_all(out.get(), payload))
      return failed(fmt::format(fmt::runtime(kind.write_error), offset, os_error(errno)), false, true);
    offset += static_cast<std::uint32_t>(payload.size());
    // The last chunk is announced by the completion, after the rename: whoever it wakes finds
    // the recording under its final name.
    if (total != 0 && offset >= total) break;
    pull->publish(offset);
  }
  out.reset();
  // Only a whole recording gets the cache file's name; until now it was the ".part" file.
  std::filesystem::rename(part, pull->cache_path(), ec);
  // After a failed rename the partial file stays on disk; the next pull truncates it.
  if (ec)
    return failed(fmt::format("k7 preview-pull: install preview cache file {}: {}", pull->cache_path().string(), ec.message()),
                  false, true);
  logging::info(kPreviewStateTarget, fmt::format("k7 preview-pull: {} pull complete", kind.name),
                {{"serial", serial}, {"file_name", file_name}, {"written", offset}});
  // The final offset is passed along because the size may have been unknown until now. The
  // finished pull stays in the map, so later requests get it without another transfer.
  pull->complete(offset);
}

// Compares the paths as text, so the file need not exist yet. For the folder /c/K7A, the path
// /c/K7A/a/R.mp3 gives "a/R.mp3" and passes; /c/K7B/x.mp3 gives "../K7B/x.mp3" and is refused. The
// folder itself gives "." and is refused too.
bool inside(const std::filesystem::path& folder, const std::filesystem::path& path) {
  const auto rel = path.lexically_normal().lexically_relative(folder.lexically_normal());
  if (rel.empty() || rel.is_absolute()) return false;
  for (const auto& part : rel)
    if (part == ".." || part == ".") return false;
  return true;
}

}  // namespace

// The zero byte keeps pairs apart that would otherwise run together, such as ("ab", "c") and ("a",
// "bc").
std::string K7PreviewState::key(std::string_view serial, std::string_view file_name) {
  std::string k(serial);
  k.push_back('\0');
  k.append(file_name);
  return k;
}

// A key maps to the same shard throughout the process, so locking that one shard is enough to
// guard its entry, and pulls in other shards are not held up.
K7PreviewState::Shard& K7PreviewState::shard(const std::string& key) const {
  return shards_[std::hash<std::string>{}(key) % shards_.size()];
}

std::pair<std::shared_ptr<PreviewPull>, bool> K7PreviewState::get_or_insert(std::string_view serial,
                                                                            std::string_view file_name,
                                                                            std::uint64_t total_bytes,
                                                                            const std::filesystem::path& cache_path) {
  const std::string k = key(serial, file_name);
  Shard& s = shard(k);
  {
    // The common case, a pull that already exists, needs just the shared lock, so readers do not
    // block each other.
    std::shared_lock lock(s.mutex);
    if (auto it = s.pulls.find(k); it != s.pulls.end()) return {it->second, false};
  }
  auto fresh = std::make_shared<PreviewPull>(total_bytes, cache_path);
  std::unique_lock lock(s.mutex);
  // Another thread may have inserted the key between the two locks. try_emplace then keeps the
  // stored pull and reports false, and the fresh one is dropped.
  auto [it, inserted] = s.pulls.try_emplace(k, fresh);
  return {it->second, inserted};
}

// Comparing the pointer stops a failing task from erasing a newer pull stored under the same key.
// Erasing drops the map's reference alone; requests still holding the pull keep it alive.
void K7PreviewState::remove(std::string_view serial, std::string_view file_name, const PreviewPull* pull) {
  const std::string k = key(serial, file_name);
  Shard& s = shard(k);
  std::unique_lock lock(s.mutex);
  if (auto it = s.pulls.find(k); it != s.pulls.end() && (!pull || it->second.get() == pull)) s.pulls.erase(it);
}

std::shared_ptr<PreviewPull> K7PreviewState::find(std::string_view serial, std::string_view file_name) const {
  const std::string k = key(serial, file_name);
  Shard& s = shard(k);
  std::shared_lock lock(s.mutex);
  auto it = s.pulls.find(k);
  return it == s.pulls.end() ? nullptr : it->second;
}

// Zero stands for an unknown size: no registry, an unknown recorder, or a name missing from its
// listing.
std::uint64_t K7PreviewState::file_size(std::string_view serial, std::string_view file_name) {
  const auto& registry = registry_;
  if (!registry) return 0;
  std::lock_guard lock(registry->mutex);
  auto it = registry->devices.find(std::string(serial));
  if (it == registry->devices.end()) return 0;
  for (const auto& f : it->second.files)
    if (f.file_name == file_name) return f.file_size;
  return 0;
}

// The size and path given here matter just for a new pull; an existing one keeps its own. An error
// returned here means no task was started, whereas a failure during the copy reaches the waiters
// through the pull.
std::expected<std::shared_ptr<PreviewPull>, std::string> K7PreviewState::pull(std::string_view serial,
                                                                              std::string_view file_name,
                                                                              std::uint64_t total_bytes,
                                                                              const std::filesystem::path& cache_path) {
  // A pull that exists (running or complete) is shared whatever the registry says now.
  if (auto existing = find(serial, file_name)) return existing;
  const auto& registry = registry_;
  const auto& usb = usb_;
  const auto& ble = ble_;
  if (!registry || !usb || !ble || !pool_) return std::unexpected(k7audio::no_recorder_sync_error(serial));
  {
    // The registry lock ends with this block, before the USB lock is taken, so the two are not
    // held together here.
    std::lock_guard lock(registry->mutex);
    auto it = registry->devices.find(std::string(serial));
    if (it == registry->devices.end())
      return std::unexpected(fmt::format("k7 preview-pull: no recorder '{}' is known", serial));
    const auto& files = it->second.files;
    if (std::none_of(files.begin(), files.end(), [&](const contract::K7FileEntry& f) { return f.file_name == file_name; }))
      return std::unexpected(fmt::format("k7 preview-pull: recorder '{}' does not list '{}'", serial, file_name));
  }
  // This check comes before the insert, so a refused path leaves no entry behind that no task
  // would ever finish.
  if (!inside(k7audio::preview_cache_dir(serial), cache_path))
    return std::unexpected(fmt::format("k7 preview-pull: cache path {} is outside the preview folder", cache_path.string()));

  auto [pull, inserted] = get_or_insert(serial, file_name, total_bytes, cache_path);
  if (inserted) {
    bool has_usb;
    {
      std::lock_guard lock(usb->mutex);
      // The transport is chosen once. If the USB session disappears later, the pull fails and does
      // not move over to BLE.
      has_usb = usb->sessions.contains(std::string(serial));
    }
    // Needs the object to be owned by a shared_ptr, as register_preview_state arranges. The task
    // holds this reference, so the map outlives the copy; the names are copied too, because the
    // views may not last that long.
    auto self = shared_from_this();
    if (has_usb)
      pool_->spawn([s = std::string(serial), n = std::string(file_name), pull, usb, self] {
        usb_background_pull(s, n, pull, usb, self);
      });
    else
      pool_->spawn([s = std::string(serial), n = std::string(file_name), pull, ble, self] {
        ble_background_pull(s, n, pull, ble, self);
      });
  }
  return pull;
}

std::shared_ptr<K7PreviewState> register_preview_state(const shell::AppHandle& app) {
  // The same object is registered under both types, so the pulls seen through either one are the
  // same.
  auto state = std::make_shared<K7PreviewState>(app.state<daemon::K7DaemonState>(), app.state<daemon::K7UsbState>(),
                                                app.state<daemon::K7BleState>(), &app.async_pool());
  app.manage<K7PreviewState>(state);
  app.manage<k7audio::RecorderPreview>(state);
  return state;
}

void usb_background_pull(std::string serial, std::string file_name, std::shared_ptr<PreviewPull> pull,
                         std::shared_ptr<daemon::K7UsbState> usb, std::shared_ptr<K7PreviewState> state) {
  PullKind kind{"USB", USB_PREVIEW_CHUNK, fmt::format("k7 preview-pull: USB session for '{}' vanished mid-pull", serial),
                "k7 preview-pull: USB R_FILE_ANY failed at offset {}: {}",
                "k7 preview-pull: write to cache failed at offset {}: {}",
                [&](const std::vector<std::uint8_t>& payload)
                    -> std::optional<std::expected<contract::K7WireMessage, contract::K7Error>> {
                  // The session is looked up again for each chunk, so a lost one is noticed at the
                  // next request. The slot's lock covers one exchange, which lets other commands
                  // in between chunks.
                  auto slot = daemon::usb_session_for(*usb, serial);
                  if (!slot) return std::nullopt;
                  std::lock_guard lock(slot->mutex);
                  if (!slot->client) return std::nullopt;
                  return slot->client->send_command(slot->client->request(contract::opcode::R_FILE_ANY, payload));
                }};
  run_pull(serial, file_name, pull, state, kind);
}

void ble_background_pull(std::string serial, std::string file_name, std::shared_ptr<PreviewPull> pull,
                         std::shared_ptr<daemon::K7BleState> ble, std::shared_ptr<K7PreviewState> state) {
  PullKind kind{"BLE", BLE_PREVIEW_CHUNK, fmt::format("k7 preview-pull: BLE client for '{}' vanished mid-pull", serial),
                "k7 preview-pull: BLE R_FILE_ANY at offset {}: {}", "k7 preview-pull: BLE write at offset {}: {}",
                [&](const std::vector<std::uint8_t>& payload)
                    -> std::optional<std::expected<contract::K7WireMessage, contract::K7Error>> {
                  // There is a single BLE slot, so its owner is compared with the serial under the
                  // lock on each chunk; a connection that changes hands mid-pull ends the pull.
                  auto& slot = *ble->session;
                  std::lock_guard lock(slot.mutex);
                  // The one BLE connection may belong to another recorder: never read that one.
                  if (!slot.client || slot.device_key != serial) return std::nullopt;
                  return slot.client->send_command(slot.client->request(contract::opcode::R_FILE_ANY, payload));
                }};
  run_pull(serial, file_name, pull, state, kind);
}

std::expected<std::string, std::string> k7_audio_src(const daemon::Context& ctx, std::string_view serial,
                                                     std::string_view file_name) {
  logging::info(kPreviewStateTarget, "k7_audio_src: invoked", {{"serial", serial}, {"file_name", file_name}});
  // Both names are checked first because they go on into a file lookup and the URL.
  if (auto ok = fs::check_component(serial); !ok) return std::unexpected(fmt::format("k7_audio_src: invalid serial: {}", ok.error()));
  if (auto ok = fs::check_relative_path(file_name); !ok)
    return std::unexpected(fmt::format("k7_audio_src: invalid file name: {}", ok.error()));
  // An imported copy wins, so it plays even with the recorder unplugged.
  if (auto audio = k7audio::find_imported_audio_path(file_name, serial)) {
    // The reply is text; a path that is not UTF-8 is written the way the web view will read it.
    const std::string path = text::lossy_utf8(audio->string());
    logging::info(kPreviewStateTarget, "k7_audio_src: returning imported audio path",
                  {{"serial", serial}, {"file_name", file_name}, {"path", path}});
    return path;
  }
  bool connected;
  {
    std::lock_guard lock(ctx.usb->mutex);
    connected = ctx.usb->sessions.contains(std::string(serial));
  }
  if (!connected) {
    std::lock_guard lock(ctx.ble->session->mutex);
    connected = ctx.ble->session->client && ctx.ble->session->device_key == serial;
  }
  if (!connected)
    return std::unexpected(
        fmt::format("k7_audio_src: device '{}' is not connected (no USB session, no BLE client)", serial));
  // Stays zero when the registry does not list the file; the URL is still returned, with size=0.
  std::uint64_t size = 0;
  {
    std::lock_guard lock(ctx.registry->mutex);
    if (auto it = ctx.registry->devices.find(std::string(serial)); it != ctx.registry->devices.end())
      for (const auto& f : it->second.files)
        if (f.file_name == file_name) {
          size = f.file_size;
          break;
        }
  }
  logging::info(kPreviewStateTarget, "k7_audio_src: returning streaming URL (on-device file)",
                {{"serial", serial}, {"file_name", file_name}, {"file_size", size}});
  return fmt::format("k7audio://stream/{}/{}?size={}", serial, k7audio::percent_encode_file_name(file_name), size);
}

}  // namespace k7::preview
