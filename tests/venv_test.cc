/*
 * Checks find_venv_python() in two ways. A recording predicate pins down which paths it asks
 * about, in which order and when it stops, without touching the disk. The real is_regular_file
 * then runs on small trees that make() builds in a TempDir, each paired with the path that must be
 * found.
 */
#include "paths/venv.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

#include "os/fs.h"
#include "support/temp_dir.h"

namespace quorvane {
namespace {

using testing::TempDir;

TEST(FindVenvPython, TriesSixPlacesInOrderAndStopsAtTheFirstFile) {
  std::vector<std::string> asked;
  size_t hit = 0;  // the number of the call that answers true; 0 for none
  const FileTest record = [&](const std::string& path) {
    asked.push_back(path);
    // The path is already in `asked` here, so calls count from 1 and a `hit` of 0 matches none of
    // them.
    return asked.size() == hit;
  };
  EXPECT_EQ(find_venv_python("/r", record), std::nullopt);
  const std::vector<std::string> expected = {
      "/r/.venv/python.exe",         "/r/.venv/python3.exe",
      "/r/.venv/Scripts/python.exe", "/r/.venv/Scripts/python3.exe",
      "/r/.venv/bin/python3",        "/r/.venv/bin/python",
  };
  EXPECT_EQ(asked, expected);

  asked.clear();
  hit = 4;
  // A root that ends in a slash must not give a double one.
  EXPECT_EQ(find_venv_python("/r/", record), "/r/.venv/Scripts/python3.exe");
  EXPECT_EQ(asked.size(), 4u);

  asked.clear();
  hit = 6;
  // An empty root must give a relative path: a leading slash would make it "/.venv/bin/python".
  EXPECT_EQ(find_venv_python("", record), ".venv/bin/python");
}

enum Kind { kFile, kDir, kDangling, kLinkToFile, kNoExec };

struct Entry {
  const char* rel;
  Kind kind;
};

// The links point to "missing", which is not created, or to "target", which lies in the root and
// so is none of the six candidates itself.
void make(const TempDir& tmp, const Entry& e) {
  const std::filesystem::path p = tmp / e.rel;
  std::filesystem::create_directories(p.parent_path());
  switch (e.kind) {
    case kFile: testing::write_file(p, "#!/bin/sh\n"); ::chmod(p.c_str(), 0755); break;
    case kNoExec: testing::write_file(p, ""); ::chmod(p.c_str(), 0644); break;
    case kDir: std::filesystem::create_directory(p); break;
    case kDangling: std::filesystem::create_symlink(tmp / "missing", p); break;
    case kLinkToFile:
      testing::write_file(tmp / "target", "");
      std::filesystem::create_symlink(tmp / "target", p);
      break;
  }
}

TEST(FindVenvPython, FirstRegularFileWins) {
  const struct {
    std::vector<Entry> entries;
    const char* found;  // relative to the root, or nullptr
  } cases[] = {
      {{}, nullptr},
      {{{".venv/bin/python3", kFile}, {".venv/bin/python", kFile}}, ".venv/bin/python3"},
      {{{".venv/bin/python", kFile}}, ".venv/bin/python"},
      {{{".venv/python.exe", kFile}, {".venv/bin/python3", kFile}}, ".venv/python.exe"},
      {{{".venv/Scripts/python3.exe", kFile}, {".venv/bin/python3", kFile}},
       ".venv/Scripts/python3.exe"},
      {{{".venv/bin/python3", kDir}, {".venv/bin/python", kFile}}, ".venv/bin/python"},
      {{{".venv/bin/python3", kDangling}}, nullptr},
      {{{".venv/bin/python3", kDir}}, nullptr},
      {{{".venv/bin/python3", kLinkToFile}}, ".venv/bin/python3"},
      {{{".venv/bin/python3", kNoExec}}, ".venv/bin/python3"},
  };
  for (const auto& c : cases) {
    // A new directory for each case keeps the entries of one from being found in the next.
    TempDir tmp;
    for (const Entry& e : c.entries) make(tmp, e);
    const std::optional<Path> found = find_venv_python(tmp.path(), is_regular_file);
    if (c.found == nullptr) {
      // `*found` is evaluated only when the expectation fails, that is, when there is a value.
      EXPECT_FALSE(found) << *found;
    } else {
      EXPECT_EQ(found, tmp / c.found);
    }
  }
}

TEST(FindVenvPython, EmptyRootLooksInTheWorkingDirectory) {
  TempDir tmp;
  make(tmp, {".venv/bin/python", kFile});
  char old[4096];
  ASSERT_NE(::getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(::chdir(tmp.path().c_str()), 0);
  const std::optional<Path> found = find_venv_python("", is_regular_file);
  // Going back comes before the expectation and before `tmp` is removed, so later tests start
  // where this one did.
  ASSERT_EQ(::chdir(old), 0);
  EXPECT_EQ(found, ".venv/bin/python");
}

}  // namespace
}  // namespace quorvane
