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

namespace fs {

// Tells which entries of a few folders under one root changed since the last look: an inotify
// watch on the root (the folders themselves made, removed, renamed; the root going) and on each
// folder (an entry made, removed, renamed, written or its attributes changed). The kernel queues
// each report before the change's own call returns, so a change made by any process before take()
// is in its answer. Where that cannot be promised (a network or user-space file system, a folder
// that is a link, inotify's limits, a queue that overflowed, a watched folder that went) the
// answer is "everything": the caller looks at every entry again. Changes above the root (a parent
// renamed) are not reported. Not thread-safe: the caller's lock guards it.
class FolderWatch {
 public:
  FolderWatch() = default;
  ~FolderWatch();
  FolderWatch(const FolderWatch&) = delete;
  FolderWatch& operator=(const FolderWatch&) = delete;

  struct Changes {
    bool everything = false;
    // (index into the folders armed for, entry name); in report order, names may repeat.
    std::vector<std::pair<std::size_t, std::string>> entries;
  };
  // Watches `folders` (names of folders directly under `root`) from now on; a folder that does not
  // exist yet is watched once it appears (its appearance answers "everything"). Drops any earlier
  // watch. False when the watch stays off.
  bool arm(const std::filesystem::path& root, const std::vector<std::string>& folders);
  // What changed since arm() or the last take(); "everything" while the watch is off.
  Changes take();

 private:
  void close_all();
  bool add_folder_watches();
  int fd_ = -1;
  int root_wd_ = -1;
  std::filesystem::path root_;
  std::vector<std::string> folders_;
  std::vector<int> wds_;  // one per folder; -1 while it does not exist
  bool on_ = false;
};

}  // namespace fs
