/*
 * Tests how the end of a child process is turned into an optional exit code and a log line. The
 * wait statuses come from real forked children, so no status word is put together by hand.
 */
#include "launcher/launch.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quorvane {
namespace {

// The wait status of a real child that exits with `code`, or is killed by
// `sig` when sig is non-zero.
int status_of_child(int code, int sig) {
  pid_t pid = ::fork();
  if (pid == 0) {
    // The signals used here end the child by default, so it normally dies at this call and _exit
    // is not reached.
    if (sig != 0) ::kill(::getpid(), sig);
    ::_exit(code);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  return status;
}

TEST(ExitStatus, ExitCodesPassThroughAndSignalsHaveNone) {
  const struct {
    // Only the low 8 bits of an exit code reach the parent, so 256 + 7 arrives as 7.
    int code;
    int sig;
    // Empty for a child ended by a signal, which keeps it apart from an exit with 0; the line then
    // says None.
    std::optional<int> expected;
    const char* line;
  } cases[] = {
      {0, 0, 0, "Python runtime exited with code Some(0)"},
      {3, 0, 3, "Python runtime exited with code Some(3)"},
      {255, 0, 255, "Python runtime exited with code Some(255)"},
      {256 + 7, 0, 7, "Python runtime exited with code Some(7)"},
      {0, SIGKILL, std::nullopt, "Python runtime exited with code None"},
      {0, SIGTERM, std::nullopt, "Python runtime exited with code None"},
      {0, SIGUSR1, std::nullopt, "Python runtime exited with code None"},
  };
  for (const auto& c : cases) {
    const std::optional<int> code = exit_code_of(status_of_child(c.code, c.sig));
    EXPECT_EQ(code, c.expected) << c.code << " / signal " << c.sig;
    EXPECT_EQ(exit_line(code), c.line);
  }
}

}  // namespace
}  // namespace quorvane
