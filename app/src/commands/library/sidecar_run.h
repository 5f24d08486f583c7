// What a detached sidecar run leaves in its meeting folder so that a later launch can tell
// whether that run is still at work: its pid and the kernel's start time of that pid (a reused
// pid has another start time).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>

#include "pipeline/pipeline_queue.h"

namespace commands::sidecar_run {

inline constexpr const char* kFileName = ".sidecar-run";

// The start time (clock ticks since boot) of a live process; none when gone or a zombie.
std::optional<unsigned long long> start_time(pid_t pid);
// Writes <folder>/.sidecar-run for the child; failures are only logged.
void record(const std::filesystem::path& folder, pid_t pid);
// The recorded run is still the same live process.
bool alive(const std::filesystem::path& folder);
// The run of `pid` has ended: its record goes, unless a later run's has taken its place.
void release(const std::filesystem::path& folder, pid_t pid);
// The record goes when the run it names is no longer at work.
void forget_if_ended(const std::filesystem::path& folder);

// The recorded run of `folder` as a queue job: finished once that process is gone. It is not this
// launch's child, so dropping the job leaves it running (its own time limit ends it).
pipeline_queue::JobPtr earlier_run(const std::filesystem::path& folder);

}  // namespace commands::sidecar_run
