// The stand-in's fault switches for tests, shared by every subcommand:
//   MORDANE_STANDIN_STEP_MS    wait before each step (and before exiting), in milliseconds
//   MORDANE_STANDIN_HANG_AT    hang for ever once this status is written ("start": before any)
//   MORDANE_STANDIN_SUMMARY_STATUS  the status `summary` leaves instead of "complete"
//   MORDANE_STANDIN_SUMMARY_CUT     `summary` leaves summary.md cut short, without its footer
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string_view>
#include <thread>

namespace mordane {

inline void step_wait() {
  const char* ms = std::getenv("MORDANE_STANDIN_STEP_MS");
  if (!ms) return;
  const long n = std::strtol(ms, nullptr, 10);
  if (n > 0) std::this_thread::sleep_for(std::chrono::milliseconds(n));
}

[[noreturn]] inline void hang() {
  for (;;) ::pause();
}

inline void maybe_hang(std::string_view at) {
  const char* v = std::getenv("MORDANE_STANDIN_HANG_AT");
  if (v && at == v) hang();
}

}  // namespace mordane
