// Room paths: path text (joining, cleaning, UTF-8) and finding the interpreter.
// Finding the interpreter of the installation's own virtual environment.
#pragma once

#include <array>
#include <optional>
#include <string_view>

#include "paths/path.h"

namespace quorvane {

// The six places an interpreter may sit under <install_root>/.venv, in the
// order they are tried: Windows layouts first, then POSIX.
std::array<Path, 6> venv_python_candidates(std::string_view install_root);

// The first candidate that is a regular file (links followed), or nothing.
// Permissions and contents are not looked at.
std::optional<Path> find_venv_python(std::string_view install_root);

}  // namespace quorvane
