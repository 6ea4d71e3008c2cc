/*
 * Tests the client's verification of a backend: a token may go out only on a connection whose
 * announcement, process, owner and proof have passed. FakeBackend answers on a real loopback port
 * from a thread of the test process, and announce() writes the backend.json that leads the client
 * to it. The refusal cases come from a shared table and are joined by name to setups(), which
 * spoils one thing in an otherwise good arrangement; the test then checks the step, the reason and
 * that no token arrived. Some set-ups fork a child under another uid and leave its pid and pipe in
 * globals, which the test must clear before it asserts anything. The remaining tests cover reuse
 * of a verified connection, the fallback without netlink, and sockets owned by the caller.
 */
#include "client/verify.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "client/proof.h"
#include "os/net.h"
#include "support/case_table.h"
#include "support/emulation.h"
#include "support/loopback.h"
#include "support/temp_dir.h"

namespace quorvane::client {
namespace {

using quorvane::testing::TempDir;
using quorvane::testing::write_file;

constexpr const char* kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
constexpr uid_t kNobody = 65534;

// The status and body a listener answers the proof request with, given its
// port and the nonce.
using ProofFor = std::function<std::pair<int, std::string>(std::uint16_t, const std::string&)>;

// The proof covers the token, the port and the nonce, so an answer is good for one listener and
// one request only. It is the sole member of the JSON object.
std::pair<int, std::string> right_proof(std::uint16_t port, const std::string& nonce) {
  return {200, "{\"proof\": \"" + *proof(kToken, port, nonce) + "\"}"};
}

// A listener on 127.0.0.1 that answers as the backend would, with
// `proof_for` deciding its answer to the proof request, and records every
// Authorization header it is sent. `close_after_proof` answers the proof
// request with "Connection: close", and closes the connection once the
// client has.
class FakeBackend {
 public:
  // The thread starts last because serve() uses the listener and the port at once. A failed listen
  // is recorded as a test failure, and accept4 then fails too, so the thread simply ends.
  explicit FakeBackend(ProofFor proof_for, bool close_after_proof = false)
      : proof_for_(std::move(proof_for)), close_after_proof_(close_after_proof) {
    listener_.reset(quorvane::testing::listen_loopback(port_));
    if (!listener_.valid()) ADD_FAILURE() << "cannot listen: " << std::strerror(errno);
    thread_ = std::thread([this] { serve(); });
  }
  // Shutting down the listener makes a blocked accept4 fail, which ends serve() and lets join()
  // return. It does not end a connection being served, so the client's end must be closed first;
  // the tests declare their Client or socket after the fake, and it is therefore destroyed before
  // it.
  ~FakeBackend() {
    ::shutdown(listener_.get(), SHUT_RDWR);
    thread_.join();
  }
  std::uint16_t port() const { return port_; }
  std::vector<std::string> tokens_seen() {
    std::lock_guard lock(mutex_);
    return tokens_seen_;
  }

 private:
  // Serves one connection at a time: a second client waits in the backlog until the first has
  // closed. Requests are split at the blank line alone and Content-Length is not read, so a
  // request with a body has to be the last on its connection, as the POST below is.
  void serve() {
    for (;;) {
      UniqueFd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!conn.valid()) return;
      std::string received;
      char buf[4096];
      for (;;) {
        const auto end = received.find("\r\n\r\n");
        if (end == std::string::npos) {
          const ssize_t n = ::recv(conn.get(), buf, sizeof buf, 0);
          if (n <= 0) break;
          received.append(buf, static_cast<std::size_t>(n));
          continue;
        }
        const std::string head = received.substr(0, end);
        // Drops the head and its blank line (4 bytes) but keeps whatever was received after them
        // for the next round.
        received.erase(0, end + 4);
        // The leading "\r\n" ties the match to the start of a header line; the + 2 below skips it
        // again.
        const auto auth = head.find("\r\nAuthorization: ");
        std::pair<int, std::string> answer;
        bool proof_request = false;
        if (auth != std::string::npos) {
          // Looked for before the path, so a token sent along with the proof request would be
          // recorded as well.
          std::lock_guard lock(mutex_);
          // Records the whole line, name included. When it is the last header, `head` has no
          // further "\r\n": find() gives npos, the count becomes huge, and substr() stops at the
          // end of the head.
          tokens_seen_.push_back(head.substr(auth + 2, head.find("\r\n", auth + 2) - auth - 2));
          answer = {200, "{\"ok\": true}"};
        } else if (head.rfind("GET /health?nonce=", 0) == 0) {
          proof_request = true;
          // 18 is the length of "GET /health?nonce="; the nonce runs from there to the space
          // before "HTTP/1.1".
          answer = proof_for_(port_, head.substr(18, head.find(' ', 18) - 18));
        } else {
          answer = {401, "{}"};
        }
        const bool closing = proof_request && close_after_proof_;
        const std::string reply = "HTTP/1.1 " + std::to_string(answer.first) +
                                  " X\r\nContent-Length: " + std::to_string(answer.second.size()) +
                                  (closing ? "\r\nConnection: close" : "") + "\r\n\r\n" +
                                  answer.second;
        if (!send_all(conn.get(), reply, 5000)) break;
        if (closing) {
          // Said, not done yet: the client must believe what it is told
          // (and its owner check still finds this end).
          while (::recv(conn.get(), buf, sizeof buf, 0) > 0) {
          }
          break;
        }
      }
    }
  }

  ProofFor proof_for_;
  bool close_after_proof_;
  UniqueFd listener_;
  std::uint16_t port_ = 0;
  std::thread thread_;
  // Guards tokens_seen_ alone. The port and the listener are set before the thread starts and do
  // not change while it runs.
  std::mutex mutex_;
  std::vector<std::string> tokens_seen_;
};

// <data>/.run/backend.json with `text`, both with the modes the backend
// gives them.
std::string announce(const std::string& data, const std::string& text) {
  std::filesystem::create_directories(data + "/.run");
  ::chmod((data + "/.run").c_str(), 0700);
  // The old file is unlinked first, so a second announcement does not inherit its mode or write
  // through a link. The chmod calls set the modes whatever the umask is.
  const std::string path = data + "/.run/backend.json";
  ::unlink(path.c_str());
  write_file(path, text);
  ::chmod(path.c_str(), 0600);
  return path;
}

// The default pid is the test's own, since the fake backend runs as a thread in it. `contract` is
// pasted in without quotes, so it reads as a JSON number; nullptr leaves the member out.
std::string fields(std::uint16_t port, pid_t pid = ::getpid(), const char* contract = "3") {
  std::string text = "{";
  if (contract != nullptr) text += "\"contract\": " + std::string(contract) + ", ";
  return text + "\"pid\": " + std::to_string(pid) + ", \"port\": " + std::to_string(port) +
         ", \"token\": \"" + kToken + "\"}";
}

// A pid that was just in use and is now free.
pid_t dead_pid() {
  // Only waitpid() frees the pid: until then the ended child is a zombie and the number still
  // counts as in use.
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

// A running process of another user: root's pid 1 to anyone else; as
// root, a child of this test that has become uid 65534 (ended by the test).
pid_t g_other_user_child = -1;

// As root, returns only once the child has changed its uid, so the client cannot look at it while
// it still belongs to root. The caller must end the child through g_other_user_child.
pid_t other_users_pid() {
  if (::geteuid() != 0) return 1;
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) return -1;
  g_other_user_child = ::fork();
  if (g_other_user_child == 0) {
    const gid_t gid = kNobody;
    // The groups go first and the uid last: once the uid is given up, the process may no longer
    // change its groups.
    if (::setgroups(1, &gid) == 0 && ::setresgid(gid, gid, gid) == 0 &&
        ::setresuid(kNobody, kNobody, kNobody) == 0) {
      ::close(ready[1]);
      ::pause();
    }
    ::_exit(1);
  }
  ::close(ready[1]);
  char c;
  // Nothing is ever written to this pipe. The read ends when the last write end is closed, which
  // the child does after the change of uid, or by exiting if that failed; the parent has to close
  // its own copy beforehand or it would wait for ever.
  while (::read(ready[0], &c, 1) < 0 && errno == EINTR) {
  }
  ::close(ready[0]);
  return g_other_user_child;
}

// A listener of uid 65534 on 127.0.0.1 (root only): a child of this test,
// ended by it, that hands everything it is sent back through a pipe, which
// the test reads once the child has ended.
int g_foreign_record = -1;

// Returns the port, or 0 when a pipe cannot be made or the child exits before it has sent one.
std::uint16_t foreign_listener() {
  int port_pipe[2], record[2];
  if (::pipe2(port_pipe, O_CLOEXEC) != 0 || ::pipe2(record, O_CLOEXEC) != 0) return 0;
  g_other_user_child = ::fork();
  if (g_other_user_child == 0) {
    const gid_t gid = kNobody;
    if (::setgroups(1, &gid) != 0 || ::setresgid(gid, gid, gid) != 0 ||
        ::setresuid(kNobody, kNobody, kNobody) != 0)
      ::_exit(1);
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays zero, which asks the kernel for a free one; getsockname() then tells which it
    // chose.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener, 16) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      ::_exit(1);
    const std::uint16_t port = ntohs(addr.sin_port);
    if (::write(port_pipe[1], &port, sizeof port) != sizeof port) ::_exit(1);
    for (;;) {
      const int conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      char buf[4096];
      // Reads each connection to its end and answers nothing, so whatever a client sends too early
      // ends up in the record.
      for (ssize_t n; (n = ::read(conn, buf, sizeof buf)) > 0;)
        if (::write(record[1], buf, static_cast<std::size_t>(n)) != n) ::_exit(1);
      ::close(conn);
    }
  }
  ::close(port_pipe[1]);
  ::close(record[1]);
  // With the parent's copy of the write end closed, the child holds the only one. Once it is
  // killed, reading the record comes to an end instead of blocking.
  g_foreign_record = record[0];
  std::uint16_t port = 0;
  while (::read(port_pipe[0], &port, sizeof port) < 0 && errno == EINTR) {
  }
  ::close(port_pipe[0]);
  return port;
}

// How each case of the shared table is set up: what spoils the data
// directory (announced for the fake backend's `port` already), and how the
// fake answers the proof request.
struct Setup {
  // Empty where the files are fine and only the proof is at fault.
  std::function<void(const std::string& data, std::uint16_t port)> spoil;
  // The right proof by default, so that a case about files or processes can be refused for nothing
  // but its spoiling.
  ProofFor proof_for = right_proof;
};

// A well-formed proof made with another token of the same length, 64 characters.
std::pair<int, std::string> wrong_proof(std::uint16_t port, const std::string& nonce) {
  return {200, "{\"proof\": \"" + *proof(std::string(64, 'f'), port, nonce) + "\"}"};
}

// The keys must equal the names in the first column of refusals.tsv; RefusalTable compares the two
// lists. A new case needs an entry in both.
const std::map<std::string, Setup>& setups() {
  static const std::map<std::string, Setup> table = {
      {"wrong owner of backend.json",
       {[](const std::string& d, std::uint16_t) {
         // A failed ASSERT in these lambdas leaves the lambda only; the test itself goes on and
         // still ends with a failure.
         ASSERT_EQ(::chown((d + "/.run/backend.json").c_str(), kNobody, kNobody), 0);
       }}},
      {"wrong owner of .run",
       {[](const std::string& d, std::uint16_t) {
         ASSERT_EQ(::chown((d + "/.run").c_str(), kNobody, kNobody), 0);
       }}},
      {"wrong mode of backend.json",
       {[](const std::string& d, std::uint16_t) { ::chmod((d + "/.run/backend.json").c_str(), 0644); }}},
      {"group may write .run",
       {[](const std::string& d, std::uint16_t) { ::chmod((d + "/.run").c_str(), 0770); }}},
      {".run a link",
       {[](const std::string& d, std::uint16_t port) {
         // The target is a complete announcement with the right modes, so the link is all there is
         // to refuse.
         announce(d + "/real", fields(port));
         std::filesystem::remove_all(d + "/.run");
         std::filesystem::create_symlink(d + "/real/.run", d + "/.run");
       }}},
      {"backend.json a link",
       {[](const std::string& d, std::uint16_t port) {
         announce(d + "/real", fields(port));
         ::unlink((d + "/.run/backend.json").c_str());
         std::filesystem::create_symlink(d + "/real/.run/backend.json", d + "/.run/backend.json");
       }}},
      {"backend.json a FIFO",
       {[](const std::string& d, std::uint16_t) {
         ::unlink((d + "/.run/backend.json").c_str());
         // Nobody writes to this FIFO, so a plain blocking open for reading would hang here
         // instead of being refused.
         ASSERT_EQ(::mkfifo((d + "/.run/backend.json").c_str(), 0600), 0);
       }}},
      {"no backend.json",
       {[](const std::string& d, std::uint16_t) { ::unlink((d + "/.run/backend.json").c_str()); }}},
      {"no .run",
       {[](const std::string& d, std::uint16_t) { std::filesystem::remove_all(d + "/.run"); }}},
      {"too large",
       {[](const std::string& d, std::uint16_t port) {
         // Still valid JSON, as trailing spaces are allowed: only the size is wrong.
         announce(d, fields(port) + std::string(4096, ' '));
       }}},
      {"old contract, no version",
       {[](const std::string& d, std::uint16_t port) { announce(d, fields(port, ::getpid(), nullptr)); }}},
      {"old contract 1",
       {[](const std::string& d, std::uint16_t port) { announce(d, fields(port, ::getpid(), "1")); }}},
      {"dead pid",
       {[](const std::string& d, std::uint16_t port) { announce(d, fields(port, dead_pid())); }}},
      {"pid of another user",
       {[](const std::string& d, std::uint16_t port) { announce(d, fields(port, other_users_pid())); }}},
      {"foreign listener",
       {[](const std::string& d, std::uint16_t) {
         // This replaces the announced port, while the pid stays that of the test. The process is
         // therefore in order and just the owner of the listener differs.
         const std::uint16_t port = foreign_listener();
         ASSERT_NE(port, 0);
         announce(d, fields(port));
       }}},
      {"proof that does not match", {nullptr, wrong_proof}},
      {"proof for another port",
       {nullptr,
        [](std::uint16_t port, const std::string& nonce) {
          // Made with the right token but for port + 1, as if a proof had been passed on from
          // another listener.
          return right_proof(static_cast<std::uint16_t>(port + 1), nonce);
        }}},
      {"no proof",
       {nullptr,
        [](std::uint16_t, const std::string&) {
          return std::pair<int, std::string>(200, R"({"status": "ok"})");
        }}},
      {"proof and more",
       {nullptr,
        [](std::uint16_t port, const std::string& nonce) {
          auto r = right_proof(port, nonce);
          // Inserts before the closing brace, giving {"proof": "...", "status": "ok"}: even a
          // right proof must be refused when the object holds anything else.
          r.second.insert(r.second.size() - 1, ", \"status\": \"ok\"");
          return r;
        }}},
      {"proof refused",
       {nullptr,
        [](std::uint16_t, const std::string&) { return std::pair<int, std::string>(401, "{}"); }}},
  };
  return table;
}

// A case of the table shared with the Python client's tests.
struct RefusalCase {
  std::string name;
  Step step = Step::kFiles;
  // Words the reason must carry, as the Python client's does.
  std::string reason;
  bool needs_root = false;
};

// gtest finds this by its name and prints the case name for a parameter, not its raw bytes.
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

// Reads the four tab-separated columns: name, step, words of the reason, and "root" where root is
// needed. A file that cannot be opened gives no cases, which RefusalTable reports because its
// lists then differ.
std::vector<RefusalCase> refusal_cases() {
  static const std::map<std::string, Step> steps = {
      {"files", Step::kFiles}, {"announcement", Step::kAnnouncement},
      {"process", Step::kProcess}, {"owner", Step::kOwner}, {"proof", Step::kProof}};
  std::vector<RefusalCase> cases;
  std::ifstream in(QUORVANE_SOURCE_DIR "/tests/client_cases/refusals.tsv");
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    const auto columns = quorvane::testing::split_tabs(line);
    if (columns.size() != 4 || steps.count(columns[1]) == 0) {
      // Kept as a case whose name has no set-up, so a bad line fails the tests instead of dropping
      // out unnoticed.
      cases.push_back({"malformed line: " + line, Step::kFiles, "", false});
      continue;
    }
    cases.push_back({columns[0], steps.at(columns[1]), columns[2], columns[3] == "root"});
  }
  return cases;
}

TEST(RefusalTable, EveryCaseIsSetUpHereAndEverySetUpIsACase) {
  std::vector<std::string> named, set_up;
  for (const auto& c : refusal_cases()) named.push_back(c.name);
  for (const auto& [name, setup] : setups()) set_up.push_back(name);
  std::sort(named.begin(), named.end());
  // `set_up` is in order already, coming from a std::map. A name that appears twice in the table
  // also makes the lists differ.
  EXPECT_EQ(named, set_up);
}

// Where the owner of a connection cannot be told, a verification cannot
// pass: under qemu-user there is no NETLINK_SOCK_DIAG, and /proc/net/tcp is
// the host's, written in the host's byte order, not the target's.
#define SKIP_WHERE_THE_OWNER_CANNOT_BE_TOLD()                                          \
  if (const char* emulator = quorvane::testing::test_emulator())                      \
  GTEST_SKIP() << "under " << emulator                                                \
               << ", no sock_diag and the host's /proc/net/tcp: the owner of a "      \
                  "connection cannot be told"

class Refusals : public ::testing::TestWithParam<RefusalCase> {};

// Announces a good backend, spoils it as the case says and makes one call, which must be refused.
TEST_P(Refusals, AreGivenWithTheStepAndTheReasonBeforeTheToken) {
  const RefusalCase& c = GetParam();
  const auto setup = setups().find(c.name);
  ASSERT_NE(setup, setups().end()) << "no set-up for this case";
  if (c.needs_root && ::geteuid() != 0)
    GTEST_SKIP() << "giving something to uid " << kNobody << " needs root";
  // Cases refused at another step run under an emulator too.
  if (c.step == Step::kOwner) {
    SKIP_WHERE_THE_OWNER_CANNOT_BE_TOLD();
  }
  TempDir dir;
  FakeBackend fake(setup->second.proof_for);
  const std::string data = dir / "data";
  announce(data, fields(fake.port()));
  if (setup->second.spoil) setup->second.spoil(data, fake.port());
  Client client(data);
  client.set_timeout_ms(5000);
  auto reply = client.request("GET", "/notes", std::nullopt, "");
  std::string foreign_received;
  // The clean-up stands before the assertions, because a failed ASSERT returns at once and would
  // leave the child running and the globals set for the next case. The child must be ended before
  // its record is read, or the read would wait for more.
  if (g_other_user_child > 0) {
    ::kill(g_other_user_child, SIGKILL);
    ::waitpid(g_other_user_child, nullptr, 0);
    g_other_user_child = -1;
  }
  if (g_foreign_record >= 0) {
    char buf[4096];
    for (ssize_t n; (n = ::read(g_foreign_record, buf, sizeof buf)) > 0;)
      foreign_received.append(buf, static_cast<std::size_t>(n));
    ::close(g_foreign_record);
    g_foreign_record = -1;
  }
  ASSERT_TRUE(std::holds_alternative<Problem>(reply)) << "called";
  const Problem& p = std::get<Problem>(reply);
  EXPECT_EQ(p.outcome, Outcome::kRefused) << p.reason;
  EXPECT_EQ(p.step, c.step) << p.reason;
  // The table holds part of the reason, not the whole text.
  EXPECT_NE(p.reason.find(c.reason), std::string::npos) << p.reason;
  // A refusal counts only if the token went nowhere: neither to the fake nor, below, to the
  // listener of the other user.
  EXPECT_TRUE(fake.tokens_seen().empty());
  EXPECT_EQ(foreign_received.find(kToken), std::string::npos) << foreign_received;
}

INSTANTIATE_TEST_SUITE_P(Client, Refusals, ::testing::ValuesIn(refusal_cases()),
                         [](const auto& info) {
                           // gtest takes only letters, digits and underscores in a test name, so
                           // "no .run" becomes "no__run". The names must still differ after that.
                           std::string name = info.param.name;
                           for (char& ch : name)
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return name;
                         });

TEST(Verify, CallsOnTheVerifiedConnectionAndVerifiesAfreshAfterADrop) {
  SKIP_WHERE_THE_OWNER_CANNOT_BE_TOLD();
  TempDir dir;
  FakeBackend fake(right_proof);
  const std::string data = dir / "data";
  announce(data, fields(fake.port()));
  Client client(data);
  auto first = client.connect();
  ASSERT_TRUE(std::holds_alternative<Verified>(first)) << std::get<Problem>(first).reason;
  const Verified v = std::get<Verified>(first);
  EXPECT_EQ(v.port, fake.port());
  EXPECT_EQ(v.pid, ::getpid());
  EXPECT_EQ(v.token, kToken);
  // connect() proves the listener without showing it the token; the token first goes out with the
  // request below.
  EXPECT_TRUE(fake.tokens_seen().empty());
  auto reply = client.request("POST", "/notes", R"({"text": "x"})", "application/json");
  ASSERT_TRUE(std::holds_alternative<Reply>(reply)) << std::get<Problem>(reply).reason;
  EXPECT_EQ(std::get<Reply>(reply).status, 200);
  EXPECT_EQ(fake.tokens_seen(), std::vector<std::string>{std::string("Authorization: Bearer ") + kToken});
  // The caller may take the connection; the next call makes its own.
  UniqueFd taken(client.take_fd());
  // The same descriptor as connect() reported, so the request went over the verified connection
  // and not a new one.
  EXPECT_EQ(taken.get(), v.fd);
  taken.reset();  // the fake serves one connection at a time
  ASSERT_TRUE(std::holds_alternative<Reply>(client.request("GET", "/notes", std::nullopt, "")));
  // One token for each of the two calls; the second went over a connection the client made itself.
  EXPECT_EQ(fake.tokens_seen().size(), 2u);
}

// Makes socket(AF_NETLINK, ...) fail with EAFNOSUPPORT in this process, as
// in a sandbox without sock_diag. False when the kernel refuses the filter.
bool refuse_netlink() {
  // Jumps count from the next instruction. When the call is not socket(), 3 are skipped, to ALLOW;
  // when it is but the family is not AF_NETLINK, 1 is skipped, also to ALLOW. Adding an
  // instruction means adjusting these counts.
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_socket, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_NETLINK, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EAFNOSUPPORT),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog prog{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  // Without no_new_privs the kernel takes a filter only from a privileged process, so it is set
  // first. Neither can be undone, which is why the caller does this in a child.
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
}

TEST(Verify, TellsTheOwnerFromProcNetTcpWhereNetlinkIsRefused) {
  if (const char* emulator = quorvane::testing::test_emulator())
    GTEST_SKIP() << "under " << emulator << ", a seccomp filter would see the emulator's calls";
  TempDir dir;
  FakeBackend fake(right_proof);
  const std::string data = dir / "data";
  announce(data, fields(fake.port()));
  // In a child, so that the filter stays there: it connects twice on one
  // handle (the refusal remembered), each time verified through the table.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The fork copies only the calling thread, so the fake goes on serving from the parent, whose
  // pid is the one announced. Every way out is _exit(): a normal return would run the destructor
  // of the copied FakeBackend, which would join a thread that does not exist here.
  if (child == 0) {
    if (!refuse_netlink()) ::_exit(2);
    // Makes sure the filter works; otherwise the connections below could pass through netlink and
    // prove nothing about the table.
    if (open_sock_diag() >= 0 || errno != EAFNOSUPPORT) ::_exit(3);
    Client client(data);
    client.set_timeout_ms(5000);
    for (int i = 0; i < 2; ++i) {
      auto v = client.connect();
      // 10 for the first connection, 11 for the second, so the parent can tell which one failed.
      if (!std::holds_alternative<Verified>(v)) ::_exit(10 + i);
    }
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "the kernel takes no seccomp filter here";
  EXPECT_EQ(WEXITSTATUS(status), 0)
      << "3: netlink not refused; 10, 11: the first or second connection not verified";
}

TEST(Verify, RefusesAListenerThatClosesTheConnectionAfterTheProof) {
  SKIP_WHERE_THE_OWNER_CANNOT_BE_TOLD();
  TempDir dir;
  // This fake only announces the close and keeps its end open until the client closes, so the
  // refusal must come from the header and not from a broken connection.
  FakeBackend fake(right_proof, true);
  const std::string data = dir / "data";
  announce(data, fields(fake.port()));
  Client client(data);
  auto r = client.connect();
  ASSERT_TRUE(std::holds_alternative<Problem>(r));
  EXPECT_EQ(std::get<Problem>(r).step, Step::kProof);
  EXPECT_EQ(std::get<Problem>(r).reason, "the listener on port " + std::to_string(fake.port()) +
                                             " closed the connection after the proof");
}

TEST(Verify, RefusesARelativeDataDirectory) {
  // No backend is running or announced for these: the path is refused before anything is looked
  // up.
  for (const char* relative : {"", "quorvane-data", "./data"}) {
    Client client(relative);
    const std::string reason =
        "the data directory \"" + std::string(relative) + "\" is not an absolute path";
    auto r = client.connect();
    ASSERT_TRUE(std::holds_alternative<Problem>(r));
    EXPECT_EQ(std::get<Problem>(r).step, Step::kDataDir);
    EXPECT_EQ(std::get<Problem>(r).reason, reason);
    // Waiting does not wait for it: this process stands for the launcher.
    auto w = client.wait_announced(::getpid(), -1, 60000);
    ASSERT_TRUE(std::holds_alternative<Problem>(w));
    EXPECT_EQ(std::get<Problem>(w).reason, reason);
  }
}

TEST(VerifySocket, ChecksTheCallersOwnSocketAndLeavesItOpen) {
  SKIP_WHERE_THE_OWNER_CANNOT_BE_TOLD();
  FakeBackend fake(right_proof);
  UniqueFd fd(connect_loopback(fake.port(), 5000));
  ASSERT_TRUE(fd.valid());
  auto v = verify_socket(fd.get(), fake.port(), kToken, 5000);
  ASSERT_TRUE(std::holds_alternative<Verified>(v)) << std::get<Problem>(v).reason;
  // The result carries the caller's own descriptor number, not a duplicate, so `fd` alone must
  // close it.
  EXPECT_EQ(std::get<Verified>(v).fd, fd.get());
  // Still the caller's, and still connected: the token goes on it now.
  ASSERT_TRUE(send_all(fd.get(),
                       std::string("GET / HTTP/1.1\r\nAuthorization: Bearer ") + kToken + "\r\n\r\n",
                       5000));
  char buf[64];
  // The fake answers a request that carries an Authorization header, which shows that the
  // connection survived the verification.
  EXPECT_GT(recv_some(fd.get(), buf, 5000), 0);

  FakeBackend other(wrong_proof);
  UniqueFd fd2(connect_loopback(other.port(), 5000));
  auto refused = verify_socket(fd2.get(), other.port(), kToken, 5000);
  ASSERT_TRUE(std::holds_alternative<Problem>(refused));
  EXPECT_EQ(std::get<Problem>(refused).step, Step::kProof);
  // A malformed token is the caller's mistake and gives kInvalid, whereas a listener that fails
  // the check gives kRefused.
  EXPECT_EQ(std::get<Problem>(verify_socket(fd2.get(), other.port(), "short", 5000)).outcome,
            Outcome::kInvalid);
}

}  // namespace
}  // namespace quorvane::client
