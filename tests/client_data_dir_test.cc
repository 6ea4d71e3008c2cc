// The client library finds the directory the launcher gives the backend,
// and refuses a relative one with the Python client's reason.
#include <gtest/gtest.h>

#include "client/verify.h"
#include "paths/data_dir.h"
#include "support/data_dir_cases.h"
#include "support/fake_env.h"

namespace quorvane::client {
namespace {

using quorvane::testing::data_dir_cases;
using quorvane::testing::FakeEnv;

TEST(ClientDataDir, AgreesWithTheSharedTable) {
  const auto cases = data_dir_cases(QUORVANE_SOURCE_DIR "/tests/client_cases/data_dir.tsv");
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    FakeEnv env{c.vars, {}};
    const std::string directory = path_buf_native(resolve_data_dir(env.lookup()));
    EXPECT_EQ(directory, c.directory) << c.name;
    if (c.outcome == "accepted") continue;
    // Refused before anything is opened.
    Client client(directory);
    const auto result = client.connect();
    ASSERT_TRUE(std::holds_alternative<Problem>(result)) << c.name;
    const Problem& problem = std::get<Problem>(result);
    EXPECT_EQ(problem.outcome, Outcome::kRefused) << c.name;
    EXPECT_EQ(problem.step, Step::kDataDir) << c.name;
    EXPECT_EQ(problem.reason, c.outcome) << c.name;
  }
}

}  // namespace
}  // namespace quorvane::client
