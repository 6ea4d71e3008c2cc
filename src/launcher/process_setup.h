// launcher/: the program itself, from main to the backend's exit code.
// Putting the launcher process into a known state before it opens anything.
#pragma once

#include <csignal>

namespace quorvane {

// Reopens each of descriptors 0, 1 and 2 that is closed on /dev/null (not
// close-on-exec, so the backend inherits them too). False when the probe or
// the reopening fails and the process cannot go on safely.
bool repair_std_fds();

// What set_signal_state changed that the backend must not inherit.
struct SignalChanges {
  // SIGXFSZ was at its default and is now ignored.
  bool sigxfsz_ignored = false;
};

// SIGPIPE ignored, so that a vanished reader of standard error shows up as
// EPIPE instead of killing the launcher; SIGXFSZ ignored when it came at
// its default, so that a sidecar log past the file-size limit makes a log
// write fail with EFBIG (and be dropped) instead of killing the launcher
// and losing the backend's exit code; SIGCHLD back at its default, so that
// the backend's exit status can be collected even when our parent started
// us with SIGCHLD ignored. The signal mask is left alone. Returns what it
// changed, so that the backend can get it back.
SignalChanges set_signal_state();

// The signals the backend gets back at their default: SIGPIPE, which the
// launcher always ignores for itself, and SIGXFSZ only when the launcher
// was the one to ignore it. Everything else passes on as inherited.
sigset_t child_default_signals(SignalChanges changes);

}  // namespace quorvane
