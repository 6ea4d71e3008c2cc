// Stand-in interpreter for the launch-cost benchmark: a static program that
// does nothing. Built with -DHOLD it instead blocks until its standard input
// reaches end of file, so that the process that started it can be looked at
// while it waits; it still exits 0.
#ifdef HOLD
#include <unistd.h>
#endif

int main(void) {
#ifdef HOLD
  char buf[64];
  while (read(0, buf, sizeof buf) > 0) {
  }
#endif
  return 0;
}
