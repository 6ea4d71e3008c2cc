// The known ways in which qemu-user's process handling differs from a
// kernel's. The build sets QUORVANE_TEST_EMULATOR on the tests it runs under
// an emulator; a check that depends on one of these differences skips
// itself there, with the reason, and runs everywhere else (the same test
// binary on real hardware included).
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace quorvane::testing {

enum class EmulatorDifference {
  // qemu-user runs posix_spawn's shared-memory child as a plain fork, so a
  // failed exec reaches the launcher as the child's exit status 127
  // instead of an error from posix_spawnp.
  kFailedExecIsExit127,
  // qemu-user catches every signal itself; the kernel resets caught
  // signals at exec, so a signal inherited as ignored is not ignored in the
  // program the emulated process executes.
  kIgnoredSignalResetAtExec,
  // qemu-user started with -L SYSROOT (as the cross builds' tests are)
  // looks an absolute path up under SYSROOT first, where it exists there:
  // "/" opened on its own is SYSROOT, so a walk down from it does not reach
  // the files of the machine.
  kRootIsTheSysroot,
};

// The emulator the tests run under, or nullptr on a real kernel.
inline const char* test_emulator() {
  const char* emulator = std::getenv("QUORVANE_TEST_EMULATOR");
  return emulator != nullptr && *emulator != '\0' ? emulator : nullptr;
}

// The reason for skipping a check that depends on `d`, or nullopt when the
// tests do not run under an emulator.
inline std::optional<std::string> emulator_differs(EmulatorDifference d) {
  const char* emulator = test_emulator();
  if (emulator == nullptr) return std::nullopt;
  std::string why = "under ";
  why += emulator;
  switch (d) {
    case EmulatorDifference::kFailedExecIsExit127:
      why += ", a failed exec is seen as exit status 127, not as an error from posix_spawnp";
      break;
    case EmulatorDifference::kIgnoredSignalResetAtExec:
      why += ", a signal inherited as ignored does not stay ignored across exec";
      break;
    case EmulatorDifference::kRootIsTheSysroot:
      why += " -L, / opened on its own is the target's sysroot";
      break;
  }
  return why;
}

}  // namespace quorvane::testing
