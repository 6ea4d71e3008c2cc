// Preloaded into the dynamically linked launcher to raise faults that
// strace cannot: library calls that fail without a system call, and
// writes that come back short. Chosen by REL_FAULT:
//   short_write          every write(2) writes at most 3 bytes, and every
//                        other call is first interrupted (EINTR)
//   FUNCTION:ERRNO       the named posix_spawn* function returns ERRNO
//   dup:ERRNO            dup(2) fails with ERRNO
//   exchange:A:B         every open of a file named sidecar.log runs
//                        between two exchanges of the entries A and B
//                        (renameat2 RENAME_EXCHANGE): another user's swap
//                        at the worst moment, after every look and before
//                        the open, and undone before the next look
// The fake backend is linked statically, so none of this reaches it.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int failing(const char* function) {
  const char* fault = getenv("REL_FAULT");
  if (fault == NULL) return 0;
  size_t n = strlen(function);
  if (strncmp(fault, function, n) != 0 || fault[n] != ':') return 0;
  return atoi(fault + n + 1);
}

// Stores the next definition of `name` into the function pointer at
// `slot` (copied, as ISO C has no cast from object to function pointer).
static void bind_next(void* slot, const char* name) {
  void* f = dlsym(RTLD_NEXT, name);
  if (f == NULL) abort();
  memcpy(slot, &f, sizeof f);
}

ssize_t write(int fd, const void* buf, size_t count) {
  static ssize_t (*real)(int, const void*, size_t);
  static int calls;
  if (real == NULL) bind_next(&real, "write");
  const char* fault = getenv("REL_FAULT");
  if (fault != NULL && strcmp(fault, "short_write") == 0) {
    if (calls++ % 2 == 0) {
      errno = EINTR;
      return -1;
    }
    if (count > 3) count = 3;
  }
  return real(fd, buf, count);
}

int dup(int fd) {
  static int (*real)(int);
  int err = failing("dup");
  if (err != 0) {
    errno = err;
    return -1;
  }
  if (real == NULL) bind_next(&real, "dup");
  return real(fd);
}

// Each wrapper either fails as asked or hands the call on unchanged.
#define PASS_OR_FAIL(name, params, args)                 \
  int name params {                                      \
    static int(*real) params;                            \
    int err = failing(#name);                            \
    if (err != 0) return err;                            \
    if (real == NULL) bind_next(&real, #name);           \
    return real args;                                    \
  }

PASS_OR_FAIL(posix_spawn_file_actions_init, (posix_spawn_file_actions_t * a), (a))
PASS_OR_FAIL(posix_spawnattr_init, (posix_spawnattr_t * a), (a))
PASS_OR_FAIL(posix_spawn_file_actions_adddup2, (posix_spawn_file_actions_t * a, int from, int to),
             (a, from, to))
PASS_OR_FAIL(posix_spawn_file_actions_addchdir_np,
             (posix_spawn_file_actions_t * __restrict a, const char* __restrict dir), (a, dir))
PASS_OR_FAIL(posix_spawnattr_setsigdefault,
             (posix_spawnattr_t * __restrict a, const sigset_t* __restrict set), (a, set))
PASS_OR_FAIL(posix_spawnattr_setflags, (posix_spawnattr_t * a, short flags), (a, flags))
PASS_OR_FAIL(posix_spawnp,
             (pid_t * __restrict pid, const char* __restrict file,
              const posix_spawn_file_actions_t* __restrict actions,
              const posix_spawnattr_t* __restrict attr, char* const argv[__restrict_arr],
              char* const envp[__restrict_arr]),
             (pid, file, actions, attr, argv, envp))

// ---- exchange:A:B

static void exchange_if_asked(const char* path) {
  const char* fault = getenv("REL_FAULT");
  if (fault == NULL || strncmp(fault, "exchange:", 9) != 0) return;
  const char* base = strrchr(path, '/');
  if (strcmp(base ? base + 1 : path, "sidecar.log") != 0) return;
  char a[4096];
  snprintf(a, sizeof a, "%s", fault + 9);
  char* b = strchr(a, ':');
  if (b == NULL) abort();
  *b++ = '\0';
  if (renameat2(AT_FDCWD, a, AT_FDCWD, b, RENAME_EXCHANGE) != 0) abort();
}

static int open_between_exchanges(int dir, const char* path, int flags, mode_t mode) {
  static int (*real)(int, const char*, int, ...);
  if (real == NULL) bind_next(&real, "openat");
  exchange_if_asked(path);
  int saved, fd = real(dir, path, flags, mode);
  saved = errno;
  exchange_if_asked(path);
  errno = saved;
  return fd;
}

#define OPEN_MODE(flags, mode)                                  \
  do {                                                          \
    if ((flags) & (O_CREAT | O_TMPFILE)) {                      \
      va_list ap;                                               \
      va_start(ap, flags);                                      \
      mode = va_arg(ap, mode_t);                                \
      va_end(ap);                                               \
    }                                                           \
  } while (0)

// The four entry points by their symbol names: with _FILE_OFFSET_BITS=64
// the headers turn open into open64, so each is named with an asm label.
#define OPEN_ENTRY(symbol, name)                                            \
  int name(const char* path, int flags, ...) __asm__(symbol);              \
  int name(const char* path, int flags, ...) {                             \
    mode_t mode = 0;                                                        \
    OPEN_MODE(flags, mode);                                                 \
    return open_between_exchanges(AT_FDCWD, path, flags, mode);            \
  }
#define OPENAT_ENTRY(symbol, name)                                          \
  int name(int dir, const char* path, int flags, ...) __asm__(symbol);     \
  int name(int dir, const char* path, int flags, ...) {                    \
    mode_t mode = 0;                                                        \
    OPEN_MODE(flags, mode);                                                 \
    return open_between_exchanges(dir, path, flags, mode);                 \
  }

OPEN_ENTRY("open", shim_open)
OPEN_ENTRY("open64", shim_open64)
OPENAT_ENTRY("openat", shim_openat)
OPENAT_ENTRY("openat64", shim_openat64)
