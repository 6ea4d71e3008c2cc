/*
 * Answers questions about other processes by two routes: a pidfd given to poll or waitid, and the
 * text under /proc. For the latter, read_file_limited opens the file, read_limited collects the
 * bytes and parse_proc_stat picks out two fields. The functions share no state, and the waits and
 * reads repeat on EINTR.
 */
#include "os/process.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "os/io.h"
#include "os/unique_fd.h"

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

namespace quorvane {

int pidfd_open_of(pid_t pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

int pidfd_ended(int pidfd, int timeout_ms) {
  for (;;) {
    pollfd p{pidfd, POLLIN, 0};
    const int n = ::poll(&p, 1, timeout_ms);
    if (n >= 0) return n > 0 ? 1 : 0;
    if (errno != EINTR) return -1;
  }
}

int observe_child_exit(int pidfd, int& status) {
  // Zeroed because waitid with WNOHANG also returns 0 while the child runs; an si_pid still 0
  // afterwards tells that case apart.
  siginfo_t info{};
  for (;;) {
    if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info,
                 WEXITED | WNOHANG | WNOWAIT) == 0) {
      break;
    }
    if (errno != EINTR) return -1;
  }
  if (info.si_pid == 0) return 0;
  // The status as waitpid would give it, so that the W* macros apply.
  if (info.si_code == CLD_EXITED) {
    // Exit code 3 becomes 0x300, from which WEXITSTATUS reads 3.
    status = (info.si_status & 0xFF) << 8;
  } else {
    // Signal 11 with a core dump becomes 0x8B.
    status = (info.si_status & 0x7F) | (info.si_code == CLD_DUMPED ? 0x80 : 0);
  }
  return 1;
}

std::optional<ProcStat> parse_proc_stat(std::string_view line) {
  const auto close = line.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(close + 1);
  // " S 1234 ...": the state, then the parent.
  if (rest.size() < 4 || rest[0] != ' ' || rest[2] != ' ') return std::nullopt;
  ProcStat st;
  st.state = rest[1];
  rest.remove_prefix(3);
  long ppid = 0;
  const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), ppid);
  // from_chars stops at the first non-digit, so what follows must be a space, a newline or the
  // end: "12x" is refused, as is a number too big for long.
  if (ec != std::errc() || end == rest.data() || ppid < 0 ||
      (end != rest.data() + rest.size() && *end != ' ' && *end != '\n')) {
    return std::nullopt;
  }
  st.ppid = static_cast<pid_t>(ppid);
  return st;
}

std::optional<ProcStat> read_proc_stat(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  const auto text = read_file_limited(path.c_str(), 4096);
  if (!text) return std::nullopt;
  auto st = parse_proc_stat(*text);
  // The parser sets no errno, so a line that does not read gets one here.
  if (!st) errno = EINVAL;
  return st;
}

std::optional<uid_t> proc_owner(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return st.st_uid;
}

std::optional<std::string> read_file_limited(const char* path, std::size_t limit) {
  UniqueFd fd(open_retry(path, O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  return read_limited(fd.get(), limit);
}

std::optional<std::string> read_limited(int fd, std::size_t limit) {
  std::string out;
  char buf[8192];
  while (out.size() < limit) {
    // The min keeps the result within the limit: at 10000, a full read of 8192 leaves 1808. A
    // longer file is cut without an error.
    const ssize_t n = ::read(fd, buf, std::min(sizeof buf, limit - out.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace quorvane
