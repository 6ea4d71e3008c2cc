// Room launcher: the program itself, from main to the backend's exit code.
// Starting the backend, waiting for it, and ending with its exit code.
#pragma once

#include <optional>
#include <string>

#include "paths/path.h"

namespace quorvane {

// The backend's exit code from a waitpid status, or nothing when a signal
// ended it.
std::optional<int> exit_code_of(int wait_status);

// "Python runtime exited with code Some(N)" or "... None".
std::string exit_line(std::optional<int> code);

// Finds the interpreter, checks the backend, logs the start line, runs the
// backend with its output in the sidecar log, logs the exit line and exits
// with the backend's code (1 when a signal ended it, or on any failure).
[[noreturn]] void launch_backend(const Path& install_root, const Path& data_dir);

}  // namespace quorvane
