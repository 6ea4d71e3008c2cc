/*
 * quorvane/client.h: the application's side of the quorvane backend
 * sidecar, for a native shell in any language.
 *
 * The library finds the data directory the launcher gives the backend,
 * waits for the backend's announcement, verifies the backend before its
 * token is sent anywhere, calls it, and stops it.
 *
 * Plain C99. Every call returns a status (QUORVANE_OK or one of the
 * others below); on any other status, and when `err` is not null, `*err`
 * receives a new error the caller frees with quorvane_error_free. There is
 * no last-error state, global or per thread: the error travels with the
 * call. Nothing is kept process-wide, no signal is raised or handled, and
 * every descriptor the library opens is close-on-exec.
 *
 * Threads: one handle is used by one thread at a time; different handles
 * may be used by different threads at once. The calls that take no handle
 * may be made from any thread.
 *
 * Every allocation the library hands out has its free function:
 *   quorvane_client   quorvane_client_free
 *   quorvane_error    quorvane_error_free
 *   quorvane_reply    quorvane_reply_free
 *   char * (a path)   quorvane_free
 */
#ifndef QUORVANE_CLIENT_H
#define QUORVANE_CLIENT_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Statuses. */
#define QUORVANE_OK 0
/* The backend was not verified; the token was not sent. */
#define QUORVANE_REFUSED 1
/* A call failed after the token went out, or a system call failed. */
#define QUORVANE_FAILED 2
#define QUORVANE_TIMEOUT 3
/* The launcher ended while it was waited for. */
#define QUORVANE_EXITED 4
/* A null handle or a bad argument. */
#define QUORVANE_INVALID 5

/* Which check or which part of a call an error comes from. */
#define QUORVANE_STEP_NONE 0         /* an argument, or memory */
#define QUORVANE_STEP_DATA_DIR 1     /* the data directory */
#define QUORVANE_STEP_FILES 2        /* .run and backend.json */
#define QUORVANE_STEP_ANNOUNCEMENT 3 /* contract, pid, port, token */
#define QUORVANE_STEP_PROCESS 4      /* the announced process */
#define QUORVANE_STEP_OWNER 5        /* the owner of the listener */
#define QUORVANE_STEP_PROOF 6        /* the proof of the token */
#define QUORVANE_STEP_CALL 7         /* a request with the token */
#define QUORVANE_STEP_WAIT 8         /* waiting for the announcement */
#define QUORVANE_STEP_STOP 9         /* stopping the backend */

/* The length of a token (hex digits), without its NUL. */
#define QUORVANE_TOKEN_LENGTH 64

typedef struct quorvane_error quorvane_error;
typedef struct quorvane_client quorvane_client;
typedef struct quorvane_reply quorvane_reply;

/* A verified backend: nothing in it is to be freed. `fd` is the verified
 * connection, which stays the client's (closed by it) unless taken with
 * quorvane_client_take_fd; -1 where there is none. */
typedef struct quorvane_backend_info {
  int pid;
  int port;
  int fd;
  char token[QUORVANE_TOKEN_LENGTH + 1];
} quorvane_backend_info;

/* --- errors ------------------------------------------------------------ */

/* One of QUORVANE_STEP_*. */
int quorvane_error_step(const quorvane_error *e);
/* The reason, UTF-8, valid until the error is freed. Never null. */
const char *quorvane_error_message(const quorvane_error *e);
/* The system error behind it, or 0. */
int quorvane_error_errno(const quorvane_error *e);
/* Accepts null. */
void quorvane_error_free(quorvane_error *e);

/* --- the data directory ------------------------------------------------ */

/* The data directory the launcher would give the backend as
 * QUORVANE_DATA_DIR, from `envp` (NAME=value strings ending in a null
 * pointer), or from the process's environment when `envp` is null. Refused
 * (QUORVANE_STEP_DATA_DIR) when the result is relative. `*out` is freed
 * with quorvane_free. */
int quorvane_data_dir(const char *const *envp, char **out, quorvane_error **err);

/* Frees what the library handed out as char *. Accepts null. */
void quorvane_free(void *p);

/* --- a client per backend ---------------------------------------------- */

/* A client for the backend of `data_dir` (absolute). */
int quorvane_client_new(const char *data_dir, quorvane_client **out, quorvane_error **err);
/* Closes its connections. Accepts null. */
void quorvane_client_free(quorvane_client *c);
/* The time-out of the connect and of each read and write, in milliseconds
 * (30000 unless set); positive. */
int quorvane_client_set_timeout_ms(quorvane_client *c, int ms, quorvane_error **err);

/* Waits until backend.json is there and verified, or the launcher
 * `launcher_pid` (the shell's child) has ended, or `timeout_ms` has passed.
 * The launcher is observed, never reaped: the shell's own waitpid still
 * gets its status. `launcher_pidfd` is the caller's pidfd of it, or -1
 * (one is opened then). The announced pid must be a child of that
 * launcher. On QUORVANE_EXITED, `*exit_status` (when not null) is the
 * launcher's exit code, or 128 + the signal that ended it; `info` (when
 * not null) receives the backend on QUORVANE_OK. */
int quorvane_client_wait(quorvane_client *c, int launcher_pid, int launcher_pidfd,
                         int timeout_ms, int *exit_status, quorvane_backend_info *info,
                         quorvane_error **err);

/* Steps 1 to 5 on a fresh connection; `info` receives the backend. */
int quorvane_client_connect(quorvane_client *c, quorvane_backend_info *info,
                            quorvane_error **err);

/* The verified connection's descriptor, the caller's to close from now on;
 * -1 when there is none. */
int quorvane_client_take_fd(quorvane_client *c);

/* Steps 4 and 5 on a socket the shell's own HTTP client has just connected
 * to the port of `info` (a verified backend): its owner, and the proof of
 * the token for a new nonce. Only the proof's request is sent on it, never
 * the token; the socket stays the caller's, blocking or not as it was. The
 * proof's answer is waited for up to 30 seconds. */
int quorvane_verify_socket(int fd, const quorvane_backend_info *info, quorvane_error **err);

/* One request with the token on the verified connection (a new one is
 * verified first when there is none or the backend closed it). `body` may
 * be null when `body_len` is 0; `content_type` may be null (no
 * Content-Type). `*reply` is freed with quorvane_reply_free. */
int quorvane_client_request(quorvane_client *c, const char *method, const char *path,
                            const void *body, size_t body_len, const char *content_type,
                            quorvane_reply **reply, quorvane_error **err);

int quorvane_reply_status(const quorvane_reply *r);
/* The body (not NUL-terminated, though a NUL follows it), valid until the
 * reply is freed; `*len` (when not null) its length. */
const char *quorvane_reply_body(const quorvane_reply *r, size_t *len);
/* Accepts null. */
void quorvane_reply_free(quorvane_reply *r);

/* POST /shutdown, then waits (observing) up to `timeout_ms` for the
 * backend's process to go. QUORVANE_OK, with `*in_order` (when not null)
 * 1, when the backend answered 2xx and its process was gone within the
 * time; otherwise `*in_order` is 0 and the error says why (a refusal to
 * stop, a process still there: QUORVANE_FAILED, QUORVANE_STEP_STOP). */
int quorvane_client_stop(quorvane_client *c, int timeout_ms, int *in_order,
                         quorvane_error **err);

/* After the launcher exited 3 (a backend already running): the backend of
 * `data_dir` is verified as quorvane_client_connect does, then stopped as
 * quorvane_client_stop does. Nothing is signalled. */
int quorvane_stop_leftover(const char *data_dir, int timeout_ms, int *in_order,
                           quorvane_error **err);

/* The library's version, a static string. */
const char *quorvane_client_version(void);

#ifdef __cplusplus
}
#endif

#endif /* QUORVANE_CLIENT_H */
