/*
 * Starts the backend as a child process, waits for it and ends the launcher with the child's exit
 * code. launch_backend logs the start line, queues the child's descriptors, directory and signal
 * defaults in a SpawnSetup, spawns, then blocks in waitpid. Both outcomes end in std::exit, so
 * control does not come back to the caller: a failed spawn or wait goes through fail_launch with
 * code 1, a finished child through the logged exit line.
 */
#include "launcher/launch.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "launcher/process_setup.h"
#include "log/sidecar_log.h"
#include "os/io.h"
#include "os/unique_fd.h"

namespace quorvane {

// Empty when a signal ended the child, since WEXITSTATUS means something only after a normal exit.
std::optional<int> exit_code_of(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  return std::nullopt;
}

std::string exit_line(std::optional<int> code) {
  std::string line = "Python runtime exited with code ";
  if (code) {
    line += "Some(";
    line += std::to_string(*code);
    line += ')';
  } else {
    line += "None";
  }
  return line;
}

void fail_launch(const Path& data_dir, std::string_view message) {
  append_log(data_dir, message);
  std::exit(1);
}

namespace {

// posix_spawn* calls return their error number; errno is not used.
class SpawnSetup {
 public:
  SpawnSetup() {
    if ((error_ = posix_spawn_file_actions_init(&actions_)) != 0) return;
    actions_ready_ = true;
    if ((error_ = posix_spawnattr_init(&attr_)) != 0) return;
    attr_ready_ = true;
  }
  // Destroys just what was initialised: if the second init failed, attr_ was never set up and must
  // not be touched.
  ~SpawnSetup() {
    if (actions_ready_) posix_spawn_file_actions_destroy(&actions_);
    if (attr_ready_) posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // Each step runs only while everything before it succeeded.
  void dup2(int from, int to) {
    if (error_ == 0) error_ = posix_spawn_file_actions_adddup2(&actions_, from, to);
  }
  void chdir(const char* dir) {
    if (error_ == 0) error_ = posix_spawn_file_actions_addchdir_np(&actions_, dir);
  }
  // The signals the launcher ignores for itself only go back to their
  // default in the backend (child_default_signals). Nothing else about
  // signals is touched.
  void reset_signals(const sigset_t& set) {
    if (error_ != 0) return;
    if ((error_ = posix_spawnattr_setsigdefault(&attr_, &set)) != 0) return;
    // The set stored above takes effect only with this flag.
    error_ = posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGDEF);
  }
  int spawn(pid_t* pid, const char* program, char* const argv[], char* const envp[]) {
    if (error_ == 0) error_ = posix_spawnp(pid, program, &actions_, &attr_, argv, envp);
    return error_;
  }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
  bool actions_ready_ = false;
  bool attr_ready_ = false;
  int error_ = 0;
};

}  // namespace

void launch_backend(const LaunchPlan& plan, const Path& data_dir,
                    SignalChanges signal_changes) {
  append_log(data_dir, plan.start_line);

  // Both log descriptors stay open here until the launcher exits.
  UniqueFd out(open_sidecar_log(data_dir));
  UniqueFd err;
  if (out.valid()) {
    // The copy is numbered 3 or higher, so the dup2 onto stdout cannot overwrite it before it is
    // used for stderr. Close-on-exec keeps it out of the backend, which gets only the dup2
    // results.
    err.reset(::fcntl(out.get(), F_DUPFD_CLOEXEC, 3));
    // Both streams go to the log or neither does; without the log the backend inherits the
    // launcher's own.
    if (!err.valid()) out.reset();
  }

  SpawnSetup setup;
  if (out.valid()) {
    setup.dup2(out.get(), STDOUT_FILENO);
    setup.dup2(err.get(), STDERR_FILENO);
  }
  setup.chdir(plan.working_dir.c_str());
  setup.reset_signals(child_default_signals(signal_changes));
  // Two extra slots, for the program and the closing null: 3 arguments make 5 slots, the last left
  // null by the `{}`.
  std::array<const char*, std::tuple_size_v<decltype(plan.args)> + 2> argv{};
  argv[0] = plan.program.c_str();
  std::copy(plan.args.begin(), plan.args.end(), argv.begin() + 1);  // then nullptr
  pid_t pid = -1;
  int error = setup.spawn(&pid, plan.program.c_str(), const_cast<char* const*>(argv.data()),
                          const_cast<char* const*>(plan.env.entries.data()));
  if (error != 0) fail_launch(data_dir, "Failed to start Python runtime: " + os_error_text(error));

  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) {
    // Saved first, as building the message may change errno.
    const int wait_error = errno;
    fail_launch(data_dir, "Failed to start Python runtime: " + os_error_text(wait_error));
  }

  std::optional<int> code = exit_code_of(status);
  append_log(data_dir, exit_line(code));
  // A child that exits with 3 logs "Some(3)" and gives 3; one killed by a signal logs "None" and
  // gives 1.
  std::exit(code.value_or(1));
}

}  // namespace quorvane
