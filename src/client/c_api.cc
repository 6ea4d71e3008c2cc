// client/: the application's side, a library that finds, verifies, calls
// and stops the backend.
// The C interface of include/quorvane/client.h over the C++ of verify.h.
// Every entry point catches everything: no exception crosses into a C
// caller, whose frames have no unwind tables. An error is one block from
// malloc, so that running out of memory while reporting still has an
// answer: a constant error that needs no allocation at all.
#include "quorvane/client.h"

#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "client/verify.h"
#include "paths/data_dir.h"
#include "paths/path.h"

// C linkage keeps the names as client.h declares them, and default visibility exports them even
// from a library built with hidden symbols.
#define QUORVANE_API extern "C" __attribute__((visibility("default")))

// Must stay a plain struct: make_error fills it in raw memory from malloc and quorvane_error_free
// gives it back with free, so no constructor or destructor runs. A std::string member would break
// both.
struct quorvane_error {
  int step;
  int error;
  const char* message;
  bool owned;  // false only for kOutOfMemory, which is never freed
};

// The opaque handle of the C side. It is made with new and must go through delete, so that the
// destructor of impl runs.
struct quorvane_client {
  explicit quorvane_client(std::string data_dir) : impl(std::move(data_dir)) {}
  quorvane::client::Client impl;
};

// Owns the body that quorvane_reply_body points into, so that pointer dies with this object.
struct quorvane_reply {
  quorvane::client::Reply impl;
};

namespace {

using quorvane::client::Outcome;
using quorvane::client::Problem;
using quorvane::client::Step;

// Read-only and constant-initialised: no constructor runs for it, and it
// holds no state.
constinit const quorvane_error kOutOfMemory = {QUORVANE_STEP_NONE, ENOMEM, "out of memory",
                                               false};

// The cast only fits the constant to the type the C caller receives. Writing through the pointer
// would be undefined; the accessors take it as const, and quorvane_error_free looks at owned
// before it frees.
quorvane_error* out_of_memory() { return const_cast<quorvane_error*>(&kOutOfMemory); }

// Never returns null: without memory it hands out the constant error instead. The text is copied,
// so a temporary string or the what() of a caught exception may be passed.
quorvane_error* make_error(int step, int error, std::string_view message) {
  // The message lives in the same block, after the struct.
  void* block = std::malloc(sizeof(quorvane_error) + message.size() + 1);
  if (block == nullptr) return out_of_memory();
  auto* e = static_cast<quorvane_error*>(block);
  char* text = static_cast<char*>(block) + sizeof(quorvane_error);
  std::memcpy(text, message.data(), message.size());
  text[message.size()] = '\0';
  e->step = step;
  e->error = error;
  e->message = text;
  e->owned = true;
  return e;
}

// Returns the status it was given, so that a caller can report and return in one statement.
// Whatever *err held before is overwritten, not freed: an application that reuses the variable
// must free the earlier error first.
int fail(quorvane_error** err, int status, int step, int error, std::string_view message) {
  if (err != nullptr) *err = make_error(step, error, message);
  return status;
}

// Used for arguments tested outside guarded, which is sound because building an error does not
// throw.
int invalid(quorvane_error** err, std::string_view message) {
  return fail(err, QUORVANE_INVALID, QUORVANE_STEP_NONE, EINVAL, message);
}

int status_of(Outcome outcome) {
  switch (outcome) {
    case Outcome::kRefused: return QUORVANE_REFUSED;
    case Outcome::kFailed: return QUORVANE_FAILED;
    case Outcome::kTimeout: return QUORVANE_TIMEOUT;
    case Outcome::kExited: return QUORVANE_EXITED;
    case Outcome::kInvalid: return QUORVANE_INVALID;
  }
  // Reached only by a value that is no enumerator. The switch has no default label, so a compiler
  // can warn when a new Outcome is left without a status.
  return QUORVANE_FAILED;
}

int step_of(Step step) {
  switch (step) {
    case Step::kDataDir: return QUORVANE_STEP_DATA_DIR;
    case Step::kFiles: return QUORVANE_STEP_FILES;
    case Step::kAnnouncement: return QUORVANE_STEP_ANNOUNCEMENT;
    case Step::kProcess: return QUORVANE_STEP_PROCESS;
    case Step::kOwner: return QUORVANE_STEP_OWNER;
    case Step::kProof: return QUORVANE_STEP_PROOF;
    case Step::kCall: return QUORVANE_STEP_CALL;
    case Step::kWait: return QUORVANE_STEP_WAIT;
    case Step::kStop: return QUORVANE_STEP_STOP;
  }
  return QUORVANE_STEP_NONE;
}

// The reason is copied into the error, which therefore outlives the Problem on the stack of the
// entry point.
int report(quorvane_error** err, const Problem& p) {
  return fail(err, status_of(p.outcome), step_of(p.step), p.error, p.reason);
}

// Runs `body` (which returns a status), turning whatever it throws into a
// status and an error.
template <typename F>
int guarded(quorvane_error** err, F&& body) noexcept {
  // As the function is noexcept, an exception that left it would end the process, so the handlers
  // may use only what does not throw. bad_alloc is caught before std::exception, its base; the
  // other way round it would lose its ENOMEM.
  try {
    return body();
  } catch (const std::bad_alloc&) {
    // No new block is asked for here, since memory has just run out.
    if (err != nullptr) *err = out_of_memory();
    return QUORVANE_FAILED;
  } catch (const std::exception& e) {
    return fail(err, QUORVANE_FAILED, QUORVANE_STEP_NONE, 0, e.what());
  } catch (...) {
    return fail(err, QUORVANE_FAILED, QUORVANE_STEP_NONE, 0, "an unexpected error");
  }
}

void fill(quorvane_backend_info* info, const quorvane::client::Verified& v) {
  if (info == nullptr) return;
  info->pid = static_cast<int>(v.pid);
  info->port = v.port;
  info->fd = v.fd;
  // Clearing all 65 bytes first leaves a NUL behind the at most 64 that are copied, so the token
  // ends within the array even if it is shorter.
  std::memset(info->token, 0, sizeof info->token);
  std::memcpy(info->token, v.token.data(),
              v.token.size() < QUORVANE_TOKEN_LENGTH ? v.token.size() : QUORVANE_TOKEN_LENGTH);
}

// A stop that was asked but did not go in order (a refusal, a process
// still there) fails with its reason, so that the caller learns why.
int stopped(const quorvane::client::Result<quorvane::client::Stopped>& r, int* in_order,
            quorvane_error** err) {
  // A Problem keeps its own status and step. In both failing cases *in_order is left alone and
  // stays at the 0 that the entry point wrote before the call.
  if (const auto* p = std::get_if<Problem>(&r)) return report(err, *p);
  const auto& how = std::get<quorvane::client::Stopped>(r);
  if (!how.in_order) return fail(err, QUORVANE_FAILED, QUORVANE_STEP_STOP, 0, how.reason);
  if (in_order != nullptr) *in_order = 1;
  return QUORVANE_OK;
}

// The launcher's status as the shell would report it: the exit code, or
// 128 + the signal that ended it.
int exit_code_of(int wait_status) {
  // An exit with code 3 gives 3; an end by SIGKILL, signal 9, gives 137.
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
  return wait_status;
}

// NAME's value in `envp`, as getenv would find it in the environment: the
// first entry that names it.
const char* env_value(const char* const* envp, const char* name) {
  const std::size_t len = std::strlen(name);
  for (; *envp != nullptr; ++envp) {
    // The test for '=' keeps longer names out: a lookup of HOME does not stop at HOMEPAGE=x. Once
    // len characters have matched, the entry is at least that long, so reading the character at
    // len stays inside it.
    if (std::strncmp(*envp, name, len) == 0 && (*envp)[len] == '=') return *envp + len + 1;
  }
  return nullptr;
}

}  // namespace

QUORVANE_API int quorvane_error_step(const quorvane_error* e) {
  return e == nullptr ? QUORVANE_STEP_NONE : e->step;
}

QUORVANE_API const char* quorvane_error_message(const quorvane_error* e) {
  // An error always carries a text, and a null one reads as an empty text, so the result can be
  // printed without a test.
  return e == nullptr ? "" : e->message;
}

QUORVANE_API int quorvane_error_errno(const quorvane_error* e) {
  return e == nullptr ? 0 : e->error;
}

QUORVANE_API void quorvane_error_free(quorvane_error* e) {
  // The constant error arrives here like any other, and free on static storage would corrupt the
  // heap.
  if (e != nullptr && e->owned) std::free(e);
}

QUORVANE_API void quorvane_free(void* p) { std::free(p); }

QUORVANE_API int quorvane_data_dir(const char* const* envp, char** out, quorvane_error** err) {
  // Tested first because the next step writes through out. From then on a failure leaves *out
  // null, and the caller may hand it to quorvane_free whatever the status was.
  if (out == nullptr) return invalid(err, "quorvane_data_dir: out is null");
  *out = nullptr;
  return guarded(err, [&] {
    const quorvane::EnvLookup lookup = [envp](const char* name) -> const char* {
      return envp == nullptr ? std::getenv(name) : env_value(envp, name);
    };
    // What the launcher hands the backend as QUORVANE_DATA_DIR.
    const quorvane::Path dir = quorvane::path_buf_native(quorvane::resolve_data_dir(lookup));
    // Refused as every call of a client refuses it: the backend refuses a
    // relative one.
    if (auto problem = quorvane::client::check_data_dir(dir)) return report(err, *problem);
    // Taken from malloc because quorvane_free is a plain free. The extra byte brings along the NUL
    // that c_str guarantees.
    char* copy = static_cast<char*>(std::malloc(dir.size() + 1));
    // Thrown rather than returned, so that guarded answers with the constant error; *out is still
    // null at this point.
    if (copy == nullptr) throw std::bad_alloc();
    std::memcpy(copy, dir.c_str(), dir.size() + 1);
    *out = copy;
    return QUORVANE_OK;
  });
}

QUORVANE_API int quorvane_client_new(const char* data_dir, quorvane_client** out,
                                     quorvane_error** err) {
  if (out == nullptr) return invalid(err, "quorvane_client_new: out is null");
  *out = nullptr;
  // A std::string cannot be built from a null pointer, so this must come before the constructor.
  // Whether the directory is absolute is not tested here.
  if (data_dir == nullptr) return invalid(err, "quorvane_client_new: data_dir is null");
  return guarded(err, [&] {
    *out = new quorvane_client(data_dir);
    return QUORVANE_OK;
  });
}

QUORVANE_API void quorvane_client_free(quorvane_client* c) { delete c; }

QUORVANE_API int quorvane_client_set_timeout_ms(quorvane_client* c, int ms,
                                                quorvane_error** err) {
  if (c == nullptr) return invalid(err, "quorvane_client_set_timeout_ms: the client is null");
  // Zero is refused here, whereas the waits of quorvane_client_wait and quorvane_client_stop
  // accept it.
  if (ms <= 0) return invalid(err, "quorvane_client_set_timeout_ms: the time-out is not positive");
  c->impl.set_timeout_ms(ms);
  return QUORVANE_OK;
}

QUORVANE_API int quorvane_client_wait(quorvane_client* c, int launcher_pid, int launcher_pidfd,
                                      int timeout_ms, int* exit_status,
                                      quorvane_backend_info* info, quorvane_error** err) {
  if (c == nullptr) return invalid(err, "quorvane_client_wait: the client is null");
  if (launcher_pid <= 0) return invalid(err, "quorvane_client_wait: no launcher pid");
  if (timeout_ms < 0) return invalid(err, "quorvane_client_wait: the time-out is negative");
  return guarded(err, [&] {
    auto r = c->impl.wait_announced(launcher_pid, launcher_pidfd, timeout_ms);
    // The end of the launcher arrives as a Problem as well, with the raw wait status in it.
    // *exit_status is written in that case alone, so it means nothing after any other status.
    if (const auto* p = std::get_if<Problem>(&r)) {
      if (p->outcome == Outcome::kExited && exit_status != nullptr)
        *exit_status = exit_code_of(p->exit_status);
      return report(err, *p);
    }
    fill(info, std::get<quorvane::client::Verified>(r));
    return QUORVANE_OK;
  });
}

QUORVANE_API int quorvane_client_connect(quorvane_client* c, quorvane_backend_info* info,
                                         quorvane_error** err) {
  if (c == nullptr) return invalid(err, "quorvane_client_connect: the client is null");
  return guarded(err, [&] {
    auto r = c->impl.connect();
    if (const auto* p = std::get_if<Problem>(&r)) return report(err, *p);
    fill(info, std::get<quorvane::client::Verified>(r));
    return QUORVANE_OK;
  });
}

QUORVANE_API int quorvane_client_take_fd(quorvane_client* c) {
  return c == nullptr ? -1 : c->impl.take_fd();
}

QUORVANE_API int quorvane_verify_socket(int fd, const quorvane_backend_info* info,
                                        quorvane_error** err) {
  if (fd < 0) return invalid(err, "quorvane_verify_socket: no socket");
  // The struct is the caller's memory and may hold anything. The range test keeps the later cast
  // to 16 bits from changing the port: 65536 would become 0.
  if (info == nullptr || info->port <= 0 || info->port > 65535)
    return invalid(err, "quorvane_verify_socket: no verified backend");
  // The count stops at the end of the array, so a token without its NUL is not read past. Such a
  // token counts 65 and is refused below, as a cleared one with 0 is.
  const std::size_t token_len = strnlen(info->token, sizeof info->token);
  if (token_len != QUORVANE_TOKEN_LENGTH)
    return invalid(err, "quorvane_verify_socket: the backend's token is not 64 digits");
  return guarded(err, [&] {
    // A handle's time-out is not at hand here: the default one.
    auto r = quorvane::client::verify_socket(fd, static_cast<std::uint16_t>(info->port),
                                             std::string_view(info->token, token_len), 30000);
    if (const auto* p = std::get_if<Problem>(&r)) return report(err, *p);
    return QUORVANE_OK;
  });
}

QUORVANE_API int quorvane_client_request(quorvane_client* c, const char* method,
                                         const char* path, const void* body, size_t body_len,
                                         const char* content_type, quorvane_reply** reply,
                                         quorvane_error** err) {
  // The order matters: reply is tested, then *reply is cleared, then the rest is looked at. Every
  // later refusal thus leaves a null that quorvane_reply_free accepts.
  if (reply == nullptr) return invalid(err, "quorvane_client_request: reply is null");
  *reply = nullptr;
  if (c == nullptr) return invalid(err, "quorvane_client_request: the client is null");
  if (method == nullptr || *method == '\0')
    return invalid(err, "quorvane_client_request: no method");
  if (path == nullptr || *path != '/')
    return invalid(err, "quorvane_client_request: the path does not start with '/'");
  if (body == nullptr && body_len != 0)
    return invalid(err, "quorvane_client_request: a body length without a body");
  return guarded(err, [&] {
    std::optional<std::string_view> sent;
    // A null body stays an absent one, while a pointer with length 0 becomes an empty body that is
    // present. The view does not copy, so the caller's buffer must last for the whole call.
    if (body != nullptr) sent = std::string_view(static_cast<const char*>(body), body_len);
    auto r = c->impl.request(method, path, sent, content_type == nullptr ? "" : content_type);
    if (const auto* p = std::get_if<Problem>(&r)) return report(err, *p);
    *reply = new quorvane_reply{std::move(std::get<quorvane::client::Reply>(r))};
    return QUORVANE_OK;
  });
}

QUORVANE_API int quorvane_reply_status(const quorvane_reply* r) {
  return r == nullptr ? 0 : r->impl.status;
}

QUORVANE_API const char* quorvane_reply_body(const quorvane_reply* r, size_t* len) {
  if (r == nullptr) {
    if (len != nullptr) *len = 0;
    return "";
  }
  // The length comes from the string and not from a search for NUL, because a body may contain NUL
  // bytes itself.
  if (len != nullptr) *len = r->impl.body.size();
  return r->impl.body.c_str();
}

// Needs delete and not free: the body has storage of its own, which only the destructor releases.
QUORVANE_API void quorvane_reply_free(quorvane_reply* r) { delete r; }

QUORVANE_API int quorvane_client_stop(quorvane_client* c, int timeout_ms, int* in_order,
                                      quorvane_error** err) {
  // Written before any check, so that each early return, and an exception caught by guarded,
  // leaves 0. Only stopped changes it, and only to 1.
  if (in_order != nullptr) *in_order = 0;
  if (c == nullptr) return invalid(err, "quorvane_client_stop: the client is null");
  if (timeout_ms < 0) return invalid(err, "quorvane_client_stop: the time-out is negative");
  return guarded(err, [&] {
    return stopped(c->impl.stop(timeout_ms), in_order, err);
  });
}

QUORVANE_API int quorvane_stop_leftover(const char* data_dir, int timeout_ms, int* in_order,
                                        quorvane_error** err) {
  if (in_order != nullptr) *in_order = 0;
  if (data_dir == nullptr) return invalid(err, "quorvane_stop_leftover: data_dir is null");
  if (timeout_ms < 0) return invalid(err, "quorvane_stop_leftover: the time-out is negative");
  return guarded(err, [&] {
    // Goes through stopped like quorvane_client_stop, so a leftover backend that does not stop in
    // order looks the same to the caller: QUORVANE_FAILED at QUORVANE_STEP_STOP, with the reason.
    return stopped(quorvane::client::stop_leftover(data_dir, timeout_ms), in_order, err);
  });
}

QUORVANE_API const char* quorvane_client_version(void) { return QUORVANE_CLIENT_VERSION; }
