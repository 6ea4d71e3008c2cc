#include "paths/venv.h"

#include "paths/fs.h"

namespace quorvane {

std::array<Path, 6> venv_python_candidates(std::string_view install_root) {
  const Path venv = join_path(install_root, ".venv");
  const Path scripts = join_path(venv, "Scripts");
  const Path bin = join_path(venv, "bin");
  return {
      join_path(venv, "python.exe"),    join_path(venv, "python3.exe"),
      join_path(scripts, "python.exe"), join_path(scripts, "python3.exe"),
      join_path(bin, "python3"),        join_path(bin, "python"),
  };
}

std::optional<Path> find_venv_python(std::string_view install_root) {
  for (Path& candidate : venv_python_candidates(install_root))
    if (is_regular_file(candidate)) return std::move(candidate);
  return std::nullopt;
}

}  // namespace quorvane
