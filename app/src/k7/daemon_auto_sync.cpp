// One auto-sync of the recorders: the BLE and USB loops share its pulls, placeholders and flavours, declared for this file alone in its internal header.
#include "k7/daemon_auto_sync.h"
#include "k7/daemon_auto_sync_internal.h"

#include <algorithm>
#include <functional>

#include <fmt/format.h>

#include "fs/fs.h"
#include "json/writer.h"
#include "k7/daemon_staging.h"
#include "k7/daemon_sync.h"
#include "k7/device.h"
#include "k7/files_cache.h"
#include "k7/whisper_staging.h"
#include "log/log.h"
#include "platform/usb.h"
#include "runtime/clock.h"
#include "text/text.h"

namespace k7::daemon {
namespace {

// Watches a connected recorder for finished recordings and brings them into the app, over BLE or
// over USB. Either loop waits, polls R_NEWFILE and compares the answer with the previous one and
// with the registry's in-flight marker; when a recording has ended, it refreshes the listing,
// makes a placeholder, pulls the bytes and stages them. The loops differ mainly in how they reach
// the recorder and in which errors end the session. Device entries are shared state, changed under
// the registry lock and announced from a copy after it is released. The marker must be read before
// a transition is shown, because showing it can clear the marker.
constexpr std::string_view kDaemonAutoSyncTarget = "quorvane::k7::daemon";
using Steady = std::chrono::steady_clock;

// The texts and the event transport of one flavour of loop; the decisions are the same.
struct Flavor {
  // The text members are views, so they must refer to storage that outlives the flavour; both
  // flavours below use string literals.
  std::string_view prefix;        // "k7 auto-sync" or "k7 usb-auto-sync"
  // The name of the log field that carries the registry key, so that the shared helpers log the
  // same field as the loop that called them.
  std::string_view key_field;     // "peripheral_id" or "label"
  // Empty for BLE, whose status events then carry no transport kind.
  std::optional<std::string> kind;  // transport_kind of the status events
  std::string_view stopped;
  std::string_view stale;
  std::string_view stranded_pull;
  std::string_view finished;
  // Completes the log text of a failed stub: BLE gives "pre-pull meeting stub failed
  // (continuing)", USB the same without the bracket. Both go on with the pull.
  std::string_view stub_suffix;   // after "pre-pull … stub failed"
};

const Flavor kBle{"k7 auto-sync", "peripheral_id", std::nullopt,
                  "recording stopped (R_NEWFILE now empty) — file ready",
                  "device idle with a recording still on record — clearing the stale in-flight row",
                  "pulling a recording stranded by a reconnect", "recording finished, pulling file", " (continuing)"};
const Flavor kUsb{"k7 usb-auto-sync", "label", std::string("usb"), "recording stopped — file ready",
                  "device idle with a recording still on record — clearing the stale in-flight row (session restarted "
                  "mid-recording)",
                  "pulling a recording stranded by a session restart", "recording finished, pulling file via USB", ""};

// Joins prefix and text, so "stage failed" in the USB flavour becomes "k7 usb-auto-sync: stage
// failed".
std::string line(const Flavor& f, std::string_view text) { return fmt::format("{}: {}", f.prefix, text); }

// Builds the two-member payload of the failure events, for example whisper_id with its id and
// reason with its text. Both values are copied into the JSON value, so the views need to live only
// for the call.
json::Value auto_pair_object(std::string_view k1, std::string_view v1, std::string_view k2, std::string_view v2) {
  json::Value v = json::Value::object();
  v.set(std::string(k1), std::string(v1));
  v.set(std::string(k2), std::string(v2));
  return v;
}

// Emits "k7://files-changed" with the entry's listing, when the key has an entry.
void emit_files_of(const Context& ctx, std::string_view key) {
  // Stays empty when the key has no entry, which is different from an entry with an empty list:
  // the first emits nothing, the second emits an empty listing.
  std::optional<std::vector<K7FileEntry>> files;
  {
    std::lock_guard lock(ctx.registry->mutex);
    if (auto it = ctx.registry->devices.find(std::string(key)); it != ctx.registry->devices.end()) files = it->second.files;
  }
  // Emitted after the lock's scope has closed, from a copy, so a listener that reads the registry
  // does not meet a held lock.
  if (files) ctx.emit(contract::EVENT_FILES_CHANGED, contract::K7FilesListing{std::string(key), std::move(*files)});
}

// Changes the entry under the registry lock (when there is one) and then emits its listing.
void update_entry(const Context& ctx, std::string_view key, const std::function<void(DeviceEntry&)>& change) {
  // Doubles as the sign that an entry was found. Without one, the change is not run and no event
  // goes out, so callers need not check first.
  std::optional<std::vector<K7FileEntry>> files;
  {
    std::lock_guard lock(ctx.registry->mutex);
    if (auto it = ctx.registry->devices.find(std::string(key)); it != ctx.registry->devices.end()) {
      // The callback runs with the registry mutex held, so it must not call marker_of, model_of,
      // clear_in_flight or another helper that locks the registry.
      change(it->second);
      files = it->second.files;
    }
  }
  // The event follows any found entry, even when the change left its rows as they were.
  if (files) ctx.emit(contract::EVENT_FILES_CHANGED, contract::K7FilesListing{std::string(key), std::move(*files)});
}

// Returns a copy of the marker, so the caller can go on using it after the entry changes. No entry
// and an entry without a recording in progress look the same here.
std::optional<std::string> marker_of(const Context& ctx, std::string_view key) {
  std::lock_guard lock(ctx.registry->mutex);
  auto it = ctx.registry->devices.find(std::string(key));
  return it == ctx.registry->devices.end() ? std::nullopt : it->second.in_flight;
}

// An empty model string counts as no model, so callers test one condition instead of two.
std::optional<std::string> model_of(const Context& ctx, std::string_view key) {
  std::lock_guard lock(ctx.registry->mutex);
  auto it = ctx.registry->devices.find(std::string(key));
  if (it == ctx.registry->devices.end() || it->second.model.empty()) return std::nullopt;
  return it->second.model;
}

// Step "show the transition", shared by both loops.
void show_transition(const Context& ctx, const Flavor& f, std::string_view key, const std::optional<std::string>& prev,
                     const std::optional<std::string>& now, const std::optional<std::string>& marker) {
  // The recording ended. The marker is cleared here, but the name is not lost: the caller still
  // holds it in `prev` and in the decision it made before this call.
  if (prev && !now) {
    logging::info(kDaemonAutoSyncTarget, line(f, f.stopped), {{f.key_field, key}});
    update_entry(ctx, key, [](DeviceEntry& e) {
      e.state = K7DeviceState::idle;
      e.in_flight.reset();
      drop_in_flight_rows(e.files);
    });
    // Sent after update_entry, so the registry already says idle when the status event arrives.
    ctx.emit_status(key, K7DeviceState::idle, f.kind);
  } else if (prev && now && *prev != *now) {
    // One recording ended and another began between two polls, say A then B. The state is not
    // written because the entry was set to recording when A began; only the marker and the row
    // move to B.
    update_entry(ctx, key, [&](DeviceEntry& e) {
      e.in_flight = *now;
      // Old in-flight rows are dropped before the new one goes in at the front, so the list does
      // not gather a row for each recording that was started.
      drop_in_flight_rows(e.files);
      e.files.insert(e.files.begin(), in_flight_row(*now));
    });
    ctx.emit_status(key, K7DeviceState::recording, f.kind);
  } else if (!prev && now) {
    logging::info(kDaemonAutoSyncTarget, line(f, "recording started (R_NEWFILE non-empty)"), {{f.key_field, key}, {"file_name", *now}});
    update_entry(ctx, key, [&](DeviceEntry& e) {
      // The marker set here outlives this loop's own variables. If the session ends during the
      // recording, the next session finds the name in the registry and can pull the file as
      // stranded.
      e.state = K7DeviceState::recording;
      e.in_flight = *now;
      drop_in_flight_rows(e.files);
      e.files.insert(e.files.begin(), in_flight_row(*now));
    });
    ctx.emit_status(key, K7DeviceState::recording, f.kind);
  } else if (!prev && !now && marker) {
    // The recorder is idle and this session saw no recording, yet the registry holds a marker.
    // This can recur on each tick while the marker stays, so events go out only when a row was
    // removed or the state was not idle.
    bool changed = false;
    std::optional<std::vector<K7FileEntry>> files;
    {
      std::lock_guard lock(ctx.registry->mutex);
      if (auto it = ctx.registry->devices.find(std::string(key)); it != ctx.registry->devices.end()) {
        auto& e = it->second;
        // Only the rows and the state are put right. in_flight is left set on purpose of the flow:
        // decide_pull reads it as the stranded recording, and it goes once that file is staged,
        // found on disk, unlisted or given up.
        const bool removed = drop_in_flight_rows(e.files);
        changed = removed || e.state != K7DeviceState::idle;
        e.state = K7DeviceState::idle;
        files = e.files;
      }
    }
    if (changed) {
      logging::info(kDaemonAutoSyncTarget, line(f, f.stale), {{f.key_field, key}, {"file_name", *marker}});
      if (files) ctx.emit(contract::EVENT_FILES_CHANGED, contract::K7FilesListing{std::string(key), std::move(*files)});
      ctx.emit_status(key, K7DeviceState::idle, f.kind);
    }
  }
}

// Step "choose": false when the file is not to be pulled now.
bool choose_pull(const Context& ctx, const Flavor& f, std::string_view key, const PullDecision& d,
                 const std::set<std::string>& staged_this_run, std::uint32_t& stranded_attempts) {
  // A name staged earlier in this session is not pulled twice. Leaving here does not touch the
  // attempt count, so ticks with nothing to pull do not renew a stranded recording's tries.
  if (!d.finished || staged_this_run.contains(*d.finished)) return false;
  const std::string& file = *d.finished;
  if (d.stranded) {
    // An earlier session may have imported the file without clearing the marker, so the disk is
    // asked before an attempt is spent.
    if (is_file_synced_on_disk(file, key)) {
      logging::info(kDaemonAutoSyncTarget, line(f, "stranded recording is already imported — clearing marker"),
                    {{f.key_field, key}, {"file_name", file}});
      clear_in_flight(*ctx.registry, key);
      stranded_attempts = 0;
      return false;
    }
    // Incremented before the comparison, so the first try counts as 1 and the try numbered
    // STRANDED_ATTEMPTS still runs. The next one gives up and clears the marker, without which the
    // same file would be chosen again on the next idle tick.
    if (++stranded_attempts > STRANDED_ATTEMPTS) {
      logging::warn(kDaemonAutoSyncTarget, line(f, "giving up on the stranded recording — it stays on the device for a manual transfer"),
                    {{f.key_field, key}, {"file_name", file}, {"attempts", STRANDED_ATTEMPTS}});
      clear_in_flight(*ctx.registry, key);
      stranded_attempts = 0;
      return false;
    }
    logging::info(kDaemonAutoSyncTarget, line(f, f.stranded_pull), {{f.key_field, key}, {"file_name", file}, {"attempt", stranded_attempts}});
  } else {
    // A recording seen to end in this session starts the count afresh, so tries spent on an older
    // stranded file are not charged to a later one.
    stranded_attempts = 0;
  }
  logging::info(kDaemonAutoSyncTarget, line(f, f.finished), {{"file_name", file}});
  return true;
}

// Step "refresh the listing" after the recorder's listing was read: merges it, and tells whether
// the file is still to be pulled (a stranded recording the recorder no longer lists is dropped).
bool merge_before_pull(const Context& ctx, const Flavor& f, std::string_view key, std::string_view file, bool stranded,
                       std::vector<K7FileEntry> listing, std::uint64_t& expected, std::uint32_t& stranded_attempts,
                       bool save_cache) {
  // The row is looked up before the listing is moved into the registry entry below, after which
  // `row` can no longer be used.
  auto row = std::find_if(listing.begin(), listing.end(), [&](const K7FileEntry& e) { return e.file_name == file; });
  const bool listed = row != listing.end();
  // Zero means the size is unknown. The pull then goes on until an empty reply and cannot detect a
  // short file, only one with no bytes at all.
  expected = listed ? row->file_size : 0;
  // Only a stranded recording is dropped for not being listed. One that was just seen to end is
  // still pulled, with an expected size of 0.
  if (!listed && stranded) {
    logging::warn(kDaemonAutoSyncTarget, line(f, "stranded recording is not on the device listing — dropping the marker"),
                  {{f.key_field, key}, {"file_name", file}});
    update_entry(ctx, key, [&](DeviceEntry& e) {
      e.in_flight.reset();
      merge_fresh_listing(e, std::move(listing), key);
      // The save runs inside the callback, so under the registry lock, and writes the rows just
      // merged. Its result is ignored: a failed cache write does not stop the pull. The BLE loop
      // asks for this save, the USB loop does not.
      if (save_cache) (void)files_cache::save(key, e.files);
    });
    stranded_attempts = 0;
    return false;
  }
  update_entry(ctx, key, [&](DeviceEntry& e) {
    merge_fresh_listing(e, std::move(listing), key);
    if (save_cache) (void)files_cache::save(key, e.files);
  });
  return true;
}

// make_placeholder sets either whisper_id or meeting_id, never both, and the failure path relies
// on it to choose what to mark. `recorded` is filled for meetings only.
struct Placeholder {
  std::optional<std::string> whisper_id;
  std::optional<std::string> meeting_id;
  std::optional<std::string> model;
  std::optional<std::tm> recorded;  // the listing's time of the recording: the meeting's date
};

// Called after the listing was merged, since recorded_time_of looks the file up by recorder key
// and name. One local time is taken for both the id and the stub, so they cannot fall on different
// sides of a clock change.
Placeholder make_placeholder(const Context& ctx, const Flavor& f, std::string_view key, const std::string& file) {
  Placeholder p;
  p.model = model_of(ctx, key);
  const std::tm local = local_time(ctx.clock().system_now());
  if (whisper_staging::is_whisper_file(file)) {
    // The id is stored before the stub is written and kept if that fails, because staging and
    // failure marking still need it.
    p.whisper_id = whisper_staging::whisper_id_for(file, local);
    if (auto r = whisper_staging::emit_whisper_importing_stub(*p.whisper_id, local, ctx.app); !r)
      logging::error(kDaemonAutoSyncTarget, line(f, fmt::format("pre-pull whisper stub failed{}", f.stub_suffix)),
                     {{"file_name", file}, {"error", r.error()}});
  } else {
    p.meeting_id = meeting_id_for(file, key, local);
    p.recorded = recorded_time_of(ctx, key, file);
    auto r = emit_meeting_importing_stub(ctx, *p.meeting_id, file, key, p.model, local, p.recorded);
    // The stub may answer with another id than the one asked for. The answer replaces it, so that
    // staging and failure marking reach the same meeting.
    if (r) p.meeting_id = *r;
    else
      logging::error(kDaemonAutoSyncTarget, line(f, fmt::format("pre-pull meeting stub failed{}", f.stub_suffix)),
                     {{"file_name", file}, {"error", r.error()}});
  }
  ctx.emit_status(key, K7DeviceState::transferring, f.kind);
  return p;
}

// Marks the placeholder of a failed pull failed: the whisper's status, or the meeting's meta.md.
void mark_placeholder_failed(const Context& ctx, const Flavor& f, const Placeholder& p, std::string_view file,
                             std::string_view reason, std::string_view log_text) {
  // With neither id set, nothing is marked or announced.
  if (p.whisper_id) {
    // Marked before it is announced: whoever the event sends to the folder finds it failed.
    mark_whisper_failed(*p.whisper_id);
    ctx.app.emit_json("w://failed", json::write(auto_pair_object("whisper_id", *p.whisper_id, "reason", reason)));
    logging::error(kDaemonAutoSyncTarget, line(f, fmt::format("{}, whisper marked failed", log_text)),
                   {{"file_name", file}, {"whisper_id", *p.whisper_id}, {"reason", reason}});
  } else if (p.meeting_id) {
    mark_meeting_failed(*p.meeting_id, file, reason);
    ctx.app.emit_json("k7://meeting-importing-failed", json::write(auto_pair_object("meeting_id", *p.meeting_id, "reason", reason)));
    logging::error(kDaemonAutoSyncTarget, line(f, fmt::format("{}, meeting marked failed", log_text)),
                   {{"file_name", file}, {"meeting_id", *p.meeting_id}, {"reason", reason}});
  }
}

// Stages pulled bytes; true when staged (events and registry done), false after a stage error.
bool stage_pulled(const Context& ctx, const Flavor& f, std::string_view key, const std::string& file, const Placeholder& p,
                  const std::vector<std::uint8_t>& bytes, double elapsed, std::set<std::string>& staged_this_run,
                  std::uint32_t& stranded_attempts) {
  // Passes the placeholder's ids along, so the staged bytes fill the entry already shown rather
  // than a second one. `req` is moved into the call and must not be read after it.
  StageRequest req{file, std::string(key), {}, p.whisper_id, p.meeting_id, p.model, p.recorded};
  auto staged = stage_k7_bytes(ctx, std::move(req), bytes);
  if (!staged) {
    // Not queued, so not left pending either.
    if (p.meeting_id) mark_meeting_failed(*p.meeting_id, file, staged.error());
    if (p.whisper_id) mark_whisper_failed(*p.whisper_id);
    ctx.emit(contract::EVENT_SYNC_FAILED, contract::K7FileFailure{std::string(key), file, staged.error()});
    ctx.emit_status(key, K7DeviceState::idle, f.kind);
    logging::error(kDaemonAutoSyncTarget, line(f, "stage failed"), {{"file_name", file}, {"reason", staged.error()}});
    return false;
  }
  // Recorded as soon as staging succeeds, so choose_pull refuses the same name for the rest of
  // this session even if the recorder reports it again.
  staged_this_run.insert(file);
  stranded_attempts = 0;
  update_entry(ctx, key, [&](DeviceEntry& e) {
    if (auto row = std::find_if(e.files.begin(), e.files.end(), [&](const K7FileEntry& r) { return r.file_name == file; });
        row != e.files.end())
      row->synced = true;
    // Cleared only when the marker still names this file. If B is being recorded while A is
    // staged, B's marker must survive, or a session that ends during B would lose track of it.
    if (e.in_flight == file) e.in_flight.reset();
    e.staged_names.insert(file);
  });
  ctx.emit(contract::EVENT_SYNC_COMPLETE, contract::K7FileStaged{std::string(key), file, *staged});
  ctx.emit_status(key, K7DeviceState::idle, f.kind);
  logging::info(kDaemonAutoSyncTarget, line(f, "file staged"),
                {{"file_name", file},
                 {"bytes", bytes.size()},
                 {"elapsed_s", fmt::format("{:.2f}", elapsed)},
                 {"avg_kbps", fmt::format("{:.1f}", static_cast<double>(bytes.size()) / 1024.0 / std::max(elapsed, 0.001))}});
  return true;
}

// The search is case-sensitive, so the lower-case test does not find "Disconnected". The
// capitalised forms are accepted for BLE only.
bool disconnect_like(const std::string& text, bool ble) {
  if (text.find("disconnect") != std::string::npos || text.find("not connected") != std::string::npos) return true;
  return ble && (text.find("Disconnect") != std::string::npos || text.find("NotConnected") != std::string::npos);
}

// Takes the slot's mutex itself, so callers must have left their own locked scope first. On an
// empty slot the client part does nothing, so a repeated call does no harm.
void empty_ble_slot(const Context& ctx) {
  std::optional<client::K7Client<transport::BleTransport>> dropped;
  {
    std::lock_guard lock(ctx.ble->session->mutex);
    dropped.swap(ctx.ble->session->client);
    ctx.ble->session->device_key.clear();
  }
  // The transport's destructor stops the pump and disconnects, outside the slot's lock.
}

// Bytes is the only end that leads to staging. Watchdog and LinkLost are kept apart from Failed
// because the BLE loop ends its session on those two and carries on after Failed.
enum class PullEnd { Bytes, Watchdog, LinkLost, Failed };
struct PullResult {
  // Failed is the starting value, so the refusals below need only set a reason, and a path that
  // sets nothing is not mistaken for a success.
  PullEnd end = PullEnd::Failed;
  std::vector<std::uint8_t> bytes;
  std::string reason;
};

// Reads a file by offset until the recorder answers empty (or the listed size is reached), and
// refuses a file that came short of its listed size: a truncated recording is never staged.
PullResult read_by_offset(const client::ClientBase& client, runtime::Clock& clock, std::string_view file,
                          std::uint64_t expected, std::uint32_t chunk, const std::function<void(std::uint64_t)>& progress,
                          StallWatchdog* watchdog) {
  PullResult r;
  // Reserving is capped, so a very large listed size does not claim that much memory before a byte
  // has arrived. The vector still grows past the cap if the file does.
  r.bytes.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(expected, client::PULL_RESERVE_CAP)));
  std::uint64_t offset = 0;
  (void)clock;
  for (;;) {
    if (watchdog && watchdog->fired()) {
      r.end = PullEnd::Watchdog;
      return r;
    }
    // Tested before the offset is narrowed to 32 bits for the request. A wrapped offset would ask
    // for the start of the file again and append it to the end.
    if (offset > MAX_PULL_BYTES) {
      r.reason = "io: the recorder sent more than 4 GiB, past what its offsets can address";
      return r;
    }
    auto reply = client.send_command(client.request(
        contract::opcode::R_FILE_ANY, client::build_r_file_any_payload(file, static_cast<std::uint32_t>(offset), chunk)));
    if (!reply) {
      const auto kind = reply.error().kind();
      // A timeout counts as a lost link, like a missing connection; other errors are failures of
      // this pull.
      r.end = kind == K7Error::Kind::NotConnected || kind == K7Error::Kind::Timeout ? PullEnd::LinkLost : PullEnd::Failed;
      r.reason = reply.error().display();
      return r;
    }
    // An empty reply is the end of the file, whatever the listed size. Whether it came too early
    // is judged after the loop.
    if (reply->payload.empty()) break;
    r.bytes.insert(r.bytes.end(), reply->payload.begin(), reply->payload.end());
    // Advances by what arrived, not by `chunk`, so a short reply leaves no gap. With 20000 bytes
    // expected in chunks of 8192, the offsets go 8192, 16384, 20000.
    offset += reply->payload.size();
    if (watchdog) watchdog->progressed();
    progress(offset);
    // Saves the extra request that would only return empty. With an expected size of 0 this test
    // is off and the empty reply ends the loop.
    if (expected > 0 && offset >= expected) break;
  }
  // If 20000 bytes are listed and the recorder goes empty at 16384, the file is refused. An
  // expected size of 0 passes this test, so the next one catches a file without bytes.
  if (offset < expected) {
    r.reason = fmt::format("io: short read: the recorder sent {} of {} bytes of {}", offset, expected, file);
    return r;
  }
  if (offset == 0) {
    r.reason = fmt::format("io: the recorder sent no bytes of {}", file);
    return r;
  }
  r.end = PullEnd::Bytes;
  return r;
}

// The BLE pull of one recording: the client's own pull, one progress event per chunk and its
// "k7 ble throughput" lines, under the stall watchdog; a file that came short of its listed size
// is refused as on USB.
template <class Slot>
PullResult ble_pull(const Context& ctx, Slot& slot, std::string_view key, const std::string& file, std::uint64_t expected) {
  PullResult r;
  // The limit is measured from the last progress, not from the start, so a long pull that keeps
  // receiving chunks is not cut off.
  StallWatchdog watchdog(ctx.clock(), BLE_PULL_STALL_LIMIT);
  client::PullThroughput throughput;
  throughput.at_last_log = ctx.clock().now();
  // The last member is the client's question whether to go on. It turns false once the watchdog
  // has fired; the watchdog itself interrupts nothing and holds no thread.
  client::PullRequest req{file, expected, std::string(key), file, file, [&] { return !watchdog.fired(); }};
  const client::EmitFn emit = [&](std::string_view event, json::Value payload) {
    // Every event passed through here restarts the stall limit, then goes to the app unchanged.
    watchdog.progressed();
    ctx.app.emit(event, payload);
  };
  auto pulled = client::ble_pull_file(slot, req, emit, throughput);
  if (!pulled) {
    // Asked before the error's kind is looked at, so a pull stopped by the stall limit is reported
    // as Watchdog and not as whatever error the stop produced.
    if (watchdog.fired()) {
      r.end = PullEnd::Watchdog;
      return r;
    }
    const auto kind = pulled.error().kind();
    r.end = kind == K7Error::Kind::NotConnected || kind == K7Error::Kind::Timeout ? PullEnd::LinkLost : PullEnd::Failed;
    r.reason = pulled.error().display();
    return r;
  }
  r.bytes = std::move(*pulled);
  if (r.bytes.size() < expected) {
    r.reason = fmt::format("io: short read: the recorder sent {} of {} bytes of {}", r.bytes.size(), expected, file);
    return r;
  }
  if (r.bytes.empty()) {
    r.reason = fmt::format("io: the recorder sent no bytes of {}", file);
    return r;
  }
  r.end = PullEnd::Bytes;
  return r;
}

}  // namespace

// ---- shared pieces ----

bool claim_usb_serial(UsbSerialSet& set, std::string_view serial) {
  // Test and insertion happen under one lock, so of two threads that claim the same serial only
  // one gets true. The winner has to release it, or later claims keep failing.
  std::lock_guard lock(set.mutex);
  return set.serials.insert(std::string(serial)).second;
}

void release_usb_serial(UsbSerialSet& set, std::string_view serial) {
  std::lock_guard lock(set.mutex);
  // A serial that is not in the set is ignored, so releasing twice does no harm.
  if (auto it = set.serials.find(serial); it != set.serials.end()) set.serials.erase(it);
}

bool usb_serial_claimed(UsbSerialSet& set, std::string_view serial) {
  // Only a snapshot: the answer may be out of date on return. To take a serial, use
  // claim_usb_serial and its result, not this test followed by a claim.
  std::lock_guard lock(set.mutex);
  return set.serials.contains(serial);
}

std::expected<void, std::string> check_device_key(std::string_view key) {
  if (auto ok = fs::check_component(key); !ok) return ok;
  // Counts bytes, not characters: 255 pass and 256 are refused, so a key in a non-Latin script
  // reaches the limit with fewer characters.
  if (key.size() > 255) return std::unexpected(fmt::format("device key of {} bytes is longer than 255", key.size()));
  // The unsigned type matters. With a signed char, the bytes of non-ASCII UTF-8 would be negative,
  // fall below 0x20 and be refused as control characters.
  for (unsigned char c : key)
    if (c < 0x20 || c == 0x7f) return std::unexpected(std::string("device key contains a control character"));
  return {};
}

void clear_in_flight(K7DaemonState& registry, std::string_view key) {
  std::lock_guard lock(registry.mutex);
  // Changes the marker alone and emits nothing; rows and state stay as they are.
  if (auto it = registry.devices.find(std::string(key)); it != registry.devices.end()) it->second.in_flight.reset();
}

std::vector<std::string> list_usb_recorder_ids(const Context& ctx) {
  return usb_transport::collect_recorder_ids(usb_transport::collect_usb_devices(ctx.usb_backend()));
}

bool ble_capable_recorder_on_usb(const Context& ctx) {
  // Reads the bus anew on each call instead of keeping a result, so the BLE loop notices a
  // recorder plugged in since its last tick.
  for (const auto& d : usb_transport::collect_usb_devices(ctx.usb_backend())) {
    auto model = device::match_tovrin_comms(d.vendor_id, d.product_id, d.manufacturer, d.product);
    if (model && model_is_ble_capable_k7(device::display_name(*model))) return true;
  }
  return false;
}

bool sleep_or_notified(const Context& ctx, std::stop_token cancel, std::chrono::nanoseconds d) {
  // Joins the two stop requests into one token, since the clock's sleep takes a single one. A
  // callback on an already stopped token runs at once, so a cancel that came earlier also ends the
  // wait. `either` is declared first so that it outlives the callbacks that use it. Callers read
  // false as the order to stop.
  std::stop_source either;
  std::stop_callback on_cancel(cancel, [&] { either.request_stop(); });
  std::stop_callback on_quit(ctx.shutdown(), [&] { either.request_stop(); });
  return ctx.clock().sleep_for(d, either.get_token());
}

std::optional<std::string> newfile_name(const std::vector<std::uint8_t>& payload) {
  // The name ends at the first zero byte, or at the end of the payload if there is none: "a.opus"
  // followed by two zeros gives "a.opus". An empty payload, or one that starts with a zero, means
  // no recording is in progress.
  auto end = std::find(payload.begin(), payload.end(), std::uint8_t{0});
  std::string text = text::lossy_utf8(std::string_view(reinterpret_cast<const char*>(payload.data()),
                                                       static_cast<std::size_t>(end - payload.begin())));
  if (text.empty()) return std::nullopt;
  return text;
}

PullDecision decide_pull(const std::optional<std::string>& prev, const std::optional<std::string>& now,
                         const std::optional<std::string>& marker) {
  // The previous name is finished once the recorder reports none or another. A then nothing gives
  // A, A then B gives A, and A then A gives no pull.
  if (prev && (!now || *now != *prev)) return {prev, false};
  // Nothing seen before, nothing now, but a marker M in the registry: M ended while no session was
  // watching, so it is returned as stranded. While a recording runs the marker is not used,
  // because it may name that very recording.
  if (!prev && !now && marker) return {marker, true};
  return {};
}

K7FileEntry in_flight_row(std::string_view name) {
  K7FileEntry e;
  e.file_name = std::string(name);
  // The size is left at its default. The flag keeps this row out of known_file_count and marks it
  // for replacement when the recording changes.
  e.recording = true;
  return e;
}

StallWatchdog::StallWatchdog(runtime::Clock& clock, std::chrono::nanoseconds limit)
    : clock_(clock), limit_(limit), last_(clock.now()) {}
void StallWatchdog::progressed() { last_ = clock_.now(); }
// Compares on demand, so it fires at exactly the limit, and a later progressed() makes it false
// again.
bool StallWatchdog::fired() const { return clock_.now() - last_ >= limit_; }

// ---- the BLE loop ----

void run_auto_sync_loop(const Context& ctx, std::string key, std::stop_token cancel) {
  const Flavor& f = kBle;
  logging::info(kDaemonAutoSyncTarget, "k7 auto-sync: task started", {{"peripheral_id", key}});
  std::optional<std::string> last_newfile;
  std::set<std::string> staged_this_run;
  std::uint32_t stranded_attempts = 0;
  auto& slot = *ctx.ble->session;

  for (;;) {
    // 2. Wait.
    if (!sleep_or_notified(ctx, cancel, BLE_POLL_INTERVAL)) {
      logging::info(kDaemonAutoSyncTarget, "k7 auto-sync: cancel received, exiting", {{"peripheral_id", key}});
      break;
    }
    // 3. USB always wins.
    if (ble_capable_recorder_on_usb(ctx)) {
      logging::info(kDaemonAutoSyncTarget, "k7 auto-sync: USB device detected — yielding BLE session to USB", {{"peripheral_id", key}});
      // The slot is emptied before the status is sent, so the BLE link is already given up when
      // listeners hear that USB has taken over.
      empty_ble_slot(ctx);
      ctx.emit_status(key, K7DeviceState::idle, std::string("usb"));
      break;
    }
    // 4. Poll R_NEWFILE.
    std::expected<contract::K7WireMessage, K7Error> reply = std::unexpected(K7Error::not_connected());
    {
      // The lock covers one exchange only. An empty slot means that the session was closed
      // elsewhere, and the loop leaves without a status event of its own.
      std::lock_guard lock(slot.mutex);
      if (!slot.client) break;
      reply = slot.client->send_command(slot.client->request(contract::opcode::R_NEWFILE));
    }
    if (!reply) {
      const auto& e = reply.error();
      const std::string text = e.display();
      const bool lost = e.kind() == K7Error::Kind::NotConnected || e.kind() == K7Error::Kind::Timeout;
      // The kind is tested first and the text second, for link losses that arrive as another kind
      // of error and show only in their wording.
      if (lost || disconnect_like(text, true)) {
        if (lost) logging::warn(kDaemonAutoSyncTarget, "k7 auto-sync: connection lost", {{"peripheral_id", key}});
        else logging::warn(kDaemonAutoSyncTarget, fmt::format("k7 auto-sync: connection lost (io: {})", text), {{"peripheral_id", key}});
        ctx.emit_status(key, K7DeviceState::offline);
        empty_ble_slot(ctx);
        break;
      }
      // last_newfile is not touched on this path. If A was being recorded before a failed poll and
      // the next good poll is empty, A is still seen to have ended.
      logging::warn(kDaemonAutoSyncTarget, fmt::format("k7 auto-sync: poll_newfile error: {}", text), {{"peripheral_id", key}});
      continue;
    }
    const auto now = newfile_name(reply->payload);
    // 5-7.
    const auto marker = marker_of(ctx, key);
    const auto prev = last_newfile;
    const PullDecision d = decide_pull(prev, now, marker);
    show_transition(ctx, f, key, prev, now, marker);
    // Updated before the pull is chosen, so a transition is acted on once, whichever `continue`
    // below is taken.
    last_newfile = now;
    // 8.
    if (!choose_pull(ctx, f, key, d, staged_this_run, stranded_attempts)) continue;
    const std::string file = *d.finished;
    if (auto ok = check_recorder_file_name(file); !ok) {
      logging::warn(kDaemonAutoSyncTarget, "k7 auto-sync: file name refused, not pulled", {{"file_name", file}, {"error", ok.error()}});
      // Without this, a stranded recording with a refused name would be picked again from its
      // marker on the next idle tick.
      clear_in_flight(*ctx.registry, key);
      continue;
    }
    // 9. Refresh the listing.
    std::expected<std::vector<K7FileEntry>, K7Error> listing = std::unexpected(K7Error::not_connected());
    {
      std::lock_guard lock(slot.mutex);
      if (!slot.client) break;
      listing = slot.client->list_files_all_inner();
    }
    // A stranded recording keeps its marker here and is tried again on a later tick; choose_pull
    // has already counted this attempt, so the tries stay bounded.
    if (!listing) {
      logging::warn(kDaemonAutoSyncTarget, fmt::format("k7 auto-sync: list_files_all failed: {}", listing.error().display()));
      continue;
    }
    std::uint64_t expected = 0;
    // The size in `expected` comes from this call and must be set before the pull, which uses it
    // to refuse a short file.
    if (!merge_before_pull(ctx, f, key, file, d.stranded, std::move(*listing), expected, stranded_attempts, true)) continue;
    // 10. Placeholder.
    const Placeholder p = make_placeholder(ctx, f, key, file);
    // 11. Pull, under the stall watchdog.
    const auto started = ctx.clock().now();
    // Called without the slot's lock; the pull is given the slot itself, not the client in it.
    PullResult r = ble_pull(ctx, slot, key, file, expected);
    const double elapsed = std::chrono::duration<double>(ctx.clock().now() - started).count();
    // 12. Outcome.
    if (r.end == PullEnd::Bytes) {
      // The result is ignored because a stage error has been reported inside and says nothing
      // against the link, so the session goes on either way.
      stage_pulled(ctx, f, key, file, p, r.bytes, elapsed, staged_this_run, stranded_attempts);
      continue;
    }
    if (r.end == PullEnd::Watchdog) {
      const std::string reason = "BLE pull timed out after 30s";
      logging::error(kDaemonAutoSyncTarget, "k7 auto-sync: BLE pull watchdog fired — session wedged",
                     {{"file_name", file}, {"timeout_secs", BLE_PULL_STALL_LIMIT.count()}});
      mark_placeholder_failed(ctx, f, p, file, reason, "pull failed");
      ctx.emit(contract::EVENT_SYNC_FAILED, contract::K7FileFailure{key, file, reason});
      ctx.emit_status(key, K7DeviceState::offline);
      // A stalled session is not used again: the client is dropped and the loop ends, so a new
      // session has to connect afresh.
      empty_ble_slot(ctx);
      break;
    }
    if (r.end == PullEnd::LinkLost) {
      mark_placeholder_failed(ctx, f, p, file, "BLE connection lost during pull", "BLE lost during pull");
      ctx.emit_status(key, K7DeviceState::offline);
      logging::error(kDaemonAutoSyncTarget, "k7 auto-sync: BLE lost during pull", {{"file_name", file}});
      break;
    }
    // The link still answers in this case, for instance after a short read, so the recorder goes
    // back to idle and the loop keeps the session.
    mark_placeholder_failed(ctx, f, p, file, r.reason, "pull failed");
    ctx.emit(contract::EVENT_SYNC_FAILED, contract::K7FileFailure{key, file, r.reason});
    ctx.emit_status(key, K7DeviceState::idle);
    logging::error(kDaemonAutoSyncTarget, "k7 auto-sync: pull failed", {{"file_name", file}, {"reason", r.reason}});
  }
  logging::info(kDaemonAutoSyncTarget, "k7 auto-sync: task exited", {{"peripheral_id", key}});
}

// ---- the USB loop ----

namespace {

// One USB session's loop, step by step: each step says whether the tick goes on, the loop waits
// for the next tick, or the session ends.
class UsbAutoSync {
 public:
  enum class Next { go_on, next_tick, end };

  // Keeps a reference to the context, which must outlive this object, but owns its copy of the
  // serial.
  UsbAutoSync(const Context& ctx, std::string serial) : ctx_(ctx), serial_(std::move(serial)) {}

  void run(std::stop_token cancel) {
    logging::info(kDaemonAutoSyncTarget, "k7 usb-auto-sync: task started", {{"label", serial_}});
    // The body is empty because tick starts with the wait: any result but `end` leads straight
    // into the next pause.
    while (tick(cancel) != Next::end) {
    }
    logging::info(kDaemonAutoSyncTarget, "k7 usb-auto-sync: task exited", {{"label", serial_}});
  }

 private:
  using UsbClient = client::K7Client<usb_transport::UsbTransport>;

  Next tick(std::stop_token cancel) {
    // 2. Wait.
    if (!sleep_or_notified(ctx_, cancel, USB_POLL_INTERVAL)) {
      logging::info(kDaemonAutoSyncTarget, "k7 usb-auto-sync: cancel received, exiting", {{"label", serial_}});
      return Next::end;
    }
    // Counted after the wait, so the first tick is 1 and the file count is first checked on tick
    // 2, then on every other tick.
    ++tick_count_;
    // 3. Presence.
    if (!on_bus()) {
      logging::info(kDaemonAutoSyncTarget, "k7 usb-auto-sync: USB device absent — exiting session", {{"label", serial_}});
      return Next::end;
    }
    // No command is sent while live audio is streaming. last_newfile_ keeps its value, so a
    // recording that ends meanwhile is noticed at the first poll afterwards.
    if (is_live_audio_streaming(serial_)) return Next::next_tick;
    // 4-5. File-count check on even ticks without a recording in progress.
    if (tick_count_ % 2 == 0 && !last_newfile_)
      if (check_file_count() == Next::end) return Next::end;
    // 6. Poll R_NEWFILE.
    std::optional<std::string> now;
    // Passes on both other outcomes as they are, leaving last_newfile_ alone, so a failed poll is
    // not taken for an ended recording.
    if (const Next polled = poll_newfile(now); polled != Next::go_on) return polled;
    // 7-9.
    const auto marker = marker_of(ctx_, serial_);
    const auto prev = last_newfile_;
    const PullDecision d = decide_pull(prev, now, marker);
    show_transition(ctx_, kUsb, serial_, prev, now, marker);
    last_newfile_ = now;
    // 10.
    if (!choose_pull(ctx_, kUsb, serial_, d, staged_this_run_, stranded_attempts_)) return Next::next_tick;
    return pull(*d.finished, d.stranded);
  }

  // One exchange with the recorder: false when the session is gone.
  bool exchange(const std::function<void(const UsbClient&)>& fn) {
    // The session is looked up on each exchange rather than kept, so one that was closed or
    // replaced is noticed. Its lock is held while `fn` runs, so `fn` must not call exchange again.
    auto session = usb_session_for(*ctx_.usb, serial_);
    if (!session) return false;
    std::lock_guard lock(session->mutex);
    if (!session->client) return false;
    fn(*session->client);
    return true;
  }

  bool on_bus() const {
    const auto ids = list_usb_recorder_ids(ctx_);
    return std::find(ids.begin(), ids.end(), serial_) != ids.end();
  }

  // A failed read of the recorder's files: a warning, and once it has failed three times in a
  // row an error, with the files' error event while no listing is shown.
  struct ReadTexts {
    std::string_view failed_again;  // before "<n>x"
    std::string_view in_a_row;      // after it
    std::string_view failed_once;
  };
  void read_failed(const K7Error& e, const ReadTexts& t) {
    // Count and listing failures share this counter. Only a matching count or a successful listing
    // resets it, so a count that reads well but differs, followed by a listing that fails, still
    // adds up over three checks.
    ++consecutive_failures_;
    if (consecutive_failures_ >= 3) {
      logging::error(kDaemonAutoSyncTarget,
                     fmt::format("k7 usb-auto-sync: {} {}x{}: {}", t.failed_again, consecutive_failures_, t.in_a_row,
                                 e.display()),
                     {{"label", serial_}, {"consecutive_failures", consecutive_failures_}});
      // Once this session has shown a listing, later failures are only logged, so the error does
      // not replace rows the user can already see.
      if (!listing_published_)
        ctx_.emit(contract::EVENT_FILES_ERROR,
                  contract::K7FilesError{serial_, "Couldn't read the recordings on this device: " + e.display()});
    } else {
      logging::warn(kDaemonAutoSyncTarget, fmt::format("k7 usb-auto-sync: {}: {}", t.failed_once, e.display()),
                    {{"label", serial_}});
    }
  }

  // The recordings the registry lists as finished.
  std::uint64_t known_file_count() {
    std::lock_guard lock(ctx_.registry->mutex);
    auto it = ctx_.registry->devices.find(serial_);
    if (it == ctx_.registry->devices.end()) return 0;
    // Rows without the flag count as finished: 12 rows of which one is in progress give 11. A
    // missing entry gives 0, so a recorder that holds files then reads as changed.
    return static_cast<std::uint64_t>(std::count_if(it->second.files.begin(), it->second.files.end(),
                                                     [](const K7FileEntry& e) { return e.recording != true; }));
  }

  // 4-5. The recorder's file count against the registry's: the same count shows the listing once,
  // another fetches the whole listing.
  Next check_file_count() {
    const std::uint64_t known = known_file_count();
    // Starts as an error because a default std::expected holds a value, here a count of 0 that
    // would pass for an answer.
    std::expected<std::uint32_t, K7Error> count = std::unexpected(K7Error::not_connected());
    if (!exchange([&](const UsbClient& c) { count = c.get_file_count(); })) return Next::end;
    if (!count) {
      read_failed(count.error(), {"R_FILENUM failed", " in a row", "R_FILENUM refresh failed"});
      return Next::go_on;
    }
    if (*count == known) {
      consecutive_failures_ = 0;
      // The rows may come from before this session, so they are announced once even though the
      // count has not changed. The flag is set only if an entry exists, which leaves the step to
      // be tried again later.
      if (!listing_published_) {
        bool had = false;
        {
          std::lock_guard lock(ctx_.registry->mutex);
          had = ctx_.registry->devices.contains(serial_);
        }
        if (had) {
          // Called after the lock above is released, since emit_files_of takes the same mutex.
          emit_files_of(ctx_, serial_);
          listing_published_ = true;
        }
      }
      return Next::go_on;
    }
    logging::info(kDaemonAutoSyncTarget, "k7 usb-auto-sync: file count changed — fetching full list",
                  {{"label", serial_}, {"cached", known}, {"device", *count}});
    return refresh_listing();
  }

  Next refresh_listing() {
    std::expected<std::vector<K7FileEntry>, K7Error> listing = std::unexpected(K7Error::not_connected());
    if (!exchange([&](const UsbClient& c) { listing = c.list_files_all_inner(); })) return Next::end;
    if (!listing) {
      read_failed(listing.error(), {"list_files_all failed", "", "list_files_all failed"});
      return Next::go_on;
    }
    consecutive_failures_ = 0;
    std::optional<std::vector<K7FileEntry>> files;
    {
      std::lock_guard lock(ctx_.registry->mutex);
      if (auto it = ctx_.registry->devices.find(serial_); it != ctx_.registry->devices.end()) {
        // Merged into the entry instead of replacing its rows. The copy for the event is taken
        // under the same lock, so it shows the state right after the merge.
        merge_fresh_listing(it->second, std::move(*listing), serial_);
        logging::info(kDaemonAutoSyncTarget, "k7 usb-auto-sync: file list refreshed",
                      {{"label", serial_}, {"count", it->second.files.size()}});
        files = it->second.files;
      }
    }
    if (files) {
      ctx_.emit(contract::EVENT_FILES_CHANGED, contract::K7FilesListing{serial_, std::move(*files)});
      // Set only when a listing really went out; without an entry a later check tries again.
      listing_published_ = true;
    }
    return Next::go_on;
  }

  // 6. The recording in progress, in `now`; a lost transport or a disconnect ends the session
  // (the supervisor starts it again while the recorder is on the bus).
  Next poll_newfile(std::optional<std::string>& now) {
    std::expected<contract::K7WireMessage, K7Error> reply = std::unexpected(K7Error::not_connected());
    if (!exchange([&](const UsbClient& c) { reply = c.send_command(c.request(contract::opcode::R_NEWFILE)); })) return Next::end;
    if (reply) {
      now = newfile_name(reply->payload);
      return Next::go_on;
    }
    const auto& e = reply.error();
    const auto kind = e.kind();
    if (kind == K7Error::Kind::NotConnected || kind == K7Error::Kind::Timeout || kind == K7Error::Kind::UsbError) {
      logging::warn(kDaemonAutoSyncTarget, "k7 usb-auto-sync: transport error — checking USB presence", {{"label", serial_}});
      if (on_bus())
        logging::warn(kDaemonAutoSyncTarget, "k7 usb-auto-sync: USB still on bus — restarting session (NOT falling back to BLE)",
                      {{"label", serial_}});
      else
        logging::info(kDaemonAutoSyncTarget, "k7 usb-auto-sync: USB device removed — exiting for BLE fallback", {{"label", serial_}});
      return Next::end;
    }
    const std::string text = e.display();
    // Reached by errors of other kinds whose wording still tells of a lost link. The rest are
    // treated as passing, and the next tick polls again.
    if (disconnect_like(text, false)) {
      logging::warn(kDaemonAutoSyncTarget, fmt::format("k7 usb-auto-sync: disconnect detected: {}", text), {{"label", serial_}});
      return Next::end;
    }
    logging::warn(kDaemonAutoSyncTarget, fmt::format("k7 usb-auto-sync: poll error (non-fatal): {}", text), {{"label", serial_}});
    return Next::next_tick;
  }

  // 11. The listing read again before a pull, for the file's size; a stranded recording the
  // recorder no longer lists is not pulled.
  Next listing_before_pull(const std::string& file, bool stranded, std::uint64_t& expected) {
    std::expected<std::vector<K7FileEntry>, K7Error> listing = std::unexpected(K7Error::not_connected());
    if (!exchange([&](const UsbClient& c) {
          // Flush and listing share one exchange, so no other user of the session can send a
          // command between them.
          c.transport().flush();
          listing = c.list_files_all_inner();
        }))
      return Next::end;
    if (!listing) {
      // Does not feed the failure counter of the periodic check. A stranded recording keeps its
      // marker and comes up again while its attempts last.
      logging::warn(kDaemonAutoSyncTarget, fmt::format("k7 usb-auto-sync: list_files_all failed: {}", listing.error().display()));
      return Next::next_tick;
    }
    if (!merge_before_pull(ctx_, kUsb, serial_, file, stranded, std::move(*listing), expected, stranded_attempts_, false))
      return Next::next_tick;
    return Next::go_on;
  }

  // 11-13. A finished recording pulled and staged: the listing refreshed, a placeholder made,
  // the file read in 8192-byte requests with a progress event per reply. A failed read marks the
  // placeholder failed and ends the session.
  Next pull(const std::string& file, bool stranded) {
    if (auto ok = check_recorder_file_name(file); !ok) {
      logging::warn(kDaemonAutoSyncTarget, "k7 usb-auto-sync: file name refused, not pulled", {{"file_name", file}, {"error", ok.error()}});
      // Clears the marker so that a stranded recording with such a name is not chosen again on
      // later ticks.
      clear_in_flight(*ctx_.registry, serial_);
      return Next::next_tick;
    }
    std::uint64_t expected = 0;
    if (const Next listed = listing_before_pull(file, stranded, expected); listed != Next::go_on) return listed;
    // 12. Placeholder.
    const Placeholder p = make_placeholder(ctx_, kUsb, serial_, file);
    // 13. Pull.
    const auto started = ctx_.clock().now();
    PullResult r;
    // The whole file is read inside one exchange, so the session's lock is held from first byte to
    // last and other users of this session wait. The progress callback runs under that lock and
    // must not start an exchange.
    if (!exchange([&](const UsbClient& c) {
          c.transport().flush();
          r = read_by_offset(c, ctx_.clock(), file, expected, USB_CHUNK,
                             [&](std::uint64_t done) {
                               ctx_.emit(contract::EVENT_FILE_PROGRESS, contract::K7FileProgress{serial_, file, done, expected});
                             },
                             nullptr);
        }))
      return Next::end;
    const double elapsed = std::chrono::duration<double>(ctx_.clock().now() - started).count();
    if (r.end == PullEnd::Bytes) {
      // A stage error is not a transport error, so the session continues with the next tick
      // whether or not the file was staged.
      stage_pulled(ctx_, kUsb, serial_, file, p, r.bytes, elapsed, staged_this_run_, stranded_attempts_);
      return Next::next_tick;
    }
    // Covers short and empty reads as well as transport errors; over USB each of them ends the
    // session, unlike the BLE loop, which goes on after such a failure.
    mark_placeholder_failed(ctx_, kUsb, p, file, r.reason, "pull failed");
    ctx_.emit_status(serial_, K7DeviceState::offline, kUsb.kind);
    return Next::end;
  }

  const Context& ctx_;
  const std::string serial_;
  // Only its parity is used, and that survives the wrap from the largest 32-bit value to 0.
  std::uint32_t tick_count_ = 0;
  // The last successful R_NEWFILE answer. It starts empty, so a recording already running when the
  // session begins is shown as started at the first poll.
  std::optional<std::string> last_newfile_;
  std::set<std::string> staged_this_run_;
  std::uint32_t stranded_attempts_ = 0, consecutive_failures_ = 0;
  // Tells whether this session has sent a listing; it silences both the repeated first listing and
  // the files' error event.
  bool listing_published_ = false;
};

}  // namespace

// Blocks the calling thread until the session ends. The loop's state lives in a temporary, so each
// call starts with no names seen, none staged and its counters at zero.
void run_usb_auto_sync_loop(const Context& ctx, std::string serial, std::stop_token cancel) {
  UsbAutoSync(ctx, std::move(serial)).run(std::move(cancel));
}

}  // namespace k7::daemon
