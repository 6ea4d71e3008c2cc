/*
 * Runs the process helpers on real forked children, on this process and on fixed text. Each pidfd
 * test forks a Child that blocks on a pipe, opens a pidfd on it, ends it by release or signal, and
 * checks the status that observe_child_exit stores. The stat tests feed parse_proc_stat fixed
 * lines, then compare read_proc_stat and proc_owner with what the kernel reports.
 */
#include "os/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

#include "os/unique_fd.h"
#include "support/emulation.h"

namespace quorvane {
namespace {

// A child that waits on a pipe until told, then exits with `code`.
struct Child {
  pid_t pid = -1;
  UniqueFd go;
  explicit Child(int code) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return;
    pid = ::fork();
    if (pid == 0) {
      char c;
      ::close(p[1]);
      while (::read(p[0], &c, 1) < 0 && errno == EINTR) {
      }
      ::_exit(code);
    }
    ::close(p[0]);
    go.reset(p[1]);
  }
  // Closes the last write end, the child having closed its own copy, so the child's read returns 0
  // at end of file and it exits.
  void release() { go.reset(); }
  ~Child() {
    // A pid of -1 means there is nothing to end; passed to kill, it would signal every process
    // this user may signal.
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

// A macro because GTEST_SKIP and ASSERT_TRUE must return from the test itself, and var must stay
// in the test's scope.
#define OPEN_PIDFD_OR_SKIP(var, pid)                                                  \
  UniqueFd var(pidfd_open_of(pid));                                                   \
  if (!var.valid() && errno == ENOSYS && quorvane::testing::test_emulator() != nullptr) \
    GTEST_SKIP() << "under " << quorvane::testing::test_emulator() << ", no pidfd_open"; \
  ASSERT_TRUE(var.valid()) << std::strerror(errno)

TEST(Pidfd, ObservesAChildsEndWithoutReapingIt) {
  Child child(7);
  ASSERT_GT(child.pid, 0);
  OPEN_PIDFD_OR_SKIP(pidfd, child.pid);
  EXPECT_TRUE(::fcntl(pidfd.get(), F_GETFD) & FD_CLOEXEC);
  int status = -1;
  // The child still blocks on its pipe, so both calls must answer 0 for not ended.
  EXPECT_EQ(pidfd_ended(pidfd.get(), 0), 0);
  EXPECT_EQ(observe_child_exit(pidfd.get(), status), 0);

  child.release();
  EXPECT_EQ(pidfd_ended(pidfd.get(), 10000), 1);
  ASSERT_EQ(observe_child_exit(pidfd.get(), status), 1);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 7);
  // Observed, not reaped: the parent's own wait still gets it.
  int reaped = -1;
  ASSERT_EQ(::waitpid(child.pid, &reaped, WNOHANG), child.pid);
  EXPECT_EQ(reaped, status);
  // Once reaped, the pid may be reused, so the destructor must not signal it.
  child.pid = -1;
}

TEST(Pidfd, GivesASignalledChildsStatusAsWaitpidDoes) {
  Child child(0);
  ASSERT_GT(child.pid, 0);
  OPEN_PIDFD_OR_SKIP(pidfd, child.pid);
  // The child was never released, so only this signal can end it.
  ASSERT_EQ(::kill(child.pid, SIGKILL), 0);
  EXPECT_EQ(pidfd_ended(pidfd.get(), 10000), 1);
  int status = -1;
  ASSERT_EQ(observe_child_exit(pidfd.get(), status), 1);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
  // Not this process's child: it cannot be observed this way.
  OPEN_PIDFD_OR_SKIP(parent, ::getppid());
  EXPECT_EQ(observe_child_exit(parent.get(), status), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(ProcStat, ReadsTheParentAfterTheLastParenthesis) {
  // A command name may hold spaces, line feeds and parentheses: in the second case the last ")"
  // follows c, giving state Z and parent 77. A parent that is missing, negative or not all digits
  // is refused.
  struct Case {
    const char* line;
    bool ok;
    pid_t ppid;
    char state;
  } cases[] = {
      {"1234 (python3) S 1200 1234 1234 0 -1 4194560 ...", true, 1200, 'S'},
      {"1234 (a) b) (c) Z 77 0", true, 77, 'Z'},
      {"1234 (a\nb) R 1\n", true, 1, 'R'},
      {"1234 (x) S", false, 0, 0},
      {"1234 (x) S -3 0", false, 0, 0},
      {"1234 (x) S 12x 0", false, 0, 0},
      {"1234 x S 1 0", false, 0, 0},
      {"", false, 0, 0},
  };
  for (const Case& c : cases) {
    const auto st = parse_proc_stat(c.line);
    ASSERT_EQ(st.has_value(), c.ok) << c.line;
    if (!st) continue;
    EXPECT_EQ(st->ppid, c.ppid) << c.line;
    EXPECT_EQ(st->state, c.state) << c.line;
  }
}

TEST(ProcStat, AgreesWithTheKernelAboutThisProcess) {
  const auto st = read_proc_stat(::getpid());
  ASSERT_TRUE(st) << std::strerror(errno);
  EXPECT_EQ(st->ppid, ::getppid());
  EXPECT_EQ(proc_owner(::getpid()), ::geteuid());
  // A pid beyond the kernel's largest is no process.
  errno = 0;
  EXPECT_FALSE(proc_owner(1 << 30));
  EXPECT_EQ(errno, ENOENT);
  EXPECT_FALSE(read_proc_stat(1 << 30));
}

}  // namespace
}  // namespace quorvane
