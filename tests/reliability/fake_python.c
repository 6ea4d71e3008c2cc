// Stands in for the venv interpreter in the reliability tests. What it
// does is chosen through the environment, which the launcher passes on:
//   REL_RECORD=FILE   write argv, working directory and open descriptors
//                     (number and target) to FILE
//   REL_TAG=T, REL_LINES=N
//                     write N lines of known content, one write(2) per
//                     line, alternating standard output and error
//   REL_SIGNAL=S      end by signal S
//   REL_EXIT=N        exit with code N (default 0)
// Run as `fake_python --line TAG J` it prints line J of tag TAG.
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "line_content.h"

static void record(const char* file, int argc, char** argv) {
  FILE* out = fopen(file, "we");
  if (out == NULL) exit(120);
  for (int i = 0; i < argc; ++i) fprintf(out, "arg %s\n", argv[i]);
  char cwd[PATH_MAX];
  if (getcwd(cwd, sizeof cwd) != NULL) fprintf(out, "cwd %s\n", cwd);
  DIR* dir = opendir("/proc/self/fd");
  if (dir == NULL) exit(121);
  struct dirent* e;
  while ((e = readdir(dir)) != NULL) {
    if (e->d_name[0] == '.') continue;
    int fd = atoi(e->d_name);
    // The listing's own descriptor and the record file are ours, not
    // inherited.
    if (fd == dirfd(dir) || fd == fileno(out)) continue;
    char link[64], target[PATH_MAX];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, target, sizeof target - 1);
    target[n < 0 ? 0 : n] = '\0';
    fprintf(out, "fd %d %s\n", fd, target);
  }
  closedir(dir);
  if (fclose(out) != 0) exit(122);
}

static void write_lines(const char* tag, int count) {
  char line[LINE_MAX_BYTES];
  for (int j = 0; j < count; ++j) {
    size_t len = make_line(line, tag, j);
    int fd = (j % 2 == 0) ? 1 : 2;
    // One write per line; a short write would split it, so treat it as
    // the failure it is for this test.
    ssize_t n;
    do {
      n = write(fd, line, len);
    } while (n < 0 && errno == EINTR);
    if (n != (ssize_t)len) exit(123);
  }
}

int main(int argc, char** argv) {
  // The tests ask the helper itself for the lines it writes, so that the
  // content is defined in one place.
  if (argc == 4 && strcmp(argv[1], "--line") == 0) {
    char line[LINE_MAX_BYTES];
    size_t len = make_line(line, argv[2], atoi(argv[3]));
    return fwrite(line, 1, len, stdout) == len ? 0 : 1;
  }
  const char* v;
  if ((v = getenv("REL_RECORD")) != NULL) record(v, argc, argv);
  if ((v = getenv("REL_LINES")) != NULL) {
    const char* tag = getenv("REL_TAG");
    write_lines(tag != NULL ? tag : "-", atoi(v));
  }
  if ((v = getenv("REL_SIGNAL")) != NULL) {
    int sig = atoi(v);
    signal(sig, SIG_DFL);
    raise(sig);
    return 124;
  }
  v = getenv("REL_EXIT");
  return v != NULL ? atoi(v) : 0;
}
