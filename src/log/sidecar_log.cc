#include "log/sidecar_log.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "os/fs.h"
#include "os/io.h"
#include "os/unique_fd.h"

namespace quorvane {

namespace {

constexpr std::string_view kLineFeed = "\n";

// A line is the message and the line feed, written separately; when the
// message does not get through, the line feed is not attempted.
bool write_line(int fd, std::string_view message) {
  return write_all(fd, message) && write_all(fd, kLineFeed);
}

// Standard error that was closed under us counts as written; any other
// failure (EPIPE, with SIGPIPE ignored) drops the rest of the line.
bool write_stderr(std::string_view data) {
  return write_all(STDERR_FILENO, data) || errno == EBADF;
}

constexpr const char* kLogName = "sidecar.log";
constexpr int kAppend = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC;

// The launcher opens the log up to three times in a launch; a refusal is
// told once.
bool refusal_told = false;

void tell_refusal(std::string_view data_dir, std::string_view why) {
  if (refusal_told) return;
  refusal_told = true;
  std::string line = "Not writing to ";
  line += sidecar_log_path(data_dir);
  line += ": other users can write to its directory, and ";
  line += why;
  line += '\n';
  write_stderr(line);
}

// Group or others may write to it, or it is not ours: someone else may
// plant a link or a FIFO under the log's name.
bool others_can_write(const struct stat& dir) {
  return (dir.st_mode & (S_IWGRP | S_IWOTH)) != 0 || dir.st_uid != ::geteuid();
}

bool trusted_owner(uid_t uid) { return uid == ::geteuid() || uid == 0; }

// Opens `name` in `dir` when it is a regular file or does not exist yet.
// The type is looked at before the open, so that no device is opened, and
// after it, on the descriptor, for an entry swapped in between; O_NONBLOCK
// keeps a FIFO from holding the launch until a reader comes.
int open_regular_at(int dir, const char* name, int flags, std::string& why) {
  struct stat st;
  if (stat_at(dir, name, st, true) && !S_ISREG(st.st_mode)) {
    why = "the log there is not a regular file";
    return -1;
  }
  UniqueFd fd(openat_retry(dir, name, flags | O_NONBLOCK | O_NOCTTY, 0666));
  if (!fd.valid()) {
    // ENXIO: a FIFO without a reader, put there after the look.
    if (errno == ENXIO) why = "the log there is not a regular file";
    return -1;
  }
  if (!stat_at(fd.get(), "", st, true) || !S_ISREG(st.st_mode)) {
    why = "the log there is not a regular file";
    return -1;
  }
  if (!clear_nonblock(fd.get())) return -1;
  return fd.release();
}

// The log in a directory other users can write: a symbolic link is
// followed only when it is ours or root's, and only a regular file is
// opened. The link's owner and its target are read from the same link
// (opened itself), so a link swapped in between is not followed.
int open_in_shared_dir(int dir, std::string& why) {
  struct stat st;
  if (!stat_at(dir, kLogName, st, false) || !S_ISLNK(st.st_mode))
    return open_regular_at(dir, kLogName, kAppend | O_NOFOLLOW, why);
  UniqueFd link(openat_retry(dir, kLogName, O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!link.valid() || !stat_at(link.get(), "", st, false) || !S_ISLNK(st.st_mode)) return -1;
  if (!trusted_owner(st.st_uid)) {
    why = "the log there is a symbolic link owned by another user";
    return -1;
  }
  const std::string target = read_link(link.get());
  if (target.empty()) return -1;
  // A relative target is relative to the directory that holds the link.
  return open_regular_at(dir, target.c_str(), kAppend, why);
}

}  // namespace

Path sidecar_log_path(std::string_view data_dir) {
  return join_path(join_path(data_dir, "logs"), "sidecar.log");
}

int open_sidecar_log(std::string_view data_dir) {
  const Path logs = join_path(data_dir, "logs");
  const Path log_path = sidecar_log_path(data_dir);
  create_dir_all(logs);
  struct stat before;
  if (!stat_at(AT_FDCWD, logs.c_str(), before, true))
    return open_retry(log_path.c_str(), kAppend, 0666);  // fails as it always did
  if (!others_can_write(before)) {
    // The user's own logs/: the open of old, by path and with no
    // descriptor more, so that a user's link or FIFO there works as it
    // always has. The second look tells a logs/ swapped in between.
    UniqueFd fd(open_retry(log_path.c_str(), kAppend, 0666));
    struct stat after;
    if (!fd.valid() || !stat_at(AT_FDCWD, logs.c_str(), after, true) ||
        (after.st_dev == before.st_dev && after.st_ino == before.st_ino &&
         !others_can_write(after)))
      return fd.release();
    // logs/ was swapped between the look and the open: nothing was
    // written through it; open it again the careful way.
  }
  UniqueFd dir(open_dir(logs));
  struct stat st;
  if (!dir.valid() || !stat_at(dir.get(), "", st, true)) return -1;
  if (!others_can_write(st)) return openat_retry(dir.get(), kLogName, kAppend, 0666);
  std::string why;
  const int fd = open_in_shared_dir(dir.get(), why);
  if (fd < 0 && !why.empty()) tell_refusal(data_dir, why);
  return fd;
}

void append_log(std::string_view data_dir, std::string_view message) {
  {
    UniqueFd log(open_sidecar_log(data_dir));
    if (log.valid()) write_line(log.get(), message);
  }
  if (write_stderr(message)) write_stderr(kLineFeed);
}

}  // namespace quorvane
