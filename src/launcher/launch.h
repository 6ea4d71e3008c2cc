// launcher/: the program itself, from main to the backend's exit code.
// Starting the backend, waiting for it, and ending with its exit code.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "launcher/launch_plan.h"
#include "launcher/process_setup.h"
#include "paths/path.h"

namespace quorvane {

// The backend's exit code from a waitpid status, or nothing when a signal
// ended it.
std::optional<int> exit_code_of(int wait_status);

// "Python runtime exited with code Some(N)" or "... None".
std::string exit_line(std::optional<int> code);

// Logs `message` as the one line about a failed launch and exits with 1.
[[noreturn]] void fail_launch(const Path& data_dir, std::string_view message);

// Carries out the plan: logs the start line, runs the backend with its
// output in the sidecar log under `data_dir`, logs the exit line and exits
// with the backend's code (1 when a signal ended it, or when it cannot be
// started or waited for).
[[noreturn]] void launch_backend(const LaunchPlan& plan, const Path& data_dir,
                                 SignalChanges signal_changes);

}  // namespace quorvane
