#include "log/sidecar_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "log/fd.h"
#include "log/sys_io.h"
#include "support/temp_dir.h"

namespace quorvane {
namespace {

using testing::read_file;
using testing::TempDir;

// Sends descriptor 2 to a file for the life of the object.
class CaptureStderr {
 public:
  explicit CaptureStderr(const std::string& path)
      : saved_(::dup(STDERR_FILENO)) {
    UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    ::dup2(file.get(), STDERR_FILENO);
  }
  ~CaptureStderr() { ::dup2(saved_.get(), STDERR_FILENO); }

 private:
  UniqueFd saved_;
};

TEST(AppendLog, SameLineToTheFileAndToStandardError) {
  TempDir tmp;
  const std::string data = tmp / "data/nested";
  testing::write_file(tmp / "seed", "");
  {
    CaptureStderr capture(tmp / "stderr");
    append_log(data, "A");
    append_log(data, "two\nlines");
    append_log(data, "");
    append_log(data, "\xE2\x80\x94 \xFF");  // bytes are written as given
  }
  const std::string expected = "A\ntwo\nlines\n\n\xE2\x80\x94 \xFF\n";
  EXPECT_EQ(read_file(data + "/logs/sidecar.log"), expected);
  EXPECT_EQ(read_file(tmp / "stderr"), expected);
}

TEST(AppendLog, OnlyEverAppends) {
  TempDir tmp;
  ASSERT_TRUE(::mkdir((tmp / "logs").c_str(), 0777) == 0);
  testing::write_file(tmp / "logs/sidecar.log", "earlier launch\n");
  {
    CaptureStderr capture(tmp / "stderr");
    append_log(tmp.path(), "B");
  }
  EXPECT_EQ(read_file(tmp / "logs/sidecar.log"), "earlier launch\nB\n");
}

TEST(AppendLog, UnusableLogStillReachesStandardError) {
  TempDir tmp;
  testing::write_file(tmp / "file", "x");
  ASSERT_EQ(::mkdir((tmp / "full").c_str(), 0777), 0);
  ASSERT_EQ(::mkdir((tmp / "full/logs").c_str(), 0777), 0);
  ASSERT_EQ(::symlink("/dev/full", (tmp / "full/logs/sidecar.log").c_str()), 0);
  ASSERT_EQ(::mkdir((tmp / "logsfile").c_str(), 0777), 0);
  testing::write_file(tmp / "logsfile/logs", "");

  const std::string data_dirs[] = {tmp / "file/below", tmp / "full", tmp / "logsfile"};
  for (const std::string& data : data_dirs) {
    {
      CaptureStderr capture(tmp / "stderr");
      append_log(data, "message");
    }
    EXPECT_EQ(read_file(tmp / "stderr"), "message\n") << data;
  }
  EXPECT_EQ(read_file(tmp / "logsfile/logs"), "");
}

TEST(AppendLog, ClosedOrBrokenStandardErrorIsNotAnError) {
  TempDir tmp;
  const int saved = ::dup(STDERR_FILENO);
  ::signal(SIGPIPE, SIG_IGN);

  ::close(STDERR_FILENO);
  append_log(tmp.path(), "while closed");

  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  ::close(pipe_fds[0]);  // the reader has gone: EPIPE
  ::dup2(pipe_fds[1], STDERR_FILENO);
  ::close(pipe_fds[1]);
  append_log(tmp.path(), "reader gone");

  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::signal(SIGPIPE, SIG_DFL);
  EXPECT_EQ(read_file(tmp / "logs/sidecar.log"), "while closed\nreader gone\n");
}

TEST(OpenSidecarLog, AppendOnlyCloseOnExecOrMinusOne) {
  TempDir tmp;
  UniqueFd fd(open_sidecar_log(tmp / "d"));
  ASSERT_TRUE(fd.valid());
  EXPECT_EQ(::fcntl(fd.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  const int fl = ::fcntl(fd.get(), F_GETFL);
  EXPECT_EQ(fl & O_ACCMODE, O_WRONLY);
  EXPECT_EQ(fl & O_APPEND, O_APPEND);
  EXPECT_EQ(sidecar_log_path(tmp / "d"), tmp / "d/logs/sidecar.log");
  EXPECT_EQ(sidecar_log_path(""), "logs/sidecar.log");

  ASSERT_EQ(::mkdir((tmp / "e").c_str(), 0777), 0);
  testing::write_file(tmp / "e/logs", "");
  EXPECT_EQ(open_sidecar_log(tmp / "e"), -1);
}

TEST(OsErrorText, CLibraryTextWithTheNumber) {
  EXPECT_EQ(os_error_text(EACCES), "Permission denied (os error 13)");
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(os_error_text(ECHILD), "No child processes (os error 10)");
  EXPECT_EQ(os_error_text(E2BIG), "Argument list too long (os error 7)");
  EXPECT_EQ(os_error_text(99999), "Unknown error 99999 (os error 99999)");
}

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
