// paths/: path text (joining, cleaning, UTF-8) and finding the interpreter.
// Finding the interpreter of the installation's own virtual environment.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "paths/path.h"

namespace quorvane {

// A file-type test on a path, such as is_regular_file; passed in so that
// the search can run on a made-up file system.
using FileTest = std::function<bool(const std::string& path)>;

// The first of <install_root>/.venv/ python.exe, python3.exe,
// Scripts/python.exe, Scripts/python3.exe, bin/python3 and bin/python
// (Windows layouts first, then POSIX) for which `is_regular_file` holds,
// or nothing. Permissions and contents are not looked at.
std::optional<Path> find_venv_python(std::string_view install_root,
                                     const FileTest& is_regular_file);

}  // namespace quorvane
