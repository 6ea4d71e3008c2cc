#include "log/sidecar_log.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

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

}  // namespace

Path sidecar_log_path(std::string_view data_dir) {
  return join_path(join_path(data_dir, "logs"), "sidecar.log");
}

int open_sidecar_log(std::string_view data_dir) {
  create_dir_all(join_path(data_dir, "logs"));
  return open_retry(sidecar_log_path(data_dir).c_str(),
                    O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
}

void append_log(std::string_view data_dir, std::string_view message) {
  {
    UniqueFd log(open_sidecar_log(data_dir));
    if (log.valid()) write_line(log.get(), message);
  }
  if (write_stderr(message)) write_stderr(kLineFeed);
}

}  // namespace quorvane
