// What the two capture paths share inside the engine: the ready report, the open handshake that
// tells a thread whether its opener took it, and the end of a thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>

#include "livenote/capture.h"
#include "runtime/mpsc.h"

namespace livenote::capture::detail {

struct ReadyOk {
  std::string device_name;
  bool is_tovrin = false;
};
using Ready = std::variant<ReadyOk, std::string>;
using ReadyReceiver = runtime::mpsc::Receiver<Ready>;

// Pending until the opener took the capture (accepted) or gave up on it (abandoned).
struct Handshake {
  enum class State { pending, accepted, abandoned };
  void resolve(State s);
  State wait_resolved();

 private:
  std::mutex mu;
  std::condition_variable cv;
  State state = State::pending;
};

struct ThreadShared {
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<std::optional<std::string>> result;
  std::shared_ptr<ThreadEnd> end;
  std::shared_ptr<Handshake> handshake;
};
ThreadShared make_shared_state();

// "create segment dir {}: {}".
std::expected<void, std::string> create_segment_dir(const std::filesystem::path& segment);
// The thread's last act: a file its opener never took is deleted, the result stored, the end told.
void finish_thread(const ThreadShared& s, const std::filesystem::path& segment, bool created_file,
                   std::optional<std::string> result);
// The opener's 5-second wait for the ready report.
std::expected<CaptureHandle, std::string> await_ready(ThreadShared s, ReadyReceiver& ready, std::thread thread,
                                                      std::string_view timeout_text);

}  // namespace livenote::capture::detail
