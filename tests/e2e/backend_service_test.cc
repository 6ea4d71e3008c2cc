// The example backends as the long-running local services they stand for,
// under the real launcher and a real venv: the standard-library one and the
// FastAPI/uvicorn one, held to the same contract. They become ready, answer
// only what carries the token from backend.json, stop cleanly with every way
// of asking and within their own deadline, keep one backend per data
// directory, survive bad input and a bad data directory with one log line,
// and do not outlive their launcher, not even one killed before the backend
// has run a line of its own. The log is compared line for line where it is
// fixed, so the backend's lines and the launcher's own must all be there, in
// order.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"
#include "support/emulation.h"
#ifdef QUORVANE_E2E_CLIENT
#include <grp.h>

#include "client/verify.h"
#include "os/net.h"
#include "os/process.h"
#include "os/unique_fd.h"
#endif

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
// A second backend for a data directory that has one exits with this code.
constexpr int kExitAlreadyRunning = 3;
constexpr uid_t kOtherUser = 65534;

void sleep_ms(int ms) { ::usleep(static_cast<useconds_t>(ms) * 1000); }

// Polls `done` every few milliseconds for up to `limit_ms`.
bool within(int limit_ms, const std::function<bool()>& done) {
  for (int waited = 0; waited < limit_ms; waited += kPollMs) {
    if (done()) return true;
    sleep_ms(kPollMs);
  }
  return done();
}

// ---------------------------------------------------------------------------
// A minimal HTTP client over a raw socket to 127.0.0.1.

struct HttpReply {
  int connect_errno = 0;  // non-zero when the connection was not made
  int status = 0;         // 0 when no status line came back
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

int connect_to(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  const timeval limit = {10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    const int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

bool send_all(int fd, const std::string& data) {
  for (size_t done = 0; done < data.size();) {
    const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Sends `request` as it is and reads the reply to the end.
HttpReply send_request(int port, const std::string& request) {
  HttpReply reply;
  const int fd = connect_to(port);
  if (fd < 0) {
    reply.connect_errno = errno;
    return reply;
  }
  const struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  send_all(fd, request);  // a server may answer before it has read all
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  // "HTTP/1.x NNN reason\r\nName: value\r\n...\r\n\r\nbody"
  if (text.compare(0, 5, "HTTP/") == 0 && text.size() > 12)
    reply.status = std::atoi(text.substr(9, 3).c_str());
  const size_t head_end = text.find("\r\n\r\n");
  if (head_end == std::string::npos) return reply;
  reply.body = text.substr(head_end + 4);
  for (size_t at = text.find("\r\n") + 2; at < head_end;) {
    const size_t end = text.find("\r\n", at);
    const std::string line = text.substr(at, end - at);
    at = end + 2;
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    std::transform(name.begin(), name.end(), name.begin(), ::tolower);
    reply.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
  }
  return reply;
}

// METHOD PATH with `headers` ("Name: value"); "Host: 127.0.0.1" unless
// `headers` names a Host (an empty "Host:" entry leaves it out).
HttpReply http(int port, const std::string& method, const std::string& path,
               const std::vector<std::string>& headers = {}) {
  std::string request = method + " " + path + " HTTP/1.0\r\n";
  bool host = false;
  for (const std::string& h : headers) {
    if (h.compare(0, 5, "Host:") == 0) {
      host = true;
      if (h == "Host:") continue;
    }
    request += h + "\r\n";
  }
  if (!host) request += "Host: 127.0.0.1\r\n";
  return send_request(port, request + "Content-Length: 0\r\n\r\n");
}

// ---------------------------------------------------------------------------

// <data>/.run/backend.json: {"pid": ..., "port": ..., "token": "..."}
struct Announcement {
  pid_t pid = 0;
  int port = 0;
  std::string token;
  std::string text;  // the file as read
  std::string bearer() const { return "Authorization: Bearer " + token; }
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

std::optional<std::string> json_string(const std::string& text, const std::string& key) {
  const std::string opening = "\"" + key + "\": \"";
  const size_t at = text.find(opening);
  if (at == std::string::npos) return std::nullopt;
  const size_t from = at + opening.size();
  const size_t to = text.find('"', from);
  if (to == std::string::npos) return std::nullopt;
  return text.substr(from, to - from);
}

std::optional<Announcement> read_announcement(const std::string& path) {
  const std::string text = read_file(path);
  const auto pid = json_number(text, "pid");
  const auto port = json_number(text, "port");
  const auto token = json_string(text, "token");
  if (!pid || !port || !token) return std::nullopt;
  return Announcement{static_cast<pid_t>(*pid), static_cast<int>(*port), *token, text};
}

// The fields of /proc/<pid>/stat after the command name: state is [0],
// the parent's pid [1]. Empty when the process is gone.
std::vector<std::string> proc_stat(pid_t pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  std::vector<std::string> fields;
  const size_t paren = stat.rfind(')');
  if (paren == std::string::npos) return fields;
  for (size_t at = paren + 2; at < stat.size();) {
    size_t end = stat.find(' ', at);
    if (end == std::string::npos) end = stat.size();
    fields.push_back(stat.substr(at, end - at));
    at = end + 1;
  }
  return fields;
}

// True when `pid` no longer runs: gone, or a zombie that nobody reaps.
bool has_ended(pid_t pid) {
  const auto f = proc_stat(pid);
  return f.empty() || f[0] == "Z" || f[0] == "X";
}

pid_t parent_of(pid_t pid) {
  const auto f = proc_stat(pid);
  return f.size() > 1 ? static_cast<pid_t>(std::atol(f[1].c_str())) : 0;
}

// The launcher's only child: the backend.
pid_t child_of(pid_t pid) {
  const std::string p = std::to_string(pid);
  return static_cast<pid_t>(std::atol(read_file("/proc/" + p + "/task/" + p + "/children").c_str()));
}

// True when any user may run `path`: the file and every directory on the
// way to it, links resolved, let others in.
bool others_can_run(const std::string& path) {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::canonical(path, ec);
  if (ec) return false;
  for (;; p = p.parent_path()) {
    struct stat st;
    if (::stat(p.c_str(), &st) != 0 || !(st.st_mode & S_IXOTH)) return false;
    if (p == p.root_path()) return true;
  }
}

std::string listening_line(const Announcement& a) {
  return "backend: listening on 127.0.0.1:" + std::to_string(a.port) + " (pid " +
         std::to_string(a.pid) + ")";
}

// The lines of the log that the backend wrote.
std::vector<std::string> backend_lines(const std::string& log) {
  std::vector<std::string> out;
  for (size_t at = 0; at < log.size();) {
    size_t end = log.find('\n', at);
    if (end == std::string::npos) end = log.size();
    const std::string line = log.substr(at, end - at);
    if (line.compare(0, 9, "backend: ") == 0) out.push_back(line);
    at = end + 1;
  }
  return out;
}

// The proof for `nonce` on `port` (HMAC-SHA256 under the token's text of
// "quorvane-proof-v1\n<port>\n<nonce>"), in hex, by the test's own python3.
std::string expected_proof(const std::string& token, int port, const std::string& nonce,
                           const std::string& scratch) {
  const std::string out = scratch + "/proof";
  const pid_t pid = spawn_command(
      {find_in_path("python3"), "-c",
       "import hashlib, hmac, sys; print(hmac.new(sys.argv[1].encode(), ('quorvane-proof-v1\\n' + "
       "sys.argv[2] + '\\n' + sys.argv[3]).encode(), hashlib.sha256).hexdigest(), end='')",
       token, std::to_string(port), nonce},
      std::nullopt, out);
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || status != 0) return "(python3 failed)";
  return read_file(out);
}

// ---------------------------------------------------------------------------
// The two examples. The FastAPI one uses Debian's python3-fastapi and
// python3-uvicorn through a venv that sees the system's packages, made by an
// interpreter that can import them, and the standard-library example's two
// contract modules, copied as they are.

struct Example {
  std::string name;
  bool fastapi;
};

void PrintTo(const Example& e, std::ostream* os) { *os << e.name; }

const std::vector<Example> kExamples = {{"stdlib", false}, {"fastapi", true}};

// The first of Debian's interpreter and the one on PATH that imports
// fastapi and uvicorn, or "".
const std::string& python_with_fastapi() {
  static const std::string found = [] {
    for (const std::string& python : {std::string("/usr/bin/python3"), find_in_path("python3")}) {
      if (python.empty() || ::access(python.c_str(), X_OK) != 0) continue;
      const int status = run_command({python, "-c", "import fastapi, uvicorn"}, std::nullopt,
                                     "/dev/null");
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return python;
    }
    return std::string();
  }();
  return found;
}

// A start-up hook in the test's venv only: with QUORVANE_TEST_GATE naming a
// FIFO, the interpreter waits there, before any of the backend's code runs,
// until the test opens the FIFO for writing. site may process the venv's
// site-packages twice (lib64 -> lib), so the hook marks sys once passed.
constexpr const char* kGateHook =
    "import os, sys; p = os.environ.get('QUORVANE_TEST_GATE'); "
    "p and not hasattr(sys, '_quorvane_test_gate') and "
    "(open(p, 'rb').close(), setattr(sys, '_quorvane_test_gate', 1))\n";

// The backend package installed once per run, from the wheel the build
// made, with pip into a directory of its own: what pip puts into a venv's
// site-packages, copied into each test's venv without pip's start-up
// there. Empty when the build made no wheel.
const std::string& staged_package() {
  static const struct Staged {
    std::string top, site;
    Staged() {
      const std::string python = QUORVANE_E2E_WHEEL_PYTHON;
      if (python.empty() || !exists(QUORVANE_E2E_WHEEL)) return;
      const char* tmp = std::getenv("TMPDIR");
      std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/quorvane-e2e-wheel-XXXXXX";
      if (::mkdtemp(pattern.data()) == nullptr) return;
      ::chmod(pattern.c_str(), 0755);
      top = pattern;
      const int status = run_command({python, "-m", "pip", "install", "--quiet", "--no-index",
                                      "--no-deps", "--disable-pip-version-check", "--target",
                                      top + "/site", QUORVANE_E2E_WHEEL},
                                     std::nullopt, top + "/pip.err");
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0) site = top + "/site";
    }
    ~Staged() {
      std::error_code ec;
      if (!top.empty()) std::filesystem::remove_all(top, ec);
    }
  } staged;
  return staged.site;
}

// Opens the FIFO for writing once its reader waits there, and closes it.
bool release_gate(const std::string& fifo) {
  return within(kReadyMs, [&] {
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;  // ENXIO: nobody waits yet
    ::close(fd);
    return true;
  });
}

class ServiceFixture : public ::testing::Test {
 protected:
  virtual const Example& example() const = 0;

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
    if (example().fastapi) {
      if (python_with_fastapi().empty())
        GTEST_SKIP() << "no python3 here imports fastapi and uvicorn "
                        "(Debian: python3-fastapi python3-uvicorn)";
      ASSERT_EQ(make_real_venv(venv_dir(), python_with_fastapi(), true), Venv::kMade)
          << "python3 -m venv --system-site-packages failed";
      copy_tree(QUORVANE_E2E_EXAMPLES "/fastapi/backend", sb_.backend());
    } else {
      const Venv venv = make_real_venv(venv_dir());
      if (venv == Venv::kNoPython)
        GTEST_SKIP() << "python3 is not installed: no real venv can be made";
      ASSERT_EQ(venv, Venv::kMade) << "python3 -m venv failed";
      copy_tree(QUORVANE_E2E_EXAMPLES "/backend", sb_.backend());
    }
    install_package();
  }

  std::string venv_dir() const { return sb_.root() + "/.venv"; }

  // The backend package, as pip installed it, and the start-up gate's hook,
  // in each site-packages of the venv.
  void install_package() const {
    const std::string& staged = staged_package();
    if (staged.empty())
      GTEST_SKIP() << "the backend package's wheel was not built (Debian: python3-setuptools "
                      "python3-wheel python3-pip)";
    bool hooked = false;
    for (const auto& lib : std::filesystem::directory_iterator(venv_dir() + "/lib")) {
      const std::string site = lib.path().string() + "/site-packages";
      if (!is_dir(site) || std::filesystem::is_symlink(lib.path())) continue;
      copy_tree(staged, site);
      write_file(site + "/quorvane_test_gate.pth", kGateHook);
      hooked = true;
    }
    ASSERT_TRUE(hooked) << "no site-packages in " << venv_dir();
  }

  std::string run_dir() const { return sb_.data() + "/.run"; }
  std::string announcement_path() const { return run_dir() + "/backend.json"; }
  std::string start() const { return start_line(sb_.python(), sb_.root()); }
  std::vector<std::string> env(std::vector<std::string> more = {}) const {
    std::vector<std::string> e = {"QUORVANE_ROOT=" + sb_.root(), "QUORVANE_DATA_DIR=" + sb_.data()};
    e.insert(e.end(), more.begin(), more.end());
    return e;
  }

  // Waits for the backend's announcement while `launcher` runs.
  std::optional<Announcement> wait_ready(LauncherProcess& launcher) {
    std::optional<Announcement> a;
    if (within(kReadyMs, [&] { return (a = read_announcement(announcement_path())) || !launcher.running(); }) && a)
      return a;
    ADD_FAILURE() << (launcher.running() ? "no announcement in time"
                                         : "the launcher ended before the backend was ready")
                  << "; log:\n" << read_file(sb_.log());
    return std::nullopt;
  }

  // Starts the launcher and waits for the backend's announcement.
  std::optional<Announcement> start_backend(std::optional<LauncherProcess>& launcher,
                                            std::vector<std::string> more_env = {}) {
    launcher.emplace(sb_.plan(env(std::move(more_env))), sb_.dir());
    return wait_ready(*launcher);
  }

  // Runs the launcher to its end, within the generous limit.
  std::optional<LaunchResult> run_to_end(LauncherProcess& launcher) {
    auto end = launcher.wait_for(kExitMs);
    if (!end) ADD_FAILURE() << "the launcher still runs; log:\n" << read_file(sb_.log());
    return end;
  }

  // The launcher started with its backend to be held at the start-up gate;
  // returns the backend's pid (0 when none came) as soon as it has one.
  pid_t start_gated(std::optional<LauncherProcess>& launcher) {
    const std::string fifo = gate();
    launcher.emplace(sb_.plan(env({"QUORVANE_TEST_GATE=" + fifo})), sb_.dir());
    pid_t backend = 0;
    within(kReadyMs, [&] { return (backend = child_of(launcher->pid())) > 0; });
    return backend;
  }

  // The command that runs the launcher as pid 1 of a new PID namespace, or
  // nothing (with skip_reason_ set) where none can be made.
  std::optional<std::vector<std::string>> pid_namespace_wrapper() {
    const std::string unshare = find_in_path("unshare");
    if (unshare.empty()) {
      skip_reason_ = "no unshare (Debian: util-linux)";
      return std::nullopt;
    }
    const std::vector<std::string> wrapper = {unshare, "--pid", "--fork", "--mount-proc"};
    std::vector<std::string> probe = wrapper;
    probe.push_back("true");
    const int probed = run_command(probe, std::nullopt, sb_.at("unshare.err"));
    if (!(WIFEXITED(probed) && WEXITSTATUS(probed) == 0)) {
      skip_reason_ = "a PID namespace cannot be made here: " + read_file(sb_.at("unshare.err"));
      return std::nullopt;
    }
    return wrapper;
  }

  std::string gate() {
    const std::string fifo = sb_.at("gate");
    if (!exists(fifo) && ::mkfifo(fifo.c_str(), 0666) != 0)
      throw std::runtime_error(std::string("mkfifo: ") + std::strerror(errno));
    ::chmod(fifo.c_str(), 0666);
    return fifo;
  }

  Sandbox sb_;
  bool subreaper_ = false;
  std::string skip_reason_;
};

class BackendService : public ServiceFixture, public ::testing::WithParamInterface<Example> {
 protected:
  const Example& example() const override { return GetParam(); }
};

// "<example>_<case>" for a test of each example with each case.
struct CombinedName {
  template <typename Param>
  std::string operator()(const ::testing::TestParamInfo<Param>& info) const {
    return std::get<0>(info.param).name + "_" + std::get<1>(info.param).name;
  }
};

INSTANTIATE_TEST_SUITE_P(E2E, BackendService, ::testing::ValuesIn(kExamples),
                         [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// Every way of asking the backend to stop ends it with code 0, which the
// launcher reports as its own. A successful GET /health is not logged.

struct StopCase {
  std::string name;
  std::function<void(const Announcement&, const std::string& log)> stop;
  std::string reason;  // as the backend logs it
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class BackendStop : public ServiceFixture,
                    public ::testing::WithParamInterface<std::tuple<Example, StopCase>> {
 protected:
  const Example& example() const override { return std::get<0>(GetParam()); }
};

void signal_backend(const Announcement& a, int sig) {
  ASSERT_EQ(::kill(a.pid, sig), 0) << std::strerror(errno);
}

TEST_P(BackendStop, ServesUntilAskedThenLauncherReportsExitZero) {
  const StopCase& c = std::get<1>(GetParam());
  std::optional<LauncherProcess> launcher;
  const auto a = start_backend(launcher);
  ASSERT_TRUE(a);

  const HttpReply health = http(a->port, "GET", "/health", {a->bearer()});
  EXPECT_EQ(health.connect_errno, 0) << std::strerror(health.connect_errno);
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(json_number(health.body, "pid"), a->pid) << health.body;
  // Lines reach the log as they happen, not when the backend exits.
  EXPECT_EQ(read_file(sb_.log()), lines({start(), listening_line(*a)}));

  c.stop(*a, sb_.log());
  const auto end = run_to_end(*launcher);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->exit_code(), 0) << end->describe();
  EXPECT_EQ(read_file(sb_.log()),
            lines({start(), listening_line(*a), "backend: stopping (" + c.reason + ")",
                   "backend: stopped", exit_line(0)}));
  EXPECT_EQ(end->err, lines({start(), exit_line(0)}));
  EXPECT_FALSE(exists(announcement_path())) << "a stopped backend leaves no announcement";
  EXPECT_EQ(http(a->port, "GET", "/health").connect_errno, ECONNREFUSED);
}

INSTANTIATE_TEST_SUITE_P(
    E2E, BackendStop,
    ::testing::Combine(
        ::testing::ValuesIn(kExamples),
        ::testing::ValuesIn(std::vector<StopCase>{
            {"post_shutdown",
             [](const Announcement& a, const std::string&) {
               const HttpReply r = http(a.port, "POST", "/shutdown", {a.bearer()});
               EXPECT_EQ(r.status, 200) << "connect errno " << r.connect_errno;
             },
             "POST /shutdown"},
            {"sigterm", [](const Announcement& a, const std::string&) { signal_backend(a, SIGTERM); },
             "SIGTERM"},
            {"sigint", [](const Announcement& a, const std::string&) { signal_backend(a, SIGINT); },
             "SIGINT"},
            // A multi-threaded parent's death sends the parent death signal
            // once for each of its threads, and uvicorn on its own takes a
            // second SIGINT for a forced exit: a repeated signal must not cut
            // the stop short, nor end the backend by that signal, up to its
            // very end.
            {"signals_again_while_stopping",
             [](const Announcement& a, const std::string& log) {
               signal_backend(a, SIGINT);
               within(kExitMs, [&] {
                 return read_file(log).find("backend: stopping") != std::string::npos;
               });
               within(kExitMs, [&] {
                 if (has_ended(a.pid)) return true;
                 ::kill(a.pid, SIGINT);
                 ::kill(a.pid, SIGTERM);
                 return false;
               });
             },
             "SIGINT"},
        })),
    CombinedName());

// ---------------------------------------------------------------------------
// A desktop framework quits by killing its sidecar with SIGKILL. The
// launcher forwards nothing and writes no exit line; the backend must see
// its parent's death itself, stop, and give its port back.

TEST_P(BackendService, LauncherKilledLeavesNoBackendAndFreesThePort) {
  std::optional<LauncherProcess> launcher;
  const auto a = start_backend(launcher);
  ASSERT_TRUE(a);
  ASSERT_EQ(http(a->port, "GET", "/health", {a->bearer()}).status, 200);

  ASSERT_EQ(::kill(launcher->pid(), SIGKILL), 0) << std::strerror(errno);
  const auto end = run_to_end(*launcher);
  ASSERT_TRUE(end) << "the launcher survived SIGKILL";
  EXPECT_TRUE(WIFSIGNALED(end->status) && WTERMSIG(end->status) == SIGKILL) << end->describe();

  // The orphan is this process's child now when it is the subreaper.
  int status = 0;
  bool reaped = false;
  const bool gone = within(kOrphanMs, [&] {
    if (!subreaper_) return has_ended(a->pid);
    const pid_t r = ::waitpid(a->pid, &status, WNOHANG);
    return reaped = r == a->pid;
  });
  ASSERT_TRUE(gone) << "the backend (pid " << a->pid << ") still runs " << kOrphanMs
                    << " ms after its launcher was killed";
  if (reaped) {
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
  }
  EXPECT_EQ(http(a->port, "GET", "/health").connect_errno, ECONNREFUSED);
  EXPECT_EQ(read_file(sb_.log()), lines({start(), listening_line(*a), "backend: stopping (SIGTERM)",
                                         "backend: stopped"}));
  EXPECT_EQ(end->err, lines({start()}));
}

// ---------------------------------------------------------------------------
// The start-up window, made deterministic: the backend is held at the gate
// before any of its code runs, its launcher is killed, and only once the
// backend has another parent is it let go. The guard must find that this
// parent is not its launcher, and exit without listening or announcing.
//
// The adoptive parent is a subreaper made for the test (a small Python
// program, so that its environment is its own), which starts the launcher
// with the given environment and as the given user, writes the launcher's
// pid to OUT, reaps every child, and writes "pid wait-status" for each to
// OUT.reaped once none is left.

constexpr const char* kAdopter = R"(import ctypes, os, sys
uid, launcher, env_file, out = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
if ctypes.CDLL(None, use_errno=True).prctl(36, 1, 0, 0, 0) != 0:  # PR_SET_CHILD_SUBREAPER
    sys.exit("PR_SET_CHILD_SUBREAPER failed")
env = {}
for entry in open(env_file, "rb").read().split(b"\0"):
    if entry:
        name, _, value = entry.partition(b"=")
        env[name] = value
pid = os.fork()
if pid == 0:
    if uid >= 0:
        os.setgroups([])
        os.setgid(uid)
        os.setuid(uid)
    os.execve(launcher, [launcher], env)
with open(out + ".tmp", "w") as f:
    f.write(str(pid))
os.rename(out + ".tmp", out)
reaped = []
while True:
    try:
        child, status = os.wait()
    except ChildProcessError:
        break
    reaped.append("%d %d\n" % (child, status))
with open(out + ".tmp", "w") as f:
    f.writelines(reaped)
os.rename(out + ".tmp", out + ".reaped")
)";

struct AdopterCase {
  std::string name;
  // The adoptive parent's environment, given the launcher's.
  std::function<std::vector<std::string>(const std::vector<std::string>&)> env;
  bool other_user;  // the launcher and backend run as kOtherUser
  std::string why;  // in the guard's line
};

void PrintTo(const AdopterCase& c, std::ostream* os) { *os << c.name; }

class StartupWindow : public ServiceFixture,
                      public ::testing::WithParamInterface<std::tuple<Example, AdopterCase>> {
 protected:
  const Example& example() const override { return std::get<0>(GetParam()); }
};

TEST_P(StartupWindow, BackendWhoseLauncherDiedBeforeItRanExitsWithoutListening) {
  const AdopterCase& c = std::get<1>(GetParam());
  // The adopter's environment must be exactly the one the case gives it:
  // Debian's interpreter where there is one, not a version manager's shim
  // on PATH, which adds variables of its own.
  const std::string python3 =
      ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : find_in_path("python3");
  if (python3.empty()) GTEST_SKIP() << "python3 is not installed";
  if (c.other_user && ::geteuid() != 0)
    GTEST_SKIP() << "running the launcher as uid " << kOtherUser << " needs root";
  const std::string fifo = gate();
  if (c.other_user) {
    // The standard-library example runs on any python3: where the one on
    // PATH lies out of that user's reach (under a home directory), the
    // system's may not.
    if (!others_can_run(sb_.python()) && !example().fastapi && others_can_run("/usr/bin/python3")) {
      std::filesystem::remove_all(venv_dir());
      ASSERT_EQ(make_real_venv(venv_dir(), "/usr/bin/python3"), Venv::kMade);
      install_package();
    }
    for (const std::string& program : {sb_.python(), std::string(kLauncher)})
      if (!others_can_run(program))
        GTEST_SKIP() << std::filesystem::canonical(program) << " is out of reach for uid "
                     << kOtherUser;
    // Everything the backend needs must be open to that user.
    ASSERT_EQ(::chmod(sb_.dir().c_str(), 0755), 0) << std::strerror(errno);
    make_dirs(sb_.data());
    ASSERT_EQ(::chown(sb_.data().c_str(), kOtherUser, kOtherUser), 0) << std::strerror(errno);
  }
  const std::vector<std::string> launcher_env = env({"QUORVANE_TEST_GATE=" + fifo});
  std::string block;
  for (const std::string& e : launcher_env) block += e + '\0';
  write_file(sb_.at("launcher.env"), block);
  const std::string out = sb_.at("adopter");
  write_file(sb_.at("adopter.py"), kAdopter);
  const pid_t adopter = spawn_command(
      {python3, sb_.at("adopter.py"), c.other_user ? std::to_string(kOtherUser) : "-1", kLauncher,
       sb_.at("launcher.env"), out},
      c.env(launcher_env), sb_.at("adopter.log"));
  ASSERT_GT(adopter, 0);
  const struct Reaper {
    pid_t pid;
    ~Reaper() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } reaper{adopter};

  ASSERT_TRUE(within(kReadyMs, [&] { return exists(out); })) << read_file(sb_.at("adopter.log"));
  const pid_t launcher = static_cast<pid_t>(std::atol(read_file(out).c_str()));
  pid_t backend = 0;
  ASSERT_TRUE(within(kReadyMs, [&] { return (backend = child_of(launcher)) > 0 || has_ended(launcher); }))
      << "the launcher started no backend; log:\n" << read_file(sb_.log());
  ASSERT_GT(backend, 0) << "the launcher ended; log:\n" << read_file(sb_.log());
  ASSERT_EQ(::kill(launcher, SIGKILL), 0) << std::strerror(errno);
  ASSERT_TRUE(within(kExitMs, [&] { return parent_of(backend) == adopter; }))
      << "the backend's parent is " << parent_of(backend) << ", not the adopter " << adopter;
  ASSERT_TRUE(release_gate(fifo));

  int status = 0;
  ASSERT_TRUE(within(kExitMs, [&] { return ::waitpid(adopter, &status, WNOHANG) == adopter; }))
      << "the backend still runs with a parent that is not its launcher; log:\n"
      << read_file(sb_.log());
  EXPECT_EQ(status, 0) << read_file(sb_.at("adopter.log"));
  const std::string reaped = read_file(out + ".reaped");
  EXPECT_NE(reaped.find(std::to_string(backend) + " " + std::to_string(1 << 8) + "\n"),
            std::string::npos)
      << "the backend did not exit with code 1; reaped:\n" << reaped;
  const std::string log = read_file(sb_.log());
  const auto backend_said = backend_lines(log);
  ASSERT_EQ(backend_said.size(), 1u) << log;
  EXPECT_NE(backend_said[0].find(c.why), std::string::npos) << backend_said[0];
  EXPECT_NE(backend_said[0].find("; not starting"), std::string::npos) << backend_said[0];
  EXPECT_FALSE(exists(announcement_path()));
}

INSTANTIATE_TEST_SUITE_P(
    E2E, StartupWindow,
    ::testing::Combine(
        ::testing::ValuesIn(kExamples),
        ::testing::ValuesIn(std::vector<AdopterCase>{
            {"plain_subreaper",
             [](const std::vector<std::string>&) { return std::vector<std::string>{"ADOPTER=1"}; },
             false, "is not the launcher"},
            // Carrying every variable that the launcher sets, with the same
            // values, is not enough: the rest of the environment differs.
            {"subreaper_with_the_launchers_variables",
             [](const std::vector<std::string>& launcher_env) {
               std::vector<std::string> e;
               for (const std::string& v : launcher_env)
                 if (v.compare(0, 9, "QUORVANE_") == 0 && v.compare(0, 18, "QUORVANE_TEST_GATE") != 0)
                   e.push_back(v);
               e.insert(e.end(), {"QUORVANE_TAURI=1", "QUORVANE_USE_EMBEDDED=1"});
               return e;
             },
             false, "is not the launcher"},
            // An application that is a subreaper, starting the launcher with
            // its own environment and QUORVANE_ROOT added for the launcher
            // alone: past the variables the launcher sets, its environment
            // is the launcher's, so only QUORVANE_ROOT tells them apart.
            {"subreaper_application",
             [](const std::vector<std::string>& launcher_env) {
               std::vector<std::string> e;
               for (const std::string& v : launcher_env)
                 if (v.compare(0, 14, "QUORVANE_ROOT=") != 0) e.push_back(v);
               return e;
             },
             false, "is not the launcher"},
            // Another user's process, as init is: its environment cannot be
            // read, which the guard takes for an adoptive parent, named as
            // one (not as a launcher the kernel made non-dumpable).
            {"unreadable_parent",
             [](const std::vector<std::string>&) { return std::vector<std::string>{"ADOPTER=1"}; },
             true, "the launcher that started this backend is gone: pid "},
        })),
    CombinedName());

// The same gate without the kill: the guard lets the backend start, so the
// case above fails for the guard's reason and not the gate's.
TEST_P(BackendService, GatedBackendStartsWhenItsLauncherLives) {
  std::optional<LauncherProcess> launcher;
  ASSERT_GT(start_gated(launcher), 0);
  ASSERT_TRUE(release_gate(sb_.at("gate")));
  const auto a = wait_ready(*launcher);
  ASSERT_TRUE(a);
  ASSERT_EQ(::kill(a->pid, SIGTERM), 0);
  const auto end = run_to_end(*launcher);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->exit_code(), 0) << end->describe();
}

// In a container the launcher is often pid 1 of its PID namespace: the
// parent the backend sees is pid 1, and it is the launcher.
TEST_P(BackendService, LauncherAsPidOneOfANamespaceServes) {
  const auto wrapper = pid_namespace_wrapper();
  if (!wrapper) GTEST_SKIP() << skip_reason_;

  LaunchPlan plan = sb_.plan(env());
  plan.wrapper = *wrapper;
  LauncherProcess launcher(plan, sb_.dir());
  const auto a = wait_ready(launcher);
  ASSERT_TRUE(a);
  EXPECT_EQ(http(a->port, "GET", "/health", {a->bearer()}).status, 200);
  EXPECT_EQ(http(a->port, "POST", "/shutdown", {a->bearer()}).status, 200);
  const auto end = run_to_end(launcher);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->exit_code(), 0) << end->describe();
  EXPECT_EQ(read_file(sb_.log()),
            lines({start(), listening_line(*a), "backend: stopping (POST /shutdown)",
                   "backend: stopped", exit_line(0)}));
}

// ---------------------------------------------------------------------------
// Only the application, which can read backend.json, gets an answer; a web
// page gets none, whatever name it reaches 127.0.0.1 by, unless its origin
// is the application's own.

constexpr const char* kAppOrigin = "http://app.example:5173";

struct AccessCase {
  std::string name;
  std::string method, path;
  std::vector<std::string> headers;  // "TOKEN" stands for the bearer header
  int status;
  bool cors;  // the reply names the application's origin
};

TEST_P(BackendService, AnswersOnlyTheTokenFromTheRightHostAndOrigin) {
  std::optional<LauncherProcess> launcher;
  const auto a = start_backend(launcher, {"QUORVANE_ALLOWED_ORIGINS=" + std::string(kAppOrigin)});
  ASSERT_TRUE(a);

  // backend.json is the application's alone, and so is .run.
  struct stat st;
  ASSERT_EQ(::stat(announcement_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(run_dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(a->token.size(), 64u) << "32 random bytes in hex: " << a->text;
  EXPECT_EQ(a->token.find_first_not_of("0123456789abcdef"), std::string::npos) << a->text;

  const std::string port = std::to_string(a->port);
  const std::vector<AccessCase> cases = {
      {"no token", "GET", "/health", {}, 401, false},
      {"wrong token", "GET", "/health", {"Authorization: Bearer " + std::string(64, '0')}, 401, false},
      {"token in the query", "GET", "/health?token=" + a->token, {}, 401, false},
      {"token", "GET", "/health", {"TOKEN"}, 200, false},
      {"localhost with the port", "GET", "/health", {"TOKEN", "Host: localhost:" + port}, 200, false},
      {"no Host", "GET", "/health", {"TOKEN", "Host:"}, 403, false},
      {"a rebound name", "GET", "/health", {"TOKEN", "Host: rebind.attacker.example:" + port}, 403, false},
      {"another port", "GET", "/health", {"TOKEN", "Host: 127.0.0.1:1"}, 403, false},
      {"a foreign page's simple POST", "POST", "/shutdown",
       {"Origin: http://evil.example", "Content-Type: text/plain"}, 403, false},
      {"a foreign origin with the token", "GET", "/health", {"TOKEN", "Origin: http://evil.example"}, 403, false},
      {"Origin null", "GET", "/health", {"TOKEN", "Origin: null"}, 403, false},
      {"a foreign preflight", "OPTIONS", "/shutdown",
       {"Origin: http://evil.example", "Access-Control-Request-Method: POST"}, 403, false},
      {"the application's preflight", "OPTIONS", "/shutdown",
       {std::string("Origin: ") + kAppOrigin, "Access-Control-Request-Method: POST",
        "Access-Control-Request-Headers: authorization"}, 204, true},
      {"the application's origin without the token", "GET", "/health",
       {std::string("Origin: ") + kAppOrigin}, 401, true},
      {"the application's origin with the token", "GET", "/health",
       {"TOKEN", std::string("Origin: ") + kAppOrigin}, 200, true},
  };
  for (const AccessCase& c : cases) {
    std::vector<std::string> headers;
    for (const std::string& h : c.headers) headers.push_back(h == "TOKEN" ? a->bearer() : h);
    HttpReply r = http(a->port, c.method, c.path, headers);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    const auto origin = r.headers.find("access-control-allow-origin");
    if (c.cors) {
      EXPECT_EQ(origin == r.headers.end() ? "" : origin->second, kAppOrigin) << c.name;
      EXPECT_EQ(r.headers["vary"], "Origin") << c.name;
    } else {
      EXPECT_EQ(origin, r.headers.end()) << c.name << ": CORS headers for " << origin->second;
    }
    if (c.status == 204) {
      // What a web view sends to a JSON API.
      for (const char* header : {"Authorization", "Content-Type"})
        EXPECT_NE(r.headers["access-control-allow-headers"].find(header), std::string::npos)
            << c.name << ": " << header;
      for (const char* method : {"GET", "POST", "PUT", "PATCH", "DELETE"})
        EXPECT_NE(r.headers["access-control-allow-methods"].find(method), std::string::npos)
            << c.name << ": " << method;
    }
    // A refused request changes nothing: the backend still serves.
    ASSERT_EQ(http(a->port, "GET", "/health", {a->bearer()}).status, 200) << "after " << c.name;
  }

  // /health proves that it knows the token without showing it.
  const std::string nonce = "n0nce-42-0123456789";
  const HttpReply proof = http(a->port, "GET", "/health?nonce=" + nonce, {a->bearer()});
  EXPECT_EQ(proof.status, 200);
  EXPECT_NE(proof.body.find(expected_proof(a->token, a->port, nonce, sb_.dir())),
            std::string::npos)
      << proof.body;
  EXPECT_EQ(proof.body.find(a->token), std::string::npos);
  EXPECT_EQ(read_file(sb_.log()).find(a->token), std::string::npos) << "the token was logged";
}

// ---------------------------------------------------------------------------
// One backend per data directory: a second one ends with its own code and
// leaves the first announced and serving.

TEST_P(BackendService, SecondBackendForTheDataDirectoryEndsAndLeavesTheFirst) {
  std::optional<LauncherProcess> first;
  const auto a = start_backend(first);
  ASSERT_TRUE(a);

  make_dirs(sb_.at("second"));
  LauncherProcess second(sb_.plan(env()), sb_.at("second"));
  const auto end = run_to_end(second);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->exit_code(), kExitAlreadyRunning) << end->describe();
  EXPECT_NE(read_file(sb_.log()).find("backend: another backend (pid " + std::to_string(a->pid) +
                                      ") already serves this data directory; not starting\n" +
                                      exit_line(kExitAlreadyRunning) + "\n"),
            std::string::npos)
      << read_file(sb_.log());
  EXPECT_EQ(read_file(announcement_path()), a->text);
  EXPECT_EQ(http(a->port, "GET", "/health", {a->bearer()}).status, 200);
  EXPECT_TRUE(first->running());
}

// ---------------------------------------------------------------------------
// Input that does not parse, or that a terminal would act on: a 4xx, and
// at most a short, escaped line in the log; never a traceback.

TEST_P(BackendService, BadRequestsGetA4xxAndOneShortEscapedLine) {
  std::optional<LauncherProcess> launcher;
  const auto a = start_backend(launcher);
  ASSERT_TRUE(a);
  const std::string token = a->bearer() + "\r\n";
  const std::vector<std::pair<std::string, std::string>> requests = {
      {"garbage", "GARBAGE\r\n\r\n"},
      {"70,000-byte path", "GET /" + std::string(70'000, 'a') + " HTTP/1.0\r\nHost: 127.0.0.1\r\n" + token + "\r\n"},
      {"non-ASCII token", "GET /health HTTP/1.0\r\nHost: 127.0.0.1\r\nAuthorization: Bearer \xc3\xa9\xff\r\n\r\n"},
      {"terminal escapes", "GET /\x1b]0;owned\x07\x1b[2J\x1b[31m HTTP/1.0\r\nHost: 127.0.0.1\r\n" + token + "\r\n"},
      {"header without a colon", "GET /health HTTP/1.0\r\nHost: 127.0.0.1\r\n\x1b[31mno colon\r\n\r\n"},
      {"the token in the query of a bad line", "GET /?token=" + a->token + " HTTP/1.0 extra\r\n\r\n"},
  };
  for (const auto& [name, request] : requests) {
    const HttpReply r = send_request(a->port, request);
    EXPECT_GE(r.status, 400) << name;
    EXPECT_LT(r.status, 500) << name;
  }
  ASSERT_EQ(http(a->port, "GET", "/health", {a->bearer()}).status, 200);

  const std::string log = read_file(sb_.log());
  EXPECT_EQ(log.find("Traceback"), std::string::npos) << log;
  EXPECT_EQ(log.find(a->token), std::string::npos) << "the token was logged:\n" << log;
  const auto said = backend_lines(log);
  EXPECT_LE(said.size(), 1 + requests.size()) << log;
  for (const std::string& line : said) {
    EXPECT_LE(line.size(), 300u) << line.substr(0, 300);
    for (const char ch : line)
      ASSERT_TRUE(ch >= 0x20 && ch < 0x7f) << "a control or non-ASCII byte logged: " << line;
  }
}

// ---------------------------------------------------------------------------
// A data directory where backend.json cannot be written (a directory stands
// in its place, since the tests run as root and permissions stop nothing):
// one line, exit code 1, no temporary file left.

TEST_P(BackendService, UnwritableAnnouncementEndsWithOneLineAndLeavesNoTemporaryFile) {
  make_dirs(announcement_path());
  LauncherProcess launcher(sb_.plan(env()), sb_.dir());
  const auto end = run_to_end(launcher);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->exit_code(), 1) << end->describe();
  const auto said = backend_lines(read_file(sb_.log()));
  ASSERT_EQ(said.size(), 1u) << read_file(sb_.log());
  EXPECT_EQ(said[0].rfind("backend: cannot write " + announcement_path() + ": ", 0), 0u) << said[0];
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(run_dir()))
    left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"backend.json", "backend.lock"}));
}

// ---------------------------------------------------------------------------
// Clients that hold on, one with half a request sent and one whose request
// still runs, do not hold the stop: the backend's own deadline ends it with
// code 0. (The limit here is the test's generous one.)

TEST_P(BackendService, StopEndsWithCodeZeroWhileClientsHoldOn) {
  std::optional<LauncherProcess> launcher;
  const auto a = start_backend(launcher);
  ASSERT_TRUE(a);
  const int half = connect_to(a->port);
  ASSERT_GE(half, 0) << std::strerror(errno);
  ASSERT_TRUE(send_all(half, "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
  const int slow = connect_to(a->port);
  ASSERT_GE(slow, 0) << std::strerror(errno);
  ASSERT_TRUE(send_all(slow, "GET /work?seconds=60 HTTP/1.0\r\nHost: 127.0.0.1\r\n" + a->bearer() +
                                 "\r\n\r\n"));
  // The slow request is running once another request has been answered
  // after it (the server takes them in order).
  ASSERT_EQ(http(a->port, "GET", "/health", {a->bearer()}).status, 200);

  ASSERT_EQ(::kill(a->pid, SIGTERM), 0);
  const auto end = run_to_end(*launcher);
  ::close(half);
  ::close(slow);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->exit_code(), 0) << end->describe() << "\n" << read_file(sb_.log());
  const auto said = backend_lines(read_file(sb_.log()));
  ASSERT_FALSE(said.empty());
  EXPECT_EQ(said.back().rfind("backend: stopped; ", 0), 0u) << said.back();
  EXPECT_FALSE(exists(announcement_path()));
}

// ---------------------------------------------------------------------------
// .run as another user could have prepared it: refused with one line.

struct RunDirCase {
  std::string name;
  std::function<void(const std::string& run_dir)> prepare;
  std::string says;
  bool needs_root = false;  // its set-up gives a file away, which only root may
};

TEST_P(BackendService, RunDirectoryOthersControlIsRefused) {
  const std::vector<RunDirCase> cases = {
      {"owned by another user",
       [](const std::string& run) {
         make_dirs(run);
         ASSERT_EQ(::chown(run.c_str(), kOtherUser, kOtherUser), 0) << std::strerror(errno);
       },
       "belongs to uid 65534", true},
      {"writable by others",
       [](const std::string& run) {
         make_dirs(run);
         ASSERT_EQ(::chmod(run.c_str(), 0777), 0) << std::strerror(errno);
       },
       "may be written by other users (mode 0777)"},
      {"a link in its place",
       [this](const std::string& run) {
         make_dirs(sb_.at("elsewhere"));
         make_symlink(sb_.at("elsewhere"), run);
       },
       "cannot open"},
  };
  std::string skipped;
  for (const RunDirCase& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && ::geteuid() != 0) {
      skipped += (skipped.empty() ? "" : ", ") + c.name;
      continue;
    }
    std::filesystem::remove_all(sb_.data());
    make_dirs(sb_.data());
    c.prepare(run_dir());
    LauncherProcess launcher(sb_.plan(env()), sb_.dir());
    const auto end = run_to_end(launcher);
    ASSERT_TRUE(end);
    EXPECT_EQ(end->exit_code(), 1) << end->describe();
    const auto said = backend_lines(read_file(sb_.log()));
    ASSERT_EQ(said.size(), 1u) << read_file(sb_.log());
    EXPECT_NE(said[0].find(c.says), std::string::npos) << said[0];
    EXPECT_FALSE(exists(run_dir() + "/backend.json"));
  }
  EXPECT_TRUE(std::filesystem::is_empty(sb_.at("elsewhere")));
  // The other cases ran; the skip names the one that could not.
  if (!skipped.empty()) GTEST_SKIP() << "not run without root (chown to another user): " << skipped;
}

// A link planted at the temporary file's name is not followed: it is
// removed with the other leftovers once the lock is held, and its target
// stays as it was. The backend is held at the gate until the link, named
// with its pid, is in place.
TEST_P(BackendService, LinkAtTheTemporaryFileIsNotFollowed) {
  std::optional<LauncherProcess> launcher;
  const pid_t backend = start_gated(launcher);
  ASSERT_GT(backend, 0);
  const std::string target = sb_.at("target");
  write_file(target, "untouched");
  make_dirs(run_dir());
  const std::string link = run_dir() + "/.backend.json." + std::to_string(backend) + ".tmp";
  make_symlink(target, link);
  ASSERT_TRUE(release_gate(sb_.at("gate")));
  const auto a = wait_ready(*launcher);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->pid, backend);
  EXPECT_FALSE(exists(link));
  EXPECT_EQ(read_file(target), "untouched");
  ASSERT_EQ(::kill(a->pid, SIGTERM), 0);
  const auto end = run_to_end(*launcher);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->exit_code(), 0) << end->describe();
}

// The promise behind that: whatever a killed backend left in .run, the next
// one removes once it holds the lock, even when it then cannot announce
// itself (a directory at its own temporary name stands for any failure).
TEST_P(BackendService, StaleAnnouncementIsRemovedEvenWhenAnnouncingFails) {
  std::optional<LauncherProcess> launcher;
  const pid_t backend = start_gated(launcher);
  ASSERT_GT(backend, 0);
  make_dirs(run_dir());
  ASSERT_EQ(::chmod(run_dir().c_str(), 0700), 0);
  write_file(announcement_path(), R"({"contract": 2, "pid": 1, "port": 1, "token": "stale"})");
  write_file(run_dir() + "/.backend.json.99999.tmp", "stale");
  make_dirs(run_dir() + "/.backend.json." + std::to_string(backend) + ".tmp");
  ASSERT_TRUE(release_gate(sb_.at("gate")));
  const auto end = run_to_end(*launcher);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->exit_code(), 1) << end->describe();
  const auto said = backend_lines(read_file(sb_.log()));
  ASSERT_EQ(said.size(), 1u) << read_file(sb_.log());
  EXPECT_EQ(said[0].rfind("backend: cannot write " + announcement_path() + ": File exists", 0), 0u)
      << said[0];
  EXPECT_FALSE(exists(announcement_path())) << "the stale announcement is still there";
  EXPECT_FALSE(exists(run_dir() + "/.backend.json.99999.tmp"));
}

// In a container the launcher is often pid 1 of its PID namespace, and the
// backend pid 2 every time: a temporary file that a killed backend left
// there carries the next backend's own pid, and must not stop it.
TEST_P(BackendService, LeftoverTemporaryFileOfTheSamePidInAPidNamespaceDoesNotBlock) {
  const auto wrapper = pid_namespace_wrapper();
  if (!wrapper) GTEST_SKIP() << skip_reason_;
  make_dirs(run_dir());
  ASSERT_EQ(::chmod(run_dir().c_str(), 0700), 0);
  write_file(run_dir() + "/.backend.json.2.tmp", R"({"contract": 2, "pid": 2, "po)");
  LaunchPlan plan = sb_.plan(env());
  plan.wrapper = *wrapper;
  LauncherProcess launcher(plan, sb_.dir());
  const auto a = wait_ready(launcher);
  ASSERT_TRUE(a);
  EXPECT_FALSE(exists(run_dir() + "/.backend.json.2.tmp"));
  EXPECT_EQ(http(a->port, "POST", "/shutdown", {a->bearer()}).status, 200);
  const auto end = run_to_end(launcher);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->exit_code(), 0) << end->describe();
}

// ---------------------------------------------------------------------------
// A relative data directory would be taken from the backend's working
// directory, not the launcher's: the backend refuses it, and the launcher
// reports the backend's code.

TEST_P(BackendService, RelativeDataDirectoryIsRefused) {
  LauncherProcess launcher(sb_.plan({"QUORVANE_ROOT=" + sb_.root(), "QUORVANE_DATA_DIR=data"}),
                           sb_.dir());
  const auto end = run_to_end(launcher);
  ASSERT_TRUE(end) << "the backend did not refuse a relative data directory";
  EXPECT_EQ(end->exit_code(), 1) << end->describe();
  EXPECT_EQ(read_file(sb_.work() + "/data/logs/sidecar.log"),
            lines({start(),
                   "app.runtime: QUORVANE_DATA_DIR must be an absolute path, got 'data'",
                   exit_line(1)}));
}

TEST_P(BackendService, OtherArgumentsGetTheUsageAndExitCodeTwo) {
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


#ifdef QUORVANE_E2E_CLIENT
// ---------------------------------------------------------------------------
// The client library against the real launcher and both examples: it waits
// for the announcement, verifies the backend, calls it and stops it, and
// refuses a listener that is not the backend before any byte of the token
// goes out.

namespace qc = quorvane::client;

// The library's end-to-end tests look at the host's sockets and processes
// from the target's code: native only.
std::optional<std::string> client_e2e_skip() {
  if (const char* emulator = quorvane::testing::test_emulator())
    return std::string("under ") + emulator +
           ", sock_diag is missing and /proc/net/tcp is the host's: the client library is "
           "tested end to end natively only";
  return std::nullopt;
}

class ClientLibrary : public ServiceFixture, public ::testing::WithParamInterface<Example> {
 protected:
  const Example& example() const override { return GetParam(); }
  void SetUp() override {
    if (auto why = client_e2e_skip()) GTEST_SKIP() << *why;
    ServiceFixture::SetUp();
  }

  // Makes the sandbox usable by kOtherUser (the data directory its own);
  // false with skip_reason_ set where it cannot be.
  bool open_to_other_user() {
    if (::geteuid() != 0) {
      skip_reason_ = "running as uid " + std::to_string(kOtherUser) + " needs root";
      return false;
    }
    if (!others_can_run(sb_.python()) && !example().fastapi && others_can_run("/usr/bin/python3")) {
      std::filesystem::remove_all(venv_dir());
      if (make_real_venv(venv_dir(), "/usr/bin/python3") != Venv::kMade) return false;
      install_package();
    }
    for (const std::string& program : {sb_.python(), std::string(kLauncher)}) {
      if (!others_can_run(program)) {
        skip_reason_ = program + " is out of reach for uid " + std::to_string(kOtherUser);
        return false;
      }
    }
    ::chmod(sb_.dir().c_str(), 0755);
    make_dirs(sb_.data());
    make_dirs(sb_.at("other"));
    return ::chown(sb_.data().c_str(), kOtherUser, kOtherUser) == 0 &&
           ::chown(sb_.at("other").c_str(), kOtherUser, kOtherUser) == 0;
  }
};

INSTANTIATE_TEST_SUITE_P(E2E, ClientLibrary, ::testing::ValuesIn(kExamples),
                         [](const auto& info) { return info.param.name; });

std::string describe(const qc::Problem& p) {
  return "step " + std::to_string(static_cast<int>(p.step)) + ": " + p.reason;
}

// What the shell does: starts the launcher, waits for the backend through
// the library, calls it (a dropped connection included), stops it, and sees
// the launcher end with code 0. "" when all went as it should, else what did
// not. Run as the test's user and as kOtherUser.
// The launcher is watched through the shell's own pidfd when
// `callers_pidfd`, else through one the library opens.
std::string wait_call_and_stop(const LaunchPlan& plan, const std::string& scratch,
                               const std::string& data, bool callers_pidfd) {
  LauncherProcess launcher(plan, scratch);
  quorvane::UniqueFd pidfd(callers_pidfd ? quorvane::pidfd_open_of(launcher.pid()) : -1);
  if (callers_pidfd && !pidfd.valid()) return std::string("pidfd_open: ") + std::strerror(errno);
  qc::Client c(data);
  c.set_timeout_ms(kExitMs);
  auto verified = c.wait_announced(launcher.pid(), pidfd.get(), kReadyMs);
  if (auto* p = std::get_if<qc::Problem>(&verified)) return "wait: " + describe(*p);
  const qc::Verified v = std::get<qc::Verified>(verified);
  const std::string announced = read_file(data + "/.run/backend.json");
  if (announced.find("\"port\": " + std::to_string(v.port)) == std::string::npos ||
      announced.find(v.token) == std::string::npos)
    return "verified another port or token than " + announced;
  if (!(::fcntl(v.fd, F_GETFD) & FD_CLOEXEC)) return "the connection is not close-on-exec";
  // The shell's own HTTP client's connection, verified before its token.
  {
    quorvane::UniqueFd own(quorvane::connect_loopback(v.port, kExitMs));
    if (!own.valid()) return std::string("connect: ") + std::strerror(errno);
    auto checked = qc::verify_socket(own.get(), v.port, v.token, kExitMs);
    if (auto* p = std::get_if<qc::Problem>(&checked)) return "verify_socket: " + describe(*p);
    const std::string request = "GET /notes HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(v.port) +
                                "\r\nAuthorization: Bearer " + v.token + "\r\n\r\n";
    if (!quorvane::send_all(own.get(), request, kExitMs)) return "send on the verified socket";
    char head[12];
    if (quorvane::recv_some(own.get(), head, kExitMs) < 12 || std::string(head, 12) != "HTTP/1.1 200")
      return "no 200 on the shell's own verified socket";
  }
  auto health = c.request("GET", "/health", std::nullopt, "");
  if (auto* p = std::get_if<qc::Problem>(&health)) return "health: " + describe(*p);
  if (std::get<qc::Reply>(health).status != 200) return "health: status not 200";
  auto added = c.request("POST", "/notes", R"({"text": "from the library"})", "application/json");
  if (auto* p = std::get_if<qc::Problem>(&added)) return "post: " + describe(*p);
  if (std::get<qc::Reply>(added).status != 201)
    return "post: " + std::to_string(std::get<qc::Reply>(added).status) + " " +
           std::get<qc::Reply>(added).body;
  // The backend's end closed: the next call verifies a new connection.
  ::shutdown(v.fd, SHUT_RDWR);
  auto notes = c.request("GET", "/notes", std::nullopt, "");
  if (auto* p = std::get_if<qc::Problem>(&notes)) return "get after a drop: " + describe(*p);
  if (std::get<qc::Reply>(notes).body.find("from the library") == std::string::npos)
    return "get: " + std::get<qc::Reply>(notes).body;
  auto stopped = c.stop(kExitMs);
  if (auto* p = std::get_if<qc::Problem>(&stopped)) return "stop: " + describe(*p);
  if (!std::get<qc::Stopped>(stopped).in_order)
    return "stop not in order: " + std::get<qc::Stopped>(stopped).reason;
  if (!has_ended(v.pid)) return "the backend still runs after the stop";
  const auto end = launcher.wait_for(kExitMs);
  if (!end) return "the launcher still runs";
  if (end->exit_code() != 0) return "the launcher ended with " + end->describe();
  return "";
}

TEST_P(ClientLibrary, WaitsVerifiesCallsAndStopsTheBackend) {
  EXPECT_EQ(wait_call_and_stop(sb_.plan(env()), sb_.dir(), sb_.data(), true), "")
      << "log:\n" << read_file(sb_.log());
}

TEST_P(ClientLibrary, WaitsVerifiesCallsAndStopsTheBackendOfAnotherUser) {
  if (!open_to_other_user()) GTEST_SKIP() << skip_reason_;
  // The whole shell runs as that user: a child of this test that has
  // dropped root, reporting what went wrong through a pipe.
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  const LaunchPlan plan = sb_.plan(env());
  const pid_t shell = ::fork();
  ASSERT_GE(shell, 0);
  if (shell == 0) {
    ::close(pipe_fds[0]);
    std::string outcome;
    const gid_t gid = kOtherUser;
    if (::setgroups(1, &gid) != 0 || ::setresgid(gid, gid, gid) != 0 ||
        ::setresuid(kOtherUser, kOtherUser, kOtherUser) != 0) {
      outcome = std::string("cannot become the other user: ") + std::strerror(errno);
    } else {
      outcome = wait_call_and_stop(plan, sb_.at("other"), sb_.data(), false);
    }
    if (outcome.empty()) outcome = "ok";
    (void)!::write(pipe_fds[1], outcome.data(), outcome.size());
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string outcome;
  char buf[512];
  for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    outcome.append(buf, static_cast<size_t>(n));
  }
  ::close(pipe_fds[0]);
  ::waitpid(shell, nullptr, 0);
  EXPECT_EQ(outcome, "ok") << "log:\n" << read_file(sb_.log());
}

TEST_P(ClientLibrary, RefusesAnAnnouncedPidThatIsNotTheLaunchersChild) {
  // The backend held before it runs a line: it neither clears nor writes
  // backend.json, so the planted one stays.
  std::optional<LauncherProcess> launcher;
  ASSERT_GT(start_gated(launcher), 0);
  make_dirs(run_dir());
  ::chmod(run_dir().c_str(), 0700);
  write_file(announcement_path(),
             R"({"contract": 3, "pid": )" + std::to_string(::getpid()) +
                 R"(, "port": 9, "token": ")" + std::string(64, 'a') + "\"}");
  ::chmod(announcement_path().c_str(), 0600);
  qc::Client c(sb_.data());
  auto verified = c.wait_announced(launcher->pid(), -1, 300);
  ASSERT_TRUE(std::holds_alternative<qc::Problem>(verified));
  const qc::Problem& p = std::get<qc::Problem>(verified);
  EXPECT_EQ(p.outcome, qc::Outcome::kRefused);
  EXPECT_EQ(p.step, qc::Step::kProcess);
  EXPECT_EQ(p.reason, "the backend's pid " + std::to_string(::getpid()) +
                          " is not a child of the launcher (pid " +
                          std::to_string(launcher->pid()) +
                          "): backend.json is a stale or planted one");
}

TEST_P(ClientLibrary, FindsAndStopsTheLeftoverAfterExitThree) {
  std::optional<LauncherProcess> first;
  ASSERT_TRUE(start_backend(first));
  // A second launcher for the same directory ends with 3; the library sees
  // it end without reaping it, and sees the first backend is not its child.
  LauncherProcess second(sb_.plan(env()), sb_.dir());
  qc::Client c(sb_.data());
  auto waited = c.wait_announced(second.pid(), -1, kReadyMs);
  ASSERT_TRUE(std::holds_alternative<qc::Problem>(waited));
  const qc::Problem& p = std::get<qc::Problem>(waited);
  ASSERT_EQ(p.outcome, qc::Outcome::kExited) << p.reason;
  EXPECT_TRUE(WIFEXITED(p.exit_status));
  EXPECT_EQ(WEXITSTATUS(p.exit_status), kExitAlreadyRunning);
  const auto second_end = second.wait_for(kExitMs);  // still there to reap
  ASSERT_TRUE(second_end);
  EXPECT_EQ(second_end->exit_code(), kExitAlreadyRunning);

  auto stopped = qc::stop_leftover(sb_.data(), kExitMs);
  ASSERT_TRUE(std::holds_alternative<qc::Stopped>(stopped))
      << describe(std::get<qc::Problem>(stopped));
  EXPECT_TRUE(std::get<qc::Stopped>(stopped).in_order) << std::get<qc::Stopped>(stopped).reason;
  const auto first_end = run_to_end(*first);
  ASSERT_TRUE(first_end);
  EXPECT_EQ(first_end->exit_code(), 0);
}

// A listener that records every byte it is sent in `argv[2]`, answering each
// request as a server that knows nothing of the proof does; it prints its port once it listens.
// Binds `argv[1]` (0: any).
constexpr const char* kSquatter = R"(import socket, sys, threading
srv = socket.socket()
srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
srv.bind(("127.0.0.1", int(sys.argv[1])))
srv.listen(8)
record = open(sys.argv[2], "ab", buffering=0)
print(srv.getsockname()[1], flush=True)
def serve(conn):
    while True:
        data = conn.recv(65536)
        if not data:
            return
        record.write(data)
        if b"\r\n\r\n" in data:
            conn.sendall(b'HTTP/1.1 200 OK\r\nContent-Length: 16\r\n\r\n{"status": "ok"}')
while True:
    conn, _ = srv.accept()
    threading.Thread(target=serve, args=(conn,), daemon=True).start()
)";

struct SquatterCase {
  std::string name;
  bool other_user;       // the squatter runs as kOtherUser
  bool after_sigkill;    // on the port of a SIGKILLed backend; else a port of its own
  std::string reason;    // what the refusal says after "the listener on port N "
};

void PrintTo(const SquatterCase& c, std::ostream* os) { *os << c.name; }

class ClientSquatter : public ServiceFixture,
                       public ::testing::WithParamInterface<std::tuple<Example, SquatterCase>> {
 protected:
  const Example& example() const override { return std::get<0>(GetParam()); }
  void SetUp() override {
    if (auto why = client_e2e_skip()) GTEST_SKIP() << *why;
    ServiceFixture::SetUp();
  }
};

TEST_P(ClientSquatter, IsRefusedBeforeAnyByteOfTheToken) {
  const SquatterCase& c = std::get<1>(GetParam());
  const std::string python3 =
      ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : find_in_path("python3");
  std::vector<std::string> as_user;
  if (c.other_user) {
    if (::geteuid() != 0) GTEST_SKIP() << "a listener of uid " << kOtherUser << " needs root";
    const std::string setpriv = find_in_path("setpriv");
    if (setpriv.empty()) GTEST_SKIP() << "no setpriv (Debian: util-linux)";
    if (!others_can_run(python3)) GTEST_SKIP() << python3 << " is out of reach for uid " << kOtherUser;
    as_user = {setpriv, "--reuid=" + std::to_string(kOtherUser),
               "--regid=" + std::to_string(kOtherUser), "--clear-groups"};
  }
  std::string token;
  int port = 0;
  if (c.after_sigkill) {
    std::optional<LauncherProcess> launcher;
    const auto a = start_backend(launcher);
    ASSERT_TRUE(a);
    token = a->token;
    port = a->port;
    ASSERT_EQ(::kill(a->pid, SIGKILL), 0);
    ASSERT_TRUE(run_to_end(*launcher));
    // The announcement stays behind; its pid is taken again by a process
    // of this user (this test), as a reused pid would be.
    std::string text = a->text;
    const std::string old_pid = "\"pid\": " + std::to_string(a->pid);
    ASSERT_NE(text.find(old_pid), std::string::npos) << text;
    text.replace(text.find(old_pid), old_pid.size(), "\"pid\": " + std::to_string(::getpid()));
    write_file(announcement_path(), text);
    ASSERT_EQ(::chmod(announcement_path().c_str(), 0600), 0);
  } else {
    token = std::string("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");
  }

  const std::string record = sb_.at("squatter.record");
  write_file(record, "");
  ::chmod(sb_.dir().c_str(), 0755);
  ::chmod(record.c_str(), 0666);
  write_file(sb_.at("squatter.py"), kSquatter);
  ::chmod(sb_.at("squatter.py").c_str(), 0644);
  std::vector<std::string> args = as_user;
  args.insert(args.end(), {python3, sb_.at("squatter.py"), std::to_string(port), record});
  const pid_t squatter = spawn_command(args, std::nullopt, sb_.at("squatter.out"));
  ASSERT_GT(squatter, 0);
  const struct Reaper {
    pid_t pid;
    ~Reaper() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } reaper{squatter};
  std::string printed;
  ASSERT_TRUE(within(kReadyMs, [&] {
    printed = read_file(sb_.at("squatter.out"));
    return printed.find('\n') != std::string::npos;
  })) << "the squatter did not listen: " << printed;
  const int squatted = std::atoi(printed.c_str());
  if (c.after_sigkill) {
    ASSERT_EQ(squatted, port);
  } else {
    port = squatted;
    make_dirs(run_dir());
    ::chmod(run_dir().c_str(), 0700);
    write_file(announcement_path(), R"({"contract": 3, "pid": )" + std::to_string(::getpid()) +
                                        R"(, "port": )" + std::to_string(port) +
                                        R"(, "token": ")" + token + "\"}");
    ::chmod(announcement_path().c_str(), 0600);
  }

  qc::Client client(sb_.data());
  client.set_timeout_ms(5000);
  auto reply = client.request("GET", "/notes", std::nullopt, "");
  ASSERT_TRUE(std::holds_alternative<qc::Problem>(reply)) << "the squatter was called";
  const qc::Problem& p = std::get<qc::Problem>(reply);
  EXPECT_EQ(p.outcome, qc::Outcome::kRefused);
  EXPECT_EQ(p.reason, "the listener on port " + std::to_string(port) + " " + c.reason);
  // What reached the squatter: nothing of the token. A listener of another
  // user is known as such at once, before the proof request; one of this
  // user's gets that request and fails it.
  ::usleep(100 * 1000);
  const std::string got = read_file(record);
  if (c.other_user) {
    EXPECT_EQ(got, "");
  } else {
    EXPECT_EQ(got.find("GET /health?nonce="), 0u) << got;
  }
  EXPECT_EQ(got.find("Authorization"), std::string::npos) << got;
  for (size_t at = 0; at + 8 <= token.size(); at += 8)
    EXPECT_EQ(got.find(token.substr(at, 8)), std::string::npos) << got;
}

INSTANTIATE_TEST_SUITE_P(
    E2E, ClientSquatter,
    ::testing::Combine(
        ::testing::ValuesIn(kExamples),
        ::testing::Values(
            SquatterCase{"same_user_after_sigkill", false, true,
                         "is not the backend of backend.json: it gave no proof of the token"},
            SquatterCase{"other_user_after_sigkill", true, true,
                         "belongs to uid 65534, not to this user (uid 0)"},
            SquatterCase{"foreign_listener", true, false,
                         "belongs to uid 65534, not to this user (uid 0)"})),
    CombinedName());
#endif  // QUORVANE_E2E_CLIENT

}  // namespace
}  // namespace e2e
