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
int open_sidecar_log(std::string_view data_dir);

}  // namespace quorvane
