/* The C interface from C: this file is compiled as C99 with -pedantic, so
 * that anything in include/quorvane/client.h that only C++ accepts fails
 * the build. It runs the calls that need no backend: the data directory,
 * the errors, the arguments refused. */
#define _POSIX_C_SOURCE 200809L

#include <quorvane/client.h>

#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

static int failures = 0;

#define EXPECT(cond)                                                      \
  do {                                                                    \
    if (!(cond)) {                                                        \
      fprintf(stderr, "%s:%d: FAILED: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                                         \
    }                                                                     \
  } while (0)

/* The data directory of `envp`: the status, and the path or the error's
 * step and message in `text`. */
static int data_dir(const char *const *envp, char *text, size_t size, int *step) {
  char *dir = NULL;
  quorvane_error *err = NULL;
  int status = quorvane_data_dir(envp, &dir, &err);
  *step = -1;
  if (status == QUORVANE_OK) {
    EXPECT(err == NULL && dir != NULL);
    snprintf(text, size, "%s", dir);
  } else {
    EXPECT(err != NULL && dir == NULL);
    *step = quorvane_error_step(err);
    snprintf(text, size, "%s", quorvane_error_message(err));
  }
  quorvane_free(dir);
  quorvane_error_free(err);
  return status;
}

static void test_data_dir(void) {
  char text[512];
  int step;
  {
    const char *env[] = {"HOME=/home/u", "QUORVANE_DATA_DIR= \"/d a t a\" ", NULL};
    EXPECT(data_dir(env, text, sizeof text, &step) == QUORVANE_OK);
    EXPECT(strcmp(text, "/d a t a") == 0);
  }
  {
    const char *env[] = {"XDG_DATA_HOME=/xdg", "HOME=/home/u", NULL};
    EXPECT(data_dir(env, text, sizeof text, &step) == QUORVANE_OK);
    EXPECT(strcmp(text, "/xdg/quorvane") == 0);
  }
  {
    /* A name that only begins like the variable's is another variable. */
    const char *env[] = {"HOMEX=/nothere", "HOME=/home/u", NULL};
    EXPECT(data_dir(env, text, sizeof text, &step) == QUORVANE_OK);
    EXPECT(strcmp(text, "/home/u/.local/share/quorvane") == 0);
  }
  {
    /* Relative: refused, with the reason naming the directory. */
    const char *env[] = {"XDG_DATA_HOME=", "HOME=/home/u", NULL};
    EXPECT(data_dir(env, text, sizeof text, &step) == QUORVANE_REFUSED);
    EXPECT(step == QUORVANE_STEP_DATA_DIR);
    EXPECT(strcmp(text, "the data directory \"quorvane\" is not an absolute path") == 0);
  }
  {
    const char *env[] = {NULL};
    EXPECT(data_dir(env, text, sizeof text, &step) == QUORVANE_REFUSED);
    EXPECT(strstr(text, "\"quorvane-data\" is not an absolute path") != NULL);
  }
  /* A null envp: the process's own environment. */
  {
    EXPECT(setenv("QUORVANE_DATA_DIR", "/from/the/environment", 1) == 0);
    EXPECT(data_dir(NULL, text, sizeof text, &step) == QUORVANE_OK);
    EXPECT(strcmp(text, "/from/the/environment") == 0);
  }
}

static void test_arguments_refused(void) {
  quorvane_error *err = NULL;
  quorvane_client *c = NULL;
  quorvane_reply *r = NULL;
  int in_order = 7;

  EXPECT(quorvane_data_dir(NULL, NULL, &err) == QUORVANE_INVALID);
  EXPECT(err != NULL && quorvane_error_step(err) == QUORVANE_STEP_NONE);
  EXPECT(err != NULL && strstr(quorvane_error_message(err), "out is null") != NULL);
  quorvane_error_free(err);
  /* No error is asked for: the status alone. */
  EXPECT(quorvane_client_new(NULL, &c, NULL) == QUORVANE_INVALID && c == NULL);

  EXPECT(quorvane_client_new("/data", &c, &err) == QUORVANE_OK && c != NULL);
  EXPECT(quorvane_client_set_timeout_ms(c, 0, NULL) == QUORVANE_INVALID);
  EXPECT(quorvane_client_set_timeout_ms(c, 250, NULL) == QUORVANE_OK);
  EXPECT(quorvane_client_request(c, "GET", "health", NULL, 0, NULL, &r, NULL) ==
         QUORVANE_INVALID);
  EXPECT(r == NULL);
  EXPECT(quorvane_client_request(c, "POST", "/x", NULL, 3, NULL, &r, NULL) == QUORVANE_INVALID);
  EXPECT(quorvane_client_take_fd(c) == -1);
  quorvane_client_free(c);

  EXPECT(quorvane_client_stop(NULL, 10, &in_order, NULL) == QUORVANE_INVALID && in_order == 0);
  EXPECT(quorvane_client_wait(NULL, 1, -1, 10, NULL, NULL, NULL) == QUORVANE_INVALID);
  EXPECT(quorvane_verify_socket(-1, NULL, NULL) == QUORVANE_INVALID);
  EXPECT(quorvane_stop_leftover(NULL, 10, NULL, NULL) == QUORVANE_INVALID);

  /* Every free function and accessor takes null. */
  quorvane_client_free(NULL);
  quorvane_reply_free(NULL);
  quorvane_error_free(NULL);
  quorvane_free(NULL);
  EXPECT(quorvane_reply_status(NULL) == 0);
  EXPECT(strcmp(quorvane_error_message(NULL), "") == 0);
}

/* Memory running out inside a call: the C++ allocation fails, and the call
 * returns a status with an error that needed no allocation, instead of
 * letting an exception into C. The address space is limited to a little
 * more than is in use, and the data directory is 64 MiB long. */
static void test_out_of_memory(void) {
#if defined(__SANITIZE_ADDRESS__)
  puts("skipped: out of memory (a sanitizer reserves address space of its own)");
#else
  const size_t size = (size_t)64 << 20;
  struct rlimit old, low;
  long pages = 0;
  FILE *statm;
  char *var, *dir = NULL;
  const char *env[2];
  quorvane_error *err = NULL;
  int status;

  if (getenv("QUORVANE_TEST_EMULATOR") != NULL) {
    puts("skipped: out of memory (an emulator's address space is its own)");
    return;
  }
  var = malloc(size);
  EXPECT(var != NULL);
  if (var == NULL) return;
  memcpy(var, "QUORVANE_DATA_DIR=/", 19);
  memset(var + 19, 'd', size - 20);
  var[size - 1] = '\0';
  env[0] = var;
  env[1] = NULL;
  statm = fopen("/proc/self/statm", "r");
  EXPECT(statm != NULL && fscanf(statm, "%ld", &pages) == 1);
  if (statm != NULL) fclose(statm);
  EXPECT(getrlimit(RLIMIT_AS, &old) == 0);
  low = old;
  low.rlim_cur = (rlim_t)pages * (rlim_t)sysconf(_SC_PAGESIZE) + ((rlim_t)16 << 20);
  EXPECT(setrlimit(RLIMIT_AS, &low) == 0);
  status = quorvane_data_dir(env, &dir, &err);
  EXPECT(setrlimit(RLIMIT_AS, &old) == 0);
  EXPECT(status == QUORVANE_FAILED);
  EXPECT(dir == NULL);
  EXPECT(err != NULL && strcmp(quorvane_error_message(err), "out of memory") == 0);
  EXPECT(err != NULL && quorvane_error_errno(err) == ENOMEM);
  quorvane_error_free(err);
  free(var);
#endif
}

/* Several threads at once, each with its own handle and its own data
 * directory, each holding two errors at a time: every error must keep its
 * own text, so a buffer or a state shared between calls, handles or
 * threads shows as another call's text. */
enum { THREADS = 4, ROUNDS = 300 };

static void *thread_calls(void *arg) {
  const int n = *(const int *)arg;
  char dir[64], var[96], expected[160], relative[64], relative_var[96];
  const char *env[2], *relative_env[2];
  int round, *mismatches = malloc(sizeof *mismatches);
  if (mismatches == NULL) return NULL;
  *mismatches = 0;
  snprintf(dir, sizeof dir, "/nonexistent/quorvane-thread-%d", n);
  snprintf(var, sizeof var, "QUORVANE_DATA_DIR=%s", dir);
  snprintf(expected, sizeof expected, "%s/.run", dir);
  env[0] = var;
  env[1] = NULL;
  snprintf(relative, sizeof relative, "\"relative-%d\"", n);
  snprintf(relative_var, sizeof relative_var, "QUORVANE_DATA_DIR=relative-%d", n);
  relative_env[0] = relative_var;
  relative_env[1] = NULL;
  for (round = 0; round < ROUNDS; ++round) {
    quorvane_client *c = NULL;
    quorvane_error *err = NULL, *second = NULL;
    char *found = NULL;
    if (quorvane_data_dir(env, &found, NULL) != QUORVANE_OK || strcmp(found, dir) != 0)
      ++*mismatches;
    quorvane_free(found);
    if (quorvane_client_new(dir, &c, NULL) != QUORVANE_OK) {
      ++*mismatches;
      continue;
    }
    if (quorvane_client_connect(c, NULL, &err) != QUORVANE_REFUSED ||
        quorvane_data_dir(relative_env, &found, &second) != QUORVANE_REFUSED ||
        quorvane_error_step(err) != QUORVANE_STEP_FILES ||
        strstr(quorvane_error_message(err), expected) == NULL ||
        strstr(quorvane_error_message(second), relative) == NULL)
      ++*mismatches;
    quorvane_error_free(err);
    quorvane_error_free(second);
    quorvane_client_free(c);
  }
  return mismatches;
}

static void test_threads(void) {
  pthread_t threads[THREADS];
  int ids[THREADS], i;
  for (i = 0; i < THREADS; ++i) {
    ids[i] = i;
    EXPECT(pthread_create(&threads[i], NULL, thread_calls, &ids[i]) == 0);
  }
  for (i = 0; i < THREADS; ++i) {
    void *result = NULL;
    EXPECT(pthread_join(threads[i], &result) == 0);
    EXPECT(result != NULL && *(int *)result == 0);
    free(result);
  }
}

int main(int argc, char **argv) {
  EXPECT(argc == 2);
  if (argc == 2) EXPECT(strcmp(quorvane_client_version(), argv[1]) == 0);
  test_data_dir();
  test_arguments_refused();
  test_out_of_memory();
  test_threads();
  if (failures != 0) {
    fprintf(stderr, "%d failed\n", failures);
    return 1;
  }
  puts("ok: the C interface from C");
  return 0;
}
