// How a command body's blocking work is run and how a job that ends abnormally is answered,
// shared by the command groups' declaration files. A job "ends abnormally" when it throws; each
// helper turns that into the reply its commands have always given.
#pragma once

#include <exception>
#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "log/log.h"
#include "runtime/pool.h"

namespace shell::blocking_jobs {

// The command table's target, which log filters name.
inline constexpr std::string_view kBlockingJobsTarget = "quorvane::ipc";

// The work of a command that runs a child process (a sidecar, the desktop opener) or works through
// a whole file: on the blocking pool, so neither the main thread nor the async pool waits on a
// child that hangs or on a long pass; the child's own time limit bounds the wait. A job that ends
// abnormally answers "task join: <error>", or `prefix` and the error where a command has its own.
template <class F>
auto on_blocking_pool(std::string_view prefix, F work) -> decltype(work()) {
  auto job = runtime::blocking_pool().submit(std::move(work));
  try {
    return job.get();
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("{}{}", prefix, e.what()));
  }
}
template <class F>
auto on_blocking_pool(F work) -> decltype(work()) {
  return on_blocking_pool("task join: ", std::move(work));
}

// The scan of a list command, on the blocking pool; one that ends abnormally answers an empty
// list, as the front end expects, and leaves the cause in the log.
template <class F>
auto or_empty(std::string_view command, F scan) -> std::remove_cvref_t<decltype(scan())> {
  auto job = runtime::blocking_pool().submit(std::move(scan));
  try {
    return job.get();
  } catch (const std::exception& e) {
    logging::error(kBlockingJobsTarget, fmt::format("{}: listing failed — replying an empty list", command), {{"error", e.what()}});
    return {};
  }
}

// The work of a blocking-pool command whose job, ending abnormally, answers "task join: <error>".
template <class F>
auto or_task_join(F work) -> decltype(work()) {
  try {
    return work();
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("task join: {}", e.what()));
  }
}

}  // namespace shell::blocking_jobs
