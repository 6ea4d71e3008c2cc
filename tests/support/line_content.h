// The content of the backend lines in the load and fault tests: known from
// the tag and the line number alone, so that a checker can tell a whole
// line from a damaged one. Lengths vary so that writes of many sizes meet
// in the log. The fake interpreter writes these lines and prints any one
// of them on request (`fake_python --line TAG J`); the load test builds
// them here to compare.
#pragma once

#include <cstddef>
#include <cstdio>
#include <cstring>

namespace fake_lines {

constexpr std::size_t kMaxBytes = 512;

// Writes "B <tag> <j> <payload>\n" into `line` and returns its length.
inline std::size_t make_line(char (&line)[kMaxBytes], const char* tag, int j) {
  int n = std::snprintf(line, kMaxBytes, "B %s %d ", tag, j);
  if (n < 0 || n >= static_cast<int>(kMaxBytes) - 2) n = 0;
  std::size_t len = static_cast<std::size_t>(n);
  std::size_t payload =
      static_cast<std::size_t>(j * 37 + static_cast<int>(std::strlen(tag)) * 11) % 400 + 1;
  if (len + payload + 1 > kMaxBytes) payload = kMaxBytes - 1 - len;
  const char fill = static_cast<char>('a' + (j + static_cast<int>(tag[0])) % 26);
  std::memset(line + len, fill, payload);
  len += payload;
  line[len++] = '\n';
  return len;
}

}  // namespace fake_lines
