// The launcher with a real venv interpreter and a real backend module: the
// command line, working directory and PYTHONPATH have to add up to a
// working `-m app.runtime`, with its output in the sidecar log.

#include <string>

#include <gtest/gtest.h>

#include "harness.h"

namespace e2e {
namespace {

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
  Sandbox sb;
  make_dirs(sb.root());
  const Venv venv = make_real_venv(sb.root() + "/.venv");
  if (venv == Venv::kNoPython) GTEST_SKIP() << "python3 is not installed: no real venv can be made";
  ASSERT_EQ(venv, Venv::kMade) << "python3 -m venv failed";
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
