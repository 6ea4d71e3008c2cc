/*
 * Starts the launcher under controlled descriptors, signals, limits and environment, then gathers
 * what it did so that tests can check it. A LaunchPlan flows through start_launcher, which opens
 * files, forks and learns over a pipe whether execve worked; exec_child applies the plan in the
 * child; ended pairs the wait status with captured output. run_launcher blocks until the end,
 * while LauncherProcess keeps the child running, polls it and kills its process group on
 * destruction. Sandbox supplies a temporary directory and a starting plan, and read_report parses
 * the record file whose path base_env passes along. The rest are file, process and expected-text
 * helpers.
 */
#include "harness.h"

#include <fcntl.h>
#include <spawn.h>
#include <linux/close_range.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

extern char** environ;

namespace e2e {

const char* const kLauncher = QUORVANE_E2E_LAUNCHER;
const char* const kFakePython = QUORVANE_E2E_FAKE_PYTHON;

namespace {

// Turns the current errno into an exception. It belongs to the parent side; after fork, exec_child
// sends its errno through a pipe instead.
[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

// Descriptors prepared for the child are parked at or above this number so
// that placing them on their final numbers never overwrites one another.
constexpr int kParkBase = 200;

// Takes ownership of fd and returns a close-on-exec duplicate on the lowest free number from
// kParkBase up, so 5 may become 200 and the next one 201. A negative fd, meaning a closed stream,
// passes through. The open-file limit of this process must exceed 200, or fcntl fails.
int park(int fd) {
  if (fd < 0) return fd;
  const int parked = ::fcntl(fd, F_DUPFD_CLOEXEC, kParkBase);
  ::close(fd);
  if (parked < 0) fail("F_DUPFD_CLOEXEC");
  return parked;
}

// Returns a parked descriptor that the caller must close, or -1 when the child should start with
// that number closed. capture_path matters only for kCapture.
int open_stream(const Stream& s, int number, const std::string& capture_path) {
  switch (s.kind) {
    case Stream::kClosed:
      return -1;
    case Stream::kFile: {
      // No O_CREAT or O_TRUNC here: the file must already exist, and output written to it starts
      // at offset 0 over the old content.
      const int fd = ::open(s.path.c_str(), number == 0 ? O_RDONLY : O_RDWR | O_CLOEXEC);
      if (fd < 0) fail("open " + s.path);
      return park(fd);
    }
    case Stream::kCapture: {
      const int fd =
          ::open(capture_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd < 0) fail("open " + capture_path);
      return park(fd);
    }
    case Stream::kPathOnly: {
      // An O_PATH descriptor is open and can be inspected, but reads and writes on it fail with
      // EBADF.
      const int fd = ::open(s.path.c_str(), O_PATH | O_CLOEXEC);
      if (fd < 0) fail("open O_PATH " + s.path);
      return park(fd);
    }
    case Stream::kBrokenPipe: {
      // With the read end closed at once, a write to the other end raises SIGPIPE, or gives EPIPE
      // if that signal is ignored.
      int p[2];
      if (::pipe2(p, O_CLOEXEC) != 0) fail("pipe2");
      ::close(p[0]);
      return park(p[1]);
    }
  }
  return -1;
}

// Marks every descriptor from 3 up close-on-exec.
void cloexec_from_3() {
  // The single call covers the whole range. If the kernel refuses it, the loop below goes number
  // by number up to the soft limit, capped at 1048576 so that a huge limit doesn't stall the
  // child; fcntl on an unused number just fails.
  if (::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) == 0) return;
  struct rlimit rl;
  const rlim_t limit = ::getrlimit(RLIMIT_NOFILE, &rl) == 0 ? rl.rlim_cur : 1024;
  for (rlim_t fd = 3; fd < limit && fd < (1u << 20); ++fd)
    ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
}

// The kernel's own sigaction: the C library refuses to touch the signals it
// reserves for itself (32 and 33), but the launcher must start with those at
// default too, or what the backend reports would be our doing.
struct KernelSigaction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  // One bit for each signal from 1 to 64. Its size, 8, is passed to rt_sigaction, which rejects a
  // size other than that of the kernel's own set.
  uint64_t mask;
};

void set_disposition(int sig, void (*handler)(int)) {
  KernelSigaction sa = {handler, 0, nullptr, 0};
  ::syscall(SYS_rt_sigaction, sig, &sa, nullptr, sizeof sa.mask);
}

// Only async-signal-safe calls from here to execve: the child of fork.
[[noreturn]] void exec_child(const LaunchPlan& plan, const int std_fds[3],
                             const std::vector<std::pair<int, int>>& inherited,
                             char* const argv[], char* const envp[], int report_fd) {
  // Ignored signals stay ignored across execve, so whatever the test runner ignores would leak
  // into the launcher without this reset. SIGKILL and SIGSTOP can't be changed.
  for (int sig = 1; sig <= 64; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    set_disposition(sig, SIG_DFL);
  }
  // Has to follow the reset above, which would otherwise undo it.
  for (int sig : plan.ignored_signals) set_disposition(sig, SIG_IGN);
  // The blocked mask also survives execve. SIG_SETMASK replaces the inherited mask outright, so
  // only the plan's signals remain blocked.
  sigset_t mask;
  sigemptyset(&mask);
  for (int sig : plan.blocked_signals) sigaddset(&mask, sig);
  ::sigprocmask(SIG_SETMASK, &mask, nullptr);

  // Holds the first failure. Once it is set, the later setup steps and execve are skipped and the
  // value goes to the parent.
  int err = 0;
  if (plan.own_process_group && ::setpgid(0, 0) != 0) err = errno;
  if (err == 0 && ::chdir(plan.cwd.c_str()) != 0) err = errno;
  // Sources sit at 200 or above, so filling 0 can't destroy the source for 1 or 2. dup2 leaves the
  // new descriptor without close-on-exec, which lets it reach the launcher.
  for (int i = 0; i < 3 && err == 0; ++i) {
    if (std_fds[i] >= 0) {
      if (::dup2(std_fds[i], i) < 0) err = errno;
    } else {
      ::close(i);
    }
  }
  for (const auto& [target, source] : inherited)
    if (err == 0 && ::dup2(source, target) < 0) err = errno;
  if (err == 0) {
    // Mark everything first, then clear the flag on the wanted targets; the reverse order would
    // close them at execve. report_fd stays marked, and its closing is how the parent learns that
    // execve succeeded.
    cloexec_from_3();
    for (const auto& [target, source] : inherited) ::fcntl(target, F_SETFD, 0);
    // Lowered only after the descriptors are in place, since dup2 refuses a target at or above the
    // limit. Descriptors already open stay usable, even parked ones above the new limit.
    if (plan.max_open_files) {
      const struct rlimit rl = {*plan.max_open_files, *plan.max_open_files};
      ::setrlimit(RLIMIT_NOFILE, &rl);
    }
    if (plan.max_file_size) {
      const struct rlimit rl = {*plan.max_file_size, *plan.max_file_size};
      ::setrlimit(RLIMIT_FSIZE, &rl);
    }
    ::execve(argv[0], argv, envp);
    // Reached only when execve failed, because a successful call doesn't return.
    err = errno;
  }
  (void)!::write(report_fd, &err, sizeof err);
  ::_exit(127);
}

}  // namespace

// A child that couldn't exec ends through _exit(127), which would look like a normal exit;
// checking exec_errno first keeps it apart from a launcher that really returned 127. exit_code
// then gives -1 for that case and for death by signal.
bool LaunchResult::exited() const { return exec_errno == 0 && WIFEXITED(status); }

int LaunchResult::exit_code() const { return exited() ? WEXITSTATUS(status) : -1; }

std::string LaunchResult::describe() const {
  if (exec_errno != 0) return "exec failed: errno " + std::to_string(exec_errno);
  if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "status " + std::to_string(status);
}

namespace {

std::string out_path(const std::string& scratch_dir) { return scratch_dir + "/launcher.stdout"; }
std::string err_path(const std::string& scratch_dir) { return scratch_dir + "/launcher.stderr"; }

// The wait status of the child `pid`, waited for through interruptions.
int wait_status(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) fail("waitpid");
  }
  return status;
}

// Starts the launcher and returns its process id once it has replaced its
// image, or failed to (then `exec_errno` says why).
pid_t start_launcher(const LaunchPlan& plan, const std::string& scratch_dir, int& exec_errno) {
  // Opened in the parent, so a bad path throws here before any child exists.
  int std_fds[3] = {open_stream(plan.in, 0, ""),
                    open_stream(plan.out, 1, out_path(scratch_dir)),
                    open_stream(plan.err, 2, err_path(scratch_dir))};
  std::vector<std::pair<int, int>> inherited;
  for (const auto& [target, path] : plan.inherited_files) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) fail("open " + path);
    inherited.emplace_back(target, park(fd));
  }
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) fail("pipe2");
  // Parked like the others, so that no dup2 onto a low target in the child can overwrite the
  // reporting end.
  report[1] = park(report[1]);

  // Everything the child needs is built before fork.
  std::vector<char*> argv;
  // The pointers borrow from plan, which must stay unchanged until fork. The wrapper comes first
  // and execve searches no PATH, so its first entry must be a path, and a relative one is resolved
  // from plan.cwd.
  for (const std::string& a : plan.wrapper) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(const_cast<char*>(kLauncher));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& e : plan.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid < 0) fail("fork");
  if (pid == 0) exec_child(plan, std_fds, inherited, argv.data(), envp.data(), report[1]);

  ::close(report[1]);
  for (int fd : std_fds)
    if (fd >= 0) ::close(fd);
  for (const auto& [target, fd] : inherited) ::close(fd);

  int err = 0;
  ssize_t n;
  // Blocks until the child execs or fails. Success closes the last write end and read returns 0;
  // failure delivers one whole int. The parent's own write end had to be closed above, or end of
  // file would never arrive.
  do {
    n = ::read(report[0], &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  exec_errno = n == static_cast<ssize_t>(sizeof err) ? err : 0;
  return pid;
}

// Call it only once the launcher has been waited for, so that its captured output is complete.
// Streams of other kinds leave out and err untouched.
LaunchResult ended(const LaunchPlan& plan, const std::string& scratch_dir, int status,
                   int exec_errno) {
  LaunchResult result;
  result.status = status;
  result.exec_errno = exec_errno;
  if (plan.out.kind == Stream::kCapture) result.out = read_file(out_path(scratch_dir));
  if (plan.err.kind == Stream::kCapture) result.err = read_file(err_path(scratch_dir));
  return result;
}

}  // namespace

LaunchResult run_launcher(const LaunchPlan& plan, const std::string& scratch_dir) {
  int exec_errno = 0;
  const pid_t pid = start_launcher(plan, scratch_dir, exec_errno);
  return ended(plan, scratch_dir, wait_status(pid), exec_errno);
}

LauncherProcess::LauncherProcess(LaunchPlan plan, std::string scratch_dir)
    : plan_(std::move(plan)), scratch_dir_(std::move(scratch_dir)) {
  // Forced on, whatever the caller asked for, because the destructor signals the group numbered
  // pid_. setpgid has already run in the child when start_launcher returns.
  plan_.own_process_group = true;
  int exec_errno = 0;
  pid_ = start_launcher(plan_, scratch_dir_, exec_errno);
  // A failed exec is reaped immediately and stored, so running() reports false from the start.
  if (exec_errno != 0) result_ = ended(plan_, scratch_dir_, wait_status(pid_), exec_errno);
}

// Reaps the child without blocking and caches the outcome in result_. A child can be waited for
// only once, so a filled result_ must prevent another waitpid on pid_.
bool LauncherProcess::running() {
  if (result_) return false;
  int status = 0;
  const pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_) result_ = ended(plan_, scratch_dir_, status, 0);
  else if (r < 0 && errno != EINTR) fail("waitpid");
  return !result_;
}

std::optional<LaunchResult> LauncherProcess::wait_for(int limit_ms) {
  // Checks every 10 ms, rounding the limit up: 25 allows three sleeps, at 0, 10 and 20. The check
  // after the loop catches an end during the last sleep, and a limit of 0 still polls.
  for (int waited = 0; running() && waited < limit_ms; waited += 10) ::usleep(10'000);
  return running() ? std::nullopt : result_;
}

LauncherProcess::~LauncherProcess() {
  // The group outlives its leader while the backend is in it.
  ::kill(-pid_, SIGKILL);
  // An empty result_ means the leader hasn't been reaped yet.
  if (!result_) {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  // Orphans come to this process only when it is a child subreaper; wait a
  // little for the killed ones to end, and stop as soon as none is left.
  for (int waited = 0; waited < 5000; waited += 10) {
    // -1 accepts any child of this process. With none left the call fails with ECHILD and ends the
    // loop; 0 means some are still alive, so it sleeps, for about five seconds at most.
    const pid_t r = ::waitpid(-1, nullptr, WNOHANG);
    if (r < 0 && errno != EINTR) break;
    if (r == 0) ::usleep(10'000);
  }
}

// ---------------------------------------------------------------------------

std::string find_in_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t from = 0;
  // Using <= keeps an empty last entry, which stands for the current directory as it does in a
  // shell. "/a::/b" tries /a, then ".", then /b.
  while (from <= dirs.size()) {
    size_t to = dirs.find(':', from);
    if (to == std::string::npos) to = dirs.size();
    const std::string candidate =
        (to > from ? dirs.substr(from, to - from) : std::string(".")) + "/" + program;
    // Directories usually pass X_OK as well, hence the extra test.
    if (::access(candidate.c_str(), X_OK) == 0 && !is_dir(candidate)) return candidate;
    from = to + 1;
  }
  return std::string();
}

namespace {

// args must not be empty, and args[0] must be a path, as posix_spawn does no PATH search. No env
// means this process's environment, while an empty vector means a truly empty one. Returns -1 if
// the start failed.
pid_t spawn_with_output(const std::vector<std::string>& args,
                        const std::optional<std::vector<std::string>>& env,
                        const std::string& path, bool stdout_too) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (env) {
    for (const std::string& e : *env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!path.empty()) {
    posix_spawn_file_actions_addopen(&actions, 2, path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    // Duplicating 2 rather than opening the file twice gives both streams one offset, so they
    // don't overwrite each other.
    if (stdout_too) posix_spawn_file_actions_adddup2(&actions, 2, 1);
  }
  pid_t pid;
  const int started =
      posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), env ? envp.data() : environ);
  posix_spawn_file_actions_destroy(&actions);
  return started == 0 ? pid : -1;
}

}  // namespace

// Returns the raw wait status, not the exit code: exit 1 comes back as 256. -1 means the command
// never started.
int run_command(const std::vector<std::string>& args,
                const std::optional<std::vector<std::string>>& env,
                const std::string& err_path) {
  const pid_t pid = spawn_with_output(args, env, err_path, false);
  return pid < 0 ? -1 : wait_status(pid);
}

// Returns without waiting; the caller has to reap the process.
pid_t spawn_command(const std::vector<std::string>& args,
                    const std::optional<std::vector<std::string>>& env,
                    const std::string& out_path) {
  return spawn_with_output(args, env, out_path, true);
}

Venv make_real_venv(const std::string& dir, const std::string& python,
                    bool system_site_packages) {
  const std::string python3 = python.empty() ? find_in_path("python3") : python;
  if (python3.empty()) return Venv::kNoPython;
  std::vector<std::string> args = {python3, "-m", "venv", "--without-pip", dir};
  if (system_site_packages) args.push_back("--system-site-packages");
  const int status = run_command(args);
  // The -1 of a failed start doesn't satisfy WIFEXITED, so it also ends as kFailed.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? Venv::kMade : Venv::kFailed;
}

// ---------------------------------------------------------------------------

bool exists(const std::string& path) {
  // lstat doesn't follow links, so a dangling symlink counts as existing. is_regular likewise
  // rejects a link to a file, whereas is_dir follows links.
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

bool is_dir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_regular(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

void make_dirs(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec || !is_dir(path)) throw std::runtime_error("mkdir " + path + ": " + ec.message());
}

void make_symlink(const std::string& target, const std::string& link) {
  if (::symlink(target.c_str(), link.c_str()) != 0) fail("symlink " + link);
}

void copy_file(const std::string& from, const std::string& to, unsigned mode) {
  write_file(to, read_file(from));
  // An explicit chmod sets the exact mode regardless of the umask, and coming after the write it
  // may also remove write permission.
  if (::chmod(to.c_str(), mode) != 0) fail("chmod " + to);
}

void copy_tree(const std::string& from, const std::string& to) {
  std::error_code ec;
  // Without an overwrite option, a file already present at the destination is an error. Symlinks
  // are followed, so their targets are copied.
  std::filesystem::copy(from, to, std::filesystem::copy_options::recursive, ec);
  if (ec) throw std::runtime_error("copy " + from + ": " + ec.message());
}

// ---------------------------------------------------------------------------

std::optional<Report> read_report(const std::string& path) {
  if (!exists(path)) return std::nullopt;
  const std::string text = read_file(path);
  Report r;
  // Splits at the first colon: "3:/tmp/a:b" gives 3 and "/tmp/a:b".
  const auto numbered = [](const std::string& v) {
    const size_t colon = v.find(':');
    return std::make_pair(std::atoi(v.substr(0, colon).c_str()), v.substr(colon + 1));
  };
  size_t at = 0;
  // Records end in NUL, so values may contain newlines; a last record without NUL is still read.
  // Only the first '=' separates, so "env=A=b" yields key env and value "A=b". Unknown keys are
  // skipped.
  while (at < text.size()) {
    size_t end = text.find('\0', at);
    if (end == std::string::npos) end = text.size();
    const std::string record = text.substr(at, end - at);
    at = end + 1;
    const size_t eq = record.find('=');
    const std::string key = record.substr(0, eq);
    const std::string value = eq == std::string::npos ? "" : record.substr(eq + 1);
    if (key == "argv") r.argv.push_back(value);
    else if (key == "cwd") r.cwd = value;
    else if (key == "env") r.env.push_back(value);
    else if (key == "fd") r.fds.insert(numbered(value));
    else if (key == "pfd") {
      // parent_fds stays empty when no pfd record appears, and "?" empties it again, so an unknown
      // list differs from a known one.
      if (!r.parent_fds) r.parent_fds.emplace();
      if (value == "?") r.parent_fds.reset();
      else r.parent_fds->insert(numbered(value));
    } else if (key == "fl") {
      auto [fd, flags] = numbered(value);
      r.flags[fd] = std::atoi(flags.c_str());
    } else if (key == "shared12") r.shared12 = value;
    else if (key == "sigign") r.sig_ignored = std::strtoull(value.c_str(), nullptr, 16);
    else if (key == "sigblk") r.sig_blocked = std::strtoull(value.c_str(), nullptr, 16);
    else if (key == "pgrp") r.pgrp = std::atol(value.c_str());
    else if (key == "sid") r.sid = std::atol(value.c_str());
    else if (key == "ppgrp") r.parent_pgrp = std::atol(value.c_str());
    else if (key == "psid") r.parent_sid = std::atol(value.c_str());
  }
  return r;
}

// ---------------------------------------------------------------------------

Sandbox::Sandbox() {
  const char* tmp = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. mkdtemp replaces the X's inside this string, so it needs a
  // writable buffer.
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/quorvane-e2e-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) fail("mkdtemp");
  // The real path, because the backend reports its working directory that way.
  char* real = ::realpath(pattern.c_str(), nullptr);
  if (real == nullptr) fail("realpath");
  dir_ = real;
  std::free(real);
  make_dirs(work());
}

Sandbox::~Sandbox() {
  // The error code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

// Meant for one call per sandbox, since make_symlink throws if the link already exists.
void Sandbox::make_install() const {
  make_dirs(root() + "/.venv/bin");
  make_symlink(kFakePython, python());
  make_dirs(backend());
}

std::vector<std::string> Sandbox::base_env() const {
  return {"QUORVANE_ROOT=" + root(), "QUORVANE_DATA_DIR=" + data(),
          "FAKE_PY_REPORT=" + report_path()};
}

// env becomes the launcher's entire environment; nothing, not even PATH, is added from the test
// process.
LaunchPlan Sandbox::plan(std::vector<std::string> env) const {
  LaunchPlan s;
  s.env = std::move(env);
  s.cwd = work();
  return s;
}

std::string start_line(const std::string& python, const std::string& root) {
  return "Starting Quorvane runtime: " + python +
         " -m app.runtime start --mode packaged (root=" + root + ")";
}

// Code 3 gives "Some(3)" and no code gives "None". Like start_line, the text has no newline; lines
// adds one after each entry, the last included.
std::string exit_line(std::optional<int> code) {
  return "Python runtime exited with code " +
         (code ? "Some(" + std::to_string(*code) + ")" : std::string("None"));
}

std::string lines(const std::vector<std::string>& ls) {
  std::string out;
  for (const std::string& l : ls) out += l + "\n";
  return out;
}

}  // namespace e2e
