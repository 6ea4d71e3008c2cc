// os/: the thin wrappers over the kernel that the other folders share.
// Writing, opening and the text of an error, with the retry rules the
// launcher needs. None of them throws.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quorvane {

// Writes all of `data` to `fd`: repeats on EINTR, continues after short
// writes; false if a write fails or writes nothing (errno says why).
bool write_all(int fd, std::string_view data);

// open(2), repeated while it is interrupted. Returns the descriptor or -1.
int open_retry(const char* path, int flags, unsigned mode = 0);

// openat(2), repeated while it is interrupted. Returns the descriptor or -1.
int openat_retry(int dir, const char* name, int flags, unsigned mode = 0);

// Clears O_NONBLOCK, set to open a FIFO without waiting, on a descriptor
// that is kept. False if fcntl fails.
bool clear_nonblock(int fd);

// The C library's description of `err` followed by " (os error N)",
// e.g. "Permission denied (os error 13)".
std::string os_error_text(int err);

// The C library's description of `err` alone, e.g. "Permission denied".
std::string os_error_plain(int err);

}  // namespace quorvane
