// The remote GPU's side jobs: where its worker runs (asked of RunPod's GraphQL API, kept in memory
// and in burstcell-location.json), waking the endpoint before work arrives (its health, then a
// one-token job, the outcome kept as a warmth phase and a line of logs/burstcell-warmth.jsonl),
// and the jobs running on it (the burstcell_active_*.json markers). All of it only while the
// Burstcell backend is selected. Diagnostics go to standard error with a bracketed prefix; the
// API key goes only into the request's header.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/remote_gpu/burstcell.h"
#include "types/user_config.h"

namespace runtime {
class Clock;
}  // namespace runtime

namespace commands::burstcell {

// The prewarm job, exactly as the endpoint expects it (181 characters).
inline constexpr std::string_view kPrewarmBody =
    R"({"input":{"messages":[{"role":"user","content":"ok"}],"sampling_params":{"max_tokens":1,"temperature":0.0},"enable_thinking":false,"chat_template_kwargs":{"enable_thinking":false}}})";
// The pod query sent to RunPod's GraphQL API.
inline constexpr std::string_view kPodsQueryBody =
    R"({"query":"{ myself { endpoints { id pods { id desiredStatus machine { location dataCenterId gpuTypeId } } } } }"})";
inline constexpr std::string_view kWarmthLog = "burstcell-warmth.jsonl";  // in <config>/logs

// Whether the Burstcell side jobs run at all: the backend is RunPod and no own key is in use.
bool remote_enabled(const types::UserConfig& config);

// Seconds since 1970 (0 before it) on the clock in use: the real one unless a test set another.
double now_seconds();
void use_clock(runtime::Clock* clock);  // nullptr: the real clock again

// ---- worker location ----

// City, country and map point of a RunPod data centre ("EU-RO-1") or, failing that, of the
// machine's location text ("Europe"). Fills only those four fields of `into`.
void place_location(BurstcellLocation& into, std::string_view dc_id, const std::optional<std::string>& region);

// The cached location; the first read after start-up takes the file's.
BurstcellLocation get_burstcell_location();
// Replaces the cache; a resolved location is also written to the file (errors ignored).
void store_location(const BurstcellLocation& location);
// Asks RunPod where the endpoint's worker runs, at most every 900 s unless forced. Never fails:
// the best location known comes back.
BurstcellLocation resolve_location(bool force);
// The command: resolve_location on the blocking pool.
BurstcellLocation refresh_location_command(std::optional<bool> force);
// RunPod's GraphQL URL: QUORVANE_RUNPOD_API_BASE (default https://api.runpod.io) + "/graphql".
std::string graphql_url();

// ---- prewarm, warmth and active jobs ----

// One wake-up: the endpoint's health, the one-token job, the phase recorded. Blocking (at most
// 8 + 15 s on the network). `cancel`, when raised, ends the transfers early and nothing is
// recorded.
void fire_prewarm(const std::string& trigger, const std::atomic<bool>* cancel = nullptr);
// fire_prewarm on a thread of runtime::background_threads(); returns at once.
void spawn_prewarm(const std::string& trigger);
void record_warmth(const std::string& trigger, const std::string& phase, std::uint32_t workers, const std::string& detail);
// The phase as it stands now: "warm" for 35 s after a warm wake-up, "warming" for 420 s.
BurstcellWarmth get_burstcell_warmth();
// The markers of running jobs, oldest first.
std::vector<BurstcellActive> get_burstcell_active();
std::string serialize_active_job(const BurstcellActive& job);
// The command: fire_prewarm on the blocking pool, waited for. A trigger left out reads "manual".
void prewarm_command(std::optional<std::string> trigger);


// Tests: the caches as at start-up.
void reset_state_for_testing();

}  // namespace commands::burstcell
