// launcher/: the program itself, from main to the backend's exit code.
// The backend's launch decided before anything is done: the interpreter,
// the command line, the working directory and the environment, or the one
// line that says why the backend cannot start. A pure function of its
// inputs, so that tests can drive it with a made-up file system.
#pragma once

#include <array>
#include <string>
#include <variant>

#include "launcher/child_env.h"
#include "paths/path.h"
#include "paths/venv.h"

namespace quorvane {

// The two file-type tests the launch depends on; the launcher passes the
// real is_dir and is_regular_file.
struct FileSystemView {
  FileTest is_dir;
  FileTest is_regular_file;
};

struct LaunchPlan {
  std::string start_line;            // logged before the backend starts
  Path program;                      // the interpreter, also argument 0
  std::array<const char*, 5> args;   // the arguments after argument 0
  Path working_dir;                  // <root>/backend
  ChildEnv env;                      // the backend's whole environment
};

// Why the backend cannot start: the line to log before exiting with 1.
struct LaunchFailure {
  std::string message;
};

// Finds the interpreter (else fails), checks the backend directory (else
// fails), and puts together the start line, the command line and the
// environment: `environment` with QUORVANE_ROOT, QUORVANE_DATA_DIR,
// QUORVANE_TAURI, QUORVANE_USE_EMBEDDED and PYTHONPATH set, and
// PLAYWRIGHT_BROWSERS_PATH when <root>/ms-playwright is a directory. The
// plan's environment points into `environment`, which must outlive it.
std::variant<LaunchFailure, LaunchPlan> plan_launch(const Path& install_root,
                                                    const Path& data_dir,
                                                    const FileSystemView& fs,
                                                    const char* const* environment);

}  // namespace quorvane
