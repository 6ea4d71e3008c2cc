// paths/: path text (joining, cleaning, UTF-8) and finding the interpreter.
// Where the data directory is, decided from the environment. The launcher
// and the application's client library both ask here, so that the client
// finds the directory the launcher gave the backend. Pure: the environment
// comes through a lookup that tests drive with any values.
#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include "paths/path.h"

namespace quorvane {

// Returns the raw value of a variable, or nullptr when it is not set.
using EnvLookup = std::function<const char*(const char* name)>;

// The value of a variable that is set and valid UTF-8; nothing otherwise.
std::optional<std::string_view> present_var(const EnvLookup& lookup, const char* name);

// QUORVANE_DATA_DIR (cleaned), else $XDG_DATA_HOME/quorvane, else
// $HOME/.local/share/quorvane, else the relative "quorvane-data". Reads
// each variable at most once and stops at the first present one.
Path resolve_data_dir(const EnvLookup& lookup);

}  // namespace quorvane
