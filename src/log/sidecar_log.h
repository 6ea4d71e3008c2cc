// log/: the sidecar log, written by the launcher and by the backend.
// The sidecar log: <data dir>/logs/sidecar.log, appended to by the launcher
// and inherited by the backend as its output.
#pragma once

#include <string_view>

#include "paths/path.h"

namespace quorvane {

// <data_dir>/logs/sidecar.log
Path sidecar_log_path(std::string_view data_dir);

// Appends `message` and a line feed to the sidecar log, then writes the same
// bytes to standard error. Never fails towards the caller.
void append_log(std::string_view data_dir, std::string_view message);

// Opens the sidecar log for appending (close-on-exec). Returns the
// descriptor, owned by the caller, or -1.
//
// When other users can write to logs/ (a group or other write bit, or an
// owner other than us), a symbolic link there is followed only when it is
// ours or root's, and anything but a regular file (a FIFO, a device) is
// refused without waiting on it; the first refusal of a launch is told by
// one line on standard error. Elsewhere a link or a FIFO of the user's own
// is opened as any file is.
int open_sidecar_log(std::string_view data_dir);

}  // namespace quorvane
