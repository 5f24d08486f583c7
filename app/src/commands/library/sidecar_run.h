// What a sidecar run leaves in its meeting folder while it works, so that a later launch can tell
// whether that run is still at work, and what it was: its pid, the kernel's start time of that
// pid (a reused pid has another start time) and the kind of run.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>

#include "pipeline/pipeline_queue.h"

namespace commands::sidecar_run {

inline constexpr const char* kFileName = ".sidecar-run";

// The meeting's whole processing from its audio (`mordane --meeting-id`), or its summary alone.
enum class Kind { pipeline, summary };

// Writes <folder>/.sidecar-run for the child; failures are only logged.
void record(const std::filesystem::path& folder, pid_t pid, Kind kind);
// The recorded run is still the same live process.
bool alive(const std::filesystem::path& folder);
// The kind of the recorded run, whether or not it still works; none without a record. A record
// of an earlier version (no kind) was of a meeting's processing.
std::optional<Kind> recorded_kind(const std::filesystem::path& folder);
// The run of `pid` has ended: its record goes, unless a later run's has taken its place. A run
// that the app's own stop ended keeps its record, so the next launch takes the meeting up again.
void release(const std::filesystem::path& folder, pid_t pid);
// The record goes when the run it names is no longer at work.
void forget_if_ended(const std::filesystem::path& folder);

// The recorded run of `folder` as a queue job: finished once that process is gone. It is not this
// launch's child, so dropping the job leaves it running (its own time limit ends it).
pipeline_queue::JobPtr earlier_run(const std::filesystem::path& folder);

}  // namespace commands::sidecar_run
