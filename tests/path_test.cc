#include "paths/path.h"

#include <gtest/gtest.h>

namespace quorvane {
namespace {

struct Case {
  std::string input;
  std::string expected;
};

TEST(JoinPath, FollowsTheSeparatorRule) {
  const struct {
    const char* base;
    const char* name;
    const char* expected;
  } cases[] = {
      {"", "logs", "logs"},
      {"/", "logs", "/logs"},
      {"/data", "logs", "/data/logs"},
      {"/data/", "logs", "/data/logs"},
      {"/data//", "logs", "/data//logs"},
      {"a//b/../c", "d", "a//b/../c/d"},
      {"quorvane-data", ".run", "quorvane-data/.run"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(join_path(c.base, c.name), c.expected) << c.base << " + " << c.name;
}

TEST(StripExtendedPath, CleansEndsQuotesAndOnePrefix) {
  const Case cases[] = {
      {"", ""},
      {"/opt/app", "/opt/app"},
      {"\"\"\"", ""},
      {" \"/opt/app\" ", "/opt/app"},
      {"\" /opt/app \"", " /opt/app "},  // white space inside quotes survives
      {"\"\"/opt/app\"", "/opt/app"},
      {"\\\\?\\C:\\App", "C:\\App"},
      {"//?/C:/App", "C:/App"},
      {"/?/opt/app", "opt/app"},
      {"\\\\?\\", ""},
      {"//?/", ""},
      {"/?/", ""},
      {"//?", "//?"},
      {"\\\\?\\\\\\?\\x", "\\\\?\\x"},  // only one prefix goes
      {"//?//?/x", "/?/x"},
      {" \\\\?\\\"q\"", "\"q"},  // the prefix is looked for after the quotes
      {"\t/a\n\v\f\r", "/a"},
      {"\xC2\xA0/a\xE3\x80\x80", "/a"},            // no-break, ideographic space
      {"\xC2\x85\xE1\x9A\x80/a\xE2\x80\xAF\xE2\x81\x9F", "/a"},
      {"\xE2\x80\x80\xE2\x80\x8A/a\xE2\x80\xA8\xE2\x80\xA9", "/a"},
      {"\xE2\x80\x8B/a\xE2\x80\x8B", "\xE2\x80\x8B/a\xE2\x80\x8B"},  // U+200B stays
      {"\xE2\x80\x8C/a", "\xE2\x80\x8C/a"},                           // U+200C stays
      {"  /a b  ", "/a b"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(strip_extended_path(c.input), c.expected) << '[' << c.input << ']';
}

#define FFFD "\xEF\xBF\xBD"

TEST(Utf8Lossy, ReplacesEachMaximalSubpartOnce) {
  // The Unicode standard's own examples of ill-formed sequences.
  const Case cases[] = {
      {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
       "a" FFFD FFFD FFFD "b" FFFD "c" FFFD FFFD "d"},
      {"\xC0\xAF\xE0\x80\xBF\xF0\x81\x82\x41",
       FFFD FFFD FFFD FFFD FFFD FFFD FFFD FFFD "A"},
      {"\xED\xA0\x80\xED\xBF\xBF\xED\xAF\x41",
       FFFD FFFD FFFD FFFD FFFD FFFD FFFD FFFD "A"},
      {"\xF4\x91\x92\x93\xFF\x41\x80\xBF\x42",
       FFFD FFFD FFFD FFFD FFFD "A" FFFD FFFD "B"},
      {"\xE1\x80\xE2\xF0\x91\x92\xF1\xBF\x41", FFFD FFFD FFFD FFFD "A"},
      {"/opt/\xFF/x", "/opt/" FFFD "/x"},
      {"\xE2\x82", FFFD},  // truncated at the end
      {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},  // U+10FFFF is fine
      {"\xEF\xBF\xBD", "\xEF\xBF\xBD"},
      {"plain", "plain"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_lossy(c.input), c.expected) << ::testing::PrintToString(c.input);
    EXPECT_EQ(is_valid_utf8(c.input), c.input == c.expected);
  }
}

TEST(PathBufNative, DecodesThenCleans) {
  const Case cases[] = {
      {"/opt/app\xFF", "/opt/app" FFFD},
      {" \"/opt/\xC3\xA9t\xC3\xA9\" ", "/opt/\xC3\xA9t\xC3\xA9"},
      // A byte that is not a white space character is not trimmed, even
      // when it shares a lead byte with one.
      {"\xC2/a\xC2", FFFD "/a" FFFD},
      {"\\\\?\\\"/opt/app\"", "\"/opt/app"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(path_buf_native(c.input), c.expected) << ::testing::PrintToString(c.input);
  // Cleaning twice, as the install root is: prefix first, then the quotes.
  EXPECT_EQ(path_buf_native(strip_extended_path("\\\\?\\\"/opt/app\"")), "/opt/app");
}

}  // namespace
}  // namespace quorvane
