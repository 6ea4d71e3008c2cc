/*
 * Turns an install root and a data directory into a launch plan or a one-line failure, reaching
 * the file system only through the tests passed in. The interpreter is looked for before the
 * backend directory, so when both are missing the message names the interpreter.
 */
#include "launcher/launch_plan.h"

#include <array>
#include <optional>
#include <span>

namespace quorvane {

std::variant<LaunchFailure, LaunchPlan> plan_launch(const Path& install_root,
                                                    const Path& data_dir,
                                                    const FileSystemView& fs,
                                                    const char* const* environment) {
  std::optional<Path> found = find_venv_python(install_root, fs.is_regular_file);
  if (!found) {
    return LaunchFailure{"Bundled Python not found under " + install_root +
                         "/.venv \xE2\x80\x94 cannot start API"};
  }
  LaunchPlan plan;
  plan.program = path_buf_native(*found);

  plan.working_dir = path_buf_native(join_path(install_root, "backend"));
  if (!fs.is_dir(plan.working_dir)) {
    return LaunchFailure{"Missing bundled backend at " + plan.working_dir};
  }

  plan.start_line = "Starting Quorvane runtime: " + plan.program +
                    " -m app.runtime start --mode packaged (root=" + install_root + ")";
  // String literals live as long as the program, so these pointers stay valid after the plan is
  // returned.
  plan.args = {"-m", "app.runtime", "start", "--mode", "packaged"};

  const Path browsers = path_buf_native(join_path(install_root, "ms-playwright"));
  const std::array<EnvSetting, 6> settings = {{
      {"QUORVANE_ROOT", install_root},
      {"QUORVANE_DATA_DIR", data_dir},
      {"QUORVANE_TAURI", "1"},
      {"QUORVANE_USE_EMBEDDED", "1"},
      {"PYTHONPATH", plan.working_dir},
      {"PLAYWRIGHT_BROWSERS_PATH", browsers},
  }};
  // The browsers entry must stay last: a shorter span leaves it out, 6 entries with the directory
  // present, 5 without.
  const size_t setting_count = fs.is_dir(browsers) ? 6 : 5;
  plan.env = build_child_env(
      environment, std::span<const EnvSetting>(settings.data(), setting_count));
  return plan;
}

}  // namespace quorvane
