// os/: the thin wrappers over the kernel that the other folders share.
// Directory creation, the two file-type tests, and the *at calls that look
// at a directory entry without trusting its path twice. Symbolic links are
// followed except where a function says otherwise.
#pragma once

#include <string>
#include <sys/stat.h>

namespace quorvane {

// mkdir -p with mode 0777 (the umask applies). True when `path` ends up a
// directory; true without doing anything for the empty path.
bool create_dir_all(const std::string& path);

// stat(2) then the type; any error (missing, dangling link, no permission)
// gives false.
bool is_dir(const std::string& path);
bool is_regular_file(const std::string& path);

// The directory `name` in `dir` (AT_FDCWD or a directory descriptor),
// opened to be the base of the *at calls (O_PATH: it needs no read
// permission; close-on-exec). A symbolic link there is followed only when
// `follow` is true; otherwise it fails with ENOTDIR, as anything but a
// directory does. Returns the descriptor or -1.
int open_dir_at(int dir, const char* name, bool follow);

// The entry `name` in `dir` itself, whatever it is, a symbolic link
// included (O_PATH | O_NOFOLLOW, close-on-exec): something to fstat, or to
// read the target of. Returns the descriptor or -1.
int open_entry_at(int dir, const char* name);

// fstatat(2) of `name` in `dir`, the link itself when `follow` is false;
// an empty `name` is `dir` itself, which may then be any descriptor, an
// O_PATH one included. False on any error.
bool stat_at(int dir, const char* name, struct stat& st, bool follow);

// The target of the symbolic link that `link` (opened O_PATH | O_NOFOLLOW)
// is, read from that same link; "" on any error (no link has an empty
// target).
std::string read_link(int link);

}  // namespace quorvane
