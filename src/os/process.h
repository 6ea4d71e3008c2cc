// os/: the thin wrappers over the kernel that the other folders share.
// Looking at other processes without touching them: pidfds, an ended
// child's status observed but not reaped, and what /proc says of a pid.
// None of them throws; errno says why a call failed.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane {

// pidfd_open(2) of `pid`: a descriptor (always close-on-exec) that names
// that process and no later one with the same number, or -1.
int pidfd_open_of(pid_t pid);

// Whether the process of `pidfd` has ended, within `timeout_ms` (0: now):
// 1 ended, 0 still running, -1 an error. Works for any process.
int pidfd_ended(int pidfd, int timeout_ms);

// For a child of this process: 1 when it has ended, with its status in
// `status` as waitpid(2) gives it, 0 while it runs, -1 on an error. It
// observes (waitid(P_PIDFD, ..., WEXITED | WNOHANG | WNOWAIT)): the child is
// left for its parent's own wait.
int observe_child_exit(int pidfd, int& status);

// What /proc/<pid>/stat says: the parent and the state letter.
struct ProcStat {
  pid_t ppid = 0;
  char state = '?';
};

// The fields of a /proc/<pid>/stat line; nothing when it does not read.
// The command name in parentheses may hold anything, ')' included: the
// fields start after the last ')'. Pure.
std::optional<ProcStat> parse_proc_stat(std::string_view line);

// /proc/<pid>/stat read and parsed; nothing (errno set) when it cannot be.
std::optional<ProcStat> read_proc_stat(pid_t pid);

// The owner of /proc/<pid>, the process's user; nothing (errno set) when
// it cannot be told.
std::optional<uid_t> proc_owner(pid_t pid);

// Up to `limit` bytes of the file `path` (close-on-exec, EINTR and short
// reads handled); nothing (errno set) on an error.
std::optional<std::string> read_file_limited(const char* path, std::size_t limit);

// Up to `limit` bytes read from `fd` to its end (EINTR and short reads
// handled); nothing (errno set) on an error.
std::optional<std::string> read_limited(int fd, std::size_t limit);

}  // namespace quorvane
