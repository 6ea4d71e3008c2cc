// Another user's side of the swap race: exchanges the entries A and B
// (renameat2 RENAME_EXCHANGE) as fast as it can until it is killed, and
// says how often when asked with SIGTERM.
//
//   rel_swapper A B
#define _GNU_SOURCE
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

static volatile sig_atomic_t stop;

static void on_term(int sig) {
  (void)sig;
  stop = 1;
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: rel_swapper A B\n");
    return 2;
  }
  signal(SIGTERM, on_term);
  unsigned long swaps = 0, failures = 0;
  while (!stop) {
    if (renameat2(AT_FDCWD, argv[1], AT_FDCWD, argv[2], RENAME_EXCHANGE) == 0)
      swaps++;
    else
      failures++;
  }
  printf("%lu swaps, %lu failed\n", swaps, failures);
  return swaps > 0 ? 0 : 1;
}
