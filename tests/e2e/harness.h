// Support for running the built launcher as a real process: an exact
// environment block, chosen standard descriptors and signal state, and a
// temporary install root whose interpreter is the recording fake.
#pragma once

#include <sys/types.h>

#include <csignal>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/temp_dir.h"

namespace e2e {

// ---------------------------------------------------------------------------
// Starting the launcher.

// What one of the launcher's descriptors 0, 1 or 2 is at start.
struct Stream {
  enum Kind { kCapture, kClosed, kFile, kBrokenPipe, kPathOnly };
  Kind kind = kCapture;
  std::string path;  // for kFile and kPathOnly

  static Stream capture() { return {kCapture, {}}; }
  static Stream closed() { return {kClosed, {}}; }
  static Stream file(std::string p) { return {kFile, std::move(p)}; }
  // A pipe whose reading end is closed before the launcher starts.
  static Stream broken_pipe() { return {kBrokenPipe, {}}; }
  // Opened with O_PATH: open, but poll reports it invalid and it can be
  // neither read nor written.
  static Stream path_only(std::string p) { return {kPathOnly, std::move(p)}; }
};

struct LaunchPlan {
  // The launcher's whole environment block, byte for byte and in order.
  // Entries need not contain "=" and need not be UTF-8.
  std::vector<std::string> env;
  std::string cwd;
  Stream in = Stream::file("/dev/null");
  Stream out = Stream::capture();
  Stream err = Stream::capture();
  std::vector<int> ignored_signals;  // every other disposition is default
  std::vector<int> blocked_signals;  // the whole mask
  // Descriptor number -> file opened read-only at that number, not
  // close-on-exec. Every other descriptor from 3 up is closed.
  std::vector<std::pair<int, std::string>> inherited_files;
  // RLIMIT_NOFILE for the launcher, when set.
  std::optional<unsigned long> max_open_files;
  // The launcher leads a process group of its own, which the backend joins.
  bool own_process_group = false;
  // RLIMIT_FSIZE in bytes for the launcher, when set.
  std::optional<unsigned long> max_file_size;
  // A program and its arguments that start the launcher (given as the last
  // argument) in its place, such as `unshare --pid --fork`.
  std::vector<std::string> wrapper;
};

struct LaunchResult {
  int exec_errno = 0;  // non-zero when the launcher itself could not start
  int status = 0;      // raw wait status
  std::string out;     // captured standard output (kCapture only)
  std::string err;     // captured standard error (kCapture only)

  bool exited() const;
  int exit_code() const;  // -1 unless exited normally
  // "exit N", "signal N" or "exec failed: errno N", for messages.
  std::string describe() const;
};

// Runs the launcher to its end. Captured streams are kept in files under
// `scratch_dir`.
LaunchResult run_launcher(const LaunchPlan& plan, const std::string& scratch_dir);

// The launcher running in the background, in a process group of its own.
// Whatever a test does, the destructor leaves nothing running: it kills the
// whole group with SIGKILL (the backend stays in it) and reaps the launcher
// and any orphan handed to this process.
class LauncherProcess {
 public:
  LauncherProcess(LaunchPlan plan, std::string scratch_dir);
  ~LauncherProcess();
  LauncherProcess(const LauncherProcess&) = delete;
  LauncherProcess& operator=(const LauncherProcess&) = delete;

  pid_t pid() const { return pid_; }
  // False once the launcher has ended (it is then reaped).
  bool running();
  // The launcher's end, or nullopt if it still runs after `limit_ms`.
  std::optional<LaunchResult> wait_for(int limit_ms);

 private:
  LaunchPlan plan_;
  std::string scratch_dir_;
  pid_t pid_ = -1;
  std::optional<LaunchResult> result_;
};

// ---------------------------------------------------------------------------
// Other programs.

// The first executable `program` on PATH, or "".
std::string find_in_path(const std::string& program);
// Runs a command to its end and returns its wait status, or -1 when it
// cannot be started. `env` replaces the test's environment when given;
// standard error goes to `err_path` when given.
int run_command(const std::vector<std::string>& args,
                const std::optional<std::vector<std::string>>& env = std::nullopt,
                const std::string& err_path = "");

// Starts a command in the background and returns its process id, or -1.
// `env` replaces the test's environment when given; standard output and
// error go to `out_path` when given.
pid_t spawn_command(const std::vector<std::string>& args,
                    const std::optional<std::vector<std::string>>& env = std::nullopt,
                    const std::string& out_path = "");

// A real venv at `dir`, made by `python -m venv --without-pip` (the first
// python3 on PATH unless `python` is given), seeing the system's packages
// when `system_site_packages`.
enum class Venv { kMade, kNoPython, kFailed };
Venv make_real_venv(const std::string& dir, const std::string& python = "",
                    bool system_site_packages = false);

// ---------------------------------------------------------------------------
// Files.

using quorvane::testing::read_file;               // "" when missing
bool exists(const std::string& path);            // lstat succeeds
bool is_dir(const std::string& path);            // after following links
bool is_regular(const std::string& path);        // without following links
using quorvane::testing::write_file;
void make_dirs(const std::string& path);
void make_symlink(const std::string& target, const std::string& link);
void copy_file(const std::string& from, const std::string& to, unsigned mode);
void copy_tree(const std::string& from, const std::string& to);

// ---------------------------------------------------------------------------
// What the fake interpreter recorded.

struct Report {
  std::vector<std::string> argv;
  std::string cwd;
  std::vector<std::string> env;
  std::map<int, std::string> fds;  // descriptor -> readlink target
  std::map<int, int> flags;        // descriptor -> F_GETFL
  // The launcher's descriptors while it waits for the backend; nullopt
  // when the backend may not look at its parent.
  std::optional<std::map<int, std::string>> parent_fds;
  std::string shared12;
  uint64_t sig_ignored = 0;
  uint64_t sig_blocked = 0;
  long pgrp = 0, sid = 0, parent_pgrp = 0, parent_sid = 0;
};

std::optional<Report> read_report(const std::string& path);

// The bit of `sig` in a /proc/<pid>/status signal mask.
constexpr uint64_t sig_bit(int sig) { return uint64_t{1} << (sig - 1); }

// ---------------------------------------------------------------------------
// A temporary directory holding an install root, a data directory and an
// empty working directory; removed with everything in it.

class Sandbox {
 public:
  Sandbox();
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  const std::string& dir() const { return dir_; }
  std::string at(const std::string& rel) const { return dir_ + "/" + rel; }
  std::string root() const { return at("root"); }
  std::string data() const { return at("data"); }
  std::string work() const { return at("work"); }
  std::string report_path() const { return at("report"); }
  std::string python() const { return root() + "/.venv/bin/python3"; }
  std::string backend() const { return root() + "/backend"; }
  std::string log() const { return data() + "/logs/sidecar.log"; }

  // <root>/.venv/bin/python3 as a link to the fake, and <root>/backend.
  void make_install() const;

  // QUORVANE_ROOT, QUORVANE_DATA_DIR and FAKE_PY_REPORT for this sandbox.
  std::vector<std::string> base_env() const;
  LaunchPlan plan(std::vector<std::string> env) const;
  LaunchResult run(const LaunchPlan& plan) const { return run_launcher(plan, dir_); }
  std::optional<Report> report() const { return read_report(report_path()); }

 private:
  std::string dir_;
};

// ---------------------------------------------------------------------------
// The launcher's lines.

std::string start_line(const std::string& python, const std::string& root);
std::string exit_line(std::optional<int> code);
// Each line followed by a line feed.
std::string lines(const std::vector<std::string>& ls);

extern const char* const kLauncher;
extern const char* const kFakePython;

}  // namespace e2e
