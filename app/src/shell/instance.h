// One app per home: the running app holds an exclusive lock on app.lock in its folder for as long
// as it lives (the kernel releases it however the app ends). A second launch finds it held, tells
// the holder and leaves; `quorvane invoke` trusts a bridge.json only from the process that holds it.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "proc/proc.h"

namespace shell::instance {

inline constexpr std::string_view kLockFileName = "app.lock";

// The signal a second launch sends the running app ("another launch of this home"), which the
// app takes with sigwaitinfo and logs; it must be blocked before the lock is taken.
int second_launch_signal();

struct Held {
  proc::Fd fd;  // closing it (or the process ending) releases the lock; close-on-exec
};
struct Busy {
  std::optional<pid_t> holder;  // the running app, as /proc/locks names it
};

// Takes <config_dir>/app.lock (created 0600, never through a link) without waiting. Busy when
// another process holds it; an error when the file cannot be opened or locked at all.
std::expected<Held, std::variant<Busy, std::string>> take(const std::filesystem::path& config_dir);

// The process that holds <config_dir>/app.lock, when it runs the same program as this one (or
// one named quorvane): the app of this home. None when no app runs.
std::optional<pid_t> running_app(const std::filesystem::path& config_dir);

// Whether `exe` is this program, or one named quorvane.
bool is_our_program(const std::filesystem::path& exe);

}  // namespace shell::instance
