// launcher/: the program itself, from main to the backend's exit code.
// Putting the launcher process into a known state before it opens anything.
#pragma once

namespace quorvane {

// Reopens each of descriptors 0, 1 and 2 that is closed on /dev/null (not
// close-on-exec, so the backend inherits them too). False when the probe or
// the reopening fails and the process cannot go on safely.
bool repair_std_fds();

// SIGPIPE ignored, so that a vanished reader of standard error shows up as
// EPIPE instead of killing the launcher; SIGCHLD back at its default, so
// that the backend's exit status can be collected even when our parent
// started us with SIGCHLD ignored. The signal mask is left alone.
void set_signal_state();

}  // namespace quorvane
