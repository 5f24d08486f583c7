// Background threads the process waits for before it exits. A one-shot process (a single command
// run from the command line) ends as soon as its reply is printed; work it started on a detached
// thread would be cut off mid-write, or run on into the exit while the statics it uses are
// destroyed. Such work goes on an owned thread instead, and the exit path joins them.
#pragma once

#include <cstddef>
#include <functional>
#include <stop_token>
#include <string>

namespace runtime {

// Starts `work` on a thread of its own. The token is set when the owner asks the threads to stop
// (long transfers cancel on it; short work may ignore it). Finished threads are joined as new ones
// start, so the list stays short.
void spawn_owned(std::string name, std::function<void(std::stop_token)> work);

// Waits for every owned thread, those started meanwhile included; with `request_stop`, each is
// asked to stop first.
void join_owned(bool request_stop);

// Owned threads not yet joined (finished ones included until the next start or join).
std::size_t owned_thread_count();

}  // namespace runtime
