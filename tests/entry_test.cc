#include "launcher/entry.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace quorvane {
namespace {

// A fixed environment that also records which names were asked for.
struct FakeEnv {
  std::map<std::string, std::string> vars;
  std::vector<std::string> asked;

  EnvLookup lookup() {
    return [this](const char* name) -> const char* {
      asked.emplace_back(name);
      auto it = vars.find(name);
      return it == vars.end() ? nullptr : it->second.c_str();
    };
  }
};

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

TEST(InstallRootFromEnv, RawEmptinessDecidesThenTheValueIsCleanedTwice) {
  const struct {
    std::map<std::string, std::string> vars;
    std::optional<Path> expected;
  } cases[] = {
      {{}, std::nullopt},
      {{{"QUORVANE_ROOT", ""}}, std::nullopt},
      {{{"QUORVANE_ROOT", "/opt/\xFF"}}, std::nullopt},
      {{{"QUORVANE_ROOT", " "}}, ""},
      {{{"QUORVANE_ROOT", "\"\""}}, ""},
      {{{"QUORVANE_ROOT", "//?/"}}, ""},
      {{{"QUORVANE_ROOT", "/opt/app/"}}, "/opt/app/"},
      {{{"QUORVANE_ROOT", " \"/opt/app\" "}}, "/opt/app"},
      {{{"QUORVANE_ROOT", "\\\\?\\\"/opt/app\""}}, "/opt/app"},
      {{{"QUORVANE_ROOT", "\\\\?\\\\\\?\\x"}}, "x"},
  };
  for (const auto& c : cases) {
    FakeEnv env{c.vars, {}};
    EXPECT_EQ(install_root_from_env(env.lookup()), c.expected)
        << ::testing::PrintToString(c.vars);
    EXPECT_EQ(env.asked, std::vector<std::string>{"QUORVANE_ROOT"});
  }
}

}  // namespace
}  // namespace quorvane
