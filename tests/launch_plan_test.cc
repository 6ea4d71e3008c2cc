/*
 * Tests how a launch is decided, without starting anything. plan_launch gets a root, a data
 * directory, a view of a made-up file system and an inherited environment block, and returns
 * either a LaunchFailure with its message or a LaunchPlan. Each table row describes one
 * installation and names the message or the plan expected of it. The loop checks which alternative
 * came back before it compares the contents.
 */
#include "launcher/launch_plan.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace quorvane {
namespace {

// A made-up file system: the paths that are directories and those that are
// regular files, exactly as written; nothing else exists.
struct FakeFs {
  // Directories and files are kept apart so that a path of the wrong kind counts as missing. One
  // row makes backend a file and expects the missing backend message; another makes ms-playwright
  // a file and expects the inherited browsers path to stay.
  std::set<std::string> dirs;
  std::set<std::string> files;

  // The callbacks hold a pointer to this FakeFs, so it must outlive the view and stay where it is.
  // In the loop the table row does, as the view is a temporary made for one call.
  FileSystemView view() const {
    return {[this](const std::string& p) { return dirs.count(p) != 0; },
            [this](const std::string& p) { return files.count(p) != 0; }};
  }
};

// The same for all plans, whatever the root or interpreter. The start lines in the table spell
// these words out again between the program and the root.
const std::vector<std::string> kArgsAfterProgram = {"-m", "app.runtime", "start",
                                                    "--mode", "packaged"};

TEST(PlanLaunch, FailuresAndPlansFromRootFileSystemAndEnvironment) {
  const struct {
    const char* what;
    // The interpreter message appends /.venv to the root as given, so /opt/app/ yields
    // /opt/app//.venv and an empty root yields /.venv. The backend message shows the joined path
    // instead, with a single slash.
    Path root;
    FakeFs fs;
    // Given without the closing null pointer, which the loop appends.
    std::vector<const char*> inherited;
    // A failure message, or the plan: program, working directory, start
    // line, and the whole environment when the case is about it.
    const char* failure;
    // The interpreter found under .venv: bin/python3, bin/python or Scripts/python.exe. No row
    // offers two of them, so an order of preference among them is not pinned here.
    const char* program;
    const char* working_dir;
    const char* start_line;
    // In order of name, whatever the order of the inherited entries: HOME comes fourth in the last
    // row's input and first in its result.
    std::vector<std::string> env;
  } cases[] = {
      {"nothing there: the interpreter is reported first", "/opt/app", {}, {},
       "Bundled Python not found under /opt/app/.venv \xE2\x80\x94 cannot start API"},
      {"backend but no interpreter", "/opt/app", {{"/opt/app/backend"}, {}}, {},
       "Bundled Python not found under /opt/app/.venv \xE2\x80\x94 cannot start API"},
      {"interpreter but no backend", "/opt/app", {{}, {"/opt/app/.venv/bin/python3"}}, {},
       "Missing bundled backend at /opt/app/backend"},
      {"backend is a file", "/opt/app",
       {{}, {"/opt/app/.venv/bin/python3", "/opt/app/backend"}}, {},
       "Missing bundled backend at /opt/app/backend"},
      {"trailing slash, no interpreter", "/opt/app/", {}, {},
       "Bundled Python not found under /opt/app//.venv \xE2\x80\x94 cannot start API"},
      {"trailing slash, no backend", "/opt/app/", {{}, {"/opt/app/.venv/bin/python3"}}, {},
       "Missing bundled backend at /opt/app/backend"},
      {"trailing slash", "/opt/app/",
       {{"/opt/app/backend"}, {"/opt/app/.venv/bin/python3"}}, {"PATH=/bin"},
       nullptr, "/opt/app/.venv/bin/python3", "/opt/app/backend",
       "Starting Quorvane runtime: /opt/app/.venv/bin/python3 -m app.runtime start "
       "--mode packaged (root=/opt/app/)",
       {"PATH=/bin", "PYTHONPATH=/opt/app/backend", "QUORVANE_DATA_DIR=/data",
        "QUORVANE_ROOT=/opt/app/", "QUORVANE_TAURI=1", "QUORVANE_USE_EMBEDDED=1"}},
      {"relative root", "app", {{"app/backend"}, {"app/.venv/Scripts/python.exe"}}, {},
       nullptr, "app/.venv/Scripts/python.exe", "app/backend",
       "Starting Quorvane runtime: app/.venv/Scripts/python.exe -m app.runtime start "
       "--mode packaged (root=app)",
       {"PYTHONPATH=app/backend", "QUORVANE_DATA_DIR=/data", "QUORVANE_ROOT=app",
        "QUORVANE_TAURI=1", "QUORVANE_USE_EMBEDDED=1"}},
      {"empty root, no interpreter", "", {{"backend"}, {}}, {},
       "Bundled Python not found under /.venv \xE2\x80\x94 cannot start API"},
      {"empty root", "", {{"backend"}, {".venv/bin/python"}}, {}, nullptr,
       ".venv/bin/python", "backend",
       "Starting Quorvane runtime: .venv/bin/python -m app.runtime start "
       "--mode packaged (root=)"},
      // Joined paths are cleaned again, so a prefix the root kept goes.
      {"root that still has a prefix", "/?/x", {{"x/backend"}, {"/?/x/.venv/bin/python3"}},
       {}, nullptr, "x/.venv/bin/python3", "x/backend",
       "Starting Quorvane runtime: x/.venv/bin/python3 -m app.runtime start "
       "--mode packaged (root=/?/x)",
       {"PYTHONPATH=x/backend", "QUORVANE_DATA_DIR=/data", "QUORVANE_ROOT=/?/x",
        "QUORVANE_TAURI=1", "QUORVANE_USE_EMBEDDED=1"}},
      {"browsers directory present", "/r",
       {{"/r/backend", "/r/ms-playwright"}, {"/r/.venv/bin/python3"}}, {}, nullptr,
       "/r/.venv/bin/python3", "/r/backend",
       "Starting Quorvane runtime: /r/.venv/bin/python3 -m app.runtime start "
       "--mode packaged (root=/r)",
       {"PLAYWRIGHT_BROWSERS_PATH=/r/ms-playwright", "PYTHONPATH=/r/backend",
        "QUORVANE_DATA_DIR=/data", "QUORVANE_ROOT=/r", "QUORVANE_TAURI=1",
        "QUORVANE_USE_EMBEDDED=1"}},
      // Inherited settings are replaced; an inherited browsers path stays
      // when the installation has none of its own.
      {"inherited settings", "/r",
       {{"/r/backend"}, {"/r/.venv/bin/python3", "/r/ms-playwright"}},
       {"PYTHONPATH=/elsewhere", "QUORVANE_TAURI=0", "QUORVANE_ROOT=/old", "HOME=/h",
        "PLAYWRIGHT_BROWSERS_PATH=/inherited"},
       nullptr, "/r/.venv/bin/python3", "/r/backend",
       "Starting Quorvane runtime: /r/.venv/bin/python3 -m app.runtime start "
       "--mode packaged (root=/r)",
       {"HOME=/h", "PLAYWRIGHT_BROWSERS_PATH=/inherited", "PYTHONPATH=/r/backend",
        "QUORVANE_DATA_DIR=/data", "QUORVANE_ROOT=/r", "QUORVANE_TAURI=1",
        "QUORVANE_USE_EMBEDDED=1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A copy, since the row is const and the block needs a null pointer at its end, as environ
    // has.
    std::vector<const char*> block = c.inherited;
    block.push_back(nullptr);
    const auto decided = plan_launch(c.root, "/data", c.fs.view(), block.data());

    // Failure rows stop at the message, which leaves their program, working directory and start
    // line null, so they must not reach the comparisons below.
    if (c.failure != nullptr) {
      const auto* failure = std::get_if<LaunchFailure>(&decided);
      ASSERT_NE(failure, nullptr);
      EXPECT_EQ(failure->message, c.failure);
      continue;
    }
    const auto* plan = std::get_if<LaunchPlan>(&decided);
    // The streamed message is evaluated just when the assertion fails, and then the variant does
    // hold a LaunchFailure. With a plan inside, std::get would throw.
    ASSERT_NE(plan, nullptr) << std::get<LaunchFailure>(decided).message;
    EXPECT_EQ(plan->program, c.program);
    EXPECT_EQ(std::vector<std::string>(plan->args.begin(), plan->args.end()),
              kArgsAfterProgram);
    EXPECT_EQ(plan->working_dir, c.working_dir);
    EXPECT_EQ(plan->start_line, c.start_line);
    // The entries must end in a null pointer like any environment block. This has to hold before
    // the strings are built below, because that step drops the last entry and reads the others as
    // C strings.
    ASSERT_EQ(plan->env.entries.back(), nullptr);
    // Among the rows with a plan this applies to the empty root, whose environment is not listed.
    if (c.env.empty()) continue;
    const std::vector<std::string> env(plan->env.entries.begin(),
                                       plan->env.entries.end() - 1);
    EXPECT_EQ(env, c.env);
  }
}

}  // namespace
}  // namespace quorvane
