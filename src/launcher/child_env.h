// launcher/: the program itself, from main to the backend's exit code.
// The backend's environment, built from an environment block and the
// launcher's own settings.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane {

struct EnvSetting {
  std::string_view name;
  std::string_view value;
};

struct ChildEnv {
  // NAME=VALUE entries, one per name, sorted by name in byte order, ended by
  // a null pointer (ready for execve). Inherited entries point into the
  // block they came from, which must outlive this object.
  std::vector<const char*> entries;
  // Storage of the entries made from settings.
  std::vector<std::string> owned;
};

// Inherited entries shorter than 2 bytes or without '=' at or after their
// second byte are dropped (a leading '=' belongs to the name). `settings`
// are applied after the block, in order; for a repeated name the later
// entry wins.
ChildEnv build_child_env(const char* const* block,
                         std::span<const EnvSetting> settings);

}  // namespace quorvane
