// What every start of the stand-in does first, whichever of its programs answers the call: the
// test log's "start" line, its environment lines, one line for each speech daemon's descriptors
// the caller meant to keep from children, the pid line, and the hang at "start".
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "faults.h"

extern "C" char** environ;

namespace mordane {

inline std::string joined_args(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) {
    if (!out.empty()) out += ' ';
    out += a;
  }
  return out;
}

inline void log_line(std::string_view what, const std::vector<std::string>& args) {
  const char* file = std::getenv("MORDANE_STANDIN_LOG");
  if (!file || !*file) return;
  std::ofstream out(file, std::ios::app);
  out << what << ' ' << joined_args(args) << '\n';
}

inline void log_environment() {
  const char* file = std::getenv("MORDANE_STANDIN_LOG");
  if (!file || !*file) return;
  std::ofstream out(file, std::ios::app);
  for (char** e = environ; *e; ++e) {
    std::string_view kv(*e);
    if (kv.starts_with("QUORVANE_") || kv.starts_with("PATH=")) out << "env " << kv << '\n';
  }
}

inline void prelude(const std::vector<std::string>& args) {
  log_line("start", args);
  log_environment();
  for (const char* variable : {"QUORVANE_RASTIK_DAEMON_FDS", "QUORVANE_BENQUIL_DAEMON_FDS", "QUORVANE_WHISPER_DAEMON_FDS"}) {
    const char* fds = std::getenv(variable);
    if (!fds) continue;
    int r = -1, w = -1;
    const bool open = std::sscanf(fds, "%d,%d", &r, &w) == 2 && ::fcntl(r, F_GETFD) >= 0 && ::fcntl(w, F_GETFD) >= 0;
    log_line(std::string("daemon-fds ") + variable + "=" + fds, {open ? "open" : "closed"});
  }
  log_line("pid " + std::to_string(::getpid()), args);
  maybe_hang("start");
}

}  // namespace mordane
