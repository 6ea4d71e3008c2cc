/*
 * Exercises the file helpers against real directories, files and links made in a temporary
 * directory for each test. The tables pair a path with the expected outcome, covering links that
 * resolve, links that dangle and plain files in the way. The descriptor tests open a base
 * directory first and then reach its entries by name relative to it.
 */
#include "os/fs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "os/unique_fd.h"
#include "support/temp_dir.h"

namespace quorvane {
namespace {

using testing::TempDir;
using testing::write_file;

TEST(CreateDirAll, CreatesMissingParentsAndAcceptsDirectories) {
  TempDir tmp;
  write_file(tmp / "file", "x");
  ASSERT_EQ(::mkdir((tmp / "real").c_str(), 0777), 0);
  ASSERT_EQ(::symlink((tmp / "real").c_str(), (tmp / "link").c_str()), 0);
  ASSERT_EQ(::symlink((tmp / "nowhere").c_str(), (tmp / "dangling").c_str()), 0);

  const struct {
    std::string path;
    bool ok;
  } cases[] = {
      {"", true},
      {tmp / "a/b/c", true},
      {tmp / "a/b/c", true},  // already there
      {tmp / "t/u//v/", true},
      {tmp / "link", true},    // a link to a directory is a directory
      {tmp / "link/new/deeper", true},
      {tmp / "file", false},   // something else is in the way
      {tmp / "file/sub", false},
      {tmp / "dangling", false},
      {"/proc/self/no/such/place", false},
  };
  // Rows run in order on one tree: the second a/b/c finds what the first one made, and
  // link/new/deeper builds on the existing link.
  for (const auto& c : cases) {
    EXPECT_EQ(create_dir_all(c.path), c.ok) << c.path;
    // The empty path is left out because creating it succeeds with nothing made, and is_dir("") is
    // false.
    if (c.ok && !c.path.empty()) EXPECT_TRUE(is_dir(c.path)) << c.path;
  }
  // The directories asked for through the link must have landed in its target.
  EXPECT_TRUE(is_dir(tmp / "real/new/deeper"));
}

TEST(CreateDirAll, RelativePathsResolveAgainstTheWorkingDirectory) {
  TempDir tmp;
  char old[4096];
  ASSERT_NE(::getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(::chdir(tmp.path().c_str()), 0);
  const bool ok = create_dir_all("x/y");
  // The working directory belongs to the whole process, so it is restored before the result is
  // judged; otherwise later tests would run inside a directory that is about to be removed.
  ASSERT_EQ(::chdir(old), 0);
  EXPECT_TRUE(ok);
  EXPECT_TRUE(is_dir(tmp / "x/y"));
}

TEST(FileTypes, FollowLinksAndTreatErrorsAsFalse) {
  TempDir tmp;
  write_file(tmp / "file", "x");
  ASSERT_EQ(::symlink((tmp / "file").c_str(), (tmp / "to-file").c_str()), 0);
  ASSERT_EQ(::symlink(tmp.path().c_str(), (tmp / "to-dir").c_str()), 0);
  ASSERT_EQ(::symlink((tmp / "nowhere").c_str(), (tmp / "dangling").c_str()), 0);

  const struct {
    std::string path;
    bool dir;
    bool regular;
  } cases[] = {
      {tmp.path(), true, false},   {tmp / "file", false, true},
      {tmp / "to-file", false, true}, {tmp / "to-dir", true, false},
      {tmp / "dangling", false, false}, {tmp / "missing", false, false},
      {tmp / "file/below", false, false}, {"/dev/null", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_dir(c.path), c.dir) << c.path;
    EXPECT_EQ(is_regular_file(c.path), c.regular) << c.path;
  }
}

TEST(OpenAt, DirectoryWithOrWithoutItsLinkAndTheEntryItself) {
  TempDir tmp;
  write_file(tmp / "file", "x");
  ASSERT_EQ(::mkdir((tmp / "dir").c_str(), 0700), 0);
  // The target is relative, so it resolves beside the link whatever the working directory is, and
  // read_link below must return exactly these three letters.
  ASSERT_EQ(::symlink("dir", (tmp / "to-dir").c_str()), 0);
  UniqueFd base(open_dir_at(AT_FDCWD, tmp.path().c_str(), false));
  ASSERT_TRUE(base.valid());
  EXPECT_EQ(::fcntl(base.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);

  // The errno matters as well as the failure: a link that may not be followed gives ENOTDIR, just
  // as a plain file does, while an absent name gives ENOENT.
  const struct {
    const char* name;
    bool follow;
    int error;  // 0: opens
  } dirs[] = {
      {"dir", false, 0},      {"to-dir", true, 0},       {"to-dir", false, ENOTDIR},
      {"file", true, ENOTDIR}, {"missing", true, ENOENT},
  };
  for (const auto& d : dirs) {
    // Cleared so that a value left by an earlier row cannot pass for this one's.
    errno = 0;
    UniqueFd fd(open_dir_at(base.get(), d.name, d.follow));
    EXPECT_EQ(fd.valid(), d.error == 0) << d.name;
    if (d.error != 0) EXPECT_EQ(errno, d.error) << d.name;
  }

  // The link itself, its owner and target read from that one descriptor.
  UniqueFd link(open_entry_at(base.get(), "to-dir"));
  struct stat st;
  ASSERT_TRUE(link.valid());
  // An empty name means the descriptor itself, so this sees the link, while the lookup by name
  // with following on, further down, sees the directory.
  ASSERT_TRUE(stat_at(link.get(), "", st, false));
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(read_link(link.get()), "dir");
  ASSERT_TRUE(stat_at(base.get(), "to-dir", st, true));
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  UniqueFd file(open_entry_at(base.get(), "file"));
  EXPECT_EQ(read_link(file.get()), "");  // not a link
}

}  // namespace
}  // namespace quorvane
