#include "log/sidecar_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "os/unique_fd.h"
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

}  // namespace
}  // namespace quorvane
