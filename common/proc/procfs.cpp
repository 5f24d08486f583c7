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

struct Stat {
  char state = 0;
  pid_t pgrp = 0;
  unsigned long long start = 0;
};

// Fields 3 (state), 5 (process group) and 22 (start time) of /proc/<pid>/stat.
std::optional<Stat> read_stat(const std::string& path) {
  char buf[1024];
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::size_t got = 0;
  while (got < sizeof buf - 1) {
    const ssize_t n = ::read(fd.get(), buf + got, sizeof buf - 1 - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  buf[got] = '\0';
  // The command name may hold blanks and parentheses: the fields start after the last ")".
  const char* close = std::strrchr(buf, ')');
  if (close == nullptr) return std::nullopt;
  Stat st;
  int pgrp = 0;
  // 17 fields lie between the group (5) and the start time (22).
  if (std::sscanf(close + 1, " %c %*d %d %*d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %*d %*d %llu", &st.state,
                  &pgrp, &st.start) != 3)
    return std::nullopt;
  st.pgrp = pgrp;
  return st;
}

bool ended(const Stat& st) { return st.state == 'Z' || st.state == 'X'; }

}  // namespace

std::optional<unsigned long long> start_time(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  auto st = read_stat(fmt::format("/proc/{}/stat", pid));
  if (!st || ended(*st)) return std::nullopt;
  return st->start;
}

std::vector<pid_t> live_group_members(pid_t pgid) {
  std::vector<pid_t> out;
  if (pgid <= 1) return out;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto st = read_stat(it->path().string() + "/stat");
    if (st && st->pgrp == pgid && !ended(*st)) out.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return out;
}

namespace {

// Asks the kernel's socket diagnostics about IPv4 TCP sockets: the sockets of `states` matching
// `id`, or (with `dump`) every socket of `states`. The socket to read the answer from; none when
// the kernel does not take the question.
std::optional<proc::Fd> ask_tcp_diag(std::uint32_t states, const inet_diag_sockid& id, bool dump) {
  proc::Fd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!fd) return std::nullopt;
  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
  } msg{};
  msg.nlh.nlmsg_len = sizeof msg;
  msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.nlh.nlmsg_flags = NLM_F_REQUEST | (dump ? NLM_F_DUMP : 0);
  msg.req.sdiag_family = AF_INET;
  msg.req.sdiag_protocol = IPPROTO_TCP;
  msg.req.idiag_states = states;
  msg.req.id = id;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd.get(), &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) != sizeof msg)
    return std::nullopt;
  return fd;
}

// The inodes of the sockets listening on 127.0.0.1:`port` over TCP that belong to this user, from
// the kernel's socket diagnostics: only listening sockets are asked for, so the cost does not grow
// with the connections the machine holds. None when the kernel does not answer (then the table is read).
std::optional<std::set<unsigned long long>> loopback_listeners_by_diag(std::uint16_t port) {
  auto asked = ask_tcp_diag(1u << 10, inet_diag_sockid{}, true);  // TCP_LISTEN
  if (!asked) return std::nullopt;
  const proc::Fd& fd = *asked;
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

// The inode of the socket whose local end is `local` and remote end `remote` (both IPv4), from the
// kernel's socket diagnostics: 0 when no process holds it any more (an orphan the kernel finishes
// on its own), none when there is no such socket or the kernel does not answer.
std::optional<unsigned long long> socket_inode_by_diag(const sockaddr_in& local, const sockaddr_in& remote, bool& answered) {
  answered = false;
  inet_diag_sockid id{};
  id.idiag_sport = local.sin_port;
  id.idiag_dport = remote.sin_port;
  id.idiag_src[0] = local.sin_addr.s_addr;
  id.idiag_dst[0] = remote.sin_addr.s_addr;
  id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  auto asked = ask_tcp_diag(~0u, id, false);
  if (!asked) return std::nullopt;
  const proc::Fd& fd = *asked;
  alignas(nlmsghdr) char buf[8192];
  ssize_t n;
  do {
    n = ::recv(fd.get(), buf, sizeof buf, 0);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return std::nullopt;
  auto left = static_cast<unsigned int>(n);
  for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
    if (h->nlmsg_type == NLMSG_ERROR) {
      // ENOENT: the kernel looked and there is no such socket.
      const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
      answered = h->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr)) && e->error == -ENOENT;
      return std::nullopt;
    }
    if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
    answered = true;
    return static_cast<const inet_diag_msg*>(NLMSG_DATA(h))->idiag_inode;
  }
  return std::nullopt;
}

// The same from the kernel's table, where the kernel's diagnostics do not answer.
std::optional<unsigned long long> socket_inode_by_table(const sockaddr_in& local, const sockaddr_in& remote) {
  auto endpoint = [](const sockaddr_in& a) {
    // The table writes the address as the number in memory order, the port in host order.
    return fmt::format("{:08X}:{:04X}", a.sin_addr.s_addr, ntohs(a.sin_port));
  };
  const std::string loc_want = endpoint(local), rem_want = endpoint(remote);
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  std::getline(tcp, line);  // the header
  while (std::getline(tcp, line)) {
    std::istringstream in(line);
    std::string sl, loc, rem, st, queues, timer, retr, uid, timeout;
    unsigned long long inode = 0;
    if (!(in >> sl >> loc >> rem >> st >> queues >> timer >> retr >> uid >> timeout >> inode)) continue;
    if (loc == loc_want && rem == rem_want) return inode;
  }
  return std::nullopt;
}

}  // namespace

std::optional<bool> loopback_peer_held(int fd) {
  sockaddr_in ours{}, peer{};
  socklen_t len = sizeof ours;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ours), &len) != 0 || len != sizeof ours || ours.sin_family != AF_INET)
    return std::nullopt;
  len = sizeof peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 || len != sizeof peer || peer.sin_family != AF_INET)
    return std::nullopt;
  if (peer.sin_addr.s_addr != htonl(INADDR_LOOPBACK)) return std::nullopt;
  // The peer's socket has our ends the other way round.
  bool answered = false;
  auto inode = socket_inode_by_diag(peer, ours, answered);
  if (!inode && !answered) inode = socket_inode_by_table(peer, ours);
  if (!inode) return false;  // gone altogether
  return *inode != 0;
}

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
