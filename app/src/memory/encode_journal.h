// The pages an encoding writes, noted before each write in a journal among the repository's own
// files (<memory root>/.git/quorvane-encode-<pid>.journal), so that what an encoding stopped
// part-way left (the app killed or crashed mid-write) is taken back before any later commit of
// the store can stage it: at the next start, and before the next encoding commits.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace memory::hippocampus {

class EncodeJournal {
 public:
  explicit EncodeJournal(std::filesystem::path root);
  // An encoding that ends without committed() for what it noted takes those pages back.
  ~EncodeJournal();
  EncodeJournal(const EncodeJournal&) = delete;
  EncodeJournal& operator=(const EncodeJournal&) = delete;

  // Before `rel` (relative to the memory root) is written.
  void note(std::string_view rel);
  // What was noted is committed, or was left as it was: nothing to take back.
  void committed();
  // Puts back (or removes) what was noted since the last commit. The caller holds GIT_MUTEX.
  void roll_back();

 private:
  std::filesystem::path root_;
  std::filesystem::path path_;
  int fd_ = -1;
  std::vector<std::string> noted_;
};

// Takes back the pages of every journal whose writer is no longer running. The caller holds
// GIT_MUTEX. Returns how many pages were put back or removed.
std::size_t recover_stopped_encodes(const std::filesystem::path& root);

}  // namespace memory::hippocampus
