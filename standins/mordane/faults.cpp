/*
 * Holds the plumbing for answering a subcommand: environment lookups, draining stdin, a JSON error
 * text, and replies bent by environment switches. A Faults object stores only a name prefix and
 * looks up each switch at the moment it is used. before_answer can delay or hang; answer then
 * writes the reply and hands back the exit status.
 */
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <thread>

#include "json/value.h"
#include "json/writer.h"
#include "subcommands.h"

namespace mordane {

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

std::string read_stdin() {
  std::string in;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(0, buf, sizeof buf);
    if (n > 0) {
      in.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    // A signal can interrupt read before any byte arrives, so that case is retried; end of input
    // or another error ends the loop with what was gathered.
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  return in;
}

std::string json_error(std::string_view message) {
  json::Value o = json::Value::object();
  o.set("error", message);
  return json::write(o);
}

Faults::Faults(std::string_view name) : prefix("MORDANE_STANDIN_" + std::string(name) + "_") {}

void Faults::before_answer() const {
  if (auto ms = env((prefix + "DELAY_MS").c_str())) {
    long n = std::strtol(ms->c_str(), nullptr, 10);
    if (n > 0) std::this_thread::sleep_for(std::chrono::milliseconds(n));
  }
  if (env((prefix + "HANG").c_str()).value_or("") == "1")
    for (;;) pause();
}

int Faults::answer(std::string_view reply, int normal_exit) const {
  // Canned output stands for the whole answer, a successful one unless an exit code is given.
  auto canned = env((prefix + "STDOUT").c_str());
  // Canned text goes out exactly as set, with no newline added.
  std::string out = canned ? *canned : std::string(reply) + "\n";
  if (canned) normal_exit = 0;
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  // This comes after stdout is flushed, so a failing run still delivers its reply, and the code
  // here overrides the 0 that canned output sets.
  if (auto code = env((prefix + "FAIL_EXIT").c_str())) {
    auto err = env((prefix + "FAIL_STDERR").c_str()).value_or("");
    std::fwrite(err.data(), 1, err.size(), stderr);
    return std::atoi(code->c_str());
  }
  return normal_exit;
}

}  // namespace mordane
