// quorvane_data_dir, through the shared library's C interface, against the
// shared table of data-directory cases that the launcher and the Python
// client run too: the same directory, or the same refusal.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quorvane/client.h"
#include "support/data_dir_cases.h"

namespace {

using quorvane::testing::data_dir_cases;

TEST(DataDir, AgreesWithTheSharedTable) {
  const auto cases = data_dir_cases(QUORVANE_SOURCE_DIR "/tests/client_cases/data_dir.tsv");
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    // An environment of the case's variables, with another variable around
    // them that must not count.
    std::vector<std::string> entries{"QUORVANE_DATA_DIRX=/not/this"};
    for (const auto& [name, value] : c.vars) entries.push_back(name + "=" + value);
    std::vector<const char*> envp;
    for (const auto& e : entries) envp.push_back(e.c_str());
    envp.push_back(nullptr);

    char* dir = nullptr;
    quorvane_error* err = nullptr;
    const int status = quorvane_data_dir(envp.data(), &dir, &err);
    if (c.outcome == "accepted") {
      EXPECT_EQ(status, QUORVANE_OK) << c.name;
      EXPECT_EQ(dir == nullptr ? "(null)" : std::string(dir), c.directory) << c.name;
    } else {
      EXPECT_EQ(status, QUORVANE_REFUSED) << c.name;
      EXPECT_EQ(dir, nullptr) << c.name;
      EXPECT_EQ(quorvane_error_step(err), QUORVANE_STEP_DATA_DIR) << c.name;
      EXPECT_EQ(std::string(quorvane_error_message(err)), c.outcome) << c.name;
    }
    quorvane_free(dir);
    quorvane_error_free(err);
  }
}

}  // namespace
