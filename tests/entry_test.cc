/*
 * Checks how install_root_from_env turns QUORVANE_ROOT into a path, feeding it fake environments
 * and then confirming that this was the one name asked for, once.
 */
#include "launcher/entry.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "support/fake_env.h"

namespace quorvane {
namespace {

using testing::FakeEnv;

TEST(InstallRootFromEnv, RawEmptinessDecidesThenTheValueIsCleanedTwice) {
  // An unset, empty or ill-formed UTF-8 value gives nullopt, but a lone space counts as set and
  // cleans to an empty path. In the last row the first cleaning leaves \\?\x and the second leaves
  // x.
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
