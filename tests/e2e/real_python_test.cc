// The launcher with a real venv interpreter and a real backend module: the
// command line, working directory and PYTHONPATH have to add up to a
// working `-m app.runtime`, with its output in the sidecar log.

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"

extern char** environ;

namespace e2e {
namespace {

std::string find_in_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t from = 0;
  while (from <= dirs.size()) {
    size_t to = dirs.find(':', from);
    if (to == std::string::npos) to = dirs.size();
    const std::string candidate =
        (to > from ? dirs.substr(from, to - from) : std::string(".")) + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0 && !is_dir(candidate)) return candidate;
    from = to + 1;
  }
  return std::string();
}

// Runs a command with the test's own environment; returns its wait status.
int run_command(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  return status;
}

constexpr const char* kRuntime = R"(import os
import sys

import app

backend = os.environ["PYTHONPATH"]
print("cwd=" + os.getcwd())
print("PYTHONPATH=" + backend)
print("package=" + os.path.dirname(app.__file__))
print("main=" + sys.argv[0])
print("args=" + " ".join(sys.argv[1:]))
print("in_venv=" + str(sys.prefix != sys.base_prefix))
print("backend_on_path=" + str(backend in sys.path[1:]))
print("data=" + os.environ["QUORVANE_DATA_DIR"])
sys.stdout.flush()
print("to stderr", file=sys.stderr)
sys.exit(int(os.environ.get("RUNTIME_EXIT", "0")))
)";

TEST(E2E, RealInterpreterRunsTheBackendModule) {
  const std::string python3 = find_in_path("python3");
  if (python3.empty()) GTEST_SKIP() << "python3 is not installed: no real venv can be made";

  Sandbox sb;
  make_dirs(sb.root());
  const int venv = run_command({python3, "-m", "venv", "--without-pip", sb.root() + "/.venv"});
  ASSERT_TRUE(WIFEXITED(venv) && WEXITSTATUS(venv) == 0)
      << "python3 -m venv failed with status " << venv;
  make_dirs(sb.backend() + "/app");
  write_file(sb.backend() + "/app/__init__.py", "");
  write_file(sb.backend() + "/app/runtime.py", kRuntime);

  // The inherited PYTHONPATH must not survive: the backend directory alone
  // is the module path.
  const LaunchResult r = sb.run(
      sb.plan({"QUORVANE_ROOT=" + sb.root(), "QUORVANE_DATA_DIR=" + sb.data(),
               "PYTHONPATH=" + sb.at("elsewhere"), "RUNTIME_EXIT=9"}));

  EXPECT_EQ(r.exit_code(), 9) << r.describe() << "\n" << r.err;
  const std::string start = start_line(sb.python(), sb.root());
  EXPECT_EQ(read_file(sb.log()), lines({start, "cwd=" + sb.backend(),
                                        "PYTHONPATH=" + sb.backend(),
                                        "package=" + sb.backend() + "/app",
                                        "main=" + sb.backend() + "/app/runtime.py",
                                        "args=start --mode packaged", "in_venv=True",
                                        "backend_on_path=True", "data=" + sb.data(),
                                        "to stderr", exit_line(9)}));
  EXPECT_EQ(r.err, lines({start, exit_line(9)}));
}

}  // namespace
}  // namespace e2e
