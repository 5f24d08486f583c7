// What the kernel says about other processes of this machine, read from /proc: who holds a file
// lock, which program a process runs, who listens on a loopback port. A process's own word (a
// pid written into a file) can be stale or forged; these cannot.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace proc {

// The process that holds a flock (exclusive or shared) on the file open at `fd`, from
// /proc/locks; none when nobody does (or /proc cannot be read). The holder may be this process.
std::optional<pid_t> flock_holder(int fd);
// The same for the file at `path` (opened read-only, without following a last link).
std::optional<pid_t> flock_holder(const std::filesystem::path& path);

// The program `pid` runs (/proc/<pid>/exe, without the " (deleted)" of a replaced file); empty
// when the process is gone or not ours to look at.
std::filesystem::path exe_of(pid_t pid);

// The kernel's start time of `pid` (clock ticks since boot, /proc/<pid>/stat): with the pid it
// names one process for good, as a pid alone does not once it is reused. None when the process
// is gone or has ended (a zombie).
std::optional<unsigned long long> start_time(pid_t pid);
// The processes of process group `pgid` that have not ended (zombies left out).
std::vector<pid_t> live_group_members(pid_t pgid);

// Whether the other end of the loopback TCP connection on `fd` is still held by a process: true
// while some program has it open (it may have shut only its sending side, a half-close), false
// once none does (its program closed it or ended). None when the kernel does not say (not a TCP
// socket on 127.0.0.1).
std::optional<bool> loopback_peer_held(int fd);

// Whether `pid` holds the socket that listens on 127.0.0.1:`port` over TCP, and that socket
// belongs to this user.
bool listens_on_loopback(pid_t pid, std::uint16_t port);

}  // namespace proc
