#include "launcher/process_setup.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "os/io.h"

namespace quorvane {

namespace {

constexpr int kStdFds = 3;

// One zero-timeout poll asking for no events reports every closed
// descriptor as POLLNVAL. Returns false when poll is unusable here.
bool probe_with_poll(bool closed[kStdFds]) {
  pollfd fds[kStdFds] = {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}};
  int r;
  do {
    r = ::poll(fds, kStdFds, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return false;
  for (int i = 0; i < kStdFds; ++i) closed[i] = (fds[i].revents & POLLNVAL) != 0;
  return true;
}

void probe_with_fcntl(bool closed[kStdFds]) {
  for (int i = 0; i < kStdFds; ++i)
    closed[i] = ::fcntl(i, F_GETFD) == -1 && errno == EBADF;
}

}  // namespace

bool repair_std_fds() {
  bool closed[kStdFds];
  if (!probe_with_poll(closed)) {
    if (errno != EINVAL && errno != EAGAIN && errno != ENOMEM) return false;
    probe_with_fcntl(closed);
  }
  int null_fd = -1;
  for (int i = 0; i < kStdFds; ++i) {
    if (!closed[i]) continue;
    // Every lower number is open by now, so the lowest free descriptor is
    // exactly i. Deliberately not close-on-exec: the backend needs valid
    // standard descriptors too.
    int fd = null_fd < 0 ? open_retry("/dev/null", O_RDWR) : ::dup(null_fd);
    if (fd != i) return false;
    if (null_fd < 0) null_fd = fd;
  }
  return true;
}

void set_signal_state() {
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGCHLD, SIG_DFL);
}

}  // namespace quorvane
