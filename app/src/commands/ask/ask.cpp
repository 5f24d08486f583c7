#include "commands/ask/ask.h"

#include <signal.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "log/log.h"
#include "memory/recall.h"
#include "memory/storage.h"
#include "proc/proc.h"
#include "pipeline/sidecars.h"
#include "storage/meetings.h"
#include "storage/user_config.h"
#include "text/text.h"
#include "tvrn_llm/tvrn_llm.h"
#include "types/user_config.h"

namespace commands {

namespace {

using Clock = std::chrono::steady_clock;

// The one running child of a kind (a question, a rewrite). Each run takes a fresh token with its
// child; it clears the slot only while the token is still its own (a later run may have taken the
// slot), and cancelling signals through the child handle under the lock, which the run also
// holds while reaping, so a signal never reaches a reused process id.
class RunningSlot {
 public:
  std::uint64_t set(proc::Child* child) {
    std::lock_guard lock(m_);
    child_ = child;
    return token_ = ++next_;
  }
  void clear(std::uint64_t token) {
    std::lock_guard lock(m_);
    if (token_ == token) child_ = nullptr;
  }
  // The pid signalled, or none when nothing runs.
  std::optional<pid_t> signal(int sig) {
    std::lock_guard lock(m_);
    if (!child_) return std::nullopt;
    child_->kill(sig);
    return child_->pid();
  }
  std::optional<pid_t> running() {
    std::lock_guard lock(m_);
    if (!child_) return std::nullopt;
    return child_->pid();
  }
  // try_wait under the lock (see above).
  std::optional<int> try_wait(proc::Child& child) {
    std::lock_guard lock(m_);
    return child.try_wait();
  }

 private:
  std::mutex m_;
  proc::Child* child_ = nullptr;
  std::uint64_t token_ = 0, next_ = 0;
};

// The slot holds the child from construction until the run ends, however it ends.
class SlotHold {
 public:
  SlotHold(RunningSlot& slot, proc::Child& child) : slot_(slot), token_(slot.set(&child)) {}
  ~SlotHold() { slot_.clear(token_); }
  SlotHold(const SlotHold&) = delete;
  SlotHold& operator=(const SlotHold&) = delete;

 private:
  RunningSlot& slot_;
  std::uint64_t token_;
};

// Waits up to `limit` for the child, reaping under the slot's lock; none when it did not exit.
std::optional<int> wait_bounded(RunningSlot& slot, proc::Child& child, std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  while (true) {
    if (auto code = slot.try_wait(child)) return code;
    if (Clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// A whole, non-zero number of seconds from the environment (a leading "+" allowed), else none.
std::optional<std::uint64_t> env_seconds(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  std::string_view s(v);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.size() > 20) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  if (n == 0) return std::nullopt;
  return n;
}

std::chrono::seconds clamp_seconds(std::uint64_t n) {
  // Far beyond any run; keeps the later instant arithmetic from overflowing.
  constexpr std::uint64_t kMax = 100ull * 365 * 24 * 3600;
  return std::chrono::seconds(static_cast<std::int64_t>(n > kMax ? kMax : n));
}

// The child's environment: ours with the app's additions, then the engine settings.
void add_llm_env(::storage::sidecars::MordaneRun& run) {
  for (auto& [k, v] : storage::user_config::load().llm_env()) run.env.emplace_back(std::move(k), std::move(v));
}

}  // namespace

namespace ask_meeting {

namespace {

constexpr std::string_view kAskTarget = "quorvane::commands::ask_meeting";
RunningSlot& ask_slot() {
  static RunningSlot s;
  return s;
}

void send(const shell::Channel& channel, const AskMeetingEvent& e) {
  (void)channel.send_json(ipc::response_body_ask_meeting_event(e));
}

bool stop_with(const shell::Channel& channel, AskMeetingErrorKind kind, std::string message) {
  send(channel, Error{std::move(message), kind});
  return false;
}

std::string_view engine_state_name(types::TvrnEngineState s) {
  switch (s) {
    case types::TvrnEngineState::idle: return "Idle";
    case types::TvrnEngineState::loading: return "Loading";
    case types::TvrnEngineState::ready: return "Ready";
    case types::TvrnEngineState::model_missing: return "ModelMissing";
    case types::TvrnEngineState::failed: return "Failed";
  }
  return "Failed";
}

std::string today_local() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

std::string opt_ms(const std::optional<long long>& v) { return v ? std::to_string(*v) : std::string("null"); }

}  // namespace

std::chrono::seconds ask_line_gap_timeout() {
  if (auto n = env_seconds("QUORVANE_ASK_LINE_GAP_SECS")) return clamp_seconds(*n);
  return std::chrono::seconds(300);
}

std::string working_memory_for_scope(std::string_view scope, std::string_view anchor_date) {
  if (scope == "meeting") return {};
  return ::memory::recall::build_working_memory(::memory::storage::memory_root(), anchor_date);
}

std::string truncate(std::string_view text, std::size_t max) {
  if (text.size() <= max) return std::string(text);
  // The first `max` characters (UTF-8 sequences counted as one).
  std::size_t i = 0, chars = 0;
  while (i < text.size() && chars < max) {
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
    ++chars;
  }
  return std::string(text.substr(0, i)) + "\u2026";
}

namespace {

// The on-device engine must be serving before a question is handed to it; an error message
// when it is not (nothing when another backend answers).
std::optional<std::string> engine_not_ready() {
  const types::UserConfig config = storage::user_config::load();
  if (config.debug_byok_enabled || config.burstcell_backend != types::BurstcellBackend::tvrn4b) return std::nullopt;
  types::TvrnEngineState state = types::TvrnEngineState::failed;
  try {
    state = tvrn_llm::ensure_healthy();
  } catch (...) {
  }
  if (state == types::TvrnEngineState::ready) return std::nullopt;
  logging::warn(kAskTarget, "ask_meeting: on-device engine is not serving — refusing to spawn",
                {{"engine_state", engine_state_name(state)}});
  return fmt::format("on-device engine is not ready ({})", engine_state_name(state));
}

// The arguments of `mordane ask` for one question, with the working memory of its scope.
std::vector<std::string> ask_args(const std::string& scope, const std::optional<std::string>& scope_id, const std::string& prompt,
                                  const std::filesystem::path& meetings_root) {
  const std::string anchor = today_local();
  const std::string memory_block = working_memory_for_scope(scope, anchor);
  if (!memory_block.empty())
    logging::debug(kAskTarget, "ask_meeting: working-memory block ready for stage-0 injection", {{"chars", memory_block.size()}});
  std::vector<std::string> args{"ask", "--scope=" + scope, "--prompt=" + prompt,
                                "--meetings-root=" + meetings_root.string(), "--anchor-date=" + anchor};
  if (scope_id) args.push_back("--id=" + *scope_id);
  if (!memory_block.empty()) args.push_back("--memory-context=" + memory_block);
  return args;
}

// What relaying the sidecar's events saw: whether an event ended the run, whether it was the
// answer's end, and the timings the log reports.
struct Relayed {
  bool terminal = false, done = false;
  std::optional<long long> selection_ms, ttft_ms;
  long long token_events = 0;
};

// After the answer, what the sidecar still says (follow-up questions) is relayed for a while.
void relay_after_answer(proc::Child& child, const shell::Channel& channel) {
  const auto until = Clock::now() + std::chrono::seconds(32);
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) break;
    auto more = child.read_line(left);
    if (!more) break;
    const std::string t = text::trim(*more);
    if (t.empty()) continue;
    auto late = json::read_ask_meeting_event_slice(t);
    if (!late) continue;
    send(channel, *late);
    if (std::holds_alternative<Done>(*late) || std::holds_alternative<Error>(*late)) break;
  }
}

// Every event line of the sidecar goes to the channel until one ends the run, the sidecar ends,
// or it says nothing within the stall bound (then it is killed).
Relayed relay_events(proc::Child& child, RunningSlot& slot, const shell::Channel& channel, Clock::time_point start) {
  using K = AskMeetingErrorKind;
  Relayed r;
  auto since_start = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  };
  const auto gap = ask_line_gap_timeout();
  while (!r.terminal) {
    auto line = child.read_line(std::chrono::duration_cast<std::chrono::milliseconds>(gap));
    if (!line) {
      if (child.at_eof()) break;
      logging::error(kAskTarget, "ask_meeting: no output from mordane ask within the stall bound; killing",
                     {{"gap_secs", static_cast<long long>(gap.count())}});
      child.kill(SIGKILL);
      (void)wait_bounded(slot, child, std::chrono::seconds(30));
      send(channel, Error{fmt::format("ask backend produced no output for {}s; the request was stopped", gap.count()),
                          K::llm_error});
      r.terminal = true;
      break;
    }
    const std::string trimmed = text::trim(*line);
    if (trimmed.empty()) continue;
    auto event = json::read_ask_meeting_event_slice(trimmed);
    if (!event) {
      send(channel, Error{"failed to parse subprocess line: " + event.error().text() + " (line was: " + trimmed + ")",
                          K::internal});
      r.terminal = true;
      break;
    }
    if (std::holds_alternative<Selection>(*event) && !r.selection_ms) r.selection_ms = since_start();
    if (std::holds_alternative<Token>(*event)) {
      ++r.token_events;
      if (!r.ttft_ms) r.ttft_ms = since_start();
    }
    if (auto* e = std::get_if<Error>(&*event); e && e->kind == K::llm_error) {
      std::thread([message = e->message] { (void)tvrn_llm::note_inference_failure(message); }).detach();
    }
    send(channel, *event);
    if (std::holds_alternative<Error>(*event)) {
      r.terminal = true;
    } else if (std::holds_alternative<Done>(*event)) {
      r.terminal = r.done = true;
      relay_after_answer(child, channel);
    }
  }
  return r;
}

// What the child wrote on standard error, up to 64 KiB, one line break after each line. It is
// read in the background; what the child wrote before it exited may take a moment to arrive.
std::string stderr_text(proc::Child& child) {
  std::string err_text;
  std::string raw = child.drain_stderr();
  for (int i = 0; raw.empty() && i < 10; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    raw = child.drain_stderr();
  }
  std::size_t pos = 0;
  while (pos < raw.size() && err_text.size() < 65536) {
    std::size_t nl = raw.find('\n', pos);
    if (nl == std::string::npos) nl = raw.size();
    err_text.append(raw, pos, nl - pos);
    err_text.push_back('\n');
    pos = nl + 1;
  }
  return err_text;
}

}  // namespace

bool run_with_sink(const std::string& scope, const std::optional<std::string>& scope_id, const std::string& prompt,
                   const std::filesystem::path& meetings_root, const shell::Channel& channel) {
  using K = AskMeetingErrorKind;
  if (scope != "meeting" && scope != "cluster" && scope != "general")
    return stop_with(channel, K::bad_args, "invalid scope: " + scope);
  if (scope != "general" && !scope_id) return stop_with(channel, K::bad_args, "--id is required for scope=" + scope);
  if (text::trim(prompt).empty()) return stop_with(channel, K::bad_args, "prompt is empty");
  if (auto refused = engine_not_ready()) return stop_with(channel, K::llm_error, std::move(*refused));

  auto mordane = ::storage::sidecars::find_mordane();
  if (!mordane) return stop_with(channel, K::internal, std::string(::storage::sidecars::kMordaneNotFound));

  ::storage::sidecars::MordaneRun run{.args = ask_args(scope, scope_id, prompt, meetings_root), .program = *mordane};
  run.unset_env.push_back("QUORVANE_TEST_STUB");
  add_llm_env(run);

  logging::info(kAskTarget, "ask_meeting: spawning mordane ask",
                {{"scope", scope}, {"scope_id", scope_id.value_or("")}, {"meetings_root", meetings_root.string()}});
  const auto start = Clock::now();
  auto spawned = ::storage::sidecars::start_mordane(run);
  if (!spawned) return stop_with(channel, K::internal, "failed to spawn mordane ask: " + spawned.error().text);
  proc::Child child = std::move(*spawned);
  RunningSlot& slot = ask_slot();
  const SlotHold held(slot, child);

  const Relayed r = relay_events(child, slot, channel, start);

  std::optional<int> exit_status = wait_bounded(slot, child, std::chrono::seconds(30));
  if (!exit_status) {
    logging::error(kAskTarget, "ask_meeting: timed out waiting for mordane ask exit; killing");
    child.kill(SIGKILL);
    (void)wait_bounded(slot, child, std::chrono::seconds(30));
  }
  const std::string status_text = exit_status ? std::to_string(*exit_status) : std::string("None");
  const std::string err_text = stderr_text(child);

  if (r.terminal && r.done && (!exit_status || *exit_status != 0)) {
    logging::warn(kAskTarget, "ask_meeting: mordane ask emitted done but exited non-zero", {{"exit_status", status_text}});
  } else if (!r.terminal && proc::CallScope::current() != nullptr && proc::CallScope::current()->cancelled()) {
    // Nobody reads the channel any more: the run was ended for a caller who went away.
    logging::info(kAskTarget, "ask_meeting: the caller went away; the question was stopped", {{"exit_status", status_text}});
  } else if (!r.terminal) {
    const std::string excerpt = truncate(err_text, 2000);
    logging::error(kAskTarget, "ask_meeting: mordane ask exited without terminal event",
                   {{"exit_status", status_text}, {"stderr_excerpt", excerpt}});
    std::string message = "mordane ask exited (status=" + status_text + ") without a terminal event";
    if (!err_text.empty()) message += ". stderr: " + excerpt;
    send(channel, Error{std::move(message), K::internal});
  }

  logging::info(kAskTarget, "ask_meeting: complete (REQ-226 timing)",
                {{"scope", scope},
                 {"ok", r.done},
                 {"selection_ms", opt_ms(r.selection_ms)},
                 {"ttft_ms", opt_ms(r.ttft_ms)},
                 {"total_ms", static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count())},
                 {"token_events", r.token_events}});
  return r.done;
}

AskMeetingResult ask_meeting(const std::string& scope, const std::optional<std::string>& scope_id,
                             const std::string& prompt, const shell::Channel& channel) {
  return AskMeetingResult{run_with_sink(scope, scope_id, prompt, storage::meetings::meeting_root(), channel)};
}

bool cancel_ask() {
  auto pid = ask_slot().running();
  if (!pid) {
    logging::info(kAskTarget, "cancel_ask: no ask in flight");
    return false;
  }
  logging::info(kAskTarget, "cancel_ask: killing running mordane ask", {{"pid", static_cast<long long>(*pid)}});
  return ask_slot().signal(SIGTERM).has_value();
}

}  // namespace ask_meeting

namespace rewrite {

namespace {
RunningSlot& rewrite_slot() {
  static RunningSlot s;
  return s;
}
}  // namespace

std::chrono::seconds rewrite_timeout() {
  if (auto n = env_seconds("QUORVANE_REWRITE_TIMEOUT_SECS")) return clamp_seconds(*n);
  return std::chrono::minutes(10);
}

std::expected<std::string, std::string> rewrite_blocking(const std::string& text) {
  auto mordane = ::storage::sidecars::find_mordane();
  if (!mordane) return std::unexpected(std::string("mordane binary not found"));
  ::storage::sidecars::MordaneRun run{.args = {"rewrite", "--text", text}, .program = *mordane};
  (void)tvrn_llm::preflight(storage::user_config::load());
  add_llm_env(run);
  auto spawned = ::storage::sidecars::start_mordane(run);
  if (!spawned) return std::unexpected("failed to run mordane rewrite: " + spawned.error().text);
  proc::Child child = std::move(*spawned);
  RunningSlot& slot = rewrite_slot();
  const SlotHold held(slot, child);

  // A sidecar that never ends would hold a blocking thread for good: the time limit stops it.
  const auto until = Clock::now() + rewrite_timeout();
  std::string out;
  bool timed_out = false;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    auto line = child.read_line(left);
    if (!line) {
      if (!child.at_eof()) timed_out = true;
      break;
    }
    out += *line;
    out += '\n';
  }
  if (timed_out) child.kill(SIGKILL);
  std::optional<int> code;
  while (!(code = slot.try_wait(child))) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::string raw_err = child.drain_stderr();
  for (int i = 0; raw_err.empty() && i < 10; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    raw_err = child.drain_stderr();
  }
  const std::string err = text::trim(text::lossy_utf8(raw_err));
  if (timed_out) return std::unexpected(fmt::format("Rewrite failed: no answer within {} s.", rewrite_timeout().count()));
  if (*code != 0) {
    if (!err.empty()) return std::unexpected("Rewrite failed: " + err);
    return std::unexpected(std::string("Rewrite failed. Check your AI engine in Settings."));
  }
  std::string result = text::trim(text::lossy_utf8(out));
  if (result.empty()) return std::unexpected(std::string("Rewrite produced no text."));
  return result;
}

std::expected<std::string, std::string> rewrite_text(const std::string& text) {
  const std::string trimmed = text::trim(text);
  if (trimmed.empty()) return std::unexpected(std::string("Nothing to rewrite."));
  try {
    return rewrite_blocking(trimmed);
  } catch (const std::exception& e) {
    return std::unexpected(std::string("rewrite task failed: ") + e.what());
  }
}

void cancel_rewrite() { (void)rewrite_slot().signal(SIGKILL); }

}  // namespace rewrite

}  // namespace commands
