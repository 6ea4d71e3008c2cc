/*
 * Tests append_log, open_sidecar_log and the decisions on ownership and mode behind them,
 * comparing what reached the log with what reached standard error. Simple cases capture descriptor
 * 2 in the test process itself. Cases that expect a refusal fork a child for each launch, since
 * the refusal is told once per process and a blocked open must not hang the tests. For those,
 * shared_logs prepares the directory, launch_lines runs the child and hands back its standard
 * error, and refusal gives the text expected there. Cases that need root or a real kernel's view
 * of / skip themselves.
 */
#include "log/sidecar_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <initializer_list>
#include <string>

#include "os/unique_fd.h"
#include "support/emulation.h"
#include "support/temp_dir.h"

namespace quorvane {
namespace {

using testing::emulator_differs;
using testing::EmulatorDifference;
using testing::read_file;
using testing::TempDir;

// Sends descriptor 2 to a file for the life of the object.
class CaptureStderr {
 public:
  explicit CaptureStderr(const std::string& path)
      : saved_(::dup(STDERR_FILENO)) {
    // O_TRUNC lets a test capture to one path again and again, each time from empty. After dup2
    // descriptor 2 keeps the file open by itself, so `file` may close its own descriptor when the
    // constructor ends.
    UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    ::dup2(file.get(), STDERR_FILENO);
  }
  ~CaptureStderr() { ::dup2(saved_.get(), STDERR_FILENO); }

 private:
  UniqueFd saved_;
};

TEST(AppendLog, SameLineToTheFileAndToStandardError) {
  TempDir tmp;
  // Neither data nor nested exists yet, so the first append_log has to create the whole chain down
  // to logs.
  const std::string data = tmp / "data/nested";
  testing::write_file(tmp / "seed", "");
  {
    CaptureStderr capture(tmp / "stderr");
    append_log(data, "A");
    append_log(data, "two\nlines");
    append_log(data, "");
    append_log(data, "\xE2\x80\x94 \xFF");  // bytes are written as given
  }
  // Each call adds exactly one line feed: the message with a line feed inside stays as it is, and
  // the empty one becomes a bare "\n".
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
  // Three ways to fail: a path below a regular file cannot be created, /dev/full can be opened but
  // fails each write with ENOSPC, and a regular file stands where the logs directory should be.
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
    // The comparison is exact, so append_log may not add a complaint of its own about the failed
    // log.
    EXPECT_EQ(read_file(tmp / "stderr"), "message\n") << data;
  }
  EXPECT_EQ(read_file(tmp / "logsfile/logs"), "");
}

TEST(AppendLog, ClosedOrBrokenStandardErrorIsNotAnError) {
  TempDir tmp;
  // CaptureStderr does not serve here, as descriptor 2 must be closed and then be a broken pipe.
  // SIGPIPE is ignored because its default action would end the test process at the write to that
  // pipe.
  const int saved = ::dup(STDERR_FILENO);
  ::signal(SIGPIPE, SIG_IGN);

  ::close(STDERR_FILENO);
  // With 2 closed, the next open can be given that number. Were the log opened there and also
  // written to as standard error, the line would stand in it twice, which the comparison at the
  // end would show.
  append_log(tmp.path(), "while closed");

  int pipe_fds[2];
  // Descriptor 2 is still free, so the read end may get that number. It is therefore closed before
  // dup2 puts the write end there; the other way round, the close would take away the new standard
  // error.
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
  // The access mode is a field and not a single bit, so it is masked with O_ACCMODE before the
  // comparison.
  EXPECT_EQ(fl & O_ACCMODE, O_WRONLY);
  EXPECT_EQ(fl & O_APPEND, O_APPEND);
  EXPECT_EQ(sidecar_log_path(tmp / "d"), tmp / "d/logs/sidecar.log");
  EXPECT_EQ(sidecar_log_path(""), "logs/sidecar.log");

  ASSERT_EQ(::mkdir((tmp / "e").c_str(), 0777), 0);
  testing::write_file(tmp / "e/logs", "");
  EXPECT_EQ(open_sidecar_log(tmp / "e"), -1);
}

// A data directory whose logs/ other users can write (mode 0777), as in a
// data directory shared through a group or planted under /tmp.
std::string shared_logs(const TempDir& tmp) {
  // The umask cuts the mode given to mkdir, so it takes the chmod to make logs 0777 under any
  // umask. The data directory above it stays at 0755 or less.
  const std::string logs = tmp / "data/logs";
  ::mkdir((tmp / "data").c_str(), 0755);
  ::mkdir(logs.c_str(), 0755);
  ::chmod(logs.c_str(), 0777);
  return logs;
}

// Passed only to lchown and chown, as user and as group; they take plain numbers, so no such
// account has to exist.
constexpr uid_t kNobody = 65534;

// One launch's worth of log lines, in a child process of its own (a
// refusal is told once per process): `lines` calls of append_log, with
// standard error captured. A child that blocks is ended by SIGALRM and
// fails the test. Returns what reached standard error.
std::string launch_lines(const TempDir& tmp, const std::string& data,
                         std::initializer_list<const char*> lines) {
  const std::string err = tmp / "stderr";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::alarm(10);
    // Replaces descriptor 2 in the child only. The child leaves through _exit, which runs no
    // destructors, so the objects copied from the test by fork are not torn down there.
    CaptureStderr capture(err);
    for (const char* line : lines) append_log(data, line);
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // False when a signal ended the child, be it the SIGALRM of a blocked open or a crash.
  EXPECT_TRUE(WIFEXITED(status)) << "the child hung or crashed on the log";
  return read_file(err);
}

// Tests compare this line word for word, so a change of the message in the log code has to be made
// here too.
std::string refusal(const std::string& log, const std::string& why) {
  return "Not writing to " + log + ": other users can write to its directory, and the log there " +
         why + "\n";
}

TEST(SharedLogDir, LinkOfAnotherUserIsNotFollowed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a link to uid 65534";
  TempDir tmp;
  const std::string logs = shared_logs(tmp);
  testing::write_file(tmp / "bashrc", "mine\n");
  ASSERT_EQ(::symlink((tmp / "bashrc").c_str(), (logs + "/sidecar.log").c_str()), 0);
  // lchown changes the link itself; chown would follow it and give away bashrc instead.
  ASSERT_EQ(::lchown((logs + "/sidecar.log").c_str(), kNobody, kNobody), 0);

  // One line saying why, however many times the log is opened.
  EXPECT_EQ(launch_lines(tmp, tmp / "data", {"first", "second"}),
            refusal(logs + "/sidecar.log", "is a symbolic link owned by another user") +
                "first\nsecond\n");
  EXPECT_EQ(read_file(tmp / "bashrc"), "mine\n");
}

TEST(SharedLogDir, OwnLinkIsFollowedAndFifoOrDeviceRefusedWithoutWaiting) {
  TempDir tmp;
  const std::string logs = shared_logs(tmp);
  // Our own link, relative to the directory that holds it.
  testing::write_file(tmp / "elsewhere", "");
  // Resolved from data/logs, where the link lies, so ../../elsewhere is the file directly under
  // tmp.
  ASSERT_EQ(::symlink("../../elsewhere", (logs + "/sidecar.log").c_str()), 0);
  EXPECT_EQ(launch_lines(tmp, tmp / "data", {"first", "second"}), "first\nsecond\n");
  EXPECT_EQ(read_file(tmp / "elsewhere"), "first\nsecond\n");

  // A FIFO without a reader would block a plain open for ever; one with a
  // reader would take the lines away. A device is never opened.
  std::string left_out;
  for (const char* planted : {"fifo", "fifo with reader", "device", "own link to a fifo"}) {
    SCOPED_TRACE(planted);
    TempDir t;
    const std::string l = shared_logs(t);
    const std::string log = l + "/sidecar.log";
    const std::string name = planted;
    // Declared outside the branches so that the FIFO still has its reader while the child runs.
    // With O_NONBLOCK, opening the read end returns at once though there is no writer.
    UniqueFd reader;
    if (name == "device") {
      if (auto why = emulator_differs(EmulatorDifference::kRootIsTheSysroot)) {
        // GTEST_SKIP would leave the whole test here, so the reason is kept and reported after the
        // other cases have run.
        left_out = *why + ": the case \"device\" (a link to /dev/null) is left out";
        continue;
      }
      ASSERT_EQ(::symlink("/dev/null", (t / "null").c_str()), 0);
      ASSERT_EQ(::rename((t / "null").c_str(), log.c_str()), 0);
      // A link to a device is ours here; the type check refuses it.
    } else if (name == "own link to a fifo") {
      ASSERT_EQ(::mkfifo((t / "f").c_str(), 0666), 0);
      ASSERT_EQ(::symlink("../../f", log.c_str()), 0);
    } else {
      ASSERT_EQ(::mkfifo(log.c_str(), 0666), 0);
      if (name == "fifo with reader")
        reader.reset(::open(log.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    }
    EXPECT_EQ(launch_lines(t, t / "data", {"line", "again"}),
              refusal(log, "is not a regular file") + "line\nagain\n");
    if (reader.valid()) {
      char buf[16];
      // With no writer left, an empty FIFO reads as 0; a positive count would mean that a line had
      // gone into it.
      EXPECT_LE(::read(reader.get(), buf, sizeof buf), 0);
    }
  }
  if (!left_out.empty()) GTEST_SKIP() << left_out;
}

TEST(SharedLogDir, ThePlainCasesAreUnchanged) {
  // In the user's own directory a link and a FIFO of the user's own are
  // opened as before; in a shared one a regular file is, and a new one is
  // created.
  TempDir tmp;
  const std::string own = tmp / "own/logs";
  ::mkdir((tmp / "own").c_str(), 0755);
  ::mkdir(own.c_str(), 0755);
  ::chmod(own.c_str(), 0755);
  ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0600), 0);
  ASSERT_EQ(::symlink((tmp / "fifo").c_str(), (own + "/sidecar.log").c_str()), 0);
  // The reader has to exist before append_log opens the FIFO, as a plain open for writing waits
  // for one. The line then rests in the FIFO's buffer until the read below.
  UniqueFd reader(::open((tmp / "fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  {
    CaptureStderr capture(tmp / "stderr");
    append_log(tmp / "own", "through my fifo");
  }
  char buf[64] = {};
  EXPECT_EQ(std::string(buf, static_cast<size_t>(::read(reader.get(), buf, sizeof buf))),
            "through my fifo\n");
  EXPECT_EQ(read_file(tmp / "stderr"), "through my fifo\n");

  const std::string logs = shared_logs(tmp);
  {
    CaptureStderr capture(tmp / "stderr");
    append_log(tmp / "data", "new");
    UniqueFd fd(open_sidecar_log(tmp / "data"));
    ASSERT_TRUE(fd.valid());
    // O_NONBLOCK is in the mask so that a descriptor handed back in non-blocking mode fails the
    // check.
    EXPECT_EQ(::fcntl(fd.get(), F_GETFL) & (O_ACCMODE | O_APPEND | O_NONBLOCK),
              O_WRONLY | O_APPEND);
    EXPECT_EQ(::fcntl(fd.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  }
  EXPECT_EQ(read_file(logs + "/sidecar.log"), "new\n");
  EXPECT_EQ(read_file(tmp / "stderr"), "new\n");
}

TEST(LogDecisions, OnWhatFstatSays) {
  // A fixed uid, not that of the process, so the rows for root and for uid 1001 mean the same
  // whoever runs the test.
  const uid_t me = 1000;
  const auto st = [](mode_t mode, uid_t uid, nlink_t links = 1) {
    struct stat s = {};
    s.st_mode = mode;
    s.st_uid = uid;
    s.st_nlink = links;
    return s;
  };
  EXPECT_FALSE(others_can_write(st(S_IFDIR | 0755, me), me));
  EXPECT_FALSE(others_can_write(st(S_IFDIR | 0700, me), me));
  EXPECT_TRUE(others_can_write(st(S_IFDIR | 0775, me), me));   // a shared group
  EXPECT_TRUE(others_can_write(st(S_IFDIR | 01777, me), me));  // sticky or not
  EXPECT_TRUE(others_can_write(st(S_IFDIR | 0700, 0), me));     // root's
  EXPECT_TRUE(others_can_write(st(S_IFDIR | 0700, 1001), me));

  // Here root counts as well as the user, and the mode plays no part: a directory like /tmp,
  // root's with 01777, passes, though others_can_write is true of it.
  EXPECT_TRUE(trusted_step(st(S_IFLNK | 0777, me), me));
  EXPECT_TRUE(trusted_step(st(S_IFDIR | 01777, 0), me));
  EXPECT_FALSE(trusted_step(st(S_IFLNK | 0777, 1001), me));

  // The type is judged before the owner: root's character device gives kNotRegular, while root's
  // regular file gives kFileOfOther.
  const struct {
    struct stat file;
    Refusal verdict;
  } files[] = {
      {st(S_IFREG | 0644, me), Refusal::kNone},
      {st(S_IFREG | 0600, 0), Refusal::kFileOfOther},  // root's too: not the user's
      {st(S_IFREG | 0666, 1001), Refusal::kFileOfOther},
      {st(S_IFREG | 0600, me, 2), Refusal::kManyLinks},
      {st(S_IFIFO | 0600, me), Refusal::kNotRegular},
      {st(S_IFCHR | 0666, 0), Refusal::kNotRegular},
      {st(S_IFDIR | 0700, me), Refusal::kNotRegular},
  };
  for (const auto& f : files) EXPECT_EQ(judge_log_file(f.file, me), f.verdict) << f.file.st_mode;
}

TEST(SharedLogDir, NewLogIsPrivateAndAHardLinkedOneRefused) {
  TempDir tmp;
  const std::string logs = shared_logs(tmp);
  // The child inherits this umask, which would leave 0644 or 0660 untouched, so the 0600 found
  // below must come from the mode the log is created with.
  const mode_t old = ::umask(002);
  EXPECT_EQ(launch_lines(tmp, tmp / "data", {"one"}), "one\n");
  ::umask(old);
  struct stat st;
  ASSERT_EQ(::stat((logs + "/sidecar.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(read_file(logs + "/sidecar.log"), "one\n");

  // A second name for the file: whoever made it may read or cut the log.
  ASSERT_EQ(::link((logs + "/sidecar.log").c_str(), (tmp / "other-name").c_str()), 0);
  EXPECT_EQ(launch_lines(tmp, tmp / "data", {"two"}),
            refusal(logs + "/sidecar.log", "has more than one link") + "two\n");
  EXPECT_EQ(read_file(tmp / "other-name"), "one\n");
}

TEST(SharedLogDir, LogsLinkIsFollowedOnlyInTheUsersOwnDataDirectory) {
  TempDir tmp;
  ASSERT_EQ(::mkdir((tmp / "elsewhere").c_str(), 0755), 0);
  for (const mode_t data_mode : {0755, 0775}) {
    SCOPED_TRACE(data_mode);
    // to_string prints the mode in decimal, so the directories are data493 (0755) and data509
    // (0775).
    const std::string data = tmp / ("data" + std::to_string(data_mode));
    ASSERT_EQ(::mkdir(data.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(data.c_str(), data_mode), 0);
    ASSERT_EQ(::symlink((tmp / "elsewhere").c_str(), (data + "/logs").c_str()), 0);
    const std::string err = launch_lines(tmp, data, {"line"});
    if (data_mode == 0755) {
      EXPECT_EQ(err, "line\n");
    } else {
      EXPECT_EQ(err, "Not writing to " + data +
                         "/logs/sidecar.log: other users can write to its directory, and its "
                         "directory is a symbolic link\nline\n");
    }
  }
  // Both data directories link to this one elsewhere, so a single line shows that only the 0755
  // launch wrote.
  EXPECT_EQ(read_file(tmp / "elsewhere/sidecar.log"), "line\n");
}

TEST(SharedLogDir, OwnLinkIsFollowedOnlyThroughStepsOfTheUserOrRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a directory to uid 65534";
  TempDir tmp;
  const std::string logs = shared_logs(tmp);
  ASSERT_EQ(::mkdir((tmp / "theirs").c_str(), 0755), 0);
  ASSERT_EQ(::chown((tmp / "theirs").c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(::mkdir((tmp / "mine").c_str(), 0755), 0);
  testing::write_file(tmp / "theirs/log", "");
  testing::write_file(tmp / "mine/log", "");
  // Through a directory of the other user's, whether named in the target or
  // reached through a link of the user's own on the way.
  ASSERT_EQ(::symlink("theirs", (tmp / "via").c_str()), 0);
  // From data/logs, ../../ is tmp. In the third case via leads into theirs and .. back to tmp, so
  // the file reached is the user's own; it is refused all the same, because the walk passed
  // through theirs. Cancelling "via/.." in the text would miss that.
  const struct {
    std::string target;
    const char* reason;  // nullptr: followed
  } cases[] = {
      {"../../mine/log", nullptr},
      {tmp / "mine/log", nullptr},  // from / down
      {"../../via/../mine/log", "leads through a directory of another user"},
      {"../../theirs/log", "leads through a directory of another user"},
      {"../../via/log", "leads through a directory of another user"},
  };
  std::string left_out;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    if (c.target.front() == '/') {
      if (auto why = emulator_differs(EmulatorDifference::kRootIsTheSysroot)) {
        left_out = *why + ": the case of an absolute target is left out";
        continue;
      }
    }
    ::unlink((logs + "/sidecar.log").c_str());
    ASSERT_EQ(::symlink(c.target.c_str(), (logs + "/sidecar.log").c_str()), 0);
    const std::string err = launch_lines(tmp, tmp / "data", {"x"});
    EXPECT_EQ(err, c.reason ? refusal(logs + "/sidecar.log", c.reason) + "x\n" : "x\n");
  }
  // Two cases are followed and add an "x" each; without the absolute one there is only one.
  EXPECT_EQ(read_file(tmp / "mine/log"), left_out.empty() ? "x\nx\n" : "x\n");
  EXPECT_EQ(read_file(tmp / "theirs/log"), "");
  if (!left_out.empty()) GTEST_SKIP() << left_out;
}

}  // namespace
}  // namespace quorvane
