/*
 * Checks the environment block built for a child from an inherited block and a list of settings.
 * Most cases go through build, which turns the result into strings, so that filtering, order and
 * precedence show in one comparison.
 */
#include "launcher/child_env.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvane {
namespace {

std::vector<std::string> build(std::vector<const char*> block,
                               std::vector<EnvSetting> settings = {}) {
  block.push_back(nullptr);
  ChildEnv env = build_child_env(block.data(), settings);
  EXPECT_EQ(env.entries.back(), nullptr);
  // Copies the text into strings while env, which may own the storage, is still alive, and leaves
  // out the final null, which no string can be made from.
  return {env.entries.begin(), env.entries.end() - 1};
}

using Entries = std::vector<std::string>;

// The '=' that ends a name is looked for after the first byte: "==" has the name "=" and "=D=4"
// the name "=D", while "=x" has none and is dropped.
TEST(BuildChildEnv, FiltersMalformedEntries) {
  EXPECT_EQ(build({"", "A", "=", "==", "=x", "NOEQUALS", "B=", "C=1=2", "=D=4", "\xFF=\xFE"}),
            (Entries{"==", "=D=4", "B=", "C=1=2", "\xFF=\xFE"}));
}

// Names are compared, not whole entries: '+' sorts before '=', so comparing entries would put
// "A+=1" ahead of "A=1". Bytes count as unsigned, which puts \xC3 last.
TEST(BuildChildEnv, SortsByNameInByteOrderAndLaterDuplicatesWin) {
  EXPECT_EQ(build({"b=1", "a=1", "B=1", "a=2", "A+=1", "A=1", "_=1", "a=3", "\xC3\xA9=1"}),
            (Entries{"A=1", "A+=1", "B=1", "_=1", "a=3", "b=1", "\xC3\xA9=1"}));
}

TEST(BuildChildEnv, SettingsReplaceInheritedValuesInTheirOrder) {
  const std::string long_value(100000, 'v');
  EXPECT_EQ(build({"PYTHONPATH=/old:/older", "QUORVANE_ROOT=/old", "PATH=/bin", "Z=1"},
                  {{"QUORVANE_ROOT", "/opt/app"},
                   {"PYTHONPATH", "/opt/app/backend"},
                   {"X", "first"},
                   {"X", "second"},
                   {"L", long_value},
                   {"EMPTY", ""}}),
            (Entries{"EMPTY=", "L=" + long_value, "PATH=/bin", "PYTHONPATH=/opt/app/backend",
                     "QUORVANE_ROOT=/opt/app", "X=second", "Z=1"}));
}

TEST(BuildChildEnv, EmptyOrMissingBlock) {
  EXPECT_EQ(build({}, {{"Q", "1"}}), (Entries{"Q=1"}));
  // Even without a block or settings the result keeps its terminating null.
  ChildEnv env = build_child_env(nullptr, {});
  ASSERT_EQ(env.entries.size(), 1u);
  EXPECT_EQ(env.entries[0], nullptr);
}

TEST(BuildChildEnv, ManySettingsKeepTheirStorage) {
  // Short values live inside the string objects themselves; the storage
  // must never move once an entry points at it.
  std::vector<std::string> names;
  // Counting from 1000 keeps every name at four digits, N1000 to N1099, so byte order equals the
  // order of creation and got[i] matches names[i].
  for (int i = 0; i < 100; ++i) names.push_back("N" + std::to_string(1000 + i));
  std::vector<EnvSetting> settings;
  for (const auto& n : names) settings.push_back({n, "v"});
  Entries got = build({}, settings);
  ASSERT_EQ(got.size(), 100u);
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], names[i] + "=v");
}

}  // namespace
}  // namespace quorvane
