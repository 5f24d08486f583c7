/*
 * Serves rebuild requests, consolidation and pending speaker-label lines from one loop plus two
 * start-up tasks. A rebuild request exists only as the flag file, so it outlives a restart;
 * do_rebuild takes it from either caller under one process-wide mutex and deletes it only after
 * the mordane run succeeded. Pending lines move from the events file, directly or through the
 * merging file, into the drain file, and leave that by being emitted or set aside as rejected.
 * Consolidation runs on the blocking pool while its caller waits for it.
 */
#include "pipeline/idle_rebuild.h"

#include <cstdlib>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "fs/fs.h"
#include "json/reader.h"
#include "log/log.h"
#include "proc/proc.h"
#include "storage/meetings.h"
#include "pipeline/sidecars.h"
#include "text/text.h"

namespace storage::idle_rebuild {

namespace {

constexpr std::string_view kIdleRebuildTarget = "quorvane::storage::idle_rebuild";

// A start-up rebuild and a scheduler rebuild would otherwise run the sidecar twice at once.
std::mutex& rebuild_mutex() {
  static std::mutex mu;
  return mu;
}

// The error_code overload does not throw on a file system error; such an error reads as absent.
bool present(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::exists(p, ec);
}

runtime::WorkerPool& tasks_of(const Host& host) { return host.tasks ? *host.tasks : runtime::async_pool(); }
runtime::WorkerPool& blocking_of(const Host& host) { return host.blocking ? *host.blocking : runtime::blocking_pool(); }

// Clamped at 0 so that a system clock set before 1970 gives no negative time to the idle
// arithmetic.
std::int64_t unix_seconds(const runtime::Clock& clock) {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(clock.system_now().time_since_epoch()).count();
  return s < 0 ? 0 : s;
}

// An unset emitter is reported as an error rather than ignored, so drain_pending_events keeps its
// lines for a later pass instead of dropping them.
std::expected<void, std::string> emit(const Host& host, std::string_view event, const json::Value& payload) {
  if (!host.emit) return std::unexpected(std::string("no event emitter"));
  return host.emit(event, payload);
}

// Runs one consolidation pass on the blocking pool and waits for it. A job that ends abnormally
// is ignored.
void run_consolidation_job(const Host& host, const std::string& today, std::string_view failure_message) {
  const auto run = host.consolidation->run;
  auto done = blocking_of(host).submit([run, today] { return run(today); });
  try {
    auto result = done.get();
    if (!result) logging::warn(kIdleRebuildTarget, failure_message, {{"error", result.error()}});
  } catch (...) {
  }
}

// Lines split at line feeds, one carriage return before a line feed dropped.
std::vector<std::string_view> rebuild_split_lines(std::string_view text) {
  // The views point into the caller's text, which must outlive them. "a\r\nb" gives "a" and "b",
  // and "a\n" gives just "a", with no empty line after the last feed.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    auto line = text.substr(0, nl);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

std::string joined_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) {
    out += l;
    out += '\n';
  }
  return out;
}

// Supplies a missing line feed between the two parts: {"n":1} followed by {"n":2} would otherwise
// become one line that does not parse. An empty head gets none, so the file does not begin with a
// blank line.
std::string appended(std::string head, std::string_view tail) {
  if (!head.empty() && head.back() != '\n') head += '\n';
  head += tail;
  return head;
}

// Moves the lines of `merging` to the end of the drain file. On any failure the merging file
// stays and a later pass tries again.
void fold_into_drain(const std::filesystem::path& merging, const std::filesystem::path& drain) {
  std::error_code ec;
  if (!present(drain)) {
    std::filesystem::rename(merging, drain, ec);
    return;
  }
  auto head = fs::read_file(drain);
  auto tail = fs::read_file(merging);
  if (!head || !tail) return;
  if (!meetings::atomic_write(drain, appended(std::move(*head), *tail))) return;
  // Removed only after the joined file is written; the other order would lose the lines if the
  // write failed.
  std::filesystem::remove(merging, ec);
}

// Bad lines are kept beside the events file for someone to look at, not thrown away.
bool keep_rejected(const std::vector<std::string>& lines) {
  const auto path = rejected_events_path();
  std::string existing;
  if (present(path)) {
    auto old = fs::read_file(path);
    // An unreadable file of earlier rejects ends the attempt, since writing now would replace
    // those lines with just the new ones.
    if (!old) return false;
    existing = std::move(*old);
  }
  return meetings::atomic_write(path, appended(std::move(existing), joined_lines(lines))).has_value();
}

}  // namespace

std::filesystem::path rebuild_root() {
  if (const char* v = std::getenv("QUORVANE_REBUILD_ROOT"); v && text::valid_utf8(v)) return v;
  auto root = meetings::meeting_root();
  auto parent = root.parent_path();
  // A root such as data/meetings gives data; a bare relative name such as meetings has an empty
  // parent and stands for itself.
  return parent.empty() ? root : parent;
}

std::filesystem::path rebuild_flag_path() { return rebuild_root() / "index" / ".rebuild_needed"; }
std::filesystem::path pending_events_path() { return rebuild_root() / "contacts" / ".pending_events.jsonl"; }
std::filesystem::path draining_path() { return rebuild_root() / "contacts" / ".pending_events.jsonl.draining"; }
std::filesystem::path merging_path() { return rebuild_root() / "contacts" / ".pending_events.jsonl.merging"; }
std::filesystem::path rejected_events_path() { return rebuild_root() / "contacts" / ".pending_events.jsonl.rejected"; }

// The rebuild tests only whether the flag is present, not the time written in it, so asking again
// before a rebuild overwrites the file and adds no second run.
std::expected<void, std::string> schedule_rebuild_flag() {
  const auto flag = rebuild_flag_path();
  if (auto parent = flag.parent_path(); !parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return std::unexpected("create index/ dir: " + ec.message());
  }
  if (auto w = meetings::atomic_write(flag, meetings::iso8601_now()); !w)
    return std::unexpected("write .rebuild_needed: " + w.error());
  logging::info(kIdleRebuildTarget, "idle_rebuild: flag written", {{"path", flag.string()}});
  return {};
}

std::expected<void, std::string> run_aggregate_index(const Host& host) {
  std::optional<std::filesystem::path> mordane;
  if (host.find_mordane) mordane = host.find_mordane();
  if (!mordane) {
    // Not a success: nothing was rebuilt, so the flag must stay for when the sidecar is back.
    logging::warn(kIdleRebuildTarget, "idle_rebuild: mordane binary not found — skipping aggregate rebuild");
    return std::unexpected(std::string("mordane binary not found (checked dev build + bundled sidecar)"));
  }
  auto run = sidecars::run_mordane({.args = {"aggregate", "--force"}, .limit = host.aggregate_time_limit, .program = *mordane});
  if (!run) return std::unexpected("spawn mordane aggregate: " + sidecars::start_reason(run.error()));
  // Tested before ok(), so a killed run is reported as a time-out and not by its exit state. The
  // message cuts the limit to whole seconds: 30 minutes reads 1800 s, 300 ms reads 0 s.
  if (run->timed_out) {
    return std::unexpected(fmt::format(
        "mordane aggregate timed out after {} s; killed",
        std::chrono::duration_cast<std::chrono::seconds>(host.aggregate_time_limit).count()));
  }
  if (!run->ok()) {
    // A run ended by a signal has no exit code to show and reads None; exit code 2 reads Some(2).
    const std::string code = run->signal ? "None" : fmt::format("Some({})", run->exit_code);
    return std::unexpected(fmt::format("mordane aggregate exited {}: {}", code, text::trim(run->err)));
  }
  logging::info(kIdleRebuildTarget, "idle_rebuild: mordane aggregate completed");
  return {};
}

void do_rebuild(const Host& host, const std::filesystem::path& flag) {
  // Held for the whole sidecar run, so a second caller waits here until the first has removed the
  // flag or failed; after a failure it finds the flag still there and runs the sidecar itself.
  std::lock_guard lock(rebuild_mutex());
  if (!present(flag)) return;  // the other rebuild finished while this one waited
  if (auto r = run_aggregate_index(host); !r) {
    logging::warn(kIdleRebuildTarget, "idle_rebuild: mordane aggregate failed; flag retained for retry", {{"error", r.error()}});
    return;
  }
  std::error_code ec;
  // From here the rebuild counts as done: a failed removal or emission is only logged. If the flag
  // does remain, the next caller rebuilds again.
  std::filesystem::remove(flag, ec);
  if (ec && ec != std::errc::no_such_file_or_directory)
    logging::warn(kIdleRebuildTarget, "idle_rebuild: failed to delete flag after successful rebuild",
                  {{"flag", flag.string()}, {"error", ec.message()}});
  if (auto e = emit(host, "memory_rebuilt", json::Value::object()); !e)
    logging::warn(kIdleRebuildTarget, "idle_rebuild: emit memory_rebuilt failed", {{"error", e.error()}});
  logging::info(kIdleRebuildTarget, "idle_rebuild: complete, flag cleared, event emitted");
}

void on_app_start(const Host& host) {
  if (const auto flag = rebuild_flag_path(); present(flag)) {
    logging::info(kIdleRebuildTarget, "idle_rebuild: flag found at startup — scheduling immediate rebuild",
                  {{"flag", flag.string()}});
    // The task copies the host because on_app_start may return before it runs; the clock and the
    // pools are held by pointer and must outlive the task.
    tasks_of(host).spawn([host] { do_rebuild(host, rebuild_flag_path()); });
  }
  tasks_of(host).spawn([host] {
    if (!host.consolidation) return;
    if (host.encodes_pending && host.encodes_pending()) {
      logging::info(kIdleRebuildTarget, "idle_rebuild: consolidation catch-up waits for the encodes in hand");
      while (host.encodes_pending())
        if (!host.clock->sleep_for(TICK, std::stop_token())) return;
    }
    // The date is read after the wait, which may have run past midnight.
    const std::string today = host.consolidation->utc_today_ymd();
    if (!host.consolidation->is_due(today)) {
      // Said, so that whoever waits for the launch's work knows there is none left.
      logging::info(kIdleRebuildTarget, "idle_rebuild: consolidation current at startup", {{"today", today}});
      return;
    }
    logging::info(kIdleRebuildTarget, "idle_rebuild: consolidation stale at startup — running catch-up", {{"today", today}});
    run_consolidation_job(host, today, "idle_rebuild: on_app_start consolidation failed");
  });
}

void drain_pending_events(const Host& host) {
  const auto events = pending_events_path();
  const auto drain = draining_path();
  const auto merging = merging_path();

  // A merge an earlier pass could not finish goes first, so lines keep their order.
  if (present(merging)) fold_into_drain(merging, drain);
  if (present(events)) {
    // The events file is moved away before it is read: lines the contacts area appends meanwhile
    // start a new events file instead of being removed with this one.
    const bool fresh = !present(drain);
    // Three cases: with no drain file the events file becomes it; with a drain file alone the
    // events go through the merging file; with both still there because the fold above failed, the
    // events file stays put, as the rename would replace the merging file's lines.
    if (fresh || !present(merging)) {
      std::error_code ec;
      std::filesystem::rename(events, fresh ? drain : merging, ec);
      if (ec)
        logging::warn(kIdleRebuildTarget, "idle_rebuild: rename pending_events.jsonl failed", {{"error", ec.message()}});
      else if (!fresh)
        fold_into_drain(merging, drain);
    }
  }
  if (!present(drain)) return;

  auto content = fs::read_file(drain);
  if (!content) {
    logging::warn(kIdleRebuildTarget, "idle_rebuild: read pending_events.jsonl.draining failed", {{"error", content.error()}});
    return;
  }
  std::size_t emitted = 0;
  std::vector<std::string> rejected;
  std::vector<std::string> retry;  // emission failed: forwarded again on a later tick
  for (auto raw : rebuild_split_lines(*content)) {
    std::string line = text::trim(raw);
    if (line.empty()) continue;
    auto value = json::parse(line);
    if (!value) {
      logging::warn(kIdleRebuildTarget, "idle_rebuild: bad pending_events line — skipping",
                    {{"line", line}, {"error", value.error().text()}});
      rejected.push_back(std::move(line));
      continue;
    }
    // One failed emission does not stop the loop: if the second of three lines fails, the first
    // and third still go out and the drain file is rewritten with the second alone.
    if (auto e = emit(host, "speaker_label_pending", *value); !e) {
      logging::warn(kIdleRebuildTarget, "idle_rebuild: emit speaker_label_pending failed", {{"error", e.error()}});
      retry.push_back(std::move(line));
      continue;
    }
    ++emitted;
  }
  if (!rejected.empty() && !keep_rejected(rejected)) {
    logging::warn(kIdleRebuildTarget, "idle_rebuild: keeping bad pending_events lines failed; left in the drain file",
                  {{"path", rejected_events_path().string()}});
    // Rejects that could not be set aside are put back behind the unsent lines, so the next pass
    // parses and rejects them once more.
    retry.insert(retry.end(), rejected.begin(), rejected.end());
  }
  if (retry.empty()) {
    std::error_code ec;
    std::filesystem::remove(drain, ec);
    if (ec && ec != std::errc::no_such_file_or_directory)
      logging::warn(kIdleRebuildTarget, "idle_rebuild: remove pending_events.jsonl.draining failed", {{"error", ec.message()}});
  } else if (auto w = meetings::atomic_write(drain, joined_lines(retry)); !w) {
    logging::warn(kIdleRebuildTarget, "idle_rebuild: rewrite pending_events.jsonl.draining failed", {{"error", w.error()}});
  }
  if (emitted > 0) logging::info(kIdleRebuildTarget, "idle_rebuild: speaker_label_pending events emitted", {{"emitted", emitted}});
}

void run_idle_scheduler(const Host& host, std::stop_token stop) {
  runtime::Clock& clock = *host.clock;
  const auto busy = [&host] { return host.queue_busy && host.queue_busy(); };
  std::optional<std::int64_t> activity;  // idle time counts from the first tick
  for (;;) {
    if (!clock.sleep_for(TICK, stop)) return;
    drain_pending_events(host);

    const std::int64_t now = unix_seconds(clock);
    // Set once and not moved afterwards, so a busy queue holds work back without restarting the
    // count. With 5 s ticks, tick 1 gives idle_s 0 and tick 7 gives 30, the first at which a
    // rebuild may run.
    if (!activity) activity = now;
    // The comparison also covers a system clock set back, where the subtraction would turn into a
    // huge unsigned number.
    const std::uint64_t idle_s = now > *activity ? static_cast<std::uint64_t>(now - *activity) : 0;

    if (const auto flag = rebuild_flag_path(); present(flag)) {
      if (busy()) {
        logging::debug(kIdleRebuildTarget, "idle_rebuild: flag present but pipeline active — waiting");
      } else if (idle_s >= REBUILD_IDLE_S) {
        logging::info(kIdleRebuildTarget, "idle_rebuild: conditions met — running mordane aggregate", {{"idle_s", idle_s}});
        // Runs in the loop's own thread, so draining pauses meanwhile. A failure leaves the flag,
        // and the next tick that is idle enough with a free queue tries again.
        do_rebuild(host, flag);
      } else {
        logging::debug(kIdleRebuildTarget, "idle_rebuild: flag present but not idle enough — waiting",
                       {{"idle_s", idle_s}, {"threshold", REBUILD_IDLE_S}});
      }
    }

    // The queue is asked again because the rebuild above can take minutes and work may have
    // arrived in the meantime.
    if (idle_s >= CONSOLIDATION_IDLE_S && !busy() && host.consolidation) {
      const std::string today = host.consolidation->utc_today_ymd();
      if (host.consolidation->is_due(today)) {
        logging::info(kIdleRebuildTarget, "idle_rebuild: consolidation due — launching", {{"idle_s", idle_s}, {"today", today}});
        run_consolidation_job(host, today, "idle_rebuild: consolidation failed");
      }
    }
  }
}

}  // namespace storage::idle_rebuild
