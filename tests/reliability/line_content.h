// The content of the backend lines in the load and fault tests: known from
// the tag and the line number alone, so that a checker can tell a whole
// line from a damaged one. Lengths vary so that writes of many sizes meet
// in the log.
#pragma once

#include <stdio.h>
#include <string.h>

enum { LINE_MAX_BYTES = 512 };

// Writes "B <tag> <j> <payload>\n" into `line` and returns its length.
static inline size_t make_line(char line[LINE_MAX_BYTES], const char* tag, int j) {
  int n = snprintf(line, LINE_MAX_BYTES, "B %s %d ", tag, j);
  if (n < 0 || n >= LINE_MAX_BYTES - 2) n = 0;
  size_t len = (size_t)n;
  size_t payload = (size_t)(j * 37 + (int)strlen(tag) * 11) % 400 + 1;
  if (len + payload + 1 > LINE_MAX_BYTES) payload = LINE_MAX_BYTES - 1 - len;
  char fill = (char)('a' + (j + (int)tag[0]) % 26);
  memset(line + len, fill, payload);
  len += payload;
  line[len++] = '\n';
  return len;
}
