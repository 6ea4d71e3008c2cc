#include "paths/data_dir.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "support/fake_env.h"

namespace quorvane {
namespace {

using testing::FakeEnv;

TEST(ResolveDataDir, FirstPresentVariableWins) {
  const struct {
    std::map<std::string, std::string> vars;
    const char* expected;
  } cases[] = {
      {{}, "quorvane-data"},
      {{{"HOME", "/home/u"}}, "/home/u/.local/share/quorvane"},
      {{{"HOME", "/home/u/"}}, "/home/u/.local/share/quorvane"},
      {{{"HOME", ""}}, ".local/share/quorvane"},
      {{{"HOME", " /home/u "}}, " /home/u /.local/share/quorvane"},  // not cleaned
      {{{"XDG_DATA_HOME", "/xdg"}, {"HOME", "/home/u"}}, "/xdg/quorvane"},
      {{{"XDG_DATA_HOME", ""}, {"HOME", "/home/u"}}, "quorvane"},
      {{{"XDG_DATA_HOME", "\"rel\""}}, "\"rel\"/quorvane"},
      {{{"QUORVANE_DATA_DIR", " \"/d a t a\" "}, {"XDG_DATA_HOME", "/xdg"}}, "/d a t a"},
      {{{"QUORVANE_DATA_DIR", ""}, {"HOME", "/home/u"}}, ""},
      {{{"QUORVANE_DATA_DIR", " \"\" "}}, ""},
      {{{"QUORVANE_DATA_DIR", "//?/C:/data"}}, "C:/data"},
      // A value that is not UTF-8 counts as unset.
      {{{"QUORVANE_DATA_DIR", "/d\xFF"}, {"XDG_DATA_HOME", "/xdg"}}, "/xdg/quorvane"},
      {{{"XDG_DATA_HOME", "/x\xC3"}, {"HOME", "/h"}}, "/h/.local/share/quorvane"},
      {{{"HOME", "\xFF"}}, "quorvane-data"},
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
