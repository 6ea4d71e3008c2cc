// Opens the sidecar log of DATA_DIR three times, as a launch does, each
// open between two getppid() calls: in a trace, the system calls between
// two of them are exactly those of one open.
//
//   rel_log_open_probe DATA_DIR
#include <unistd.h>

#include "log/sidecar_log.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  for (int i = 0; i < 3; ++i) {
    ::getppid();
    const int fd = quorvane::open_sidecar_log(argv[1]);
    ::getppid();
    if (fd < 0) return 1;
    ::close(fd);
  }
  return 0;
}
