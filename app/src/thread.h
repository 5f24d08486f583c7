// Fire-and-forget work on an operating-system thread of its own.
#pragma once

#include <functional>
#include <thread>
#include <utility>

namespace thread {

// Starts a thread with the default settings, runs `work` on it and lets it go. A refused thread
// ends the process (std::system_error), as nothing could report it.
inline void spawn_detached(std::function<void()> work) { std::thread(std::move(work)).detach(); }

}  // namespace thread
