// client/: the application's side, a library that finds, verifies, calls
// and stops the backend.
// The backend of one data directory, found and verified before its token
// goes out, called and stopped: the steps the Python client takes, with
// the same reasons. Everything a handle needs is in its `Client` (no
// process-wide state), so different handles may be used by different
// threads at once; one handle is used by one thread at a time. Nothing
// here throws on purpose (an allocation may): every call says what
// happened in its return value.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "client/announcement.h"
#include "os/unique_fd.h"

namespace quorvane::client {

// Which check or phase a problem comes from, in the order they are taken.
enum class Step {
  kDataDir,       // the data directory itself (a relative one, say)
  kFiles,         // <data>/.run and backend.json: opened, owner, mode
  kAnnouncement,  // what backend.json says: contract, pid, port, token
  kProcess,       // the announced pid: running, the user's, the launcher's child
  kOwner,         // the owner of the listener's end of the connection
  kProof,         // the proof of the token, asked before the token goes out
  kCall,          // a request after the token went out
  kWait,          // waiting for the announcement
  kStop,          // asking the backend to stop and waiting for it to go
};

// What kind of problem it is; the C interface's status.
enum class Outcome {
  kRefused,  // the backend was not verified: the token was not sent
  kFailed,   // a call failed after the token went out, or a system call failed
  kTimeout,  // the time given ran out
  kExited,   // the launcher ended while it was waited for
  kInvalid,  // a bad argument
};

struct Problem {
  Outcome outcome = Outcome::kRefused;
  Step step = Step::kFiles;
  // The Python client's text for the same case.
  std::string reason;
  // The system error behind it, or 0.
  int error = 0;
  // kExited: the launcher's status as waitpid(2) would give it (the
  // WIFEXITED/WEXITSTATUS macros apply); it was observed, not reaped.
  int exit_status = 0;
};

// A value or the problem that stopped it.
template <typename T>
using Result = std::variant<T, Problem>;

struct Done {};

// A verified backend.
struct Verified {
  std::uint16_t port = 0;
  pid_t pid = 0;
  std::string token;  // 64 lowercase hex digits
  // The verified connection. From Client::connect and wait_announced the
  // Client keeps and closes it (Client::take_fd hands it over); from
  // verify_socket it is the caller's socket, given back as it was.
  int fd = -1;
};

struct Reply {
  int status = 0;
  std::string body;
};

// How a stop went, once the backend was asked.
struct Stopped {
  // The backend answered 2xx and its process was gone within the time.
  bool in_order = false;
  // Otherwise why not, e.g. "the backend refused to stop: status 500".
  std::string reason;
};

class Client {
 public:
  // `data_dir`: the directory the launcher gives the backend; a relative
  // one is refused by every call (Step::kDataDir).
  explicit Client(std::string data_dir);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const std::string& data_dir() const { return data_dir_; }
  // Connect, and each read and write, in milliseconds (default 30 s).
  void set_timeout_ms(int ms) { timeout_ms_ = ms > 0 ? ms : 1; }
  int timeout_ms() const { return timeout_ms_; }

  // Waits until the backend of the launcher `launcher_pid` (which the
  // caller started) has announced itself and is verified (steps 1 to 5,
  // the connection kept as with connect()), the launcher has ended
  // (kExited), or `timeout_ms` has passed (kTimeout, or the last refusal
  // seen, such as a backend.json whose pid is not the launcher's child).
  // The launcher is observed through `launcher_pidfd` (the caller's, or
  // -1 for one opened here) and never reaped.
  Result<Verified> wait_announced(pid_t launcher_pid, int launcher_pidfd, int timeout_ms);

  // Steps 1 to 5 on a fresh connection, which the Client keeps for
  // request(). Any earlier connection is closed first.
  Result<Verified> connect();

  // Hands the verified connection to the caller, who closes it; -1 when
  // there is none.
  int take_fd() { return conn_.release(); }

  // One request with the token on the verified connection, verifying a
  // fresh one first when there is none or the backend has closed it.
  // `body` goes with `content_type` when it is given (may be empty).
  Result<Reply> request(std::string_view method, std::string_view path,
                        std::optional<std::string_view> body, std::string_view content_type);

  // POST /shutdown, then waits up to `timeout_ms` for the backend's process
  // to go (through a pidfd opened before the request; nothing is reaped or
  // signalled). A Problem when the backend could not be verified or asked;
  // otherwise how the stop went.
  Result<Stopped> stop(int timeout_ms);

  // Closes the verified connection.
  void close() { conn_.reset(); }

 private:
  // Steps 1 and 2: backend.json read and parsed.
  Result<Announcement> announcement();
  // Steps 4 and 5 on a fresh connection to `a`'s port, kept on success.
  Result<Verified> connect_to(const Announcement& a);
  // Steps 4 and 5 on `fd`, connected to `port`.
  std::optional<Problem> verify_connection(int fd, std::uint16_t port, std::string_view token);
  // The owner of the server end of `fd`: nothing when it cannot be told.
  std::optional<uid_t> server_owner(int fd);

  friend Result<Verified> verify_socket(int fd, std::uint16_t port, std::string_view token,
                                        int timeout_ms);

  std::string data_dir_;
  int timeout_ms_ = 30000;
  // The netlink socket for sock_diag, opened at the first lookup, and
  // whether the kernel refused it (then /proc/net/tcp is read instead).
  UniqueFd netlink_;
  bool netlink_refused_ = false;
  std::uint32_t seq_ = 0;
  // The verified connection and the announcement it was verified against.
  UniqueFd conn_;
  Announcement verified_;
};

// Why `dir` cannot be a data directory to look in (it is relative, or
// empty: the backend refuses such a one), or nothing.
std::optional<Problem> check_data_dir(const std::string& dir);

// Steps 4 and 5 on `fd`, a TCP socket the caller's own HTTP client has just
// connected to 127.0.0.1:`port` of a verified backend whose token is
// `token`: the proof request and its answer go on that socket and nothing
// else. The socket stays the caller's (returned in Verified::fd; pid 0).
Result<Verified> verify_socket(int fd, std::uint16_t port, std::string_view token,
                               int timeout_ms);

// After the launcher exited 3 (a backend already serves `data_dir`): the
// checks of Client::connect, then Client::stop. Nothing is signalled.
Result<Stopped> stop_leftover(const std::string& data_dir, int timeout_ms);

}  // namespace quorvane::client
