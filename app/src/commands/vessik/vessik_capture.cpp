/*
 * Records audio on the computer by running ffmpeg as a child process, then turns the finished file
 * into a meeting. Starting reserves an id in the shared captures table, spawns the recorder and
 * stores the child under that id; stopping takes the entry out, ends the child and hands the file
 * to the ingest step. Ingest caches the audio under its digest, uploads it if a device session
 * exists and imports it as a meeting. The client slot and the captures table have separate locks,
 * and no function here holds both at once.
 */
#include "commands/vessik/vessik_capture.h"

#include <algorithm>
#include <csignal>
#include <cstring>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "commands/library/import.h"
#include "commands/vessik/vessik_push.h"
#include "fs/fs.h"
#include "livenote/storage.h"
#include "log/log.h"
#include "q9lib/client.h"
#include "q9lib/names.h"
#include "text/text.h"

namespace commands::vessik {

namespace {

namespace fsys = std::filesystem;
constexpr std::string_view kVessikCaptureTarget = "quorvane::commands::vessik";

std::string modes_list() {
  std::string out = "[";
  for (std::size_t i = 0; i < kCaptureModes.size(); ++i) out += (i ? ", " : "") + text::quote_debug(kCaptureModes[i]);
  return out + "]";
}

std::string now_started_at() {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return format_civil_utc(civil_utc_from_unix_secs(s > 0 ? static_cast<std::uint64_t>(s) : 0));
}

// The device's state while something is shown; a refusal or silence never stops a capture.
void show_on_device(VessikState& state, json::Object shown, std::string_view warning) {
  // The slot stays locked during the device call, so others that need the client wait for it.
  // Having no client is normal and is passed over silently.
  auto slot = state.client.lock();
  if (!slot->client) return;
  if (auto r = slot->client->set_vessik_state(std::move(shown)); !r) logging::warn(kVessikCaptureTarget, warning, {{"error", r.error()}});
}

// Takes a capture id nobody holds and reserves it, so two starts can never share an id (and
// with it an output file); a repeat of a running id is refused and a new one made.
std::string reserve_capture_id(VessikState& state) {
  // The lock is held across the check, the short sleeps and the insert, which makes them one step
  // for other threads. The entry put in has no child yet and only marks the id as taken.
  auto table = state.captures.lock();
  std::string id = state.make_capture_id();
  while (table->count(id) != 0) {
    logging::info(kVessikCaptureTarget, "vessik_start_capture: capture id already running; making another", {{"capture_id", id}});
    std::this_thread::sleep_for(std::chrono::microseconds(50));
    id = state.make_capture_id();
  }
  (*table)[id] = std::make_shared<RunningCapture>();
  return id;
}

// Removes a bare reservation only. An entry that already has a child is left alone, because
// dropping it would lose the handle needed to stop the recorder.
void release_capture_id(VessikState& state, const std::string& id) {
  auto table = state.captures.lock();
  if (auto it = table->find(id); it != table->end() && !it->second->child) table->erase(it);
}

}  // namespace

std::vector<std::string> capture_arguments(const fsys::path& output) {
#ifdef __APPLE__
  const char* format = "avfoundation";
  // Nothing before the colon means no video; 0 is the index of the audio device.
  const char* input = ":0";
#else
  const char* format = "alsa";
  const char* input = "default";
#endif
  // With -y ffmpeg overwrites an existing file without asking, which matters because nobody
  // answers prompts on its stdin.
  return {"-hide_banner", "-loglevel", "warning", "-f", format, "-i", input, "-c:a", "libopus", "-b:a", "32k",
          "-ac", "2", "-y", text::lossy_utf8(output.string())};
}

std::expected<records::VessikCaptureStarted, std::string> vessik_start_capture(VessikState& state, const std::string& mode) {
  // Checked before an id is reserved, so a refused mode leaves nothing to undo.
  if (std::find(kCaptureModes.begin(), kCaptureModes.end(), mode) == kCaptureModes.end())
    return std::unexpected(fmt::format("vessik_start_capture: mode {} not in {}", text::quote_debug(mode), modes_list()));
  const std::string id = reserve_capture_id(state);
  const std::string started_at = now_started_at();
  // From the reservation until the child is running, failures must return through here; otherwise
  // the id would stay in the table with no recorder behind it.
  const auto fail = [&](std::string why) -> std::expected<records::VessikCaptureStarted, std::string> {
    release_capture_id(state, id);
    return std::unexpected(std::move(why));
  };
  auto dir = q9_captures_dir();
  if (!dir) return fail(dir.error());
  std::error_code ec;
  fsys::create_directories(*dir, ec);
  if (ec) return fail(fmt::format("create captures dir {}: {}", dir->string(), ec.message()));
  const fsys::path output = *dir / (id + ".opus");

  const fsys::path program = ::livenote::storage::resolve_ffmpeg_path();
  proc::Options options;
  options.output_file = "/dev/null";  // ffmpeg's own messages are not kept
  auto child = proc::Child::spawn(program, capture_arguments(output), options);
  if (!child) {
    // An output file that would not open is told as proc tells it; a refusal in the system's words.
    const auto& e = child.error();
    return fail(fmt::format("spawn ffmpeg ({}): {}", program.string(),
                            e.kind == proc::StartError::Kind::OutputFile ? e.text : e.reason));
  }

  {
    // The recorder is already running at this point, so trouble with the display is only logged.
    // The block ends the client lock before the captures lock is taken.
    auto slot = state.client.lock();
    if (slot->client) {
      if (auto r = slot->client->set_vessik_state(
              json::Object{{"mode", mode}, {"timer", "00:00"}, {"title1", "Mac capture"}, {"title2", ""}});
          !r)
        logging::warn(kVessikCaptureTarget, "vessik_start_capture: set_vessik_state failed; continuing anyway", {{"error", r.error()}});
    } else {
      logging::info(kVessikCaptureTarget, "vessik_start_capture: no q9 session — skipping frame push");
    }
  }
  {
    auto table = state.captures.lock();
    // Normally finds the reservation made above. Until the child is stored, vessik_stop_capture
    // reports this id as unknown; the fields are filled under one lock, so a stop sees a complete
    // entry.
    auto& entry = (*table)[id];
    if (!entry) entry = std::make_shared<RunningCapture>();
    entry->child = std::move(*child);
    entry->mode = mode;
    entry->output = output;
    entry->started_at = started_at;
  }
  logging::info(kVessikCaptureTarget, "vessik_start_capture: recording", {{"capture_id", id}, {"mode", mode}, {"ffmpeg", program.string()}});
  return records::VessikCaptureStarted{id, started_at};
}

std::expected<VessikIngestOutcome, std::string> vessik_stop_capture(VessikState& state, const std::string& capture_id) {
  std::shared_ptr<RunningCapture> capture;
  {
    // The entry is taken out under the lock, so of two stops for one id only the first gets the
    // recorder and the second is told the id is unknown. A failure further down cannot be retried
    // by id either.
    auto table = state.captures.lock();
    auto it = table->find(capture_id);
    if (it != table->end() && it->second->child) {
      capture = std::move(it->second);
      table->erase(it);
    }
  }
  if (!capture) return std::unexpected(fmt::format("vessik_stop_capture: unknown capture_id {}", text::quote_debug(capture_id)));
  proc::Child& child = *capture->child;
  // ffmpeg ends a recording cleanly (the file's last pages and its trailer) on "q".
  (void)child.write("q\n");
  child.close_stdin();
  // The time limit is measured on the state's clock, while the pause between polls is a real 10
  // ms.
  const auto deadline = state.clock->now() + state.capture_stop_grace;
  while (!child.try_wait()) {
    if (state.clock->now() >= deadline) {
      logging::warn(kVessikCaptureTarget, "vessik_stop_capture: ffmpeg did not stop within 5s; killing");
      // A killed recorder does not fail the stop: whatever it had written is still read below and
      // ingested if it is not empty.
      child.kill(SIGKILL);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  (void)child.wait();

  const fsys::path& output = capture->output;
  std::error_code ec;
  if (!fsys::exists(fsys::status(output, ec)))
    return std::unexpected(fmt::format("vessik_stop_capture: ffmpeg produced no output at {}", output.string()));
  auto bytes = fs::read_file(output);
  if (!bytes) return std::unexpected(fmt::format("read capture {}: {}", output.string(), bytes.error()));
  // An empty file is deleted so that it does not stay behind in the captures folder; a file that
  // could not be read is left where it is.
  if (bytes->empty()) {
    fsys::remove(output, ec);
    return std::unexpected(std::string("vessik_stop_capture: capture file is empty"));
  }
  return ingest_capture(state, output, *bytes);
}

// The steps run in order: cache, remove the capture, upload, import. A failed upload or import
// returns an error with the audio still in the cache folder under its digest.
std::expected<VessikIngestOutcome, std::string> ingest_capture(VessikState& state, const fsys::path& capture,
                                                               const std::string& bytes) {
  const std::string hex = q9lib::sha256_hex({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
  auto dir = q9_cache_dir();
  if (!dir) return std::unexpected(dir.error());
  std::error_code ec;
  fsys::create_directories(*dir, ec);
  if (ec) return std::unexpected(fmt::format("create cache dir {}: {}", dir->string(), ec.message()));
  const fsys::path cached = *dir / (hex + ".opus");
  // Identical audio has the same digest, so an existing entry is reused and nothing is written.
  // symlink_status does not follow links, so even a dangling link counts as present.
  if (!fsys::exists(fsys::symlink_status(cached, ec))) {
    // Named by its content: written whole under ".part", then moved into place.
    fsys::path part = cached;
    part += ".part";
    {
      // The inner block closes the stream before the rename.
      std::ofstream out(part, std::ios::binary | std::ios::trunc);
      out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
      out.flush();
      if (!out) return std::unexpected(fmt::format("write cache tmp {}: {}", part.string(), std::strerror(errno)));
    }
    fsys::rename(part, cached, ec);
    if (ec) return std::unexpected(fmt::format("rename cache {}: {}", cached.string(), ec.message()));
  }
  // Reached only once the cached copy is in place. The error is not looked at, so a capture that
  // cannot be removed does not stop the ingest.
  fsys::remove(capture, ec);

  // The digest is cut to its first 22 digits: "rec-" + 22 + ".opus" is 31 bytes. The same audio
  // therefore gets the same device name each time.
  const std::string remote = vessik_remote_name("rec", hex, "opus");
  if (!q9lib::is_valid_remote_name(remote))
    return std::unexpected(
        fmt::format("internal: generated remote_name {} fails q9lib::is_valid_remote_name", text::quote_debug(remote)));
  show_on_device(state, json::Object{{"mode", "sync"}, {"sync_pct", 0}}, "vessik_stop_capture: pre-upload set_vessik_state failed");

  const fsys::path staged = *dir / remote;
  if (staged != cached) {
    // A link from an earlier run may still be there, and create_hard_link fails on an existing
    // target.
    fsys::remove(staged, ec);
    fsys::create_hard_link(cached, staged, ec);
    if (ec) {
      // Covers file systems that refuse hard links; only if the copy fails as well is the upload
      // given up.
      fsys::copy_file(cached, staged, fsys::copy_options::overwrite_existing, ec);
      if (ec) return std::unexpected(fmt::format("stage upload path {}: {}", staged.string(), ec.message()));
    }
  }
  {
    // The client stays locked for the whole upload, so other device calls wait until it ends.
    // Without a session the upload is skipped and the import still runs.
    auto slot = state.client.lock();
    if (slot->client) {
      auto put = q9lib::put_wifi(*slot->client, wifi_of(state), staged, *state.clock, state.wifi_timing);
      // Returning here means no meeting is created for this capture.
      if (!put) return std::unexpected("put_wifi failed: " + put.error());
    } else {
      logging::warn(kVessikCaptureTarget, "vessik_stop_capture: no q9 session — skipping upload (Mac-only run)");
    }
  }
  show_on_device(state, json::Object{{"mode", "sync"}, {"sync_pct", 100}}, "vessik_stop_capture: post-upload set_vessik_state failed");

  // The meeting keeps the audio in its own folder: the staged copy and the cache file in the Q9
  // cache folder can be invalidated by their device names or cleared with the caches, which
  // must not take the meeting's audio with them. The cache file was renamed into place and is
  // never rewritten, so a hard link shares nothing that changes later.
  auto imported = commands::import::import_audio(text::lossy_utf8(cached.string()), commands::import::AudioPlacement::hard_link_or_copy);
  // By now the upload may already have succeeded, so the device can hold a recording for which no
  // meeting exists.
  if (!imported) return std::unexpected(imported.error());
  logging::info(kVessikCaptureTarget, "vessik_stop_capture: ingested", {{"meeting_id", imported->meeting_id}, {"remote", remote}});
  // The summary lines are fixed text, not drawn from the recording.
  return VessikIngestOutcome{imported->meeting_id, remote, {"Capture saved.", "Pipeline running."}};
}

}  // namespace commands::vessik
