#include "os/fs.h"

#include <cerrno>
#include <sys/stat.h>

namespace quorvane {

namespace {

// The path without its last component ("a/b/" -> "a", "/a" -> "/",
// "a" -> "").
std::string parent_of(const std::string& path) {
  size_t end = path.find_last_not_of('/');
  if (end == std::string::npos) return std::string();  // "/" or "///"
  size_t slash = path.find_last_of('/', end);
  if (slash == std::string::npos) return std::string();
  size_t keep = path.find_last_not_of('/', slash);
  if (keep == std::string::npos) return std::string("/");
  return path.substr(0, keep + 1);
}

bool mkdir_or_dir(const std::string& path) {
  // EEXIST also covers a directory made by someone else in between, or a
  // symbolic link to one: both are fine.
  return ::mkdir(path.c_str(), 0777) == 0 || is_dir(path);
}

}  // namespace

bool create_dir_all(const std::string& path) {
  if (path.empty()) return true;
  if (::mkdir(path.c_str(), 0777) == 0) return true;
  if (errno != ENOENT) return is_dir(path);
  // Only a missing parent is worth climbing for; ENAMETOOLONG and the like
  // end here, which also bounds the recursion.
  std::string parent = parent_of(path);
  if (parent.empty() || parent == path) return false;
  if (!create_dir_all(parent)) return false;
  return mkdir_or_dir(path);
}

bool is_dir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_regular_file(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace quorvane
