#include "pipeline/pipeline_queue.h"

#include <cctype>

#include <fmt/format.h>

#include "pipeline/daemon_supervisor.h"
#include "log/log.h"
#include "proc/proc.h"
#include "runtime/thread_set.h"
#include "storage/meetings.h"
#include "text/text.h"

namespace pipeline_queue {

namespace {

constexpr std::string_view kPipelineQueueTarget = "quorvane::pipeline_queue";

std::string or_none(const std::optional<std::string>& v) { return v ? *v : std::string("none"); }

// A run of mordane as a child process of ours, with the speech daemons' pipes lent to it.
class ChildJob final : public Job {
 public:
  ChildJob(proc::Child child, daemon_supervisor::DaemonFdLease lease)
      : lease_(std::move(lease)), child_(std::move(child)) {}
  bool finished() override {
    if (done_) return true;
    // Nobody reads the sidecar's standard output; drain it so the child never blocks on it.
    while (child_.read_line(std::chrono::milliseconds(0))) {
    }
    done_ = child_.try_wait().has_value();
    if (done_) lease_ = {};  // the next child may talk to the daemons now
    return done_;
  }

 private:
  daemon_supervisor::DaemonFdLease lease_;  // released after the child is gone
  proc::Child child_;                       // killed with its group and reaped on destruction
  bool done_ = false;
};

// The meta.md text with "analytics_emitted: true" as the last line of its front matter; none when
// the front matter already has the key, or has no closing line. Every other byte is kept.
enum class Marked { written, already_marked, no_front_matter };
Marked with_marker(std::string_view text, std::string& out) {
  enum class State { before, inside } state = State::before;
  out.clear();
  out.reserve(text.size() + 24);
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl == std::string_view::npos ? text.size() : nl + 1);
    text.remove_prefix(line.size());
    std::string_view bare = line;
    if (bare.ends_with('\n')) bare.remove_suffix(1);
    if (bare.ends_with('\r')) bare.remove_suffix(1);
    if (state == State::before) {
      if (text::trim(bare) == "---") state = State::inside;
    } else {
      if (bare.starts_with("analytics_emitted:")) return Marked::already_marked;
      if (text::trim(bare) == "---") {
        out += "analytics_emitted: true\n";
        out += line;
        out.append(text);
        return Marked::written;
      }
    }
    out += line;
  }
  return Marked::no_front_matter;
}

}  // namespace

std::string write_snapshot(const PipelineQueueSnapshot& s) { return json::to_text(s); }

// ---- the sidecar and the status ----

JobPtr child_job(proc::Child child, daemon_supervisor::DaemonFdLease lease) {
  return std::make_unique<ChildJob>(std::move(child), std::move(lease));
}

std::optional<types::MeetingStatus> meeting_status(const std::string& meeting_id) {
  for (const auto& dir : storage::meetings::list_meeting_dirs()) {
    if (dir.id != meeting_id) continue;
    auto meta = storage::meetings::read_meta(dir.path);
    if (!meta) return std::nullopt;
    return meta->status;
  }
  return std::nullopt;
}

// ---- the queue ----

Queue::Queue(Services services)
    : services_(std::move(services)), tasks_(services_.tasks ? *services_.tasks : runtime::async_pool()) {}

Queue::~Queue() {
  stop_.request_stop();
  std::unique_lock lock(tasks_mu_);
  tasks_done_.wait(lock, [this] { return active_tasks_ == 0; });
}

void Queue::spawn(std::function<void()> task) {
  {
    std::lock_guard lock(tasks_mu_);
    ++active_tasks_;
  }
  // The count is dropped when the task has run (or was refused and destroyed unrun).
  struct Done {
    explicit Done(Queue* queue) : q(queue) {}
    Done(const Done&) = delete;
    Done& operator=(const Done&) = delete;
    Queue* q;
    ~Done() {
      std::lock_guard lock(q->tasks_mu_);
      if (--q->active_tasks_ == 0) q->tasks_done_.notify_all();
    }
  };
  auto done = std::make_shared<Done>(this);
  tasks_.spawn([done, task = std::move(task)]() mutable {
    task();
    task = nullptr;  // everything the task holds goes before the queue may go
    done.reset();
  });
}

void Queue::hold_exit_for_runs() { hold_exit_.store(true); }

std::shared_ptr<void> Queue::exit_hold(const std::string& meeting_id) const {
  if (!hold_exit_.load()) return nullptr;
  return std::make_shared<runtime::WorkGuard>(fmt::format("the processing run of meeting {}", meeting_id));
}

bool Queue::sleep_poll() { return services_.clock->sleep_for(POLL_INTERVAL, stop_.get_token()); }

void Queue::enqueue(std::string_view meeting_id) {
  {
    std::lock_guard lock(mu_);
    pending_.emplace_back(meeting_id);
    logging::info(kPipelineQueueTarget, "pipeline_queue: enqueued",
                  {{"meeting_id", meeting_id}, {"running", or_none(running_)}, {"pending_len", pending_.size()}});
  }
  drain_next();
}

void Queue::adopt(std::string_view meeting_id, JobPtr job) {
  std::string id(meeting_id);
  bool in_slot = false;
  {
    std::lock_guard lock(mu_);
    in_slot = !running_.has_value();
    if (in_slot) running_ = id;
  }
  logging::info(kPipelineQueueTarget, "pipeline_queue: watching a run of an earlier launch",
                {{"meeting_id", id}, {"in_slot", in_slot}});
  auto j = std::make_shared<JobPtr>(std::move(job));
  if (in_slot)
    spawn([this, id, j]() mutable { watch_until_done(id, std::move(*j)); });
  else
    spawn([this, id, j]() mutable { watch_continuation(id, MAX_RUNTIME_S, std::move(*j)); });
}

void Queue::drain_next() {
  std::string id;
  {
    std::lock_guard lock(mu_);
    if (running_ || pending_.empty()) return;
    id = std::move(pending_.front());
    pending_.pop_front();
    running_ = id;
  }
  Starter start;
  {
    std::lock_guard lock(handles_mu_);
    start = services_.start;
  }
  auto job = start ? start(id) : std::unexpected(std::string("no pipeline starter"));
  if (job) {
    spawn([this, id, j = std::make_shared<JobPtr>(std::move(*job)), hold = exit_hold(id)]() mutable {
      watch_until_done(id, std::move(*j));
    });
    return;
  }
  logging::error(kPipelineQueueTarget, "pipeline_queue: spawn failed; clearing slot and draining next",
                 {{"meeting_id", id}, {"error", job.error()}});
  clear_running(id);
  spawn([this] {
    if (services_.clock->sleep_for(START_RETRY_DELAY, stop_.get_token())) drain_next();
  });
}

void Queue::clear_running(std::string_view meeting_id) {
  std::lock_guard lock(mu_);
  if (running_ && *running_ == meeting_id) {
    running_.reset();
    return;
  }
  logging::warn(kPipelineQueueTarget, "pipeline_queue: clear_running id mismatch",
                {{"expected", meeting_id}, {"actual", or_none(running_)}});
}

bool Queue::is_busy() const {
  std::lock_guard lock(mu_);
  return running_.has_value();
}

bool Queue::encodes_pending() {
  std::lock_guard lock(encode_mu_);
  return !encodes_.empty() || encode_lanes_ > 0;
}

namespace {
// The meeting's encode is left to the next launch, which encodes a marked meeting.
void mark_for_next_launch(std::string_view meeting_id) {
  auto folder = storage::meetings::meeting_dir(meeting_id);
  const auto stamp = std::chrono::system_clock::now().time_since_epoch().count();
  if (!folder) return;
  if (auto w = storage::meetings::atomic_write(*folder / std::string(REENCODE_MARK), fmt::format("{}\n", stamp)); !w)
    logging::warn(kPipelineQueueTarget, "pipeline_queue: the app is stopping and the encode mark was not written",
                  {{"meeting_id", meeting_id}, {"error", w.error()}});
  else
    logging::info(kPipelineQueueTarget, "pipeline_queue: the app is stopping; the meeting is marked for the next launch's encode",
                  {{"meeting_id", meeting_id}});
}
}  // namespace

void Queue::close_encodes() {
  std::deque<std::string> waiting;
  {
    std::lock_guard lock(encode_mu_);
    encodes_closed_ = true;
    waiting.swap(encodes_);
    encode_waiting_.clear();
  }
  for (const auto& id : waiting) mark_for_next_launch(id);
}

PipelineQueueSnapshot Queue::snapshot() const {
  std::lock_guard lock(mu_);
  return PipelineQueueSnapshot{running_, std::vector<std::string>(pending_.begin(), pending_.end())};
}

bool Queue::set_memory_handle(std::shared_ptr<MemoryHandle> handle) {
  std::lock_guard lock(handles_mu_);
  if (memory_) return false;
  memory_ = std::move(handle);
  return true;
}

bool Queue::set_analytics_handle(std::shared_ptr<AnalyticsHandle> handle) {
  std::lock_guard lock(handles_mu_);
  if (analytics_) return false;
  analytics_ = std::move(handle);
  return true;
}

bool Queue::set_starter(Starter start) {
  std::lock_guard lock(handles_mu_);
  if (services_.start) return false;
  services_.start = std::move(start);
  return true;
}

bool Queue::set_ink_placement(std::function<std::expected<void, std::string>(const std::string&)> run) {
  std::lock_guard lock(handles_mu_);
  if (services_.run_placing_ink) return false;
  services_.run_placing_ink = std::move(run);
  return true;
}

std::shared_ptr<MemoryHandle> Queue::memory() const {
  std::lock_guard lock(handles_mu_);
  return memory_;
}

std::shared_ptr<AnalyticsHandle> Queue::analytics() const {
  std::lock_guard lock(handles_mu_);
  return analytics_;
}

bool Queue::settle_on(const std::string& id, types::MeetingStatus status, Watch watch, bool ended, std::uint64_t polls,
                      std::uint64_t remaining, JobPtr& job) {
  using S = types::MeetingStatus;
  const bool slot = watch == Watch::slot;
  switch (status) {
    case S::placing_ink:
      if (slot)
        logging::info(kPipelineQueueTarget, "pipeline_queue: note parked at placing_ink; releasing slot, firing ink-placement task",
                      {{"meeting_id", id}, {"polls", polls}});
      else
        logging::warn(kPipelineQueueTarget,
                      "pipeline_queue: continuation unexpectedly saw placing_ink (should precede summarizing) — "
                      "firing ink-placement task anyway, no encode",
                      {{"meeting_id", id}});
      spawn_ink_placement(id);
      return true;
    case S::summarizing:
    case S::pending_summary:
      if (!slot) break;  // the continuation waits for the summary
      logging::info(kPipelineQueueTarget,
                    "pipeline_queue: local stages done; releasing slot, spawning continuation watcher so the "
                    "memory encode trigger still fires on summary completion",
                    {{"meeting_id", id}, {"polls", polls}, {"remaining_polls", remaining}});
      // Taken before this watch lets go of its own: the exit is never free in between.
      spawn([this, id, remaining, j = std::make_shared<JobPtr>(std::move(job)), hold = exit_hold(id)]() mutable {
        watch_continuation(id, remaining, std::move(*j));
      });
      return true;
    case S::waiting_model:
      if (slot)
        logging::info(kPipelineQueueTarget,
                      "pipeline_queue: note parked at waiting_model (ASR model not on disk); releasing slot, no "
                      "encode — resumes when the user downloads the model",
                      {{"meeting_id", id}, {"polls", polls}});
      else
        logging::info(kPipelineQueueTarget, "pipeline_queue: continuation saw waiting_model; no encode", {{"meeting_id", id}});
      return true;
    case S::processed:
    case S::complete:
      logging::info(kPipelineQueueTarget,
                    slot ? "pipeline_queue: pipeline complete; releasing slot + firing memory encoder"
                         : "pipeline_queue: continuation watcher saw summary complete; firing memory encoder",
                    {{"meeting_id", id}, {"polls", polls}});
      emit_transcription_completed(id);
      fire_encode_trigger(id);
      return true;
    case S::failed:
      logging::info(kPipelineQueueTarget,
                    slot ? "pipeline_queue: pipeline failed; releasing slot, no encode"
                         : "pipeline_queue: continuation watcher saw failure; no encode",
                    {{"meeting_id", id}, {"polls", polls}});
      return true;
    default:
      break;
  }
  // Still under way, but a run that has ended moves it on no further: the meeting stays as it is
  // (the next launch's sweep settles it) and the slot goes to the next meeting.
  if (!ended) return false;
  logging::warn(kPipelineQueueTarget,
                slot ? "pipeline_queue: the run ended before its meeting was settled; releasing slot"
                     : "pipeline_queue: the run ended before its summary was settled; no encode",
                {{"meeting_id", id}, {"polls", polls}});
  return true;
}

void Queue::watch_until_done(std::string id, JobPtr job) {
  std::uint64_t polls = 0;
  bool settled = false;  // a status (or its absence) ended the watch
  while (polls < MAX_RUNTIME_S && !settled) {
    ++polls;
    if (!sleep_poll()) return;  // the queue is going away; the run is killed with `job`
    // Reaps a finished run early. Asked before the status is read: what a run wrote before it
    // ended is read after.
    const bool ended = job && job->finished();
    const auto status = services_.status ? services_.status(id) : std::nullopt;
    if (!status) {
      logging::warn(kPipelineQueueTarget, "pipeline_queue: meta.md missing during watch; releasing slot", {{"meeting_id", id}});
      settled = true;
      break;
    }
    settled = settle_on(id, *status, Watch::slot, ended, polls, MAX_RUNTIME_S - polls, job);
  }
  if (!settled) {
    logging::error(kPipelineQueueTarget, "pipeline_queue: MAX_RUNTIME_S exceeded; releasing slot. Pipeline may still be running.",
                   {{"meeting_id", id}});
    if (job && !job->finished()) {
      job.reset();  // a run past its budget is stalled: kill and reap it
      logging::warn(kPipelineQueueTarget, "pipeline_queue: mordane killed after MAX_RUNTIME_S", {{"meeting_id", id}});
    }
  }
  clear_running(id);
  drain_next();
  reap(id, std::move(job), MAX_RUNTIME_S - polls);
}

void Queue::watch_continuation(std::string id, std::uint64_t remaining_polls, JobPtr job) {
  std::uint64_t polls = 0;
  while (polls < remaining_polls) {
    ++polls;
    if (!sleep_poll()) return;
    const bool ended = job && job->finished();
    const auto status = services_.status ? services_.status(id) : std::nullopt;
    if (!status) {
      logging::warn(kPipelineQueueTarget, "pipeline_queue: meta.md missing during continuation watch; no encode",
                    {{"meeting_id", id}});
      return reap(id, std::move(job), remaining_polls - polls);
    }
    if (settle_on(id, *status, Watch::continuation, ended, polls, 0, job))
      return reap(id, std::move(job), remaining_polls - polls);
  }
  logging::error(kPipelineQueueTarget,
                 "pipeline_queue: continuation watcher exhausted remaining MAX_RUNTIME_S budget; no encode fired. If "
                 "the pipeline eventually completes, the next app-launch reconcile_pending_encodes will pick it up "
                 "(keyed on missing engram file, not time).",
                 {{"meeting_id", id}});
  reap(id, std::move(job), 0);
}

// A run that has handed its meeting on usually exits at once; one still running when the job's
// budget is spent is killed.
void Queue::reap(const std::string& id, JobPtr job, std::uint64_t remaining_polls) {
  if (!job || job->finished()) return;
  for (std::uint64_t n = 0; n < remaining_polls; ++n) {
    if (!sleep_poll()) return;
    if (job->finished()) return;
  }
  job.reset();
  logging::warn(kPipelineQueueTarget, "pipeline_queue: mordane killed after MAX_RUNTIME_S", {{"meeting_id", id}});
}

void Queue::spawn_ink_placement(const std::string& meeting_id) {
  std::function<std::expected<void, std::string>(const std::string&)> run;
  {
    std::lock_guard lock(handles_mu_);
    run = services_.run_placing_ink;
  }
  // The app's way out waits for running work: a placement cut off by the exit would meet the
  // app's hooks already torn down under it.
  auto work = std::make_shared<runtime::WorkGuard>(fmt::format("the ink placement of live note {}", meeting_id));
  spawn([id = meeting_id, run = std::move(run), work] {
    logging::info(kPipelineQueueTarget, "pipeline_queue: placing_ink trigger fired", {{"meeting_id", id}});
    auto r = run ? run(id) : std::unexpected(std::string("live-note ink placement is not available"));
    if (!r)
      logging::error(kPipelineQueueTarget,
                     "pipeline_queue: run_placing_ink failed — note remains at placing_ink on disk (no automatic "
                     "retry today; see mission report open-risks)",
                     {{"meeting_id", id}, {"error", r.error()}});
  });
}

void Queue::fire_encode_trigger(std::string_view meeting_id) {
  if (!memory()) {
    // A process without the memory (a one-shot invoke beside no running app) leaves the meeting
    // marked: the next running app's launch encodes it.
    auto folder = storage::meetings::meeting_dir(meeting_id);
    const auto stamp = std::chrono::system_clock::now().time_since_epoch().count();
    if (!folder) {
      logging::warn(kPipelineQueueTarget, "pipeline_queue: MEMORY_HANDLE not set; skipping encode trigger", {{"meeting_id", meeting_id}});
    } else if (auto w = storage::meetings::atomic_write(*folder / std::string(REENCODE_MARK), fmt::format("{}\n", stamp)); !w) {
      logging::warn(kPipelineQueueTarget, "pipeline_queue: MEMORY_HANDLE not set and the encode mark not written; skipping encode trigger",
                    {{"meeting_id", meeting_id}, {"error", w.error()}});
    } else {
      logging::info(kPipelineQueueTarget, "pipeline_queue: no memory in this process; the meeting is marked for the next app's encode",
                    {{"meeting_id", meeting_id}});
    }
    return;
  }
  bool new_lane = false;
  {
    std::unique_lock lock(encode_mu_);
    const std::string id(meeting_id);
    if (encodes_closed_) {
      lock.unlock();
      mark_for_next_launch(id);
      return;
    }
    if (encode_waiting_.count(id)) {
      logging::debug(kPipelineQueueTarget, "pipeline_queue: encode already waiting", {{"meeting_id", id}});
      return;
    }
    if (encodes_.size() >= kEncodeQueueCapacity) {
      logging::warn(kPipelineQueueTarget,
                    "pipeline_queue: encode queue full; the meeting is encoded at a later launch (reconcile_pending_encodes)",
                    {{"meeting_id", id}, {"waiting", encodes_.size()}});
      return;
    }
    encodes_.push_back(id);
    encode_waiting_.insert(id);
    if (encode_lanes_ < kEncodeLanes) {
      ++encode_lanes_;
      new_lane = true;
    }
  }
  if (new_lane) spawn([this] { run_encode_lane(); });
}

// One lane: encodes the waiting meetings one after the other until none waits. A queue that goes
// waits for them, as for its other tasks.
void Queue::run_encode_lane() {
  for (;;) {
    std::string id;
    {
      std::lock_guard lock(encode_mu_);
      if (encodes_.empty()) {
        --encode_lanes_;
        return;
      }
      id = std::move(encodes_.front());
      encodes_.pop_front();
      encode_waiting_.erase(id);
    }
    auto handle = memory();
    logging::info(kPipelineQueueTarget, "pipeline_queue: encode trigger fired", {{"meeting_id", id}});
    (void)encode_now(*handle, id);
  }
}

std::expected<EncodeResult, std::string> encode_now(MemoryHandle& memory, const std::string& id) {
  // A re-encode mark seen before the encode is answered by it; one written meanwhile (a newer
  // rename) stays for the encode that rename fired.
  std::optional<std::filesystem::path> mark;
  std::optional<std::string> mark_text;
  if (auto folder = storage::meetings::meeting_dir(id)) {
    mark = *folder / std::string(REENCODE_MARK);
    if (auto t = storage::meetings::read_text_file(*mark)) mark_text = std::move(*t);
  }
  memory.log_encode_attempt_started(id);
  std::expected<EncodeResult, std::string> r = std::unexpected(std::string());
  try {
    r = memory.encode_with_lock(id);
  } catch (const std::exception& e) {
    r = std::unexpected(std::string(e.what()));  // the caller goes on with the next meeting
  }
  if (r && mark_text) {
    if (auto now = storage::meetings::read_text_file(*mark); now && *now == *mark_text) {
      std::error_code ec;
      std::filesystem::remove(*mark, ec);
    }
  }
  if (!r) {
    logging::error(kPipelineQueueTarget,
                   "pipeline_queue: encode failed (next app-start reconcile_pending_encodes will retry if engram "
                   "still missing)",
                   {{"meeting_id", id}, {"error", r.error()}});
  } else if (r->was_no_op) {
    logging::debug(kPipelineQueueTarget, "pipeline_queue: encode skipped (idempotency hit)", {{"meeting_id", id}});
  } else {
    logging::info(kPipelineQueueTarget, "pipeline_queue: encode complete",
                  {{"meeting_id", id}, {"files", r->files_written.size()}, {"tokens", r->llm_tokens}});
  }
  return r;
}

void Queue::emit_transcription_completed(std::string_view meeting_id) {
  // The id names a folder under the meetings root; anything else is not ours to read or mark.
  auto folder = storage::meetings::meeting_dir(meeting_id);
  if (!folder) return;
  auto meta = storage::meetings::read_meta(*folder);
  if (!meta) return;
  if (meta->analytics_emitted.value_or(false)) return;

  auto handle = analytics();
  if (!handle) {
    logging::warn(kPipelineQueueTarget, "pipeline_queue: ANALYTICS_HANDLE not set; skipping transcription_completed",
                  {{"meeting_id", meeting_id}});
    return;
  }
  if (!handle->enabled()) return;

  // The marker goes first: a meeting whose marker could not be written sends nothing now, so a
  // later completion cannot send the same event a second time.
  const auto path = *folder / "meta.md";
  auto fail = [&](const std::string& error) {
    logging::warn(kPipelineQueueTarget, "pipeline_queue: analytics_emitted marker write failed",
                  {{"meeting_id", meeting_id}, {"error", error}});
  };
  auto text = storage::meetings::read_text_file(path);
  if (!text) return fail("read meta: " + text.error());
  std::string marked;
  switch (with_marker(*text, marked)) {
    case Marked::already_marked:
      break;
    case Marked::no_front_matter:
      return fail("write meta: no closed front matter to mark");
    case Marked::written:
      if (auto w = storage::meetings::atomic_write(path, marked); !w) return fail("write meta: " + w.error());
      break;
  }
  handle->track_transcription_completed(*meta);
}

// ---- the process-wide queue ----

Queue& global() {
  // Never destroyed: watchers and the tasks they spawn may run until the process ends.
  static Queue* queue = new Queue();
  return *queue;
}

void enqueue(std::string_view meeting_id) { global().enqueue(meeting_id); }
void adopt(std::string_view meeting_id, JobPtr job) { global().adopt(meeting_id, std::move(job)); }
void drain_next() { global().drain_next(); }
void clear_running(std::string_view meeting_id) { global().clear_running(meeting_id); }
bool is_busy() { return global().is_busy(); }
bool encodes_pending() { return global().encodes_pending(); }
void close_encodes() { global().close_encodes(); }
PipelineQueueSnapshot snapshot() { return global().snapshot(); }
void fire_encode_trigger(std::string_view meeting_id) { global().fire_encode_trigger(meeting_id); }

void reencode_after_name_change(std::string_view meeting_id) {
  const std::string id(meeting_id);
  auto folder = storage::meetings::meeting_dir(id);
  if (!folder) return;
  const auto status = global().snapshot().running == id ? std::nullopt : meeting_status(id);
  if (status != types::MeetingStatus::complete && status != types::MeetingStatus::processed) {
    logging::info(kPipelineQueueTarget, "pipeline_queue: names changed before completion; the completion's encode takes them",
                  {{"meeting_id", id}});
    return;
  }
  const auto stamp = std::chrono::system_clock::now().time_since_epoch().count();
  if (auto w = storage::meetings::atomic_write(*folder / std::string(REENCODE_MARK), fmt::format("{}\n", stamp)); !w)
    logging::warn(kPipelineQueueTarget, "pipeline_queue: re-encode mark not written (a failed encode is not retried at launch)",
                  {{"meeting_id", id}, {"error", w.error()}});
  logging::info(kPipelineQueueTarget, "pipeline_queue: speaker names changed; encoding the meeting again", {{"meeting_id", id}});
  fire_encode_trigger(id);
}
void emit_transcription_completed(std::string_view meeting_id) { global().emit_transcription_completed(meeting_id); }

}  // namespace pipeline_queue
