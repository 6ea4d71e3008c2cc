/* The C interface from C: this file is compiled as C99 with -pedantic, so
 * that anything in include/quorvane/client.h that only C++ accepts fails
 * the build. It runs the calls that need no backend: the data directory,
 * the errors, the arguments refused. */
#define _POSIX_C_SOURCE 200809L

#include <quorvane/client.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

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
    EXPECT(strstr(text, "'quorvane' is relative") != NULL);
  }
  {
    const char *env[] = {NULL};
    EXPECT(data_dir(env, text, sizeof text, &step) == QUORVANE_REFUSED);
    EXPECT(strstr(text, "'quorvane-data' is relative") != NULL);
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

int main(int argc, char **argv) {
  EXPECT(argc == 2);
  if (argc == 2) EXPECT(strcmp(quorvane_client_version(), argv[1]) == 0);
  test_data_dir();
  test_arguments_refused();
  if (failures != 0) {
    fprintf(stderr, "%d failed\n", failures);
    return 1;
  }
  puts("ok: the C interface from C");
  return 0;
}
