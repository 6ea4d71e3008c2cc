// os/: the thin wrappers over the kernel that the other folders share.
// Directory creation and the two file-type tests. Symbolic links are
// followed everywhere.
#pragma once

#include <string>

namespace quorvane {

// mkdir -p with mode 0777 (the umask applies). True when `path` ends up a
// directory; true without doing anything for the empty path.
bool create_dir_all(const std::string& path);

// stat(2) then the type; any error (missing, dangling link, no permission)
// gives false.
bool is_dir(const std::string& path);
bool is_regular_file(const std::string& path);

}  // namespace quorvane
