// launcher/: the program itself, from main to the backend's exit code.
// The launch sequence up to the backend: where the data directory is, and
// which install root to use. The decisions are pure functions of an
// environment lookup so that tests can drive them with any environment.
#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include "launcher/process_setup.h"
#include "paths/path.h"

namespace quorvane {

// Returns the raw value of a variable, or nullptr when it is not set.
using EnvLookup = std::function<const char*(const char* name)>;

// QUORVANE_DATA_DIR (cleaned), else $XDG_DATA_HOME/quorvane, else
// $HOME/.local/share/quorvane, else the relative "quorvane-data". Reads
// each variable at most once and stops at the first present one.
Path resolve_data_dir(const EnvLookup& lookup);

// The install root in native form, or nothing when QUORVANE_ROOT is absent
// or empty.
std::optional<Path> install_root_from_env(const EnvLookup& lookup);

// The whole launch, from the environment to the backend's exit: the
// launcher's variables come from `lookup`, the backend's environment from
// `environ`; `signal_changes` is what the backend gets back of the
// launcher's own signal set-up. Never returns.
[[noreturn]] void run_launcher(const EnvLookup& lookup, SignalChanges signal_changes);

}  // namespace quorvane
