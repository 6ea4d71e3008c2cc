#include "os/io.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace quorvane {

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

int open_retry(const char* path, int flags, unsigned mode) {
  int fd;
  do {
    fd = ::open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

int openat_retry(int dir, const char* name, int flags, unsigned mode) {
  int fd;
  do {
    fd = ::openat(dir, name, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

bool clear_nonblock(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

std::string os_error_plain(int err) {
  char buf[256];
  // The GNU variant: returns a pointer to the text, which may or may not be
  // `buf`. The launcher never calls setlocale, so the text is the C locale's.
  return ::strerror_r(err, buf, sizeof buf);
}

std::string os_error_text(int err) {
  char num[16];
  auto [end, ec] = std::to_chars(num, num + sizeof num, err);
  std::string out = os_error_plain(err);
  out += " (os error ";
  out.append(num, end);
  out += ')';
  return out;
}

}  // namespace quorvane
