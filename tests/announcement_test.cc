/*
 * Checks how an announcement is parsed and which file metadata is accepted around it. The parser
 * runs over a table file and then over inputs built here, and its refusals are compared by their
 * exact text. The two stat checks get made-up stat values instead of real files, so owners and
 * file types need no set-up or privileges.
 */
#include "client/announcement.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/case_table.h"

namespace quorvane::client {
namespace {

// The table shared with the Python client's tests.
const char kCases[] = QUORVANE_SOURCE_DIR "/tests/client_cases/announcement.tsv";

using quorvane::testing::split_tabs;
using quorvane::testing::unescape;

TEST(ParseAnnouncement, AgreesWithTheSharedTable) {
  std::ifstream table(kCases);
  ASSERT_TRUE(table) << kCases;
  int cases = 0;
  for (std::string line; std::getline(table, line);) {
    if (line.empty() || line[0] == '#') continue;
    const auto columns = split_tabs(line);
    // The columns are the case's name, the escaped input, "refused" or "accepted", and the
    // expected reason or fields.
    ASSERT_EQ(columns.size(), 4U) << line;
    ++cases;
    const auto result = parse_announcement(unescape(columns[1]));
    if (columns[2] == "refused") {
      // ASSERT, because std::get on the wrong alternative would throw; it ends the whole test,
      // while a wrong reason only fails its own row.
      ASSERT_TRUE(std::holds_alternative<Refusal>(result)) << columns[0];
      EXPECT_EQ(std::get<Refusal>(result).reason, columns[3]) << columns[0];
      continue;
    }
    ASSERT_EQ(columns[2], "accepted") << line;
    ASSERT_TRUE(std::holds_alternative<Announcement>(result))
        << columns[0] << ": " << std::get<Refusal>(result).reason;
    const auto& a = std::get<Announcement>(result);
    std::ostringstream seen;
    // The fields are joined by single spaces to match the fourth column, as in "3 7 80 " and then
    // the token.
    seen << a.contract << ' ' << a.pid << ' ' << a.port << ' ' << a.token;
    EXPECT_EQ(seen.str(), columns[3]) << columns[0];
  }
  // A table with nothing but comments and blank lines would otherwise pass unnoticed.
  EXPECT_GT(cases, 0);
}

// Numbers beyond 64 bits: Python keeps them whole; here a contract
// version saturates and a pid beyond pid_t is refused at once (the Python
// client refuses it a step later, finding no such process).
TEST(ParseAnnouncement, HandlesNumbersBeyondSixtyFourBits) {
  const std::string token(64, 'a');
  auto parse = [&](const std::string& contract, const std::string& pid) {
    return parse_announcement("{\"contract\": " + contract + ", \"pid\": " + pid +
                              ", \"port\": 80, \"token\": \"" + token + "\"}");
  };
  const auto big = parse("123456789012345678901234567890", "7");
  ASSERT_TRUE(std::holds_alternative<Announcement>(big));
  EXPECT_EQ(std::get<Announcement>(big).contract, INT64_MAX);
  // The first is one more than a 32-bit pid_t holds, the second overflows 64 bits too; both must
  // give the same reason.
  for (const char* pid : {"2147483648", "123456789012345678901234567890"}) {
    const auto refused = parse("3", pid);
    ASSERT_TRUE(std::holds_alternative<Refusal>(refused)) << pid;
    EXPECT_EQ(std::get<Refusal>(refused).reason, "backend.json names no valid pid");
  }
}

TEST(ParseAnnouncement, RefusesNestingBeyondItsDepth) {
  const std::string token(64, 'a');
  const std::string head = "{\"contract\": 3, \"pid\": 7, \"port\": 80, \"token\": \"" + token +
                           "\", \"x\": ";
  // The brackets balance and the other fields are well-formed, so only the depth can cause the
  // refusal.
  const auto deep = parse_announcement(head + std::string(2000, '[') + std::string(2000, ']') +
                                       "}");
  ASSERT_TRUE(std::holds_alternative<Refusal>(deep));
  EXPECT_EQ(std::get<Refusal>(deep).reason, "backend.json is not JSON");
}

struct stat stat_of(mode_t mode, uid_t uid) {
  struct stat st {};
  st.st_mode = mode;
  st.st_uid = uid;
  return st;
}

// A stat as seen by uid 1000, and what is wrong with it.
struct StatCase {
  mode_t mode;
  uid_t uid;
  // Nothing when the stat is to be accepted, otherwise the exact reason.
  std::optional<std::string> why;
};

// Reading by others is allowed (0755) and the sticky bit does no harm (01700), but a write bit for
// group or others refuses. The symbolic link also has those write bits, so its case fixes the
// order too: the type is reported before the mode.
TEST(CheckRunDir, TrustsOnlyTheUsersDirectoryThatOnlyTheUserWrites) {
  const StatCase cases[] = {
      {S_IFDIR | 0755, 1000, std::nullopt},
      {S_IFDIR | 01700, 1000, std::nullopt},
      {S_IFLNK | 0777, 1000, "it is not a directory"},
      {S_IFREG | 0700, 1000, "it is not a directory"},
      {S_IFDIR | 0700, 1001, "it belongs to uid 1001, not to this user (uid 1000)"},
      {S_IFDIR | 0770, 1000, "group or others may write to it (mode 0770)"},
      {S_IFDIR | 01702, 1000, "group or others may write to it (mode 1702)"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(check_run_dir(stat_of(c.mode, c.uid), 1000), c.why) << std::oct << c.mode;
}

// The mode must match exactly, special bits included: 0400 is refused although it grants less, and
// 04600 because of the set-user-ID bit. Root's file is refused like any other user's.
TEST(CheckAnnouncementFile, TrustsOnlyTheUsersFileOfMode0600) {
  const StatCase cases[] = {
      {S_IFREG | 0600, 1000, std::nullopt},
      {S_IFIFO | 0600, 1000, "it is not a regular file"},
      {S_IFDIR | 0600, 1000, "it is not a regular file"},
      {S_IFREG | 0600, 0, "it belongs to uid 0, not to this user (uid 1000)"},
      {S_IFREG | 0400, 1000, "its mode is 0400, not 0600"},
      {S_IFREG | 0644, 1000, "its mode is 0644, not 0600"},
      {S_IFREG | 04600, 1000, "its mode is 4600, not 0600"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(check_announcement_file(stat_of(c.mode, c.uid), 1000), c.why) << std::oct << c.mode;
}

}  // namespace
}  // namespace quorvane::client
