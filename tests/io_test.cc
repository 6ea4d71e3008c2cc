/*
 * Tests the error texts and the write loop of the I/O helpers against real descriptors. write_all
 * must deliver a megabyte through a pipe while a timer keeps interrupting it, and must return
 * false with errno intact when a write fails.
 */
#include "os/io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "os/unique_fd.h"

namespace quorvane {
namespace {

TEST(OsErrorText, CLibraryTextWithTheNumber) {
  EXPECT_EQ(os_error_text(EACCES), "Permission denied (os error 13)");
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(os_error_text(ECHILD), "No child processes (os error 10)");
  EXPECT_EQ(os_error_text(E2BIG), "Argument list too long (os error 7)");
  EXPECT_EQ(os_error_text(99999), "Unknown error 99999 (os error 99999)");
}

// An empty handler is enough, but there must be one: the default action of SIGALRM ends the
// process, and an ignored signal would not interrupt a write.
void on_alarm(int) {}

TEST(WriteAll, CarriesOnThroughInterruptionsAndShortWrites) {
  // A timer signal without SA_RESTART interrupts the blocked writes into a
  // slowly drained pipe, giving real EINTRs and short writes.
  struct sigaction sa {};
  sa.sa_handler = on_alarm;
  ASSERT_EQ(::sigaction(SIGALRM, &sa, nullptr), 0);
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  UniqueFd reader(fds[0]), writer(fds[1]);

  std::string data(1 << 20, '\0');
  // i * 7 alone repeats every 256 bytes, so a lost block of that size could go unnoticed; the i /
  // 251 term shifts the pattern along the way.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 251);
  std::string received;
  std::thread drain([&] {
    // The timer signal must land in the writing thread.
    sigset_t alarm;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    ::pthread_sigmask(SIG_BLOCK, &alarm, nullptr);
    char buf[4096];
    ssize_t n;
    while ((n = ::read(reader.get(), buf, sizeof buf)) != 0) {
      if (n > 0) received.append(buf, static_cast<size_t>(n));
      ::usleep(50);
    }
  });
  itimerval every_ms{{0, 1000}, {0, 1000}};
  ::setitimer(ITIMER_REAL, &every_ms, nullptr);
  const bool ok = write_all(writer.get(), data);
  itimerval off{};
  ::setitimer(ITIMER_REAL, &off, nullptr);
  // The drain thread leaves its loop when read returns 0, which takes a closed write end. Joining
  // before this would wait forever.
  writer.reset();
  drain.join();
  ::signal(SIGALRM, SIG_DFL);

  EXPECT_TRUE(ok);
  EXPECT_EQ(received.size(), data.size());
  EXPECT_TRUE(received == data);
}

TEST(WriteAll, FailureOrNothingWrittenIsFalse) {
  UniqueFd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
  EXPECT_FALSE(write_all(full.get(), "x"));
  EXPECT_EQ(errno, ENOSPC);
  EXPECT_TRUE(write_all(full.get(), ""));  // nothing to write is no failure
  EXPECT_FALSE(write_all(-1, "x"));
  EXPECT_EQ(errno, EBADF);
}

}  // namespace
}  // namespace quorvane
