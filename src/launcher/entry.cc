#include "launcher/entry.h"

#include <variant>

#include "launcher/launch.h"
#include "launcher/launch_plan.h"
#include "os/fs.h"

extern char** environ;

namespace quorvane {

namespace {

// Creates the data directory, logs/ and .run/, ignoring failures.
void create_data_dirs(const Path& data_dir) {
  create_dir_all(data_dir);
  create_dir_all(join_path(data_dir, "logs"));
  create_dir_all(join_path(data_dir, ".run"));
}

}  // namespace

std::optional<Path> install_root_from_env(const EnvLookup& lookup) {
  auto v = present_var(lookup, "QUORVANE_ROOT");
  // Emptiness is judged on the raw value: " " or "\"\"" pass here and
  // clean down to an empty root.
  if (!v || v->empty()) return std::nullopt;
  return path_buf_native(strip_extended_path(*v));
}

void run_launcher(const EnvLookup& lookup, SignalChanges signal_changes) {
  const Path data_dir = resolve_data_dir(lookup);
  create_data_dirs(data_dir);
  std::optional<Path> install_root = install_root_from_env(lookup);
  if (!install_root) {
    fail_launch(data_dir, "QUORVANE_ROOT is not set");
  }
  const Path native_data_dir = path_buf_native(data_dir);
  const std::variant<LaunchFailure, LaunchPlan> decided = plan_launch(
      *install_root, native_data_dir, {is_dir, is_regular_file}, environ);
  if (const auto* failure = std::get_if<LaunchFailure>(&decided)) {
    fail_launch(native_data_dir, failure->message);
  }
  launch_backend(std::get<LaunchPlan>(decided), native_data_dir, signal_changes);
}

}  // namespace quorvane
