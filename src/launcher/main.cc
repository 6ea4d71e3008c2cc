#include <cstdlib>

#include "launcher/entry.h"
#include "launcher/process_setup.h"

int main() {
  // Without valid descriptors 0 to 2 a log file could land on one of them
  // and receive stray output; there is no safe way on.
  if (!quorvane::repair_std_fds()) return 1;
  const quorvane::SignalChanges changes = quorvane::set_signal_state();
  quorvane::run_launcher(::getenv, changes);
}
