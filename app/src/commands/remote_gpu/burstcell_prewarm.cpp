// Waking the remote GPU endpoint before work arrives, how warm it is, and its running jobs.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <limits>
#include <mutex>
#include <system_error>

#include "commands/remote_gpu/burstcell_config.h"
#include "commands/remote_gpu/burstcell_remote.h"
#include "fs/fs.h"
#include "json/reader.h"
#include "json/record.h"
#include "net/net.h"
#include "runtime/clock.h"
#include "runtime/pool.h"
#include "runtime/thread_set.h"
#include "storage/user_config.h"
#include "text/text.h"

namespace commands::burstcell {

namespace {

// One line of the warmth log.
struct WarmthLine {
  // Seconds since the Unix epoch, the same value the in-memory record gets as `at`.
  double ts = 0;
  std::string trigger;
  std::string phase;
  std::uint32_t workers_running = 0;
  // The probe's results as text, or the reason it was skipped.
  std::string detail;
};

// The latest recorded outcome. The phase is what held at `at`; get_burstcell_warmth decides
// whether it is still believed.
struct Warmth {
  std::string phase = "cold";
  std::optional<std::string> trigger;
  double at = 0;
  std::uint32_t workers = 0;
};

// Seconds for which a "warm" record is believed; after that it reads as "cold".
constexpr double kWarmFor = 35;
// The same for "warming", seven minutes, which leaves room for a slow start.
constexpr double kWarmingFor = 420;

// Null means the real clock. The pointer is not owned, so a clock set here must outlive its use.
std::atomic<runtime::Clock*> g_clock{nullptr};

std::mutex g_warmth_mu;
Warmth& warmth() {
  static auto* w = new Warmth();  // never destroyed: wake-up threads write it until exit
  return *w;
}

void say_prefixed(std::string_view prefix, const std::string& line) {
  std::string l = std::string(prefix) + line + "\n";
  std::fwrite(l.data(), 1, l.size(), stderr);
}
void prewarm_say(const std::string& line) { say_prefixed("[prewarm_burstcell] ", line); }

// A worker count of the health reply: a non-negative whole number, its low 32 bits; else 0.
std::uint32_t count_of(const json::Value& workers, std::string_view key) {
  const json::Value* v = workers.find(key);
  if (!v || v->kind() != json::Kind::UInt) return 0;
  return static_cast<std::uint32_t>(v->as_uint());
}

// Stops at the maximum instead of wrapping, since a sum wrapped to 0 would read as no warm
// workers: 4294967290 + 10 gives 4294967295.
std::uint32_t saturating_add(std::uint32_t a, std::uint32_t b) {
  return b > std::numeric_limits<std::uint32_t>::max() - a ? std::numeric_limits<std::uint32_t>::max() : a + b;
}

// `path` starts with a slash because the endpoint's URL ends without one. The caller adds a method
// and body where it needs them.
net::HttpRequest remote_request(const BurstcellEndpoint& endpoint, std::string_view path, std::chrono::seconds limit,
                                const std::atomic<bool>* cancel) {
  net::HttpRequest req;
  req.url = endpoint.url + std::string(path);
  req.bearer = endpoint.api_key;
  req.follow = false;  // the key is for this endpoint alone
  req.max_time = limit;
  req.max_bytes = 1u << 20;
  req.cancel = cancel;
  return req;
}

const char* yes_no(bool b) { return b ? "true" : "false"; }

}  // namespace

}  // namespace commands::burstcell

// The namespace is closed above because a specialisation of json::Record must be declared in a
// namespace that encloses it. It also has to come before record_warmth, which uses it through
// json::to_text.
template <>
struct json::Record<commands::burstcell::WarmthLine> {
  using T = commands::burstcell::WarmthLine;
  static constexpr std::string_view name = "WarmthLine";
  static constexpr auto fields = std::tuple{
      json::required("ts", &T::ts),         json::required("trigger", &T::trigger),
      json::required("phase", &T::phase),   json::required("workers_running", &T::workers_running),
      json::required("detail", &T::detail),
  };
};

namespace commands::burstcell {

// Asked before any endpoint or key is looked up, both here and in resolve_location.
bool remote_enabled(const types::UserConfig& config) {
  return config.burstcell_backend == types::BurstcellBackend::runpod && !config.debug_byok_enabled;
}

void use_clock(runtime::Clock* clock) { g_clock = clock; }

double now_seconds() {
  runtime::Clock* c = g_clock.load();
  const auto t = (c ? *c : runtime::real_clock()).system_now().time_since_epoch();
  const double s = std::chrono::duration<double>(t).count();
  // A clock set before 1970 gives 0 rather than a negative time.
  return s > 0 ? s : 0;
}

// Sends two requests in turn, so it can block for about 8 + 15 s. The health check goes first, so
// its counts describe the workers before this job was submitted.
void fire_prewarm(const std::string& trigger, const std::atomic<bool>* cancel) {
  if (!remote_enabled(storage::user_config::load())) return;
  auto endpoint = resolve_config();
  if (!endpoint) {
    prewarm_say(trigger + ": prewarm skipped (prewarm_error)");
    record_warmth(trigger, "cold", 0, "prewarm_error");
    return;
  }

  const auto health = net::http(remote_request(*endpoint, "/health", std::chrono::seconds(8), cancel));
  const bool health_ok = health.outcome.ok();
  std::uint32_t warm = 0, init = 0;
  if (health_ok) {
    auto v = json::parse(text::lossy_utf8(health.body));
    // A reply of another shape leaves both counts at 0 while health_ok stays true.
    const json::Value* workers = v && v->is_object() ? v->find("workers") : nullptr;
    if (workers && workers->is_object()) {
      warm = saturating_add(saturating_add(count_of(*workers, "ready"), count_of(*workers, "running")),
                            count_of(*workers, "idle"));
      init = count_of(*workers, "initializing");
    }
  }

  // Submitted whatever the health check said, even with warm workers.
  auto run = remote_request(*endpoint, "/run", std::chrono::seconds(15), cancel);
  run.method = "POST";
  run.headers = {{"Content-Type", "application/json"}};
  run.body = std::string(kPrewarmBody);
  const bool run_submitted = net::http(run).outcome.ok();
  // Cut short as the process ends: what the endpoint did is not known, so nothing is recorded.
  if (cancel && cancel->load()) return;

  std::string phase;
  // Worker counts outrank the submission: no warm and 2 initializing is "warming" even when the
  // run failed. With both counts 0, or no health reply, an accepted run means "warming" and a
  // failed one "cold".
  if (!health_ok) phase = run_submitted ? "warming" : "cold";
  else if (warm > 0) phase = "warm";
  else if (init > 0) phase = "warming";
  else phase = run_submitted ? "warming" : "cold";
  const std::string detail = std::string("health_ok=") + yes_no(health_ok) + " warm=" + std::to_string(warm) +
                             " init=" + std::to_string(init) + " run_submitted=" + yes_no(run_submitted);
  record_warmth(trigger, phase, warm, detail);
}


void spawn_prewarm(const std::string& trigger) {
  // Only an optimisation: when no thread can be had the endpoint simply stays as it is.
  auto started = runtime::background_threads().start([trigger](const std::atomic<bool>& cancel) { fire_prewarm(trigger, &cancel); });
  if (!started) prewarm_say(trigger + ": " + started.error());
}

// Memory is updated before the log, so a log that cannot be written does not affect what
// get_burstcell_warmth reports.
void record_warmth(const std::string& trigger, const std::string& phase, std::uint32_t workers, const std::string& detail) {
  const double ts = now_seconds();
  {
    std::lock_guard lock(g_warmth_mu);
    warmth() = Warmth{phase, trigger, ts, workers};
  }
  const auto dir = storage::user_config::config_dir() / "logs";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    prewarm_say("create logs dir failed (non-fatal): " + ec.message());
    return;
  }
  const auto path = dir / kWarmthLog;
  // O_APPEND places each write at the current end of the file, even with several writers;
  // O_CLOEXEC keeps the descriptor out of programs the app starts.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    prewarm_say(std::string("open warmth log failed (non-fatal): ") + std::strerror(errno));
    return;
  }
  // One write, so lines of wake-ups running at once never interleave.
  const std::string line = json::to_text(WarmthLine{ts, trigger, phase, workers, detail}) + "\n";
  // A short write is reported but not continued, as the rest could land after another thread's
  // line.
  const ssize_t n = ::write(fd, line.data(), line.size());
  if (n < 0)
    prewarm_say(std::string("append warmth log failed (non-fatal): ") + std::strerror(errno));
  else if (static_cast<std::size_t>(n) != line.size())
    prewarm_say("append warmth log failed (non-fatal): short write");
  ::close(fd);
}

// Ages the record on reading and does not change it: "warm" recorded at 1000 still reads "warm" at
// 1035 and "cold" at 1036. The worker count, time and trigger are returned as recorded, even when
// the phase has lapsed.
BurstcellWarmth get_burstcell_warmth() {
  Warmth w;
  {
    std::lock_guard lock(g_warmth_mu);
    w = warmth();
  }
  const double age = now_seconds() - w.at;
  std::string phase = "cold";
  if (w.phase == "warm" && age <= kWarmFor) phase = "warm";
  else if (w.phase == "warming" && age <= kWarmingFor) phase = "warming";
  return BurstcellWarmth{phase, w.workers, w.at, w.trigger};
}

std::vector<BurstcellActive> get_burstcell_active() {
  const auto dir = storage::user_config::config_dir();
  std::vector<BurstcellActive> jobs;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec), end;
  if (ec) {
    // A missing config directory simply means no jobs and is not logged.
    if (ec != std::errc::no_such_file_or_directory)
      say_prefixed("[burstcell] ", "read_dir " + text::quote_debug(dir.string()) + " failed: " + ec.message());
    return jobs;
  }
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (!text::valid_utf8(name) || !name.starts_with("burstcell_active_") || !name.ends_with(".json")) continue;
    auto bytes = fs::read_file_bounded(it->path(), 1u << 20);  // a marker is a few keys
    // A marker can vanish between the listing and the read, so an unreadable one is passed over
    // silently.
    if (!bytes) continue;
    auto job = read_active(*bytes);
    // One malformed marker is logged and skipped, so the other jobs are still listed.
    if (!job) {
      say_prefixed("[burstcell] ", "parse " + text::quote_debug(it->path().string()) + " failed: " + job.error().text());
      continue;
    }
    jobs.push_back(std::move(*job));
  }
  // Directory order is unspecified, so jobs are sorted oldest first; equal start times keep the
  // order they were read in.
  std::stable_sort(jobs.begin(), jobs.end(),
                   [](const BurstcellActive& a, const BurstcellActive& b) { return a.started_at < b.started_at; });
  return jobs;
}

std::string serialize_active_job(const BurstcellActive& job) { return write_active(job); }

// Waits for the wake-up to finish, without a cancel flag; a missing trigger is recorded as
// "manual".
void prewarm_command(std::optional<std::string> trigger) {
  try {
    runtime::blocking_pool().submit([t = trigger.value_or("manual")] { fire_prewarm(t); }).get();
  } catch (const std::exception& e) {
    prewarm_say(std::string("spawn_blocking panicked: ") + e.what());
  }
}

// Replaces both in-memory records. The warmth log and a clock set through use_clock stay as they
// are.
void reset_state_for_testing() {
  {
    std::lock_guard lock(g_warmth_mu);
    warmth() = Warmth{};
  }
  store_location(BurstcellLocation{});
}

}  // namespace commands::burstcell
