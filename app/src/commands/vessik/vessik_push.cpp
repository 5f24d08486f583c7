/*
 * Lists recordings held on a device and matches them to local meetings, sends a finished meeting's
 * note back, and tests or replays writes to the device. VessikState is the shared hub: it holds
 * the client slot behind a lock, the clock, the Wi-Fi override and the timings. Code that goes
 * through storage::q9_source is handed a SlotLink, whose open() locks the slot and wraps it in a
 * SlotSession for transfers and listings; vessik_push_result locks the slot itself. Failures come
 * back as std::unexpected, except in the journal replay and the final commit of a push, which only
 * report them.
 */
#include "commands/vessik/vessik_push.h"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>
#include <variant>

#include "commands/library/import.h"
#include "commands/vessik/vessik_commit.h"
#include "fs/fs.h"
#include "json/writer.h"
#include "log/log.h"
#include "q9lib/fields.h"
#include "q9lib/names.h"
#include "storage/meetings.h"
#include "storage/user_config.h"
#include "text/text.h"

namespace commands::vessik {

namespace {
constexpr std::string_view kVessikPushTarget = "quorvane::commands::vessik";
using storage::q9_source::Q9SourceError;
using storage::q9_source::Q9SourceFile;
}  // namespace

// A Wi-Fi object set in the state wins. Otherwise one Nmcli is built from the settings on the
// first call that needs it and then reused by every state for the life of the process, so settings
// changed later do not reach it.
platform::wifi::Wifi& wifi_of(VessikState& state) {
  if (state.wifi != nullptr) return *state.wifi;
  static platform::wifi::Nmcli system = platform::wifi::Nmcli::from_settings();
  return system;
}

// Entries without a text name or an unsigned size are skipped one by one, so a malformed row does
// not lose the rest. A missing mtime becomes 0, which collect_device_listing treats as unknown.
std::vector<Q9ListEntry> list_entries_from(const json::Value& files) {
  std::vector<Q9ListEntry> out;
  if (!files.is_array()) return out;
  for (const auto& f : files.as_array()) {
    if (!f.is_object()) continue;
    const std::string* name = q9lib::text_at(f, "name");
    const auto size = q9lib::uint_at(f, "size");
    if (name == nullptr || !size) continue;
    out.push_back({*name, *size, q9lib::uint_at(f, "mtime").value_or(0)});
  }
  return out;
}

// Success with an empty vector means the device answered with an empty list; no answer is an
// error. The caller must have the client to itself, as SlotSession does by holding the slot.
std::expected<std::vector<Q9ListEntry>, Q9SourceError> collect_device_listing(VessikState& state, q9lib::Q9Client& client) {
  // Subscribe before sending: a reply that arrived between the send and a later subscription would
  // be missed.
  auto events = client.subscribe_events();
  for (const json::Value& m : {q9lib::hello_message(), json::Value(json::Object{{"cmd", "status"}}),
                               json::Value(json::Object{{"cmd", "list"}})})
    if (auto r = client.send_json(m); !r) return std::unexpected(Q9SourceError::transfer(r.error()));
  // Stays empty until a usable list event arrives, which keeps "listed nothing" apart from "never
  // listed". Each further list event replaces the one before, so the last one read wins.
  std::optional<std::vector<Q9ListEntry>> collected;
  const auto take = [&](const json::Value& message) {
    const std::string* evt = q9lib::text_at(message, "evt");
    const json::Value* files = message.find("files");
    if (evt != nullptr && *evt == "list" && files != nullptr && files->is_array()) collected = list_entries_from(*files);
  };
  const auto deadline = state.clock->now() + state.list_window;
  bool closed = false;
  // Reading goes on for the whole window even after a list has arrived, so a normal call takes
  // about state.list_window; only a closed channel ends it early. The 20 ms wait bounds how late
  // the deadline is noticed.
  while (!closed && state.clock->now() < deadline) {
    auto got = events.recv(std::chrono::milliseconds(20));
    closed = std::holds_alternative<runtime::Closed>(got);
    if (const json::Value* message = std::get_if<json::Value>(&got)) take(*message);  // else a time-out or a lag: keep reading
  }
  // What reached the app within the window still counts when this thread was not scheduled in
  // time to read it; no more than one channel's worth, so a chatty device cannot hold the listing.
  for (std::size_t n = 0; !closed && n < q9lib::kEventCapacity; ++n) {
    // A zero wait takes only what is already queued, and the first time-out means the queue is
    // empty.
    auto got = events.recv(std::chrono::milliseconds(0));
    if (std::holds_alternative<runtime::TimedOut>(got) || std::holds_alternative<runtime::Closed>(got)) break;
    if (const json::Value* message = std::get_if<json::Value>(&got)) take(*message);
  }
  // A device that never lists would otherwise look like an empty one.
  if (!collected) return std::unexpected(Q9SourceError::transfer("no list event from the device"));
  {
    // Other threads may use these times, hence the lock. Entries are merged in: a time of 0 does
    // not overwrite a known one, and names absent from this listing keep their old time.
    std::lock_guard lock(state.listed_times.mutex);
    for (const auto& e : *collected)
      if (e.mtime > 0) state.listed_times.by_name[e.name] = e.mtime;
  }
  return std::move(*collected);
}

namespace {

// Owns the slot guard for its whole life, so other users of state.client.lock() wait until the
// session is destroyed. The state is held by reference and must outlive it.
class SlotSession : public storage::q9_source::DeviceSession {
 public:
  SlotSession(VessikState& state, runtime::FifoGuarded<ClientSlot>::Guard slot) : state_(state), slot_(std::move(slot)) {}
  std::expected<std::uint64_t, std::string> get_file(const std::string& name, const std::filesystem::path& destination) override {
    // Progress events are dropped; only the final byte count or the error reaches the caller.
    auto got = slot_->client->get_file(name, destination, [](q9lib::Q9Event) {}, state_.download_limits);
    if (!got) return std::unexpected(got.error());
    return got->bytes;
  }
  std::expected<std::string, std::string> put_bytes(const std::string& name, std::span<const std::uint8_t> bytes) override {
    auto put = q9lib::put_wifi_bytes(*slot_->client, wifi_of(state_), name, bytes, *state_.clock, state_.wifi_timing);
    if (!put) return std::unexpected(put.error());
    // Returns the name reported by the upload rather than the one asked for.
    return put->name;
  }
  std::expected<std::vector<Q9ListEntry>, Q9SourceError> list() override {
    return collect_device_listing(state_, *slot_->client);
  }

 private:
  VessikState& state_;
  runtime::FifoGuarded<ClientSlot>::Guard slot_;
};

}  // namespace

// Returns null when no client is connected, and the guard is then released on return. Otherwise
// the guard moves into the session, so the check and the later use happen under one lock.
std::unique_ptr<storage::q9_source::DeviceSession> SlotLink::open() {
  auto slot = state_.client.lock();
  if (!slot->client) return nullptr;
  return std::make_unique<SlotSession>(state_, std::move(slot));
}

// The prefix is case-sensitive, the ending is not: "rec-1.OPUS" passes, "REC-1.opus" does not.
bool is_recording_file(std::string_view name) {
  return name.starts_with("rec-") && text::to_lower(name).ends_with(".opus");
}

namespace {

// The device name a capture is stored under on the Q9: "rec-", the first 22 hexadecimal digits
// of its SHA-256, ".opus".
std::optional<std::string> capture_name_of(const std::string& digest) {
  // Only a full digest of 64 lowercase hexadecimal digits gives a name; uppercase digits are
  // refused, not converted. The result is 4 + 22 + 5 = 31 characters long.
  if (digest.size() != 64) return std::nullopt;
  for (char c : digest)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  return "rec-" + digest.substr(0, 22) + ".opus";
}

}  // namespace

// Maps a recording's file name to the id of the meeting made from it. listed_sizes holds the sizes
// the device reported and is used only for audio stored in the folder itself. A root that cannot
// be opened gives an empty map, and a folder that cannot be read is passed over.
std::map<std::string, std::string> recording_links(const std::filesystem::path& meetings_root,
                                                   const std::map<std::string, std::uint64_t>& listed_sizes) {
  namespace fsys = std::filesystem;
  std::vector<std::pair<std::string, fsys::path>> folders;
  std::error_code ec;
  fsys::directory_iterator it(meetings_root, ec);
  if (ec) return {};
  for (; it != fsys::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code e2;
    if (!fsys::is_directory(it->path(), e2)) continue;
    const std::string id = it->path().filename().string();
    if (!text::valid_utf8(id) || id.starts_with('.')) continue;  // an import still being made is no meeting yet
    folders.emplace_back(id, it->path());
  }
  // Folder order decides which of two meetings of one recording is shown: the later name (meeting
  // ids carry their time stamp, so the newer meeting), whatever order the file system lists.
  std::sort(folders.begin(), folders.end());
  std::map<std::string, std::string> links;
  for (const auto& [id, folder] : folders) {
    std::error_code e2;
    const auto audio = folder / "audio.opus";
    // symlink_status looks at the link itself. A status that followed it would show the target's
    // type, and the branch below would never be taken.
    const auto st = fsys::symlink_status(audio, e2);
    if (fsys::is_symlink(st)) {
      const auto target = fsys::read_symlink(audio, e2);
      if (e2) continue;
      const std::string file = target.filename().string();
      // Only the last component of the target counts, with no size check and no need for the
      // target to exist. Assignment overwrites: if folders "m1" and "m2" both link to rec-a.opus,
      // "m2" is kept because it sorts later.
      if (text::valid_utf8(file)) links[file] = id;
      continue;
    }
    // Audio kept in the meeting folder itself (a device download or a capture, copied or hard
    // linked) names its recording through the meeting's record: the file name it was imported
    // under, or for a capture its content name. It counts only while the audio still has the
    // recording's size: audio replaced since, or a recording of 0 bytes, links nothing.
    if (!fsys::is_regular_file(st)) continue;
    const std::uint64_t size = fsys::file_size(audio, e2);
    if (e2 || size == 0) continue;
    // The record is read up to a bound of 1 << 20 = 1,048,576 bytes. Without its text the folder
    // links nothing, even if it has a source file name.
    auto meta_text = fs::read_file_bounded(folder / "meta.md", 1 << 20);
    if (!meta_text) continue;
    std::vector<std::string> names;
    if (auto meta = storage::meetings::read_meta(folder); meta && meta->source_filename) names.push_back(*meta->source_filename);
    if (auto digest = commands::import::audio_hash_of(*meta_text))
      if (auto name = capture_name_of(*digest)) names.push_back(*name);
    // Both candidate names are tried, and each one the device lists at exactly this size is
    // linked. With audio of 5000 bytes, a listed size of 4999 gives no link.
    for (const auto& name : names)
      if (auto listed = listed_sizes.find(name); listed != listed_sizes.end() && listed->second == size) links[name] = id;
  }
  return links;
}

std::expected<std::vector<Q9SourceFile>, std::string> vessik_list_recordings(VessikState& state) {
  logging::info(kVessikPushTarget, "vessik_list_recordings: entered");
  SlotLink link(state);
  auto listed = storage::q9_source::list_all(link);
  if (!listed) {
    logging::error(kVessikPushTarget, "vessik_list_recordings: list_all failed", {{"error", listed.error().text()}});
    return std::unexpected(listed.error().text());
  }
  std::vector<Q9ListEntry> entries = std::move(*listed);
  logging::info(kVessikPushTarget, "vessik_list_recordings: list_all returned", {{"entries", std::to_string(entries.size())}});
  // Filter first, so that the size map, the links and the returned rows deal with recordings only.
  std::erase_if(entries, [](const Q9ListEntry& e) { return !is_recording_file(e.name); });
  std::map<std::string, std::uint64_t> sizes;
  for (const auto& e : entries) sizes[e.name] = e.size;
  const auto links = recording_links(storage::meetings::meeting_root(), sizes);
  std::vector<Q9SourceFile> rows;
  for (auto& e : entries) {
    // Stays empty when no meeting is linked to the recording. The lookup must come before the push
    // below, which moves e.name away.
    std::optional<std::string> meeting;
    if (auto it = links.find(e.name); it != links.end()) meeting = it->second;
    rows.push_back({std::move(e.name), e.size, std::move(meeting)});
  }
  return rows;
}

std::expected<void, std::string> vessik_invalidate_cache(const std::string& remote_name) {
  // Checked before the name is joined to the cache path, because whatever that path names is then
  // deleted.
  if (!q9lib::is_valid_remote_name(remote_name))
    return std::unexpected("vessik_invalidate_cache: invalid remote_name " + text::quote_debug(remote_name));
  auto dir = q9_cache_dir();
  if (!dir) return std::unexpected(dir.error());
  const auto path = *dir / remote_name;
  std::error_code ec;
  (void)std::filesystem::symlink_status(path, ec);
  // A lookup error, such as for a name with no entry in the cache, ends the call as a success:
  // there is no staged copy to drop.
  if (ec) return {};
  // The directory test must run before remove, which would delete an empty directory. Since
  // symlink_status does not follow links, a link to a directory is itself removed and its target
  // left alone.
  if (std::filesystem::is_directory(std::filesystem::symlink_status(path, ec)) || !std::filesystem::remove(path, ec) || ec)
    return std::unexpected(fmt::format("remove {}: {}", path.string(),
                                       ec ? ec.message() : std::string("Is a directory (os error 21)")));
  logging::info(kVessikPushTarget, "vessik_invalidate_cache: removed staged copy", {{"remote_name", remote_name}});
  return {};
}

// Success means the note was uploaded and the device state set. The commit that follows may still
// fail; that is told only through the sync-back-complete event, not the return value.
std::expected<void, std::string> vessik_push_result(VessikState& state, const shell::AppHandle& app,
                                                    const std::string& meeting_id) {
  // The id names a folder under the meetings root: one plain component, nothing above it.
  if (auto ok = fs::check_component(meeting_id); !ok) return std::unexpected("vessik_push_result: " + ok.error());
  const auto folder = storage::meetings::meeting_root() / meeting_id;
  std::error_code ec;
  if (!std::filesystem::is_directory(folder, ec))
    return std::unexpected(fmt::format("vessik_push_result: meeting dir not found at {}", folder.string()));
  auto outcome = read_meeting_outcome(folder);
  if (!outcome) return std::unexpected(outcome.error());
  const auto lines = split_outcome_lines(outcome->text);
  const std::string standby = quiet_standby_line(outcome->duration_seconds);
  const std::string sidecar = build_sidecar_markdown(meeting_id, outcome->text);
  const std::string name = vessik_remote_name("note", short_id_from_meeting(meeting_id), "md");
  // The generated name gets the same check as names from outside, before it is used for the staged
  // path and the upload.
  if (!q9lib::is_valid_remote_name(name))
    return std::unexpected(fmt::format("internal: generated sidecar name \"{}\" fails is_valid_remote_name", name));
  auto dir = q9_cache_dir();
  if (!dir) return std::unexpected(dir.error());
  std::filesystem::create_directories(*dir, ec);
  if (ec) return std::unexpected(fmt::format("create cache dir {}: {}", dir->string(), ec.message()));
  const auto staged = *dir / name;
  // Whole or not at all: an upload never reads a half-written note.
  if (auto w = fs::atomic_write(staged, sidecar, fs::FileMode::private_file); !w)
    return std::unexpected(fmt::format("stage sidecar {}: {}", staged.string(), w.error()));
  {
    // The guard lives only in this block. push_meeting_to_srcoftruth is given the same state, so
    // holding the slot across it would block any client lock it takes.
    auto slot = state.client.lock();
    if (!slot->client) return std::unexpected(std::string("vessik_push_result: not connected"));
    auto put = q9lib::put_wifi(*slot->client, wifi_of(state), staged, *state.clock, state.wifi_timing);
    if (!put) return std::unexpected("put_wifi sidecar failed: " + put.error());
    // Sent only after the upload has succeeded, so the device does not announce a completed
    // meeting whose note failed to arrive.
    if (auto s = slot->client->set_vessik_state(build_vessik_state_for_completed_meeting(lines, standby)); !s)
      return std::unexpected(s.error());
  }
  (void)app.emit_json("vessik://sync-back-started", json::write(json::Value(json::Object{{"meeting_id", meeting_id}})));
  // From here on nothing returns an error. Once the started event has been sent, either outcome
  // leads to one complete event.
  auto commit = push_meeting_to_srcoftruth(meeting_id, folder, state);
  json::Object done{{"meeting_id", meeting_id}};
  if (commit) {
    logging::info(kVessikPushTarget, "srcoftruth push-back: meeting commit landed", {{"meeting_id", meeting_id}, {"commit_sha", *commit}});
    // Both branches fill the same keys, with null for the one that does not apply, so a listener
    // can read ok, commit_sha and error without testing for their presence.
    done.insert(done.end(), {{"ok", true}, {"commit_sha", *commit}, {"error", nullptr}});
  } else {
    logging::warn(kVessikPushTarget, "srcoftruth push-back failed (legacy /q9demo sidecar already succeeded)",
              {{"meeting_id", meeting_id}, {"err", commit.error().text}});
    done.insert(done.end(), {{"ok", false}, {"commit_sha", nullptr}, {"error", commit.error().text}});
  }
  (void)app.emit_json("vessik://sync-back-complete", json::write(json::Value(std::move(done))));
  return {};
}

// Writes a small file, lists the device, reads the file back and compares. A mismatch is not an
// error: it returns a report with matched false. The remote path is fixed and the file is not
// removed here.
std::expected<records::Q9SourceSmokeResult, std::string> vessik_q9_source_smoke(VessikState& state) {
  static constexpr std::string_view kRemote = "meetings/_q9src_smoke_/meta.md";
  // The time in the text makes runs in different seconds differ, so a copy left by an earlier run
  // does not pass for this one. A clock set before the epoch is written as 0.
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const std::string content = fmt::format(
      "---\nmeeting_id: _q9src_smoke_\nverified_at: {}\n---\n\n# q9_source smoke test\n\n"
      "This file is written + read by vessik_q9_source_smoke to prove\n"
      "Quorvane can round-trip arbitrary data through the Vessik device.\n",
      secs > 0 ? secs : 0);
  const std::string remote(kRemote);
  // A view into content, not a copy: content must stay alive and unchanged until the comparison
  // below.
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(content.data()), content.size());
  SlotLink link(state);
  logging::info(kVessikPushTarget, "q9_source smoke: writing", {{"remote", remote}, {"len", content.size()}});
  if (auto w = storage::q9_source::write(link, remote, bytes); !w) return std::unexpected(w.error().text());
  auto listed = storage::q9_source::list_all(link);
  if (!listed) return std::unexpected(listed.error().text());
  logging::info(kVessikPushTarget, "q9_source smoke: listed", {{"list_count", listed->size()}});
  logging::info(kVessikPushTarget, "q9_source smoke: reading", {{"remote", remote}});
  // From the device itself: the cache the write has just filled would prove nothing.
  auto back = storage::q9_source::fetch_from_q9(link, remote);
  if (!back) return std::unexpected(back.error().text());
  records::Q9SourceSmokeResult report;
  report.wrote_bytes = content.size();
  report.read_bytes = back->size();
  // The form with both end iterators gives false for different lengths instead of reading past the
  // shorter one.
  report.matched = std::equal(back->begin(), back->end(), bytes.begin(), bytes.end());
  // Counts every entry in the listing, not just recordings.
  report.list_count = listed->size();
  report.remote_path = remote;
  return report;
}

// Nothing is returned, so a failed replay cannot make the caller fail; it is only logged. Sessions
// opened through the link lock state.client, so the caller should not be holding that slot.
void replay_offline_journal(VessikState& state) {
  SlotLink link(state);
  auto flushed = storage::q9_source::drain_pending(link);
  if (!flushed) {
    // A replay that had nothing to flush logs nothing, which keeps ordinary connects quiet.
    logging::warn(kVessikPushTarget, "vessik_connect: drain_pending failed (will retry on next connect)", {{"error", flushed.error().text()}});
  } else if (*flushed > 0) {
    logging::info(kVessikPushTarget, "vessik_connect: flushed pending writes", {{"flushed", *flushed}});
  }
}

}  // namespace commands::vessik
