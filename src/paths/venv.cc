#include "paths/venv.h"

namespace quorvane {

namespace {

// Where an interpreter may sit under .venv, in the order tried: Windows
// layouts first, then POSIX. "<root>/.venv" never ends in '/', so each is
// appended as it stands.
constexpr std::string_view kVenvPythons[] = {
    "/python.exe",          "/python3.exe", "/Scripts/python.exe",
    "/Scripts/python3.exe", "/bin/python3", "/bin/python",
};

}  // namespace

std::optional<Path> find_venv_python(std::string_view install_root,
                                     const FileTest& is_regular_file) {
  // One buffer for all candidates: this runs at every start.
  Path candidate = join_path(install_root, ".venv");
  const size_t venv_size = candidate.size();
  candidate.reserve(venv_size + kVenvPythons[3].size());
  for (std::string_view tail : kVenvPythons) {
    candidate.resize(venv_size);
    candidate.append(tail);
    if (is_regular_file(candidate)) return candidate;
  }
  return std::nullopt;
}

}  // namespace quorvane
