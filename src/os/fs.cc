#include "os/fs.h"

#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include "os/io.h"

// On a 32-bit target, stat() with a 32-bit off_t, ino_t or time_t fails
// with EOVERFLOW on a file whose size, inode number or time stamp does not
// fit, which is common on XFS and btrfs: a present interpreter would be
// reported missing. The build sets _FILE_OFFSET_BITS=64 and _TIME_BITS=64;
// a build without them must not compile.
static_assert(sizeof(off_t) == 8 && sizeof(ino_t) == 8, "build with -D_FILE_OFFSET_BITS=64");
static_assert(sizeof(time_t) == 8, "build with -D_TIME_BITS=64");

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

int open_dir_at(int dir, const char* name, bool follow) {
  return openat_retry(dir, name, O_PATH | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
}

int open_entry_at(int dir, const char* name) {
  return openat_retry(dir, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
}

bool stat_at(int dir, const char* name, struct stat& st, bool follow) {
  int flags = follow ? 0 : AT_SYMLINK_NOFOLLOW;
  if (*name == '\0') flags |= AT_EMPTY_PATH;
  return ::fstatat(dir, name, &st, flags) == 0;
}

std::string read_link(int link) {
  char buf[4096];
  const ssize_t n = ::readlinkat(link, "", buf, sizeof buf);
  // A target that fills the buffer may have been cut short.
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return std::string();
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace quorvane
