#include "proc/procfs.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string_view>

#include <fmt/format.h>

#include "proc/proc.h"

namespace proc {

namespace {

// /proc/locks lines: "1: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF"; a blocked waiter's line
// carries "->" after its number and holds nothing.
std::optional<pid_t> holder_of(dev_t dev, ino_t ino) {
  std::ifstream locks("/proc/locks");
  std::string line;
  while (std::getline(locks, line)) {
    std::istringstream in(line);
    std::string num, type, mode, access, pid_text, where;
    if (!(in >> num >> type)) continue;
    if (type == "->") continue;
    if (!(in >> mode >> access >> pid_text >> where)) continue;
    if (type != "FLOCK") continue;
    unsigned maj = 0, min = 0;
    unsigned long long inode = 0;
    if (std::sscanf(where.c_str(), "%x:%x:%llu", &maj, &min, &inode) != 3) continue;
    if (makedev(maj, min) != dev || inode != static_cast<unsigned long long>(ino)) continue;
    char* end = nullptr;
    const long pid = std::strtol(pid_text.c_str(), &end, 10);
    if (end == pid_text.c_str() || *end != '\0' || pid <= 0) continue;
    return static_cast<pid_t>(pid);
  }
  return std::nullopt;
}

}  // namespace

std::optional<pid_t> flock_holder(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return holder_of(st.st_dev, st.st_ino);
}

std::optional<pid_t> flock_holder(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) return std::nullopt;
  return flock_holder(fd.get());
}

std::filesystem::path exe_of(pid_t pid) {
  if (pid <= 0) return {};
  std::error_code ec;
  auto p = std::filesystem::read_symlink(fmt::format("/proc/{}/exe", pid), ec);
  if (ec) return {};
  std::string s = p.string();
  constexpr std::string_view deleted = " (deleted)";
  if (s.ends_with(deleted)) s.resize(s.size() - deleted.size());
  return s;
}

namespace {

// The inodes of the sockets listening on 127.0.0.1:`port` over TCP that belong to this user, from
// the kernel's socket diagnostics: only listening sockets are asked for, so the cost does not grow
// with the connections the machine holds. None when the kernel does not answer (then the table is read).
std::optional<std::set<unsigned long long>> loopback_listeners_by_diag(std::uint16_t port) {
  proc::Fd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!fd) return std::nullopt;
  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
  } msg{};
  msg.nlh.nlmsg_len = sizeof msg;
  msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.nlh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  msg.req.sdiag_family = AF_INET;
  msg.req.sdiag_protocol = IPPROTO_TCP;
  msg.req.idiag_states = 1u << 10;  // TCP_LISTEN
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd.get(), &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) != sizeof msg)
    return std::nullopt;
  std::set<unsigned long long> out;
  alignas(nlmsghdr) char buf[32768];
  for (;;) {
    const ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    auto left = static_cast<unsigned int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_type == NLMSG_DONE) return out;
      if (h->nlmsg_type == NLMSG_ERROR) return std::nullopt;
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
      const auto* d = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      if (ntohs(d->id.idiag_sport) != port || d->id.idiag_src[0] != htonl(INADDR_LOOPBACK)) continue;
      if (d->idiag_uid != ::getuid() || d->idiag_inode == 0) continue;
      out.insert(d->idiag_inode);
    }
  }
}

std::set<unsigned long long> loopback_listeners_by_table(std::uint16_t port) {
  // The listening socket's inode, from the kernel's table: local 0100007F:<port>, state 0A.
  const std::string local = fmt::format("0100007F:{:04X}", port);
  std::set<unsigned long long> inodes;
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  std::getline(tcp, line);  // the header
  while (std::getline(tcp, line)) {
    std::istringstream in(line);
    std::string sl, loc, rem, st, queues, timer, retr;
    unsigned long uid = 0;
    std::string timeout;
    unsigned long long inode = 0;
    if (!(in >> sl >> loc >> rem >> st >> queues >> timer >> retr >> uid >> timeout >> inode)) continue;
    if (loc != local || st != "0A" || uid != ::getuid() || inode == 0) continue;
    inodes.insert(inode);
  }
  return inodes;
}

}  // namespace

bool listens_on_loopback(pid_t pid, std::uint16_t port) {
  if (pid <= 0) return false;
  auto diag = loopback_listeners_by_diag(port);
  const std::set<unsigned long long> inodes = diag ? std::move(*diag) : loopback_listeners_by_table(port);
  if (inodes.empty()) return false;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(fmt::format("/proc/{}/fd", pid), ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code lec;
    const std::string target = std::filesystem::read_symlink(it->path(), lec).string();
    unsigned long long inode = 0;
    if (!lec && std::sscanf(target.c_str(), "socket:[%llu]", &inode) == 1 && inodes.contains(inode)) return true;
  }
  return false;
}

}  // namespace proc
