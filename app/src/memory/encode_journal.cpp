/*
 * Notes page paths before they are written, so that pages an encoding never commits can be put
 * back or removed. Each noted path is kept in memory, which serves a rollback in the same process,
 * and, when the journal file could be opened, as a line there, which serves a later recovery once
 * the writer has died. Both routes end in the same discard step and need GIT_MUTEX held: the
 * destructor takes it, roll_back and recover_stopped_encodes expect it from the caller.
 */
#include "memory/encode_journal.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "fs/fs.h"
#include "log/log.h"
#include "memory/git.h"

namespace memory::hippocampus {

namespace {

constexpr std::string_view kJournalTarget = "quorvane::memory::hippocampus";
constexpr std::string_view kPrefix = "quorvane-encode-";
constexpr std::string_view kSuffix = ".journal";

// Only ESRCH proves the process is gone; EPERM means it runs under another user. Zero and negative
// ids would make kill address process groups, so they are never probed.
bool writer_gone(pid_t pid) { return pid <= 0 || (::kill(pid, 0) != 0 && errno == ESRCH); }

// Only page paths the encoder writes are acted on, whatever the journal holds.
std::vector<std::string> pages_of(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    // A last line without a newline still counts: in "person/a.md\ntopic/b.md" the second search
    // finds nothing, end becomes 22 and start 23, which ends the loop.
    const std::size_t end = std::min(text.find('\n', start), text.size());
    std::string line(text.substr(start, end - start));
    start = end + 1;
    if (line.empty()) continue;
    if (!fs::check_relative_path(line) || line.starts_with(".git")) continue;
    out.push_back(std::move(line));
  }
  return out;
}

void discard(const std::filesystem::path& root, const std::vector<std::string>& pages) {
  if (pages.empty()) return;
  // A write cut short leaves its temporary file beside the page; its writer is gone.
  for (const auto& p : pages) fs::remove_stale_temp_files_of(root / p, std::chrono::seconds(0));
  auto repo = git::init_if_absent(root);
  if (!repo) {
    for (const auto& p : pages) {
      std::error_code ec;
      std::filesystem::remove(root / p, ec);
    }
    return;
  }
  git::discard_uncommitted(*repo, root, pages);
}

}  // namespace

EncodeJournal::EncodeJournal(std::filesystem::path root) : root_(std::move(root)) {
  std::error_code ec;
  // The path stays empty and fd_ stays -1, yet note() still fills the list in memory.
  if (!std::filesystem::is_directory(root_ / ".git", ec)) return;  // no history yet: nothing to protect
  path_ = root_ / ".git" / fmt::format("{}{}{}", kPrefix, ::getpid(), kSuffix);
  fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC | O_NOFOLLOW, fs::kPrivateFileMode);
  if (fd_ < 0)
    logging::warn(kJournalTarget, "encode journal could not be opened", {{"path", path_.string()}, {"error", std::strerror(errno)}});
}

EncodeJournal::~EncodeJournal() {
  // The lock is not recursive, so a thread holding GIT_MUTEX must not destroy a journal that still
  // has noted pages.
  if (!noted_.empty()) {
    std::lock_guard lock(git::GIT_MUTEX);
    roll_back();
  }
  if (fd_ >= 0) ::close(fd_);
  if (!path_.empty()) {
    std::error_code ec;
    std::filesystem::remove(path_, ec);
  }
}

void EncodeJournal::note(std::string_view rel) {
  noted_.emplace_back(rel);
  if (fd_ < 0) return;
  // The page cache keeps it whatever becomes of this process; a power cut is not what this is for.
  const std::string line = std::string(rel) + "\n";
  (void)!::write(fd_, line.data(), line.size());
}

void EncodeJournal::committed() {
  noted_.clear();
  // O_APPEND makes the next note start at offset 0 again after this cut.
  if (fd_ >= 0) (void)!::ftruncate(fd_, 0);
}

void EncodeJournal::roll_back() {
  if (noted_.empty()) return;
  logging::warn(kJournalTarget, "encode: pages of an encoding that did not finish taken back", {{"pages", noted_.size()}});
  discard(root_, noted_);
  // Emptying the list keeps the destructor from discarding the same pages again.
  committed();
}

std::size_t recover_stopped_encodes(const std::filesystem::path& root) {
  std::size_t taken = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(root / ".git", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix)) continue;
    // "quorvane-encode-4711.journal" has 28 characters; less 16 and 8, the four of "4711" remain.
    const std::string digits = name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
    char* stop = nullptr;
    const long pid = std::strtol(digits.c_str(), &stop, 10);
    if (digits.empty() || *stop != '\0') continue;
    // This process's own journal is skipped here too, since its writer is running.
    if (!writer_gone(static_cast<pid_t>(pid))) continue;
    auto text = fs::read_file_bounded(it->path(), std::size_t{64} << 20);
    const auto pages = text ? pages_of(*text) : std::vector<std::string>{};
    // Pages go before their journal, so a crash between the two leaves the journal for another
    // try.
    discard(root, pages);
    taken += pages.size();
    std::error_code rm;
    std::filesystem::remove(it->path(), rm);
    logging::warn(kJournalTarget, "encode: pages of an encoding stopped part-way taken back",
                  {{"pid", static_cast<std::int64_t>(pid)}, {"pages", pages.size()}});
  }
  return taken;
}

}  // namespace memory::hippocampus
