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

bool fd_is_closed(int fd) { return ::fcntl(fd, F_GETFD) == -1 && errno == EBADF; }

// One zero-timeout poll asking for no events reports every closed
// descriptor as POLLNVAL. It reports an open descriptor that cannot be
// polled (one opened with O_PATH) the same way, so a POLLNVAL counts only
// when F_GETFD confirms the descriptor closed. Returns false when poll is
// unusable here.
bool probe_with_poll(bool closed[kStdFds]) {
  pollfd fds[kStdFds] = {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}};
  int r;
  do {
    r = ::poll(fds, kStdFds, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return false;
  for (int i = 0; i < kStdFds; ++i)
    closed[i] = (fds[i].revents & POLLNVAL) != 0 && fd_is_closed(i);
  return true;
}

void probe_with_fcntl(bool closed[kStdFds]) {
  for (int i = 0; i < kStdFds; ++i) closed[i] = fd_is_closed(i);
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

SignalChanges set_signal_state() {
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGCHLD, SIG_DFL);
  // Across exec a disposition is either default or ignored; ignoring an
  // ignored signal changes nothing, so one call both sets it and tells
  // whether the default, the one that kills us, was there before.
  SignalChanges changes;
  changes.sigxfsz_ignored = ::signal(SIGXFSZ, SIG_IGN) == SIG_DFL;
  return changes;
}

sigset_t child_default_signals(SignalChanges changes) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  if (changes.sigxfsz_ignored) sigaddset(&set, SIGXFSZ);
  return set;
}

}  // namespace quorvane
