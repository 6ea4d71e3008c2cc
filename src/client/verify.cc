/*
 * Finds the backend through its announcement file, checks who is listening, and then sends it
 * requests. connect() runs the steps in order: announcement(), check_process(), a loopback
 * connection and verify_connection(); conn_ and verified_ are set after the last one has passed.
 * request() and stop() reuse that connection or go through connect() again, and request() is where
 * the token is sent. wait_announced() repeats the file step until a child of the launcher has
 * announced itself. Failures come back as Problem values that name the step.
 */
#include "client/verify.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>
#include <vector>

#include "client/http.h"
#include "client/peer.h"
#include "client/proof.h"
#include "os/io.h"
#include "os/net.h"
#include "os/process.h"

namespace quorvane::client {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kRunDir = ".run";
constexpr const char* kAnnouncementName = "backend.json";
// No reply of this little API comes near it; a larger one is not the
// backend's.
constexpr std::size_t kBodyLimit = 64 << 20;
// /proc/net/tcp has a line per socket of the host, a number other users
// control: read that far and no further.
constexpr std::size_t kTableLimit = 64 << 20;
// The longest pause between two looks at the announcement in wait_announced().
constexpr int kPollMs = 20;

Problem problem(Outcome outcome, Step step, std::string reason, int error = 0) {
  Problem p;
  p.outcome = outcome;
  p.step = step;
  p.reason = std::move(reason);
  p.error = error;
  return p;
}

Problem refused(Step step, std::string reason, int error = 0) {
  return problem(Outcome::kRefused, step, std::move(reason), error);
}

// A system call that failed with `err` while doing `what`.
Problem system_failure(Step step, int err, const std::string& what) {
  return problem(Outcome::kFailed, step, what + ": " + os_error_plain(err), err);
}

std::string str(long long n) { return std::to_string(n); }

// os.path.join of two parts, as the Python client shows its paths.
std::string join(const std::string& dir, const char* name) {
  // "/data" and "/data/" both give "/data/.run"; an empty directory leaves the name alone.
  if (dir.empty() || dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

int remaining_ms(Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  // Whole milliseconds are counted, so less than one left is already 0, which wait_announced()
  // takes as the deadline reached.
  return left <= 0 ? 0 : static_cast<int>(left);
}

// Why `open` of `shown` failed, as the Python client says it.
Problem open_refusal(const std::string& shown, const char* missing, int err) {
  // The errno stays in the Problem because wait_announced() reads it: kFiles with ENOENT means
  // that the file is not there yet, and it goes on waiting without remembering the failure.
  if (err == ENOENT) return refused(Step::kFiles, shown + " does not exist: " + missing, err);
  return refused(Step::kFiles, "cannot open " + shown + ": " + os_error_plain(err), err);
}

struct Exchange {
  int status = 0;
  std::string body;
  bool keep_open = false;
};

// One request on `fd` and its whole reply; the error's text otherwise.
std::variant<Exchange, std::string> exchange(int fd, std::string_view method,
                                             std::string_view target, std::uint16_t port,
                                             const std::vector<std::pair<std::string, std::string>>& headers,
                                             std::string_view body, int timeout_ms) {
  // Both halves of the exchange report failure through errno, so it is read before another call
  // can change it.
  if (!send_all(fd, http_request(method, target, port, headers, body), timeout_ms)) {
    return errno == ETIMEDOUT ? std::string("timed out") : os_error_plain(errno);
  }
  std::string received;
  std::array<char, 16384> buf;
  bool closed = false;
  for (;;) {
    // The whole buffer is read again after each receive, the first time while it is still empty.
    // When the server ends the stream, the loop comes back here with `closed` set, so that a body
    // without a length can be finished. The loop ends on done, malformed or a failed receive, so
    // the reader must not ask for more once `closed` is true.
    HttpReply reply = read_http_reply(received, method, closed, kBodyLimit);
    if (reply.state == HttpReply::kDone) {
      return Exchange{reply.status, std::move(reply.body), reply.keep_open};
    }
    if (reply.state == HttpReply::kMalformed) return reply.reason;
    // The timeout is given anew to each receive: it limits the wait for the next bytes, not the
    // time of the whole reply.
    const ssize_t n = recv_some(fd, buf, timeout_ms);
    if (n < 0) return errno == ETIMEDOUT ? std::string("timed out") : os_error_plain(errno);
    if (n == 0) closed = true;
    received.append(buf.data(), static_cast<std::size_t>(n));
  }
}

// `sa` as the lookup takes it: the family, and the endpoint; an
// IPv4-mapped IPv6 address is the IPv4 address it maps. False for another
// family.
bool to_endpoint(const sockaddr_storage& sa, int& family, Endpoint& e) {
  if (sa.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(sa);
    family = AF_INET;
    // The address is copied as it stands, in network order, while the port is turned to host
    // order, as Endpoint wants them.
    std::memcpy(e.address.data(), &in.sin_addr, 4);
    e.port = ntohs(in.sin_port);
    return true;
  }
  if (sa.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(sa);
    static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(&in6.sin6_addr, kMapped, 12) == 0) {
      family = AF_INET;
      std::memcpy(e.address.data(), reinterpret_cast<const std::uint8_t*>(&in6.sin6_addr) + 12, 4);
    } else {
      family = AF_INET6;
      std::memcpy(e.address.data(), &in6.sin6_addr, 16);
    }
    e.port = ntohs(in6.sin6_port);
    return true;
  }
  return false;
}

// Uppercase digits are refused too: the proof is keyed by the text's bytes, so "AB" and "ab" would
// be different keys.
bool valid_token(std::string_view token) {
  return token.size() == 64 && token.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

}  // namespace

Client::Client(std::string data_dir) : data_dir_(std::move(data_dir)) {}

// A relative data directory names a place in the launcher's working
// directory, which the application cannot know.
std::optional<Problem> check_data_dir(const std::string& dir) {
  if (!dir.empty() && dir[0] == '/') return std::nullopt;
  return refused(Step::kDataDir, "the data directory \"" + dir + "\" is not an absolute path");
}

Result<Announcement> Client::announcement() {
  if (auto p = check_data_dir(data_dir_)) return *p;
  const uid_t uid = ::geteuid();
  const std::string run_path = join(data_dir_, kRunDir);
  const std::string path = join(run_path, kAnnouncementName);
  // O_NOFOLLOW refuses a symbolic link in the place of .run. The descriptor is kept, and the
  // announcement is opened relative to it, so the directory that was checked is the one that is
  // read from, even if the path is renamed meanwhile.
  UniqueFd run(open_retry(run_path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!run.valid()) return open_refusal(run_path, "no backend has run here", errno);
  struct stat st {};
  if (::fstat(run.get(), &st) != 0) return open_refusal(run_path, "", errno);
  if (auto why = check_run_dir(st, uid)) {
    return refused(Step::kFiles, run_path + " cannot be trusted: " + *why);
  }
  // O_NONBLOCK: a FIFO must not hold the client.
  UniqueFd file(openat_retry(run.get(), kAnnouncementName,
                             O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (!file.valid()) return open_refusal(path, "the backend is not running", errno);
  // The open file is examined, not its path, so the checks hold for the very file whose bytes are
  // read next.
  if (::fstat(file.get(), &st) != 0) return open_refusal(path, "", errno);
  if (auto why = check_announcement_file(st, uid)) {
    return refused(Step::kFiles, path + " cannot be trusted: " + *why);
  }
  // One byte over the limit tells a file that is too large.
  auto read = read_limited(file.get(), kAnnouncementLimit + 1);
  if (!read) return open_refusal(path, "", errno);
  std::string data = std::move(*read);
  if (data.size() > kAnnouncementLimit) {
    return refused(Step::kFiles, path + " is too large to be an announcement");
  }
  auto parsed = parse_announcement(data);
  if (auto* r = std::get_if<Refusal>(&parsed)) {
    return refused(Step::kAnnouncement, std::move(r->reason));
  }
  return std::get<Announcement>(std::move(parsed));
}

namespace {

// Step 3: the announced pid is running and the user's.
std::optional<Problem> check_process(pid_t pid) {
  // The qualifier is needed: inside this namespace the plain name finds the proc_owner of peer.h,
  // which reads a table instead of looking up a pid.
  const auto owner = quorvane::proc_owner(pid);
  if (!owner && errno == ENOENT) {
    return refused(Step::kProcess, "the backend's process (pid " + str(pid) +
                                       ") is not running: backend.json was left behind",
                   ENOENT);
  }
  if (!owner) {
    // errno is saved first, because building the message may change it.
    const int err = errno;
    return refused(Step::kProcess, "cannot look at the backend's process (pid " + str(pid) +
                                       "): " + os_error_plain(err),
                   err);
  }
  if (*owner != ::geteuid()) {
    return refused(Step::kProcess, "the backend's pid " + str(pid) + " is a process of uid " +
                                       str(*owner) + ", not of this user");
  }
  return std::nullopt;
}

}  // namespace

// Asks netlink first and falls back to the /proc tables when netlink cannot be used. Nothing is
// returned when the owner cannot be told, which callers must keep apart from an owner that is
// another user.
std::optional<uid_t> Client::server_owner(int fd) {
  sockaddr_storage local{}, peer{};
  if (!local_and_peer(fd, local, peer)) return std::nullopt;
  int family = 0, ours_family = 0;
  Endpoint theirs, ours;
  // Both ends are seen from the server: its own address is the peer of `fd`, and its peer is the
  // local address of `fd`. Swapping them would look up the client's own socket.
  if (!to_endpoint(peer, family, theirs) || !to_endpoint(local, ours_family, ours) ||
      family != ours_family) {
    return std::nullopt;
  }
  // The netlink socket is opened at first use and kept for later calls. Once netlink_refused_ is
  // set, later calls go straight to the tables.
  if (!netlink_refused_ && !netlink_.valid()) {
    netlink_.reset(open_sock_diag());
    netlink_refused_ = !netlink_.valid();
  }
  if (!netlink_refused_) {
    const std::uint32_t seq = ++seq_;
    if (!netlink_send(netlink_.get(), diag_request(family, theirs, ours, seq))) {
      netlink_refused_ = true;
    } else {
      // The kernel answers within sendto(): the reply is queued already. A
      // stale reply to an earlier request, left by an error, is skipped by
      // its sequence number.
      std::vector<std::uint8_t> reply(65536);
      for (;;) {
        const ssize_t n = netlink_recv(netlink_.get(), reply);
        if (n < 0) {
          // An empty queue means no answer to this request, so the owner stays unknown and the
          // tables are not asked.
          if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
          netlink_refused_ = true;
          break;
        }
        std::uint32_t got = 0;
        // A netlink header takes 16 bytes, with the sequence number at offset 8, after the length
        // (4), type (2) and flags (2). A shorter datagram cannot be matched to a request.
        if (n < 16) continue;
        std::memcpy(&got, reply.data() + 8, sizeof got);
        if (got != seq) continue;
        const DiagAnswer answer = diag_owner(
            std::span(reply.data(), static_cast<std::size_t>(n)), family, theirs, ours, seq);
        if (answer.kind == DiagAnswer::kOwner) return answer.uid;
        // Netlink did answer here, so its "not found" stands and the tables are not asked for a
        // second opinion. A refusal, by contrast, leads on to them.
        if (answer.kind == DiagAnswer::kNotFound) return std::nullopt;
        netlink_refused_ = true;
        break;
      }
    }
    // Reached when netlink has just been given up; the socket is of no more use.
    netlink_.reset();
  }
  // The fallback: /proc/net/tcp, or tcp6, where an IPv4 endpoint of an
  // IPv6 socket is printed in its mapped form.
  struct Table {
    const char* path;
    std::vector<std::uint8_t> local, remote;
  };
  std::vector<Table> tables;
  if (family == AF_INET) {
    std::vector<std::uint8_t> mapped_local(10, 0), mapped_remote(10, 0);
    for (auto* m : {&mapped_local, &mapped_remote}) m->insert(m->end(), {0xff, 0xff});
    mapped_local.insert(mapped_local.end(), theirs.address.begin(), theirs.address.begin() + 4);
    mapped_remote.insert(mapped_remote.end(), ours.address.begin(), ours.address.begin() + 4);
    tables.push_back({"/proc/net/tcp", {theirs.address.begin(), theirs.address.begin() + 4},
                      {ours.address.begin(), ours.address.begin() + 4}});
    tables.push_back({"/proc/net/tcp6", mapped_local, mapped_remote});
  } else {
    tables.push_back({"/proc/net/tcp6", {theirs.address.begin(), theirs.address.end()},
                      {ours.address.begin(), ours.address.end()}});
  }
  // For IPv4 both tables may be read, since the server's socket can be of either family. A table
  // that cannot be read or gives no owner is passed over.
  for (const Table& t : tables) {
    const auto text = read_file_limited(t.path, kTableLimit);
    if (!text) continue;
    const auto owner = proc_owner(*text, proc_address(t.local, theirs.port),
                                  proc_address(t.remote, ours.port));
    if (owner) return *owner;
  }
  return std::nullopt;
}

std::optional<Problem> Client::verify_connection(int fd, std::uint16_t port,
                                                 std::string_view token) {
  const uid_t uid = ::geteuid();
  const std::string listener = "the listener on port " + str(port);
  // Known before anything is sent, except for a connection the server has
  // not accepted yet, which is asked again after the proof.
  auto owner = server_owner(fd);
  // An unknown owner is let through at this point, but a known wrong one ends the check before the
  // listener has received a request.
  if (owner && *owner != uid) {
    return refused(Step::kOwner, listener + " belongs to uid " + str(*owner) +
                                     ", not to this user (uid " + str(uid) + ")");
  }
  // Each check draws a new nonce, so a proof recorded from an earlier connection does not match.
  const auto nonce = new_nonce();
  if (!nonce) {
    const int err = errno;
    return system_failure(Step::kProof, err, "no random bytes for the nonce");
  }
  // The header list is empty: the token does not go out with this request. The nonce is plain hex
  // and needs no escaping in the target.
  auto answer = exchange(fd, "GET", "/health?nonce=" + *nonce, port, {}, {}, timeout_ms_);
  if (auto* why = std::get_if<std::string>(&answer)) {
    return refused(Step::kProof, listener + " gave no proof of the token: " + *why);
  }
  const Exchange& e = std::get<Exchange>(answer);
  if (auto why = check_proof_reply(e.status, e.body, token, port, *nonce)) {
    return refused(Step::kProof, listener + " is not the backend of backend.json: " + *why);
  }
  // The second look is strict. By now the server has answered on the connection, so an owner that
  // still cannot be told is a refusal.
  owner = server_owner(fd);
  if (!owner) return refused(Step::kOwner, "the owner of " + listener + " cannot be told");
  if (*owner != uid) {
    return refused(Step::kOwner, listener + " belongs to uid " + str(*owner) +
                                     ", not to this user (uid " + str(uid) + ")");
  }
  // What was verified is this one connection. If the server closes it, a later request would need
  // another one, about which nothing has been shown.
  if (!e.keep_open) {
    return refused(Step::kProof, listener + " closed the connection after the proof");
  }
  return std::nullopt;
}

Result<Verified> Client::connect_to(const Announcement& a) {
  if (auto p = check_process(a.pid)) return *p;
  // Until the checks pass, the local `fd` owns the socket, so an early return closes it and leaves
  // conn_ and verified_ untouched.
  UniqueFd fd(connect_loopback(a.port, timeout_ms_));
  if (!fd.valid()) {
    const int err = errno;
    return refused(Step::kOwner,
                   "cannot connect to the backend's port " + str(a.port) + ": " +
                       (err == ETIMEDOUT ? std::string("timed out") : os_error_plain(err)),
                   err);
  }
  if (auto p = verify_connection(fd.get(), a.port, a.token)) return *p;
  conn_.reset(fd.release());
  verified_ = a;
  // The descriptor in Verified is lent: conn_ still owns it, and the caller must not close it or
  // use it after the client has closed the connection.
  return Verified{a.port, a.pid, a.token, conn_.get()};
}

Result<Verified> Client::connect() {
  // Dropping the old connection first means that a failed attempt cannot leave it in use.
  close();
  auto a = announcement();
  if (auto* p = std::get_if<Problem>(&a)) return std::move(*p);
  return connect_to(std::get<Announcement>(a));
}

Result<Verified> Client::wait_announced(pid_t launcher_pid, int launcher_pidfd, int timeout_ms) {
  close();
  // Checked ahead of the loop because waiting cannot mend it: announcement() would fail the same
  // way on each round until the deadline.
  if (auto p = check_data_dir(data_dir_)) return *p;
  UniqueFd own;
  // A pidfd from the caller is borrowed and left open. One opened here belongs to `own` and is
  // closed on return.
  if (launcher_pidfd < 0) {
    own.reset(pidfd_open_of(launcher_pid));
    if (!own.valid()) {
      const int err = errno;
      return system_failure(Step::kWait, err,
                            "cannot watch the launcher (pid " + str(launcher_pid) + ")");
    }
    launcher_pidfd = own.get();
  }
  // A negative timeout counts as 0. The deadline is looked at near the end of a round, so the
  // launcher and the file are checked at least once even then.
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
  std::optional<Problem> last;
  for (;;) {
    int status = 0;
    // The launcher is looked at before the file in each round, so once it is seen to have ended,
    // an announcement it left behind is not followed.
    const int ended = observe_child_exit(launcher_pidfd, status);
    if (ended < 0) {
      const int err = errno;
      return system_failure(Step::kWait, err,
                            "cannot observe the launcher (pid " + str(launcher_pid) + ")");
    }
    if (ended == 1) {
      Problem p = problem(Outcome::kExited, Step::kWait,
                          "the launcher (pid " + str(launcher_pid) +
                              ") ended before its backend was verified");
      p.exit_status = status;
      return p;
    }
    auto a = announcement();
    if (auto* p = std::get_if<Problem>(&a)) {
      // Not there yet is what waiting is for; anything else may be a file
      // that the new backend replaces, and is told if it stays.
      if (!(p->step == Step::kFiles && p->error == ENOENT)) last = std::move(*p);
    } else {
      const Announcement& ann = std::get<Announcement>(a);
      // The parent is read while a pidfd holds the pid: if the process is
      // still there after the read, what was read is its own.
      UniqueFd backend(pidfd_open_of(ann.pid));
      const auto st = backend.valid() ? read_proc_stat(ann.pid) : std::nullopt;
      // All three must hold: the parent could be read, the process has not ended since, and that
      // parent is the launcher. Without the check in the middle, a reused pid could supply another
      // process's parent.
      if (st && pidfd_ended(backend.get(), 0) == 0 && st->ppid == launcher_pid) {
        // From here the outcome is final: a refusal by connect_to() is returned at once and not
        // tried again.
        return connect_to(ann);
      }
      if (st) {
        last = refused(Step::kProcess,
                       "the backend's pid " + str(ann.pid) + " is not a child of the launcher (pid " +
                           str(launcher_pid) + "): backend.json is a stale or planted one");
      } else {
        last = refused(Step::kProcess, "the backend's process (pid " + str(ann.pid) +
                                           ") is not running: backend.json was left behind");
      }
    }
    const int left = remaining_ms(deadline);
    if (left == 0) {
      // A remembered refusal says more than a bare timeout, so it is preferred. With the file
      // missing in each round there is none, and kTimeout is returned.
      if (last) return std::move(*last);
      return problem(Outcome::kTimeout, Step::kWait,
                     "the backend had not announced itself after " + str(timeout_ms) + " ms");
    }
    // Wakes at once when the launcher ends.
    pidfd_ended(launcher_pidfd, std::min(left, kPollMs));
  }
}

Result<Reply> Client::request(std::string_view method, std::string_view path,
                              std::optional<std::string_view> body,
                              std::string_view content_type) {
  // No reply is pending between requests, so a readable connection means that the server has
  // closed it or sent something unasked. Either way it is replaced, with the whole verification
  // run again.
  if (!conn_.valid() || readable_now(conn_.get())) {
    auto v = connect();
    if (auto* p = std::get_if<Problem>(&v)) return std::move(*p);
  }
  // This must come after connect(), which may have replaced the token and port in verified_.
  std::vector<std::pair<std::string, std::string>> headers = {
      {"Authorization", "Bearer " + verified_.token}};
  if (body && !content_type.empty()) headers.emplace_back("Content-Type", content_type);
  auto answer = exchange(conn_.get(), method, path, verified_.port, headers, body.value_or(""),
                         timeout_ms_);
  if (auto* why = std::get_if<std::string>(&answer)) {
    // After a failure it is unknown how much of the reply is still to come. Reusing the connection
    // could take its rest for the next answer, so it is closed; the request is not repeated.
    close();
    return problem(Outcome::kFailed, Step::kCall,
                   std::string(method) + " " + std::string(path) + " failed: " + *why);
  }
  Exchange& e = std::get<Exchange>(answer);
  if (!e.keep_open) close();
  return Reply{e.status, std::move(e.body)};
}

Result<Stopped> Client::stop(int timeout_ms) {
  if (!conn_.valid() || readable_now(conn_.get())) {
    auto v = connect();
    if (auto* p = std::get_if<Problem>(&v)) return std::move(*p);
  }
  // The pid is known from the announcement that connect() verified, so a connection must exist
  // before this line.
  const pid_t pid = verified_.pid;
  // Opened before the request: the pid the backend frees cannot be
  // mistaken for a later process's.
  const std::string watching = "cannot watch the backend's process (pid " + str(pid) + ")";
  UniqueFd watch(pidfd_open_of(pid));
  if (!watch.valid()) return system_failure(Step::kStop, errno, watching);
  auto reply = request("POST", "/shutdown", std::nullopt, "");
  if (auto* p = std::get_if<Problem>(&reply)) return std::move(*p);
  close();
  const int status = std::get<Reply>(reply).status;
  // A refusal is reported as Stopped with a reason, not as a Problem: the call itself worked, and
  // the backend answered.
  if (status < 200 || status >= 300) {
    return Stopped{false, "the backend refused to stop: status " + str(status)};
  }
  // A good status only says that the request was accepted; the process's end is what counts as
  // stopped. timeout_ms limits this wait alone, while the request before it runs under
  // timeout_ms_.
  const int gone = pidfd_ended(watch.get(), timeout_ms < 0 ? 0 : timeout_ms);
  if (gone < 0) return system_failure(Step::kStop, errno, watching);
  if (gone == 0) {
    return Stopped{false, "the backend (pid " + str(pid) + ") had not stopped after " +
                              str(timeout_ms) + " ms"};
  }
  return Stopped{true, ""};
}

Result<Verified> verify_socket(int fd, std::uint16_t port, std::string_view token,
                               int timeout_ms) {
  if (fd < 0 || port == 0 || !valid_token(token)) {
    return problem(Outcome::kInvalid, Step::kOwner,
                   "verify_socket needs a socket, a port and a 64-digit token");
  }
  // The client serves only to run the check. Its empty data directory is not used, as
  // verify_connection() reads no file, and `fd` is not put in conn_, so it stays the caller's.
  Client c("");
  c.set_timeout_ms(timeout_ms);
  if (auto p = c.verify_connection(fd, port, token)) return *p;
  // The pid is 0 because no announcement was read: neither the process nor its parent has been
  // looked at.
  return Verified{port, 0, std::string(token), fd};
}

Result<Stopped> stop_leftover(const std::string& data_dir, int timeout_ms) {
  // A new client has no connection, so stop() goes through connect() and asks nothing to shut down
  // before it is verified. With no announcement there, the result is that Problem.
  Client c(data_dir);
  return c.stop(timeout_ms);
}

}  // namespace quorvane::client
