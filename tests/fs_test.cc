#include "os/fs.h"

#include <gtest/gtest.h>
#include <unistd.h>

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
  for (const auto& c : cases) {
    EXPECT_EQ(create_dir_all(c.path), c.ok) << c.path;
    if (c.ok && !c.path.empty()) EXPECT_TRUE(is_dir(c.path)) << c.path;
  }
  EXPECT_TRUE(is_dir(tmp / "real/new/deeper"));
}

TEST(CreateDirAll, RelativePathsResolveAgainstTheWorkingDirectory) {
  TempDir tmp;
  char old[4096];
  ASSERT_NE(::getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(::chdir(tmp.path().c_str()), 0);
  const bool ok = create_dir_all("x/y");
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

}  // namespace
}  // namespace quorvane
