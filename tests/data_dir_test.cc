#include "paths/data_dir.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "support/data_dir_cases.h"
#include "support/fake_env.h"

namespace quorvane {
namespace {

using testing::data_dir_cases;
using testing::FakeEnv;

// The table shared with the client library's tests and the Python
// client's: what the backend is given as QUORVANE_DATA_DIR is the native
// form of the resolved directory.
TEST(ResolveDataDir, AgreesWithTheSharedTable) {
  const auto cases = data_dir_cases(QUORVANE_SOURCE_DIR "/tests/client_cases/data_dir.tsv");
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    FakeEnv env{c.vars, {}};
    const Path directory = path_buf_native(resolve_data_dir(env.lookup()));
    EXPECT_EQ(directory, c.directory) << c.name;
    // Every relative directory, and only those, is refused by a client.
    EXPECT_EQ(c.outcome == "accepted", directory.starts_with('/')) << c.name;
  }
}

// Before it is given to the backend, the resolved directory keeps what
// the fallbacks hold.
TEST(ResolveDataDir, UsesTheFallbacksAsGiven) {
  const struct {
    std::map<std::string, std::string> vars;
    const char* expected;
  } cases[] = {
      {{{"HOME", " /home/u "}}, " /home/u /.local/share/quorvane"},
      {{{"XDG_DATA_HOME", "\"rel\""}}, "\"rel\"/quorvane"},
      {{{"QUORVANE_DATA_DIR", "\" /d \""}}, " /d "},
  };
  for (const auto& c : cases) {
    FakeEnv env{c.vars, {}};
    EXPECT_EQ(resolve_data_dir(env.lookup()), c.expected)
        << ::testing::PrintToString(c.vars);
  }
}

TEST(ResolveDataDir, ReadsEachVariableOnceInOrderAndOnlyAsFarAsNeeded) {
  const struct {
    std::map<std::string, std::string> vars;
    std::vector<std::string> asked;
  } cases[] = {
      {{{"QUORVANE_DATA_DIR", "/d"}}, {"QUORVANE_DATA_DIR"}},
      {{{"XDG_DATA_HOME", "/x"}}, {"QUORVANE_DATA_DIR", "XDG_DATA_HOME"}},
      {{}, {"QUORVANE_DATA_DIR", "XDG_DATA_HOME", "HOME"}},
  };
  for (const auto& c : cases) {
    FakeEnv env{c.vars, {}};
    resolve_data_dir(env.lookup());
    EXPECT_EQ(env.asked, c.asked);
  }
}

}  // namespace
}  // namespace quorvane
