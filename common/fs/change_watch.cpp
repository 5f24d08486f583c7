#include "fs/change_watch.h"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

namespace fs {

namespace {

// File systems whose files may change on another machine, or in a process that reports nothing.
bool changes_go_unreported(unsigned long type) {
  switch (type) {
    case 0x6969:      // NFS
    case 0x517B:      // SMB
    case 0xFF534D42:  // CIFS
    case 0xFE534D42:  // SMB2
    case 0x65735546:  // FUSE
    case 0x01021997:  // 9P
    case 0x73757245:  // Coda
    case 0x5346414F:  // OpenAFS
    case 0x6B414653:  // AFS
    case 0x47504653:  // GPFS
    case 0x00C36400:  // Ceph
      return true;
    default:
      return false;
  }
}

// A folder on the way: the name under it that leads on being made, removed, renamed or changed,
// or the folder itself going.
constexpr std::uint32_t kFolderOnTheWay =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;
// The file's own folder: also the file's bytes.
constexpr std::uint32_t kFileFolder = kFolderOnTheWay | IN_MODIFY | IN_CLOSE_WRITE;
// Reports after which the watches no longer cover the path.
constexpr std::uint32_t kWatchGone = IN_IGNORED | IN_UNMOUNT | IN_Q_OVERFLOW | IN_DELETE_SELF | IN_MOVE_SELF;

// A path that fails to arm is tried again after this long, not at every question.
constexpr auto kRetry = std::chrono::seconds(1);

}  // namespace

ChangeWatch::~ChangeWatch() {
  if (fd_ >= 0) ::close(fd_);
}

void ChangeWatch::close_all() {
  for (const Watched& w : watched_) ::inotify_rm_watch(fd_, w.wd);
  watched_.clear();
  path_.clear();
  confirmed_ = false;
}

bool ChangeWatch::unchanged(const std::filesystem::path& path) {
  if (!confirmed_ || path_.empty() || path.native() != path_) return false;
  drain();
  return confirmed_;
}

void ChangeWatch::confirm() {
  if (!path_.empty()) confirmed_ = true;
}

void ChangeWatch::drain() {
  alignas(inotify_event) char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) {  // cannot tell any more
      confirmed_ = false;
      stale_ = true;
    }
    if (n <= 0) return;
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      if (e->wd < 0 || (e->mask & kWatchGone) != 0) {
        confirmed_ = false;
        stale_ = true;
        continue;
      }
      if (e->len == 0) {  // a folder's own attributes: its permissions may now hide the file
        confirmed_ = false;
        continue;
      }
      const std::string_view name(e->name);
      for (const Watched& w : watched_)
        if (w.wd == e->wd && w.child == name) confirmed_ = false;
    }
  }
}

bool ChangeWatch::arm(const std::filesystem::path& path) {
  confirmed_ = false;
  if (!stale_ && !path_.empty() && path.native() == path_) {
    drain();  // what was reported so far is already looked at by the caller's check
    confirmed_ = false;
    if (!stale_) return true;
  }
  if (path.native() == failed_ && std::chrono::steady_clock::now() < retry_at_) return false;
  auto fail = [&] {
    close_all();
    failed_ = path.native();
    retry_at_ = std::chrono::steady_clock::now() + kRetry;
    return false;
  };
  if (fd_ >= 0) close_all();
  stale_ = false;
  if (!path.is_absolute() || !path.has_filename()) return fail();
  std::vector<std::string> parts;
  for (const auto& part : path.relative_path()) {
    const std::string& s = part.native();
    if (s.empty() || s == "." || s == "..") return fail();
    parts.push_back(s);
  }
  const std::filesystem::path dir = path.parent_path();
  struct statfs where {};
  if (::statfs(dir.c_str(), &where) != 0 || changes_go_unreported(static_cast<unsigned long>(where.f_type))) return fail();
  if (fd_ < 0) fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd_ < 0) return fail();
  drain();  // reports of watches dropped before
  // From the root down, each folder with the name under it that leads on; a folder that is a link
  // (the watch refuses it) leaves the watch off, as the file being one does.
  std::filesystem::path folder = path.root_path();
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const bool last = i + 1 == parts.size();
    const int wd = ::inotify_add_watch(fd_, folder.c_str(), (last ? kFileFolder : kFolderOnTheWay) | IN_ONLYDIR | IN_DONT_FOLLOW);
    if (wd < 0) return fail();
    watched_.push_back(Watched{wd, parts[i]});
    folder /= parts[i];
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return fail();
  path_ = path.native();
  failed_.clear();
  return true;
}

}  // namespace fs

namespace fs {

namespace {
constexpr std::uint32_t kFolderEntryChanges = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY | IN_CLOSE_WRITE |
                                        IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;
constexpr std::uint32_t kFolderRootChanges = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;
}  // namespace

FolderWatch::~FolderWatch() {
  if (fd_ >= 0) ::close(fd_);
}

void FolderWatch::close_all() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = root_wd_ = -1;
  wds_.clear();
  on_ = false;
}

bool FolderWatch::add_folder_watches() {
  wds_.assign(folders_.size(), -1);
  for (std::size_t i = 0; i < folders_.size(); ++i) {
    const std::filesystem::path dir = root_ / folders_[i];
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;  // watched through the root until it appears
      return false;
    }
    if (!S_ISDIR(st.st_mode)) continue;  // a file or a link there: no page folder (yet)
    wds_[i] = ::inotify_add_watch(fd_, dir.c_str(), kFolderEntryChanges | IN_ONLYDIR | IN_DONT_FOLLOW);
    if (wds_[i] < 0) return false;
  }
  return true;
}

bool FolderWatch::arm(const std::filesystem::path& root, const std::vector<std::string>& folders) {
  close_all();
  root_ = root;
  folders_ = folders;
  struct statfs where {};
  if (!root.is_absolute() || ::statfs(root.c_str(), &where) != 0 ||
      changes_go_unreported(static_cast<unsigned long>(where.f_type)))
    return false;
  fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd_ < 0) return false;
  root_wd_ = ::inotify_add_watch(fd_, root.c_str(), kFolderRootChanges | IN_ONLYDIR | IN_DONT_FOLLOW);
  if (root_wd_ < 0 || !add_folder_watches()) {
    close_all();
    return false;
  }
  on_ = true;
  return true;
}

FolderWatch::Changes FolderWatch::take() {
  Changes out;
  if (!on_) {
    out.everything = true;
    return out;
  }
  alignas(inotify_event) char buf[8192];
  bool refolder = false;
  for (;;) {
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) {  // cannot tell any more
      close_all();
      out.everything = true;
      return out;
    }
    if (n <= 0) break;
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      if (e->wd < 0 || (e->mask & (IN_Q_OVERFLOW | IN_UNMOUNT)) != 0) {
        out.everything = true;
        continue;
      }
      if (e->wd == root_wd_) {
        if (e->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) {
          out.everything = true;
          refolder = true;  // the root itself: armed afresh below
          root_wd_ = -2;
          continue;
        }
        const std::string_view name = e->len ? std::string_view(e->name) : std::string_view();
        if (name.empty() || std::find(folders_.begin(), folders_.end(), name) != folders_.end()) {
          out.everything = true;  // a folder made, replaced or gone, or the root's own permissions
          refolder = true;
        }
        continue;
      }
      const auto it = std::find(wds_.begin(), wds_.end(), e->wd);
      if (it == wds_.end()) continue;  // a watch dropped before
      if (e->len == 0 || (e->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED))) {
        out.everything = true;  // the folder's own permissions, or the folder went
        refolder = true;
        continue;
      }
      out.entries.emplace_back(static_cast<std::size_t>(it - wds_.begin()), std::string(e->name));
    }
  }
  if (refolder) {
    // Folder watches renewed (the caller looks at everything anyway); the root renewed too when it went.
    const std::filesystem::path root = root_;
    const std::vector<std::string> folders = folders_;
    if (!arm(root, folders)) close_all();
  }
  if (out.everything) out.entries.clear();
  return out;
}

}  // namespace fs
