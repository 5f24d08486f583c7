// Tells, without looking at the file, whether a path may still name the file it named when it was
// last checked: an inotify watch on the file's folder and on every folder above it reports each
// change that could put another file or other bytes there (the file written, replaced, renamed,
// removed or its attributes changed; a folder on the way renamed, removed or replaced). The
// kernel queues those reports before the change's own call returns, so a change made by another
// process before this one asks is always seen.
//
// Where that cannot be promised the watch stays off and every question is answered "changed": a
// folder or the file is a symbolic link (the link's target is not watched), the folder is on a
// network or user-space file system (changes made on another machine are never reported), or
// inotify refuses (its limits).
//
//   if (!watch.unchanged(path)) {          // every time a kept copy would be served
//     watch.arm(path);                     // watches in place before the file is looked at
//     if (<the file is the one the copy came from>) watch.confirm();
//   }
//
// Not thread-safe: the caller's lock guards it.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace fs {

class ChangeWatch {
 public:
  ChangeWatch() = default;
  ~ChangeWatch();
  ChangeWatch(const ChangeWatch&) = delete;
  ChangeWatch& operator=(const ChangeWatch&) = delete;

  // True when `path` is the path armed for, confirmed since, and nothing reported a change since.
  bool unchanged(const std::filesystem::path& path);
  // Watches `path` (dropping any other watch) and forgets any confirmation: changes from now on
  // are reported. False when the watch stays off.
  bool arm(const std::filesystem::path& path);
  // The caller has checked the file after arm(): until a change is reported it stays as checked.
  void confirm();
  // Forgets any confirmation (the caller's copy was replaced).
  void forget() { confirmed_ = false; }

 private:
  // Reads every report queued; false once one of them concerns the watched path.
  void drain();
  void close_all();

  struct Watched {
    int wd = -1;
    std::string child;  // the name under this folder that leads to the file
  };
  int fd_ = -1;
  std::string path_;  // armed for; empty when off
  std::vector<Watched> watched_;
  bool confirmed_ = false;
  bool stale_ = false;  // a watch went (its folder removed, the queue overflowed): arm afresh
  // The path that last failed to arm, and when to try it again.
  std::string failed_;
  std::chrono::steady_clock::time_point retry_at_;
};

}  // namespace fs
