// The bundled example backend as the long-running local service it stands
// for, under the real launcher and a real venv: it becomes ready, answers,
// stops cleanly with every way of asking, and does not outlive a launcher
// killed with SIGKILL. The log is compared line for line, so the backend's
// lines and the launcher's own must all be there, in order.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"
#include "support/emulation.h"

namespace e2e {
namespace {

// Time limits only turn a hang into a failure, and are generous: the
// interpreter may start slowly on a loaded machine or when the launcher
// runs under an emulator.
constexpr int kReadyMs = 60'000;
constexpr int kExitMs = 30'000;
// What the backend promises once its launcher has been killed.
constexpr int kOrphanMs = 3'000;
constexpr int kPollMs = 10;

// ---------------------------------------------------------------------------
// A minimal HTTP/1.0 client over a raw socket to 127.0.0.1.

struct HttpReply {
  int connect_errno = 0;  // non-zero when the connection was not made
  int status = 0;         // 0 when no status line came back
  std::string body;
};

HttpReply http(int port, const std::string& method, const std::string& path) {
  HttpReply reply;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  const struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  const timeval limit = {10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);

  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    reply.connect_errno = errno;
    return reply;
  }
  const std::string request = method + " " + path +
                              " HTTP/1.0\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n";
  for (size_t done = 0; done < request.size();) {
    const ssize_t n = ::send(fd, request.data() + done, request.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return reply;
    done += static_cast<size_t>(n);
  }
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  // "HTTP/1.x NNN reason\r\n...\r\n\r\nbody"
  if (text.compare(0, 5, "HTTP/") == 0 && text.size() > 12)
    reply.status = std::atoi(text.substr(9, 3).c_str());
  const size_t head_end = text.find("\r\n\r\n");
  if (head_end != std::string::npos) reply.body = text.substr(head_end + 4);
  return reply;
}

// ---------------------------------------------------------------------------

// <data>/.run/backend.json: {"pid": ..., "port": ...}
struct Announcement {
  pid_t pid = 0;
  int port = 0;
};

std::optional<long> json_number(const std::string& text, const std::string& key) {
  const size_t at = text.find("\"" + key + "\":");
  if (at == std::string::npos) return std::nullopt;
  const char* start = text.c_str() + at + key.size() + 3;
  char* end = nullptr;
  const long value = std::strtol(start, &end, 10);
  if (end == start) return std::nullopt;
  return value;
}

std::optional<Announcement> read_announcement(const std::string& path) {
  const std::string text = read_file(path);
  const auto pid = json_number(text, "pid");
  const auto port = json_number(text, "port");
  if (!pid || !port) return std::nullopt;
  return Announcement{static_cast<pid_t>(*pid), static_cast<int>(*port)};
}

// True when `pid` no longer runs: gone, or a zombie that nobody reaps.
bool has_ended(pid_t pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const size_t paren = stat.rfind(')');
  if (paren == std::string::npos || paren + 2 >= stat.size()) return true;
  const char state = stat[paren + 2];
  return state == 'Z' || state == 'X';
}

std::string listening_line(const Announcement& a) {
  return "backend: listening on 127.0.0.1:" + std::to_string(a.port) + " (pid " +
         std::to_string(a.pid) + ")";
}

class BackendService : public ::testing::Test {
 protected:
  void SetUp() override {
    // A backend orphaned by its launcher's death comes to this process, so
    // the test can reap it and know it is gone; init would reap it on its
    // own schedule, or, in some containers, never. qemu-user does not pass
    // this request on; under it an orphan goes to init, and the test sees
    // it end in /proc instead.
    subreaper_ = ::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0;
    if (!subreaper_ && quorvane::testing::test_emulator() == nullptr)
      FAIL() << "PR_SET_CHILD_SUBREAPER: " << std::strerror(errno);
    make_dirs(sb_.root());
    const Venv venv = make_real_venv(sb_.root() + "/.venv");
    if (venv == Venv::kNoPython) GTEST_SKIP() << "python3 is not installed: no real venv can be made";
    ASSERT_EQ(venv, Venv::kMade) << "python3 -m venv failed";
    copy_tree(QUORVANE_E2E_EXAMPLE_BACKEND, sb_.backend());
  }

  std::string announcement_path() const { return sb_.data() + "/.run/backend.json"; }
  std::string start() const { return start_line(sb_.python(), sb_.root()); }

  // Starts the launcher and waits for the backend's announcement.
  std::optional<Announcement> start_backend(std::optional<LauncherProcess>& launcher) {
    launcher.emplace(sb_.plan({"QUORVANE_ROOT=" + sb_.root(), "QUORVANE_DATA_DIR=" + sb_.data()}),
                     sb_.dir());
    for (int waited = 0; waited < kReadyMs; waited += kPollMs) {
      if (auto a = read_announcement(announcement_path())) return a;
      if (!launcher->running()) {
        ADD_FAILURE() << "the launcher ended before the backend was ready; log:\n"
                      << read_file(sb_.log());
        return std::nullopt;
      }
      ::usleep(kPollMs * 1000);
    }
    ADD_FAILURE() << "no " << announcement_path() << " after " << kReadyMs << " ms; log:\n"
                  << read_file(sb_.log());
    return std::nullopt;
  }

  Sandbox sb_;
  bool subreaper_ = false;
};

// ---------------------------------------------------------------------------
// Every way of asking the backend to stop ends it with code 0, which the
// launcher reports as its own.

struct StopCase {
  std::string name;
  std::function<void(const Announcement&, const std::string& log)> stop;
  std::vector<std::string> stop_lines;  // what the backend logs on the way out
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class BackendStop : public BackendService,
                    public ::testing::WithParamInterface<StopCase> {};

TEST_P(BackendStop, ServesUntilAskedThenLauncherReportsExitZero) {
  const StopCase& c = GetParam();
  std::optional<LauncherProcess> launcher;
  const auto a = start_backend(launcher);
  ASSERT_TRUE(a);

  const HttpReply health = http(a->port, "GET", "/health");
  EXPECT_EQ(health.connect_errno, 0) << std::strerror(health.connect_errno);
  EXPECT_EQ(health.status, 200);
  EXPECT_NE(health.body.find("\"status\": \"ok\""), std::string::npos) << health.body;
  // Lines reach the log as they happen, not when the backend exits.
  EXPECT_EQ(read_file(sb_.log()),
            lines({start(), listening_line(*a), "backend: GET /health 200"}));

  c.stop(*a, sb_.log());
  const auto end = launcher->wait_for(kExitMs);
  ASSERT_TRUE(end) << "the launcher still runs " << kExitMs << " ms after the stop; log:\n"
                   << read_file(sb_.log());
  EXPECT_EQ(end->exit_code(), 0) << end->describe();

  std::vector<std::string> expected = {start(), listening_line(*a), "backend: GET /health 200"};
  expected.insert(expected.end(), c.stop_lines.begin(), c.stop_lines.end());
  expected.insert(expected.end(), {"backend: stopped", exit_line(0)});
  EXPECT_EQ(read_file(sb_.log()), lines(expected));
  EXPECT_EQ(end->err, lines({start(), exit_line(0)}));
  EXPECT_FALSE(exists(announcement_path())) << "a stopped backend leaves no announcement";
  EXPECT_EQ(http(a->port, "GET", "/health").connect_errno, ECONNREFUSED);
}

void signal_backend(const Announcement& a, int sig) {
  ASSERT_EQ(::kill(a.pid, sig), 0) << std::strerror(errno);
}

INSTANTIATE_TEST_SUITE_P(
    E2E, BackendStop,
    ::testing::ValuesIn(std::vector<StopCase>{
        {"post_shutdown",
         [](const Announcement& a, const std::string&) {
           const HttpReply r = http(a.port, "POST", "/shutdown");
           EXPECT_EQ(r.status, 200) << "connect errno " << r.connect_errno;
         },
         {"backend: POST /shutdown 200", "backend: stopping (POST /shutdown)"}},
        {"sigterm", [](const Announcement& a, const std::string&) { signal_backend(a, SIGTERM); },
         {"backend: stopping (SIGTERM)"}},
        {"sigint", [](const Announcement& a, const std::string&) { signal_backend(a, SIGINT); },
         {"backend: stopping (SIGINT)"}},
        // A multi-threaded parent's death sends the parent death signal once
        // for each of its threads: a repeated signal must not cut the stop
        // short.
        {"sigterm_again_while_stopping",
         [](const Announcement& a, const std::string& log) {
           signal_backend(a, SIGTERM);
           for (int waited = 0; waited < kExitMs; waited += kPollMs) {
             if (read_file(log).find("backend: stopping") != std::string::npos) break;
             ::usleep(kPollMs * 1000);
           }
           ::kill(a.pid, SIGTERM);  // it may have gone already
         },
         {"backend: stopping (SIGTERM)"}},
    }),
    [](const ::testing::TestParamInfo<StopCase>& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// A desktop framework quits by killing its sidecar with SIGKILL. The
// launcher forwards nothing and writes no exit line; the backend must see
// its parent's death itself, stop, and give its port back.

TEST_F(BackendService, LauncherKilledLeavesNoBackendAndFreesThePort) {
  std::optional<LauncherProcess> launcher;
  const auto a = start_backend(launcher);
  ASSERT_TRUE(a);
  ASSERT_EQ(http(a->port, "GET", "/health").status, 200);

  ASSERT_EQ(::kill(launcher->pid(), SIGKILL), 0) << std::strerror(errno);
  const auto end = launcher->wait_for(kExitMs);
  ASSERT_TRUE(end) << "the launcher survived SIGKILL";
  EXPECT_TRUE(WIFSIGNALED(end->status) && WTERMSIG(end->status) == SIGKILL) << end->describe();

  // The orphan is this process's child now when it is the subreaper.
  int status = 0;
  bool reaped = false;
  bool gone = false;
  for (int waited = 0; !gone && waited < kOrphanMs; waited += kPollMs) {
    if (subreaper_) {
      const pid_t r = ::waitpid(a->pid, &status, WNOHANG);
      ASSERT_GE(r, 0) << std::strerror(errno);
      gone = reaped = r == a->pid;
    } else {
      gone = has_ended(a->pid);
    }
    if (!gone) ::usleep(kPollMs * 1000);
  }
  ASSERT_TRUE(gone) << "the backend (pid " << a->pid << ") still runs " << kOrphanMs
                    << " ms after its launcher was killed";
  if (reaped) {
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
  }
  EXPECT_EQ(http(a->port, "GET", "/health").connect_errno, ECONNREFUSED);

  EXPECT_EQ(read_file(sb_.log()),
            lines({start(), listening_line(*a), "backend: GET /health 200",
                   "backend: stopping (SIGTERM)", "backend: stopped"}));
  EXPECT_EQ(end->err, lines({start()}));
}

// ---------------------------------------------------------------------------
// A relative data directory would be taken from the backend's working
// directory, not the launcher's: the backend refuses it, and the launcher
// reports the backend's code.

TEST_F(BackendService, RelativeDataDirectoryIsRefused) {
  LauncherProcess launcher(sb_.plan({"QUORVANE_ROOT=" + sb_.root(), "QUORVANE_DATA_DIR=data"}),
                           sb_.dir());
  const auto end = launcher.wait_for(kExitMs);
  ASSERT_TRUE(end) << "the backend did not refuse a relative data directory";
  EXPECT_EQ(end->exit_code(), 1) << end->describe();
  EXPECT_EQ(read_file(sb_.work() + "/data/logs/sidecar.log"),
            lines({start(),
                   "app.runtime: QUORVANE_DATA_DIR must be an absolute path, got 'data'",
                   exit_line(1)}));
}

TEST_F(BackendService, OtherArgumentsGetTheUsageAndExitCodeTwo) {
  const std::string usage = "usage: python -m app.runtime start --mode packaged\n";
  const std::vector<std::string> env = {"PYTHONPATH=" + sb_.backend(),
                                        "QUORVANE_DATA_DIR=" + sb_.data()};
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {}, {"start"}, {"start", "--mode", "dev"}, {"start", "--mode", "packaged", "x"}}) {
    std::vector<std::string> command = {sb_.python(), "-m", "app.runtime"};
    command.insert(command.end(), args.begin(), args.end());
    const std::string err = sb_.at("stderr");
    const int status = run_command(command, env, err);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2)
        << testing::PrintToString(args) << ": status " << status;
    EXPECT_EQ(read_file(err), usage) << testing::PrintToString(args);
  }
  EXPECT_FALSE(exists(announcement_path()));
}

}  // namespace
}  // namespace e2e
