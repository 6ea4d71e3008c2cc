// os/: the thin wrappers over the kernel that the other folders share.
// Owning wrapper for a file descriptor: closes it when the owner goes away.
// Neither copied nor moved: each descriptor stays with the scope that opened it.
#pragma once

#include <unistd.h>

namespace quorvane {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Hands the descriptor to the caller, who closes it from now on.
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // close() is never retried on EINTR: Linux has released the descriptor
  // whatever it returns, and a retry could close a descriptor reused since.
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

}  // namespace quorvane
