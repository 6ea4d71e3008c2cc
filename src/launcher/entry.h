// launcher/: the program itself, from main to the backend's exit code.
// The launch sequence up to the backend: the data directory (resolved in
// paths/data_dir.h) and which install root to use. The decisions are pure
// functions of an environment lookup so that tests can drive them with any
// environment.
#pragma once

#include <optional>
#include <string_view>

#include "launcher/process_setup.h"
#include "paths/data_dir.h"
#include "paths/path.h"

namespace quorvane {

// The install root in native form, or nothing when QUORVANE_ROOT is absent
// or empty.
std::optional<Path> install_root_from_env(const EnvLookup& lookup);

// The whole launch, from the environment to the backend's exit: the
// launcher's variables come from `lookup`, the backend's environment from
// `environ`; `signal_changes` is what the backend gets back of the
// launcher's own signal set-up. Never returns.
[[noreturn]] void run_launcher(const EnvLookup& lookup, SignalChanges signal_changes);

}  // namespace quorvane
