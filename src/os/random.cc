/*
 * Loops over getrandom until the caller's whole span is filled or a call fails.
 */
#include "os/random.h"

#include <sys/random.h>

#include <cerrno>

namespace quorvane {

bool fill_random(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // After 256 of 300 bytes, the next call asks for 44 at offset 256.
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace quorvane
